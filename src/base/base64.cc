#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vorlan::base {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> DecodeMap(std::string_view alphabet) {
  std::array<int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return m;
}
constexpr auto kStdDecode = DecodeMap(kStdAlphabet);
constexpr auto kURLDecode = DecodeMap(kURLAlphabet);

bool IsURL(Base64 e) { return e == Base64::kURL || e == Base64::kRawURL; }
bool IsPadded(Base64 e) { return e == Base64::kStd || e == Base64::kURL; }

Error IllegalAt(size_t offset) { return Error::Format("illegal base64 data at input byte {}", offset); }

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes, Base64 encoding) {
  const std::string_view a = IsURL(encoding) ? kURLAlphabet : kStdAlphabet;
  const bool padded = IsPadded(encoding);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // Grown geometrically: a writer appends many small pieces to one text.
  if (const size_t need = out.size() + (n + 2) / 3 * 4; need > out.capacity()) {
    out.reserve(std::max(need, 2 * out.capacity()));
  }
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    const char quantum[4] = {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    out.append(quantum, 4);
  }
  if (const size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) {
      out.push_back(a[(v >> 6) & 63]);
    } else if (padded) {
      out.push_back('=');
    }
    if (padded) out.push_back('=');
  }
}

std::string EncodeBase64(std::string_view bytes, Base64 encoding) {
  std::string out;
  AppendBase64(out, bytes, encoding);
  return out;
}

// Quantum by quantum, as Go's decodeQuantum reads: the offsets in errors,
// odd as some are, are the ones Go reports.
Result<std::string> DecodeBase64(std::string_view src, Base64 encoding) {
  const auto& map = IsURL(encoding) ? kURLDecode : kStdDecode;
  const bool padded = IsPadded(encoding);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 2);
  size_t si = 0;
  for (;;) {
    uint32_t quantum[4] = {0, 0, 0, 0};
    int have = 4;
    bool last = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || padded) return Fail(IllegalAt(si - static_cast<size_t>(j)));
        have = j;
        last = true;
        break;
      }
      const char in = src[si++];
      if (const int8_t v = map[static_cast<unsigned char>(in)]; v >= 0) {
        quantum[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (!padded || in != '=') return Fail(IllegalAt(si - 1));
      // Padding: it may fill only the last one or two places, and ends the text.
      if (j < 2) return Fail(IllegalAt(si - 1));
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Fail(IllegalAt(src.size()));
        if (src[si] != '=') return Fail(IllegalAt(si - 1));
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return Fail(IllegalAt(si));
      have = j;
      last = true;
      break;
    }
    const uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out.push_back(static_cast<char>(v >> 16));
    if (have >= 3) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (have == 4) out.push_back(static_cast<char>(v & 0xFF));
    if (last) return out;
  }
}

}  // namespace vorlan::base
