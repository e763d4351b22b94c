/*
 * Checks that a refusal survives the trip through ToError and two more wrappers with its fields,
 * sentinel and cause intact, and that similar errors are not mistaken for it.
 */
#include <gtest/gtest.h>

#include "computeruse/computeruse.h"

namespace vorlan::computeruse {
namespace {

TEST(PermissionDeniedError, FoundThroughWrappingAndKeepsItsCause) {
  const base::Error cause("screen capture refused");
  PermissionDeniedError denied{"os_screenshot_desktop", "screen_recording", cause};
  base::Error err = denied.ToError();
  EXPECT_EQ(err.Message(), "os_screenshot_desktop: screen_recording permission denied: screen capture refused");

  base::Error wrapped("take screenshot", base::Error("run tool", err));
  auto found = PermissionDeniedError::From(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ToolName, "os_screenshot_desktop");
  EXPECT_EQ(found->PermissionType, "screen_recording");
  EXPECT_TRUE(IsPermissionDenied(wrapped));
  EXPECT_TRUE(wrapped.Is(cause));
}

TEST(PermissionDeniedError, OtherErrorsAreNotIt) {
  // The text equals what Error() yields without a cause, so this shows that recognition rests on
  // the chain and not on the message.
  const base::Error plain("os_screenshot_desktop: screen_recording permission denied");
  EXPECT_FALSE(PermissionDeniedError::From(plain).has_value());
  EXPECT_FALSE(IsPermissionDenied(plain));
  EXPECT_FALSE(IsPermissionDenied(base::Error("x", base::kPermission)));
}

}  // namespace
}  // namespace vorlan::computeruse
