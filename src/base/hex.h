// Bytes written as hexadecimal digits, the one encoder of the program.
//
// Two lower-case digits a byte, high nibble first ("\x0f\xa0" is "0fa0"), as
// Go's hex.EncodeToString writes them. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlan::base {

// Writes the 2 * n digits of bytes to out (no terminator) and returns the
// end of what was written; for callers filling a buffer of their own.
inline char* HexEncodeTo(char* out, const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 15];
  }
  return out;
}

inline std::string HexEncode(const unsigned char* bytes, size_t n) {
  std::string out(2 * n, '\0');
  HexEncodeTo(out.data(), bytes, n);
  return out;
}

inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace vorlan::base
