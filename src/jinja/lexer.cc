/*
 * Splits template source into a flat token list in one left-to-right pass. The main loop
 * alternates between literal text and the tag after it, and hands each tag to a comment, raw or
 * expression scanner that returns where to continue. These scanners share a running line counter
 * that has to move with the newlines they consume, or later errors name the wrong line. Offsets in
 * tokens refer to the copy with normalised line endings, which is returned with them. The first
 * error ends the pass.
 */
#include "jinja/lexer.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "base/utf8.h"
#include "jinja/jinja.h"

namespace vorlan::jinja {
namespace {

using base::Error;
using base::Result;

std::unexpected<Error> SyntaxFail(int line, std::string_view what) {
  return std::unexpected(Error::Wrapped(fmt::format("line {}: {}", line, what), kSyntaxError));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that IsHex accepts. Setting bit 0x20 folds upper case to lower, so 'F'
// becomes 'f' and gives 15.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Length of the whitespace code point at s[i], 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return IsPySpace(c) ? 1 : 0;
  size_t size = 0;
  // U+00A0 is stored as two bytes, so the result for it is 2. A malformed byte counts as no space.
  char32_t r = base::DecodeRuneUTF8(s, i, &size);
  if (r == base::kRuneError && size <= 1) return 0;
  return IsPySpace(r) ? size : 0;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (size_t n = SpaceAt(s, i)) i += n;
  return i;
}

// The end of s once trailing whitespace is cut, as Python's str.rstrip().
size_t RStripEnd(std::string_view s) {
  // Walks forward and remembers the end of the last non-space code point, which avoids searching
  // backwards for where a UTF-8 sequence starts. For "ab \n" the result is 2.
  size_t keep = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n) {
      i += n;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t size = 1;
    if (c >= 0x80) {
      base::DecodeRuneUTF8(s, i, &size);
      // Guarantees progress, since a zero size would loop forever.
      if (size == 0) size = 1;
    }
    i += size;
    keep = i;
  }
  return keep;
}

// Counting '\n' is enough because Lex has already rewritten the other line endings.
int CountLines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// digits with single underscores between groups: (\d+_)*\d+
size_t ScanDigits(std::string_view s, size_t i, bool (*digit)(char)) {
  // Returning i unchanged means no digits. "1_000" is taken whole, while "1__0" and "1_" stop
  // after the 1.
  if (i >= s.size() || !digit(s[i])) return i;
  while (i < s.size() && digit(s[i])) i++;
  while (i + 1 < s.size() && s[i] == '_' && digit(s[i + 1])) {
    i++;
    while (i < s.size() && digit(s[i])) i++;
  }
  return i;
}

// A float literal at s[i] as jinja2 matches it, or 0.
size_t ScanFloat(std::string_view s, size_t i) {
  // After a dot a number is a subscript, so "x.1.5" reads as the integers 1 and 5 with dots
  // between, not as the float 1.5.
  if (i > 0 && s[i - 1] == '.') return 0;
  size_t j = ScanDigits(s, i, IsDigit);
  if (j == i) return 0;
  size_t frac = j;
  if (j + 1 < s.size() && s[j] == '.' && IsDigit(s[j + 1])) frac = ScanDigits(s, j + 1, IsDigit);
  size_t e = frac;
  // An exponent makes a float even without a fraction, as in "1e5". If no digits follow it, "1.5e"
  // still yields "1.5" and the e is left for the next token.
  if (e < s.size() && (s[e] == 'e' || s[e] == 'E')) {
    size_t k = e + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) k++;
    size_t exp_end = ScanDigits(s, k, IsDigit);
    if (exp_end > k) return exp_end - i;
  }
  if (frac > j) return frac - i;
  return 0;
}

bool IsBin(char c) { return c == '0' || c == '1'; }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsHexDigit(char c) { return IsHex(c); }
bool IsZero(char c) { return c == '0'; }

// (_?d)+ after a radix prefix.
size_t ScanRadixDigits(std::string_view s, size_t i, bool (*digit)(char)) {
  // Unlike ScanDigits this accepts an underscore at the start, so "0x_ff" is a valid literal.
  size_t j = i;
  while (true) {
    if (j < s.size() && digit(s[j])) {
      j++;
    } else if (j + 1 < s.size() && s[j] == '_' && digit(s[j + 1])) {
      j += 2;
    } else {
      break;
    }
  }
  return j;
}

