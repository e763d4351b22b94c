/*
 * Lower-cases UTF-8 text, byte by byte when it is all ASCII and otherwise one decoded code point
 * at a time.
 */
#include "langmap/lower.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace vorlan::langmap::internal {

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRuneUTF8(s, i, &size);
    base::AppendRuneUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    // Advancing by at least one byte keeps the loop finite if the decoder reports size 0.
    i += size == 0 ? 1 : size;
  }
  return out;
}

}  // namespace vorlan::langmap::internal
