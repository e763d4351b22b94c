#include "gitignore/gitignore.h"

#include <utility>

namespace vorlan::gitignore {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool HasSpecial(std::string_view s) {
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == '/') return true;
  }
  return false;
}

}  // namespace

Matcher Matcher::Parse(std::string_view content) {
  Matcher m;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    m.AddLine(line);
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return m;
}

void Matcher::AddLine(std::string_view line) {
  if (line.starts_with("#")) return;
  // An escaped final blank is part of the pattern; others are not.
  if (!line.ends_with("\\ ")) {
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  }
  if (line.empty()) return;

  Glob glob;
  bool anchored = false;
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  } else {
    if (line.starts_with("!")) {
      glob.whitelist = true;
      line.remove_prefix(1);
    }
    if (line.starts_with("/")) {
      line.remove_prefix(1);
      anchored = true;
    }
  }
  if (line.ends_with("/")) {
    glob.only_dir = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return;

  std::string actual(line);
  // Without a slash the pattern names the last elements at any depth.
  if (!anchored && actual.find('/') == std::string::npos && !actual.starts_with("**/") &&
      actual != "**") {
    actual = "**/" + actual;
  }
  // "dir/**" matches what is inside dir, not dir itself.
  if (actual.ends_with("/**")) actual += "/*";

  std::string_view rest(actual);
  if (rest.starts_with("**/")) {
    std::string_view name = rest.substr(3);
    if (!name.empty() && !HasSpecial(name)) {
      glob.is_basename_literal = true;
      glob.basename_literal = std::string(name);
    }
  }
  if (!Compile(actual, &glob)) return;
  globs_.push_back(std::move(glob));
}

bool Matcher::Compile(std::string_view text, Glob* out) {
  std::vector<Token>& t = out->tokens;
  size_t i = 0;
  if (text == "**") {
    t.push_back({Token::kAll});
    return true;
  }
  while (text.substr(i).starts_with("**/")) {
    t.push_back({Token::kDirs});
    i += 3;
  }
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("/**/")) {
      t.push_back({Token::kLit, '/'});
      t.push_back({Token::kDirs});
      i += 4;
      continue;
    }
    if (rest == "/**") {
      t.push_back({Token::kLit, '/'});
      t.push_back({Token::kAll});
      break;
    }
    char c = text[i];
    if (c == '*') {
      // Stars that are not a whole element act as one star.
      while (i < text.size() && text[i] == '*') i++;
      t.push_back({Token::kStar});
      continue;
    }
    if (c == '?') {
      t.push_back({Token::kAny});
      i++;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < text.size()) {
        t.push_back({Token::kLit, text[i + 1]});
        i += 2;
      } else {
        t.push_back({Token::kLit, '\\'});
        i++;
      }
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      Token cls{Token::kClass};
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        cls.negated = true;
        j++;
      }
      bool first = true;
      bool closed = false;
      while (j < text.size()) {
        unsigned char a = static_cast<unsigned char>(text[j]);
        if (a == ']' && !first) {
          closed = true;
          j++;
          break;
        }
        first = false;
        if (a == '\\' && j + 1 < text.size()) {
          a = static_cast<unsigned char>(text[++j]);
        }
        unsigned char b = a;
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          b = static_cast<unsigned char>(text[j + 2]);
          j += 2;
        }
        cls.ranges.emplace_back(a, b);
        j++;
      }
      if (!closed) {
        // An unclosed class is taken literally, as git does.
        t.push_back({Token::kLit, '['});
        i++;
        continue;
      }
      t.push_back(std::move(cls));
      i = j;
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
      bool in = false;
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
int Matcher::Backtrack(const std::vector<Token>& t, size_t ti, std::string_view s, size_t si, size_t& budget) {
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
[[gnu::noinline]] bool Matcher::MatchTokensLinear(const std::vector<Token>& t, size_t ti0, std::string_view s, size_t si0) {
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
        for (size_t k = 0; k < n; k++) cur[k] = MatchOne(tok, static_cast<unsigned char>(s[k])) && next[k + 1];
        break;
    }
    std::swap(next, cur);
  }
  return next[si0] != 0;
}

Match Matcher::Matched(std::string_view rel, bool is_dir) const { return MatchedWith(rel, is_dir, false); }

Match Matcher::MatchedLinear(std::string_view rel, bool is_dir) const { return MatchedWith(rel, is_dir, true); }

Match Matcher::MatchedWith(std::string_view rel, bool is_dir, bool linear_only) const {
  for (size_t i = globs_.size(); i-- > 0;) {
    const Glob& g = globs_[i];
    if (g.only_dir && !is_dir) continue;
    bool hit;
    if (g.is_basename_literal) {
      const std::string& n = g.basename_literal;
      hit = rel.size() >= n.size() && rel.ends_with(n) &&
            (rel.size() == n.size() || rel[rel.size() - n.size() - 1] == '/');
    } else {
      hit = linear_only ? MatchTokensLinear(g.tokens, 0, rel, 0) : MatchTokens(g.tokens, 0, rel, 0);
    }
    if (hit) return g.whitelist ? Match::kWhitelist : Match::kIgnore;
  }
  return Match::kNone;
}

Frame::Frame(FramePtr parent, std::string path, std::array<Matcher, kKinds> matchers, bool flag)
    : parent_(std::move(parent)),
      path_(std::move(path)),
      matchers_(std::move(matchers)),
      flag_(flag) {
  any_flag_ = flag_ || (parent_ && parent_->any_flag_);
  for (size_t k = 0; k < kKinds; k++) {
    has_any_[k] = !matchers_[k].Empty() || (parent_ && parent_->has_any_[k]);
  }
}

std::string_view Frame::Relative(std::string_view full) const {
  if (path_.empty()) return full;
  if (full.size() > path_.size() + 1 && full.starts_with(path_) && full[path_.size()] == '/') {
    return full.substr(path_.size() + 1);
  }
  if (path_ == "/" && full.size() > 1 && full[0] == '/') return full.substr(1);
  return {};
}

}  // namespace vorlan::gitignore
