#include "glimt/imageio/imageio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::glimt::imageio {
namespace {

// What argv printed, or how it failed (its standard error is in the log).
std::string run(const std::vector<std::string>& argv) {
  auto r = vorlan::testing::RunArgv(argv);
  return r.ok() ? r.out : r.Describe();
}

class ImageFilesTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A 3 x 2 fixture: row 0 red, green, blue; row 1 white, black, #336699.
  // A format prefix ("png:") writes that format whatever the name says.
  std::string Fixture(const std::string& name, const std::vector<std::string>& extra = {},
                      const std::string& format = "") {
    std::vector<std::string> argv = {"/usr/bin/convert", "-size", "3x2", "xc:white",
                                     "-fill", "red", "-draw", "point 0,0",
                                     "-fill", "lime", "-draw", "point 1,0",
                                     "-fill", "blue", "-draw", "point 2,0",
                                     "-fill", "black", "-draw", "point 1,1",
                                     "-fill", "#336699", "-draw", "point 2,1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(format + Path(name));
    EXPECT_EQ(run(argv), "");
    return Path(name);
  }
  bool Exists(const std::string& p) const { return access(p.c_str(), F_OK) == 0; }

  base::Context ctx_ = base::Context::Background();
  vorlan::testing::TempDir tmp_{"glimt-imageio"};
  const std::string dir_ = tmp_.Str();
};

shared::RGBA pixel(const shared::Image& img, int64_t x, int64_t y) {
  auto c = decodePixel(img.Data, y * img.ByteWidth + x * img.Channels, img.Channels, img.ColorMode);
  return c.value_or(shared::RGBA{1, 2, 3, 4});
}

TEST_F(ImageFilesTest, PngJpegAndGifLoadAsBgraAtDensityOne) {
  const std::vector<std::string> files = {Fixture("a.png"), Fixture("a.gif"),
                                          Fixture("a.jpg", {"-quality", "100"}),
                                          // The format is read from the content.
                                          Fixture("misnamed.jpg", {}, "png:")};
  for (const auto& p : files) {
    auto img = Reader().Load(ctx_, p);
    ASSERT_TRUE(img.has_value()) << p << ": " << img.error().Message();
    EXPECT_EQ(img->Width, 3);
    EXPECT_EQ(img->Height, 2);
    EXPECT_EQ(img->Channels, 4);
    EXPECT_EQ(img->BitsPerPixel, 32);
    EXPECT_EQ(img->ByteWidth, 12);
    EXPECT_EQ(img->ColorMode, shared::ColorMode::BGR);
    EXPECT_EQ(img->PixelDensity, (shared::PixelDensity{1, 1}));
    EXPECT_EQ(img->ID, p);
    const auto c = pixel(*img, 1, 1);
    if (p.ends_with(".jpg") && p != Path("misnamed.jpg")) {
      EXPECT_LE(c.R + c.G + c.B, 3 * 24) << c.String();  // lossy black
      EXPECT_EQ(c.A, 255);
    } else {
      EXPECT_EQ(c, (shared::RGBA{0, 0, 0, 255})) << p;
      EXPECT_EQ(pixel(*img, 2, 1), (shared::RGBA{0x33, 0x66, 0x99, 255})) << p;
      EXPECT_EQ(pixel(*img, 0, 0), (shared::RGBA{255, 0, 0, 255})) << p;
    }
  }
}

TEST_F(ImageFilesTest, TwoPixelPngBytesAreBlueGreenRedAlpha) {
  const std::string p = Path("rb.png");
  ASSERT_EQ(run({"/usr/bin/convert", "-size", "2x1", "xc:blue", "-fill", "red", "-draw",
                 "point 0,0", p}),
            "");
  auto img = Reader().Load(ctx_, p);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Data, (std::vector<uint8_t>{0, 0, 255, 255, 255, 0, 0, 255}));
}

TEST_F(ImageFilesTest, LoadFailures) {
  EXPECT_EQ(Reader().Load(ctx_, Path("none.png")).error().Message(),
            "open " + Path("none.png") + ": no such file or directory");
  const std::string text = Path("text.png");
  ASSERT_EQ(run({"sh", "-c", "echo hello > " + text}), "");
  EXPECT_EQ(Reader().Load(ctx_, text).error().Message(), "image: unknown format");
  // Cut short, every format fails rather than giving part of a picture.
  for (const std::string ext : {"png", "gif", "jpg"}) {
    const std::string cut = Path("cut." + ext);
    const std::string whole = Fixture("whole." + ext);
    ASSERT_EQ(run({"sh", "-c", "head -c $(($(stat -c %s " + whole + ") / 2)) " + whole + " > " + cut}), "");
    EXPECT_FALSE(Reader().Load(ctx_, cut).has_value()) << ext;
  }
  // A header that claims a huge picture is refused before anything is
  // allocated for it.
  const std::string huge = Path("huge.png");
  ASSERT_EQ(run({"python3", "-c",
                 "import struct,sys,zlib\n"
                 "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + "
                 "struct.pack('>I', zlib.crc32(t + d))\n"
                 "ihdr = struct.pack('>IIBBBBB', 40000, 40000, 8, 6, 0, 0, 0)\n"
                 "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', ihdr) + "
                 "chunk(b'IDAT', zlib.compress(b'')) + chunk(b'IEND', b''))\n",
                 huge}),
            "");
  EXPECT_EQ(Reader().Load(ctx_, huge).error().Message(),
            "image: 40000x40000 is empty or larger than the decoder accepts");
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_EQ(Reader().Load(ended, Fixture("b.png")).error().Message(), "context canceled");
}

