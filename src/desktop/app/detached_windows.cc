// Detached thread windows (detached_windows.h): the table, the windows'
// options and their hand-over to the shell's UI thread.
#include <fmt/format.h>

#include <algorithm>

#include "base/gostr.h"
#include "desktop/app/detached_windows.h"
#include "desktop/app/envelope.h"
#include "desktop/shell/gtk_shell.h"
#include "http/transport/url.h"

namespace vorlan::desktop::app {

namespace {

constexpr const char* kDetachedDefaultTitle = "Vorlan — Thread";

base::OrderedJson sessionPayload(const std::string& id) { return base::OrderedJson{{"session_id", id}}; }

// "system" and unknown words both end up as the system default.
shell::WindowTheme detachedWindowTheme(const std::string& mode) {
  if (mode == "dark") return shell::WindowTheme::kDark;
  if (mode == "light") return shell::WindowTheme::kLight;
  return shell::WindowTheme::kSystemDefault;
}

}  // namespace

// Returns a copy, so the caller can use the entry, and the window it shares, after the lock is
// released.
std::optional<detachedWindowEntry> WindowManager::get(const std::string& id) {
  std::shared_lock lock(mu);
  auto f = windows.find(id);
  if (f == windows.end()) return std::nullopt;
  return f->second;
}

void WindowManager::registerWindow(const std::string& id, detachedWindowEntry entry) {
  std::unique_lock lock(mu);
  windows[id] = std::move(entry);
}

void WindowManager::remove(const std::string& id) {
  std::unique_lock lock(mu);
  windows.erase(id);
}

bool WindowManager::isDetached(const std::string& id) {
  std::shared_lock lock(mu);
  return windows.contains(id);
}

// The table is a map, so the ids come out in ascending order, not in the order the windows were
// opened.
std::vector<std::string> WindowManager::allDetached() {
  std::shared_lock lock(mu);
  std::vector<std::string> ids;
  ids.reserve(windows.size());
  for (const auto& [id, entry] : windows) ids.push_back(id);
  return ids;
}

// The window is looked up under the lock, but onUI is called after its release, so a callback that
// runs at once may use the table. The closure owns its window and title, as it may also run later.
// An unknown id does nothing.
void WindowManager::setTitle(const std::string& id, const std::string& title,
                             const std::function<void(std::function<void()>)>& onUI) {
  std::shared_ptr<shell::Window> win;
  {
    std::shared_lock lock(mu);
    if (auto f = windows.find(id); f != windows.end()) win = f->second.window;
  }
  auto sw = std::dynamic_pointer_cast<shell::ShellWindow>(win);
  if (!sw || !onUI) return;
  onUI([sw, title] { sw->SetTitle(title); });
}

void WindowManager::clearAll() {
  std::map<std::string, detachedWindowEntry> old;
  {
    std::unique_lock lock(mu);
    // The entries are swapped out under the lock and destroyed after it is released, so no
    // window's destructor runs while mu is held.
    old.swap(windows);
  }
  // The windows go with the application; only the table is forgotten.
}

DetachedWindows::DetachedWindows(DetachedWindowsHost host) : host_(std::move(host)) {}

base::Result<void> DetachedWindows::DetachThread(const std::string& thread_id, int x, int y,
                                                 const std::string& theme_mode) {
  const std::string id = base::TrimSpace(thread_id);
  if (id.empty()) return base::Fail("session id is required");
  std::shared_ptr<shell::Shell> sh = host_.shell();
  if (!sh) return base::Fail("desktop runtime unavailable");
  if (!manager) return base::Fail("window manager not initialized");
  auto app_shell = std::dynamic_pointer_cast<shell::AppShell>(sh);
  if (!app_shell) return base::Fail("desktop runtime unavailable");

  // A thread has one window at most: a second request raises the existing one and ignores the new
  // position and theme.
  if (auto existing = manager->get(id)) {
    if (auto sw = std::dynamic_pointer_cast<shell::ShellWindow>(existing->window)) {
      sh->InvokeSync([sw] {
        sw->Show();
        sw->Focus();
      });
    }
    return base::Ok();
  }

  std::string title = host_.threadTitle(id);
  if (title.empty()) title = kDetachedDefaultTitle;

  // " Dark " is accepted as "dark"; anything but the three known words takes the host's theme.
  std::string mode = base::ToLowerASCII(base::TrimSpace(theme_mode));
  if (mode != "light" && mode != "dark" && mode != "system") mode = host_.themeMode();

  shell::WindowOptions o;
  o.name = "thread-" + id;
  o.title = title;
  o.width = 900;
  o.height = 700;
  o.min_width = 640;
  o.min_height = 480;
  // The id is query-escaped so that one holding '&' or '#' cannot add
  // parameters of its own; an ordinary id reads the same.
  o.path = fmt::format("/?detached=true&thread={}&theme={}", http::transport::QueryEscape(id), mode);
  o.theme = detachedWindowTheme(mode);
  o.role = shell::Sender::kThreadWindow;

  // Declared outside the closure, which captures by reference and fills it in. This relies on
  // InvokeSync returning only once the closure has run.
  std::shared_ptr<shell::ShellWindow> win;
  // The table owns the window and the window owns its closing hook, so a strong pointer in the
  // hook would keep the table alive through itself. The hook also captures this, so a
  // DetachedWindows has to outlive its windows.
  std::weak_ptr<WindowManager> weak_manager = manager;
  sh->InvokeSync([&] {
    win = app_shell->NewWindow(o);
    // Closing by the user forgets the window and tells the front end.
    win->OnClosing([this, weak_manager, id] {
      if (auto m = weak_manager.lock()) m->remove(id);
      host_.emit(events::kThreadReattached, sessionPayload(id));
      return true;
    });
    win->Show();
    // 450 is half the width, so the window is centred on x with its top 40 above y, and stops at
    // the screen's zero edges: (1000, 300) gives (550, 260) and (100, 20) gives (0, 0). When
    // neither is positive it is not moved.
    if (x > 0 || y > 0) win->Move(std::max(0, x - 450), std::max(0, y - 40));
  });
  manager->registerWindow(id, detachedWindowEntry{win, id, id});
  host_.log("info", fmt::format("[desktop-ui] detach-thread: session_id={} window={} pos=({},{})", id, o.name, x, y));
  host_.emit(events::kThreadDetached, sessionPayload(id));
  return base::Ok();
}

// Looks the id up as given, so callers trim it first. The entry leaves the table before the window
// closes, while the copy held here keeps the window alive until then. The result says whether
// there was an entry.
bool DetachedWindows::CloseWindow(const std::string& thread_id) {
  if (!manager) return false;
  auto entry = manager->get(thread_id);
  if (!entry) return false;
  manager->remove(thread_id);
  std::shared_ptr<shell::Shell> sh = host_.shell();
  if (auto sw = std::dynamic_pointer_cast<shell::ShellWindow>(entry->window); sw && sh) {
    // Close destroys the window without asking its closing hook, which
    // would announce a reattachment of its own.
    sh->InvokeSync([sw] { sw->Close(); });
  }
  return true;
}

base::Result<void> DetachedWindows::ReattachThread(const std::string& thread_id) {
  const std::string id = base::TrimSpace(thread_id);
  if (id.empty()) return base::Fail("session id is required");
  // A thread without a detached window is a success with no focus change, event or log line, so
  // calling this twice announces one reattachment.
  if (!CloseWindow(id)) return base::Ok();
  host_.focusMainWindow();
  host_.emit(events::kThreadReattached, sessionPayload(id));
  host_.log("info", fmt::format("[desktop-ui] reattach-thread: session_id={}", id));
  return base::Ok();
}

bool DetachedWindows::IsThreadDetached(const std::string& thread_id) {
  if (!manager) return false;
  return manager->isDetached(base::TrimSpace(thread_id));
}

std::vector<std::string> DetachedWindows::ListDetachedThreads() {
  if (!manager) return {};
  return manager->allDetached();
}

}  // namespace vorlan::desktop::app
