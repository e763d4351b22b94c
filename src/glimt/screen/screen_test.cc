/*
 * Checks Screen against in-memory fakes: a painted bitmap serves as the display, and fake finders
 * and windows report fixed regions. The fixture puts them, with the imageproc colour finder and
 * processor and the imageio writer, into one registry that Screen takes its providers from. An
 * image, text or colour search goes from region check to capture to finder, and hits are moved
 * from capture to screen coordinates before they are returned or highlighted. The fakes log what
 * they receive, so tests can compare the order and arguments of provider calls as well as results.
 */
#include "glimt/screen/screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glimt/imageio/imageio.h"
#include "glimt/imageproc/imageproc.h"
#include "glimt/util/fake_clock_driver_test.h"
#include "testing/temp_dir.h"

namespace vorlan::glimt::screen {
namespace {

using namespace std::chrono_literals;

// A screen of w x h white BGRA pixels with some painted, at a density.
class paintedScreen final : public provider::ScreenProvider {
 public:
  // Takes the size in points and fills a bitmap in pixels: 20 x 10 at density 1.5 gives 30 x 15.
  // density_ is already set when the body calls pixels(), because the initialiser list runs first.
  paintedScreen(int64_t w, int64_t h, double density = 1) : w_(w), h_(h), density_(density) {
    const int64_t pw = pixels(w), ph = pixels(h);
    image.Width = pw;
    image.Height = ph;
    image.Channels = 4;
    image.ByteWidth = pw * 4;
    image.Data.assign(static_cast<size_t>(pw * ph * 4), 255);
    image.PixelDensity = {density, density};
  }
  shared::Image image;  // in pixels
  std::vector<std::string> calls;
  std::shared_ptr<base::FakeClock> clock;  // stamps GrabScreenRegion calls when set
  std::vector<int64_t> grab_ms;
  std::function<void()> on_grab;  // runs before each region grab

  // Coordinates are pixels, not points, and are not checked against the bitmap, so callers keep
  // them inside it. Bytes go in blue first, the order of the default BGR colour mode.
  void Paint(int64_t x, int64_t y, shared::RGBA c) {
    uint8_t* p = image.Data.data() + y * image.ByteWidth + x * 4;
    p[0] = c.B, p[1] = c.G, p[2] = c.R, p[3] = c.A;
  }
  base::Result<shared::Image> GrabScreen(const base::Context&) override {
    calls.push_back("GrabScreen");
    return image;
  }
  base::Result<shared::Image> GrabScreenRegion(const base::Context&, shared::Region r) override {
    calls.push_back("GrabScreenRegion " + r.String());
    // The hook runs before the stamp and before the copy: it sees the count of earlier grabs, and
    // what it paints is part of this grab.
    if (on_grab) on_grab();
    if (clock) {
      grab_ms.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch())
              .count());
    }
    shared::Image out = image;
    out.Width = pixels(r.Width);
    out.Height = pixels(r.Height);
    out.ByteWidth = out.Width * 4;
    out.Data.clear();
    for (int64_t y = 0; y < out.Height; ++y) {
      // Left and Top are points, so both are scaled before indexing. At density 1, region (100,
      // 200, 50, 50) of a 1920 wide screen starts at byte 200 * 7680 + 400. The region must lie
      // within the bitmap, as nothing here clips it.
      const auto* row = image.Data.data() + (pixels(r.Top) + y) * image.ByteWidth + pixels(r.Left) * 4;
      out.Data.insert(out.Data.end(), row, row + out.ByteWidth);
    }
    return out;
  }
  base::Result<void> HighlightScreenRegion(const base::Context&, shared::Region r,
                                           provider::Duration d, double opacity) override {
    calls.push_back(fmt::format("Highlight {} {}ms {}", r.String(),
                                std::chrono::duration_cast<std::chrono::milliseconds>(d).count(),
                                opacity));
    return base::Ok();
  }
  base::Result<int64_t> ScreenHeight(const base::Context&) override { return h_; }
  base::Result<shared::Region> ScreenSize(const base::Context&) override {
    return shared::Region{0, 0, w_, h_};
  }
  base::Result<int64_t> ScreenWidth(const base::Context&) override { return w_; }

