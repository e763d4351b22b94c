/*
 * Tests pixel reads, colour search and window search on small images built in memory and on a
 * scripted window provider. solid and paint build the images, request wraps one in a match
 * request, and points reduces the results to locations while checking their other fields. Most
 * failures are compared by exact message, so both the wording and the order of the checks in the
 * code under test are pinned here.
 */
#include "glimt/imageproc/imageproc.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorlan::glimt::imageproc {
namespace {

// A BGRA image of w x h, every pixel `fill`.
shared::Image solid(int64_t w, int64_t h, shared::RGBA fill) {
  shared::Image img;
  img.Width = w;
  img.Height = h;
  img.Channels = 4;
  img.ByteWidth = w * 4;
  img.ColorMode = shared::ColorMode::BGR;
  // Blue goes first in memory, in line with the BGR mode set above; the two must change together.
  for (int64_t i = 0; i < w * h; ++i) img.Data.insert(img.Data.end(), {fill.B, fill.G, fill.R, fill.A});
  return img;
}

// Overwrites one pixel in place. It relies on the four-channel BGRA layout and the nonzero
// ByteWidth that solid sets, and it does no bounds check, so x and y must lie inside the image. In
// a 4x3 image, (1, 2) starts at byte 2 * 16 + 4 = 36.
void paint(shared::Image& img, int64_t x, int64_t y, shared::RGBA c) {
  uint8_t* p = img.Data.data() + y * img.ByteWidth + x * 4;
  p[0] = c.B;
  p[1] = c.G;
  p[2] = c.R;
  p[3] = c.A;
}

const shared::RGBA kRed{255, 0, 0, 255};
const shared::RGBA kWhite{255, 255, 255, 255};

TEST(ProcessorTest, ColorAtChecksInOrder) {
  auto ctx = base::Context::Background();
  shared::Image img = solid(2, 2, kWhite);
  // Red is stored as 0, 0, 255, 255, so a read that mixed up the channel order would return blue.
  paint(img, 1, 1, kRed);
  EXPECT_EQ(Processor().ColorAt(ctx, img, {1, 1}).value(), kRed);
  // One point just past each far edge, and one just before the left edge.
  for (shared::Point p : {shared::Point{2, 0}, shared::Point{0, 2}, shared::Point{-1, 0}}) {
    EXPECT_EQ(Processor().ColorAt(ctx, img, p).error().Message(), "image point out of bounds");
  }
  shared::Image cut = img;
  // The full image has 16 bytes. Twelve hold three pixels, and (1, 1) would start at byte 12, so
  // the point is in bounds but its data is missing.
  cut.Data.resize(12);
  EXPECT_EQ(Processor().ColorAt(ctx, cut, {1, 1}).error().Message(),
            "image data too short for point (1, 1)");
  shared::Image two = img;
  two.Channels = 2;
  // With ByteWidth 0 the stride is worked out as 2 * 2 = 4. Point (0, 0) needs only two bytes, so
  // the bounds and length checks pass and the channel check is the one that fails.
  two.ByteWidth = 0;
  auto r = Processor().ColorAt(ctx, two, {0, 0});
  EXPECT_EQ(r.error().Message(), "unsupported image channel layout: 2");
  EXPECT_TRUE(r.error().Is(kErrUnsupportedChannelLayout));
  shared::Image mode = img;
  // A value outside the two accepted modes. The mode is checked last, so the rest of the image has
  // to be valid for this error to show.
  mode.ColorMode = static_cast<shared::ColorMode>(3);
  EXPECT_EQ(Processor().ColorAt(ctx, mode, {0, 0}).error().Message(),
            "unsupported color mode: ColorMode(3)");
  // Three channels in RGB order read alpha as 255.
  shared::Image rgb;
  rgb.Width = 1;
  rgb.Height = 1;
  rgb.Channels = 3;
  rgb.ColorMode = shared::ColorMode::RGB;
  // One pixel is enough: at row 0 the stride plays no part in the offset.
  rgb.Data = {10, 20, 30};
  EXPECT_EQ(Processor().ColorAt(ctx, rgb, {0, 0}).value(), (shared::RGBA{10, 20, 30, 255}));
}

// Takes the image by value, so a test can pass the same one repeatedly or alter it between calls.
// Confidence stays unset unless given.
shared::MatchRequest<shared::ColorQuery> request(shared::Image hay, shared::RGBA c,
                                                 std::optional<double> confidence = {}) {
  shared::MatchRequest<shared::ColorQuery> r;
  r.Haystack = std::move(hay);
  r.Needle.By.Color = c;
  r.Confidence = confidence;
  return r;
}

// Besides extracting locations, this checks that each result has full confidence and no error, so
// every test that uses it covers those fields too.
std::vector<shared::Point> points(const std::vector<shared::MatchResult<shared::Point>>& ms) {
  std::vector<shared::Point> out;
  for (const auto& m : ms) {
    EXPECT_EQ(m.Confidence, 1.0);
    EXPECT_FALSE(m.Error.has_value());
    out.push_back(m.Location);
  }
  return out;
}

TEST(ColorFinderTest, ExactMatchesInScanOrderAtLogicalPoints) {
  auto ctx = base::Context::Background();
  shared::Image img = solid(4, 3, kWhite);
  // The hit in the upper row has the larger x, so the expected order {3, 0}, {1, 2} holds only if
  // rows are scanned before columns.
  paint(img, 3, 0, kRed);
  paint(img, 1, 2, kRed);
  paint(img, 2, 2, shared::RGBA{255, 0, 0, 254});  // alpha differs
  ColorFinder f;
  EXPECT_EQ(points(f.FindMatches(ctx, request(img, kRed)).value()),
            (std::vector<shared::Point>{{3, 0}, {1, 2}}));
  EXPECT_EQ(f.FindMatch(ctx, request(img, kRed)).value().Location, (shared::Point{3, 0}));
  // A confidence does not loosen the match; one above 1 finds nothing.
  EXPECT_EQ(points(f.FindMatches(ctx, request(img, kRed, 0.5)).value()).size(), 2u);
  EXPECT_TRUE(f.FindMatches(ctx, request(img, kRed, 1.5)).value().empty());
  // No pixel has this colour. FindMatches would return an empty list, which FindMatch turns into
  // an error.
  EXPECT_EQ(f.FindMatch(ctx, request(img, {1, 2, 3, 255})).error().Message(),
            "color match not found");
  // Density 2: pixels 1 and 2 both land on logical x 1 (0.5 rounds up).
  shared::Image dense = solid(4, 1, kWhite);
  paint(dense, 1, 0, kRed);
  paint(dense, 2, 0, kRed);
  dense.PixelDensity = {2, 2};
  EXPECT_EQ(points(f.FindMatches(ctx, request(dense, kRed)).value()),
            (std::vector<shared::Point>{{1, 0}, {1, 0}}));
  // A scale of 0 counts as 1, so x stays 3; 5 / 1.5 is about 3.33 and rounds to 3.
  EXPECT_EQ(logicalPoint(3, 5, 0, 1.5), (shared::Point{3, 3}));
  // -3 / 2 is -1.5, which goes away from zero to -2, not up to -1.
  EXPECT_EQ(logicalPoint(-3, 0, 2, 2), (shared::Point{-2, 0}));
  // A broken haystack is an error, not an empty list; so is an ended context.
  shared::Image cut = img;
  // Eight bytes hold two pixels, so the scan gets past (0, 0) and (1, 0) and fails at (2, 0).
  cut.Data.resize(8);
  EXPECT_EQ(f.FindMatches(ctx, request(cut, kRed)).error().Message(),
            "image data too short for point (2, 0)");
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_EQ(f.FindMatches(ended, request(img, kRed)).error().Message(), "context canceled");
}

// A window provider driven by two public fields. They are separate so that a test can list handles
// in an order of its choice and can list a handle without a title, which makes GetWindowTitle
// fail. WindowFinder calls only GetWindows and GetWindowTitle; the other methods give fixed
// replies to satisfy the interface.
class titledWindows final : public provider::WindowProvider {
 public:
  std::map<shared::WindowHandle, std::string> titles;
  std::vector<shared::WindowHandle> order;
  base::Result<bool> FocusWindow(const base::Context&, shared::WindowHandle) override { return true; }
  base::Result<shared::WindowHandle> GetActiveWindow(const base::Context&) override { return 0; }
  base::Result<shared::Region> GetWindowRegion(const base::Context&, shared::WindowHandle) override {
    return shared::Region{};
  }
  base::Result<std::string> GetWindowTitle(const base::Context&, shared::WindowHandle h) override {
    auto it = titles.find(h);
    if (it == titles.end()) return base::Fail(base::Error("window gone"));
    return it->second;
  }
  base::Result<std::vector<shared::WindowHandle>> GetWindows(const base::Context&) override {
    return order;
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

TEST(WindowFinderTest, KeepsWindowsWhoseTitleMatchesInProviderOrder) {
  auto ctx = base::Context::Background();
  auto windows = std::make_shared<titledWindows>();
  windows->titles = {{7, "Editor - notes"}, {3, "Terminal"}, {9, "editor"}};
  windows->order = {7, 3, 9};
  WindowFinder f(windows);
  shared::WindowQuery q;
  // The pattern ignores case and need not cover the whole title, so both "Editor - notes" and
  // "editor" match, while "Terminal" does not.
  q.By.Title = shared::StringMatcher::Regex("(?i)editor").value();
  EXPECT_EQ(f.FindMatches(ctx, q).value(), (std::vector<shared::WindowHandle>{7, 9}));
  EXPECT_EQ(f.FindMatch(ctx, q).value(), 7u);
  q.By.Title = shared::StringMatcher::ExactText("nothing");
  EXPECT_TRUE(f.FindMatches(ctx, q).value().empty());
  EXPECT_EQ(f.FindMatch(ctx, q).error().Message(), "window match not found");
  windows->order.push_back(4);  // no title: the provider's error ends the search
  // The query still matches none of the titles, so without the failed lookup of window 4 this
  // would be an empty list.
  EXPECT_EQ(f.FindMatches(ctx, q).error().Message(), "window gone");
  EXPECT_EQ(WindowFinder(nullptr).FindMatches(ctx, q).error().Message(),
            "window finder unavailable");
}

// Empty requests are enough, because these finders never look at their arguments. The last check
// uses Is to test the error's identity, not its text.
TEST(UnavailableFindersTest, AlwaysFail) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(UnavailableImageFinder().FindMatch(ctx, {}).error().Message(), "image finder unavailable");
  EXPECT_EQ(UnavailableImageFinder().FindMatches(ctx, {}).error().Message(),
            "image finder unavailable");
  EXPECT_EQ(UnavailableTextFinder().FindMatch(ctx, {}).error().Message(), "text finder unavailable");
  EXPECT_EQ(UnavailableTextFinder().FindMatches(ctx, {}).error().Message(), "text finder unavailable");
  EXPECT_EQ(UnavailableWindowFinder().FindMatch(ctx, {}).error().Message(),
            "window finder unavailable");
  EXPECT_TRUE(UnavailableWindowFinder().FindMatches(ctx, {}).error().Is(kErrWindowFinderUnavailable));
}

}  // namespace
}  // namespace vorlan::glimt::imageproc
