// The capture pieces without a display: the size plan, the resize, the
// sidecar, the data URI and the model's text.
#include "computeruse/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/vfs.h"
#include "glimt/imageio/imageio.h"
#include "testing/temp_dir.h"

namespace vorlan::computeruse {
namespace {

class CaptureFilesTest : public ::testing::Test {
 protected:
  // A w x h PNG whose pixel (x, y) is (x, y, 7, 255).
  std::string writePng(const std::string& name, int64_t w, int64_t h) {
    // Four channels of 8 bits and rows without padding, hence 32 bits per pixel and w * 4 bytes
    // per row.
    glimt::shared::Image img;
    img.Width = w;
    img.Height = h;
    img.Channels = 4;
    img.BitsPerPixel = 32;
    img.ByteWidth = w * 4;
    img.ColorMode = glimt::shared::ColorMode::RGB;
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        // The colour records the position, so a pixel of a resized image tells which source pixel
        // it came from. The casts wrap above 255, so larger images would repeat values.
        img.Data.insert(img.Data.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7, 255});
      }
    }
    const std::string path = dir_ + "/" + name;
    glimt::imageio::Writer writer;
    // EXPECT instead of ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(writer.Store(base::Context::Background(), {std::move(img), path}).has_value());
    return path;
  }
  vorlan::testing::TempDir tmp_{"computeruse-capture"};
  const std::string dir_ = tmp_.Str();
};

TEST(PlanDeliveredSizeTest, FitsTheLimitsWithFlooredSizes) {
  // Source size, limits, then the wanted size.
  struct row {
    int64_t w, h, mw, mh, ww, wh;
  };
  // The smaller ratio decides: 1280x1024 is bound by 800/1024, giving 1000x800, and 3440x1440 by
  // 1280/3440, giving 535.8 floored to 535. For 100000x10 the height would floor to 0 and is
  // raised to 1. An empty or negative source gives 0x0, smaller images are not enlarged, and a
  // limit of 0 leaves only the other one in force.
  const std::vector<row> rows = {
      {1920, 1080, 1280, 800, 1280, 720}, {2560, 1440, 1280, 800, 1280, 720},
      {3840, 2160, 1280, 800, 1280, 720}, {2560, 1600, 1280, 800, 1280, 800},
      {1366, 768, 1280, 800, 1280, 719},  {1280, 1024, 1280, 800, 1000, 800},
      {1600, 1200, 1280, 800, 1066, 800}, {3440, 1440, 1280, 800, 1280, 535},
      {1280, 900, 1280, 800, 1137, 800},  {1280, 800, 1280, 800, 1280, 800},
      {640, 480, 1280, 800, 640, 480},    {0, 5, 1280, 800, 0, 0},
      {5, -1, 1280, 800, 0, 0},           {5000, 3000, 0, 0, 5000, 3000},
      {5000, 3000, 0, 800, 1333, 800},    {100000, 10, 1280, 800, 1280, 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(planDeliveredSize(r.w, r.h, r.mw, r.mh), (Size{r.ww, r.wh}))
        << r.w << "x" << r.h << " in " << r.mw << "x" << r.mh;
  }
}

TEST(ResizeTest, NearestNeighbourPicksTheFlooredSourcePixel) {
  // 3x2, pixel (x, y) has red x*10+y.
  RGBAImage src{3, 2, {}};
  // The reds are 0, 10, 20 in the first row and 1, 11, 21 in the second, so each value names its
  // column and row.
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) src.Pix.insert(src.Pix.end(), {uint8_t(x * 10 + y), 0, 0, 255});
  }
  // Target 2x1: columns floor(0*3/2)=0 and floor(1*3/2)=1, row floor(0*2/1)=0.
  RGBAImage out = resizeNearestNeighbor(src, 2, 1);
  EXPECT_EQ(out.Width, 2);
  EXPECT_EQ(out.Height, 1);
  EXPECT_EQ(out.Pix, (std::vector<uint8_t>{0, 0, 0, 255, 10, 0, 0, 255}));
  // Upscaling repeats pixels; an empty source gives a transparent target.
  RGBAImage up = resizeNearestNeighbor(src, 6, 2);
  // Four bytes per pixel: pixel 5 ends the first row and takes column floor(5*3/6) = 2, red 20.
  // Pixel 6 starts the second row and takes source row floor(1*2/2) = 1, red 1.
  EXPECT_EQ(up.Pix[4 * 5], 20);
  EXPECT_EQ(up.Pix[4 * 6], 1);
  // A grabbed layout: three-byte BGR pixels in rows padded to 12 bytes.
  glimt::shared::Image grab;
  grab.Width = 3;
  grab.Height = 2;
  grab.Channels = 3;
  grab.BitsPerPixel = 24;
  grab.ByteWidth = 12;
  grab.ColorMode = glimt::shared::ColorMode::BGR;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) grab.Data.insert(grab.Data.end(), {9, 8, uint8_t(x * 10 + y)});
    // Three pixels fill 9 bytes and these 3 pad the row to 12. The value occurs in no pixel, so
    // reading padding as colour would show in the results.
    grab.Data.insert(grab.Data.end(), {0xEE, 0xEE, 0xEE});
  }
  // Blue 9, green 8 and the red come out in RGBA order, with alpha 255 although the source has
  // none.
  EXPECT_EQ(resizeNearestNeighbor(grab, 2, 1).Pix, (std::vector<uint8_t>{0, 8, 9, 255, 10, 8, 9, 255}));
  // The second target row must start at byte 12, which checks that ByteWidth is used and not Width
  // * 3.
  EXPECT_EQ(resizeNearestNeighbor(grab, 1, 2).Pix, (std::vector<uint8_t>{0, 8, 9, 255, 1, 8, 9, 255}));
  RGBAImage none = resizeNearestNeighbor(RGBAImage{0, 0, {}}, 2, 2);
  // 2 x 2 pixels of 4 bytes, all zero: there is no source pixel to look up.
  EXPECT_EQ(none.Pix, std::vector<uint8_t>(16, 0));
}

