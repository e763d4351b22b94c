/*
 * Checks number text against Go's grammar before converting it, and lower-cases UTF-8 text.
 * ParseInt strips a sign, leaves the digits to ParseUint and rewords its error under its own name.
 * ParseFloat tries the infinity and NaN words first, then measures the number with
 * ReadFloatLength, and leaves only the conversion to the C library. ToLower decodes, maps and
 * re-encodes one code point at a time once it meets a non-ASCII byte. The only shared state is two
 * locale handles, created on first use and kept for the life of the process.
 */
#include "tools/go_strconv.h"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/gostr.h"

namespace vorlan::tools::go_strconv {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// A genuine U+FFFD in the text also has r equal to kRuneError, but its width is 3.
struct Rune {
  char32_t r;
  size_t width;  // 1 for an invalid byte (r is then kRuneError)
};

// utf8.DecodeRuneInString: strict, so overlong forms, surrogates and values
// past U+10FFFF are single invalid bytes.
Rune DecodeRune(std::string_view s, size_t i) {
  // The caller must keep i inside s, because the first byte is read unchecked. Later bytes go
  // through cont, which compares k with left before reading.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - i;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  // C0 and C1 could only begin overlong forms of ASCII, so the range starts at C2. For example, C3
  // 80 gives (3 << 6) | 0 = U+00C0.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After E0, a second byte below A0 would encode a value under 0x800; after ED, one above 9F
    // would encode a surrogate.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0, a second byte below 90 would encode a value under 0x10000; after F4, one above 8F
    // would pass U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                    ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
              4};
    }
  }
  return {kRuneError, 1};
}

// Writes the shortest form. U+00E0 becomes 0xC0 | 3 = C3, then 0x80 | 0x20 = A0.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Null when the C library has no C.UTF-8 locale; ToLower then maps only ASCII letters.
locale_t Utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Keeps '.' as the decimal point for strtod_l, whatever locale the process has set.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

base::Error NumError(std::string_view fn, std::string_view num, std::string_view what) {
  return base::Error(fmt::format("strconv.{}: parsing {}: {}", fn, base::GoQuote(num), what));
}

// These texts also steer ParseInt, which tells a range error from a syntax error by the ending of
// ParseUint's message.
constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// strconv's underscoreOK: underscores only between digits, or between a base
// prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // The kind of the last character: '^' for none yet, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1p0" through.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Turns down a leading underscore, as in "_1", and a doubled one, as in "1__0".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Only s is folded, so prefix must be given in lower case.
size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; i++) {
    if (Lower(s[i]) != prefix[i]) return i;
  }
  return n;
}

// strconv's special(): a signed "inf"/"infinity" or an unsigned "nan", any
// case, at the start of s. Sets *consumed and *value.
bool Special(std::string_view s, size_t* consumed, double* value) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  switch (s[0]) {
    case '+':
    case '-':
      if (s[0] == '-') sign = -1;
      nsign = 1;
      s.remove_prefix(1);
      // A sign leads only to the infinity words, so "+nan" is not special and later fails as a
      // syntax error.
      [[fallthrough]];
    case 'i':
    case 'I': {
      size_t n = CommonPrefixLenIgnoreCase(s, "infinity");
      // A partial "infinity" counts as "inf": "infin" matches 5 bytes, is cut to 3, and ParseFloat
      // rejects it because 3 is not the full length.
      if (3 < n && n < 8) n = 3;
      if (n == 3 || n == 8) {
        *value = sign * std::numeric_limits<double>::infinity();
        *consumed = nsign + n;
        return true;
      }
      break;
    }
    case 'n':
    case 'N':
      if (CommonPrefixLenIgnoreCase(s, "nan") == 3) {
        *value = std::numeric_limits<double>::quiet_NaN();
        *consumed = 3;
        return true;
      }
      break;
    default:
      break;
  }
  return false;
}

