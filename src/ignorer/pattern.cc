#include "ignorer/pattern.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vorlan::ignorer {
namespace {

bool HasSpecial(std::string_view s) {
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == '/') return true;
  }
  return false;
}

}  // namespace

// git's trim_trailing_spaces.
std::string_view TrimPatternLine(std::string_view line) {
  size_t last_space = std::string_view::npos;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
      continue;
    }
    if (c == '\\') {
      if (++i == line.size()) return line;
    }
    last_space = std::string_view::npos;
  }
  return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

namespace {

enum Posix : uint16_t {
  kAlnum = 1 << 0,
  kAlpha = 1 << 1,
  kBlank = 1 << 2,
  kCntrl = 1 << 3,
  kDigit = 1 << 4,
  kGraph = 1 << 5,
  kLower = 1 << 6,
  kPrint = 1 << 7,
  kPunct = 1 << 8,
  kSpace = 1 << 9,
  kUpper = 1 << 10,
  kXdigit = 1 << 11,
};

uint16_t PosixClass(std::string_view name) {
  static constexpr std::pair<std::string_view, uint16_t> kNames[] = {
      {"alnum", kAlnum}, {"alpha", kAlpha}, {"blank", kBlank}, {"cntrl", kCntrl},
      {"digit", kDigit}, {"graph", kGraph}, {"lower", kLower}, {"print", kPrint},
      {"punct", kPunct}, {"space", kSpace}, {"upper", kUpper}, {"xdigit", kXdigit},
  };
  for (auto [n, bit] : kNames) {
    if (n == name) return bit;
  }
  return 0;
}

bool InPosix(uint16_t set, unsigned char c) {
  // ASCII only, as git's sane_ctype.
  return ((set & kAlnum) && std::isalnum(c) && c < 128) ||
         ((set & kAlpha) && std::isalpha(c) && c < 128) ||
         ((set & kBlank) && (c == ' ' || c == '\t')) ||
         ((set & kCntrl) && std::iscntrl(c) && c < 128) || ((set & kDigit) && std::isdigit(c)) ||
         ((set & kGraph) && std::isgraph(c) && c < 128) ||
         ((set & kLower) && std::islower(c) && c < 128) ||
         ((set & kPrint) && std::isprint(c) && c < 128) ||
         ((set & kPunct) && std::ispunct(c) && c < 128) ||
         ((set & kSpace) && std::isspace(c) && c < 128) ||
         ((set & kUpper) && std::isupper(c) && c < 128) ||
         ((set & kXdigit) && std::isxdigit(c) && c < 128);
}

}  // namespace

Matcher Matcher::Parse(std::string_view content) {
  Matcher m;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') m.AddPattern(TrimPatternLine(line));
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return m;
}

void Matcher::AddPattern(std::string_view line) {
  Glob glob;
  if (line.starts_with("!")) {
    glob.whitelist = true;
    line.remove_prefix(1);
  }
  if (line.ends_with("/")) {
    glob.only_dir = true;
    line.remove_suffix(1);
  }
  // Without a slash (a trailing one aside) the pattern names the last
  // element at any depth; with one it is anchored, a leading one dropped.
  const bool basename = line.find('/') == std::string_view::npos;
  if (!basename && line.starts_with("/")) line.remove_prefix(1);
  if (line.empty()) return;
  if (basename && !HasSpecial(line)) {
    glob.is_basename_literal = true;
    glob.basename_literal = std::string(line);
  }
  if (!Compile(line, basename, &glob)) return;
  any_whitelist_ = any_whitelist_ || glob.whitelist;
  if (basename && !glob.is_basename_literal && line.size() > 1 && line[0] == '*' &&
      !HasSpecial(line.substr(1))) {
    glob.is_basename_ending = true;
    glob.basename_ending = std::string(line.substr(1));
  }
  glob.basename_only = basename && std::none_of(glob.tokens.begin() + 1, glob.tokens.end(),
                                                [](const Token& t) {
                                                  return t.kind == Token::kDirs ||
                                                         t.kind == Token::kAll;
                                                });
  if (glob.is_basename_literal) {
    (glob.only_dir ? dir_names_ : names_).insert(glob.basename_literal);
  } else if (glob.is_basename_ending) {
    endings_.emplace_back(glob.basename_ending, glob.only_dir);
  } else {
    others_.push_back(globs_.size());
  }
  globs_.push_back(std::move(glob));
}

bool Matcher::Hits(const Glob& g, std::string_view rel, std::string_view name) {
  if (g.is_basename_literal) return name == g.basename_literal;
  if (g.is_basename_ending) return name.ends_with(g.basename_ending);
  if (g.basename_only) return MatchTokens(g.tokens, 1, name, 0);
  return MatchTokens(g.tokens, 0, rel, 0);
}

