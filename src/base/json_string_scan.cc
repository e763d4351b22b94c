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

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Moves i past the string literal that opens there; false when it is
// malformed or unterminated.
bool SkipString(std::string_view s, size_t& i) {
  for (++i; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"') {
      ++i;
      return true;
    }
    if (b < 0x20) return false;
    if (b != '\\') continue;
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (i + 4 >= s.size()) return false;
        for (size_t k = 1; k <= 4; ++k) {
          if (!IsHex(s[i + k])) return false;
        }
        i += 4;
        break;
      default:
        return false;
    }
  }
  return false;
}

// Moves i past the number or literal that starts there.
bool SkipScalar(std::string_view s, size_t& i) {
  for (std::string_view word : {"true", "false", "null"}) {
    if (s[i] == word[0]) {
      if (s.substr(i, word.size()) != word) return false;
      i += word.size();
      return true;
    }
  }
  auto at = [&](size_t k) { return k < s.size() ? s[k] : '\0'; };
  if (at(i) == '-') ++i;
  if (at(i) == '0') {
    ++i;
  } else if (IsDigit(at(i))) {
    while (IsDigit(at(i))) ++i;
  } else {
    return false;
  }
  if (at(i) == '.') {
    if (!IsDigit(at(++i))) return false;
    while (IsDigit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!IsDigit(at(i))) return false;
    while (IsDigit(at(i))) ++i;
  }
  return true;
}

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

size_t SkipJSONSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsJSONSpace(text[pos])) ++pos;
  return pos;
}

bool SkipJSONValue(std::string_view text, size_t& pos, int max_depth) {
  // The open containers, innermost last: '{' or '['.
  std::string open;
  size_t i = pos;
  const size_t n = text.size();
  // At a member of an object: its key, the colon and the white space
  // around them.
  auto key = [&] {
    if (i >= n || text[i] != '"' || !SkipString(text, i)) return false;
    i = SkipJSONSpace(text, i);
    if (i >= n || text[i] != ':') return false;
    i = SkipJSONSpace(text, i + 1);
    return true;
  };
  for (;;) {
    // A value starts at i.
    if (i >= n) return false;
    const char c = text[i];
    if (c == '{' || c == '[') {
      if (static_cast<int>(open.size()) >= max_depth) return false;
      i = SkipJSONSpace(text, i + 1);
      if (i < n && text[i] == (c == '{' ? '}' : ']')) {
        ++i;  // empty; a value ended
      } else {
        open.push_back(c);
        if (c == '{' && !key()) return false;
        continue;
      }
    } else if (!(c == '"' ? SkipString(text, i) : SkipScalar(text, i))) {
      return false;
    }
    // A value ended at i: close what it ends, or go on to the next one.
    for (;;) {
      if (open.empty()) {
        pos = i;
        return true;
      }
      i = SkipJSONSpace(text, i);
      if (i >= n) return false;
      const bool object = open.back() == '{';
      if (text[i] == (object ? '}' : ']')) {
        open.pop_back();
        ++i;
        continue;
      }
      if (text[i] != ',') return false;
      i = SkipJSONSpace(text, i + 1);
      if (object && !key()) return false;
      break;
    }
  }
}

}  // namespace vorlan::base
