/*
 * Exercises the screen and window providers against a RecordingClient. A test scripts the client's
 * fields, calls a provider, and compares both the result and the logged calls, which pins down the
 * conversions as well as what reaches the client and in which order. One test runs on the real
 * client to see its own refusals, and another uses a cancelled context to see that no operation is
 * logged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glimt/provider/libnutcore.h"
#include "glimt/provider/recording_client_test.h"

namespace vorlan::glimt::provider {
namespace {

using Calls = std::vector<std::string>;

// Builds a bitmap without row padding whose size fields agree with its buffer, so it passes image
// validation unless a test spoils a field. bitmapOf(4, 4) has rows of 16 bytes and 64 bytes in
// all.
common::Bitmap bitmapOf(int64_t width, int64_t height) {
  common::Bitmap b;
  b.Width = width;
  b.Height = height;
  b.BytesPerPixel = 4;
  b.BitsPerPixel = 32;
  b.ByteWidth = width * 4;
  b.Image.assign(static_cast<size_t>(b.ByteWidth * height), 0x5a);
  return b;
}

// Members are initialised in the order they are declared, and both providers are built from
// client, so client has to stay first. It keeps its concrete type so that a test can go on
// scripting it after the providers exist.
struct screenFixture {
  std::shared_ptr<testing::RecordingClient> client = std::make_shared<testing::RecordingClient>();
  std::shared_ptr<ScreenProvider> screen = NewLibnutcoreScreenProvider(client);
  std::shared_ptr<WindowProvider> window = NewLibnutcoreWindowProvider(client);
  base::Context ctx = base::Context::Background();
};

TEST(ScreenProviderTest, GrabsCarryTheDensityAndTheirIds) {
  screenFixture f;
  f.client->screen_size = {1280, 720};
  // Twice the screen size on both axes, hence the density of 2 expected below.
  f.client->bitmap = bitmapOf(2560, 1440);
  auto whole = f.screen->GrabScreen(f.ctx);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->ID, "grabScreenResult");
  EXPECT_EQ(whole->Width, 2560);
  EXPECT_EQ(whole->Height, 1440);
  EXPECT_EQ(whole->Channels, 4);
  EXPECT_EQ(whole->BitsPerPixel, 32);
  EXPECT_EQ(whole->ByteWidth, 2560 * 4);
  EXPECT_EQ(whole->ColorMode, shared::ColorMode::BGR);
  EXPECT_EQ(whole->PixelDensity, (shared::PixelDensity{2, 2}));
  EXPECT_EQ(whole->Data.size(), size_t{2560} * 4 * 1440);
  EXPECT_EQ(whole->Data.front(), 0x5a);
  EXPECT_EQ(whole->Data.data(), f.client->handed_out_pixels);  // moved, not copied
  // The size query must come before the capture. The capability check in between leaves no entry,
  // as the client does not log it.
  EXPECT_EQ(f.client->calls, (Calls{"GetScreenSize()", "CaptureScreen(none)"}));

  // Emptied so that the next comparison sees only the calls of the region grab.
  f.client->calls.clear();
  // The client returns this bitmap whatever region is asked for: 300 for 200 gives 1.5, and 100
  // for 100 gives 1.
  f.client->bitmap = bitmapOf(300, 100);
  auto part = f.screen->GrabScreenRegion(f.ctx, {10, -20, 200, 100});
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->ID, "grabScreenRegionResult");
  EXPECT_EQ(part->PixelDensity, (shared::PixelDensity{1.5, 1}));
  // There is no GetScreenSize here, since the region itself is the requested size.
  EXPECT_EQ(f.client->calls, Calls{"CaptureScreen(10,-20,200,100)"});

  // A requested dimension of zero or less reads as a density of 1.
  auto flat = f.screen->GrabScreenRegion(f.ctx, {0, 0, 0, -4});
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->PixelDensity, (shared::PixelDensity{1, 1}));
}

TEST(ScreenProviderTest, CaptureFailures) {
  {
    // The capture itself succeeds, and the error comes from turning the null bitmap into an image.
    screenFixture f;  // no bitmap, no error
    auto r = f.screen->GrabScreen(f.ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "bitmap is nil");
  }
  {
    screenFixture f;  // the size query fails: no capture
    f.client->FailCall("GetScreenSize", 1, base::Error("no screen"));
    auto r = f.screen->GrabScreen(f.ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "no screen");
    EXPECT_EQ(f.client->Count("CaptureScreen"), 0);
  }
  {
    screenFixture f;  // the capture's own error, unchanged
    const base::Error refused("capture refused");
    f.client->FailCall("CaptureScreen", 1, refused);
    auto r = f.screen->GrabScreenRegion(f.ctx, {0, 0, 5, 5});
    ASSERT_FALSE(r.has_value());
    // Compares the error itself and not just its text, so wrapping it on the way would fail here.
    EXPECT_TRUE(r.error().SameAs(refused));
  }
  {
    screenFixture f;  // a bitmap that fails validation
    f.client->bitmap = bitmapOf(8, 8);
    // Only the channel count is spoilt. The expected message comes from building the image, and
    // the provider passes it on unchanged.
    f.client->bitmap->BytesPerPixel = 0;
    auto r = f.screen->GrabScreen(f.ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "image channels must be greater than zero");
  }
}

TEST(ScreenProviderTest, UndeclaredOrUnsupportedCapabilitiesAreRefused) {
  // An unset entry means that the capability is not declared at all. The entries leave the
  // capability's name blank because each case runs for both capabilities and the loop fills it in.
  struct Case {
    std::string name;
    std::optional<common::CapabilityStatus> entry;
    libnutcore::BackendInfo info;
    std::string want_detail;
    std::string want_platform;
  };
  // The last case has neither a reason nor any backend info, so both fallbacks show: the fixed
  // detail text and "linux" as the platform.
  const std::vector<Case> cases = {
      {"undeclared", std::nullopt, {"libnut-core", "linux", "linked", {"n1", "n2"}},
       "capability not declared; backend=libnut-core; binding=linked; n1; n2", "linux"},
      {"unsupported with a reason",
       common::CapabilityStatus{"", common::kUnsupported, "no capture here"},
       {"libnut-core", "darwin", "stub", {"only note"}},
       "no capture here; backend=libnut-core; binding=stub; only note", "darwin"},
      {"unknown availability, nothing to say",
       common::CapabilityStatus{"", "degraded", ""}, {"", "", "", {}}, "capability unavailable",
       "linux"},
  };
  for (const auto& c : cases) {
    for (const std::string capability : {"screen.capture", "screen.highlight"}) {
      screenFixture f;
      // Drops the default Linux set first, so that the case's own entry is the only one.
      f.client->capabilities = {};
      if (c.entry) {
        auto entry = *c.entry;
        entry.Capability = capability;
        f.client->capabilities.Set(entry);
      }
      f.client->info = c.info;
      // With a bitmap ready, a capture that got past the check would succeed and be noticed,
      // instead of failing for lack of one.
      f.client->bitmap = bitmapOf(4, 4);
      std::vector<base::Error> errors;
      if (capability == "screen.capture") {
        errors.push_back(f.screen->GrabScreen(f.ctx).error());
        errors.push_back(f.screen->GrabScreenRegion(f.ctx, {0, 0, 4, 4}).error());
      } else {
        errors.push_back(
            f.screen->HighlightScreenRegion(f.ctx, {0, 0, 4, 4}, std::chrono::milliseconds(5), 0.5)
                .error());
      }
      // Both kinds of grab report the same operation name, so one expected text serves for both
      // errors.
      const std::string op = capability == "screen.capture" ? "captureScreen" : "highlight";
      for (const auto& err : errors) {
        // The message is made of operation, platform, capability in brackets, detail and the text
        // of the underlying error, in that order.
        EXPECT_EQ(err.Message(), op + " on " + c.want_platform + " [" + capability +
                                     "]: " + c.want_detail + ": native capability unavailable")
            << c.name;
        auto record = common::OperationError::From(err);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->Operation, op);
        EXPECT_EQ(record->Detail, c.want_detail);
        EXPECT_TRUE(base::Is(err, common::ErrNativeCapabilityUnavailable));
      }
      // A refusal has to come before the native call, so neither operation may have been counted.
      EXPECT_EQ(f.client->Count("CaptureScreen") + f.client->Count("Highlight"), 0) << c.name;
    }
  }
}

TEST(ScreenProviderTest, SizesAndHighlight) {
  screenFixture f;
  f.client->screen_size = {1920, 1080};
  EXPECT_EQ(f.screen->ScreenSize(f.ctx).value(), (shared::Region{0, 0, 1920, 1080}));
  EXPECT_EQ(f.screen->ScreenWidth(f.ctx).value(), 1920);
  EXPECT_EQ(f.screen->ScreenHeight(f.ctx).value(), 1080);
  ASSERT_TRUE(f.screen
                  ->HighlightScreenRegion(f.ctx, {1, 2, 3, 4}, std::chrono::milliseconds(500), 0.25)
                  .has_value());
  // The client logs the duration in ticks, and 500 ms are 500000000 of them.
  EXPECT_EQ(f.client->calls.back(), "Highlight(1,2,3,4, 500000000, 0.25)");
  // ScreenSize, ScreenWidth and ScreenHeight have each made one size query above, so the next one
  // is the fourth.
  f.client->FailCall("GetScreenSize", 4, base::Error("gone"));
  EXPECT_EQ(f.screen->ScreenWidth(f.ctx).error().Message(), "gone");
}

TEST(WindowProviderTest, ConvertsBetweenTheBridgeAndSharedTypes) {
  screenFixture f;
  // A negative handle shows that the bits survive: as an unsigned 64-bit value, -2 is
  // 0xfffffffffffffffe.
  f.client->windows = {7, -2};
  f.client->active_window = -2;
  f.client->window_rect = {-10, 20, 300, 200};
  f.client->window_title = "Terminal";
  EXPECT_EQ(f.window->GetWindows(f.ctx).value(),
            (std::vector<shared::WindowHandle>{7, 0xfffffffffffffffeull}));
  EXPECT_EQ(f.window->GetActiveWindow(f.ctx).value(), 0xfffffffffffffffeull);
  EXPECT_EQ(f.window->GetWindowRegion(f.ctx, 7).value(), (shared::Region{-10, 20, 300, 200}));
  EXPECT_EQ(f.window->GetWindowTitle(f.ctx, 7).value(), "Terminal");
  // The way back: the large unsigned handle must reach the client as -2, which the log below
  // shows.
  EXPECT_TRUE(f.window->FocusWindow(f.ctx, 0xfffffffffffffffeull).value());
  EXPECT_TRUE(f.window->MoveWindow(f.ctx, 7, {30, -40}).value());
  EXPECT_TRUE(f.window->ResizeWindow(f.ctx, 7, {640, 480}).value());
  // From here on the client answers false, which must arrive as a value and not as an error.
  f.client->flag = false;
  EXPECT_FALSE(f.window->MinimizeWindow(f.ctx, 7).value());
  EXPECT_FALSE(f.window->RestoreWindow(f.ctx, 7).value());
  EXPECT_EQ(f.client->calls,
            (Calls{"GetWindows()", "GetActiveWindow()", "GetWindowRect(7)", "GetWindowTitle(7)",
                   "FocusWindow(-2)", "MoveWindow(7, 30,-40)", "ResizeWindow(7, 640x480)",
                   "MinimizeWindow(7)", "RestoreWindow(7)"}));

  // Having no windows is a success with an empty list.
  f.client->windows.clear();
  auto none = f.window->GetWindows(f.ctx);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  const base::Error stale("stale window");
  // GetWindowRect has been called once above, so the failure is set for its second call.
  f.client->FailCall("GetWindowRect", 2, stale);
  EXPECT_TRUE(f.window->GetWindowRegion(f.ctx, 7).error().SameAs(stale));
}

TEST(WindowProviderTest, RealClientRefusesMinimiseAndRestore) {
  // The window provider makes no capability check of its own, so the refusals below come from the
  // client wrapped here.
  auto client = WrapLibnutcoreClient(libnutcore::New(Duration::zero(), Duration::zero(), ""));
  auto window = NewLibnutcoreWindowProvider(client);
  auto ctx = base::Context::Background();
  auto min = window->MinimizeWindow(ctx, 42);
  ASSERT_FALSE(min.has_value());
  EXPECT_EQ(min.error().Message(),
            "minimizeWindow on linux [window.minimize]: libnut-core does not expose a native "
            "window minimize primitive: native capability unavailable");
  auto restore = window->RestoreWindow(ctx, 42);
  ASSERT_FALSE(restore.has_value());
  EXPECT_TRUE(base::Is(restore.error(), common::ErrNativeCapabilityUnavailable));
}

TEST(ScreenWindowProviderTest, ACancelledContextReachesNothing) {
  screenFixture f;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the first call, so each method has to stop at its context check.
  cancel();
  EXPECT_FALSE(f.screen->GrabScreen(ctx).has_value());
  EXPECT_FALSE(f.screen->GrabScreenRegion(ctx, {0, 0, 1, 1}).has_value());
  // Empty arguments will do, as they are not looked at once the context is found cancelled.
  EXPECT_FALSE(f.screen->HighlightScreenRegion(ctx, {}, {}, 1).has_value());
  EXPECT_FALSE(f.screen->ScreenSize(ctx).has_value());
  EXPECT_FALSE(f.screen->ScreenWidth(ctx).has_value());
  EXPECT_FALSE(f.window->GetWindows(ctx).has_value());
  EXPECT_FALSE(f.window->GetActiveWindow(ctx).has_value());
  EXPECT_FALSE(f.window->GetWindowTitle(ctx, 1).has_value());
  EXPECT_FALSE(f.window->FocusWindow(ctx, 1).has_value());
  auto moved = f.window->MoveWindow(ctx, 1, {});
  ASSERT_FALSE(moved.has_value());
  // One of the errors is checked for its kind, to show that the context's own error comes through
  // and not a general failure.
  EXPECT_TRUE(base::Is(moved.error(), base::kCanceled));
  // The log is read once at the end and covers all the calls above, screen and window alike.
  EXPECT_TRUE(f.client->calls.empty());
}

}  // namespace
}  // namespace vorlan::glimt::provider
