#include "context/unicode.h"

#include <utf8proc.h>

#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::context::internal {

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    char32_t r = base::DecodeRuneUTF8(s, i, &size);
    base::AppendRuneUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += size == 0 ? 1 : size;
  }
  return out;
}

namespace {

bool KeepRune(char32_t r) {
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

}  // namespace

std::string SanitizeSessionComponent(std::string_view name) {
  const std::string lowered = base::TrimSpace(ToLower(name));
  std::string out;
  bool pending_sep = false;
  for (size_t i = 0; i < lowered.size();) {
    size_t size = 0;
    char32_t r = base::DecodeRuneUTF8(lowered, i, &size);
    i += size == 0 ? 1 : size;
    if (KeepRune(r)) {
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