bool Matcher::Compile(std::string_view text, bool basename, Glob* out) {
  std::vector<Token>& t = out->tokens;
  if (basename) t.push_back({Token::kDirs});
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '*') {
      size_t run = i;
      while (i < text.size() && text[i] == '*') i++;
      // Two or more stars that fill a whole element cross folders; any
      // other run is one star.
      const bool whole = i - run >= 2 && (run == 0 || text[run - 1] == '/') &&
                         (i == text.size() || text[i] == '/' || text.substr(i).starts_with("\\/"));
      if (!whole) {
        t.push_back({Token::kStar});
      } else if (i == text.size()) {
        t.push_back({Token::kAll});
      } else {
        i += text[i] == '/' ? 1 : 2;
        t.push_back({Token::kDirs});
      }
      continue;
    }
    if (c == '?') {
      t.push_back({Token::kAny});
      i++;
      continue;
    }
    if (c == '\\') {
      if (i + 1 == text.size()) return false;  // git's wildmatch never matches a lone backslash
      t.push_back({Token::kLit, text[i + 1]});
      i += 2;
      continue;
    }
    if (c == '[') {
      // As git's wildmatch reads a class; any way it would abort drops the
      // whole pattern.
      Token cls{Token::kClass};
      size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        cls.negated = true;
        j++;
      }
      int prev = -1;  // the last single character, for a range
      bool first = true;
      for (;; j++) {
        if (j >= text.size()) return false;
        unsigned char pc = static_cast<unsigned char>(text[j]);
        if (pc == ']' && !first) break;
        first = false;
        if (pc == '\\') {
          if (++j >= text.size()) return false;
          pc = static_cast<unsigned char>(text[j]);
          cls.ranges.emplace_back(pc, pc);
          prev = pc;
        } else if (pc == '-' && prev >= 0 && j + 1 < text.size() && text[j + 1] != ']') {
          unsigned char hi = static_cast<unsigned char>(text[++j]);
          if (hi == '\\') {
            if (++j >= text.size()) return false;
            hi = static_cast<unsigned char>(text[j]);
          }
          cls.ranges.emplace_back(static_cast<unsigned char>(prev), hi);
          prev = -1;
        } else if (pc == '[' && j + 1 < text.size() && text[j + 1] == ':') {
          size_t close = text.find(']', j + 2);
          if (close == std::string_view::npos) return false;
          if (close < j + 3 || text[close - 1] != ':') {
            // No ":]": a plain "[" of the set.
            cls.ranges.emplace_back('[', '[');
            prev = '[';
            continue;
          }
          uint16_t bit = PosixClass(text.substr(j + 2, close - 1 - (j + 2)));
          if (bit == 0) return false;
          cls.posix |= bit;
          j = close;
          prev = -1;
        } else {
          cls.ranges.emplace_back(pc, pc);
          prev = pc;
        }
      }
      t.push_back(std::move(cls));
      i = j + 1;
      continue;
    }
    t.push_back({Token::kLit, c});
    i++;
  }
  return true;
}

bool Matcher::MatchOne(const Token& t, unsigned char c) {
  switch (t.kind) {
    case Token::kLit:
      return static_cast<unsigned char>(t.lit) == c;
    case Token::kAny:
      return c != '/';
    case Token::kClass: {
      if (c == '/') return false;
      bool in = t.posix != 0 && InPosix(t.posix, c);
      for (auto [a, b] : t.ranges) {
        if (c >= a && c <= b) {
          in = true;
          break;
        }
      }
      return in != t.negated;
    }
    default:
      return false;
  }
}

// Backtracking over the splits a star or double star allows: the quickest
// way for the patterns ignore files hold, but exponential in the number of
// stars at worst. Each call spends one unit of budget; kOutOfBudget once it
// is gone.
int Matcher::Backtrack(const std::vector<Token>& t, size_t ti, std::string_view s, size_t si,
                       size_t& budget) {
  if (budget == 0) return kOutOfBudget;
  --budget;
  while (ti < t.size()) {
    const Token& tok = t[ti];
    switch (tok.kind) {
      case Token::kAll:
        if (ti + 1 == t.size()) return 1;
        for (size_t k = si; k <= s.size(); k++) {
          if (int r = Backtrack(t, ti + 1, s, k, budget); r != 0) return r;
        }
        return 0;
      case Token::kDirs:
        if (int r = Backtrack(t, ti + 1, s, si, budget); r != 0) return r;
        for (size_t k = si; k < s.size(); k++) {
          if (s[k] != '/') continue;
          if (int r = Backtrack(t, ti + 1, s, k + 1, budget); r != 0) return r;
        }
        return 0;
      case Token::kStar: {
        size_t end = si;
        while (end < s.size() && s[end] != '/') end++;
        if (ti + 1 == t.size()) return end == s.size() ? 1 : 0;
        for (size_t k = end + 1; k-- > si;) {
          if (int r = Backtrack(t, ti + 1, s, k, budget); r != 0) return r;
        }
        return 0;
      }
      default:
        if (si >= s.size() || !MatchOne(tok, static_cast<unsigned char>(s[si]))) return 0;
        ti++;
        si++;
        break;
    }
  }
  return si == s.size() ? 1 : 0;
}

