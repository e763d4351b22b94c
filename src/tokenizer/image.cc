// Image token estimates from a data URL's pixel size. Only the header is
// read: PNG's IHDR, a JPEG frame header (baseline, extended or progressive)
// or GIF's logical screen; anything else estimates 0.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/gostr.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::tokenizer {
namespace {

struct Size {
  long long w, h;
};

// The first byte is widened before its shift because, as a plain int, 0x89 shifted left by 24
// would not fit. These readers check no length, so callers must.
uint32_t BE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t BE16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint16_t LE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::optional<Size> PngSize(std::string_view d) {
  static constexpr unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Signature 8, chunk length and type 8, IHDR data 13: with 29 bytes present, the height's last
  // byte at offset 23 is in bounds. The checksum after them is not compared.
  if (d.size() < 8 + 8 + 13) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  for (int i = 0; i < 8; ++i) {
    if (p[i] != kSig[i]) return std::nullopt;
  }
  if (BE32(p + 8) != 13 || std::string_view(d.data() + 12, 4) != "IHDR") return std::nullopt;
  const uint32_t w = BE32(p + 16), h = BE32(p + 20);
  if (w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  return Size{w, h};
}

// At the top of each pass i is where the next 0xFF must stand; once the marker byte is read, i is
// at the segment's length field.
std::optional<Size> JpegSize(std::string_view d) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  const std::size_t n = d.size();
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 1 < n) {
    if (p[i] != 0xFF) return std::nullopt;
    std::size_t j = i + 1;
    while (j < n && p[j] == 0xFF) ++j;  // fill bytes
    if (j >= n) return std::nullopt;
    const unsigned char marker = p[j];
    i = j + 1;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end or scan before a frame
    if (i + 2 > n) return std::nullopt;
    const std::size_t len = BE16(p + i);
    // The length counts its own two bytes, so less than 2 is malformed and i + len is the next
    // marker.
    if (len < 2 || i + len > n) return std::nullopt;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // Length takes 2 bytes, precision 1, height 2, width 2 and the component count 1. Height
      // comes first, hence offset 5 for the width and 3 for the height.
      if (len < 8) return std::nullopt;
      return Size{BE16(p + i + 5), BE16(p + i + 3)};
    }
    // 0xC4, 0xC8 and 0xCC fall in this range but are not frame headers, so they are skipped by
    // length.
    if (marker >= 0xC3 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return std::nullopt;  // lossless, hierarchical or arithmetic frames are not read
    }
    i += len;
  }
  return std::nullopt;
}

std::optional<Size> GifSize(std::string_view d) {
  if (d.size() < 13) return std::nullopt;
  if (d.substr(0, 6) != "GIF87a" && d.substr(0, 6) != "GIF89a") return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  return Size{LE16(p + 6), LE16(p + 8)};
}

long long RoundHalfAway(double v) { return static_cast<long long>(std::round(v)); }

}  // namespace

// Scales down, never up, until the shorter side is at most 768 and the longer at most 2048, then
// charges 85 for each 512-pixel tile, started tiles included. For 1920x1080 the scale is
// min(0.711, 1.067), giving 1365x768, 3 x 2 tiles and 510 tokens.
std::size_t ImageTokensForSize(long long w, long long h) {
  if (w <= 0 || h <= 0) return 0;
  const double shorter = static_cast<double>(std::min(w, h));
  const double longer = static_cast<double>(std::max(w, h));
  double scale = 1.0;
  if (shorter > 768 || longer > 2048) scale = std::min(768.0 / shorter, 2048.0 / longer);
  long long sw = RoundHalfAway(static_cast<double>(w) * scale);
  long long sh = RoundHalfAway(static_cast<double>(h) * scale);
  // An extreme aspect ratio can round the short side to 0, which would give no tiles at all.
  if (sw < 1) sw = 1;
  if (sh < 1) sh = 1;
  const long long tiles = ((sw + 511) / 512) * ((sh + 511) / 512);
  return static_cast<std::size_t>(85 * tiles);
}

// The format named in the URL is not consulted: the decoded bytes decide which reader answers.
// Every failure on the way gives 0.
std::size_t EstimateImageTokens(std::string_view url) {
  if (!url.starts_with("data:image/")) return 0;
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return 0;
  const std::string payload = base::TrimSpace(url.substr(comma + 1));
  auto bytes = base::DecodeBase64(payload);
  if (!bytes) return 0;
  std::optional<Size> size = PngSize(*bytes);
  if (!size) size = JpegSize(*bytes);
  if (!size) size = GifSize(*bytes);
  if (!size) return 0;
  return ImageTokensForSize(size->w, size->h);
}

}  // namespace vorlan::tokenizer