TEST_F(CaptureFilesTest, DownscaleRewritesThePngInPlaceOnlyWhenNeeded) {
  const std::string big = writePng("big.png", 40, 20);
  auto size = captureImageSize(big);
  ASSERT_TRUE(size.has_value()) << size.error().Message();
  EXPECT_EQ(*size, (Size{40, 20}));
  // 10/40 is smaller than 10/20, so the width decides and the height becomes 20 * 0.25 = 5.
  auto delivered = maybeDownscale(big, 40, 20, 10, 10);
  ASSERT_TRUE(delivered.has_value()) << delivered.error().Message();
  EXPECT_EQ(*delivered, (Size{10, 5}));
  // value_or turns a failed read into 0x0, which then fails the comparison.
  EXPECT_EQ(captureImageSize(big).value_or(Size{}), (Size{10, 5}));
  glimt::imageio::Reader reader;
  auto img = reader.Load(base::Context::Background(), big);
  ASSERT_TRUE(img.has_value());
  auto rgba = glimt::imageio::encodeImage(*img);
  ASSERT_TRUE(rgba.has_value());
  // Delivered (1, 1) comes from source (4, 4).
  EXPECT_EQ((*rgba)[(1 * 10 + 1) * 4 + 0], 4);
  EXPECT_EQ((*rgba)[(1 * 10 + 1) * 4 + 1], 4);

  const std::string small = writePng("small.png", 8, 8);
  struct stat before{};
  ASSERT_EQ(::stat(small.c_str(), &before), 0);
  EXPECT_EQ(maybeDownscale(small, 8, 8, 10, 10).value_or(Size{}), (Size{8, 8}));
  struct stat after{};
  ASSERT_EQ(::stat(small.c_str(), &after), 0);
  // 8x8 already fits 10x10, so the file must not be written again; a rewrite would move the
  // modification time.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  EXPECT_EQ(resizeImage(small, 0, 3).error().Message(), "target size must be positive");
  EXPECT_FALSE(captureImageSize(dir_ + "/missing.png").has_value());
  { std::ofstream junk(dir_ + "/junk.png"); junk << "not an image"; }
  // The junk stream sits in its own block so that it is flushed and closed before the file is
  // read.
  EXPECT_FALSE(captureImageSize(dir_ + "/junk.png").has_value());
  // The sizes come from the caller, so 4000x4000 forces a shrink, and only the decoding then finds
  // that the file is no image.
  EXPECT_FALSE(maybeDownscale(dir_ + "/junk.png", 4000, 4000, 10, 10).has_value());
}

