/*
 * Works out from a regular expression a small set of strings, at least one of which lies in every
 * match, so that a fast byte scan can run before the regex or replace it. LitParser descends
 * through the pattern, and each level joins the LitInfo of its parts by concatenation, alternation
 * or repetition. What it cannot be sure of becomes an unknown part or gives up the whole pattern,
 * because a wrong string would hide real matches. RequiredLiterals picks the final set, MakeNeedle
 * prepares one string of it, and FindLiteral looks for that string in a buffer.
 */
#include "ggrep/native/literals.h"

#include <string.h>

#include <algorithm>
#include <cctype>

namespace vorlan::ggrep::native {
namespace {

// Bytes of source code and prose, commonest first.
constexpr std::string_view kLitCommonBytes =
    " \netaoinsrlcd_hu\tmp(f)g,;.=*/yb\"-v0kx1w>2<:{}#[]&+'3!4|8\\5679zjq%?@$^~`"
    "ETASNRIOLCDUMPFHGBYXKVWQZJ";

// Bounds that keep sets small enough to scan for one string at a time.
constexpr size_t kLitMaxStrings = 16;
// Counted in bytes, and checked on the joined string in LitCross.
constexpr size_t kLitMaxLength = 64;

using LitStrings = std::vector<std::string>;  // kept sorted and distinct

// What is known of the strings one part of a pattern matches.
struct LitInfo {
  // The part matches exactly one of these strings; pure when it does so
  // whatever surrounds it (no ^, $, \b among them).
  bool has_exact = false;
  // Sorted and distinct, which LitHasEmpty relies on. The empty string among them means the part
  // can match without consuming text.
  LitStrings exact;
  bool pure = true;
  // Every match holds one of these (none empty); empty when nothing is known.
  LitStrings required;
};

void LitNormalize(LitStrings& s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
}

// Looking at the front is enough because the empty string sorts before all others.
bool LitHasEmpty(const LitStrings& s) { return !s.empty() && s.front().empty(); }

LitInfo LitOf(LitStrings exact, bool pure) {
  LitInfo i;
  i.has_exact = true;
  i.exact = std::move(exact);
  LitNormalize(i.exact);
  i.pure = pure;
  return i;
}

// Every string of a followed by every string of b: {a, b} with {c, d} gives ac, ad, bc, bd. Sizes
// are multiplied before duplicates are removed, so 4 by 5 strings is refused even if some would
// coincide.
std::optional<LitStrings> LitCross(const LitStrings& a, const LitStrings& b) {
  if (a.size() * b.size() > kLitMaxStrings) return std::nullopt;
  LitStrings out;
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (x.size() + y.size() > kLitMaxLength) return std::nullopt;
      out.push_back(x + y);
    }
  }
  LitNormalize(out);
  return out;
}

// The cost of scanning for a set; lower is better. Each string costs a pass
// over the text and its hits; a longer string has fewer false hits.
long LitCost(const LitStrings& s) {
  long cost = 0;
  for (const std::string& t : s) {
    int rarest = 1 << 20;
    for (char c : t) rarest = std::min(rarest, ByteCommonness(static_cast<unsigned char>(c)));
    // The rarest byte sets the cost because FindLiteral looks for that byte first. Length helps up
    // to 8 bytes: with a byte missing from the table, a one-byte string costs 16 + 0 - 1 = 15 and
    // one of eight or more bytes costs 8.
    cost += 16 + rarest - static_cast<long>(std::min<size_t>(t.size(), 8));
  }
  return cost;
}

// An empty set means nothing is known, so it loses to any other; ties go to a. The result refers
// to one of the arguments and must be copied before that argument goes away.
const LitStrings& LitBetter(const LitStrings& a, const LitStrings& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return LitCost(a) <= LitCost(b) ? a : b;
}

// The best set every match of the part holds, empty for none.
LitStrings LitBestOf(const LitInfo& i) {
  LitStrings exact;
  // A part that can match the empty string promises nothing about the text, so its exact set is no
  // use as a requirement.
  if (i.has_exact && !i.exact.empty() && !LitHasEmpty(i.exact)) exact = i.exact;
  return LitBetter(exact, i.required);
}

