/*
 * Filters text in a single left-to-right pass, either dropping terminal escape sequences or
 * spelling control bytes out in hex. StripANSI jumps from one ESC to the next and asks
 * SequenceLength how many bytes to skip, where 0 means that no complete sequence starts there.
 */
#include "tools/strip_ansi.h"

namespace vorlan::tools {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the sequence that starts at text[i] (an ESC), or 0.
size_t SequenceLength(std::string_view text, size_t i) {
  if (i + 1 >= text.size()) return 0;
  char kind = text[i + 1];
  size_t j = i + 2;
  if (kind == '[') {
    // Parameters may be absent: for ESC [ m the loop does not run, j stays on the letter and the
    // length is 3.
    while (j < text.size() &&
           ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == '?')) {
      j++;
    }
    return (j < text.size() && IsAsciiLetter(text[j])) ? j + 1 - i : 0;
  }
  if (kind == ']') {
    for (; j < text.size() && text[j] != '\n'; j++) {
      if (text[j] == kBel) return j + 1 - i;
    }
    return 0;
  }
  if (kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // The terminator is two bytes, so the bound keeps text[j + 1] inside the text.
    for (; j + 1 < text.size() && text[j] != '\n'; j++) {
      if (text[j] == kEsc && text[j + 1] == '\\') return j + 2 - i;
    }
    return 0;
  }
  return 0;
}

}  // namespace

std::string StripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t esc = text.find(kEsc, i);
    if (esc == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, esc - i));
    size_t n = SequenceLength(text, esc);
    // Only the ESC is stepped over, so a complete sequence later in the rejected text is still
    // found.
    if (n == 0) {
      out += kEsc;
      i = esc + 1;
    } else {
      i = esc + n;
    }
  }
  return out;
}

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a signed char from 0x80 up would be negative and pass the c < 0x20 test.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vorlan::tools
