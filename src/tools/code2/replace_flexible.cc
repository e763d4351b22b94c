/*
 * Edits a text by finding the passage a possibly misquoted search stands for and putting a
 * re-indented replacement in its place. Nine replacers turn the content and the search into
 * candidate texts, mostly by comparing windows of lines in a normalised form while handing back
 * the window as it stands in the content. ReplaceFlexible looks each candidate up in the content
 * again, so a replacer proposes text and not a position, and uniqueness is judged there. The
 * chosen text may first regain its line end, and then its indentation steers how the replacement
 * is shifted. Apart from the fixed replacer table there is no shared state; the order of that
 * table decides which reading wins.
 */
#include "tools/code2/replace_flexible.h"

#include <algorithm>
#include <optional>

#include "base/gostr.h"
#include "base/utf8.h"
#include "tools/code2/patch.h"

namespace vorlan::tools::code2 {
namespace flexible {
namespace {

constexpr std::string_view kNoChanges = "no changes to apply: oldString and newString are identical";
constexpr std::string_view kNotFound =
    "could not find oldString in the file. It must match exactly, including whitespace, indentation, and "
    "line endings";
constexpr std::string_view kMultiple =
    "found multiple matches for oldString. Provide more surrounding context to make the match unique";

using Lines = std::vector<std::string>;

// The white space of a regular expression's \s, and of normalisation.
bool isAsciiSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view word : base::Fields(s)) out.emplace_back(word);
  return out;
}

// The leftmost match in line of the words joined by runs of white space.
std::optional<std::string> matchWords(std::string_view line, const std::vector<std::string>& words) {
  // A search of white space alone has no words; without this exit the loops below would report an
  // empty match at the first position.
  if (words.empty()) return std::nullopt;
  for (size_t start = 0; start < line.size(); ++start) {
    size_t at = start;
    bool ok = true;
    for (size_t w = 0; w < words.size() && ok; ++w) {
      if (w > 0) {
        // Words after the first need at least one white space character before them, so "a b"
        // matches "a   b" but not "ab". The ends are not tied to word boundaries: in "xa  bc" the
        // match is "a  b".
        const size_t gap = at;
        while (at < line.size() && isAsciiSpace(line[at])) ++at;
        if (at == gap) {
          ok = false;
          break;
        }
      }
      if (line.substr(at, words[w].size()) != words[w]) {
        ok = false;
        break;
      }
      at += words[w].size();
    }
    // The returned text keeps the line's own spacing, which lets the caller find it verbatim in
    // the content.
    if (ok) return std::string(line.substr(start, at - start));
  }
  return std::nullopt;
}

std::string join(const Lines& lines, size_t from, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[from + i];
  }
  return out;
}
std::string join(const Lines& lines) { return join(lines, 0, lines.size()); }

// Calls take(window text) for each window of k lines, in order.
template <typename Take>
void forEachWindow(const Lines& lines, size_t k, Take take) {
  // Both cases yield no window. The loop adds k to i instead of subtracting it from the size, so
  // the unsigned arithmetic cannot wrap.
  if (k == 0 || k > lines.size()) return;
  for (size_t i = 0; i + k <= lines.size(); ++i) take(join(lines, i, k));
}

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The result is a view into line, so it must not outlive or survive a change to that string. Tabs
// and spaces count as one byte each.
std::string_view indentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

struct Block {
  size_t start = 0;
  size_t end = 0;  // inclusive
};

Lines blockLines(const Lines& lines, const Block& b) {
  return Lines(lines.begin() + b.start, lines.begin() + b.end + 1);
}

// Chooses the best safe block: more exact lines first, then the higher
// smallest similarity; an equal best is a tie, which chooses nothing.
class BestBlock {
 public:
  // Keeps a reference, so the search lines must outlive this object; both callers pass the lines
  // held by their own anchors.
  explicit BestBlock(const Lines& search) : search_(search) {}

