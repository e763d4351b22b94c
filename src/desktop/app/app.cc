/*
 * Builds the application object and later ties it to a window. The constructor makes the two parts
 * that have no field initializer, NewApp fills the desktop state from the built-in settings and
 * then lets the options change it, and AttachWindowRuntime hands over the shell before starting
 * the parts that depend on it.
 */
#include "desktop/app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/gostr.h"
#include "base/random.h"

namespace vorlan::desktop::app {
namespace {

// Empty when the random source fails: every API request is then refused.
std::string NewAPIToken() { return base::RandomHex(64).value_or(""); }

}  // namespace

AppOption WithStartupModel(std::string model) {
  // The lambda owns its copy of the model, so the option may outlive this call; " m1 " is stored
  // as "m1".
  return [model = std::move(model)](App& app) { app.desktopState.startupModel = base::TrimSpace(model); };
}

App::App() {
  // desktopState's clock calls through this field each time, so replacing it later also changes
  // the times the state reads.
  nowUnix = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Runs after all field initializers; cloudEnvironments_ is still null while this host is made.
  orchestration_ = std::make_unique<Orchestration>(AppWiring::orchestrationHost(*this));
  cloudEnvironments_ = std::make_unique<CloudEnvironments>(AppWiring::cloudEnvHost(*this));
}

std::unique_ptr<App> NewApp(const std::vector<AppOption>& options) {
  DesktopSettings defaults = defaultDesktopSettings();
  auto windows = std::make_shared<WindowManager>();
  auto app = std::make_unique<App>();
  app->desktopState.mode = "manual";
  app->desktopState.systemPromptID = "vexil";
  app->desktopState.settings = defaults;
  auto parsed_mode = parseMode(defaults.Mode);
  // A default that does not parse leaves an empty string here, not an error.
  app->desktopState.lastProfile.Mode = parsed_mode ? *parsed_mode : std::string();
  app->desktopState.lastProfile.Model = base::TrimSpace(defaults.Model);
  auto effort = parseReasoningEffort(defaults.ReasoningEffort);
  app->desktopState.lastProfile.ReasoningEffort = effort ? *effort : std::string();
  app->desktopState.lastProfile.SystemPromptID = base::TrimSpace(defaults.SystemPromptID);
  app->desktopState.lastProfile.LaunchConfig.Location = "local";
  app->desktopState.runtimes.emplace();
  app->Detached().manager = std::move(windows);
  app->Attention().SetAppActive(true);
  app->apiToken = NewAPIToken();
  installInterimThreadSeams(*app);
  // Last, so an option can override any value set above, the token and seams included; calling an
  // empty std::function would throw.
  for (const auto& opt : options) {
    if (opt) opt(*app);
  }
  return app;
}

void App::DetachWindowRuntime() { window_.Detach(); }

void App::AttachWindowRuntime(std::shared_ptr<shell::Shell> sh, std::shared_ptr<shell::Window> main_window) {
  window_.Attach(std::move(sh), std::move(main_window));
  windowGeometry_->StartTracking();
  // A failure here or in the relay is only logged, so the remaining hooks are still registered.
  if (auto hotkey = lifecycle_.reloadQuickPromptHotkey(); !hotkey) {
    window_.Log("warn", fmt::format("[desktop-ui] quick-prompt-hotkey register failed: {}", hotkey.error().Message()));
  }
  lifecycle_.registerRealtimeTranscriptionHooks();
  if (auto relay = voiceInput_->StartRelay(); !relay) {
    window_.Log("warn", fmt::format("realtime transcription relay start failed: {}", relay.error().Message()));
  }
  fileDrops_->RegisterHooks();
}

}  // namespace vorlan::desktop::app
