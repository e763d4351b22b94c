/*
 * Tests that an OperationError keeps its text, cause and fields through ToError and From, also
 * under a further wrapping error, and that a CapabilitySet answers for capabilities it was never
 * given.
 */
#include "glimt/native/common/common.h"

#include <gtest/gtest.h>

namespace vorlan::glimt::common {
namespace {

TEST(OperationErrorTest, TextJoinsOnlyTheFieldsThatAreSet) {
  struct Case {
    OperationError err;
    const char* want;
  } cases[] = {
      {{"captureScreen", "linux", "screen.capture", "linked native bridge call failed",
        ErrNativeBindingUnavailable},
       "captureScreen on linux [screen.capture]: linked native bridge call failed: native binding "
       "unavailable"},
      {{"", "", "", "went wrong", std::nullopt}, "native operation: went wrong"},
      {{"keyTap", "", "", "", ErrInvalidNativeToken}, "keyTap: invalid native token"},
      {{"", "linux", "", "", std::nullopt}, "native operation on linux"},
      {{"op", "", "cap", "", std::nullopt}, "op [cap]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Error(), c.want);
    // The outermost node has to carry the readable text, not the JSON payload beneath it.
    EXPECT_EQ(c.err.ToError().Message(), c.want);
  }
}

TEST(OperationErrorTest, CauseStaysReachableAndFieldsComeBack) {
  OperationError op{"minimizeWindow", "linux", "window.minimize", "no primitive",
                    ErrNativeCapabilityUnavailable};
  ASSERT_NE(op.Unwrap(), nullptr);
  EXPECT_TRUE(op.Unwrap()->SameAs(ErrNativeCapabilityUnavailable));
  // The extra layer makes From walk down the chain instead of finding the record at the top.
  const base::Error err = base::Error("outer context", op.ToError());
  EXPECT_TRUE(base::Is(err, ErrNativeCapabilityUnavailable));
  EXPECT_FALSE(base::Is(err, ErrNativePlatformUnsupported));
  auto back = OperationError::From(err);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Operation, "minimizeWindow");
  EXPECT_EQ(back->Capability, "window.minimize");
  EXPECT_EQ(back->Detail, "no primitive");
  ASSERT_TRUE(back->Cause.has_value());
  EXPECT_TRUE(back->Cause->SameAs(ErrNativeCapabilityUnavailable));

  // Without a cause the payload wraps the tag directly, the other shape From has to accept. The
  // tag must not come back as a cause.
  OperationError bare{"op", "", "", "d", std::nullopt};
  auto bare_back = OperationError::From(bare.ToError());
  ASSERT_TRUE(bare_back.has_value());
  EXPECT_FALSE(bare_back->Cause.has_value());
  EXPECT_FALSE(OperationError::From(base::Error("plain")).has_value());
}

TEST(CapabilitySetTest, MissingEntriesReadAsUndeclaredAndListIsSorted) {
  CapabilitySet set;
  // Added in descending order, so List has to do the sorting. The second entry is declared yet
  // unsupported, which Supports must treat like a missing one.
  set.Set({"mouse.move", kAvailable, "r"});
  set.Set({"ax.element.search", kUnsupported, "darwin only"});
  EXPECT_EQ(set.Status("nope"), (CapabilityStatus{"nope", "unsupported", "capability not declared"}));
  EXPECT_FALSE(set.Supports("nope"));
  EXPECT_FALSE(set.Supports("ax.element.search"));
  EXPECT_TRUE(set.Supports("mouse.move"));
  auto list = set.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Capability, "ax.element.search");
  EXPECT_EQ(list[1].Capability, "mouse.move");
}

}  // namespace
}  // namespace vorlan::glimt::common
