#include "base/utf8.h"

namespace vorlan::base {
namespace {

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Go's decoder: the first byte fixes the length and the allowed range of the
// second byte, which is what rules out overlong forms, surrogates and runes
// above U+10FFFF without decoding first.
char32_t DecodeRuneUTF8(std::string_view s, size_t i, size_t* size) {
  const size_t n = s.size();
  if (i >= n) {
    *size = 0;
    return kRuneError;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t avail = n - i;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) {
    *size = 1;
    return c0;
  }
  *size = 1;
  if (c0 < 0xC2 || c0 > 0xF4) return kRuneError;
  if (c0 < 0xE0) {
    if (avail < 2 || !IsCont(p[1])) return kRuneError;
    *size = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 == 0xE0) lo = 0xA0;
  else if (c0 == 0xED) hi = 0x9F;
  else if (c0 == 0xF0) lo = 0x90;
  else if (c0 == 0xF4) hi = 0x8F;
  if (avail < 2 || p[1] < lo || p[1] > hi) return kRuneError;
  if (c0 < 0xF0) {
    if (avail < 3 || !IsCont(p[2])) return kRuneError;
    *size = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (avail < 4 || !IsCont(p[2]) || !IsCont(p[3])) return kRuneError;
  *size = 4;
  return (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

void AppendRuneUTF8(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Runs of ASCII are the common case; skip them eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size;
    if (DecodeRuneUTF8(s, i, &size) == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, start = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size;
    if (DecodeRuneUTF8(s, i, &size) == kRuneError && size == 1) {
      out.append(s.substr(start, i - start));
      out.append("\xEF\xBF\xBD");
      ++i;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.substr(start));
  return out;
}

size_t CutIndexUTF8(std::string_view s, size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  // Only a cut that lands inside a valid sequence must move back; the lead
  // byte of such a sequence is at most three bytes before the cut.
  for (size_t back = 0; back < 4 && back <= max_bytes; ++back) {
    const size_t j = max_bytes - back;
    if (IsCont(static_cast<unsigned char>(s[j]))) continue;
    size_t size;
    DecodeRuneUTF8(s, j, &size);
    return j + size > max_bytes ? j : max_bytes;
  }
  return max_bytes;
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  return s.substr(0, CutIndexUTF8(s, max_bytes));
}

}  // namespace vorlan::base
