/*
 * Parses notebook JSON with a fast reader first and falls back to base::ParseJSON whenever that
 * reader gives up. Reader walks one pointer through the text: Document reads a value, Value picks
 * the method by its first character, and Object and Array call Value again for what they hold.
 * Each method returns false at the first thing it does not accept, which unwinds the whole read,
 * so no error text is built here. Giving up costs only time, but accepting a text the reference
 * parser reads differently would change results.
 */
#include "tools/notebook/fast_json.h"

#include <charconv>
#include <cstring>

namespace vorlan::tools::notebook {
namespace {

using base::Json;

// A recursive-descent reader for well-formed JSON with valid UTF-8. It
// gives up (returns false) on anything else, and the caller then parses the
// text with base::ParseJSON, whose values and errors are the reference.
class Reader {
 public:
  // Keeps pointers into the text without copying it, so the text must outlive the reader.
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Only spaces may follow the value: "[1] x" stops at the x and gives up.
  bool Document(Json* out) {
    if (!Value(out, 0)) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
  }

  // The length is compared first so that memcmp cannot read past the end. What follows the word is
  // left to the caller: in "nullx" the x is then refused there.
  bool Literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // depth is the number of containers already open around this value. In "[[1]]" the outer array
  // gets 1 and the inner one 2, while the 1 itself adds nothing.
  bool Value(Json* out, int depth) {
    SkipSpace();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!String(&s)) return false;
        *out = std::move(s);
        return true;
      }
      // The value is stored before the word is checked, which does no harm because a false return
      // makes the caller drop the whole result.
      case 't':
        *out = true;
        return Literal("true", 4);
      case 'f':
        *out = false;
        return Literal("false", 5);
      case 'n':
        *out = nullptr;
        return Literal("null", 4);
      // Also takes characters that start no value, such as the ']' in "[1,]"; Number refuses them.
      default:
        return Number(out);
    }
  }

  bool Object(Json* out, int depth) {
    // Bounds the recursion, and with it the stack. A container exactly at the limit is still read.
    if (depth > base::kMaxJSONDepth) return false;
    p_++;
    *out = Json::object();
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      p_++;
      return true;
    }
    for (;;) {
      SkipSpace();
      // After a comma this demands another key, so "{\"a\":1,}" gives up here.
      if (p_ >= end_ || *p_ != '"') return false;
      std::string key;
      if (!String(&key)) return false;
      SkipSpace();
      if (p_ >= end_ || *p_ != ':') return false;
      p_++;
      Json value;
      if (!Value(&value, depth)) return false;
      (*out)[std::move(key)] = std::move(value);  // a repeated key: the last wins
      SkipSpace();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        p_++;
        continue;
      }
      if (*p_ != '}') return false;
      p_++;
      return true;
    }
  }

  bool Array(Json* out, int depth) {
    if (depth > base::kMaxJSONDepth) return false;
    p_++;
    *out = Json::array();
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      p_++;
      return true;
    }
    for (;;) {
      Json value;
      if (!Value(&value, depth)) return false;
      out->push_back(std::move(value));
      SkipSpace();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        p_++;
        continue;
      }
      if (*p_ != ']') return false;
      p_++;
      return true;
    }
  }

  // The value of one hex digit in either case, or -1.
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Moves p_ only when all four digits are good: "00e9" gives 0xE9.
  bool Hex4(uint32_t* v) {
    if (end_ - p_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; i++) {
      int h = Hex(p_[i]);
      if (h < 0) return false;
      *v = *v * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // Expects a code point up to U+10FFFF that is no surrogate; the caller rules those out. U+00E9
  // takes the second branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
  static void AppendUTF8(std::string* s, uint32_t cp) {
    if (cp < 0x80) {
      s->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One well-formed UTF-8 sequence at p_ (shortest form, no surrogates, at
  // most U+10FFFF); its length, or 0.
  size_t UTF8Length() const {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    size_t left = static_cast<size_t>(end_ - p_);
    // Tests the remaining length before reading, so a sequence cut off by the end of the text
    // gives 0.
    auto cont = [&](size_t i) { return i < left && (u[i] & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
    // character.
    if (u[0] >= 0xC2 && u[0] <= 0xDF) return cont(1) ? 2 : 0;
    if (u[0] >= 0xE0 && u[0] <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one from 0xA0 up
      // would encode a surrogate.
      if (u[0] == 0xE0 && u[1] < 0xA0) return 0;
      if (u[0] == 0xED && u[1] >= 0xA0) return 0;
      return 3;
    }
    if (u[0] >= 0xF0 && u[0] <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one from 0x90 up would
      // pass U+10FFFF.
      if (u[0] == 0xF0 && u[1] < 0x90) return 0;
      if (u[0] == 0xF4 && u[1] >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Starts on the opening quote and ends just past the closing one. Plain text is scanned as a run
  // and appended in one piece, which is where long base64 strings gain their speed; each escape
  // ends a run and starts the next.
  bool String(std::string* out) {
    p_++;  // the opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) {
          size_t n = UTF8Length();
          if (n == 0) return false;
          p_ += n;
          continue;
        }
        p_++;
      }
      out->append(run, static_cast<size_t>(p_ - run));
      if (p_ >= end_) return false;
      char c = *p_;
      if (c == '"') {
        p_++;
        return true;
      }
      if (c != '\\') return false;  // a control character
      if (++p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // Checks the JSON number grammar itself, since from_chars is looser in places. A leading zero
  // ends the integer part, so in "01" the 1 is left over and the caller refuses it.
  bool Number(Json* out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') p_++;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      p_++;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    } else {
      return false;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      p_++;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
      if (p_ == digits) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      p_++;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
      if (p_ == digits) return false;
    }
    if (integral) {
      // Negative integers are stored signed and others unsigned, to match the number kinds of the
      // reference parser. 18446744073709551615 still fits; one more does not and gives up.
      if (*start == '-') {
        int64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          *out = v;
          return true;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          *out = v;
          return true;
        }
      }
      // Too large for 64 bits: the reference parser's double.
      return false;
    }
    double d;
    auto r = std::from_chars(start, p_, d);
    // A value outside the range of a double, such as 1e400, is reported as an error and goes to
    // the reference parser.
    if (r.ec != std::errc() || r.ptr != p_) return false;
    *out = d;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

base::Result<base::Json> ParseNotebookJSON(std::string_view text) {
  Json out;
  // When this fails, out may be half filled; it is dropped and the text is parsed again from its
  // start.
  if (Reader(text).Document(&out)) return out;
  return base::ParseJSON(text);
}

}  // namespace vorlan::tools::notebook