TEST(CaptureResultTest, ScalesOfAFullHdScreenAndADoubleDensityOne) {
  const CaptureResult r = buildCaptureResult("  /c/capture_1.png ", "Captured desktop", {0, 0},
                                             {1366, 768}, {1366, 768}, {1280, 719});
  // The blanks around the path are trimmed.
  EXPECT_EQ(r.Path, "/c/capture_1.png");
  EXPECT_NEAR(r.DeliveredScale.X, 1280.0 / 1366.0, 1e-12);
  EXPECT_NEAR(r.DeliveredScale.Y, 719.0 / 768.0, 1e-12);
  EXPECT_EQ(r.OriginalScale, (Scale{1, 1}));
  const std::string text = captureInstructionText(r);
  EXPECT_EQ(text.rfind("Captured desktop\n\nCapture metadata:\n- path: /c/capture_1.png\n", 0), 0u);
  EXPECT_NE(text.find("- screen offset: (0, 0)\n"), std::string::npos);
  // Four decimals: 1280/1366 = 0.93704 prints as 0.9370 and 719/768 = 0.93620 as 0.9362.
  EXPECT_NE(text.find("- delivered scale: x=0.9370, y=0.9362 image pixels per screen coordinate"),
            std::string::npos);
  EXPECT_NE(text.find("- original size: 1366x768\n- delivered size: 1280x719\n"), std::string::npos);
  EXPECT_NE(text.find("- original scale: x=1.0000, y=1.0000 image pixels per screen coordinate"),
            std::string::npos);
  EXPECT_NE(text.find("screen_x = 0 + image_x * 1366 / 1280 / 1.0000"), std::string::npos);
  EXPECT_TRUE(text.ends_with("screen_y = 0 + image_y * 768 / 719 / 1.0000")) << text;

  const CaptureResult hi = buildCaptureResult("/c/x.png", "Captured desktop", {0, 0}, {2560, 1440},
                                              {5120, 2880}, {1280, 720});
  // 5120 captured pixels over 2560 screen coordinates give 2. The delivered scale is relative to
  // the screen too, not to the capture: 1280/2560 = 0.5.
  EXPECT_EQ(hi.OriginalScale, (Scale{2, 2}));
  EXPECT_EQ(hi.DeliveredScale, (Scale{0.5, 0.5}));
  // No region size: scale 1; an unscaled capture keeps both scales equal.
  const CaptureResult same = buildCaptureResult("/c/y.png", "m", {3, 4}, {0, 0}, {300, 200}, {300, 200});
  EXPECT_EQ(same.OriginalScale, (Scale{1, 1}));
  EXPECT_EQ(same.DeliveredScale, same.OriginalScale);
}

