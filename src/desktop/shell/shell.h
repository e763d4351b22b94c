// What the desktop application needs from its window shell. The GTK shell
// implements it; RecordingShell (recording_shell.h) stands in for tests.
//
// The package: the GTK 3 and WebKitGTK shell (gtk_shell.h) with the
// front-end bridge (bridge_script.cc, docs/front-end-bridge.md), WebKit's
// hardware acceleration decision (acceleration.h;
// VORLAN_HARDWARE_ACCELERATION=never|always skips the probe, program.cc
// reads it), the watch on a web process that ended on its own
// (web_process_watch.h), the asset server over an embedded bundle
// (assets.h), the session-bus services: launcher badge and notifications
// (desktop_services.h), and the private session bus the program starts
// when the display has none (session_bus.h). Its tests and the desktop's
// carry the CTest label gui and run under scripts/xvfb-test.
//
// Every method may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::desktop::shell {

// Which of the application's own web views sent a local API request.
enum class Sender {
  kUnknown,       // not one of ours (or not told)
  kMainWindow,
  kThreadWindow,  // a detached thread window
  kUpdateCheck,
};

enum class LogLevel { kInfo, kWarning, kError };

// The shell's window theme enumeration, in its own order.
enum class WindowTheme { kSystemDefault, kDark, kLight };

// One request to the application's own origin, as the asset handler and
// the local API see it.
struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names compared without case
  std::string body;
  Sender sender = Sender::kUnknown;
};

// The body of a streamed reply, written as it is made.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Hands bytes to the page; false once the page has stopped reading.
  virtual bool Write(std::string_view bytes) = 0;
  // Done once the page has stopped reading (it went away or cancelled).
  virtual const base::Context& Done() const = 0;
};

struct Response {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  // When set, the status and headers go out at once and the body is what
  // stream writes (body is not used), on the request's task, until it
  // returns.
  std::function<void(StreamWriter&)> stream;
};

using Handler = std::function<void(const Request&, Response&)>;

struct DirectoryDialogOptions {
  std::string title;
  std::string start_folder;
  bool attach_to_main_window = false;
};

// A picker of files to open: files only, several may be chosen, creating
// folders allowed, any file type.
struct FilesDialogOptions {
  std::string title;
  std::string start_folder;
  bool attach_to_main_window = false;
};

// The page element under the pointer where files were dropped, as the
// front-end bridge saw it (view coordinates).
struct DropTarget {
  int x = 0, y = 0;
  std::string id;
  std::vector<std::string> classes;
  std::map<std::string, std::string> attributes;
};

// Files dropped on a window: the paths in drop order, and the element they
// landed on when the page could tell.
struct FileDrop {
  std::vector<std::string> paths;
  std::optional<DropTarget> target;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Delivers one named event with its single JSON payload to the front end
  // (keys in the payload's order).
  virtual void EmitEvent(const std::string& name, const base::OrderedJson& payload) = 0;
  virtual void Log(LogLevel level, const std::string& message) = 0;
  // A folder picker (folders only, creating folders allowed, one
  // selection). An empty path with no error means the user cancelled.
  virtual base::Result<std::string> OpenDirectoryDialog(const DirectoryDialogOptions& opts) = 0;
  // The chosen files in the dialog's order; none and no error when the user
  // cancelled. A shell without file dialogs fails.
  virtual base::Result<std::vector<std::string>> OpenFilesDialog(const FilesDialogOptions&) {
    return base::Fail("file dialog unavailable");
  }
  virtual bool IsDarkMode() = 0;
  // Runs fn on the shell's UI thread; returns once it has run.
  virtual void InvokeSync(std::function<void()> fn) = 0;
  // Destroys the application's windows and ends the event loop (which then
  // runs the shut-down hook). Called on the UI thread.
  virtual void Quit() = 0;
};

// An on/off setting that may be left unset: the value, then whether it was
// set. Unset, enabled (set and true) or disabled (set and false).
struct OptionalBool {
  bool value = false;
  bool set = false;

  static OptionalBool Enabled() { return {true, true}; }
  static OptionalBool Disabled() { return {false, true}; }
  bool IsEnabled() const { return set && value; }
  bool IsDisabled() const { return set && !value; }
  bool operator==(const OptionalBool&) const = default;
};

// The main window as the application object keeps it.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string Name() const = 0;
  // The window's native GtkWindow, or null (none, or already destroyed).
  // Only for use on the UI thread.
  virtual void* NativeWindow() const { return nullptr; }
  // Called on the UI thread for each drop of files on the window (one that
  // accepts drops), after the page was asked for the element under the
  // drop point. Set on the UI thread; a later call replaces the hook.
  virtual void OnFilesDropped(std::function<void(const FileDrop&)>) {}
};

}  // namespace vorlan::desktop::shell
