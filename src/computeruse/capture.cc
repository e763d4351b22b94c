/*
 * Turns screen captures into files small enough to hand over, and keeps the numbers needed to map
 * a point in the delivered image back to the screen. A size plan comes first; then the pixels are
 * shrunk, either in memory before the first write or by rewriting a file on disk. The outcome is
 * gathered in a CaptureResult, which is normalized when it is built, written, read back or
 * described. It is stored as JSON beside the image, so a later call can recover offset and scales
 * from the path alone. The rest prepares images and labels for use as data URIs and names.
 */
#include "computeruse/capture.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/context.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "glimt/imageio/imageio.h"

namespace vorlan::computeruse {

base::OrderedJson ToJson(Point p) { return base::OrderedJson{{"x", p.X}, {"y", p.Y}}; }
base::OrderedJson ToJson(Scale s) { return base::OrderedJson{{"x", s.X}, {"y", s.Y}}; }
base::OrderedJson ToJson(Size s) {
  return base::OrderedJson{{"width", s.Width}, {"height", s.Height}};
}
// The keys must match those readCaptureMetadata looks up. Note that "scale" holds the delivered
// scale, while the captured one goes under "original_scale".
base::OrderedJson ToJson(const CaptureResult& r) {
  base::OrderedJson out;
  out["path"] = r.Path;
  out["message"] = r.Message;
  out["offset"] = ToJson(r.Offset);
  out["scale"] = ToJson(r.DeliveredScale);
  out["original_size"] = ToJson(r.OriginalSize);
  out["delivered_size"] = ToJson(r.DeliveredSize);
  out["original_scale"] = ToJson(r.OriginalScale);
  return out;
}

namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Finds the pixel size by content and not by extension. The first eight bytes tell whether it is a
// PNG, whose header is enough; other files, and those shorter than eight bytes, go through the
// general loader, which has to load the image.
base::Result<Size> captureImageSize(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", path));
  unsigned char sig[8] = {};
  const size_t n = std::fread(sig, 1, sizeof sig, f);
  std::fclose(f);
  if (n == sizeof sig && png_sig_cmp(sig, 0, sizeof sig) == 0) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // Reads the header chunk only; the pixels stay undecoded.
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
      std::string why = png.message;
      png_image_free(&png);
      return base::Fail(base::Error("png: " + why));
    }
    Size out{static_cast<int64_t>(png.width), static_cast<int64_t>(png.height)};
    png_image_free(&png);
    return out;
  }
  glimt::imageio::Reader reader;
  auto img = reader.Load(base::Context::Background(), path);
  if (!img) return base::Fail(img.error());
  return Size{img->Width, img->Height};
}

// Shrinks to fit both limits and keeps the proportions; it never enlarges. A limit of zero or less
// means none. For 3000x2000 with limits 1500 and 500, the width gives 0.5, the height 0.25, and
// the smaller one makes 750x500.
Size planDeliveredSize(int64_t w, int64_t h, int64_t maxW, int64_t maxH) {
  // An image without area plans to 0x0, whatever the limits are.
  if (w <= 0 || h <= 0) return {0, 0};
  if (maxW <= 0 && maxH <= 0) return {w, h};
  double factor = 1;
  if (maxW > 0 && w > maxW) factor = std::min(1.0, static_cast<double>(maxW) / static_cast<double>(w));
  if (maxH > 0 && h > maxH) factor = std::min(factor, static_cast<double>(maxH) / static_cast<double>(h));
  if (factor >= 1) return {w, h};
  const auto fit = [factor](int64_t v) {
    // Rounding down keeps each side within its limit. The floor of one saves thin images: 5000x1
    // at a width limit of 1000 has factor 0.2, and its height would otherwise become 0.
    return std::max<int64_t>(1, static_cast<int64_t>(std::floor(static_cast<double>(v) * factor)));
  };
  return {fit(w), fit(h)};
}