  void consider(const Lines& content, const Block& b) {
    const Lines block = blockLines(content, b);
    // Rejected blocks leave before the ranking, so they can neither win nor cause a tie.
    if (!isStructurallySafeFuzzyMatch(search_, block)) return;
    const FuzzyMatchQuality q = evaluateFuzzyMatchQuality(search_, block);
    if (!have_) {
      have_ = true;
      best_ = b;
      quality_ = q;
      tie_ = false;
      return;
    }
    // With four inner lines, a block with 4 exact beats one with 3. Between two blocks with 3
    // exact, a smallest similarity of 0.95 beats 0.9. A strictly better block also clears a tie
    // between earlier, weaker ones.
    if (q.exact > quality_.exact || (q.exact == quality_.exact && q.minSimilarity > quality_.minSimilarity)) {
      best_ = b;
      quality_ = q;
      tie_ = false;
    } else if (q.exact == quality_.exact && q.minSimilarity == quality_.minSimilarity) {
      tie_ = true;
    }
  }

  std::vector<std::string> candidates(const Lines& content) const {
    // Two equally good blocks give no ground for choosing, so the caller gets no candidate instead
    // of the first one seen.
    if (!have_ || tie_) return {};
    return {join(blockLines(content, best_))};
  }

 private:
  const Lines& search_;
  bool have_ = false;
  Block best_;
  FuzzyMatchQuality quality_;
  bool tie_ = false;
};

// What both block replacers start from: the search lines without a trailing
// empty one, and their trimmed first and last lines.
struct Anchors {
  Lines search;
  std::string first;
  std::string last;
};

std::optional<Anchors> anchorsOf(std::string_view search) {
  Lines lines = splitLines(search);
  // The count is taken before a trailing empty element is dropped, so two real lines plus that
  // element pass and leave a block with no inner lines. At least two lines therefore remain, which
  // the block replacers rely on.
  if (lines.size() <= 2) return std::nullopt;
  if (lines.back().empty()) lines.pop_back();
  Anchors a;
  a.first = base::TrimSpace(lines.front());
  a.last = base::TrimSpace(lines.back());
  a.search = std::move(lines);
  return a;
}

}  // namespace

// Line feeds count as white space too, so a window of several lines collapses to one line:
// "\tf(a,\n  b)" becomes "f(a, b)".
std::string normalizeLineWhitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (char c : s) {
    if (isAsciiSpace(c)) {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return base::TrimSpace(out);
}

std::string unescapeReplacementSearch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has no partner and is kept.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char mapped = 0;
    switch (s[i + 1]) {
      case '\n': mapped = '\n'; break;
      case '"': mapped = '"'; break;
      case '$': mapped = '$'; break;
      case '\'': mapped = '\''; break;
      case '\\': mapped = '\\'; break;
      case '`': mapped = '`'; break;
      case 'n': mapped = '\n'; break;
      case 'r': mapped = '\r'; break;
      case 't': mapped = '\t'; break;
      default: break;
    }
    // Zero marks an unknown pair. Just the backslash is written and i is not moved on, so the next
    // round copies the following character: \d stays \d. Known pairs consume both characters, so
    // two backslashes and an n become one backslash and an n, not a line feed.
    if (mapped == 0) {
      out.push_back('\\');
      continue;
    }
    out.push_back(mapped);
    ++i;
  }
  return out;
}

std::string removeCommonIndentation(std::string_view s) {
  Lines lines = splitLines(s);
  std::optional<size_t> common;
  for (const auto& line : lines) {
    // Blank lines neither lower the common indent nor lose any white space below, so they still
    // have to agree exactly when two results are compared. Lines indented by 4 and 8 end up at 0
    // and 4.
    if (isBlank(line)) continue;
    const size_t n = indentOf(line).size();
    common = common ? std::min(*common, n) : n;
  }
  if (!common) return std::string(s);
  for (auto& line : lines) {
    if (!isBlank(line) && line.size() >= *common) line.erase(0, *common);
  }
  return join(lines);
}

