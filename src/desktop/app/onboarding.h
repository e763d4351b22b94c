// The first start's onboarding flag (onboarding.cc), kept in the desktop
// settings (settings.json) of the desktop state.
//
// Locks: none of its own; the desktop state's lock is held for the read,
// and for the change with its save.
#pragma once

#include "base/error.h"
#include "desktop/app/desktop_state.h"

namespace vorlan::desktop::app {

struct OnboardingHost {
  DesktopState& state;
};

class OnboardingFlag {
 public:
  explicit OnboardingFlag(OnboardingHost host) : host_(host) {}

  // False when the state cannot be loaded.
  bool NeedsOnboarding();
  base::Result<void> CompleteOnboarding();
  base::Result<void> ResetOnboarding();

 private:
  base::Result<void> setOnboardingCompleted(bool done);

  const OnboardingHost host_;
};

}  // namespace vorlan::desktop::app
