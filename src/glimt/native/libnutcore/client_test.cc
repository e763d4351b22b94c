/*
 * Tests the bridge client through New, from its fixed capability data and error texts to real
 * calls on an X display. The first two tests need no display fixture; the rest run on
 * ShimDisplayTest. The native shim keeps one connection and its own delays for the whole process,
 * so a test that changes the mouse delay or the display name through the client puts it back
 * before it ends, or later tests would inherit it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <string>

#include "glimt/native/libnutcore/libnutcore.h"
#include "glimt/native/libnutcore/shim/shim_fixture_test.h"

namespace vorlan::glimt::libnutcore {
namespace {

using std::chrono::milliseconds;

TEST(ClientCapabilitiesTest, LinuxSetHasThirtySixSortedEntries) {
  auto client = New(Duration::zero(), Duration::zero(), "");
  auto set = client->Capabilities();
  auto list = set.List();
  // Fatal, because the front, back and index reads below are undefined on a list that is too
  // short.
  ASSERT_EQ(list.size(), 36u);
  EXPECT_EQ(list.front().Capability, "ax.element.action.at_point");
  EXPECT_EQ(list[1].Capability, "ax.element.action.focused");
  EXPECT_EQ(list.back().Capability, "x11.display.set");
  // Strictly less, so a duplicate name fails as well as a misplaced one.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].Capability, list[i].Capability);
  // An undeclared name still gets a full status that echoes the name, rather than an error.
  EXPECT_EQ(set.Status("nope"),
            (common::CapabilityStatus{"nope", "unsupported", "capability not declared"}));
  EXPECT_FALSE(set.Supports("nope"));
  EXPECT_FALSE(set.Supports("window.minimize"));
  EXPECT_TRUE(set.Supports("mouse.move"));
  EXPECT_TRUE(set.Supports("x11.display.get"));
  EXPECT_EQ(set.Status("mouse.delay").Reason, "client-local delay configuration is available");

  // The client hands out copies.
  set.Set({"mouse.move", common::kUnsupported, "changed"});
  EXPECT_TRUE(client->Capabilities().Supports("mouse.move"));

  auto info = client->Info();
  EXPECT_EQ(info.Name, "libnut-core");
  EXPECT_EQ(info.Platform, "linux");
  EXPECT_EQ(info.BindingState, "linked");
  EXPECT_EQ(info.Notes.size(), 2u);
}

TEST(ClientGateTest, MinimizeAndRestoreFailWithTheirReasons) {
  // Only a delay of exactly zero is replaced by 10 ms, so a negative one such as -3 ms is recorded
  // unchanged.
  auto client = New(milliseconds(5), milliseconds(-3), "");
  EXPECT_EQ(client->RecordedMouseDelay(), milliseconds(5));
  EXPECT_EQ(client->RecordedKeyboardDelay(), milliseconds(-3));
  auto min = client->MinimizeWindow(42);
  ASSERT_FALSE(min.has_value());
  // The text is built as operation, platform, capability in brackets, reason, then the underlying
  // error, which base::Is can still match.
  EXPECT_EQ(min.error().Message(),
            "minimizeWindow on linux [window.minimize]: libnut-core does not expose a native "
            "window minimize primitive: native capability unavailable");
  EXPECT_TRUE(base::Is(min.error(), common::ErrNativeCapabilityUnavailable));
  auto restore = client->RestoreWindow(42);
  ASSERT_FALSE(restore.has_value());
  EXPECT_EQ(restore.error().Message(),
            "restoreWindow on linux [window.restore]: libnut-core does not expose a native "
            "window restore primitive: native capability unavailable");
  // Accessibility calls fail with a different underlying error from the two window gates: platform
  // unsupported, not capability unavailable.
  auto ax = client->GetFocusedElement();
  ASSERT_FALSE(ax.has_value());
  auto op = common::OperationError::From(ax.error());
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->Operation, "getFocusedElement");
  EXPECT_EQ(op->Capability, "ax.element.focused");
  EXPECT_TRUE(base::Is(ax.error(), common::ErrNativePlatformUnsupported));
}

class ClientDisplayTest : public shim::ShimDisplayTest {};

TEST_F(ClientDisplayTest, DrivesTheSessionDisplay) {
  auto client = New(Duration::zero(), Duration::zero(), "");
  EXPECT_EQ(client->RecordedMouseDelay(), milliseconds(10));
  EXPECT_EQ(client->GetXDisplayName().value_or("unset"), "");
  auto shot = client->CaptureScreen(std::nullopt);
  ASSERT_TRUE(shot.has_value()) << shot.error().Message();
  EXPECT_EQ(shot->Width, 1920);
  // ByteWidth is the length of one row in bytes, so the buffer must hold exactly that times the
  // 1080 rows.
  EXPECT_EQ(static_cast<int64_t>(shot->Image.size()), shot->ByteWidth * 1080);
  auto part = client->CaptureScreen(common::Rect{1, 2, 3, 4});
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->Height, 4);

  // The X error raised by a handle that names no window comes back as an error value, and the
  // calls below show that the connection still works afterwards.
  auto stale = client->GetWindowRect(0xdeadbeef);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Message(),
            "getWindowRect on linux [window.rect]: linked native bridge call failed: native "
            "binding unavailable");
  EXPECT_TRUE(base::Is(stale.error(), common::ErrNativeBindingUnavailable));

  shim::EventClient window("glimt bridge window");
  ASSERT_NE(window.Handle, 0);
  auto title = client->GetWindowTitle(window.Handle);
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, "glimt bridge window");
  auto rect = client->GetWindowRect(window.Handle);
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(rect->Width, 400);
  // Window rectangles and pointer positions share root coordinates: for a window at 50,50 the
  // pointer should read back as 55,55.
  auto moved = client->MoveMouse({rect->X + 5, rect->Y + 5});
  EXPECT_TRUE(moved.has_value());
  EXPECT_EQ(client->GetMousePosition().value_or(common::Point{}),
            (common::Point{rect->X + 5, rect->Y + 5}));
}

TEST_F(ClientDisplayTest, SetMouseDelayRecordsAndMakesTheShimSleep) {
  auto client = New(Duration::zero(), Duration::zero(), "");
  // Unlike the delay given to New, which is only recorded, this one also reaches the shim, and the
  // shim sleeps it after the next pointer action.
  ASSERT_TRUE(client->SetMouseDelay(milliseconds(250)).has_value());
  EXPECT_EQ(client->RecordedMouseDelay(), milliseconds(250));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->MoveMouse({10, 10}).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
  // The shim's delay outlives this client, so 250 ms would slow every later pointer test.
  ASSERT_TRUE(client->SetMouseDelay(milliseconds(10)).has_value());
}

TEST_F(ClientDisplayTest, CallsFromSeveralThreadsAllSucceed) {
  auto client = New(milliseconds(1), milliseconds(1), "");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; the captured
    // references stay valid because all threads are joined before the locals go away.
    threads.emplace_back([&, t] {
      while (std::chrono::steady_clock::now() < until) {
        bool ok = true;
        // Eight threads over four cases give two per case; threads 0 and 4, for example, move the
        // pointer to x 50 and x 54.
        switch (t % 4) {
          case 0:
            ok = client->MoveMouse({50 + t, 60}).has_value();
            break;
          case 1:
            ok = client->CaptureScreen(common::Rect{0, 0, 32, 32}).has_value();
            break;
          case 2:
            // Threads 2 and 6 both write 1 ms, the value New recorded, so the comparison holds
            // however they interleave.
            ok = client->SetMouseDelay(milliseconds(1)).has_value() &&
                 client->RecordedMouseDelay() == milliseconds(1);
            break;
          default:
            ok = client->GetWindows().has_value() && client->GetScreenSize().has_value();
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(client->SetMouseDelay(milliseconds(10)).has_value());
}

TEST_F(ClientDisplayTest, NewWithADisplayNameDrivesThatDisplay) {
  testdisplay::Server second("800x600x24", false);
  ASSERT_FALSE(second.Name().empty());
  auto client = New(Duration::zero(), Duration::zero(), second.Name());
  EXPECT_EQ(client->GetXDisplayName().value_or(""), second.Name());
  auto size = client->GetScreenSize();
  ASSERT_TRUE(size.has_value()) << size.error().Message();
  // The shared display is 1920x1080, so 800x600 proves that the calls reach the second server. New
  // drops an error from setting the name, so only checks like this one reveal it.
  EXPECT_EQ(*size, (common::Size{800, 600}));
  ASSERT_TRUE(client->MoveMouse({123, 45}).has_value());
  // Asks the second server through xdotool, independently of the client, where its pointer is.
  EXPECT_NE(second.Run({"xdotool", "getmouselocation"}).find("x:123 y:45"), std::string::npos);
  // Back to the shared display for the tests that follow.
  ASSERT_TRUE(client->SetXDisplayName(shim::SharedDisplay().Name()).has_value());
  EXPECT_EQ(client->GetScreenSize().value_or(common::Size{}), (common::Size{1920, 1080}));
}

}  // namespace
}  // namespace vorlan::glimt::libnutcore