// Neighbouring exact parts are joined into one run, and a part that is not exact ends the run. For
// "int.*alpha" the candidates are {int} and {alpha}; alpha wins because its p is rarer than the n
// of int and it is longer.
LitInfo LitConcatenation(const std::vector<LitInfo>& parts) {
  LitStrings run = {""};  // the exact strings of the current run of parts
  bool run_pure = true;
  bool all_exact = true;
  std::vector<LitStrings> candidates;
  auto flush = [&] {
    if (!LitHasEmpty(run) && !run.empty()) candidates.push_back(run);
    run = {""};
    run_pure = true;
  };
  for (const LitInfo& p : parts) {
    if (p.has_exact) {
      if (auto joined = LitCross(run, p.exact)) {
        run = std::move(*joined);
        run_pure = run_pure && p.pure;
        continue;
      }
      // The joined set would be too large, so the run so far becomes a candidate and a new run
      // starts at this part. With "(?i)alpha" the first four letters make 16 strings and the fifth
      // would make 32, which leaves those 16 and the pair {A, a} as candidates.
      all_exact = false;
      flush();
      run = p.exact;
      run_pure = p.pure;
      continue;
    }
    all_exact = false;
    flush();
    if (!p.required.empty()) candidates.push_back(p.required);
  }
  LitInfo out;
  // run covers the whole concatenation only if no part broke it. It has to be copied here, because
  // the flush below resets it.
  if (all_exact) {
    out.has_exact = true;
    out.exact = run;
    out.pure = run_pure;
  }
  flush();
  LitStrings best;
  for (const LitStrings& c : candidates) best = LitBetter(best, c);
  out.required = best;
  return out;
}

LitInfo LitAlternation(const std::vector<LitInfo>& branches) {
  LitInfo out;
  bool all_exact = true;
  bool pure = true;
  LitStrings all;
  for (const LitInfo& b : branches) {
    if (!b.has_exact) {
      all_exact = false;
      break;
    }
    all.insert(all.end(), b.exact.begin(), b.exact.end());
    pure = pure && b.pure;
  }
  if (all_exact) {
    LitNormalize(all);
    if (all.size() <= kLitMaxStrings) {
      out.has_exact = true;
      out.exact = std::move(all);
      out.pure = pure;
    }
  }
  LitStrings required;
  // A match takes just one branch, so each branch must offer a requirement, and one without any
  // leaves the whole alternation without. "fo+|ba?r" gives {f} from the first branch and {bar, br}
  // from the second, together {bar, br, f}.
  for (const LitInfo& b : branches) {
    LitStrings s = LitBestOf(b);
    if (s.empty()) return out;
    required.insert(required.end(), s.begin(), s.end());
  }
  LitNormalize(required);
  if (required.size() <= kLitMaxStrings) out.required = std::move(required);
  return out;
}

// hi < 0: no upper bound.
LitInfo LitRepeat(const LitInfo& in, int lo, int hi) {
  LitInfo out;
  // With zero copies allowed nothing is required. Only "x?" stays exact, as x or the empty string.
  if (lo == 0) {
    if (hi == 1 && in.has_exact && in.exact.size() < kLitMaxStrings) {
      LitStrings s = in.exact;
      s.push_back("");
      out = LitOf(std::move(s), in.pure);
    }
    return out;
  }
  if (lo == 1 && hi == 1) return in;
  // At least one copy is present, so what one copy must hold, the repetition must hold too.
  out.required = LitBestOf(in);
  // A fixed count keeps the strings exact: "(ab|c){2}" gives abab, abc, cab and cc.
  if (lo == hi && in.has_exact) {
    std::optional<LitStrings> power = LitStrings{""};
    for (int i = 0; i < lo && power; i++) power = LitCross(*power, in.exact);
    if (power) {
      out.has_exact = true;
      out.exact = std::move(*power);
      out.pure = in.pure;
    }
  }
  return out;
}

LitInfo LitUnknown() { return {}; }
// An assertion consumes no text, so joining its empty string leaves a run unchanged, but it makes
// the run impure. "^int alpha" therefore still yields the needle "int alpha", and the regex has to
// confirm each hit.
LitInfo LitAssertion() { return LitOf({""}, false); }

