// The application's side of voice input: its host (the user's
// configuration, the inference address, window events, the log, the
// application's tasks and the front end's events) and the window's hooks.
#include "config/config.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/voice/voice.h"

namespace vorlan::desktop::app {

std::unique_ptr<voice::Voice> App::newVoiceInput() {
  voice::VoiceHost host;
  host.version = std::string(kAppVersion);
  host.appOrigin = std::string(kAppOrigin);
  host.config = [this] { return settings_.freshAgentConfig(); };
  host.inferenceBaseURL = [](const config::Config* cfg) { return desktopInferenceBaseURL(cfg); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { window_.EmitEvent(name, payload); };
  host.log = [this](std::string_view level, const std::string& message) { window_.Log(level, message); };
  host.go = [this](std::function<void()> fn) { tasks.Go(std::move(fn)); };
  host.stopping = [this] { return !tasks.Sleep(base::Duration::zero()); };
  host.onFrontendEvent = [this](const std::string& name, std::function<void(const base::Json&)> fn) {
    return frontendEvents_.On(name, std::move(fn));
  };
  return std::make_unique<voice::Voice>(std::move(host));
}

void App::registerRealtimeTranscriptionHooks() {
  trace("registerRealtimeTranscriptionHooks");
  voiceInput->RegisterHooks();
}

}  // namespace vorlan::desktop::app