// Takes tightly packed pixels of four bytes. A source without area or with too little data gives
// an image of the asked size filled with zeros, not an error, so callers that care must check
// before.
RGBAImage resizeNearestNeighbor(const RGBAImage& src, int64_t w, int64_t h) {
  RGBAImage out;
  out.Width = std::max<int64_t>(0, w);
  out.Height = std::max<int64_t>(0, h);
  out.Pix.assign(static_cast<size_t>(out.Width * out.Height * 4), 0);
  if (src.Width <= 0 || src.Height <= 0) return out;
  if (src.Pix.size() < static_cast<size_t>(src.Width * src.Height * 4)) return out;
  // The source column for each target column is the same in every row, so it is worked out once.
  std::vector<int64_t> cols(static_cast<size_t>(out.Width));
  for (int64_t j = 0; j < out.Width; ++j) {
    // Scales the index and cuts off the fraction: from 5 columns to 2, column 1 reads 2.5, so
    // source column 2. The min keeps a rounding error from reaching past the last column.
    cols[j] = std::min(src.Width - 1, static_cast<int64_t>(static_cast<double>(j) *
                                                            static_cast<double>(src.Width) /
                                                            static_cast<double>(out.Width)));
  }
  for (int64_t i = 0; i < out.Height; ++i) {
    const int64_t sy = std::min(src.Height - 1, static_cast<int64_t>(static_cast<double>(i) *
                                                                     static_cast<double>(src.Height) /
                                                                     static_cast<double>(out.Height)));
    const uint8_t* row = src.Pix.data() + sy * src.Width * 4;
    uint8_t* dst = out.Pix.data() + i * out.Width * 4;
    for (int64_t j = 0; j < out.Width; ++j) std::copy_n(row + cols[j] * 4, 4, dst + j * 4);
  }
  return out;
}

// The same sampling for an image as captured, which may have three or four channels, padded rows
// and blue first. The output has four channels, red first, so both overloads give the same layout.
RGBAImage resizeNearestNeighbor(const glimt::shared::Image& src, int64_t w, int64_t h) {
  RGBAImage out;
  out.Width = std::max<int64_t>(0, w);
  out.Height = std::max<int64_t>(0, h);
  out.Pix.assign(static_cast<size_t>(out.Width * out.Height * 4), 0);
  const int64_t channels = src.Channels;
  if (src.Width <= 0 || src.Height <= 0 || (channels != 3 && channels != 4)) return out;
  // A ByteWidth of zero or less is taken to mean rows without padding.
  const int64_t stride = src.ByteWidth > 0 ? src.ByteWidth : src.Width * channels;
  // The last row needs no padding. With 3 pixels of 3 channels, a stride of 12 and 2 rows, 12 + 9
  // = 21 bytes are enough, where 24 would refuse a usable buffer.
  if (stride < src.Width * channels ||
      src.Data.size() < static_cast<size_t>(stride * (src.Height - 1) + src.Width * channels)) {
    return out;
  }
  const bool bgr = src.ColorMode == glimt::shared::ColorMode::BGR;
  std::vector<int64_t> cols(static_cast<size_t>(out.Width));
  for (int64_t j = 0; j < out.Width; ++j) {
    // Holds byte offsets, already multiplied by the channel count, unlike the pixel indexes in the
    // other overload.
    cols[j] = std::min(src.Width - 1, static_cast<int64_t>(static_cast<double>(j) *
                                                            static_cast<double>(src.Width) /
                                                            static_cast<double>(out.Width))) *
              channels;
  }
  for (int64_t i = 0; i < out.Height; ++i) {
    const int64_t sy = std::min(src.Height - 1, static_cast<int64_t>(static_cast<double>(i) *
                                                                     static_cast<double>(src.Height) /
                                                                     static_cast<double>(out.Height)));
    const uint8_t* row = src.Data.data() + sy * stride;
    uint8_t* dst = out.Pix.data() + i * out.Width * 4;
    for (int64_t j = 0; j < out.Width; ++j, dst += 4) {
      const uint8_t* p = row + cols[j];
      // Swaps the first and third byte for blue-first sources; green stays in the middle either
      // way.
      dst[0] = bgr ? p[2] : p[0];
      dst[1] = p[1];
      dst[2] = bgr ? p[0] : p[2];
      // Three-channel sources have no alpha, so the pixel is made opaque.
      dst[3] = channels == 4 ? p[3] : 255;
    }
  }
  return out;
}