// Keeps one row of the distance table, sized by the shorter text. Before its update row[j] is the
// value from the row above, and diag carries the value above and to the left, which the update
// would otherwise have overwritten. For "cat" and "cut" the row goes 0 1 2 3, then 1 0 1 2, then 2
// 1 1 2, then 3 2 2 1, giving 1.
size_t levenshtein(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

double trimmedLineSimilarity(std::string_view a, std::string_view b) {
  const size_t longer = std::max(a.size(), b.size());
  // Avoids dividing by zero. Otherwise "cat" against "cut" gives 1 - 1/3, about 0.67.
  if (longer == 0) return 1;
  return 1 - static_cast<double>(levenshtein(a, b)) / static_cast<double>(longer);
}

FuzzyMatchQuality evaluateFuzzyMatchQuality(const Lines& searchLines, const Lines& blockLines) {
  FuzzyMatchQuality q;
  const size_t n = std::min(searchLines.size(), blockLines.size());
  // Skips the first and last line, which the block replacers have already matched as anchors.
  // Writing i + 2 <= n keeps the bound from wrapping when n is below 2.
  for (size_t i = 1; i + 2 <= n; ++i) {
    const std::string s = base::TrimSpace(searchLines[i]);
    const std::string b = base::TrimSpace(blockLines[i]);
    // A pair with one blank side is still compared and scores 0, so a block whose blank lines sit
    // elsewhere drops quickly in quality.
    if (s.empty() && b.empty()) continue;
    ++q.compared;
    if (s == b) ++q.exact;
    q.minSimilarity = std::min(q.minSimilarity, trimmedLineSimilarity(s, b));
  }
  return q;
}

bool isStructurallySafeFuzzyMatch(const Lines& searchLines, const Lines& blockLines) {
  if (searchLines.size() != blockLines.size()) return false;
  const FuzzyMatchQuality q = evaluateFuzzyMatchQuality(searchLines, blockLines);
  // Blocks without comparable inner lines rest on their anchors alone, and fully exact ones need
  // no minimum length.
  if (q.compared == 0 || q.exact == q.compared) return true;
  // Three compared lines with 2 exact and the third at 0.9 pass; two compared lines with 1 exact
  // fail however similar the other is. On a 20-byte line, 2 edits give 0.9 and pass, while 4 give
  // 0.8 and fail.
  return q.compared >= 3 && q.compared - q.exact == 1 && q.minSimilarity >= 0.85;
}

std::vector<std::string> SimpleReplacer(std::string_view content, std::string_view search) {
  if (!contains(content, search)) return {};
  return {std::string(search)};
}

std::vector<std::string> LineTrimmedReplacer(std::string_view content, std::string_view search) {
  const Lines lines = splitLines(content);
  Lines wanted = splitLines(search);
  // The trailing empty element would demand a blank line after the passage. Dropping it means the
  // candidate lacks the search's final line feed, which maybeExtendMatchToTrailingNewline restores
  // later. This happens before trimming, so a last line of spaces still counts as a line to match.
  if (wanted.back().empty()) wanted.pop_back();
  const size_t k = wanted.size();
  if (k == 0 || k > lines.size()) return {};
  for (auto& w : wanted) w = base::TrimSpace(w);
  std::vector<std::string> out;
  for (size_t i = 0; i + k <= lines.size(); ++i) {
    bool all = true;
    for (size_t m = 0; m < k && all; ++m) all = base::TrimSpace(lines[i + m]) == wanted[m];
    // Joins the untrimmed lines, since the trimmed form might not occur in the content.
    if (all) out.push_back(join(lines, i, k));
  }
  return out;
}

std::vector<std::string> WhitespaceNormalizedReplacer(std::string_view content, std::string_view search) {
  const std::string normalized = normalizeLineWhitespace(search);
  const Lines lines = splitLines(content);
  const std::vector<std::string> words = fields(base::TrimSpace(search));
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const std::string n = normalizeLineWhitespace(line);
    if (n == normalized) {
      out.push_back(line);
    } else if (contains(n, normalized)) {
      // The search covers just a part of this line, so the candidate is that part: "a = b;" in
      // "x(); a  =  b;" gives "a  =  b;" and leaves the call alone.
      if (auto m = matchWords(line, words); m && !m->empty()) out.push_back(std::move(*m));
    }
  }
  const size_t k = splitLines(search).size();
  // One-line windows were covered by the loop above.
  if (k > 1) {
    forEachWindow(lines, k, [&](std::string window) {
      if (normalizeLineWhitespace(window) == normalized) out.push_back(std::move(window));
    });
  }
  return out;
}

