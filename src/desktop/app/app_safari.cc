// The application's side of the Safari operations: the browser view the
// bridge drives (browser_view.cc), the operations that forward to
// safariOps, and the agent's bridge every runtime context gets.
#include <fmt/format.h>

#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/browser_view.h"
#include "desktop/app/envelope.h"
#include "desktop/safari/safari_automation.h"

namespace vorlan::desktop::app {

std::unique_ptr<safari::Operations> App::newSafariOps() {
  safari::SafariHost host;
  host.version = std::string(kAppVersion);
  host.hasView = [] { return browserViewManager().viewRef() != nullptr; };
  host.ensureView = [this] { return ensureBrowserViewDefault(); };
  host.openView = [this] { return ensureSafariViewReady(); };
  host.url = [this] { return GetBrowserViewURL(); };
  host.goBack = [this] { BrowserViewGoBack(); };
  host.destroyView = [this] { DestroyBrowserView(); };
  return std::make_unique<safari::Operations>(std::move(host));
}

std::shared_ptr<context::SafariBridge> newDesktopSafariBridge(App& app) {
  return safari::newSafariBridge(*app.safariOps);
}

base::Result<std::shared_ptr<webcontentsview::WebContentsView>> App::ensureBrowserViewDefault() {
  if (auto view = browserViewManager().viewRef()) return view;
  bool has_window = false;
  {
    std::shared_lock lock(desktopState.mu);
    has_window = mainWindow != nullptr;
  }
  if (has_window) {
    if (auto r = ensureSafariViewReady(); !r) return std::unexpected(r.error());
    if (auto view = browserViewManager().viewRef()) return view;
  }
  return base::Fail("safari view is not initialized");
}

base::Result<base::OrderedJson> App::SafariGetStatus() { return safariOps->GetStatus(); }

base::Result<base::OrderedJson> App::SafariOpen(const std::string& url) { return safariOps->Open(url); }

base::Result<void> App::SafariClose() { return safariOps->Close(); }

base::Result<base::OrderedJson> App::SafariNavigate(const std::string& url) { return safariOps->Navigate(url); }

base::Result<base::OrderedJson> App::SafariReload() { return safariOps->Reload(); }

base::Result<base::OrderedJson> App::SafariGoBack() { return safariOps->GoBack(); }

base::Result<std::string> App::GetSafariURL() { return safariOps->GetURL(); }

base::Result<base::OrderedJson> App::SafariEvaluate(const std::string& expression, const std::string& world,
                                                    bool await_promise) {
  return safariOps->Evaluate(expression, world, await_promise);
}

base::Result<base::OrderedJson> App::SafariCall(const std::string& method, const base::OrderedJson& params) {
  return safariOps->Call(method, params);
}

void App::closeSafariAutomationForShutdown() {
  trace("closeSafariAutomationForShutdown");
  if (auto r = safariOps->CloseForShutdown(); !r) {
    logWithLevel("warn", fmt::format("[desktop-ui] safari automation shutdown failed: {}", r.error().Message()));
  }
}

}  // namespace vorlan::desktop::app