bool Matcher::MatchTokens(const std::vector<Token>& t, size_t ti, std::string_view s, size_t si) {
  // Enough for any pattern whose splits do not multiply; past it the
  // dynamic programming below bounds the work.
  size_t budget = 64 + 4 * (t.size() + 1) * (s.size() + 1);
  if (int r = Backtrack(t, ti, s, si, budget); r != kOutOfBudget) return r == 1;
  return MatchTokensLinear(t, ti, s, si);
}

// Whether t[ti0..] matches s[si0..], by dynamic programming from the last
// token back: next[k] says whether the tokens after the current one match
// s[k..]. Linear in tokens times path length whatever the pattern. Kept
// out of line so that its rows stay out of the common path's frame.
[[gnu::noinline]] bool Matcher::MatchTokensLinear(const std::vector<Token>& t, size_t ti0,
                                                  std::string_view s, size_t si0) {
  const size_t n = s.size();
  if (si0 > n) return false;
  // Paths are short; two rows on the stack cover nearly all of them.
  constexpr size_t kInline = 512;
  char inline_rows[2][kInline + 1];
  std::vector<char> heap_rows;
  char* next = inline_rows[0];
  char* cur = inline_rows[1];
  if (n > kInline) {
    heap_rows.resize(2 * (n + 1));
    next = heap_rows.data();
    cur = heap_rows.data() + n + 1;
  }
  for (size_t k = 0; k <= n; k++) next[k] = k == n;
  for (size_t ti = t.size(); ti-- > ti0;) {
    const Token& tok = t[ti];
    switch (tok.kind) {
      case Token::kAll:
        // Anything, "/" included; as the last token, also nothing at all.
        if (ti + 1 == t.size()) {
          for (size_t k = 0; k <= n; k++) cur[k] = 1;
        } else {
          char any = 0;
          for (size_t k = n + 1; k-- > 0;) cur[k] = any = any || next[k];
        }
        break;
      case Token::kDirs: {
        // Nothing, or everything up to and including some later "/".
        char after_slash = 0;
        for (size_t k = n + 1; k-- > 0;) {
          if (k < n && s[k] == '/' && next[k + 1]) after_slash = 1;
          cur[k] = next[k] || after_slash;
        }
        break;
      }
      case Token::kStar:
        // Any run of characters that are not "/".
        cur[n] = next[n];
        for (size_t k = n; k-- > 0;) cur[k] = next[k] || (s[k] != '/' && cur[k + 1]);
        break;
      default:
        cur[n] = 0;
        for (size_t k = 0; k < n; k++)
          cur[k] = MatchOne(tok, static_cast<unsigned char>(s[k])) && next[k + 1];
        break;
    }
    std::swap(next, cur);
  }
  return next[si0] != 0;
}

Match Matcher::Matched(std::string_view rel, bool is_dir) const {
  return MatchedWith(rel, is_dir, false);
}

Match Matcher::MatchedLinear(std::string_view rel, bool is_dir) const {
  return MatchedWith(rel, is_dir, true);
}

Match Matcher::MatchedWith(std::string_view rel, bool is_dir, bool linear_only) const {
  const size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (!any_whitelist_ && !linear_only) {
    if (names_.find(name) != names_.end() ||
        (is_dir && dir_names_.find(name) != dir_names_.end())) {
      return Match::kIgnore;
    }
    // The last byte first: most names end differently from most endings.
    const char last = name.empty() ? '\0' : name.back();
    for (const auto& [ending, only_dir] : endings_) {
      if (ending.back() == last && (!only_dir || is_dir) && name.ends_with(ending)) {
        return Match::kIgnore;
      }
    }
    for (size_t i : others_) {
      const Glob& g = globs_[i];
      if ((!g.only_dir || is_dir) && Hits(g, rel, name)) return Match::kIgnore;
    }
    return Match::kNone;
  }
  // The last pattern that matches decides. The linear matcher alone is the
  // reference the fast paths are held to.
  for (size_t i = globs_.size(); i-- > 0;) {
    const Glob& g = globs_[i];
    if (g.only_dir && !is_dir) continue;
    const bool hit = linear_only ? MatchTokensLinear(g.tokens, 0, rel, 0) : Hits(g, rel, name);
    if (hit) return g.whitelist ? Match::kWhitelist : Match::kIgnore;
  }
  return Match::kNone;
}

}  // namespace vorlan::ignorer
