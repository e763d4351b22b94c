// The first start's onboarding flag, kept in settings.json.
#include <mutex>
#include <shared_mutex>

#include "desktop/app/app.h"

namespace vorlan::desktop::app {

bool App::NeedsOnboarding() {
  if (!ensureStateLoaded()) return false;
  std::shared_lock lock(stateMu);
  return !settings.OnboardingCompleted;
}

base::Result<void> App::setOnboardingCompleted(bool done) {
  if (auto loaded = ensureStateLoaded(); !loaded) return loaded;
  std::unique_lock lock(stateMu);
  settings.OnboardingCompleted = done;
  return saveSettingsLocked();
}

base::Result<void> App::CompleteOnboarding() { return setOnboardingCompleted(true); }

base::Result<void> App::ResetOnboarding() { return setOnboardingCompleted(false); }

}  // namespace vorlan::desktop::app