// Accepts {n}, {n,} with hi = -1, and {n,m}. Anything else, such as "{,5}", is not a repeat, and
// its brace is read as a literal character. The outputs mean something only when this returns
// true.
bool LitIsRepeat(std::string_view s, size_t at, int* lo, int* hi, size_t* len) {
  if (at >= s.size() || s[at] != '{') return false;
  size_t i = at + 1;
  auto digits = [&](int* out) {
    size_t start = i;
    long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Capped so that a long row of digits cannot overflow.
      v = std::min(v * 10 + (s[i] - '0'), 100000L);
      i++;
    }
    *out = static_cast<int>(v);
    return i > start;
  };
  if (!digits(lo)) return false;
  *hi = *lo;
  if (i < s.size() && s[i] == ',') {
    i++;
    if (!digits(hi)) *hi = -1;
  }
  if (i >= s.size() || s[i] != '}') return false;
  *len = i + 1 - at;
  return true;
}

// A reader of the RE2 syntax that is sure of what it understands and gives
// up (failed_) on the rest.
class LitParser {
 public:
  explicit LitParser(std::string_view p) : p_(p) {}

  std::optional<LitInfo> Run() {
    LitInfo i = Alt();
    // Text left over, as after the stray parenthesis in "a)b", means the pattern was not
    // understood as a whole.
    if (failed_ || pos_ != p_.size()) return std::nullopt;
    return i;
  }

 private:
  bool At(char c) const { return pos_ < p_.size() && p_[pos_] == c; }

  LitInfo Alt() {
    std::vector<LitInfo> branches;
    branches.push_back(Concat());
    while (!failed_ && At('|')) {
      pos_++;
      branches.push_back(Concat());
    }
    if (branches.size() == 1) return branches.front();
    return LitAlternation(branches);
  }

  LitInfo Concat() {
    std::vector<LitInfo> parts;
    while (!failed_ && pos_ < p_.size() && !At('|') && !At(')')) {
      bool flags_only = false;
      LitInfo a = Atom(&flags_only);
      if (failed_) break;
      // A group such as "(?i)" matches nothing and only changes state, so it adds no part and
      // takes no quantifier.
      if (flags_only) continue;
      parts.push_back(Quantified(std::move(a)));
    }
    return LitConcatenation(parts);
  }

  LitInfo Quantified(LitInfo info) {
    // Loops because quantifiers can follow one another, each applying to the result of the one
    // before.
    for (;;) {
      int lo = 0, hi = 0;
      size_t len = 1;
      if (At('*')) {
        lo = 0, hi = -1;
      } else if (At('+')) {
        lo = 1, hi = -1;
      } else if (At('?')) {
        lo = 0, hi = 1;
      } else if (!LitIsRepeat(p_, pos_, &lo, &hi, &len)) {
        return info;
      }
      pos_ += len;
      if (At('?')) pos_++;  // lazy: the same strings
      info = LitRepeat(info, lo, hi);
    }
  }

  LitInfo Atom(bool* flags_only) {
    const char c = p_[pos_];
    switch (c) {
      case '(':
        return Group(flags_only);
      case '[':
        SkipClass();
        return LitUnknown();
      case '.':
        pos_++;
        return LitUnknown();
      case '^':
      case '$':
        pos_++;
        return LitAssertion();
      case '\\':
        return Escape();
      case '*':
      case '+':
      case '?':
        failed_ = true;
        return LitUnknown();
      case '{': {
        int lo, hi;
        size_t len;
        // A repeat with nothing in front of it is given up, while any other brace goes on to be
        // read as a literal.
        if (LitIsRepeat(p_, pos_, &lo, &hi, &len)) {
          failed_ = true;
          return LitUnknown();
        }
        break;
      }
      default:
        break;
    }
    const auto lead = static_cast<unsigned char>(c);
    // The length of the UTF-8 character comes from its first byte, with 0 for a stray continuation
    // byte. The character is taken whole so that a following quantifier repeats all of its bytes
    // and not just the last.
    size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (n == 0 || pos_ + n > p_.size()) {
      failed_ = true;
      return LitUnknown();
    }
    std::string rune(p_.substr(pos_, n));
    pos_ += n;
    return Literal(std::move(rune));
  }