 private:
  // Truncates toward zero: 3 points at density 1.5 are 4.5 and give 4.
  int64_t pixels(int64_t points) const {
    return static_cast<int64_t>(static_cast<double>(points) * density_);
  }
  int64_t w_, h_;
  double density_;
};

// Image and text finders that report fixed regions in haystack coordinates.
class fixedRegions final : public provider::ImageFinder, public provider::TextFinder {
 public:
  std::vector<shared::Region> found{{1, 2, 3, 4}, {5, 6, 7, 8}};
  std::vector<std::optional<double>> confidences;
  std::vector<std::string> haystacks;
  base::Result<shared::MatchResult<shared::Region>> FindMatch(
      const base::Context& ctx, const shared::MatchRequest<shared::Image>& r) override {
    return first(FindMatches(ctx, r));
  }
  base::Result<std::vector<shared::MatchResult<shared::Region>>> FindMatches(
      const base::Context&, const shared::MatchRequest<shared::Image>& r) override {
    return note(r.Haystack, r.Confidence);
  }
  base::Result<shared::MatchResult<shared::Region>> FindMatch(
      const base::Context& ctx, const shared::MatchRequest<shared::TextQuery>& r) override {
    return first(FindMatches(ctx, r));
  }
  base::Result<std::vector<shared::MatchResult<shared::Region>>> FindMatches(
      const base::Context&, const shared::MatchRequest<shared::TextQuery>& r) override {
    return note(r.Haystack, r.Confidence);
  }

 private:
  static base::Result<shared::MatchResult<shared::Region>> first(
      base::Result<std::vector<shared::MatchResult<shared::Region>>> all) {
    // An empty list turns into an error here, whereas FindMatches returns it as a success.
    if (!all || all->empty()) return base::Fail(base::Error("no region"));
    return all->front();
  }
  std::vector<shared::MatchResult<shared::Region>> note(const shared::Image& hay,
                                                        std::optional<double> c) {
    confidences.push_back(c);
    haystacks.push_back(fmt::format("{}x{}", hay.Width, hay.Height));
    std::vector<shared::MatchResult<shared::Region>> out;
    // Each hit has a confidence below the default 0.99 and an error set. The tests still expect
    // the regions back, so Screen must not filter finder results by either field.
    for (auto r : found) out.push_back({0.5, r, base::Error("ignored")});
    return out;
  }
};

const shared::RGBA kRed{255, 0, 0, 255};

// Member order matters: ctx is built from clock and screen from registry, so each source is
// declared ahead of its user. The constructor body registers the providers after screen exists, so
// the tests rely on Screen looking them up through the shared registry when called.
struct screenFixture {
  explicit screenFixture(int64_t w = 1920, int64_t h = 1080, double density = 1)
      : provider(std::make_shared<paintedScreen>(w, h, density)) {
    registry->RegisterScreen(provider);
    registry->RegisterColorFinder(std::make_shared<imageproc::ColorFinder>());
    registry->RegisterImageProcessor(std::make_shared<imageproc::Processor>());
    registry->RegisterImageWriter(std::make_shared<imageio::Writer>());
    registry->RegisterImageFinder(finder);
    registry->RegisterTextFinder(finder);
    provider->clock = clock;
  }
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  std::shared_ptr<provider::Registry> registry = std::make_shared<provider::Registry>();
  std::shared_ptr<paintedScreen> provider;
  std::shared_ptr<fixedRegions> finder = std::make_shared<fixedRegions>();
  Screen screen{registry};
};

shared::ColorQuery colour(shared::RGBA c) { return shared::ColorQuery{.By = {.Color = c}}; }
FindOptions in(shared::Region r) { return FindOptions{.SearchRegion = r}; }

