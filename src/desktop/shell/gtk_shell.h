// The window shell over GTK 3 and WebKitGTK: the application and its event
// loop, windows with their web views, the menu bar, the "vorlan" scheme
// that serves the application origin (vorlan://app), the front-end bridge
// (bridge_script.cc; docs/front-end-bridge.md), the folder and file
// pickers, file drops joined to the page element they landed on. Its views
// draw on the GPU only where the display has hardware GL (acceleration.h);
// a view whose web process crashed says so and reloads
// (web_process_watch.h).
//
// Threads: Create, Run and the window methods belong to the thread that
// called Create (the UI thread); the Shell interface's methods may be called
// from any thread and hop to the UI thread themselves. Requests to the
// scheme and bridged calls are served on tasks of their own and answered on
// the UI thread; Run waits for those still running when the loop ends.
//
// Only the application's own views (the main window, detached thread
// windows, the update-check window) are served: a request from any other
// web view, asset or API, gets 403 {"error": "forbidden"}; a bridged call
// must carry the per-launch token and come from an own view on the
// application origin.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/shell/acceleration.h"
#include "desktop/shell/shell.h"

namespace vorlan::desktop::shell {

inline constexpr std::string_view kScheme = "vorlan";
inline constexpr std::string_view kOrigin = "vorlan://app";

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::string path = "/";  // on the application origin, query included
  bool frameless = false;  // a client-side header bar stands in for the frame
  WindowTheme theme = WindowTheme::kSystemDefault;
  std::optional<std::pair<int, int>> position;
  bool start_maximised = false;  // opens maximised; its normal size stays width x height
  bool file_drop = false;
  Sender role = Sender::kMainWindow;
};

// A menu entry: an item with an action, a separator, a submenu, or a role
// menu the shell fills itself ("edit", "window").
struct MenuItem {
  std::string label;
  std::string accelerator;  // "CmdOrCtrl+q", "CmdOrCtrl+Shift+r", "Ctrl+Command+F"
  std::function<void()> action;
  bool separator = false;
  std::vector<MenuItem> submenu;
  std::string role;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// A monitor: its whole area and the part windows may use (without panels).
struct Monitor {
  Rect geometry;
  Rect work_area;
  bool primary = false;
};

// What a window reports, each on the UI thread.
struct WindowEvents {
  std::function<void(int x, int y)> moved;
  std::function<void(int width, int height)> resized;
  std::function<void()> maximised;
  std::function<void()> restored;
  // Entering or leaving full screen; IsFullscreen() already tells the new state.
  std::function<void()> fullscreen_changed;
  std::function<void(const std::vector<std::string>& paths)> files_dropped;
};

// The GTK accelerator for one in our notation ("CmdOrCtrl+plus" gives
// "<Control>plus"); empty when it does not parse.
std::string GtkAccelerator(std::string_view accelerator);

class AppShell;

class ShellWindow : public Window {
 public:
  ~ShellWindow() override;
  std::string Name() const override;
  void* NativeWindow() const override;
  void OnFilesDropped(std::function<void(const FileDrop&)> hook) override;
  void Show();
  void Hide();
  void Focus();
  void Close();  // destroys the window (no closing hook)
  void SetTitle(const std::string& title);
  void Reload(bool bypass_cache);
  void ExecJS(const std::string& script);
  bool IsVisible() const;
  void ToggleFullscreen();
  // Asked when the user closes the window; false keeps it open.
  void OnClosing(std::function<bool()> hook);
  void OnEvents(WindowEvents events);
  void Move(int x, int y);
  void Resize(int width, int height);
  Rect Bounds() const;
  void Maximise();
  void Unmaximise();
  bool IsMaximised() const;
  bool IsFullscreen() const;
  // The window's WebKitWebView, for tests that drive it.
  void* NativeWebView() const;

  struct State;  // gtk_shell.cc