// Writes the image once, already at its delivered size, so the full-size pixels of a shrunk
// capture never reach the disk. Returns both sizes, which the scales are later worked out from.
base::Result<Delivery> deliverImage(const glimt::shared::Image& img, const std::string& path,
                                    int64_t maxW, int64_t maxH) {
  const Size captured{img.Width, img.Height};
  const Size plan = planDeliveredSize(img.Width, img.Height, maxW, maxH);
  glimt::imageio::Writer writer;
  const auto ctx = base::Context::Background();
  // Nothing to shrink, so the image is stored with its own channels and colour order.
  if (plan == captured) {
    if (auto r = writer.Store(ctx, {img, path}); !r) return base::Fail(r.error());
    return Delivery{captured, plan};
  }
  RGBAImage small = resizeNearestNeighbor(img, plan.Width, plan.Height);
  glimt::shared::Image out;
  out.Width = small.Width;
  out.Height = small.Height;
  out.Data = std::move(small.Pix);
  out.Channels = 4;
  out.BitsPerPixel = 32;
  out.ByteWidth = out.Width * 4;
  // Matches what resizeNearestNeighbor produced, whatever order the source had.
  out.ColorMode = glimt::shared::ColorMode::RGB;
  if (auto r = writer.Store(ctx, {std::move(out), path}); !r) {
    return base::Fail(base::Error("failed to downscale", r.error()));
  }
  return Delivery{captured, plan};
}

// Resizes a file in place. Unlike the planning functions it takes the size as given, so it can
// also enlarge or distort.
base::Result<void> resizeImage(const std::string& path, int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return base::Fail(base::Error("target size must be positive"));
  auto ctx = base::Context::Background();
  glimt::imageio::Reader reader;
  auto img = reader.Load(ctx, path);
  if (!img) return base::Fail(img.error());
  auto raster = glimt::imageio::encodeImage(*img);
  if (!raster) return base::Fail(raster.error());
  // The raster is read as four bytes per pixel; resizeNearestNeighbor checks its length against
  // the size given here.
  RGBAImage src{img->Width, img->Height, std::move(*raster)};
  RGBAImage dst = resizeNearestNeighbor(src, w, h);
  glimt::shared::Image out;
  out.Width = dst.Width;
  out.Height = dst.Height;
  out.Data = std::move(dst.Pix);
  out.Channels = 4;
  out.BitsPerPixel = 32;
  out.ByteWidth = dst.Width * 4;
  out.ColorMode = glimt::shared::ColorMode::RGB;
  // The writer picks the format by extension; a capture path ends in .png,
  // and the file is rewritten as PNG whatever its name says.
  std::string target = path;
  const bool png = base::ToLowerASCII(glimt::imageio::extensionOf(path)) == ".png";
  // For "shot.jpg" the PNG is written to "shot.jpg.resize.png" and then renamed over the original.
  // Being in the same directory, the rename stays on one file system, and the old file remains
  // until the new one is complete.
  if (!png) target = path + ".resize.png";
  glimt::imageio::Writer writer;
  if (auto r = writer.Store(ctx, {std::move(out), target}); !r) return base::Fail(r.error());
  if (!png && std::rename(target.c_str(), path.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "rename", path));
  }
  return {};
}

// The file counterpart of deliverImage, for a capture already on disk. It trusts w and h to be the
// file's real size; when the plan equals them the file is not touched.
base::Result<Size> maybeDownscale(const std::string& path, int64_t w, int64_t h, int64_t maxW,
                                  int64_t maxH) {
  const Size plan = planDeliveredSize(w, h, maxW, maxH);
  if (plan.Width == w && plan.Height == h) return plan;
  if (auto r = resizeImage(path, plan.Width, plan.Height); !r) return base::Fail(r.error());
  return plan;
}

// Carries the pixels per screen coordinate over to the shrunk image. A scale of 2 on an image 3000
// wide, delivered at 1500, becomes 2 * 1500 / 3000 = 1. When either size lacks an area, the
// original scale is used as it is.
Scale computeDeliveredScale(Scale original, Size originalSize, Size delivered) {
  // A scale is used as a divisor later, so zero or less is replaced by 1.
  const auto positive = [](double v) { return v <= 0 ? 1.0 : v; };
  if (originalSize.Width > 0 && originalSize.Height > 0 && delivered.Width > 0 &&
      delivered.Height > 0) {
    return {positive(original.X * static_cast<double>(delivered.Width) /
                     static_cast<double>(originalSize.Width)),
            positive(original.Y * static_cast<double>(delivered.Height) /
                     static_cast<double>(originalSize.Height))};
  }
  return {positive(original.X), positive(original.Y)};
}

