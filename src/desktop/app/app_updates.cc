// The application's side of the updates: the updater's host (the account
// service's address from the configuration, window events, the log, the
// application's tasks and quitting).
#include "config/config.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/updates/updates.h"

namespace vorlan::desktop::app {

std::unique_ptr<updates::Updater> App::newUpdater() {
  updates::UpdateHost host;
  host.version = std::string(kAppVersion);
  host.baseURL = [this] { return settings_.freshAgentConfig()->APIBaseURL(); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { window_.EmitEvent(name, payload); };
  host.log = [this](std::string_view level, const std::string& message) { window_.Log(level, message); };
  host.go = [this](std::function<void()> fn) { tasks.Go(std::move(fn)); };
  host.sleep = [this](base::Duration d) { return tasks.Sleep(d); };
  host.quit = [this] {
    if (updateQuit) updateQuit();
    else quitApplication();
  };
  return std::make_unique<updates::Updater>(std::move(host));
}

}  // namespace vorlan::desktop::app
