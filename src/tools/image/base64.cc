// Standard base64 decoding as Go's StdEncoding reads it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/image/image.h"

namespace vorlan::tools::image {
namespace {

// Builds the reverse table at compile time: 'A' gives 0, '/' gives 63, and bytes outside the
// alphabet give -1. That includes '=', so padding has to be handled before the lookup.
constexpr std::array<int8_t, 256> MakeStdAlphabet() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdAlphabet = MakeStdAlphabet();

base::Error IllegalAt(size_t offset) {
  return base::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

base::Result<std::string> DecodeStdBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Offsets in errors count the bytes as given, line breaks included.
  uint32_t quantum[4];
  size_t have = 0;
  size_t pads = 0;
  size_t i = 0;
  // Returns the next byte that is not a line break, or -2 at the end, a value no byte can have.
  // The offset is set only when a byte is returned.
  auto next = [&](size_t& at) -> int {
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size()) return -2;
    at = i;
    return static_cast<unsigned char>(text[i++]);
  };
  while (true) {
    size_t at = 0;
    int c = next(at);
    if (c == -2) break;
    if (pads > 0) return base::Fail(IllegalAt(at));  // data after the padding
    if (c == '=') {
      // Padding may only fill the last one or two places of a quantum.
      if (have < 2) return base::Fail(IllegalAt(at));
      // Two digits hold one full byte and need "=="; three hold two bytes and need a single '='.
      if (have == 2) {
        size_t at2 = 0;
        int c2 = next(at2);
        if (c2 == -2) return base::Fail(IllegalAt(text.size()));
        if (c2 != '=') return base::Fail(IllegalAt(at2));
        pads = 2;
      } else {
        pads = 1;
      }
      // For "TWE=" the digits are 19, 22 and 4: 19*4 + 1 = 77 ('M'), then 6*16 + 1 = 97 ('a').
      out.push_back(static_cast<char>((quantum[0] << 2) | (quantum[1] >> 4)));
      if (pads == 1) out.push_back(static_cast<char>(((quantum[1] & 0xF) << 4) | (quantum[2] >> 2)));
      // Clearing the count lets the final check pass, and reading on accepts trailing line breaks
      // but refuses other data.
      have = 0;
      continue;
    }
    int8_t v = kStdAlphabet[static_cast<unsigned char>(c)];
    if (v < 0) return base::Fail(IllegalAt(at));
    quantum[have++] = static_cast<uint32_t>(v);
    if (have == 4) {
      // Four 6-bit digits make 24 bits: "TWFu" becomes 0x4D616E, written as "Man".
      uint32_t n = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
      out.push_back(static_cast<char>(n >> 16));
      out.push_back(static_cast<char>((n >> 8) & 0xFF));
      out.push_back(static_cast<char>(n & 0xFF));
      have = 0;
    }
  }
  // Input that stops inside a quantum is refused: "TWE" without its padding fails at offset 3.
  if (have != 0) return base::Fail(IllegalAt(text.size()));
  return out;
}

}  // namespace vorlan::tools::image
