// What the desktop application needs from its window shell. The GTK shell
// implements it; RecordingShell (recording_shell.h) stands in for tests.
//
// Every method may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>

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

struct Response {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

using Handler = std::function<void(const Request&, Response&)>;

struct DirectoryDialogOptions {
  std::string title;
  std::string start_folder;
  bool attach_to_main_window = false;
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
};

}  // namespace vorlan::desktop::shell