// Fills gaps so that later arithmetic has no zero scale. The order matters: the path is trimmed
// before the file is opened, and the original size is settled before the delivered size copies it.
// Running it again on a complete result changes nothing.
CaptureResult normalizeCaptureResult(CaptureResult r) {
  r.Path = trimSpace(r.Path);
  if (r.OriginalSize.Width < 1 || r.OriginalSize.Height < 1) {
    // A file that cannot be read is no error here; the size simply stays as it came.
    if (auto size = captureImageSize(r.Path)) r.OriginalSize = *size;
  }
  if (r.DeliveredSize.Width < 1 || r.DeliveredSize.Height < 1) r.DeliveredSize = r.OriginalSize;
  for (double* v : {&r.DeliveredScale.X, &r.DeliveredScale.Y, &r.OriginalScale.X, &r.OriginalScale.Y}) {
    if (*v <= 0) *v = 1;
  }
  return r;
}

// Region is in screen coordinates, the other two sizes in pixels. A region 1440 wide captured at
// 2880 has an original scale of 2; delivered at 1440, its delivered scale is 1.
CaptureResult buildCaptureResult(std::string path, std::string message, Point offset,
                                 Size region, Size captured, Size delivered) {
  Scale original{1, 1};
  // Without a usable region there is nothing to divide by, and the scale stays at 1.
  if (region.Width >= 1 && region.Height >= 1) {
    original.X = static_cast<double>(captured.Width) / static_cast<double>(region.Width);
    original.Y = static_cast<double>(captured.Height) / static_cast<double>(region.Height);
    if (original.X <= 0) original.X = 1;
    if (original.Y <= 0) original.Y = 1;
  }
  CaptureResult r{std::move(path), std::move(message), offset,
                  computeDeliveredScale(original, captured, delivered), captured, delivered,
                  original};
  return normalizeCaptureResult(std::move(r));
}