// An integer literal at s[i]: its length and base, or length 0.
size_t ScanInteger(std::string_view s, size_t i, int* base) {
  if (i >= s.size() || !IsDigit(s[i])) return 0;
  if (s[i] == '0' && i + 1 < s.size()) {
    char p = static_cast<char>(s[i + 1] | 0x20);
    bool (*digit)(char) = nullptr;
    int b = 0;
    if (p == 'b') digit = IsBin, b = 2;
    if (p == 'o') digit = IsOct, b = 8;
    if (p == 'x') digit = IsHexDigit, b = 16;
    if (digit) {
      size_t j = ScanRadixDigits(s, i + 2, digit);
      // A prefix with no digits falls through to the decimal case: "0x" followed by a space gives
      // the integer 0 and then the name x.
      if (j > i + 2) {
        *base = b;
        return j - i;
      }
    }
  }
  *base = 10;
  if (s[i] != '0') return ScanRadixDigits(s, i + 1, IsDigit) - i;
  // After a leading zero only more zeros belong to the literal, so "007" becomes the integer 00
  // followed by the integer 7.
  return ScanRadixDigits(s, i + 1, IsZero) - i;
}

Result<int64_t> IntegerValue(std::string_view spelled, int base, int line) {
  std::string digits;
  // Skips the two-character prefix of the other bases and drops underscores, at which strtoll
  // would stop.
  for (size_t k = (base == 10 ? 0 : 2); k < spelled.size(); k++) {
    if (spelled[k] != '_') digits += spelled[k];
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure. 9223372036854775807 is the largest literal accepted.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, base);
  if (errno == ERANGE) return SyntaxFail(line, fmt::format("integer literal {} is too large", spelled));
  return static_cast<int64_t>(v);
}