// Each side loses its own common indent before the comparison, so the relative indentation must
// agree: a search at 0 and 2 matches lines at 4 and 6, but not lines at 4 and 8.
std::vector<std::string> IndentationFlexibleReplacer(std::string_view content, std::string_view search) {
  const std::string wanted = removeCommonIndentation(search);
  const size_t k = splitLines(search).size();
  std::vector<std::string> out;
  forEachWindow(splitLines(content), k, [&](std::string window) {
    if (removeCommonIndentation(window) == wanted) out.push_back(std::move(window));
  });
  return out;
}

std::vector<std::string> EscapeNormalizedReplacer(std::string_view content, std::string_view search) {
  const std::string unescaped = unescapeReplacementSearch(search);
  std::vector<std::string> out;
  if (contains(content, unescaped)) out.push_back(unescaped);
  // Lines are counted after unescaping, because a search written on one line with a literal \n in
  // it covers two lines.
  const size_t k = splitLines(unescaped).size();
  forEachWindow(splitLines(content), k, [&](std::string window) {
    // Unescaping the window as well finds content that itself holds escape sequences; the
    // candidate keeps them as written. The same text may be proposed twice, which does no harm
    // because occurrences are counted in the content.
    if (unescapeReplacementSearch(window) == unescaped) out.push_back(std::move(window));
  });
  return out;
}

std::vector<std::string> TrimmedBoundaryReplacer(std::string_view content, std::string_view search) {
  const std::string trimmed = base::TrimSpace(search);
  // Nothing was trimmed, so the search would be the same text SimpleReplacer has already offered.
  if (trimmed == search) return {};
  std::vector<std::string> out;
  if (contains(content, trimmed)) out.push_back(trimmed);
  const size_t k = splitLines(search).size();
  // Whole windows follow because they include the surrounding white space and can be unique where
  // the trimmed text is not.
  forEachWindow(splitLines(content), k, [&](std::string window) {
    if (base::TrimSpace(window) == trimmed) out.push_back(std::move(window));
  });
  return out;
}

std::vector<std::string> BlockAnchorReplacer(std::string_view content, std::string_view search) {
  const auto anchors = anchorsOf(search);
  if (!anchors) return {};
  const Lines lines = splitLines(content);
  const size_t k = anchors->search.size();
  std::vector<Block> blocks;
  // Blocks have exactly as many lines as the search, so both anchors sit at fixed places, k - 1
  // lines apart.
  for (size_t i = 0; i + k <= lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) != anchors->first) continue;
    const size_t j = i + k - 1;
    if (base::TrimSpace(lines[j]) == anchors->last) blocks.push_back({i, j});
  }
  if (blocks.empty()) return {};
  if (blocks.size() == 1) {
    if (!isStructurallySafeFuzzyMatch(anchors->search, blockLines(lines, blocks[0]))) return {};
    return {join(blockLines(lines, blocks[0]))};
  }
  BestBlock best(anchors->search);
  for (const auto& b : blocks) best.consider(lines, b);
  return best.candidates(lines);
}

std::vector<std::string> ContextAwareReplacer(std::string_view content, std::string_view search) {
  const auto anchors = anchorsOf(search);
  if (!anchors) return {};
  const Lines lines = splitLines(content);
  BestBlock best(anchors->search);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) != anchors->first) continue;
    // Takes the nearest closing anchor at least two lines down and then stops. If that block's
    // line count differs from the search's, BestBlock drops it, and this starting line gives
    // nothing.
    for (size_t j = i + 2; j < lines.size(); ++j) {
      if (base::TrimSpace(lines[j]) == anchors->last) {
        best.consider(lines, {i, j});
        break;
      }
    }
  }
  return best.candidates(lines);
}

