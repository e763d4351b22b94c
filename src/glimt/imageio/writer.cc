/*
 * Turns an in-memory image into an RGBA PNG file on disk. Store first checks the context and the
 * path's extension, then has encodeImage build a packed raster by calling decodePixel for every
 * pixel. The destination is opened only once that has worked, so a wrong extension or malformed
 * pixel data leaves an existing file as it was. libpng then writes the raster through a stdio
 * stream.
 */
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/gostr.h"
#include "glimt/imageio/imageio.h"

namespace vorlan::glimt::imageio {

const base::Error kErrImageFormatUnsupported("image format unsupported");

// The suffix from the last dot, dot included. A slash after that dot means it belongs to a
// directory: "a.b/shot" gives "", while "a/shot.PNG" gives ".PNG".
std::string extensionOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  return path.substr(dot);
}

base::Result<shared::RGBA> decodePixel(const std::vector<uint8_t>& data, int64_t offset,
                                       int64_t channels, shared::ColorMode mode) {
  // The length test runs before the channel count is judged, so a short buffer is reported as
  // short even when its count is also unsupported.
  if (offset < 0 || channels < 0 || offset + channels > static_cast<int64_t>(data.size())) {
    return base::Fail(base::Error::Format("image data too short for channels={} at offset={}",
                                          channels, offset));
  }
  if (channels != 3 && channels != 4) {
    return base::Fail(base::Error::Format("unsupported image channels: {}", channels));
  }
  if (mode != shared::ColorMode::BGR && mode != shared::ColorMode::RGB) {
    return base::Fail(base::Error::Format("unsupported color mode: {}", shared::String(mode)));
  }
  const uint8_t* p = data.data() + offset;
  // Three-channel data has no alpha byte; p[3] would be the next pixel's first byte, or lie past
  // the end for the last pixel.
  const uint8_t a = channels == 4 ? p[3] : 255;
  if (mode == shared::ColorMode::BGR) return shared::RGBA{p[2], p[1], p[0], a};
  return shared::RGBA{p[0], p[1], p[2], a};
}

base::Result<std::vector<uint8_t>> encodeImage(const shared::Image& image) {
  if (image.Width < 0 || image.Height < 0) {
    return base::Fail(base::Error::Format("invalid image size {}x{}", image.Width, image.Height));
  }
  // A ByteWidth of 0 means rows without padding: width 5 with 3 channels gives 15 bytes. A
  // ByteWidth of 16 for the same image skips one padding byte per row.
  const int64_t stride = image.ByteWidth != 0 ? image.ByteWidth : image.Width * image.Channels;
  std::vector<uint8_t> raster;
  raster.reserve(static_cast<size_t>(image.Width * image.Height * 4));
  for (int64_t y = 0; y < image.Height; ++y) {
    for (int64_t x = 0; x < image.Width; ++x) {
      auto c = decodePixel(image.Data, y * stride + x * image.Channels, image.Channels,
                           image.ColorMode);
      if (!c) return base::Fail(c.error());
      raster.insert(raster.end(), {c->R, c->G, c->B, c->A});
    }
  }
  return raster;
}

base::Result<void> Writer::Store(const base::Context& ctx,
                                 const provider::ImageWriterParameters& parameters) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  const std::string& path = parameters.Path;
  if (base::ToLowerASCII(extensionOf(path)) != ".png") {
    return base::Fail(base::Error::Wrapped(
        fmt::format("{}: {}", kErrImageFormatUnsupported.Message(), path),
        kErrImageFormatUnsupported));
  }
  auto raster = encodeImage(parameters.Image);
  if (!raster) return base::Fail(raster.error());
  const shared::Image& image = parameters.Image;
  // Capping the width at a quarter of INT32_MAX keeps the row stride below, Width * 4, within a
  // signed 32-bit value.
  if (image.Width <= 0 || image.Height <= 0 || image.Width > INT32_MAX / 4 ||
      image.Height > INT32_MAX) {
    // libpng cannot write an empty or oversized raster.
    return base::Fail(base::Error::Format("png: invalid format: invalid image size: {}x{}",
                                          image.Width, image.Height));
  }
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    // close can overwrite errno, so the reason fdopen failed is kept first. The descriptor still
    // belongs to this function here; after a successful fdopen, fclose closes it.
    const int saved = errno;
    close(fd);
    return base::Fail(base::Error::FromErrno(saved, "open", path));
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.Width);
  png.height = static_cast<png_uint_32>(image.Height);
  png.format = PNG_FORMAT_RGBA;
  const int ok = png_image_write_to_stdio(&png, file, 0, raster->data(),
                                          static_cast<png_int_32>(image.Width * 4), nullptr);
  std::string message = ok ? std::string() : std::string("png: ") + png.message;
  png_image_free(&png);
  // Flushing separately makes a failed write, such as on a full disk, visible before fclose, and
  // errno is taken before fclose can change it.
  const int flush_errno = fflush(file) == 0 ? 0 : errno;
  fclose(file);  // a failure to close is not reported
  if (!ok) return base::Fail(base::Error(message));
  if (flush_errno != 0) return base::Fail(base::Error::FromErrno(flush_errno, "write", path));
  return base::Ok();
}

}  // namespace vorlan::glimt::imageio