// The grammar of strconv's readFloat: the length of the longest number at
// the start of s, or 0 when there is none.
size_t ReadFloatLength(std::string_view s, bool* saw_underscore) {
  size_t i = 0;
  if (i >= s.size()) return 0;
  if (s[i] == '+' || s[i] == '-') i++;
  bool hex = false;
  char exp_char = 'e';
  // Needs a character after the 'x'. A bare "0x" is read as the number "0", and the unread 'x'
  // makes ParseFloat fail.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    // 'e' is a digit in hexadecimal, so the exponent letter has to differ.
    exp_char = 'p';
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    // Only noted here; UnderscoreOK judges the positions once the whole length is known.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
      continue;
    }
    break;
  }
  if (!sawdigits) return 0;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    // An exponent letter commits the parse: "1e" yields 0, not the length of "1". The exponent's
    // digits are decimal, even after a hexadecimal mantissa.
    i++;
    if (i >= s.size()) return 0;
    if (s[i] == '+' || s[i] == '-') i++;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return 0;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return 0;
  *saw_underscore = underscores;
  return i;
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char c : s) out += Lower(c);
    return out;
  }
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    char32_t lower = r.r;
    // An invalid byte skips the mapping and is written as the three bytes of U+FFFD, so the output
    // can be longer than the input.
    if (loc != static_cast<locale_t>(0) && r.r != kRuneError) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.r), loc));
    } else if (r.r < 0x80) {
      lower = static_cast<char32_t>(Lower(static_cast<char>(r.r)));
    }
    AppendRune(out, lower);
    i += r.width;
  }
  return out;
}

base::Result<uint64_t> ParseUint(std::string_view s) {
  constexpr std::string_view fn = "ParseUint";
  if (s.empty()) return base::Fail(NumError(fn, s, kSyntax));
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with 10 overflows: 1844674407370955162, since ten times that is 5
  // more than the maximum.
  constexpr uint64_t kCutoff = kMax / 10 + 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Fail(NumError(fn, s, kSyntax));
    if (n >= kCutoff) return base::Fail(NumError(fn, s, kRange));
    n *= 10;
    uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    // Below the cutoff the added digit can still overflow: 18446744073709551610 + 6 wraps to 0,
    // which is less than n.
    if (n1 < n) return base::Fail(NumError(fn, s, kRange));
    n = n1;
  }
  return n;
}

base::Result<int64_t> ParseInt(std::string_view s) {
  constexpr std::string_view fn = "ParseInt";
  if (s.empty()) return base::Fail(NumError(fn, s, kSyntax));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  // A lone sign leaves empty digits and a second sign is no digit, so ParseUint rejects both. The
  // errors below quote s, with its sign, and not digits.
  auto un = ParseUint(digits);
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!un) {
    // Go keeps the unsigned parser's verdict and only renames it.
    bool range = un.error().Message().ends_with(kRange);
    return base::Fail(NumError(fn, s, range ? kRange : kSyntax));
  }
  // 2^63 itself is in range only with a minus sign.
  if (!neg && *un >= kCutoff) return base::Fail(NumError(fn, s, kRange));
  if (neg && *un > kCutoff) return base::Fail(NumError(fn, s, kRange));
  // Negating in unsigned arithmetic lets 2^63 become the minimum int64_t without signed overflow.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

base::Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view fn = "ParseFloat";
  size_t n = 0;
  double special = 0;
  if (Special(s, &n, &special)) {
    if (n != s.size()) return base::Fail(NumError(fn, s, kSyntax));
    return special;
  }
  bool underscores = false;
  n = ReadFloatLength(s, &underscores);
  if (n == 0 || n != s.size()) return base::Fail(NumError(fn, s, kSyntax));

  // strtod_l knows no underscores and needs a terminating null, which a string_view does not
  // promise.
  std::string text;
  text.reserve(s.size());
  for (char c : s) {
    if (c != '_') text += c;
  }
  errno = 0;
  char* end = nullptr;
  // The infinity words have already returned above, so an infinite v here can only come from
  // overflow.
  double v = strtod_l(text.c_str(), &end, CLocale());
  if (end != text.c_str() + text.size()) return base::Fail(NumError(fn, s, kSyntax));
  // An underflow to zero or a subnormal is no error in Go; only overflow is.
  if (std::isinf(v)) return base::Fail(NumError(fn, s, kRange));
  return v;
}

}  // namespace vorlan::tools::go_strconv
