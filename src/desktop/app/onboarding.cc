// The first start's onboarding flag (onboarding.h).
#include "desktop/app/onboarding.h"

#include <mutex>
#include <shared_mutex>

namespace vorlan::desktop::app {

// Reads and writes one flag in the shared settings: each call first makes sure the state is
// loaded, then locks it, shared to read and exclusive to change.
bool OnboardingFlag::NeedsOnboarding() {
  if (!host_.state.ensureLoaded()) return false;
  std::shared_lock lock(host_.state.mu);
  return !host_.state.settings.OnboardingCompleted;
}

base::Result<void> OnboardingFlag::setOnboardingCompleted(bool done) {
  if (auto loaded = host_.state.ensureLoaded(); !loaded) return loaded;
  // Held until the save returns, so no other holder of this lock sees or changes the settings
  // between assignment and write.
  std::unique_lock lock(host_.state.mu);
  host_.state.settings.OnboardingCompleted = done;
  return host_.state.saveSettingsLocked();
}

base::Result<void> OnboardingFlag::CompleteOnboarding() { return setOnboardingCompleted(true); }

base::Result<void> OnboardingFlag::ResetOnboarding() { return setOnboardingCompleted(false); }

}  // namespace vorlan::desktop::app
