// The window's outlets: the shell and the main window the application was
// handed, the quitting flag, and what reaches them (window events, call
// results, the log, the folder dialog, external links and the front end's
// log lines). The other parts get the emitters and the logger as
// AppOutlets (app_outlets.h).
//
// Locks: this part has none of its own. The shell, the main window and the
// quitting flag are guarded by the desktop state's lock, state.mu: written
// under it held for writing (attach, detach, quitting), copied under it held
// for reading. The emitters, the logger and the dialog call the shell only
// after letting the lock go, so nothing here calls out while holding it; a
// caller must not hold state.mu when calling in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/shell/shell.h"

namespace vorlan::desktop::app {

// What the window's outlets need of the application.
struct WindowOutletsHost {
  // Its mu guards the shell, the main window and the quitting flag.
  DesktopState& state;
  // Opens an address in the system's browser.
  std::function<base::Result<void>(const std::string& url)> openBrowser;
  // Writes one line of the developer build's split-pane trace.
  std::function<void(const std::string& line)> splitPaneLog;
};

class WindowOutlets {
 public:
  explicit WindowOutlets(WindowOutletsHost host);
  WindowOutlets(const WindowOutlets&) = delete;
  WindowOutlets& operator=(const WindowOutlets&) = delete;

  // Keeps the shell and its main window; from then on events reach the
  // front end.
  void Attach(std::shared_ptr<shell::Shell> shell, std::shared_ptr<shell::Window> main_window);
  // Lets go of both (they are destroyed after the lock is released).
  void Detach();
  std::shared_ptr<shell::Shell> Shell() const;
  std::shared_ptr<shell::Window> MainWindow() const;
  // Both, read together.
  std::pair<std::shared_ptr<shell::Shell>, std::shared_ptr<shell::Window>> ShellAndMainWindow() const;

  void MarkQuitting();
  bool IsQuitting() const;

  // Emits one window event; skipped for a blank name, before the shell is
  // attached and once quitting.
  void EmitEvent(const std::string& name, const base::OrderedJson& payload);
  // "shell:call-result" {"call_id", "result", "error" only on failure}.
  void EmitCallResult(const std::string& op, const base::OrderedJson& result, const base::Error* err);
  // Whether a call result emitted now reaches a window (a shell is attached
  // and the program is not quitting): a large result is built only then.
  bool CallResultsHeard() const;
  // "warn" and "error" (exactly) log at those levels, anything else at
  // info; without a shell the line goes to standard error.
  void Log(std::string_view level, const std::string& message);
  void LogFromFrontend(std::string_view level, std::string_view message);
  // The front end's debug line, into the split-pane trace (split_pane_log.cc).
  void DebugLogFromFrontend(const std::string& message);
  base::Result<std::string> OpenDirectoryDialog(const std::string& title, const std::string& start_folder);
  // Opens http(s) addresses with a host and mailto addresses only; emits
  // its call result (external_links.cc).
  base::Result<void> OpenExternalURL(const std::string& address);

  // The emitters and the logger as the other parts take them.
  AppOutlets Outlets();

 private:
  WindowOutletsHost host_;
  // Guarded by host_.state.mu.
  std::shared_ptr<shell::Shell> shell_;
  std::shared_ptr<shell::Window> mainWindow_;
  bool quitting_ = false;
};

}  // namespace vorlan::desktop::app
