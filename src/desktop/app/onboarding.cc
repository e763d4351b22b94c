// The first start's onboarding flag, kept in desktopState.settings.json.
#include <mutex>
#include <shared_mutex>

#include "desktop/app/app.h"

namespace vorlan::desktop::app {

bool App::NeedsOnboarding() {
  if (!desktopState.ensureLoaded()) return false;
  std::shared_lock lock(desktopState.mu);
  return !desktopState.settings.OnboardingCompleted;
}

base::Result<void> App::setOnboardingCompleted(bool done) {
  if (auto loaded = desktopState.ensureLoaded(); !loaded) return loaded;
  std::unique_lock lock(desktopState.mu);
  desktopState.settings.OnboardingCompleted = done;
  return desktopState.saveSettingsLocked();
}

base::Result<void> App::CompleteOnboarding() { return setOnboardingCompleted(true); }

base::Result<void> App::ResetOnboarding() { return setOnboardingCompleted(false); }

}  // namespace vorlan::desktop::app
