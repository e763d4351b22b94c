// The WHATWG UTF-8 decoder's replacement rule, so that our pieces match what
// a JavaScript peer sees after TextDecoder: an ill-formed sequence yields one
// U+FFFD for its maximal valid prefix, and the byte that broke it starts over.
#include <cstring>

#include "tokenizer/bpe.h"

namespace vorlan::tokenizer {
namespace {

// Bytes a sequence with this lead byte takes (0: never a lead), and the
// bounds of its second byte, which exclude overlongs, surrogates and values
// above U+10FFFF.
struct Lead {
  int len;
  unsigned char lo, hi;
};

Lead LeadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the well-formed sequence at s[i], or -k for an ill-formed one
// whose maximal subpart has k bytes (k >= 1).
int SequenceAt(const unsigned char* s, std::size_t n, std::size_t i) {
  const Lead lead = LeadOf(s[i]);
  if (lead.len == 1) return 1;
  if (lead.len == 0) return -1;
  int got = 1;
  for (int k = 1; k < lead.len; ++k) {
    if (i + k >= n) return -got;
    const unsigned char c = s[i + k];
    const unsigned char lo = k == 1 ? lead.lo : 0x80;
    const unsigned char hi = k == 1 ? lead.hi : 0xBF;
    if (c < lo || c > hi) return -got;
    ++got;
  }
  return lead.len;
}

}  // namespace

bool IsValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case; check eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const int len = SequenceAt(s, n, i);
    if (len < 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::string RepairUTF8(std::string_view text) {
  if (IsValidUTF8(text)) return std::string(text);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n + 16);
  std::size_t i = 0;
  while (i < n) {
    const int len = SequenceAt(s, n, i);
    if (len > 0) {
      out.append(text.data() + i, static_cast<std::size_t>(len));
      i += static_cast<std::size_t>(len);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-len);
    }
  }
  return out;
}

}  // namespace vorlan::tokenizer