TEST(ScreenTest, DefaultsAndSizes) {
  screenFixture f;
  const Config& c = f.screen.GetConfig();
  EXPECT_EQ(c.Confidence, 0.99);
  EXPECT_FALSE(c.AutoHighlight);
  EXPECT_EQ(c.HighlightDuration, 500ms);
  EXPECT_EQ(c.HighlightOpacity, 0.5);
  EXPECT_EQ(f.screen.Width(f.ctx).value(), 1920);
  EXPECT_EQ(f.screen.Height(f.ctx).value(), 1080);
  EXPECT_EQ(f.screen.Highlight(f.ctx, {1, 2, 3, 4}).value(), (shared::Region{1, 2, 3, 4}));
  EXPECT_EQ(f.provider->calls.back(), "Highlight (1, 2, 3, 4) 500ms 0.5");
}

TEST(ScreenTest, SearchRegionsAreCheckedBeforeAnyCapture) {
  screenFixture f;
  struct Case {
    shared::Region region;
    std::string want;  // "" accepted
  };
  // The bounds are edges, not last pixels: 1900 + 21 = 1921 exceeds 1920 and is refused, while
  // 1900 + 20 = 1920 just fits. Likewise 1075 + 6 = 1081 exceeds 1080. A side of 2 is the smallest
  // accepted.
  const std::vector<Case> cases = {
      {{-1, 0, 10, 10}, "invalid search region (-1, 0, 10, 10): origin must be non-negative"},
      {{0, 0, -4, 10}, "invalid search region (0, 0, -4, 10): dimensions must be non-negative"},
      {{0, 0, 1, 5}, "invalid search region (0, 0, 1, 5): width and height must be at least 2"},
      {{1900, 0, 21, 10},
       "invalid search region (1900, 0, 21, 10): region must remain within screen bounds (0, 0, "
       "1920, 1080)"},
      {{0, 1075, 10, 6},
       "invalid search region (0, 1075, 10, 6): region must remain within screen bounds (0, 0, "
       "1920, 1080)"},
      {{1900, 0, 20, 10}, ""},
      {{0, 0, 2, 2}, ""},
  };
  for (const auto& c : cases) {
    f.provider->calls.clear();
    auto r = f.screen.FindAll(f.ctx, colour(kRed), in(c.region));
    if (c.want.empty()) {
      // No red is painted, so the accepted searches succeed with an empty list; FindAll does not
      // treat the lack of a match as an error.
      EXPECT_TRUE(r.has_value()) << c.region.String();
      EXPECT_EQ(f.provider->calls,
                (std::vector<std::string>{"GrabScreenRegion " + c.region.String()}));
    } else {
      ASSERT_FALSE(r.has_value()) << c.region.String();
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_TRUE(f.provider->calls.empty());
    }
  }
}

TEST(ScreenTest, ColourMatchesComeBackInScreenCoordinates) {
  screenFixture f;
  // In the grab of region (100, 200, 50, 50) this pixel sits at (3, 4); adding the region's corner
  // gives (103, 204) back.
  f.provider->Paint(103, 204, kRed);
  f.provider->Paint(140, 210, kRed);
  auto one = f.screen.Find(f.ctx, colour(kRed), in({100, 200, 50, 50}));
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(std::get<shared::Point>(*one), (shared::Point{103, 204}));
  auto all = f.screen.FindAll(f.ctx, colour(kRed));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(std::get<shared::Point>((*all)[1]), (shared::Point{140, 210}));
  // The default colour confidence is 1.0, not the configured 0.99; a
  // caller's 1.5 asks for more than exact and finds nothing.
  EXPECT_TRUE(f.screen.FindAll(f.ctx, colour(kRed), FindOptions{.Confidence = 1.5})->empty());
  // Reference needles work as values do.
  const auto q = colour(kRed);
  EXPECT_TRUE(f.screen.Find(f.ctx, &q).has_value());
  EXPECT_EQ(f.screen.Find(f.ctx, static_cast<const shared::ColorQuery*>(nullptr)).error().Message(),
            "color query input is nil");
  EXPECT_EQ(f.screen.Find(f.ctx, colour({1, 1, 1, 255})).error().Message(), "color match not found");
}

