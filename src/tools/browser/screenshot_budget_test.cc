#include "tools/browser/screenshot_budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "tools/browser/noise_png.h"
#include "testing/command.h"

namespace vorlan::tools::browser {
namespace {

// ImageMagick's view of a JPEG: "<width>x<height>".
std::string identify(const std::string& jpeg) {
  return vorlan::testing::RunArgv({"identify", "-format", "%m %wx%h", "-"}, {.input = jpeg}).out;
}

int tryWidth(int w, int k) { return std::max(1, static_cast<int>(std::round(w * std::pow(0.75, k)))); }
int tryHeight(int h, int k) { return tryWidth(h, k); }

TEST(ScreenshotBudget, NoiseComesBackAtTheFirstTryThatFits) {
  struct Case {
    int w, h, amplitude;
  };
  for (Case c : {Case{200, 100, 256}, Case{400, 300, 256}, Case{1280, 900, 256}, Case{1280, 20000, 8}}) {
    const std::string png = testpng::NoisePNG(c.w, c.h, c.amplitude);
    ASSERT_FALSE(png.empty());
    auto text = DownscaleAndEncodeJPEGBase64(png, kScreenshotBudget);
    ASSERT_TRUE(text) << c.w << "x" << c.h << ": " << text.error().Message();
    EXPECT_LE(text->size(), kScreenshotBudget);
    auto jpeg = base::DecodeBase64(*text);
    ASSERT_TRUE(jpeg);
    const std::string seen = identify(*jpeg);

    // Which try it was: the one whose size matches; every earlier (larger)
    // try must have been over the budget.
    auto decoded = DecodeImage(png);
    ASSERT_TRUE(decoded);
    int quality = 85;
    bool found = false;
    for (int k = 0; k < 8 && !found; ++k) {
      const std::string size = std::to_string(tryWidth(c.w, k)) + "x" + std::to_string(tryHeight(c.h, k));
      if (seen == "JPEG " + size) {
        found = true;
        break;
      }
      auto bigger = EncodeJPEG(DownscaleNearest(*decoded, tryWidth(c.w, k), tryHeight(c.h, k)), quality);
      ASSERT_TRUE(bigger);
      EXPECT_GT(base::EncodeBase64(*bigger).size(), kScreenshotBudget) << c.w << "x" << c.h << " try " << k;
      if (quality > 40) quality -= 10;
    }
    if (!found) {
      EXPECT_EQ(seen, "JPEG " + std::to_string(static_cast<int>(c.w * 0.3)) + "x" +
                          std::to_string(static_cast<int>(c.h * 0.3)));
    }
    if (c.w == 200) EXPECT_EQ(seen, "JPEG 200x100");
    std::printf("%dx%d noise %d -> %s, %zu chars\n", c.w, c.h, c.amplitude, seen.c_str(), text->size());
  }
}

TEST(ScreenshotBudget, WhatCannotFitOrIsNoImageFails) {
  const std::string png = testpng::NoisePNG(640, 480);
  auto tiny = DownscaleAndEncodeJPEGBase64(png, 100);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().Message().rfind("screenshot too large after downscaling (", 0), 0u) << tiny.error().Message();
  // The last resort is 192x144 at quality 35; its length is in the text.
  auto decoded = DecodeImage(png);
  auto last = EncodeJPEG(DownscaleNearest(*decoded, 192, 144), 35);
  EXPECT_EQ(tiny.error().Message(),
            "screenshot too large after downscaling (" + std::to_string(base::EncodeBase64(*last).size()) + " chars)");

  auto junk = DownscaleAndEncodeJPEGBase64("this is no image", kScreenshotBudget);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message().rfind("png: ", 0), 0u) << junk.error().Message();

  // A JPEG is read by the fallback decoder.
  auto jpeg = EncodeJPEG(*decoded, 90);
  ASSERT_TRUE(jpeg);
  auto again = DownscaleAndEncodeJPEGBase64(*jpeg, kScreenshotBudget);
  EXPECT_TRUE(again) << again.error().Message();

  // A truncated PNG fails with the PNG decoder's text, not the fallback's.
  auto cut = DownscaleAndEncodeJPEGBase64(png.substr(0, png.size() / 2), kScreenshotBudget);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message().rfind("png: ", 0), 0u) << cut.error().Message();
}

TEST(ScreenshotBudget, NearestNeighbourPicksFlooredSourcePixels) {
  RGBAImage src;
  src.width = 4;
  src.height = 2;
  for (int i = 0; i < 8; ++i) {
    for (int c = 0; c < 4; ++c) src.pixels.push_back(static_cast<uint8_t>(i * 10 + c));
  }
  auto half = DownscaleNearest(src, 2, 1);
  ASSERT_EQ(half.pixels.size(), 8u);
  EXPECT_EQ(half.pixels[0], 0);   // (0,0)
  EXPECT_EQ(half.pixels[4], 20);  // (2,0)
  auto none = DownscaleNearest(src, 0, 5);
  EXPECT_EQ(none.width, 1);
  EXPECT_EQ(none.height, 1);
  auto wide = DownscaleNearest(src, 8, 4);  // enlarging works too
  EXPECT_EQ(wide.pixels[(3 * 8 + 7) * 4], 70);
}

}  // namespace
}  // namespace vorlan::tools::browser
