// jpeglib.h needs FILE declared first.
#include <cstdio>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "glimt/imageio/imageio.h"
#include "base/file_io.h"

namespace vorlan::glimt::imageio {
namespace {

// Files are outside data: a header may claim any size, so an image whose
// BGRA copy would pass 1 GiB (16384 x 16384 pixels) is refused before
// anything is allocated for it.
constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 30;

bool tooLarge(uint64_t w, uint64_t h) { return w == 0 || h == 0 || w * h * 4 > kMaxDecodedBytes; }

base::Error tooLargeError(uint64_t w, uint64_t h) {
  return base::Error::Format("image: {}x{} is empty or larger than the decoder accepts", w, h);
}

struct decodedImage {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> bgra;  // width x height x 4
};

base::Result<decodedImage> decodePNG(const std::vector<uint8_t>& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    std::string m = std::string("png: ") + png.message;
    png_image_free(&png);
    return base::Fail(base::Error(m));
  }
  png.format = PNG_FORMAT_BGRA;
  if (tooLarge(png.width, png.height)) {
    png_image_free(&png);
    return base::Fail(tooLargeError(png.width, png.height));
  }
  decodedImage out;
  out.width = png.width;
  out.height = png.height;
  out.bgra.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.bgra.data(), 0, nullptr)) {
    std::string m = std::string("png: ") + png.message;
    png_image_free(&png);
    return base::Fail(base::Error(m));
  }
  png_image_free(&png);
  return out;
}

struct jpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;
};

// Warnings are not printed; a file that ends early (which the library
// would fill with grey) is remembered and fails the decode.
void jpegEmitMessage(j_common_ptr info, int level) {
  auto* err = reinterpret_cast<jpegErrorManager*>(info->err);
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) err->truncated = true;
}

void jpegErrorExit(j_common_ptr info) {
  auto* err = reinterpret_cast<jpegErrorManager*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// No C++ object with a destructor lives between setjmp and longjmp here.
bool decodeJPEGInto(const std::vector<uint8_t>& bytes, decodedImage& out, char* message,
                    bool& too_large) {
  jpeg_decompress_struct info;
  jpegErrorManager err;
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = jpegErrorExit;
  err.base.emit_message = jpegEmitMessage;
  err.message[0] = '\0';
  err.truncated = false;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    std::strncpy(message, err.message, JMSG_LENGTH_MAX);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_BGRA;
  jpeg_calc_output_dimensions(&info);
  if (tooLarge(info.output_width, info.output_height)) {
    out.width = info.output_width;
    out.height = info.output_height;
    too_large = true;
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.bgra.resize(static_cast<size_t>(out.width * out.height * 4));
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.bgra.data() + static_cast<size_t>(info.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  if (err.truncated) {
    std::strncpy(message, "unexpected EOF", JMSG_LENGTH_MAX);
    return false;
  }
  return true;
}

base::Result<decodedImage> decodeJPEG(const std::vector<uint8_t>& bytes) {
  decodedImage out;
  char message[JMSG_LENGTH_MAX] = {};
  bool too_large = false;
  if (!decodeJPEGInto(bytes, out, message, too_large)) {
    if (too_large) {
      return base::Fail(tooLargeError(static_cast<uint64_t>(out.width), static_cast<uint64_t>(out.height)));
    }
    return base::Fail(base::Error(std::string("jpeg: ") + message));
  }
  return out;
}

struct gifSource {
  const std::vector<uint8_t>* bytes;
  size_t at = 0;
};

int gifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<gifSource*>(gif->UserData);
  const size_t left = src->bytes->size() - src->at;
  const size_t take = std::min(left, static_cast<size_t>(n));
  std::memcpy(buf, src->bytes->data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

// The first frame, as Go's image.Decode gives it: the frame's own size, its
// palette (or the global one), the transparent index as all zero.
base::Result<decodedImage> decodeGIF(const std::vector<uint8_t>& bytes) {
  gifSource src{&bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gifRead, &error);
  if (gif == nullptr) return base::Fail(base::Error(std::string("gif: ") + GifErrorString(error)));
  struct closer {
    GifFileType* g;
    ~closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } close_gif{gif};
  // A failed read leaves its last frame incomplete: the first frame counts
  // only when the read succeeded or went past it.
  if (DGifSlurp(gif) != GIF_OK && gif->ImageCount < 2) {
    return base::Fail(base::Error(std::string("gif: ") + GifErrorString(gif->Error)));
  }
  if (gif->ImageCount < 1 || gif->SavedImages[0].RasterBits == nullptr) {
    return base::Fail(base::Error("gif: no frames"));
  }
  const SavedImage& frame = gif->SavedImages[0];
  const ColorMapObject* map =
      frame.ImageDesc.ColorMap != nullptr ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (map == nullptr) return base::Fail(base::Error("gif: no color table"));
  int transparent = NO_TRANSPARENT_COLOR;
  GraphicsControlBlock gcb;
  if (DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  if (frame.ImageDesc.Width <= 0 || frame.ImageDesc.Height <= 0 ||
      tooLarge(static_cast<uint64_t>(frame.ImageDesc.Width),
               static_cast<uint64_t>(frame.ImageDesc.Height))) {
    return base::Fail(tooLargeError(static_cast<uint64_t>(std::max(frame.ImageDesc.Width, 0)),
                                    static_cast<uint64_t>(std::max(frame.ImageDesc.Height, 0))));
  }
  decodedImage out;
  out.width = frame.ImageDesc.Width;
  out.height = frame.ImageDesc.Height;
  out.bgra.resize(static_cast<size_t>(out.width * out.height * 4));
  for (int64_t i = 0; i < out.width * out.height; ++i) {
    const int index = frame.RasterBits[i];
    uint8_t* p = out.bgra.data() + i * 4;
    if (index == transparent) continue;  // stays 0, 0, 0, 0
    if (index >= map->ColorCount) return base::Fail(base::Error("gif: invalid pixel value"));
    const GifColorType& c = map->Colors[index];
    p[0] = c.Blue;
    p[1] = c.Green;
    p[2] = c.Red;
    p[3] = 255;
  }
  return out;
}

}  // namespace

base::Result<shared::Image> Reader::Load(const base::Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto text = base::ReadWholeFile(path);
  if (!text) return base::Fail(text.error());
  std::vector<uint8_t> bytes(text->begin(), text->end());
  auto starts = [&](std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
  };
  base::Result<decodedImage> decoded = base::Fail(base::Error("image: unknown format"));
  if (starts("\x89PNG\r\n\x1a\n")) {
    decoded = decodePNG(bytes);
  } else if (starts("\xff\xd8")) {
    decoded = decodeJPEG(bytes);
  } else if (starts("GIF87a") || starts("GIF89a")) {
    decoded = decodeGIF(bytes);
  }
  if (!decoded) return base::Fail(decoded.error());
  shared::Image image;
  image.Width = decoded->width;
  image.Height = decoded->height;
  image.Data = std::move(decoded->bgra);
  image.Channels = 4;
  image.BitsPerPixel = 32;
  image.ByteWidth = 4 * decoded->width;
  image.ColorMode = shared::ColorMode::BGR;
  image.PixelDensity = {1, 1};
  image.ID = path;
  return image;
}

}  // namespace vorlan::glimt::imageio