  LitInfo Literal(std::string rune) {
    if (!fold_) return LitOf({std::move(rune)}, true);
    if (rune.size() > 1) return LitUnknown();  // its case variants are not worked out here
    const char c = rune[0];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) return LitOf({std::move(rune)}, true);
    const char lower = static_cast<char>(c | 0x20);
    // Each form that the regex treats as equal to this letter must be in the set; one left out
    // would make the scan pass over real matches.
    LitStrings variants = {std::string(1, lower), std::string(1, static_cast<char>(lower & ~0x20))};
    if (lower == 'k') variants.push_back("\xE2\x84\xAA");  // U+212A KELVIN SIGN
    if (lower == 's') variants.push_back("\xC5\xBF");      // U+017F LATIN SMALL LETTER LONG S
    return LitOf(std::move(variants), true);
  }

  LitInfo Escape() {
    if (pos_ + 1 >= p_.size()) {
      failed_ = true;
      return LitUnknown();
    }
    const char d = p_[pos_ + 1];
    // Steps past the backslash and its letter before the switch, so the \p case finds its argument
    // at pos_.
    pos_ += 2;
    switch (d) {
      case 'b':
      case 'B':
      case 'A':
      case 'z':
        return LitAssertion();
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
      case 'n':
        return LitUnknown();
      case 'p':
      case 'P':
        if (At('{')) {
          size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos) {
            failed_ = true;
            return LitUnknown();
          }
          pos_ = close + 1;
        } else if (pos_ < p_.size()) {
          pos_++;
        } else {
          failed_ = true;
        }
        return LitUnknown();
      case 'a':
        return LitOf({"\a"}, true);
      case 'f':
        return LitOf({"\f"}, true);
      case 't':
        return LitOf({"\t"}, true);
      case 'v':
        return LitOf({"\v"}, true);
      case 'r':
        return LitOf({"\r"}, true);
      default:
        break;
    }
    const auto u = static_cast<unsigned char>(d);
    // Escaped punctuation stands for itself, so "\.s\." becomes the pure string ".s.".
    if (u < 0x80 && ispunct(u) && d != '_') return LitOf({std::string(1, d)}, true);
    failed_ = true;  // \x, \Q, \C, octal and the like
    return LitUnknown();
  }

  LitInfo Group(bool* flags_only) {
    pos_++;  // (
    // Folding switched on inside a group ends with it: in "a((?i)b)c" only b is folded.
    const bool saved = fold_;
    if (At('?')) {
      pos_++;
      if (At(':')) {
        pos_++;
      } else if (At('P') || At('<')) {
        size_t close = p_.find('>', pos_);
        if (close == std::string_view::npos) {
          failed_ = true;
          return LitUnknown();
        }
        pos_ = close + 1;
      } else {
        // Only the i flag is tracked. The flags m, s and U affect assertions, the dot and
        // greediness, which are already treated as impure, unknown or irrelevant here.
        bool fold = fold_, negated = false;
        for (;;) {
          if (pos_ >= p_.size()) {
            failed_ = true;
            return LitUnknown();
          }
          const char f = p_[pos_++];
          if (f == 'i') {
            fold = !negated;
          } else if (f == '-') {
            negated = true;
          } else if (f == 'm' || f == 's' || f == 'U') {
          } else if (f == ')') {
            // Returns without restoring saved, so the setting outlives these parentheses; the
            // enclosing Group call restores its own value.
            fold_ = fold;  // for the rest of the enclosing group
            *flags_only = true;
            return LitUnknown();
          } else if (f == ':') {
            fold_ = fold;
            break;
          } else {
            failed_ = true;
            return LitUnknown();
          }
        }
      }
    }
    LitInfo inner = Alt();
    fold_ = saved;
    if (!At(')')) {
      failed_ = true;
      return LitUnknown();
    }
    pos_++;
    return inner;
  }

  // Only the class's end matters: a class is an unknown character.
  void SkipClass() {
    pos_++;  // [
    if (At('^')) pos_++;
    // A closing bracket in first place is a member of the class, as in "[]a]", and does not end
    // it.
    if (At(']')) pos_++;
    while (pos_ < p_.size()) {
      const char c = p_[pos_];
      if (c == ']') {
        pos_++;
        return;
      }
      if (c == '\\') {
        if (pos_ + 1 >= p_.size()) break;
        const char d = p_[pos_ + 1];
        // Skips the escaped character, so "\]" does not end the class.
        pos_ += 2;
        if ((d == 'p' || d == 'P' || d == 'x') && At('{')) {
          size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos) break;
          pos_ = close + 1;
        }
        continue;
      }
      // A name such as [:alpha:] holds a closing bracket of its own, which must not be taken for
      // the end of the class.
      if (c == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') {
        size_t i = pos_ + 2;
        if (i < p_.size() && p_[i] == '^') i++;
        size_t name = i;
        while (i < p_.size() && p_[i] >= 'a' && p_[i] <= 'z') i++;
        if (i > name && i + 1 < p_.size() && p_[i] == ':' && p_[i + 1] == ']') {
          pos_ = i + 2;
          continue;
        }
      }
      pos_++;
    }
    failed_ = true;
  }

  std::string_view p_;
  size_t pos_ = 0;
  bool fold_ = false;
  bool failed_ = false;
};

}  // namespace

