/*
 * Maps and classifies code points with utf8proc, leaving UTF-8 decoding and encoding to
 * base/utf8.h.
 */
#include "base/unicode.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace vorlan::base {

std::string ToLowerRunes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  // The result may differ in length from the input: U+0130 takes two bytes, its lower-case i one.
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    const char32_t r = DecodeRuneUTF8(s, i, &size);
    AppendRuneUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    // A size of 0 still moves on one byte, or the loop would never end.
    i += size == 0 ? 1 : size;
  }
  return out;
}

bool IsLetterOrDigitRune(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace vorlan::base
