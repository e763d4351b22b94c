// Image estimates from images that ImageMagick writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::tokenizer {
namespace {

using namespace testsupport;

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the converter no test here can make its input, so the whole test stops at this
    // point.
    ASSERT_TRUE(std::filesystem::exists(kConvert)) << "ImageMagick is installed by scripts/setup";
  }

  // A data URL of a w x h image in the format the file name's extension gives.
  std::string Make(long w, long h, const std::string& name, const std::string& extra = "") {
    const std::string path = dir_ + "/" + name;
    auto made = vorlan::testing::Sh(fmt::format("{} -size {}x{} xc:'#3080c0' {} {}", kConvert, w, h, extra, path),
                                    {.merge_stderr = true});
    EXPECT_TRUE(made.ok()) << made.Describe();
    const std::string ext = name.substr(name.rfind('.') + 1);
    return "data:image/" + ext + ";base64," + base::EncodeBase64(ReadAll(path));
  }

  // Must stay declared before dir_, whose initializer reads it; the directory has to last as long
  // as the test's images.
  vorlan::testing::TempDir tmp_{"img"};
  const std::string dir_ = tmp_.Str();
};

// The sizes sit on the rule's edges. 513x512 needs no scaling but starts a second tile (170);
// 1024x1024 shrinks to 768x768, 2 x 2 tiles (340); 4000x3000 shrinks to 1024x768, also 340;
// 2048x768 is exactly at both limits, so it stays as it is with 4 x 2 tiles (680).
TEST_F(ImageTest, TileRuleOverEveryFormat) {
  struct Size {
    long w, h;
    std::size_t tokens;
  } sizes[] = {{512, 512, 85},    {513, 512, 170},   {1024, 1024, 340},
               {1920, 1080, 510}, {4000, 3000, 340}, {2048, 768, 680}};
  // The interlaced JPEG is progressive, so it reaches the 0xC2 frame marker that the plain one
  // does not.
  struct Format {
    const char* ext;
    const char* extra;
  } formats[] = {{"png", ""}, {"jpeg", ""}, {"jpeg", "-interlace Plane"}, {"gif", ""}};
  // Large images take ImageMagick a while; write them all at once.
  std::string script;
  for (std::size_t f = 0; f < std::size(formats); ++f) {
    for (const auto& s : sizes) {
      // The format's index is part of the file name, since both JPEG variants share an extension
      // and would otherwise overwrite each other. The trailing ampersand runs each conversion in
      // the background.
      script += fmt::format("{} -size {}x{} xc:'#3080c0' {} {}/{}_{}x{}.{} & ", kConvert, s.w, s.h,
                            formats[f].extra, dir_, f, s.w, s.h, formats[f].ext);
    }
  }
  auto made = vorlan::testing::Sh("set -e; " + script + "wait", {.merge_stderr = true});
  ASSERT_TRUE(made.ok()) << made.Describe();
  for (std::size_t f = 0; f < std::size(formats); ++f) {
    for (const auto& s : sizes) {
      const std::string bytes =
          ReadAll(fmt::format("{}/{}_{}x{}.{}", dir_, f, s.w, s.h, formats[f].ext));
      // A bare wait exits 0 whatever the background jobs returned, so an image that came out empty
      // has to be caught here.
      ASSERT_FALSE(bytes.empty());
      const std::string url = fmt::format("data:image/{};base64,{}", formats[f].ext, base::EncodeBase64(bytes));
      EXPECT_EQ(EstimateImageTokens(url), s.tokens)
          << formats[f].ext << " " << formats[f].extra << " " << s.w << "x" << s.h;
    }
  }
}

TEST_F(ImageTest, AnythingElseIsZero) {
  const std::string png = Make(64, 64, "s.png");
  // Shows that the unaltered URL does count, so that the zeros below come from what each case
  // changes.
  ASSERT_EQ(EstimateImageTokens(png), 85u);
  EXPECT_EQ(EstimateImageTokens(Make(64, 64, "w.webp")), 0u);
  EXPECT_EQ(EstimateImageTokens("data:image/png;base64" + png.substr(png.find(',') + 1)), 0u)
      << "no comma";
  EXPECT_EQ(EstimateImageTokens("https://example.com/a.png"), 0u);
  EXPECT_EQ(EstimateImageTokens("file-abc123"), 0u);
  EXPECT_EQ(EstimateImageTokens("data:image/png;base64,@@@@"), 0u) << "not Base64";
  EXPECT_EQ(EstimateImageTokens(png.substr(0, png.size() - 1)), 0u) << "padding cut";
  EXPECT_EQ(EstimateImageTokens("data:image/png;base64,  " + png.substr(png.find(',') + 1) + " \n"),
            85u)
      << "white space around the payload";
  EXPECT_EQ(EstimateImageTokens("data:text/plain;base64," + png.substr(png.find(',') + 1)), 0u);

  // The same PNG with its IHDR width set to 0.
  std::string bytes = ReadAll(dir_ + "/s.png");
  // The width follows 8 signature bytes, 4 of chunk length and 4 of chunk type. The chunk's
  // checksum no longer matches, but the reader does not look at it, so the 0 comes from the width.
  for (int i = 16; i < 20; ++i) bytes[i] = 0;
  EXPECT_EQ(EstimateImageTokens("data:image/png;base64," + base::EncodeBase64(bytes)), 0u);
  EXPECT_EQ(ImageTokensForSize(0, 100), 0u);
  EXPECT_EQ(ImageTokensForSize(100, -1), 0u);
  // The scale is 2048 / 100000, so the height becomes 2048, four tiles, while the width rounds to
  // 0 and is raised to 1.
  EXPECT_EQ(ImageTokensForSize(1, 100000), 85u * 1 * 4) << "a sliver keeps one pixel of width";
}

}  // namespace
}  // namespace vorlan::tokenizer