// The body of a string literal decoded as jinja2 does: every non-ASCII code
// point is first written as a backslash escape, then the whole text goes
// through Python's unicode-escape codec.
Result<std::string> DecodeString(std::string_view body, int line) {
  // The first pass has a visible effect when a backslash precedes a non-ASCII character. A
  // backslash and é become two backslashes and "xe9"; the second pass then reads an escaped
  // backslash, so the value is the four characters \xe9 and not é.
  std::string ascii;
  ascii.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c < 0x80) {
      ascii += static_cast<char>(c);
      i++;
      continue;
    }
    size_t size = 0;
    char32_t r = base::DecodeRuneUTF8(body, i, &size);
    if (size == 0) size = 1;
    if (r < 0x100) {
      ascii += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      ascii += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      ascii += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
    i += size;
  }

  std::string out;
  out.reserve(ascii.size());
  for (size_t i = 0; i < ascii.size();) {
    char c = ascii[i];
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    if (i + 1 >= ascii.size()) return SyntaxFail(line, "\\ at end of string");
    char e = ascii[i + 1];
    i += 2;
    switch (e) {
      // A backslash at the end of a line joins it to the next; neither character reaches the
      // value.
      case '\n': break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t want = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        char32_t r = 0;
        for (size_t k = 0; k < want; k++) {
          if (i + k >= ascii.size() || !IsHex(ascii[i + k])) {
            return SyntaxFail(line, fmt::format("truncated \\{} escape", e));
          }
          // Eight hex digits just fill 32 bits, so the value cannot overflow before the range
          // check below.
          r = r * 16 + HexValue(ascii[i + k]);
        }
        i += want;
        if (r > 0x10FFFF) return SyntaxFail(line, "illegal Unicode character");
        if (r >= 0xD800 && r <= 0xDFFF) return SyntaxFail(line, "surrogate escape in string literal");
        base::AppendRuneUTF8(out, r);
        break;
      }
      case 'N':
        return SyntaxFail(line, "named Unicode escapes are not supported");
      default:
        if (IsOct(e)) {
          char32_t r = e - '0';
          // Reads at most two more digits: "\101" gives 1*64 + 0*8 + 1 = 65, the letter A, and
          // "\18" gives code point 1 followed by a plain 8.
          for (int k = 0; k < 2 && i < ascii.size() && IsOct(ascii[i]); k++, i++) {
            r = r * 8 + (ascii[i] - '0');
          }
          base::AppendRuneUTF8(out, r);
        } else {
          // An unknown escape keeps its backslash, so "\d" stays two characters.
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

constexpr std::string_view kTwoCharOperators[] = {"//", "**", "==", "!=", ">=", "<="};
constexpr std::string_view kOneCharOperators = "+-/*%~[](){}><=.:|,;";

// Good for a single Run, which moves the source and the tokens out of the object.
class Lexer {
 public:
  explicit Lexer(std::string source) { out_.source = std::move(source); }

  Result<Lexed> Run() {
    std::string_view s = out_.source;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t tag = FindTag(pos);
      if (tag == std::string_view::npos) {
        EmitData(s.substr(pos), pos);
        pos = s.size();
        break;
      }
      char kind = s[tag + 1];
      size_t after = tag + 2;
      char sign = 0;
      // Both signs are consumed, but only "-" strips whitespace; "+" leaves the text as it is.
      if (after < s.size() && (s[after] == '-' || s[after] == '+')) sign = s[after++];
      std::string_view data = s.substr(pos, tag - pos);
      int data_line = line_;
      if (sign == '-') data = data.substr(0, RStripEnd(data));
      EmitData(data, pos);
      line_ = data_line + CountLines(s.substr(pos, tag - pos));

      // Only a "{%" tag can open a raw block. Zero can stand for "none" because real content lies
      // beyond the tag opener.
      if (kind == '#') {
        auto next = Comment(after);
        if (!next) return std::unexpected(next.error());
        pos = *next;
      } else if (size_t body = kind == '%' ? RawBegin(after) : 0) {
        auto next = Raw(body);
        if (!next) return std::unexpected(next.error());
        pos = *next;
      } else {
        auto next = Tag(tag, after, kind == '{');
        if (!next) return std::unexpected(next.error());
        pos = *next;
      }
    }
    Token eof;
    eof.type = Tok::kEof;
    eof.line = line_;
    eof.begin = eof.end = s.size();
    out_.tokens.push_back(std::move(eof));
    return std::move(out_);
  }

 private:
  // The result has a character after it, which Run relies on when it reads the tag kind. A lone
  // brace is passed over as text, so "a { b {% c" gives 6.
  size_t FindTag(size_t pos) const {
    std::string_view s = out_.source;
    while (true) {
      size_t p = s.find('{', pos);
      if (p == std::string_view::npos || p + 1 >= s.size()) return std::string_view::npos;
      char k = s[p + 1];
      if (k == '{' || k == '%' || k == '#') return p;
      pos = p + 1;
    }
  }

  // Stamps the current line without advancing it; the caller does that, as it knows the unstripped
  // length.
  void EmitData(std::string_view data, size_t begin) {
    if (data.empty()) return;
    Token t;
    t.type = Tok::kData;
    t.line = line_;
    t.text = std::string(data);
    t.begin = begin;
    t.end = begin + data.size();
    out_.tokens.push_back(std::move(t));
  }

  // After "{#" (and its sign): the position after the comment's end.
  Result<size_t> Comment(size_t pos) {
    std::string_view s = out_.source;
    for (size_t p = pos; p + 1 < s.size(); p++) {
      // The sign stands one character ahead of "#}", so a signed end is met before the plain one
      // could match.
      if ((s[p] == '+' || s[p] == '-') && p + 2 < s.size() && s[p + 1] == '#' && s[p + 2] == '}') {
        line_ += CountLines(s.substr(pos, p - pos));
        size_t end = p + 3;
        return s[p] == '-' ? SkipSpaceCounting(end) : end;
      }
      if (s[p] == '#' && s[p + 1] == '}') {
        line_ += CountLines(s.substr(pos, p - pos));
        return p + 2;
      }
    }
    // jinja2 only complains when text follows the unclosed tag.
    if (pos >= s.size()) return pos;
    return SyntaxFail(line_, "missing end of comment tag");
  }

  // Serves both the "-" at a tag's end and the spacing inside tags. SkipSpace leaves the line
  // counter alone, so its direct callers count for themselves.
  size_t SkipSpaceCounting(size_t pos) {
    size_t end = SkipSpace(out_.source, pos);
    line_ += CountLines(std::string_view(out_.source).substr(pos, end - pos));
    return end;
  }

  // After "{%" and its sign: when a raw block starts here, the position of
  // its content, else 0. Lines inside the opening tag are counted.
  size_t RawBegin(size_t pos) {
    std::string_view s = out_.source;
    size_t p = SkipSpace(s, pos);
    if (s.substr(p, 3) != "raw") return 0;
    p = SkipSpace(s, p + 3);
    if (s.substr(p, 3) == "-%}") {
      line_ += CountLines(s.substr(pos, p - pos));
      return SkipSpaceCounting(p + 3);
    }
    if (s.substr(p, 2) == "%}") {
      line_ += CountLines(s.substr(pos, p - pos));
      return p + 2;
    }
    // The line counter is untouched on this path, since Tag scans the same text again and would
    // count its newlines twice.
    return 0;
  }

  // From a raw block's content: emits it and returns the position after
  // "endraw"'s tag.
  Result<size_t> Raw(size_t pos) {
    std::string_view s = out_.source;
    for (size_t p = s.find("{%", pos); p != std::string_view::npos; p = s.find("{%", p + 1)) {
      size_t q = p + 2;
      char sign = 0;
      if (q < s.size() && (s[q] == '-' || s[q] == '+')) sign = s[q++];
      q = SkipSpace(s, q);
      // Other tags inside the block stay part of its text. Blocks do not nest: the first
      // well-formed endraw closes.
      if (s.substr(q, 6) != "endraw") continue;
      q = SkipSpace(s, q + 6);
      size_t end = 0;
      bool strip_after = false;
      if (s.substr(q, 3) == "+%}") {
        end = q + 3;
      } else if (s.substr(q, 3) == "-%}") {
        end = q + 3;
        strip_after = true;
      } else if (s.substr(q, 2) == "%}") {
        end = q + 2;
      } else {
        continue;
      }
      std::string_view content = s.substr(pos, p - pos);
      int content_line = line_;
      if (sign == '-') content = content.substr(0, RStripEnd(content));
      EmitData(content, pos);
      // Covers the content, whatever was stripped from it and newlines inside the closing tag.
      line_ = content_line + CountLines(s.substr(pos, end - pos));
      return strip_after ? SkipSpaceCounting(end) : end;
    }
    if (pos >= s.size()) return pos;
    return SyntaxFail(line_, "missing end of raw directive");
  }

  // The tokens of a {{ }} or {% %} tag starting at s[open], body at pos.
  Result<size_t> Tag(size_t open, size_t pos, bool variable) {
    std::string_view s = out_.source;
    Push(variable ? Tok::kVariableBegin : Tok::kBlockBegin, open, pos, {});
    std::string balance;
    while (pos < s.size()) {
      // The stack holds the closers still owed, and tag ends are recognised only when it is empty.
      // In {{ {"a": {"b": 1}} }} the first "}}" therefore closes two maps and the last one ends
      // the tag.
      if (balance.empty()) {
        if (variable) {
          if (s.substr(pos, 3) == "-}}") {
            Push(Tok::kVariableEnd, pos, pos + 3, {});
            return SkipSpaceCounting(pos + 3);
          }
          if (s.substr(pos, 2) == "}}") {
            Push(Tok::kVariableEnd, pos, pos + 2, {});
            return pos + 2;
          }
        } else {
          if (s.substr(pos, 3) == "+%}") {
            Push(Tok::kBlockEnd, pos, pos + 3, {});
            return pos + 3;
          }
          if (s.substr(pos, 3) == "-%}") {
            Push(Tok::kBlockEnd, pos, pos + 3, {});
            return SkipSpaceCounting(pos + 3);
          }
          if (s.substr(pos, 2) == "%}") {
            Push(Tok::kBlockEnd, pos, pos + 2, {});
            return pos + 2;
          }
        }
      }
      if (SpaceAt(s, pos)) {
        pos = SkipSpaceCounting(pos);
        continue;
      }
      char c = s[pos];
      // Tried before integers, or "1.5" would come out as 1, a dot and 5.
      if (size_t n = ScanFloat(s, pos)) {
        std::string digits;
        for (char d : s.substr(pos, n)) {
          if (d != '_') digits += d;
        }
        // The text keeps the spelling with underscores, while the number is read without them:
        // "1_0.5" has the value 10.5.
        Token& t = Push(Tok::kFloat, pos, pos + n, std::string(s.substr(pos, n)));
        t.number = std::strtod(digits.c_str(), nullptr);
        pos += n;
        continue;
      }
      int base = 10;
      if (size_t n = ScanInteger(s, pos, &base)) {
        auto v = IntegerValue(s.substr(pos, n), base, line_);
        if (!v) return std::unexpected(v.error());
        Push(Tok::kInteger, pos, pos + n, std::string(s.substr(pos, n))).integer = *v;
        pos += n;
        continue;
      }
      if (IsNameStart(c)) {
        size_t j = pos + 1;
        while (j < s.size() && IsNameChar(s[j])) j++;
        Push(Tok::kName, pos, j, std::string(s.substr(pos, j - pos)));
        pos = j;
        continue;
      }
      if (c == '"' || c == '\'') {
        // A backslash makes the scan jump two characters, so an escaped quote does not end the
        // literal.
        size_t j = pos + 1;
        while (j < s.size() && s[j] != c) j += s[j] == '\\' && j + 1 < s.size() ? 2 : 1;
        if (j >= s.size()) return SyntaxFail(line_, fmt::format("unterminated string literal at {}", pos));
        int line = line_;
        auto text = DecodeString(s.substr(pos + 1, j - pos - 1), line);
        if (!text) return std::unexpected(text.error());
        Token& t = Push(Tok::kString, pos, j + 1, std::move(*text));
        t.line = line;
        // Done after the push, so a literal that spans lines carries the line on which it starts.
        line_ += CountLines(s.substr(pos, j + 1 - pos));
        pos = j + 1;
        continue;
      }
      std::string_view op;
      for (std::string_view two : kTwoCharOperators) {
        // Pairs are tried before single characters, which makes "==" one token and not two.
        if (s.substr(pos, 2) == two) op = two;
      }
      if (op.empty() && kOneCharOperators.find(c) != std::string_view::npos) op = s.substr(pos, 1);
      if (op.empty()) {
        return SyntaxFail(line_, fmt::format("unexpected char 0x{:02x} at {}", static_cast<unsigned char>(c), pos));
      }
      if (op == "{") balance.push_back('}');
      if (op == "(") balance.push_back(')');
      if (op == "[") balance.push_back(']');
      if (op == "}" || op == ")" || op == "]") {
        if (balance.empty()) return SyntaxFail(line_, fmt::format("unexpected '{}'", op));
        char want = balance.back();
        balance.pop_back();
        // For "(]" this reports an unexpected ']' where ')' was due.
        if (want != op[0]) return SyntaxFail(line_, fmt::format("unexpected '{}', expected '{}'", op, want));
      }
      Push(Tok::kOperator, pos, pos + op.size(), std::string(op));
      pos += op.size();
    }
    // The template ended inside the tag; the parser reports it.
    return pos;
  }

  // The reference points into the token vector and is valid only until the next push, so callers
  // fill in extra fields at once.
  Token& Push(Tok type, size_t begin, size_t end, std::string text) {
    Token t;
    t.type = type;
    t.line = line_;
    t.text = std::move(text);
    t.begin = begin;
    t.end = end;
    out_.tokens.push_back(std::move(t));
    return out_.tokens.back();
  }

  Lexed out_;
  int line_ = 1;
};

}  // namespace

bool IsPySpace(char32_t c) {
  // Wider than C's isspace: 0x1c to 0x1f count as whitespace too, as they do in Python.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Stops short of U+200B, the zero-width space, which Python does not treat as whitespace.
      return c >= 0x2000 && c <= 0x200A;
  }
}

Result<Lexed> Lex(std::string_view input) {
  std::string source;
  source.reserve(input.size());
  for (size_t i = 0; i < input.size(); i++) {
    // "\r\n" and a lone "\r" each become one "\n", so "\r\r\n" counts as two lines.
    if (input[i] == '\r') {
      source += '\n';
      if (i + 1 < input.size() && input[i + 1] == '\n') i++;
    } else {
      source += input[i];
    }
  }
  return Lexer(std::move(source)).Run();
}

}  // namespace vorlan::jinja
