// Detached thread windows: a thread torn out of the main window into a
// window of its own, and put back; the front end's bound operations.
//
// Locks: the table (WindowManager) has its own reader-writer lock; no window
// call and no host call is made while it is held, and every window call
// runs on the shell's UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/shell/shell.h"

namespace vorlan::desktop::app {

// A detached thread window.
struct detachedWindowEntry {
  std::shared_ptr<shell::Window> window;
  std::string threadID;
  std::string sessionID;  // the thread's id: a thread's session id is its id
};

// The table of detached thread windows; mu guards windows. No window is
// touched while mu is held.
struct WindowManager {
  std::shared_mutex mu;
  std::map<std::string, detachedWindowEntry> windows;  // by thread id

  std::optional<detachedWindowEntry> get(const std::string& id);
  void registerWindow(const std::string& id, detachedWindowEntry entry);
  void remove(const std::string& id);
  bool isDetached(const std::string& id);
  std::vector<std::string> allDetached();
  // Retitles id's window when it has one; onUI runs the change on the
  // shell's UI thread after mu is released.
  void setTitle(const std::string& id, const std::string& title,
                const std::function<void(std::function<void()>)>& onUI);
  void clearAll();
};

// What the detached windows need of the application.
struct DetachedWindowsHost {
  std::function<void(std::string_view level, const std::string& message)> log;
  std::function<void(const std::string& name, const base::OrderedJson& payload)> emit;
  // The attached shell, or none.
  std::function<std::shared_ptr<shell::Shell>()> shell;
  // The saved thread's title, "" when it has none or is not found.
  std::function<std::string(const std::string& thread_id)> threadTitle;
  // The window theme in force ("light", "dark" or "system").
  std::function<std::string()> themeMode;
  // Shows the main window and gives it focus.
  std::function<void()> focusMainWindow;
};

class DetachedWindows {
 public:
  explicit DetachedWindows(DetachedWindowsHost host);

  base::Result<void> DetachThread(const std::string& thread_id, int x, int y, const std::string& theme_mode);
  base::Result<void> ReattachThread(const std::string& thread_id);
  bool IsThreadDetached(const std::string& thread_id);
  std::vector<std::string> ListDetachedThreads();
  // Forgets the thread's detached window and closes it, telling nobody;
  // false when it has none.
  bool CloseWindow(const std::string& thread_id);

  // The table (made by NewApp; none means "window manager not
  // initialized").
  std::shared_ptr<WindowManager> manager;

 private:
  const DetachedWindowsHost host_;
};

}  // namespace vorlan::desktop::app
