// Test-only: PNGs of random noise (the worst case for JPEG size), made with
// libpng.
#pragma once

#include <png.h>

#include <csetjmp>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vorlan::tools::browser::testpng {

// Each channel is a horizontal gradient plus uniform noise of the given
// amplitude (256: pure noise).
inline std::string NoisePNG(int width, int height, int amplitude = 256, uint32_t seed = 7) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    const int x = static_cast<int>((i / 4) % static_cast<size_t>(width));
    const int base = amplitude >= 256 ? 0 : (x * (256 - amplitude)) / width;
    for (int c = 0; c < 3; ++c) pixels[i + c] = static_cast<uint8_t>(base + static_cast<int>(rng() % amplitude));
    pixels[i + 3] = 255;
  }
  // The classic API, for a fast compression level: noise barely compresses.
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, pixels.data() + static_cast<size_t>(y) * width * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace vorlan::tools::browser::testpng