TEST(ScreenTest, CapturesAreOpaqueWhateverThePaddingByteHolds) {
  screenFixture f(40, 30);
  // Index 3 is the alpha byte of the first pixel and each pixel takes 4 bytes, so this clears
  // alpha across the bitmap.
  for (size_t i = 3; i < f.provider->image.Data.size(); i += 4) f.provider->image.Data[i] = 0;
  f.provider->Paint(5, 6, shared::RGBA{255, 0, 0, 0});
  // The painted pixel has alpha 0 and kRed has 255, so both this read and the search below depend
  // on the capture being made opaque first.
  EXPECT_EQ(f.screen.ColorAt(f.ctx, {5, 6}).value(), kRed);
  EXPECT_EQ(std::get<shared::Point>(f.screen.Find(f.ctx, colour(kRed)).value()),
            (shared::Point{5, 6}));
  const auto grab = f.screen.Grab(f.ctx).value();
  EXPECT_EQ(grab.Data[3], 255);
  EXPECT_EQ(grab.Data.back(), 255);
}

TEST(ScreenTest, ImageAndTextMatchesAreMovedAndHighlighted) {
  screenFixture f;
  Config config;
  config.AutoHighlight = true;
  config.HighlightDuration = 20ms;
  Screen screen(f.registry, config);
  auto all = screen.FindAll(f.ctx, shared::TextQuery{.By = {.Word = "ok"}}, in({10, 20, 30, 40}));
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // The finder reports (5, 6, 7, 8) within the crop; the region's corner (10, 20) is added and the
  // size stays.
  EXPECT_EQ(std::get<shared::Region>((*all)[1]), (shared::Region{15, 26, 7, 8}));
  // Highlights follow the capture, in match order and at the moved positions. The config changes
  // the duration and leaves the opacity at its default of 0.5.
  EXPECT_EQ(f.provider->calls,
            (std::vector<std::string>{"GrabScreenRegion (10, 20, 30, 40)",
                                      "Highlight (11, 22, 3, 4) 20ms 0.5",
                                      "Highlight (15, 26, 7, 8) 20ms 0.5"}));
  auto one = f.screen.Find(f.ctx, shared::Image{}, FindOptions{.Confidence = 0.7});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(std::get<shared::Region>(*one), (shared::Region{1, 2, 3, 4}));
  // Without a confidence in the options the configured 0.99 is passed on; one given by the caller
  // replaces it.
  EXPECT_EQ(f.finder->confidences, (std::vector<std::optional<double>>{0.99, 0.7}));
  EXPECT_EQ(f.finder->haystacks, (std::vector<std::string>{"30x40", "1920x1080"}));
}

TEST(ScreenTest, NeedlesOfOtherKindsAndMissingFinders) {
  screenFixture f;
  // The needle's type is examined at run time, so an int compiles and fails with its type name; an
  // empty std::any reads as <nil>.
  EXPECT_EQ(f.screen.Find(f.ctx, 42).error().Message(), "unsupported screen find input type int");
  EXPECT_EQ(f.screen.FindAll(f.ctx, std::any()).error().Message(),
            "unsupported screen find input type <nil>");
  EXPECT_EQ(f.screen.Find(f.ctx, static_cast<shared::Image*>(nullptr)).error().Message(),
            "image input is nil");
  EXPECT_EQ(f.screen.Find(f.ctx, static_cast<shared::TextQuery*>(nullptr)).error().Message(),
            "text query input is nil");
  EXPECT_EQ(f.screen.FindAll(f.ctx, static_cast<shared::WindowQuery*>(nullptr)).error().Message(),
            "window query input is nil");
  // Registering again replaces the fixture's finder, which would otherwise answer both searches
  // below.
  f.registry->RegisterTextFinder(std::make_shared<imageproc::UnavailableTextFinder>());
  f.registry->RegisterImageFinder(std::make_shared<imageproc::UnavailableImageFinder>());
  EXPECT_EQ(f.screen.Find(f.ctx, shared::TextQuery{}).error().Message(), "text finder unavailable");
  EXPECT_EQ(f.screen.Find(f.ctx, shared::Image{}).error().Message(), "image finder unavailable");
  // The fixture registers no window finder, so the failure comes from the registry lookup and not
  // from a finder.
  EXPECT_EQ(f.screen.Find(f.ctx, shared::WindowQuery{}).error().Message(),
            "provider \"window-finder\" is not registered");
}

