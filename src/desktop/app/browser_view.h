// The desktop's browser view: at most one embedded web view in the main
// window, driven by the front end through the eight operations of
// BrowserView (InitBrowserView ... TakeBrowserViewSnapshot) and created on
// demand for the agent's browser bridge (EnsureSafariViewReady).
//
// Threads and locks: every operation holds the manager's mutex for its
// whole run and hands its native step to the UI thread, waiting for it. The
// UI thread never takes the mutex (an operation may hold it while it waits
// for the UI thread), so the current view is also published atomically:
// creation stores it on the UI thread, Destroy clears it under the mutex.
// Lock order: the bridge's lock, then this mutex, then the UI thread.
// A snapshot's file is written by a task of the application's own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <functional>

#include "base/error.h"

#include "desktop/shell/shell.h"
#include "desktop/webcontentsview/webcontentsview.h"

namespace vorlan::desktop::app {

class BrowserViewManager {
 public:
  std::mutex mu;
  // The window the view was attached to; guarded by mu.
  std::shared_ptr<shell::Window> window;

  // The current view, or none; read and written atomically.
  std::shared_ptr<webcontentsview::WebContentsView> view() const { return view_.load(); }
  void publish(std::shared_ptr<webcontentsview::WebContentsView> v) { view_.store(std::move(v)); }

  // The current view, under mu.
  std::shared_ptr<webcontentsview::WebContentsView> viewRef() {
    std::lock_guard lock(mu);
    return view();
  }

 private:
  std::atomic<std::shared_ptr<webcontentsview::WebContentsView>> view_;
};

// The one manager of the process.
BrowserViewManager& browserViewManager();

// The creation options of the browser view (the Init and the on-demand
// path differ only in URL and bounds).
webcontentsview::WebContentsViewOptions browserViewOptions(const std::string& url, const shell::Rect& bounds);

inline constexpr std::string_view kBrowserViewUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.3 "
    "Safari/605.1.15";

// Writes a "data:image/png;base64,..." snapshot to
// <desktopDataDir>/screenshots/screenshot-<unix ms>.png (folders 0755, file
// 0644); any other text, or Base64 that does not decode, saves nothing.
// Failures are ignored. Safe from any thread.
void saveBrowserViewSnapshot(const std::string& snapshot);

// What the browser view needs of the application.
struct BrowserViewHost {
  // The attached shell and main window (either may be none).
  std::function<std::pair<std::shared_ptr<shell::Shell>, std::shared_ptr<shell::Window>>()> ui;
  // Runs fn on a task of the application's (the snapshot's file).
  std::function<void(std::function<void()>)> go;
};

// The front end's eight operations over the process-wide manager, each
// serialised by its lock; without a view all but InitBrowserView do nothing
// ("" where text is answered). Never called on the UI thread. No state of
// its own.
class BrowserView {
 public:
  explicit BrowserView(BrowserViewHost host) : host_(std::move(host)) {}

  void InitBrowserView(int x, int y, int width, int height, const std::string& url);
  void SetBrowserViewBounds(int x, int y, int width, int height);
  void SetBrowserViewURL(const std::string& url);
  void ExecBrowserViewJS(const std::string& script);
  void BrowserViewGoBack();
  std::string GetBrowserViewURL();
  void DestroyBrowserView();
  std::string TakeBrowserViewSnapshot();
  // A browser view for the agent's bridge: the current one, or a new one
  // on about:blank in the main window.
  base::Result<void> EnsureSafariViewReady();
  // The view the bridge drives: the current one, else a new one when there
  // is a main window, else "safari view is not initialized".
  base::Result<std::shared_ptr<webcontentsview::WebContentsView>> EnsureBrowserViewDefault();

 private:
  const BrowserViewHost host_;
};

}  // namespace vorlan::desktop::app
