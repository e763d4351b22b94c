#include "desktop/app/browser_view.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/gostr.h"
#include "base/vfs.h"
#include "desktop/records/records.h"

namespace vorlan::desktop::app {
namespace {

namespace wcv = webcontentsview;

constexpr std::string_view kPNGDataURLPrefix = "data:image/png;base64,";

// The view's own hand-over: the shell's waiting call while the shell lives.
wcv::UIInvoker browserViewInvoker(const std::shared_ptr<shell::Shell>& sh) {
  std::weak_ptr<shell::Shell> weak = sh;
  return [weak](const std::function<void()>& step) {
    if (auto s = weak.lock()) s->InvokeSync(step);
  };
}

// On the UI thread: a new view, published, then attached.
void createBrowserView(BrowserViewManager& m, const std::shared_ptr<shell::Shell>& sh,
                       const std::shared_ptr<shell::Window>& window, const std::string& url,
                       const shell::Rect& bounds) {
  auto view = wcv::NewWebContentsView(browserViewOptions(url, bounds), browserViewInvoker(sh));
  m.publish(view);
  view->Attach(window);
}

}  // namespace

BrowserViewManager& browserViewManager() {
  static BrowserViewManager* manager = new BrowserViewManager();  // never destroyed: tasks may outlive main
  return *manager;
}

wcv::WebContentsViewOptions browserViewOptions(const std::string& url, const shell::Rect& bounds) {
  wcv::WebContentsViewOptions o;
  o.URL = url;
  o.Bounds = bounds;
  o.WebPreferences.DevTools = shell::OptionalBool::Enabled();
  o.WebPreferences.Javascript = shell::OptionalBool::Enabled();
  o.WebPreferences.WebSecurity = shell::OptionalBool::Disabled();
  o.WebPreferences.ZoomFactor = 1.0;
  o.WebPreferences.UserAgent = std::string(kBrowserViewUserAgent);
  return o;
}

void saveBrowserViewSnapshot(const std::string& snapshot) {
  if (!snapshot.starts_with(kPNGDataURLPrefix)) return;
  auto png = base::DecodeBase64(std::string_view(snapshot).substr(kPNGDataURLPrefix.size()));
  if (!png) return;
  const std::string dir = base::PathJoin({desktopDataDir(), "screenshots"});
  (void)base::NewOsFs()->MkdirAll(dir, 0755);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string path = base::PathJoin({dir, fmt::format("screenshot-{}.png", ms)});
  // Never written through a link someone left at the name.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
  // Whole or not at all: the folder never shows part of a picture to whoever
  // reads it while it is written.
  (void)base::WriteFileAtomic(path, *png, 0644);
}

// ---- The front end's operations ----

void BrowserView::InitBrowserView(int x, int y, int width, int height, const std::string& url) {
  BrowserViewManager& m = browserViewManager();
  std::lock_guard lock(m.mu);
  const shell::Rect bounds{x, y, width, height};
  if (auto view = m.view()) {
    view->SetBounds(bounds);
    return;
  }
  auto [ui_shell, ui_window] = host_.ui();
  // Without the window runtime there is no UI thread to make a view on.
  if (!ui_shell) return;
  m.window = ui_window;
  ui_shell->InvokeSync([&] { createBrowserView(m, ui_shell, ui_window, url, bounds); });
}

void BrowserView::SetBrowserViewBounds(int x, int y, int width, int height) {
  BrowserViewManager& m = browserViewManager();
  std::lock_guard lock(m.mu);
  if (auto view = m.view()) view->SetBounds({x, y, width, height});
}

void BrowserView::SetBrowserViewURL(const std::string& url) {
  BrowserViewManager& m = browserViewManager();
  std::lock_guard lock(m.mu);
  if (auto view = m.view()) view->SetURL(url);
}

void BrowserView::ExecBrowserViewJS(const std::string& script) {
  BrowserViewManager& m = browserViewManager();
  std::lock_guard lock(m.mu);
  if (auto view = m.view()) view->ExecJS(script);
}

void BrowserView::BrowserViewGoBack() {
  BrowserViewManager& m = browserViewManager();
  std::lock_guard lock(m.mu);
  if (auto view = m.view()) view->GoBack();
}

std::string BrowserView::GetBrowserViewURL() {
  BrowserViewManager& m = browserViewManager();
  std::lock_guard lock(m.mu);
  auto view = m.view();
  return view ? view->GetURL() : std::string();
}

void BrowserView::DestroyBrowserView() {
  BrowserViewManager& m = browserViewManager();
  std::lock_guard lock(m.mu);
  auto view = m.view();
  if (!view) return;
  view->Detach();
  m.publish(nullptr);
}

std::string BrowserView::TakeBrowserViewSnapshot() {
  BrowserViewManager& m = browserViewManager();
  std::lock_guard lock(m.mu);
  auto view = m.view();
  if (!view) return "";
  // The snapshot is a WebKit call, so it too goes through the UI thread.
  std::string shot = view->TakeSnapshot();
  if (!shot.empty()) host_.go([shot] { saveBrowserViewSnapshot(shot); });
  return shot;
}

base::Result<void> BrowserView::EnsureSafariViewReady() {
  BrowserViewManager& m = browserViewManager();
  // Held to the end, as by the front end's operations, so the window and the
  // view change under it alone.
  std::lock_guard lock(m.mu);
  if (m.view()) return base::Ok();
  auto [ui_shell, ui_window] = host_.ui();
  if (!ui_window) return base::Fail("main window is not attached");
  if (ui_shell) {
    ui_shell->InvokeSync([&] {
      if (m.view()) return;  // read without the lock: the UI thread never takes it
      m.window = ui_window;
      createBrowserView(m, ui_shell, ui_window, "about:blank", {});
    });
  }
  if (!m.view()) return base::Fail("failed to initialize safari view");
  return base::Ok();
}

base::Result<std::shared_ptr<webcontentsview::WebContentsView>> BrowserView::EnsureBrowserViewDefault() {
  if (auto view = browserViewManager().viewRef()) return view;
  if (host_.ui().second) {
    if (auto r = EnsureSafariViewReady(); !r) return std::unexpected(r.error());
    if (auto view = browserViewManager().viewRef()) return view;
  }
  return base::Fail("safari view is not initialized");
}

}  // namespace vorlan::desktop::app
