// The theme mode (theme_mode.cc): the user's choice saved in the desktop
// settings (settings.json) and told to the window with "theme:changed", the
// system's appearance when the choice is "system", and the main window's
// themes at start-up.
//
// Locks: none of its own; the desktop state's lock is held for the read,
// and for the change with its save, never while an event goes out.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/shell/shell.h"

namespace vorlan::desktop::app {

struct WindowThemeModeHost {
  DesktopState& state;
  AppOutlets outlets;
  // Told the name of a step as it runs (the lifecycle trace).
  std::function<void(std::string_view step)> trace;
  // Whether the shell reports the system in dark mode (false without one).
  std::function<bool()> systemIsDark;
};

class WindowThemeMode {
 public:
  explicit WindowThemeMode(WindowThemeModeHost host) : host_(std::move(host)) {}

  // Saves the mode, applied at the next launch, and tells the window.
  base::Result<void> SetThemeMode(const std::string& mode);
  // Called by the shell when the system's appearance changes.
  void NotifySystemThemeChanged();
  // The saved mode, "system" when it is unset, unknown or cannot be read.
  std::string currentThemeMode();
  // The main window's theme and appearance name for the saved mode.
  std::pair<shell::WindowTheme, std::string> StartupWindowThemes();

 private:
  void emitThemeChanged(const std::string& mode);

  const WindowThemeModeHost host_;
};

}  // namespace vorlan::desktop::app
