// Image files for the desktop-automation library: Reader loads PNG, JPEG
// and GIF files (recognised by their first bytes, not their names) into the
// library's raw image, 8-bit BGRA at pixel density 1 with the path as its
// ID; Writer stores a raw image as PNG, and only to paths whose extension
// is ".png" in any letter case. A refused path or an image whose pixels do
// not convert leaves the file system untouched.
//
// Threads: none; Reader and Writer hold no state and may be used from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "glimt/provider/provider.h"
#include "glimt/shared/shared.h"

namespace vorlan::glimt::imageio {

// "image format unsupported": Store's error for a path that is not .png,
// wrapped as "image format unsupported: <path>".
extern const base::Error kErrImageFormatUnsupported;

class Reader final : public provider::ImageReader {
 public:
  base::Result<shared::Image> Load(const base::Context& ctx, const std::string& path) override;
};

class Writer final : public provider::ImageWriter {
 public:
  base::Result<void> Store(const base::Context& ctx,
                           const provider::ImageWriterParameters& parameters) override;
};

// The colour of the pixel at byte `offset`, in the checks' order: the data's
// length, the channel count (3 or 4), the colour mode.
base::Result<shared::RGBA> decodePixel(const std::vector<uint8_t>& data, int64_t offset,
                                       int64_t channels, shared::ColorMode mode);
// The image as 8-bit non-premultiplied RGBA rows of Width x 4 bytes; row
// padding (ByteWidth beyond Width x Channels) is skipped.
base::Result<std::vector<uint8_t>> encodeImage(const shared::Image& image);
// The path's extension from its last dot, when no slash follows it; else "".
std::string extensionOf(const std::string& path);

}  // namespace vorlan::glimt::imageio
