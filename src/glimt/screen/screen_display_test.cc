// The screen controller over the native providers on a private Xvfb with
// openbox: a solid-colour window found by colour, window searches, captures
// checked by ImageMagick, and the one-pixel colour read against the full
// capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "glimt/imageio/imageio.h"
#include "glimt/imageproc/imageproc.h"
#include "glimt/native/libnutcore/shim/shim_fixture_test.h"
#include "glimt/provider/libnutcore.h"
#include "glimt/screen/screen.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::glimt::screen {
namespace {

using shim::SharedDisplay;

// Builds a fresh registry for each caller, with the native providers plus the colour finder,
// processor, writer and window finder these tests need.
std::shared_ptr<provider::Registry> displayRegistry() {
  auto registry = std::make_shared<provider::Registry>();
  provider::RegisterLibnutcoreProviders(
      *registry, provider::WrapLibnutcoreClient(libnutcore::New(
                     std::chrono::milliseconds(0), std::chrono::milliseconds(0), "")));
  registry->RegisterColorFinder(std::make_shared<imageproc::ColorFinder>());
  registry->RegisterImageProcessor(std::make_shared<imageproc::Processor>());
  registry->RegisterImageWriter(std::make_shared<imageio::Writer>());
  // The window finder is built on the registry's window provider, so the native providers must
  // have been registered before this.
  registry->RegisterWindowFinder(std::make_shared<imageproc::WindowFinder>(registry->Window().value()));
  return registry;
}

// Runs the solid-colour window client as a child process on the shared display. The constructor
// waits up to ten seconds for its first line, and ready stays false if that does not begin with
// "ready ". Tests must check ready before they rely on the window.
struct colorWindow {
  colorWindow(const std::string& geometry, const std::string& colour)
      : child({GLIMT_COLOR_WINDOW, geometry, colour}, {"DISPLAY=" + SharedDisplay().Name()}) {
    ready = child.ReadLine(std::chrono::seconds(10)).rfind("ready ", 0) == 0;
  }
  testdisplay::Child child;
  bool ready = false;
};

class ScreenDisplayTest : public shim::ShimDisplayTest {};

TEST_F(ScreenDisplayTest, RedWindowIsFoundByColourAtItsCorner) {
  // The root colour is set so that the pixel just outside the window has a known value further
  // down.
  ASSERT_EQ(SharedDisplay().Run({"xsetroot", "-solid", "#204060"}), "");
  colorWindow red("50x50+100+200", "#ff0000");
  ASSERT_TRUE(red.ready);
  Screen screen(displayRegistry());
  auto ctx = base::Context::Background();
  // Alpha 255 can match because captures are made opaque before they reach the finder.
  const shared::ColorQuery q{.By = {.Color = {255, 0, 0, 255}}};
  base::Result<FindResult> found = base::Fail(base::Error("not run"));
  // Up to 40 attempts, 25 ms apart, give about one second of pauses. The last error is kept for
  // the assertion message.
  for (int i = 0; i < 40; ++i) {  // until the server has drawn it
    found = screen.Find(ctx, q);
    if (found) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(std::get<shared::Point>(*found), (shared::Point{100, 200}));
  // The window covers x 100 to 149 and y 200 to 249. The region starts at (120, 220), so 30
  // columns and 30 rows of red lie in it, and the first hit must come back in screen coordinates.
  auto all = screen.FindAll(ctx, q, FindOptions{.SearchRegion = shared::Region{120, 220, 100, 100}});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 30u * 30u);
  EXPECT_EQ(std::get<shared::Point>(all->front()), (shared::Point{120, 220}));
  // (149, 249) is the window's last pixel; one step to the right is the root colour again.
  EXPECT_EQ(screen.ColorAt(ctx, {149, 249}).value(), (shared::RGBA{255, 0, 0, 255}));
  EXPECT_EQ(screen.ColorAt(ctx, {150, 249}).value(), (shared::RGBA{0x20, 0x40, 0x60, 255}));

  // 1900 + 21 is 1921, one past the right edge of the 1920 wide screen.
  const std::string outside =
      "invalid search region (1900, 0, 21, 10): region must remain within screen bounds (0, 0, "
      "1920, 1080)";
  EXPECT_EQ(screen.Find(ctx, q, FindOptions{.SearchRegion = shared::Region{1900, 0, 21, 10}})
                .error()
                .Message(),
            outside);
  // This region is on the screen and not negative, so only the minimum size rule can reject it.
  EXPECT_EQ(screen.Find(ctx, q, FindOptions{.SearchRegion = shared::Region{10, 10, 1, 10}})
                .error()
                .Message(),
            "invalid search region (10, 10, 1, 10): width and height must be at least 2");
}

// Compares the one-pixel shortcut in ColorAt with the full capture, for colours and for errors.
// The windows sit in two opposite corners of the screen and on a single pixel inside it, where an
// offset of one would show.
TEST_F(ScreenDisplayTest, OnePixelColourEqualsTheFullCaptureAcrossTheScreen) {
  ASSERT_EQ(SharedDisplay().Run({"xsetroot", "-solid", "#336699"}), "");
  colorWindow a("7x5+0+0", "#00ff00");
  colorWindow b("9x3+1911+1077", "#0000fe");
  colorWindow c("1x1+640+480", "#010203");
  ASSERT_TRUE(a.ready && b.ready && c.ready);
  // ready speaks for each client alone; the pause lets the screen settle, since both readings of a
  // point must see the same picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Screen screen(displayRegistry());
  auto ctx = base::Context::Background();
  // The first window ends at (6, 4) and the second starts at x 1911, so (7, 4), (1910, 1077) and
  // (641, 480) are neighbours just outside. The last three points are off the screen to the left,
  // right and bottom.
  const std::vector<shared::Point> points = {{0, 0},    {6, 4},       {7, 4},      {1919, 1079},
                                             {1910, 1077}, {640, 480}, {641, 480},  {-1, 0},
                                             {1920, 5},  {5, 1080}};
  for (const auto& p : points) {
    auto quick = screen.ColorAt(ctx, p);
    auto full = screen.colorAtFromFullGrab(ctx, p);
    // Off the screen both ways have to fail, and with the same message, because ColorAt falls back
    // to the full capture there.
    ASSERT_EQ(quick.has_value(), full.has_value()) << p.String();
    if (quick) {
      EXPECT_EQ(*quick, *full) << p.String();
    } else {
      EXPECT_EQ(quick.error().Message(), full.error().Message()) << p.String();
    }
  }
  // Fixed values guard against both ways agreeing on a wrong colour.
  EXPECT_EQ(screen.ColorAt(ctx, {640, 480}).value(), (shared::RGBA{1, 2, 3, 255}));
  EXPECT_EQ(screen.ColorAt(ctx, {1919, 1079}).value(), (shared::RGBA{0, 0, 0xfe, 255}));
  EXPECT_EQ(screen.ColorAt(ctx, {1920, 0}).error().Message(), "image point out of bounds");
}

TEST_F(ScreenDisplayTest, CapturesArePngFilesOnly) {
  Screen screen(displayRegistry());
  auto ctx = base::Context::Background();
  const vorlan::testing::TempDir tmp("glimt-capture");
  const std::string& dir = tmp.Str();
  auto jpg = screen.Capture(ctx, dir + "/x.jpg");
  ASSERT_FALSE(jpg.has_value());
  EXPECT_EQ(jpg.error().Message(), "image format unsupported: " + dir + "/x.jpg");
  // The refused format must not leave a file behind.
  EXPECT_NE(access((dir + "/x.jpg").c_str(), F_OK), 0);
  // The upper-case extension shows that the format check ignores case. value_or("") turns a
  // failure into a plain mismatch.
  ASSERT_EQ(screen.Capture(ctx, dir + "/x.PNG").value_or(""), dir + "/x.PNG");
  // ImageMagick reads the file back, so format and size are checked by something other than the
  // writer itself.
  EXPECT_EQ(SharedDisplay().Run({"identify", "-format", "%m %wx%h", dir + "/x.PNG"}),
            "PNG 1920x1080");
  ASSERT_TRUE(screen.CaptureRegion(ctx, dir + "/r.png", {10, 20, 30, 40}).has_value());
  EXPECT_EQ(SharedDisplay().Run({"identify", "-format", "%m %wx%h", dir + "/r.png"}), "PNG 30x40");
}

TEST_F(ScreenDisplayTest, WindowSearchKeepsWindowsOverlappingTheRegion) {
  shim::EventClient client("glimt screen search target");
  ASSERT_NE(client.Handle, 0);
  auto registry = displayRegistry();
  Screen screen(registry);
  auto ctx = base::Context::Background();
  window::Window w(registry, static_cast<shared::WindowHandle>(client.Handle));
  ASSERT_TRUE(w.Move(ctx, {300, 300}).value_or(false));
  // The move may take effect only after Move returns, so the position is polled; the overlap
  // checks below depend on it.
  vorlan::testing::Eventually([&] { return w.Region(ctx).value().Origin() == shared::Point{300, 300}; });
  const shared::WindowQuery q{.By = {.Title = shared::StringMatcher::ExactText(
                                         "glimt screen search target")}};
  auto found = screen.Find(ctx, q);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(std::get<window::Window>(*found).Handle, w.Handle);
  // The window spans 300..699 by 300..599: a region touching its edge only
  // does not overlap.
  EXPECT_EQ(screen.FindAll(ctx, q, FindOptions{.SearchRegion = shared::Region{690, 590, 20, 20}})
                ->size(),
            1u);
  // The window's right edge is 300 + 400 = 700, exactly where this region begins, so nothing
  // overlaps.
  EXPECT_EQ(screen.FindAll(ctx, q, FindOptions{.SearchRegion = shared::Region{700, 300, 20, 20}})
                ->size(),
            0u);
  // With every window filtered out, Find reports an error where FindAll above returned an empty
  // list.
  EXPECT_EQ(screen.Find(ctx, q, FindOptions{.SearchRegion = shared::Region{0, 0, 100, 100}})
                .error()
                .Message(),
            "screen search match not found");
}

}  // namespace
}  // namespace vorlan::glimt::screen