std::vector<std::string> MultiOccurrenceReplacer(std::string_view content, std::string_view search) {
  std::vector<std::string> out;
  // An empty search would be found at the same position again and again, and the loop would not
  // end.
  if (search.empty()) return out;
  for (size_t at = content.find(search); at != std::string_view::npos;
       at = content.find(search, at + search.size())) {
    out.emplace_back(search);
  }
  return out;
}

// ReplaceFlexible stops at the first usable candidate, so reordering this table changes which
// passage gets edited.
const std::vector<Replacer>& Replacers() {
  static const std::vector<Replacer> kReplacers = {
      SimpleReplacer,          LineTrimmedReplacer,     WhitespaceNormalizedReplacer,
      IndentationFlexibleReplacer, EscapeNormalizedReplacer, TrimmedBoundaryReplacer,
      BlockAnchorReplacer,     ContextAwareReplacer,    MultiOccurrenceReplacer,
  };
  return kReplacers;
}

std::string maybeExtendMatchToTrailingNewline(std::string_view content, std::string_view candidate,
                                              std::string_view search, size_t pos) {
  const bool search_ends = !search.empty() && search.back() == '\n';
  const bool candidate_ends = !candidate.empty() && candidate.back() == '\n';
  const size_t after = pos + candidate.size();
  // For the search "foo\n" and the candidate "  foo", the line feed in the content joins the
  // match. Without it, a replacement "bar\n" would leave the old line feed behind as an extra
  // blank line.
  if (candidate != search && search_ends && !candidate_ends && after < content.size() &&
      content[after] == '\n') {
    return std::string(candidate) + "\n";
  }
  return std::string(candidate);
}

std::string minIndent(const Lines& lines) {
  // The views point into lines and are copied into a string before returning. Of equally short
  // indents the first one wins.
  std::optional<std::string_view> best;
  for (const auto& line : lines) {
    if (isBlank(line)) continue;
    const std::string_view indent = indentOf(line);
    if (!best || indent.size() < best->size()) best = indent;
  }
  if (!best || best->empty()) return lines.empty() ? std::string() : std::string(indentOf(lines.front()));
  return std::string(*best);
}

std::string applyBaseIndentationShift(std::string_view matched, std::string_view search,
                                      std::string_view replacement) {
  const std::string f = minIndent(splitLines(matched));
  const std::string h = minIndent(splitLines(search));
  Lines r = splitLines(replacement);
  const std::string g = minIndent(r);
  // Here f is the indent found, h the one in the search and g the one in the replacement. There is
  // nothing to shift if the search was indented right or the replacement already sits at the found
  // depth.
  if (f == h || g == f) return std::string(replacement);

  for (auto& line : r) {
    if (isBlank(line)) continue;
    if (replacement.empty() || g.empty()) {
      line = f + line;
    } else if (startsWith(f, h)) {
      // The content is deeper than the search. With h of 2 spaces and f of 4, a line at 6 moves to
      // 8; a line not starting with h just gets the 2 missing spaces in front.
      line = startsWith(line, h) ? f + line.substr(h.size()) : f.substr(h.size()) + line;
    } else if (startsWith(h, f)) {
      // The content is shallower. With h of 8 spaces and f of 4, d is 4 and a line at 12 moves to
      // 8, while a line at 2 has too little to give up and stays.
      const size_t d = h.size() - f.size();
      if (indentOf(line).size() >= d && std::string_view(line).substr(0, d) == std::string_view(h).substr(0, d)) {
        line.erase(0, d);
      }
    } else {
      // Neither indent extends the other, as with tabs against spaces: for h of 4 spaces and f of
      // one tab, a line at 6 spaces becomes a tab and 2 spaces.
      line = startsWith(line, h) ? f + line.substr(h.size()) : f + line;
    }
  }
  return join(r);
}

