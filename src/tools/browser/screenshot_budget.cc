#include "tools/browser/screenshot_budget.h"

#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>

#include "base/base64.h"

namespace vorlan::tools::browser {
namespace {

base::Result<RGBAImage> decodePNG(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string msg = image.message;
    png_image_free(&image);
    return base::Fail("png: {}", msg);
  }
  image.format = PNG_FORMAT_RGBA;
  if (image.width == 0 || image.height == 0 || image.width > 1u << 15 || image.height > 1u << 17) {
    png_image_free(&image);
    return base::Fail("png: unsupported image size {}x{}", image.width, image.height);
  }
  RGBAImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return base::Fail("png: {}", msg);
  }
  return out;
}

// libjpeg reports fatal errors through error_exit; it returns here by longjmp,
// so the functions that set the jump point keep only plain C state.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpegSilence(j_common_ptr, int) {}

// Returns false with err->message set on failure. out is filled by libjpeg's
// malloc'd buffer; the caller frees it.
bool decodeJPEGRaw(const unsigned char* data, unsigned long size, unsigned char** out, int* w, int* h,
                   JpegError* err) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpegErrorExit;
  err->mgr.emit_message = jpegSilence;
  *out = nullptr;
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::free(*out);
    *out = nullptr;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_width == 0 || cinfo.output_height == 0 || cinfo.output_width > (1u << 15) ||
      cinfo.output_height > (1u << 17)) {
    std::snprintf(err->message, sizeof err->message, "unsupported image size");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  *w = static_cast<int>(cinfo.output_width);
  *h = static_cast<int>(cinfo.output_height);
  const size_t stride = static_cast<size_t>(*w) * 4;
  *out = static_cast<unsigned char*>(std::malloc(stride * static_cast<size_t>(*h)));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = *out + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool encodeJPEGRaw(const unsigned char* rgba, int w, int h, int quality, unsigned char** out, unsigned long* size,
                   JpegError* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpegErrorExit;
  err->mgr.emit_message = jpegSilence;
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(w) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgba) + stride * cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

base::Result<std::string> encodeBase64JPEG(const RGBAImage& src, int width, int height, int quality) {
  RGBAImage resized = DownscaleNearest(src, width, height);
  auto jpeg = EncodeJPEG(resized, quality);
  if (!jpeg) return base::Fail(jpeg.error());
  return base::EncodeBase64(*jpeg);
}

}  // namespace

base::Result<RGBAImage> DecodeImage(std::string_view bytes) {
  auto png = decodePNG(bytes);
  if (png) return png;
  JpegError err;
  unsigned char* raw = nullptr;
  int w = 0;
  int h = 0;
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 &&
      decodeJPEGRaw(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &raw, &w, &h, &err)) {
    RGBAImage out;
    out.width = w;
    out.height = h;
    out.pixels.assign(raw, raw + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    std::free(raw);
    return out;
  }
  return png;
}

RGBAImage DownscaleNearest(const RGBAImage& src, int width, int height) {
  if (width < 1 || height < 1) {
    width = 1;
    height = 1;
  }
  RGBAImage dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  if (src.width <= 0 || src.height <= 0) return dst;
  std::vector<int> cols(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) {
    int sx = static_cast<int>(std::floor(static_cast<double>(x) * src.width / width));
    cols[static_cast<size_t>(x)] = std::min(sx, src.width - 1);
  }
  const auto* in = reinterpret_cast<const uint32_t*>(src.pixels.data());
  auto* out = reinterpret_cast<uint32_t*>(dst.pixels.data());
  for (int y = 0; y < height; ++y) {
    int sy = std::min(static_cast<int>(std::floor(static_cast<double>(y) * src.height / height)), src.height - 1);
    const uint32_t* row = in + static_cast<size_t>(sy) * static_cast<size_t>(src.width);
    uint32_t* o = out + static_cast<size_t>(y) * static_cast<size_t>(width);
    for (int x = 0; x < width; ++x) o[x] = row[cols[static_cast<size_t>(x)]];
  }
  return dst;
}

base::Result<std::string> EncodeJPEG(const RGBAImage& img, int quality) {
  if (img.width <= 0 || img.height <= 0 ||
      img.pixels.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4) {
    return base::Fail("jpeg: invalid image");
  }
  JpegError err;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok = encodeJPEGRaw(img.pixels.data(), img.width, img.height, std::clamp(quality, 1, 100), &out, &size,
                                &err);
  std::string bytes;
  if (ok) bytes.assign(reinterpret_cast<const char*>(out), size);
  std::free(out);
  if (!ok) return base::Fail("jpeg: {}", err.message);
  return bytes;
}

base::Result<std::string> DownscaleAndEncodeJPEGBase64(std::string_view bytes, std::size_t budget) {
  auto decoded = DecodeImage(bytes);
  if (!decoded) return base::Fail(decoded.error());
  const RGBAImage& img = *decoded;
  if (img.width <= 0 || img.height <= 0) return base::Fail("invalid image size");
  double scale = 1.0;
  int quality = 85;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int w = std::max(1, static_cast<int>(std::round(img.width * scale)));
    int h = std::max(1, static_cast<int>(std::round(img.height * scale)));
    auto text = encodeBase64JPEG(img, w, h, quality);
    if (!text) return text;
    if (text->size() <= budget) return text;
    scale *= 0.75;
    if (quality > 40) quality -= 10;
  }
  int w = std::max(1, static_cast<int>(img.width * 0.3));
  int h = std::max(1, static_cast<int>(img.height * 0.3));
  auto text = encodeBase64JPEG(img, w, h, 35);
  if (!text) return text;
  if (text->size() <= budget) return text;
  return base::Fail("screenshot too large after downscaling ({} chars)", text->size());
}

}  // namespace vorlan::tools::browser
