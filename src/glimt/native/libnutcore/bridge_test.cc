/*
 * These tests pin the errors and conversions of the bridge on Linux. The status, duration and
 * permission helpers are called directly with plain values, while the remaining tests go through
 * real bridge calls and expect each of them to fail. Two outcomes matter there: an invalid native
 * token for arguments that are refused, and an operation error with the platform unsupported cause
 * once the arguments are accepted. The order of the two is part of what is tested, since bad
 * arguments must be reported even where the operation is not supported at all.
 */
#include "glimt/native/libnutcore/bridge.h"

#include <gtest/gtest.h>

namespace vorlan::glimt::libnutcore {
namespace {

using common::ErrInvalidNativeToken;
using common::ErrNativeBindingUnavailable;
using common::ErrNativeCapabilityUnavailable;
using common::ErrNativePermissionDenied;
using common::ErrNativePlatformUnsupported;

// Messages are compared whole, so a change of wording in the bridge has to be repeated in this
// table. Statuses 99 and -1 stand for values without a meaning of their own and must give the same
// error as status 2. Rows 4 and 6 appear in both forms because only there does the caller's detail
// replace the fixed text.
TEST(BridgeStatusTest, EveryStatusMapsToItsTextAndCause) {
  struct Case {
    int status;
    bool ax;  // through bridgeAXInteractionError with the detail "the detail"
    const char* want;
    // Points at the shared sentinel error, which base::Is must find inside the returned error;
    // matching text alone would not pass.
    const base::Error* cause;
  } cases[] = {
      {1, false, "invalid native token: keyTap [keyboard.tap]", &ErrInvalidNativeToken},
      {2, false,
       "keyTap on linux [keyboard.tap]: linked native bridge call failed: native binding "
       "unavailable",
       &ErrNativeBindingUnavailable},
      {3, false,
       "keyTap on linux [keyboard.tap]: operation is not supported by the linked native backend "
       "on this platform: native platform unsupported",
       &ErrNativePlatformUnsupported},
      {4, false,
       "keyTap on linux [keyboard.tap]: operation is intentionally disabled by the linked native "
       "backend safety model: native capability unavailable",
       &ErrNativeCapabilityUnavailable},
      {5, false,
       "keyTap on linux [keyboard.tap]: operation requires macOS Accessibility permission: native "
       "permission denied",
       &ErrNativePermissionDenied},
      {6, false,
       "keyTap on linux [keyboard.tap]: no AX element is available at the requested point: "
       "native capability unavailable",
       &ErrNativeCapabilityUnavailable},
      {99, false,
       "keyTap on linux [keyboard.tap]: linked native bridge call failed: native binding "
       "unavailable",
       &ErrNativeBindingUnavailable},
      {-1, false,
       "keyTap on linux [keyboard.tap]: linked native bridge call failed: native binding "
       "unavailable",
       &ErrNativeBindingUnavailable},
      {1, true, "invalid native token: keyTap [keyboard.tap]", &ErrInvalidNativeToken},
      {3, true,
       "keyTap on linux [keyboard.tap]: operation is not supported by the linked native backend "
       "on this platform: native platform unsupported",
       &ErrNativePlatformUnsupported},
      {4, true, "keyTap on linux [keyboard.tap]: the detail: native capability unavailable",
       &ErrNativeCapabilityUnavailable},
      {5, true,
       "keyTap on linux [keyboard.tap]: operation requires macOS Accessibility permission: native "
       "permission denied",
       &ErrNativePermissionDenied},
      {6, true, "keyTap on linux [keyboard.tap]: the detail: native capability unavailable",
       &ErrNativeCapabilityUnavailable},
  };
  for (const auto& c : cases) {
    // Both functions get the same operation and capability, so a difference between two rows with
    // equal status comes only from the detail.
    auto err = c.ax ? bridgeAXInteractionError("keyTap", "keyboard.tap", c.status, "the detail")
                    : bridgeStatusError("keyTap", "keyboard.tap", c.status);
    // An assertion rather than an expectation, because the next lines dereference the optional.
    ASSERT_TRUE(err.has_value()) << c.status;
    EXPECT_EQ(err->Message(), c.want) << c.status << (c.ax ? " ax" : "");
    EXPECT_TRUE(base::Is(*err, *c.cause)) << c.status;
    // Status 1 gives a message without platform or detail, so the operation fields are checked
    // only for the other statuses.
    if (c.status != 1) {
      auto op = common::OperationError::From(*err);
      ASSERT_TRUE(op.has_value());
      EXPECT_EQ(op->Operation, "keyTap");
      EXPECT_EQ(op->Platform, "linux");
      EXPECT_EQ(op->Capability, "keyboard.tap");
    }
  }
  // Status 0 means success, and a detail passed along with it must not turn it into an error.
  EXPECT_FALSE(bridgeStatusError("keyTap", "keyboard.tap", 0).has_value());
  EXPECT_FALSE(bridgeAXInteractionError("x", "y", 0, "d").has_value());
}

// Truncation is toward zero on both sides: 1900 microseconds are 1.9 ms and give 1, and -1500
// microseconds are -1.5 ms and give -1, where rounding down would give -2.
TEST(BridgeArgumentsTest, DurationsTruncateToWholeMilliseconds) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  EXPECT_EQ(durationMilliseconds(microseconds(1900)), 1);
  // A positive duration shorter than one millisecond becomes 0, so it is no longer distinguishable
  // from no delay.
  EXPECT_EQ(durationMilliseconds(microseconds(999)), 0);
  EXPECT_EQ(durationMilliseconds(microseconds(-1500)), -1);
  EXPECT_EQ(durationMilliseconds(std::chrono::seconds(2)), 2000);
}

// The failures here must come from the name check, so the test needs no display and presses no key
// or button.
TEST(BridgeArgumentsTest, NamesAreCheckedByTheShimBeforeAnythingIsSent) {
  // The shim refuses unknown names before it opens any display.
  auto tap = bridgeKeyTap("nope", {});
  ASSERT_FALSE(tap.has_value());
  EXPECT_EQ(tap.error().Message(), "invalid native token: keyTap [keyboard.tap]");
  auto mods = bridgeKeyTap("a", {"shift", "ctrl"});
  ASSERT_FALSE(mods.has_value());
  EXPECT_TRUE(base::Is(mods.error(), ErrInvalidNativeToken));
  auto toggle = bridgeMouseToggle("Down", "left");
  ASSERT_FALSE(toggle.has_value());
  EXPECT_EQ(toggle.error().Message(), "invalid native token: mouseToggle [mouse.toggle]");
  // A name with an embedded NUL reaches the shim cut there: "le".
  auto cut = bridgeMouseClick(std::string("le\0ft", 5), false);
  // The explicit length of 5 keeps the NUL and the two letters after it in the std::string; built
  // from the literal alone, the string would already end at "le" before the bridge saw it.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "invalid native token: mouseClick [mouse.click]");
}

// One query and one ref are reused and changed a field at a time, so the order of the steps
// matters: each expectation relies on the values left by the earlier ones.
TEST(BridgeAccessibilityTest, QueriesRefsAndActionsAreValidatedFirst) {
  common::AXElementSearchQuery query;
  query.Scope = "desktop";
  query.Limit = 5;
  auto bad_scope = bridgeSearchAXElements(query);
  ASSERT_FALSE(bad_scope.has_value());
  EXPECT_EQ(bad_scope.error().Message(), "invalid native token: searchAXElements [ax.element.search]");
  query.Scope = "focused_window";
  // The scope is now an accepted one, which leaves the limit of 0 as the reason for the refusal.
  query.Limit = 0;
  EXPECT_EQ(bridgeSearchAXElements(query).error().Message(),
            "invalid native token: searchAXElements [ax.element.search]");
  // With the limit at 1, the negative depth is what gets refused.
  query.Limit = 1;
  query.MaxDepth = -1;
  EXPECT_TRUE(base::Is(bridgeSearchAXElements(query).error(), ErrInvalidNativeToken));
  // A limit of 1 and a depth of 0 are both accepted, so the call gets past validation and fails
  // with the unsupported error instead.
  query.MaxDepth = 0;
  auto valid = bridgeSearchAXElements(query);
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().Message(),
            "searchAXElements on linux [ax.element.search]: operation is not supported by the "
            "linked native backend on this platform: native platform unsupported");