// Higher means commoner: a space gets the table's full length, the last byte listed gets 1, and a
// byte not listed gets 0.
int ByteCommonness(unsigned char c) {
  size_t at = kLitCommonBytes.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : static_cast<int>(kLitCommonBytes.size() - at);
}

std::optional<LiteralSet> RequiredLiterals(std::string_view pattern) {
  std::optional<LitInfo> info = LitParser(pattern).Run();
  if (!info) return std::nullopt;
  LiteralSet set;
  // Exact is claimed only when the strings are all that the pattern matches, whatever surrounds
  // them. "foo|bar" qualifies; "\balpha\b" does not and goes through LitBestOf. The empty pattern
  // fails in both places and gives nullopt.
  if (info->has_exact && info->pure && !info->exact.empty() && !LitHasEmpty(info->exact)) {
    set.needles = info->exact;
    set.exact = true;
  } else {
    set.needles = LitBestOf(*info);
    if (set.needles.empty()) return std::nullopt;
  }
  for (const std::string& n : set.needles) {
    // Matches are reported line by line, so a string holding a newline is no use for finding one.
    if (n.empty() || n.find('\n') != std::string::npos) return std::nullopt;
  }
  return set;
}

Needle MakeNeedle(std::string text) {
  Needle n;
  n.text = std::move(text);
  int best = 1 << 30;
  for (size_t i = 0; i < n.text.size(); i++) {
    int c = ByteCommonness(static_cast<unsigned char>(n.text[i]));
    // The strict comparison keeps the first of equally rare bytes. In "alpha" the p is rarest, so
    // rare_at becomes 2.
    if (c < best) {
      best = c;
      n.rare_at = i;
    }
  }
  return n;
}

// Returns the offset from data of the first occurrence at or after from, or the largest size_t if
// there is none. The needle must not be empty, since its byte at rare_at is read at once, and from
// must not exceed size.
size_t FindLiteral(const char* data, size_t size, size_t from, const Needle& needle) {
  const size_t n = needle.text.size();
  const size_t rare_at = needle.rare_at;
  const char rare = needle.text[rare_at];
  const char* p = data + from + rare_at;
  const char* end = data + size;
  while (p + (n - rare_at) <= end) {
    // The length admits only hits whose remaining needle bytes still fit, which keeps memcmp
    // inside the buffer. For "alpha" in the 7 bytes "xxalpha", p starts at 2 and 5 - 3 + 1 = 3
    // bytes are scanned; the p at 4 gives start 2.
    const void* hit = memchr(p, rare, static_cast<size_t>(end - p) - (n - rare_at) + 1);
    if (hit == nullptr) return static_cast<size_t>(-1);
    const char* start = static_cast<const char*>(hit) - rare_at;
    if (memcmp(start, needle.text.data(), n) == 0) return static_cast<size_t>(start - data);
    // Moves on by one byte only, because the next occurrence may overlap the candidate just
    // rejected.
    p = static_cast<const char*>(hit) + 1;
  }
  return static_cast<size_t>(-1);
}

}  // namespace vorlan::ggrep::native