// Writes the normalized result to the image's path plus ".json", replacing an earlier one. The
// path is trimmed by then, so the file lands beside the image that the stored path names.
base::Result<void> writeCaptureMetadata(const CaptureResult& r) {
  const CaptureResult n = normalizeCaptureResult(r);
  const std::string data = ToJson(n).dump();
  const std::string sidecar = n.Path + ".json";
  const int fd = ::open(sidecar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", sidecar));
  if (auto w = base::WriteAll(fd, data, sidecar); !w) {
    ::close(fd);
    return w;
  }
  // Checked because some file systems report a failed write only on close.
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close", sidecar));
  return {};
}

namespace {

// A member that is absent or not a number reads as 0, which normalizeCaptureResult treats as
// missing for sizes and which is a plain zero for offsets. Fractions are cut off.
int64_t intMember(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (!it->is_number_float()) return it->get<int64_t>();
  // A hostile sidecar's huge or non-finite number reads as missing.
  const double v = it->get<double>();
  // The bound lies just under 2^63, about 9.22e18; converting a double outside the range of
  // int64_t is undefined.
  if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
  return static_cast<int64_t>(v);
}
double floatMember(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}
// Returns a reference, so the null for an absent member has to be static. Lookups can then be
// nested: an absent "offset" gives null, and intMember turns that into 0.
const base::Json& member(const base::Json& obj, const char* key) {
  static const base::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace

// Reads leniently: only an unreadable file, broken JSON or a top level that is neither object nor
// null is an error. Absent or mistyped members fall back one by one.
base::Result<CaptureResult> readCaptureMetadata(const std::string& capturePath) {
  auto data = base::ReadWholeFile(capturePath + ".json");
  if (!data) return base::Fail(data.error());
  // The last argument turns exceptions off, so broken text comes back as a discarded value, tested
  // next.
  base::Json doc = base::Json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    return base::Fail(base::Error("invalid capture metadata: " + capturePath + ".json"));
  }
  CaptureResult r;
  if (const auto& p = member(doc, "path"); p.is_string()) r.Path = p.get<std::string>();
  if (const auto& m = member(doc, "message"); m.is_string()) r.Message = m.get<std::string>();
  r.Offset = {intMember(member(doc, "offset"), "x"), intMember(member(doc, "offset"), "y")};
  r.DeliveredScale = {floatMember(member(doc, "scale"), "x"), floatMember(member(doc, "scale"), "y")};
  r.OriginalSize = {intMember(member(doc, "original_size"), "width"),
                    intMember(member(doc, "original_size"), "height")};
  r.DeliveredSize = {intMember(member(doc, "delivered_size"), "width"),
                     intMember(member(doc, "delivered_size"), "height")};
  r.OriginalScale = {floatMember(member(doc, "original_scale"), "x"),
                     floatMember(member(doc, "original_scale"), "y")};
  // Must come before the normalization, which opens r.Path when the stored size is missing.
  if (trimSpace(r.Path).empty()) r.Path = capturePath;
  return normalizeCaptureResult(std::move(r));
}

// Goes by the extension alone and does not open the file.
std::string mimeTypeForPath(const std::string& path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory, so "/a.b/shot" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) {
    return "application/octet-stream";
  }
  const std::string ext = base::ToLowerASCII(path.substr(dot));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

// Holds the whole file and its base64 text in memory, the latter about a third larger.
base::Result<std::string> imageDataURI(const std::string& path) {
  auto data = base::ReadWholeFile(path);
  if (!data) return base::Fail(data.error());
  return "data:" + mimeTypeForPath(path) + ";base64," + base::EncodeBase64(*data);
}

// Puts the metadata and a way back to screen coordinates into words. The manual formula first
// undoes the shrinking, then the capture scale: with offset 100, original width 3000, delivered
// width 1500 and original scale 2, image_x 750 gives 100 + 750 * 3000 / 1500 / 2 = 850.
std::string captureInstructionText(const CaptureResult& in) {
  const CaptureResult r = normalizeCaptureResult(in);
  std::string text = fmt::format(
      "{}\n\nCapture metadata:\n- path: {}\n- screen offset: ({}, {})\n- delivered scale: "
      "x={:.4f}, y={:.4f} image pixels per screen coordinate\n- original size: {}x{}\n- delivered "
      "size: {}x{}\n- original scale: x={:.4f}, y={:.4f} image pixels per screen coordinate\n\nTo "
      "translate a point (image_x, image_y) from this delivered image to screen coordinates:\n- "
      "Call os_translate_image_point with this path and the delivered image coordinates.\n- Or "
      "manually: screen_x = {} + image_x * {} / {} / {:.4f}, screen_y = {} + image_y * {} / {} / "
      "{:.4f}",
      r.Message, r.Path, r.Offset.X, r.Offset.Y, r.DeliveredScale.X, r.DeliveredScale.Y,
      r.OriginalSize.Width, r.OriginalSize.Height, r.DeliveredSize.Width, r.DeliveredSize.Height,
      r.OriginalScale.X, r.OriginalScale.Y, r.Offset.X, r.OriginalSize.Width, r.DeliveredSize.Width,
      r.OriginalScale.X, r.Offset.Y, r.OriginalSize.Height, r.DeliveredSize.Height,
      r.OriginalScale.Y);
  // With an empty message the text would start with blank lines.
  return trimSpace(text);
}

// Keeps ASCII letters, digits, "_" and "-", and turns the rest into "_", so no slash or dot can
// get into a name made from the label. "a b" becomes "a_b", and a two-byte "é" becomes one "_".
std::string sanitizeScreenshotLabel(const std::string& label) {
  std::string out;
  for (size_t i = 0; i < label.size();) {
    const auto c = static_cast<unsigned char>(label[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per code point: a lead byte and the continuation bytes it
    // announces; a stray byte counts alone.
    size_t len = 1;
    if (c >= 0xF0 && c < 0xF8) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    size_t j = 1;
    // Stops at the first byte that is no continuation, so a cut-off sequence does not swallow the
    // ordinary character after it.
    while (j < len && i + j < label.size() &&
           (static_cast<unsigned char>(label[i + j]) & 0xC0) == 0x80) {
      ++j;
    }
    out += '_';
    i += j;
  }
  // Only an empty label gets the default; one made up of replaced characters stays a row of
  // underscores.
  return out.empty() ? "screenshot" : out;
}

}  // namespace vorlan::computeruse