std::string adjustLeadingWhitespaceForFuzzyMatch(std::string_view matched, std::string_view search,
                                                 std::string_view replacement) {
  if (matched == search) return std::string(replacement);
  const Lines m = splitLines(matched);
  const Lines s = splitLines(search);
  const Lines r = splitLines(replacement);
  // Without equal line counts the search lines cannot be paired with the matched ones, so the
  // replacement goes in unchanged.
  if (m.size() != s.size()) return std::string(replacement);
  if (s.size() != r.size()) return applyBaseIndentationShift(matched, search, replacement);

  bool reindent = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string ns = normalizeLineWhitespace(s[i]);
    const std::string nm = normalizeLineWhitespace(m[i]);
    if (ns.empty() && nm.empty()) continue;
    // The texts differ by more than white space, as in a fuzzy block match, so line-by-line
    // fitting gives way to one shift for the whole replacement.
    if (ns != nm) return applyBaseIndentationShift(matched, search, replacement);
    if (indentOf(s[i]) != indentOf(m[i])) {
      reindent = true;
      continue;
    }
    // A replacement line that repeats the matched line's words with another indent also calls for
    // refitting, even where the search had the indent right.
    if (normalizeLineWhitespace(r[i]) == nm && indentOf(r[i]) != indentOf(m[i])) reindent = true;
  }
  if (!reindent) return std::string(replacement);

  Lines out;
  out.reserve(r.size());
  for (size_t i = 0; i < r.size(); ++i) {
    // Empty lines stay empty instead of gaining trailing indentation.
    if (r[i].empty()) {
      out.emplace_back();
      continue;
    }
    const std::string_view r_indent = indentOf(r[i]);
    const std::string_view s_indent = indentOf(s[i]);
    std::string line(indentOf(m[i]));
    // Depth the replacement adds beyond its search line is kept: with the search at 2, the content
    // at 4 and the replacement at 6, the line lands at 8. Any other indent is replaced by that of
    // the matched line.
    if (!r_indent.empty() && r_indent != s_indent && startsWith(r_indent, s_indent)) {
      line += r_indent.substr(s_indent.size());
    }
    line += std::string_view(r[i]).substr(r_indent.size());
    out.push_back(std::move(line));
  }
  return join(out);
}

}  // namespace flexible

Result<std::string> ReplaceFlexible(std::string_view content, std::string_view search,
                                    std::string_view replacement, bool replaceAll) {
  using namespace flexible;
  // Tested before the empty search, so two empty texts report no changes.
  if (search == replacement) return base::Fail(base::Error(std::string(kNoChanges)));
  if (search.empty()) return base::Fail(base::Error(std::string(kNotFound)));

  bool seen = false;
  for (Replacer replacer : Replacers()) {
    for (const std::string& candidate : replacer(content, search)) {
      // An empty candidate (a search of white space, trimmed) occurs
      // everywhere and names no place to change.
      if (candidate.empty()) continue;
      const size_t pos = content.find(candidate);
      if (pos == std::string_view::npos) continue;
      const std::string matched = maybeExtendMatchToTrailingNewline(content, candidate, search, pos);
      const std::string fitted = adjustLeadingWhitespaceForFuzzyMatch(matched, search, replacement);
      // The first candidate that occurs settles it, however many times it occurs. The scan runs
      // over the original content and resumes after each match, so inserted text is not searched
      // again.
      if (replaceAll) {
        std::string out;
        size_t from = 0;
        for (size_t at = content.find(matched); at != std::string_view::npos;
             at = content.find(matched, from)) {
          out.append(content.substr(from, at - from));
          out += fitted;
          from = at + matched.size();
        }
        out.append(content.substr(from));
        return out;
      }
      // First and last occurrence coincide only for a unique match. Overlaps count too: "aa" in
      // "aaa" is found at 0 and at 1, so it is ambiguous.
      if (content.rfind(matched) == pos) {
        std::string out(content.substr(0, pos));
        out += fitted;
        out.append(content.substr(pos + matched.size()));
        return out;
      }
      // An ambiguous candidate does not end the search, since a later one may be unique. With "
      // foo\nfoobar" and the search "foo", the verbatim text occurs twice, but LineTrimmedReplacer
      // then offers "  foo", which occurs once. The flag just picks the error message if nothing
      // unique turns up.
      seen = true;
    }
  }
  return base::Fail(base::Error(std::string(seen ? kMultiple : kNotFound)));
}

}  // namespace vorlan::tools::code2