TEST_F(CaptureFilesTest, SidecarRoundTripAndWhatAThinOneIsFilledWith) {
  const std::string png = writePng("capture_5.png", 30, 20);
  // 30 pixels for a region of 300 make both scales 0.1. That differs from the 1 a reader fills in
  // for a missing scale, so the round trip proves that the scales are stored.
  const CaptureResult r = buildCaptureResult(png, "Captured desktop", {100, 50}, {300, 200},
                                             {30, 20}, {30, 20});
  ASSERT_TRUE(writeCaptureMetadata(r).has_value());
  struct stat st{};
  ASSERT_EQ(::stat((png + ".json").c_str(), &st), 0);
  std::ifstream in(png + ".json");
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compact form: a single line without a trailing newline, with path as the first key.
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_EQ(stored.rfind("{\"path\":", 0), 0u) << stored;
  auto back = readCaptureMetadata(png);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Path, r.Path);
  EXPECT_EQ(back->Message, r.Message);
  EXPECT_EQ(back->Offset, r.Offset);
  EXPECT_EQ(back->DeliveredScale, r.DeliveredScale);
  EXPECT_EQ(back->OriginalSize, r.OriginalSize);
  EXPECT_EQ(back->DeliveredSize, r.DeliveredSize);
  EXPECT_EQ(back->OriginalScale, r.OriginalScale);

  { std::ofstream thin(png + ".json"); thin << R"({"path":"  ","scale":{"x":0}})"; }
  auto filled = readCaptureMetadata(png);
  ASSERT_TRUE(filled.has_value());
  // The blank path gives way to the requested one, the sizes come from the PNG itself, and a zero
  // scale counts as absent like the missing y, so both scales become 1.
  EXPECT_EQ(filled->Path, png);
  EXPECT_EQ(filled->OriginalSize, (Size{30, 20}));
  EXPECT_EQ(filled->DeliveredSize, (Size{30, 20}));
  EXPECT_EQ(filled->DeliveredScale, (Scale{1, 1}));
  EXPECT_EQ(filled->OriginalScale, (Scale{1, 1}));

  { std::ofstream huge(png + ".json"); huge << R"({"original_size":{"width":1e300,"height":-5}})"; }
  auto clamped = readCaptureMetadata(png);
  ASSERT_TRUE(clamped.has_value());
  // 1e300 does not fit an int64_t and -5 is no size, so neither is kept and the PNG's own size is
  // used.
  EXPECT_EQ(clamped->OriginalSize, (Size{30, 20}));

  { std::ofstream bad(png + ".json"); bad << "{not json"; }
  // Missing fields are filled in, but a sidecar that does not parse or does not exist is an error.
  EXPECT_FALSE(readCaptureMetadata(png).has_value());
  EXPECT_FALSE(readCaptureMetadata(dir_ + "/none.png").has_value());
}

TEST_F(CaptureFilesTest, DataUriTypesAndPaddedBase64) {
  // Upper case extensions count as well, and a dot in a folder name, as in "/a.b/c", is not taken
  // for an extension.
  const std::vector<std::pair<std::string, std::string>> mimes = {
      {"/a/b.png", "image/png"},   {"/a/B.JPG", "image/jpeg"},  {"x.jpeg", "image/jpeg"},
      {"x.gif", "image/gif"},      {"x.webp", "image/webp"},    {"x.bmp", "application/octet-stream"},
      {"/a.b/c", "application/octet-stream"}, {"noext", "application/octet-stream"}};
  for (const auto& [path, mime] : mimes) EXPECT_EQ(mimeTypeForPath(path), mime) << path;
  { std::ofstream f(dir_ + "/a.png", std::ios::binary); f << "fo"; }
  // Two bytes are encoded as three characters and one "=". The content is no PNG: the extension
  // alone sets the type.
  EXPECT_EQ(imageDataURI(dir_ + "/a.png").value_or(""), "data:image/png;base64,Zm8=");
  EXPECT_FALSE(imageDataURI(dir_ + "/missing.png").has_value());
}

TEST(ScreenshotLabelTest, EveryOtherCodePointBecomesOneUnderscore) {
  EXPECT_EQ(sanitizeScreenshotLabel("app-My Editor - file.txt"), "app-My_Editor_-_file_txt");
  EXPECT_EQ(sanitizeScreenshotLabel(""), "screenshot");
  // The accented letters take two bytes and the emoji four, yet each gives one underscore. After
  // the j come a letter, a space, the emoji and a slash, hence four in a row.
  EXPECT_EQ(sanitizeScreenshotLabel("d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80/x"), "d_j____x");
  // Dots and slashes are replaced too, so a label stays a single file name component.
  EXPECT_EQ(sanitizeScreenshotLabel("../../etc"), "______etc");
}

}  // namespace
}  // namespace vorlan::computeruse