  // The last member is the path, and its second step, -1, is what makes this ref invalid.
  common::AXElementRef ref{"focused_window", 1, 2, {0, -1}};
  EXPECT_EQ(bridgeFocusAXElement(ref).error().Message(),
            "invalid native token: focusAXElement [ax.element.focus.match]");
  // An empty path is valid: the same ref now reaches the unsupported error.
  ref.Path = {};
  EXPECT_TRUE(base::Is(bridgeFocusAXElement(ref).error(), ErrNativePlatformUnsupported));
  ref.Scope = "";
  EXPECT_EQ(bridgePerformAXElementAction(ref, "").error().Message(),
            "invalid native token: performAXElementAction [ax.element.action.match]");
  // This scope is accepted, so the empty action alone causes the refusal; the next call differs
  // only in naming an action and gets through.
  ref.Scope = "frontmost_application";
  EXPECT_EQ(bridgePerformAXElementAction(ref, "").error().Message(),
            "invalid native token: performAXElementAction [ax.element.action.match]");
  EXPECT_TRUE(base::Is(bridgePerformAXElementAction(ref, "AXPress").error(),
                       ErrNativePlatformUnsupported));

  EXPECT_EQ(bridgePerformFocusedElementAction("").error().Message(),
            "invalid native token: performFocusedElementAction [ax.element.action.focused]");
  auto press = bridgePerformFocusedElementAction("AXPress");
  ASSERT_FALSE(press.has_value());
  EXPECT_EQ(press.error().Message(),
            "performFocusedElementAction on linux [ax.element.action.focused]: operation is not "
            "supported by the linked native backend on this platform: native platform "
            "unsupported");
  EXPECT_EQ(bridgePerformElementActionAtPoint(1, 2, "").error().Message(),
            "invalid native token: performElementActionAtPoint [ax.element.action.at_point]");
  // These calls carry no name, ref or action that could be refused, so they report the unsupported
  // platform directly.
  EXPECT_TRUE(base::Is(bridgeFocusElementAtPoint(1, 2).error(), ErrNativePlatformUnsupported));
  EXPECT_TRUE(base::Is(bridgeRaiseFocusedWindow().error(), ErrNativePlatformUnsupported));
  EXPECT_TRUE(base::Is(bridgeGetPermissionSnapshot().error(), ErrNativePlatformUnsupported));
  EXPECT_TRUE(base::Is(bridgeGetFocusedWindow().error(), ErrNativePlatformUnsupported));
  EXPECT_TRUE(base::Is(bridgeGetFocusedElement().error(), ErrNativePlatformUnsupported));
  EXPECT_TRUE(base::Is(bridgeGetElementAtPoint(0, 0).error(), ErrNativePlatformUnsupported));
}

