// The desktop's browser view: at most one embedded web view in the main
// window, driven by the front end through eight bound operations of App
// (InitBrowserView ... TakeBrowserViewSnapshot) and created on demand for
// the agent's browser bridge (App::ensureSafariViewReady).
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

}  // namespace vorlan::desktop::app