// Windows at fixed places with 1-based handles and one shared title, so a title query selects them
// all and geometry alone decides the result.
class placedWindows final : public provider::WindowProvider {
 public:
  std::vector<shared::Region> regions;  // handle i+1 is regions[i]
  base::Result<bool> FocusWindow(const base::Context&, shared::WindowHandle) override { return true; }
  base::Result<shared::WindowHandle> GetActiveWindow(const base::Context&) override { return 1; }
  base::Result<shared::Region> GetWindowRegion(const base::Context&, shared::WindowHandle h) override {
    // at() throws for a handle out of range, including 0, whose unsigned subtraction wraps to the
    // largest value.
    return regions.at(h - 1);
  }
  base::Result<std::string> GetWindowTitle(const base::Context&, shared::WindowHandle) override {
    return std::string("w");
  }
  base::Result<std::vector<shared::WindowHandle>> GetWindows(const base::Context&) override {
    std::vector<shared::WindowHandle> out;
    for (size_t i = 0; i < regions.size(); ++i) out.push_back(i + 1);
    return out;
  }
  base::Result<bool> MinimizeWindow(const base::Context&, shared::WindowHandle) override { return true; }
  base::Result<bool> MoveWindow(const base::Context&, shared::WindowHandle, shared::Point) override {
    return true;
  }
  base::Result<bool> ResizeWindow(const base::Context&, shared::WindowHandle, shared::Size) override {
    return true;
  }
  base::Result<bool> RestoreWindow(const base::Context&, shared::WindowHandle) override { return true; }
};

TEST(ScreenTest, WindowSearchKeepsOverlapsOfTheClippedRegionsOnly) {
  screenFixture f;
  auto windows = std::make_shared<placedWindows>();
  // Region (0, 100, 60, 60) holds x 0 to 59 and meets window 1 alone; window 5 would touch x 0 but
  // has no width left there. Region (150, 150, 100, 100) misses window 3, whose last pixel is at
  // 149, and meets window 4, which spans 149 to 158, in 9 x 9 pixels.
  windows->regions = {
      {-100, 100, 150, 50},   // 1: partly off screen, on-screen part 0..49
      {2000, 100, 100, 100},  // 2: wholly off screen
      {100, 100, 50, 50},     // 3: ends where the region starts
      {149, 149, 10, 10},     // 4: one pixel inside
      {-50, 120, 40, 10},     // 5: off to the left, clipped to zero width at x 0
  };
  f.registry->RegisterWindow(windows);
  f.registry->RegisterWindowFinder(std::make_shared<imageproc::WindowFinder>(windows));
  const shared::WindowQuery q{.By = {.Title = shared::StringMatcher::ExactText("w")}};
  auto handles = [&](std::optional<FindOptions> o) {
    std::vector<shared::WindowHandle> out;
    const auto found = f.screen.FindAll(f.ctx, q, o);
    for (const auto& r : found.value()) {
      out.push_back(std::get<window::Window>(r).Handle);
    }
    return out;
  };
  EXPECT_EQ(handles(in({0, 100, 60, 60})), (std::vector<shared::WindowHandle>{1}));
  EXPECT_EQ(handles(in({150, 150, 100, 100})), (std::vector<shared::WindowHandle>{4}));
  EXPECT_EQ(handles(std::nullopt), (std::vector<shared::WindowHandle>{1, 3, 4}));
  // No window search captures the screen.
  EXPECT_TRUE(f.provider->calls.empty());
  EXPECT_EQ(std::get<window::Window>(f.screen.Find(f.ctx, q).value()).Handle, 1u);
}

