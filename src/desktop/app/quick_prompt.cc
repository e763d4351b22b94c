// The quick-prompt shortcut: reloaded with the window and whenever the
// settings change it; a step of start-up that reports itself to the trace.
#include <mutex>
#include <shared_mutex>

#include "desktop/app/app.h"

namespace vorlan::desktop::app {

base::Result<void> AppLifecycle::reloadQuickPromptHotkey() {
  Trace("reloadQuickPromptHotkey");
  if (auto loaded = host_.state.ensureLoaded(); !loaded) return loaded;
  std::string shortcut;
  {
    std::shared_lock lock(host_.state.mu);
    shortcut = normalizeQuickPromptShortcut(host_.state.settings.QuickPromptShortcut);
  }
  // No system-wide hotkey is registered on Linux; the normalised shortcut
  // is what a registration would take.
  (void)shortcut;
  return base::Ok();
}

}  // namespace vorlan::desktop::app