TEST_F(ImageFilesTest, StoreWritesPngOnlyAndRoundTrips) {
  auto img = Reader().Load(ctx_, Fixture("src.png"));
  ASSERT_TRUE(img.has_value());
  const std::string out = Path("copy.PNG");
  ASSERT_TRUE(Writer().Store(ctx_, {*img, out}).has_value());
  EXPECT_EQ(run({"identify", "-format", "%m %wx%h", out}), "PNG 3x2");
  auto back = Reader().Load(ctx_, out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Data, img->Data);

  for (const std::string& bad : {Path("x.jpg"), Path("dir.png/file"), Path("noext")}) {
    auto r = Writer().Store(ctx_, {*img, bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "image format unsupported: " + bad);
    EXPECT_TRUE(r.error().Is(kErrImageFormatUnsupported));
    EXPECT_FALSE(Exists(bad));
  }
  EXPECT_EQ(extensionOf("a/b.c/d"), "");
  EXPECT_EQ(extensionOf("a/b.c/d.Png"), ".Png");
}

TEST_F(ImageFilesTest, StoreSkipsRowPaddingAndReadsBothColourModes) {
  // 3 x 2, three channels, rows padded to 12 bytes; RGB order.
  shared::Image img;
  img.Width = 3;
  img.Height = 2;
  img.Channels = 3;
  img.ByteWidth = 12;
  img.ColorMode = shared::ColorMode::RGB;
  img.Data = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9,
              1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9};
  const std::string out = Path("padded.png");
  ASSERT_TRUE(Writer().Store(ctx_, {img, out}).has_value());
  EXPECT_EQ(run({"/usr/bin/convert", out, "-format", "%[pixel:p{1,1}]", "info:"}),
            "srgba(4,5,6,1)");
  auto back = Reader().Load(ctx_, out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(pixel(*back, 2, 0), (shared::RGBA{0, 0, 255, 255}));
  EXPECT_EQ(pixel(*back, 0, 1), (shared::RGBA{1, 2, 3, 255}));

  // An odd-width PNG written by ImageMagick, loaded and stored again from a
  // padded BGRA copy, keeps every pixel.
  const std::string odd = Path("odd.png");
  ASSERT_EQ(run({"/usr/bin/convert", "-size", "5x3", "gradient:red-blue", odd}), "");
  auto loaded = Reader().Load(ctx_, odd);
  ASSERT_TRUE(loaded.has_value());
  shared::Image padded = *loaded;
  padded.ByteWidth = 5 * 4 + 4;
  padded.Data.clear();
  for (int64_t y = 0; y < 3; ++y) {
    padded.Data.insert(padded.Data.end(), loaded->Data.begin() + y * 20,
                       loaded->Data.begin() + (y + 1) * 20);
    padded.Data.insert(padded.Data.end(), {7, 7, 7, 7});
  }
  ASSERT_TRUE(Writer().Store(ctx_, {padded, Path("odd2.png")}).has_value());
  EXPECT_EQ(Reader().Load(ctx_, Path("odd2.png")).value().Data, loaded->Data);
}

TEST_F(ImageFilesTest, BadPixelsFailInTheirOrderAndTouchNoFile) {
  shared::Image img;
  img.Width = 2;
  img.Height = 1;
  img.Channels = 4;
  img.Data = {1, 2, 3, 4};  // one pixel short
  const std::string out = Path("short.png");
  EXPECT_EQ(Writer().Store(ctx_, {img, out}).error().Message(),
            "image data too short for channels=4 at offset=4");
  EXPECT_FALSE(Exists(out));
  img.Channels = 2;
  img.Data.assign(8, 0);
  EXPECT_EQ(Writer().Store(ctx_, {img, out}).error().Message(), "unsupported image channels: 2");
  img.Channels = 4;
  img.ColorMode = static_cast<shared::ColorMode>(7);
  EXPECT_EQ(Writer().Store(ctx_, {img, out}).error().Message(),
            "unsupported color mode: ColorMode(7)");
  EXPECT_FALSE(Exists(out));
  // The data check comes before the channel check.
  EXPECT_EQ(decodePixel({1, 2}, 0, 5, shared::ColorMode::BGR).error().Message(),
            "image data too short for channels=5 at offset=0");
  EXPECT_EQ(decodePixel({1, 2}, -1, 3, shared::ColorMode::BGR).error().Message(),
            "image data too short for channels=3 at offset=-1");
}

}  // namespace
}  // namespace vorlan::glimt::imageio
