// The theme mode's operations (theme_mode.h).
#include "desktop/app/theme_mode.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "base/gostr.h"
#include "desktop/app/envelope.h"

namespace vorlan::desktop::app {

// Expects a mode that is already parsed. "system" on a dark desktop gives
// {"mode":"system","resolved":"dark"}; another mode sends no "resolved" field.
void WindowThemeMode::emitThemeChanged(const std::string& mode) {
  base::OrderedJson payload = base::OrderedJson::object();
  payload["mode"] = mode;
  // "dark" when the shell reports the system in dark mode, else "light".
  if (mode == "system") payload["resolved"] = host_.systemIsDark() ? "dark" : "light";
  host_.outlets.emitEvent("theme:changed", payload);
}

base::Result<void> WindowThemeMode::SetThemeMode(const std::string& value) {
  if (auto r = host_.state.ensureLoaded(); !r) return r;
  auto parsed = parseThemeMode(value);
  // An unknown value is turned away here, before the settings are touched.
  if (!parsed) return std::unexpected(parsed.error());
  {
    std::unique_lock lock(host_.state.mu);
    host_.state.settings.ThemeMode = *parsed;
    // A failed save ends the call with its error, so nothing is logged and no event goes out.
    if (auto saved = host_.state.saveSettingsLocked(); !saved) return saved;
  }
  host_.outlets.log(
      "info", fmt::format("[desktop-ui] set-theme-mode: mode={} applied=next-launch", *parsed));
  emitThemeChanged(*parsed);
  return base::Ok();
}

void WindowThemeMode::NotifySystemThemeChanged() {
  host_.trace("NotifySystemThemeChanged");
  if (!host_.state.ensureLoaded()) return;
  // With a fixed mode the system's appearance has no effect, so the window is not told.
  if (currentThemeMode() != "system") return;
  emitThemeChanged("system");
}

std::string WindowThemeMode::currentThemeMode() {
  if (!host_.state.ensureLoaded()) return "system";
  std::string saved;
  {
    std::shared_lock lock(host_.state.mu);
    // Copied out so that parsing runs after the shared lock is released.
    saved = base::TrimSpace(host_.state.settings.ThemeMode);
  }
  auto parsed = parseThemeMode(saved);
  return parsed ? *parsed : "system";
}

std::pair<shell::WindowTheme, std::string> WindowThemeMode::StartupWindowThemes() {
  return resolveWindowThemes(currentThemeMode());
}

}  // namespace vorlan::desktop::app
