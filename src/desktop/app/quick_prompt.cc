// The quick-prompt shortcut: reloaded with the window and whenever the
// settings change it; a step of start-up that reports itself to the trace.
#include <mutex>
#include <shared_mutex>

#include "desktop/app/app.h"

namespace vorlan::desktop::app {

base::Result<void> App::reloadQuickPromptHotkey() {
  trace("reloadQuickPromptHotkey");
  if (auto loaded = ensureStateLoaded(); !loaded) return loaded;
  std::string shortcut;
  {
    std::shared_lock lock(stateMu);
    shortcut = normalizeQuickPromptShortcut(settings.QuickPromptShortcut);
  }
  // No system-wide hotkey is registered on Linux; the normalised shortcut
  // is what a registration would take.
  (void)shortcut;
  return base::Ok();
}

}  // namespace vorlan::desktop::app
