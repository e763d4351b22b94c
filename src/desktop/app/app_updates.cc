// The application's side of the updates: the updater's host (the account
// service's address from the configuration, window events, the log, the
// application's tasks and quitting).
#include "config/config.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/updates/updates.h"

namespace vorlan::desktop::app {

std::unique_ptr<updates::Updater> AppWiring::newUpdater(App& app) {
  updates::UpdateHost host;
  host.version = std::string(kAppVersion);
  host.baseURL = [&app] { return app.settings_.freshAgentConfig()->APIBaseURL(); };
  host.emit = [&app](const std::string& name, const base::OrderedJson& payload) {
    app.window_.EmitEvent(name, payload);
  };
  host.log = [&app](std::string_view level, const std::string& message) {
    app.window_.Log(level, message);
  };
  host.go = [&app](std::function<void()> fn) { app.tasks.Go(std::move(fn)); };
  host.sleep = [&app](base::Duration d) { return app.tasks.Sleep(d); };
  host.quit = [&app] {
    if (app.updateQuit)
      app.updateQuit();
    else
      app.lifecycle_.quitApplication();
  };
  return std::make_unique<updates::Updater>(std::move(host));
}

}  // namespace vorlan::desktop::app
