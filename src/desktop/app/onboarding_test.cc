// The onboarding flag round trip through settings.json.
#include <gtest/gtest.h>

#include "desktop/app/settings_test_support.h"

namespace vorlan::desktop::app {
namespace {

// Takes the flag through completion and reset, checking after each both the object's answer and
// the saved JSON. The restart in between makes the second answer depend on the file, not on memory
// left by the first object.
TEST_F(SettingsRig, OnboardingRoundTripIsSaved) {
  EXPECT_TRUE(app_->Onboarding().NeedsOnboarding());
  ASSERT_TRUE(app_->Onboarding().CompleteOnboarding());
  EXPECT_FALSE(app_->Onboarding().NeedsOnboarding());
  EXPECT_EQ(SavedSettings()["onboarding_completed"], true);
  Restart();
  EXPECT_FALSE(app_->Onboarding().NeedsOnboarding()) << "read back from settings.json";
  ASSERT_TRUE(app_->Onboarding().ResetOnboarding());
  EXPECT_TRUE(app_->Onboarding().NeedsOnboarding());
  EXPECT_EQ(SavedSettings()["onboarding_completed"], false);
}

}  // namespace
}  // namespace vorlan::desktop::app
