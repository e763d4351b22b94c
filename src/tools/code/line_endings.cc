#include "tools/code/code.h"

namespace vorlan::tools::code {
namespace {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (;;) {
    size_t j = text.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(text, i, j - i);
    out.append(to);
    i = j + from.size();
  }
  out.append(text, i);
  return out;
}

}  // namespace

std::string detectLineEnding(std::string_view text) {
  // A majority rule, so that a CRLF file with a stray LF break, or with empty
  // lines, still counts as CRLF.
  size_t crlf = 0;
  size_t lf = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (i > 0 && text[i - 1] == '\r') {
      ++crlf;
    } else {
      ++lf;
    }
  }
  return crlf > lf ? "\r\n" : "\n";
}

std::string normalizeNewlinesToLF(std::string_view text) {
  std::string out = ReplaceAll(text, "\r\n", "\n");
  out = ReplaceAll(out, "\n\r", "\n");
  return ReplaceAll(out, "\r", "\n");
}

std::string normalizeNewlinesToLineEnding(std::string_view text, std::string_view ending) {
  std::string lf = normalizeNewlinesToLF(text);
  if (ending != "\r\n") return lf;
  return ReplaceAll(lf, "\n", "\r\n");
}

}  // namespace vorlan::tools::code
