// The main window's geometry: its options from the saved geometry clamped
// onto the screens, and the tracking that writes the window's normal bounds
// and maximised flag into settings.json a save delay after the last move,
// resize or maximise change (the pure rules are in
// desktop/records/window_geometry.h).
//
// Tracking runs on a task of its own from the window's attachment to
// shut-down; starting it again replaces the earlier one.
//
// Locks: mu_ guards the tracker and the listeners' removal functions and is
// a leaf: the host (whose calls take the desktop state's lock) and the
// window's hooks are called outside it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/records/window_geometry.h"

namespace vorlan::desktop::app {

class mainWindowTracker;

// How the application reaches the main window; set before the window
// runtime is attached (program.cc binds them to the shell's window).
struct MainWindowHooks {
  // The window's bounds and flags, or none without a window; called
  // outside every lock.
  std::function<std::optional<mainWindowSnapshot>()> query;
  // Calls changed on every move, resize, maximise, un-maximise and
  // restore; returns the listeners' removal functions.
  std::function<std::vector<std::function<void()>>(std::function<void()> changed)> subscribe;
  // Shows the window and gives it focus.
  std::function<void()> showAndFocus;
  // True while the window's latest event has not yet been followed by a
  // quiet moment on its own thread: what query answers may still be a
  // place the window manager passes through. A debounced save waits for
  // it; none means never settling.
  std::function<bool()> settling;
  // On the UI thread, once a quit is decided and before the windows
  // close: handles the window events the windowing system has already
  // sent and asks the window again, telling the listeners when that
  // differs from what query answered. The signal that quits can be
  // handled before the events of a move made just before it.
  std::function<void()> catchUp;
};

// What the geometry needs of the application.
struct MainWindowGeometryHost {
  std::function<void(std::string_view step)> trace;
  std::function<void(std::string_view level, const std::string& message)> log;
  // Loads the desktop state once (see App::ensureStateLoaded).
  std::function<base::Result<void>()> ensureStateLoaded;
  // Whether a main window is attached.
  std::function<bool()> hasMainWindow;
  std::function<bool()> quitting;
  // The saved geometry of the settings.
  std::function<DesktopMainWindowState()> saved;
  // Runs change over the saved geometry under the desktop state's lock and,
  // when it returns true, saves the settings.
  std::function<base::Result<void>(const std::function<bool(DesktopMainWindowState&)>& change)> update;
};

class MainWindowGeometry {
 public:
  explicit MainWindowGeometry(MainWindowGeometryHost host);
  ~MainWindowGeometry();
  MainWindowGeometry(const MainWindowGeometry&) = delete;
  MainWindowGeometry& operator=(const MainWindowGeometry&) = delete;

  // The main window's options from the saved geometry clamped onto screens.
  MainWindowOptionsResult Options(const std::vector<geometryScreen>& screens, const std::string& title,
                                  shell::WindowTheme windows_theme, const std::string& mac_appearance,
                                  bool frameless);
  void StartTracking();
  // Writes a change still waiting for its save (also once quitting).
  void Flush();
  void StopTracking();
  // StopTracking without telling the trace: the application's destructor.
  void EndTracking();
  // Shows the main window and gives it focus; nothing without one.
  void ShowAndFocus();

  // Seams, set before the window runtime is attached: the window's hooks,
  // the save delay and its clock (the real one when unset), and how long
  // the stop waits for the tracking task.
  MainWindowHooks hooks;
  base::Duration saveDelay = std::chrono::milliseconds(250);
  std::shared_ptr<base::Clock> clock;
  base::Duration stopLimit = std::chrono::seconds(3);

 private:
  void schedulePersist();
  void persistNow();
  void log(std::string_view level, const std::string& message) const;

  const MainWindowGeometryHost host_;

  std::mutex mu_;
  std::shared_ptr<mainWindowTracker> tracker_;  // the task and its pending save
  std::vector<std::function<void()>> unsubscribers_;
};

}  // namespace vorlan::desktop::app
