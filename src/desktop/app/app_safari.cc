// The application's side of the Safari operations: their host (the browser
// view the bridge drives, browser_view.h) and the agent's bridge every
// runtime context gets (the stop sequence's close is app_lifecycle.cc's).
#include <fmt/format.h>

#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/browser_view.h"
#include "desktop/app/envelope.h"
#include "desktop/safari/safari_automation.h"

namespace vorlan::desktop::app {

std::unique_ptr<safari::Operations> AppWiring::newSafariOps(App& app) {
  safari::SafariHost host;
  host.version = std::string(kAppVersion);
  host.hasView = [] { return browserViewManager().viewRef() != nullptr; };
  host.ensureView = [&app] { return app.browserView_->EnsureBrowserViewDefault(); };
  host.openView = [&app] { return app.browserView_->EnsureSafariViewReady(); };
  host.url = [&app] { return app.browserView_->GetBrowserViewURL(); };
  host.goBack = [&app] { app.browserView_->BrowserViewGoBack(); };
  host.destroyView = [&app] { app.browserView_->DestroyBrowserView(); };
  return std::make_unique<safari::Operations>(std::move(host));
}

std::shared_ptr<context::SafariBridge> newDesktopSafariBridge(App& app) {
  return safari::newSafariBridge(app.Safari());
}

}  // namespace vorlan::desktop::app
