/*
 * Walks JSON text with a single cursor and hands out slices of it, checking the syntax on the way.
 * ScanObject and ScanArray run a Scanner over the outer container with a callback; nested values
 * go through Value, which passes no callback, so they are only checked and skipped. The callback
 * runs as the cursor passes a member, before the rest of the text is checked, so a scan that fails
 * may already have delivered some. StringValue and IntValue turn a delivered slice into a value.
 */
#include "responses/json_scan.h"

#include <charconv>
#include <cstdint>

namespace vorlan::responses::json {

namespace {

// Value recurses through Object and Array, so this bounds the stack that nested input can use. The
// outer container is depth 0 and its members are depth 1; a value at depth 512 passes and one at
// 513 fails.
constexpr int kMaxDepth = 512;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  // Gives NUL at the end, which matches none of the characters callers compare with, so they need
  // no end check of their own.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  size_t pos() const { return i_; }
  std::string_view Slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

  // Skips one value; false on a syntax error.
  bool Value(int depth) {
    if (depth > kMaxDepth) return false;
    SkipSpace();
    if (AtEnd()) return false;
    switch (s_[i_]) {
      case '{': return Object(depth, nullptr);
      case '[': return Array(depth, nullptr);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  using MemberFn = std::function<void(std::string_view, std::string_view)>;
  using ElementFn = std::function<void(std::string_view)>;

  bool Object(int depth, const MemberFn* fn) {
    ++i_;  // '{'
    SkipSpace();
    if (Peek() == '}') {
      ++i_;
      return true;
    }
    // Holds an unescaped key while fn runs. The next escaped key overwrites it and it dies with
    // this call, so fn must copy a key it wants to keep.
    std::string key;
    for (;;) {
      SkipSpace();
      // Also rejects a trailing comma: in {"a":1,} the cursor stands on the closing brace here.
      if (Peek() != '"') return false;
      size_t ks = i_;
      if (!String()) return false;
      std::string_view key_raw = Slice(ks, i_);
      SkipSpace();
      if (Peek() != ':') return false;
      ++i_;
      SkipSpace();
      // Taken after the white space, and i_ stops right behind the value, so the slice has no
      // space around it.
      size_t vs = i_;
      if (!Value(depth + 1)) return false;
      if (fn != nullptr) {
        if (key_raw.find('\\') == std::string_view::npos) {
          (*fn)(key_raw.substr(1, key_raw.size() - 2), Slice(vs, i_));
        } else {
          key.clear();
          // The result can be ignored, since String has just accepted the same quotes and escapes.
          StringValue(key_raw, &key);
          (*fn)(key, Slice(vs, i_));
        }
      }
      SkipSpace();
      if (Peek() == ',') {
        ++i_;
        continue;
      }
      if (Peek() == '}') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  bool Array(int depth, const ElementFn* fn) {
    ++i_;  // '['
    SkipSpace();
    if (Peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      SkipSpace();
      size_t vs = i_;
      // In [1,] the cursor stands on the closing bracket here; Value hands it to Number, which
      // fails.
      if (!Value(depth + 1)) return false;
      if (fn != nullptr) (*fn)(Slice(vs, i_));
      SkipSpace();
      if (Peek() == ',') {
        ++i_;
        continue;
      }
      if (Peek() == ']') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  bool String() {
    ++i_;  // '"'
    while (i_ < s_.size()) {
      // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and fail the
      // control character test below.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        char e = s_[i_];
        if (e == 'u') {
          // i_ is on the u, so the last hex digit is at i_ + 4 and must lie inside the text. The
          // step of 5 then covers the u and its four digits.
          if (i_ + 4 >= s_.size()) return false;
          for (int k = 1; k <= 4; ++k) {
            if (!IsHex(s_[i_ + k])) return false;
          }
          i_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
      }
      // Passes a plain character or the letter of a short escape, so an escaped quote is not taken
      // for the end of the string.
      ++i_;
    }
    return false;
  }

 private:
  static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Number() {
    if (Peek() == '-') ++i_;
    // A leading zero ends the integer part: 01 stops behind the 0, and the container then fails on
    // the 1.
    if (Peek() == '0') {
      ++i_;
    } else if (IsDigit(Peek())) {
      while (IsDigit(Peek())) ++i_;
    } else {
      return false;
    }
    if (Peek() == '.') {
      ++i_;
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) ++i_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) ++i_;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Picks one to four bytes by the size of cp. U+2713 takes the three-byte branch and gives E2 9C
// 93.
void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

uint32_t Hex4(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(HexValue(s[at + k]));
  return v;
}

}  // namespace

base::Result<void> ScanObject(std::string_view text,
                              const std::function<void(std::string_view, std::string_view)>& fn) {
  Scanner sc(text);
  sc.SkipSpace();
  if (sc.Peek() != '{') return base::Fail("json: not an object");
  Scanner::MemberFn f = fn;
  if (!sc.Object(0, &f)) return base::Fail("json: invalid object at offset {}", sc.pos());
  sc.SkipSpace();
  if (!sc.AtEnd()) return base::Fail("json: text after the object at offset {}", sc.pos());
  return base::Ok();
}

base::Result<void> ScanArray(std::string_view text, const std::function<void(std::string_view)>& fn) {
  Scanner sc(text);
  sc.SkipSpace();
  if (sc.Peek() != '[') return base::Fail("json: not an array");
  Scanner::ElementFn f = fn;
  if (!sc.Array(0, &f)) return base::Fail("json: invalid array at offset {}", sc.pos());
  sc.SkipSpace();
  if (!sc.AtEnd()) return base::Fail("json: text after the array at offset {}", sc.pos());
  return base::Ok();
}

bool StringValue(std::string_view raw, std::string* out) {
  // The size test also stops a lone quote, which would be its own front and back. Failing here
  // leaves out untouched, while a bad escape further on leaves the part decoded so far.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  std::string_view s = raw.substr(1, raw.size() - 2);
  out->clear();
  out->reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bs = s.find('\\', i);
    if (bs == std::string_view::npos) {
      out->append(s.substr(i));
      break;
    }
    out->append(s.substr(i, bs - i));
    i = bs + 1;
    if (i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        if (i + 4 > s.size()) return false;
        uint32_t cp = Hex4(s, i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            uint32_t lo = Hex4(s, i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              i += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              AppendUTF8(out, cp);
              break;
            }
          }
          // i still stands behind the first escape, so whatever follows it is decoded on its own
          // in the next turn.
          cp = 0xFFFD;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendUTF8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

bool IntValue(std::string_view raw, long long* out) {
  if (raw.empty()) return false;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), *out);
  // The end test refuses 1.5 and 1e3, where from_chars stops early with success and has already
  // written 1 to out.
  return ec == std::errc() && p == raw.data() + raw.size();
}

}  // namespace vorlan::responses::json