TEST(ScreenTest, WaitForRetriesOnTheContextsClockUntilPastTheDeadline) {
  screenFixture f(200, 100);
  auto r = testing::RunAdvancing(*f.clock, 50ms,
                                 [&] { return f.screen.WaitFor(f.ctx, colour(kRed), 2s, 500ms); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "timed out waiting for screen match after 2s: color match not found");
  // The attempt at 2000 falls on the 2s deadline, which is not yet past, so one more wait follows
  // and 2500 is the last.
  EXPECT_EQ(f.provider->grab_ms, (std::vector<int64_t>{0, 500, 1000, 1500, 2000, 2500}));
  // No timeout: one attempt, its error as it is.
  f.provider->grab_ms.clear();
  // A zero timeout does not wait, so this call needs nothing to advance the clock.
  EXPECT_EQ(f.screen.WaitFor(f.ctx, colour(kRed), 0s, 500ms).error().Message(),
            "color match not found");
  EXPECT_EQ(f.provider->grab_ms.size(), 1u);
  // Found on a later attempt.
  f.provider->grab_ms.clear();
  // At the third grab two stamps exist, so blue is painted just before that grab is copied and the
  // third attempt finds it.
  f.provider->on_grab = [&] {
    if (f.provider->grab_ms.size() == 2) f.provider->Paint(7, 8, shared::RGBA{0, 0, 255, 255});
  };
  auto found = testing::RunAdvancing(*f.clock, 50ms, [&] {
    return f.screen.WaitFor(f.ctx, colour({0, 0, 255, 255}), 1s, 100ms);
  });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(std::get<shared::Point>(*found), (shared::Point{7, 8}));
  // The clock still stands at 2500 from the first wait; the new deadline is 3500, well after the
  // hit at 2700.
  EXPECT_EQ(f.provider->grab_ms, (std::vector<int64_t>{2500, 2600, 2700}));
}

TEST(ScreenTest, ColorAtReadsThePixelUnderThePointAtTheDensity) {
  for (double density : {1.0, 2.0, 1.5}) {
    screenFixture f(20, 10, density);
    // Every pixel its own colour: x in red, y in green.
    for (int64_t y = 0; y < f.provider->image.Height; ++y) {
      for (int64_t x = 0; x < f.provider->image.Width; ++x) {
        f.provider->Paint(x, y, shared::RGBA{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 9, 255});
      }
    }
    const auto c = f.screen.ColorAt(f.ctx, {3, 3});
    ASSERT_TRUE(c.has_value()) << density;
    // At density 1.5 point 3 maps to 4.5 and the expected pixel is 5, rounded up; densities 1 and
    // 2 give exactly 3 and 6.
    const auto want = static_cast<uint8_t>(density == 1.5 ? 5 : 3 * density);
    EXPECT_EQ(*c, (shared::RGBA{want, want, 9, 255})) << density;
    // The one-pixel grab and the full capture agree everywhere, off the
    // screen included.
    for (shared::Point p : {shared::Point{0, 0}, shared::Point{19, 9}, shared::Point{7, 2},
                            shared::Point{20, 0}, shared::Point{-1, 3}, shared::Point{0, 10}}) {
      // The last three points are one past the right edge, one before the left and one past the
      // bottom, where both ways must fail alike.
      auto quick = f.screen.ColorAt(f.ctx, p);
      auto full = f.screen.colorAtFromFullGrab(f.ctx, p);
      ASSERT_EQ(quick.has_value(), full.has_value()) << p.String();
      if (quick) {
        EXPECT_EQ(*quick, *full) << p.String();
      } else {
        EXPECT_EQ(quick.error().Message(), full.error().Message());
      }
    }
  }
}

TEST(ScreenTest, CaptureStoresPngOnly) {
  screenFixture f(8, 6);
  const vorlan::testing::TempDir tmp("glimt-screen");
  const std::string& dir = tmp.Str();
  // The format is refused after the screen has been grabbed, as the GrabScreen entry in the log
  // below shows.
  auto bad = f.screen.Capture(f.ctx, dir + "/x.jpg");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "image format unsupported: " + dir + "/x.jpg");
  EXPECT_NE(access((dir + "/x.jpg").c_str(), F_OK), 0);
  EXPECT_EQ(f.screen.CaptureRegion(f.ctx, dir + "/r.png", {0, 0, 4, 4}).value(), dir + "/r.png");
  EXPECT_EQ(f.provider->calls, (std::vector<std::string>{"GrabScreen", "GrabScreenRegion (0, 0, 4, 4)"}));
  Screen none(std::make_shared<provider::Registry>());
  EXPECT_EQ(none.Capture(f.ctx, "a.png").error().Message(), "provider \"screen\" is not registered");
}

}  // namespace
}  // namespace vorlan::glimt::screen
