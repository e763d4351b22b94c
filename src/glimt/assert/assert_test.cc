/*
 * Runs Assert over a real Screen whose registry holds a fake 4 x 4 display, the real colour finder
 * and a text finder that is unavailable. Searches therefore go through the same path as in use,
 * and the display records the regions it is asked for, so the test can check what reached it.
 */
#include "glimt/assert/assert.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "glimt/imageproc/imageproc.h"

namespace vorlan::glimt::assert {
namespace {

// A 4 x 4 screen with one red pixel at (2, 1).
class tinyScreen final : public provider::ScreenProvider {
 public:
  tinyScreen() {
    img.Width = img.Height = 4;
    img.Channels = 4;
    img.ByteWidth = 16;
    // 4 rows of 16 bytes make 64, all 255: opaque white. The red pixel starts at byte 1 * 16 + 2 *
    // 4 = 24; zeroing bytes 24 and 25 leaves 255 in byte 26, which holds red, and in alpha.
    img.Data.assign(64, 255);
    img.Data[1 * 16 + 2 * 4 + 0] = 0;
    img.Data[1 * 16 + 2 * 4 + 1] = 0;
  }
  shared::Image img;
  // Only region grabs are recorded here, not whole-screen ones.
  std::vector<shared::Region> grabs;
  base::Result<shared::Image> GrabScreen(const base::Context&) override { return img; }
  base::Result<shared::Image> GrabScreenRegion(const base::Context&, shared::Region r) override {
    grabs.push_back(r);
    return img;  // the tests search the whole screen
  }
  base::Result<void> HighlightScreenRegion(const base::Context&, shared::Region, provider::Duration,
                                           double) override {
    return base::Ok();
  }
  base::Result<int64_t> ScreenHeight(const base::Context&) override { return 4; }
  base::Result<shared::Region> ScreenSize(const base::Context&) override {
    return shared::Region{0, 0, 4, 4};
  }
  base::Result<int64_t> ScreenWidth(const base::Context&) override { return 4; }
};

TEST(AssertTest, VisibleAndNotVisibleOverTheScreensSearch) {
  auto ctx = base::Context::Background();
  auto registry = std::make_shared<provider::Registry>();
  auto display = std::make_shared<tinyScreen>();
  registry->RegisterScreen(display);
  registry->RegisterColorFinder(std::make_shared<imageproc::ColorFinder>());
  registry->RegisterTextFinder(std::make_shared<imageproc::UnavailableTextFinder>());
  Assert a(std::make_shared<screen::Screen>(registry));
  const shared::ColorQuery red{.By = {.Color = {255, 0, 0, 255}}};
  const shared::ColorQuery blue{.By = {.Color = {0, 0, 255, 255}}};

  // Red and blue each go to both assertions, which must give opposite answers.
  EXPECT_TRUE(a.Visible(ctx, red).has_value());
  auto r = a.NotVisible(ctx, red);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "expected input to not be visible");

  EXPECT_TRUE(a.NotVisible(ctx, blue).has_value());
  r = a.Visible(ctx, blue);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "expected input to be visible: color match not found");
  // The finder's own error must survive behind the prefixed message.
  ASSERT_NE(r.error().Cause(), nullptr);

  // The search region and confidence travel as options.
  EXPECT_TRUE(a.Visible(ctx, red, shared::Region{0, 0, 3, 3}).has_value());
  // The region spans x and y from 0 to 2, so it still contains the pixel at (2, 1).
  EXPECT_EQ(display->grabs.back(), (shared::Region{0, 0, 3, 3}));
  // Red is on the screen, so this passes only if the 1.5 reaches the search and rules the match
  // out; a dropped confidence would find the pixel.
  EXPECT_TRUE(a.NotVisible(ctx, red, std::nullopt, 1.5).has_value());
  // A width of 1 is refused as invalid, and that error gets the same prefix as a missing match.
  EXPECT_EQ(a.Visible(ctx, red, shared::Region{0, 0, 1, 3}).error().Message(),
            "expected input to be visible: invalid search region (0, 0, 1, 3): width and height "
            "must be at least 2");

  // An unavailable finder is an error, not a pass.
  EXPECT_EQ(a.NotVisible(ctx, shared::TextQuery{}).error().Message(), "text finder unavailable");
}

}  // namespace
}  // namespace vorlan::glimt::assert