// The two permissions differ when unsupported: Accessibility leaves its reason empty, while Screen
// Recording explains that the preflight is not available.
TEST(BridgePermissionTest, SnapshotReasonsFollowTheFlags) {
  struct Case {
    // Same order as the parameters of convertPermissionSnapshot: granted then supported for
    // Accessibility, then the same pair for Screen Recording.
    int ag, as, sg, ss;
    const char* accessibility;
    const char* screen;
  } cases[] = {
      {0, 0, 0, 0, "", "Screen Recording preflight is not available in the linked SDK/runtime"},
      {1, 1, 1, 1, "Accessibility permission is granted", "Screen Recording permission is granted"},
      {0, 1, 0, 1, "Accessibility permission is not granted",
       "Screen Recording permission is not granted"},
  };
  for (const auto& c : cases) {
    auto s = convertPermissionSnapshot(c.ag, c.as, c.sg, c.ss);
    EXPECT_EQ(s.Accessibility.Reason, c.accessibility);
    EXPECT_EQ(s.ScreenRecording.Reason, c.screen);
    EXPECT_EQ(s.Accessibility.Granted, c.ag != 0);
    EXPECT_EQ(s.ScreenRecording.Supported, c.ss != 0);
  }
}

}  // namespace
}  // namespace vorlan::glimt::libnutcore
