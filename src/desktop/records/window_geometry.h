// The main window's geometry: the options it opens with (the saved bounds
// clamped onto the screens that exist now) and the pure rules behind them.
// The tracking that saves moves and resizes is part of App
// (window_geometry.cc).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/records/records.h"
#include "desktop/shell/shell.h"

namespace vorlan::desktop::app {

struct geometryRect {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool operator==(const geometryRect&) const = default;
};

// A screen as the shell reports it.
struct geometryScreen {
  geometryRect Bounds;
  geometryRect WorkArea;
  bool Primary = false;
};

// The window's state as the shell reports it, queried outside every lock.
struct mainWindowSnapshot {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool Maximised = false;
  bool FullScreen = false;
};

// Bounds below 1 in either dimension count as absent; otherwise raised to
// the window's minimum size, the position kept.
std::optional<DesktopWindowBounds> normaliseWindowBounds(const std::optional<DesktopWindowBounds>& b);

int64_t rectIntersectionArea(const geometryRect& a, const geometryRect& b);
// The screen with the largest positive overlap (first wins ties), else the
// first primary, else the first; none for no screens.
std::optional<geometryScreen> selectMainWindowScreen(const geometryRect& r, const std::vector<geometryScreen>& screens);
geometryRect clampMainWindowBounds(int x, int y, int width, int height, const std::vector<geometryScreen>& screens);

struct mainWindowRestore {
  std::optional<DesktopWindowBounds> Bounds;
  bool Maximised = false;
};
mainWindowRestore resolveMainWindowRestore(const std::optional<DesktopWindowBounds>& saved, bool maximised,
                                           const std::vector<geometryScreen>& screens);

DesktopMainWindowState applyMainWindowSnapshot(const DesktopMainWindowState& saved, const mainWindowSnapshot& now);
bool mainWindowStateEqual(const DesktopMainWindowState& a, const DesktopMainWindowState& b);

// The main window's options as start-up asks for them.
struct MainWindowOptionsResult {
  std::string Name = "main";
  std::string Title;
  int Width = 1280, Height = 860;
  int MinWidth = 1024, MinHeight = 720;
  std::string URL = "/";
  bool Translucent = true;
  bool Frameless = false;
  bool FileDrop = true;
  std::optional<std::pair<int, int>> Position;  // the shell places it when absent
  bool StartMaximised = false;
  shell::WindowTheme WindowsTheme = shell::WindowTheme::kSystemDefault;  // inert on Linux
  std::string MacAppearance;                                              // inert on Linux
};

}  // namespace vorlan::desktop::app