 private:
  friend class AppShell;
  explicit ShellWindow(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

struct AppShellOptions {
  std::string name;
  std::string description;
  std::string_view icon_png;  // the application icon (PNG bytes), may be empty
  // The services' hooks: start-up once when the loop starts, shut-down once
  // after it ends.
  std::function<void()> startup;
  std::function<void()> shutdown;
  // Every request to the application origin (the asset server behind the
  // local API middleware), called on a task of its own.
  Handler assets;
  // Asked before the loop ends on a quit; false keeps it running.
  std::function<bool()> should_quit;
  // A bridged call (operation name, positional arguments) on a task of its
  // own; the result becomes the promise's value, an error its rejection.
  std::function<base::Result<base::OrderedJson>(const std::string& name, const base::Json& args)> call;
  // An event the front end emits (name, payload).
  std::function<void(const std::string& name, const base::Json& payload)> on_frontend_event;
  std::string api_token;
  // Log lines for which this holds are dropped.
  std::function<bool(std::string_view message)> suppress_log;
  // Called on the UI thread with each file dialog of OpenFilesDialog (a
  // GtkFileChooserDialog) just before it runs, for tests that answer it
  // through GTK's own API.
  std::function<void(void* dialog)> file_dialog_shown;
  // Whether the views use WebKit's accelerated path: auto asks the display
  // (acceleration.h) once, in Create.
  AccelerationSetting acceleration = AccelerationSetting::kAuto;
};

class AppShell : public Shell, public std::enable_shared_from_this<AppShell> {
 public:
  // Initialises GTK on the calling thread, which becomes the UI thread;
  // fails without a display.
  static base::Result<std::shared_ptr<AppShell>> Create(AppShellOptions opts);
  ~AppShell() override;

  std::shared_ptr<ShellWindow> NewWindow(const WindowOptions& opts);
  // Installs the menu bar in the main window (and again after a change).
  void SetMenu(std::vector<MenuItem> menu);
  // Runs the loop until Quit (or the last window is destroyed by Quit).
  base::Result<void> Run();
  // Runs fn on the UI thread without waiting.
  void InvokeAsync(std::function<void()> fn);
  // On the UI thread: waits until the display has answered everything asked
  // so far and handles the window events it sent meanwhile, so the windows
  // know what the windowing system already did (a move just before a quit).
  void CatchUpWithDisplay();
  // Waits until no request or bridged call is being served off the UI
  // thread; false when some still are after limit.
  bool WaitForRequests(std::chrono::milliseconds limit);
  std::vector<Monitor> Monitors() const;
  // The About dialog with the application's name, description and icon.
  void ShowAbout();
  // Whether the icon of the options loaded (it is every window's icon).
  bool HasIcon() const;
  // Called on the UI thread when the system theme changes.
  void OnSystemThemeChanged(std::function<void()> fn);
  // Called on the UI thread with true when one of the application's windows
  // gains focus while none had it, and with false once none has had it for
  // 200 ms (so moving between its own windows reports nothing).
  void OnActiveChanged(std::function<void(bool active)> fn);

  // Shell
  void EmitEvent(const std::string& name, const base::OrderedJson& payload) override;
  void Log(LogLevel level, const std::string& message) override;
  base::Result<std::string> OpenDirectoryDialog(const DirectoryDialogOptions& opts) override;
  base::Result<std::vector<std::string>> OpenFilesDialog(const FilesDialogOptions& opts) override;
  bool IsDarkMode() override;
  // Off the UI thread, waits until fn has run there; once Run has ended
  // its loop it returns at once without running fn, so no caller waits
  // forever at quit.
  void InvokeSync(std::function<void()> fn) override;
  void Quit() override;

  // The shared WebKitWebContext and WebKitUserContentManager, for tests that
  // build a web view of their own.
  void* NativeWebContext() const;
  void* NativeContentManager() const;
  // What Create chose for the views, and why.
  const AccelerationDecision& Acceleration() const;

  struct Impl;

 private:
  explicit AppShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The front-end bridge script with the token in its closure.
std::string BridgeScript(std::string_view token);

}  // namespace vorlan::desktop::shell
