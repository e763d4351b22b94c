// The application's side of voice input: its host (the user's
// configuration, the inference address, window events, the log, the
// application's tasks and the front end's events).
#include "config/config.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/voice/voice.h"

namespace vorlan::desktop::app {

std::unique_ptr<voice::Voice> AppWiring::newVoiceInput(App& app) {
  voice::VoiceHost host;
  host.version = std::string(kAppVersion);
  host.appOrigin = std::string(kAppOrigin);
  host.config = [&app] { return app.settings_.freshAgentConfig(); };
  host.inferenceBaseURL = [](const config::Config* cfg) { return desktopInferenceBaseURL(cfg); };
  host.emit = [&app](const std::string& name, const base::OrderedJson& payload) {
    app.window_.EmitEvent(name, payload);
  };
  host.log = [&app](std::string_view level, const std::string& message) {
    app.window_.Log(level, message);
  };
  host.go = [&app](std::function<void()> fn) { app.tasks.Go(std::move(fn)); };
  host.stopping = [&app] { return !app.tasks.Sleep(base::Duration::zero()); };
  host.onFrontendEvent = [&app](const std::string& name,
                                std::function<void(const base::Json&)> fn) {
    return app.frontendEvents_.On(name, std::move(fn));
  };
  return std::make_unique<voice::Voice>(std::move(host));
}

}  // namespace vorlan::desktop::app
