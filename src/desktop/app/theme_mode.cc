// The theme mode: the user's choice saved in settings.json and told to the
// window, and the system's appearance when the choice is "system".
#include <fmt/format.h>

#include "base/gostr.h"
#include "desktop/app/app.h"

namespace vorlan::desktop::app {
namespace {

// "dark" when the shell reports the system in dark mode, else "light".
std::string ResolvedSystemTheme(App& app) {
  std::shared_ptr<shell::Shell> sh;
  {
    std::shared_lock lock(app.desktopState.mu);
    sh = app.shellApp;
  }
  return sh && sh->IsDarkMode() ? "dark" : "light";
}

void EmitThemeChanged(App& app, const std::string& mode) {
  base::OrderedJson payload = base::OrderedJson::object();
  payload["mode"] = mode;
  if (mode == "system") payload["resolved"] = ResolvedSystemTheme(app);
  app.emitEvent("theme:changed", payload);
}

}  // namespace

base::Result<void> App::SetThemeMode(const std::string& value) {
  if (auto r = desktopState.ensureLoaded(); !r) return r;
  auto parsed = parseThemeMode(value);
  if (!parsed) return std::unexpected(parsed.error());
  {
    std::unique_lock lock(desktopState.mu);
    desktopState.settings.ThemeMode = *parsed;
    if (auto saved = desktopState.saveSettingsLocked(); !saved) return saved;
  }
  logWithLevel("info",
               fmt::format("[desktop-ui] set-theme-mode: mode={} applied=next-launch", *parsed));
  EmitThemeChanged(*this, *parsed);
  return base::Ok();
}

void App::NotifySystemThemeChanged() {
  trace("NotifySystemThemeChanged");
  if (!desktopState.ensureLoaded()) return;
  if (currentThemeMode() != "system") return;
  EmitThemeChanged(*this, "system");
}

}  // namespace vorlan::desktop::app
