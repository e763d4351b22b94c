#include "agent/session_title.h"

#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::agent {
namespace {

// Byte offset just past the first n code points of s (invalid bytes count as
// one each), or s.size() when s is shorter.
size_t prefixBytes(std::string_view s, int n) {
  size_t i = 0;
  for (int count = 0; count < n && i < s.size(); ++count) {
    size_t size = 0;
    base::DecodeRuneUTF8(s, i, &size);
    i += size == 0 ? 1 : size;
  }
  return i;
}

}  // namespace

std::string truncateTitle(std::string_view text, int maxChars) {
  std::string t = base::TrimSpace(text);
  if (t.empty() || maxChars <= 0) return "";
  if (prefixBytes(t, maxChars) == t.size()) return t;
  if (maxChars == 1) return t.substr(0, prefixBytes(t, 1));
  std::string out = base::TrimSpace(std::string_view(t).substr(0, prefixBytes(t, maxChars - 1)));
  out += "\u2026";
  return out;
}

}  // namespace vorlan::agent
