// Fitting a browser capture into the model's screenshot budget: the PNG the
// browser hands over is decoded once, then re-encoded as JPEG at falling
// quality and shrinking size (nearest-neighbour resizing from the decoded
// capture every time) until its base64 text fits.
//
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::tools::browser {

inline constexpr std::size_t kScreenshotBudget = 45000;

// 8-bit RGBA, rows top to bottom, no padding.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

// PNG through libpng; bytes that are no PNG are tried as JPEG, and when that
// fails too the PNG decoder's error is the answer.
base::Result<RGBAImage> DecodeImage(std::string_view bytes);

// A new image of the target size (a size below 1 in either direction makes
// both 1); source indices floor(x * srcW / dstW), limited to the last one.
RGBAImage DownscaleNearest(const RGBAImage& src, int width, int height);

// libjpeg-turbo at quality 1..100; the alpha channel is dropped.
base::Result<std::string> EncodeJPEG(const RGBAImage& img, int quality);

// Tries scale 1, then x0.75 each time, with quality 85 lowered by 10 while
// above 40 (8 tries), then 0.3 of the size at quality 35. Errors: the
// decoder's, "invalid image size", the encoder's, "screenshot too large after
// downscaling (<n> chars)".
base::Result<std::string> DownscaleAndEncodeJPEGBase64(std::string_view bytes, std::size_t budget);

}  // namespace vorlan::tools::browser
