#include "base/json_string_scan.h"

#include "base/utf8.h"

namespace vorlan::base {

namespace {

// plain[b]: a byte that stands for itself inside a string (not the quote,
// the backslash, a control byte, or a byte of a multi-byte sequence).
struct plainTable {
  bool plain[256] = {};
  constexpr plainTable() {
    for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  }
};
constexpr plainTable kPlain;

}  // namespace

bool ScanPlainJSONString(std::string_view text, size_t& pos, std::string* out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  size_t i = pos + 1;
  const size_t first = i;
  size_t run = i;
  bool nonASCII = false;
  auto flush = [&] {
    if (out != nullptr) out->append(text.data() + run, i - run);
  };
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (kPlain.plain[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      nonASCII = true;
      ++i;
      continue;
    }
    if (b == '"') {
      // Invalid UTF-8 is repaired by the parser, byte by byte: leave it to it.
      if (nonASCII && !ValidUTF8(text.substr(first, i - first))) return false;
      flush();
      pos = i + 1;
      return true;
    }
    if (b != '\\') return false;  // a control byte
    flush();
    if (i + 1 >= text.size()) return false;
    char decoded;
    switch (text[i + 1]) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      default:
        return false;  // \u and anything unknown: the parser decides
    }
    if (out != nullptr) out->push_back(decoded);
    i += 2;
    run = i;
  }
  return false;
}

}  // namespace vorlan::base
