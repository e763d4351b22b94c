/*
 * Turns a name into a session id component in one pass over its decoded runes, so "--Ab  c!"
 * becomes "ab_c".
 */
#include "context/unicode.h"

#include "base/gostr.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace vorlan::context::internal {

std::string SanitizeSessionComponent(std::string_view name) {
  const std::string lowered = base::TrimSpace(base::ToLowerRunes(name));
  std::string out;
  bool pending_sep = false;
  for (size_t i = 0; i < lowered.size();) {
    size_t size = 0;
    char32_t r = base::DecodeRuneUTF8(lowered, i, &size);
    i += size == 0 ? 1 : size;
    if (base::IsLetterOrDigitRune(r)) {
      // The separator waits for the next kept rune, so leading and trailing runs write nothing.
      if (pending_sep && !out.empty()) out.push_back('_');
      pending_sep = false;
      base::AppendRuneUTF8(out, r);
    } else {
      pending_sep = true;
    }
  }
  return out;
}

}  // namespace vorlan::context::internal
