/*
 * Turns raw model reasoning, often Markdown, into a short list of clean, distinct one-line updates
 * and attaches them to desktop events and timeline items. Text is stripped of markup, cut into
 * paragraphs, then into lines or sentences, and each piece passes through appendReasoningUpdate,
 * which normalizes, deduplicates and caps the list. The payload builder then picks the last line
 * as the preview and records whether the lines came from a summary, were derived from text or are
 * the fallback. Streamed events share a desktopReasoningState, which a start event resets, deltas
 * fill and a complete event reads and resets again.
 */
#include "desktop/records/reasoning.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <array>

#include "base/gostr.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace vorlan::desktop::app {
namespace {

// The eight passes of normalizeReasoningText, compiled once.
struct ReasoningPatterns {
  // The group is lazy and lets "." cross line breaks, so a block ends at the nearest closing fence
  // instead of swallowing the text up to the last one.
  RE2 fence{"```[^`\\n]*\\s*((?s:.*?))```"};
  RE2 image{"!\\[[^\\]]*\\]\\([^)]+\\)"};
  RE2 link{"\\[(.*?)\\]\\([^)]+\\)"};
  RE2 heading{"(?m)^\\s{0,3}#{1,6}\\s+"};
  RE2 quote{"(?m)^\\s{0,3}>\\s?"};
  RE2 bullet{"(?m)^\\s*[-*+]\\s+"};
  RE2 numbered{"(?m)^\\s*\\d+\\.\\s+"};
  RE2 rule{"(?m)^\\s*[-*_]{3,}\\s*$"};
};

const ReasoningPatterns& Patterns() {
  // The object is deliberately never deleted, so no destructor runs at exit while another thread
  // may still be matching. Initialization of a function-local static is thread-safe.
  static const ReasoningPatterns* p = new ReasoningPatterns();
  return *p;
}

// Every match of re in text replaced by keep(match). The matches are found
// without submatches (RE2's fast path); the two patterns with a group give
// its text through keep, which knows their fixed shape. Context around each
// match is the whole text, so "^" keeps its line meaning.
template <class Keep>
void ReplaceMatches(std::string& text, const RE2& re, Keep keep) {
  std::string out;
  // This view and every match point into text's own buffer, so text must stay unchanged until the
  // loop is done; the result grows in out.
  std::string_view all(text);
  size_t pos = 0;
  bool any = false;
  re2::StringPiece m;
  while (pos <= all.size() &&
         re.Match(re2::StringPiece(all.data(), all.size()), pos, all.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - all.data());
    if (!any) {
      out.reserve(text.size());
      any = true;
    }
    // For "a [b](c) d" and the link pattern the match starts at 2: "a " is copied, then "b" from
    // keep, pos moves to 8, and the tail " d" is added after the loop, giving "a b d".
    out.append(all.substr(pos, start - pos));
    std::string_view match(m.data(), m.size());
    out.append(keep(match));
    pos = start + match.size();
    // An empty match would be found again at the same place forever, so one byte is copied and
    // skipped by hand.
    if (match.empty()) {
      if (pos < all.size()) out.push_back(all[pos]);
      ++pos;
    }
  }
  if (!any) return;
  if (pos < all.size()) out.append(all.substr(pos));
  text = std::move(out);
}

std::string_view DropMatch(std::string_view) { return {}; }

// The group of "```[^`\n]*\s*((?s:.*?))```": the greedy info string and
// spaces can always take all they see (neither holds a backtick), so the
// group runs from there to the closing fence.
std::string_view FenceInner(std::string_view m) {
  // Starts behind the opening fence. For "```py\nx = 1\n```" the info string ends at 5 and the
  // line break is skipped, so "x = 1\n" is returned. A block opened and closed on one line is all
  // info string and yields nothing.
  size_t i = 3;
  while (i < m.size() - 3 && m[i] != '`' && m[i] != '\n') ++i;
  while (i < m.size() - 3 && (m[i] == ' ' || m[i] == '\t' || m[i] == '\n' || m[i] == '\f' || m[i] == '\r')) ++i;
  return m.substr(i, m.size() - 3 - i);
}

// The group of "\[(.*?)\]\([^)]+\)": the shortest text before a "](" that a
// non-")" follows (the match's own end supplies the closing bracket).
std::string_view LinkText(std::string_view m) {
  for (size_t p = 1; p + 2 < m.size(); ++p) {
    // In "[docs](x)" this holds at p = 5, which gives the four characters from index 1, "docs".
    if (m[p] == ']' && m[p + 1] == '(' && m[p + 2] != ')') return m.substr(1, p - 1);
  }
  return m;
}

// Entries must be lower case, because only the text is folded in the comparison. The trailing
// space keeps "so " from matching "some". The array size must equal the number of entries: a
// surplus slot would be an empty phrase, which matches any text and would keep trimReasoningLead
// looping forever.
constexpr std::array<std::string_view, 21> kLeadFillers = {
    "let me ", "i need to ", "we need to ", "i'm going to ", "i am going to ", "i'll ", "we'll ",
    "first, ", "first ",   "next, ",      "next ",         "then, ",         "then ", "okay, ",
    "okay ",   "so, ",     "so ",         "now, ",         "now ",           "thinking: ", "thinking about "};

// Gives access by character, so cuts at an index cannot split a multi-byte sequence. A decoded
// length of 0 still advances by one byte, which keeps the loop finite.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    out.push_back(base::DecodeRuneUTF8(s, i, &n));
    i += n == 0 ? 1 : n;
  }
  return out;
}

// Encodes the half-open range from..to; a bound past the end is clamped.
std::string FromRunes(const std::vector<char32_t>& r, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < r.size(); ++i) base::AppendRuneUTF8(out, r[i]);
  return out;
}

// Steps exactly as Runes does, so the count equals the size of its vector without building one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t sz = 1;
    base::DecodeRuneUTF8(s, i, &sz);
    i += sz == 0 ? 1 : sz;
    ++n;
  }
  return n;
}

// strings.Fields joined by single spaces, without the list of fields: ASCII
// is classified by byte, anything else by its code point.
std::string CollapseSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    bool space;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      space = base::IsSpaceRune(base::DecodeRuneUTF8(s, i, &n));
      if (n == 0) n = 1;
    }
    if (space) {
      // A space is only noted here and written before the next visible character. Leading spaces
      // find out empty and trailing ones are never written, so "  a \t b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The eight passes are skipped when the text holds nothing they could match
// (a cheap scan for the characters every match needs).
bool HasBulletMark(std::string_view s) {
  // May say yes needlessly, as for "a - b", which costs one pattern run. It must never say no
  // where the bullet pattern could match, or the mark would stay in the text; the two checks below
  // follow the same rule.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    char c = s[i];
    if ((c == '-' || c == '*' || c == '+') && (s[i + 1] == ' ' || (s[i + 1] >= '\t' && s[i + 1] <= '\r'))) return true;
  }
  return false;
}

bool HasNumberMark(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9' && s[i + 1] == '.') return true;
  }
  return false;
}

bool HasRuleMark(std::string_view s) {
  int run = 0;
  for (char c : s) {
    run = (c == '-' || c == '*' || c == '_') ? run + 1 : 0;
    if (run >= 3) return true;
  }
  return false;
}

// Returns views into s, which must outlive them. Empty text gives one empty line, and a trailing
// line break gives a final empty line.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool IsTrimRune(char32_t r) {
  switch (r) {
    case ' ': case '-': case U'\u2013': case U'\u2014': case ':': case ';': case ',': case '.':
    case '!': case '?': case '[': case ']': case '(': case ')':
      return true;
    default:
      return false;
  }
}

// strings.Trim of s by a rune class, as a view.
template <class Pred>
std::string_view TrimRunesView(std::string_view s, Pred trim) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = 1;
    char32_t r = base::DecodeRuneUTF8(s, begin, &n);
    if (n == 0) n = 1;
    if (!trim(r)) break;
    begin += n;
  }
  size_t end = s.size();
  // Bounded by begin, so text made up wholly of trimmed characters ends as an empty view.
  while (end > begin) {
    // Step back to the start of the last rune.
    size_t p = end - 1;
    while (p > begin && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    size_t n = 1;
    char32_t r = base::DecodeRuneUTF8(s, p, &n);
    // The decoded character must end exactly at end. With "a" followed by a stray continuation
    // byte, p steps back to "a", whose length of 1 falls short, and trimming stops rather than
    // cutting malformed bytes.
    if (p + n != end || !trim(r)) break;
    end = p;
  }
  return s.substr(begin, end - begin);
}


// One pass from left to right that does not rescan its result: removing "**" from "***" leaves
// "*". The search string must not be empty, since an empty hit never moves pos forward.
void RemoveAll(std::string& s, std::string_view what) {
  if (s.find(what) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    pos = hit + what.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

void RemoveChar(std::string& s, char c) {
  if (s.find(c) == std::string::npos) return;
  std::erase(s, c);
}

ReasoningLines LinesWithSource(std::vector<std::string> lines, const char* source) {
  return ReasoningLines{std::move(lines), source};
}

}  // namespace

std::string upperFirst(std::string_view text) {
  if (text.empty()) return {};
  size_t n = 1;
  char32_t r = base::DecodeRuneUTF8(text, 0, &n);
  std::string out;
  // Maps one code point to one code point; the rest of the text is copied byte for byte.
  base::AppendRuneUTF8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
  out.append(text.substr(n));
  return out;
}

std::string truncateReasoningPreview(std::string_view text, size_t limit) {
  auto runes = Runes(text);
  if (runes.size() <= limit) return std::string(text);
  std::string cut = base::TrimSpace(FromRunes(runes, 0, limit));
  size_t space = cut.rfind(' ');
  // Backs up to a word boundary unless that would lose too much. With a limit of 10, "Checking the
  // parser" is cut to "Checking t", whose space at 8 is not below 5, leaving "Checking". "Go
  // internationalization" has its space at 2 and stays "Go interna".
  if (space != std::string::npos && space >= limit / 2) cut = base::TrimSpace(cut.substr(0, space));
  return cut;
}

bool isMeaninglessReasoningSummary(std::string_view text) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::string_view t = text;
  while (!t.empty() && ascii_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && ascii_space(t.back())) t.remove_suffix(1);
  // The longest phrase is 18 letters; a letter that lower-cases to ASCII
  // takes at most three bytes. A longer text whose ends are plain ASCII
  // (so no wider space is left to trim) cannot be one of them.
  if (t.size() > 18 * 3 && static_cast<unsigned char>(t.front()) < 0x80 && static_cast<unsigned char>(t.back()) < 0x80)
    return false;
  // Works on the original text, since the view above lost just its ASCII spaces. Empty text counts
  // as meaningless too. A phrase longer than 18 letters added here needs the bound above raised,
  // or the early return would let it through.
  std::string l = base::ToLowerRunes(base::TrimSpace(text));
  return l.empty() || l == "thinking" || l == "reasoning" || l == "[reasoning]" || l == "internal reasoning";
}

namespace {

bool StartsWithFoldedASCII(std::string_view text, std::string_view phrase) {
  if (text.size() < phrase.size()) return false;
  for (size_t i = 0; i < phrase.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != phrase[i]) return false;
  }
  return true;
}

}  // namespace

// Cuts fillers until none leads the text: "Okay, so let me check" becomes "so let me check", "let
// me check" and then "check". Each cut shortens the text, so the loop ends.
std::string trimReasoningLead(std::string_view text) {
  std::string t(text);
  while (true) {
    bool matched = false;
    for (auto phrase : kLeadFillers) {
      // The fillers are ASCII: compare the text's first bytes case-blind,
      // so the cut never lands inside a multi-byte character.
      if (StartsWithFoldedASCII(t, phrase)) {
        t = base::TrimSpace(std::string_view(t).substr(phrase.size()));
        matched = true;
        break;
      }
    }
    if (!matched) return t;
  }
}

// Returns the display form of one update, or an empty string for one not worth showing. "okay, let
// me check the parser." loses both fillers, then its full stop, and comes out as "Check the
// parser".
std::string normalizeReasoningUpdate(std::string_view candidate) {
  std::string line = CollapseSpaces(candidate);  // trims as it collapses
  if (line.empty()) return {};
  line = trimReasoningLead(line);
  std::string_view kept = TrimRunesView(TrimRunesView(line, IsTrimRune), base::IsSpaceRune);
  // The trimmed view is a part of line, so equal sizes mean nothing was cut. It points into line's
  // buffer, hence the separate copy before the assignment.
  if (kept.size() != line.size()) line = std::string(kept);
  // Checked after the trimming, so "Thinking..." and "[reasoning]" are caught once their
  // punctuation is gone.
  if (line.empty() || isMeaninglessReasoningSummary(line)) return {};
  if (RuneCount(line) > kReasoningLineLimit) line = truncateReasoningPreview(line, kReasoningLineLimit);
  if (line[0] >= 'a' && line[0] <= 'z') {
    line[0] = static_cast<char>(line[0] - 'a' + 'A');
    return line;
  }
  if (static_cast<unsigned char>(line[0]) < 0x80) return line;
  return upperFirst(line);
}

// The gate through which the builders here fill their lists. The seen set must belong to this
// list: it holds the lower-cased form of each accepted line, so a repeat in other letter case is
// dropped and the first spelling stays. Once the list is full, later updates are ignored.
void appendReasoningUpdate(std::vector<std::string>& list, std::set<std::string>& seen, std::string_view candidate) {
  if (list.size() >= kReasoningMaxUpdates) return;
  std::string line = normalizeReasoningUpdate(candidate);
  if (line.empty()) return;
  // The line is already trimmed.
  std::string key = base::ToLowerRunes(line);
  if (key.empty() || !seen.insert(key).second) return;
  list.push_back(std::move(line));
}

std::string normalizeReasoningText(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.empty()) return {};
  if (t.find('\r') != std::string::npos) {
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
      // Turns "\r\n" and a lone "\r" into one "\n", so the line patterns and SplitLines deal with
      // a single kind of line break.
      if (t[i] == '\r') {
        out.push_back('\n');
        if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
      } else {
        out.push_back(t[i]);
      }
    }
    t = std::move(out);
  }
  const auto& p = Patterns();
  // Fences go first because the backticks that mark them are removed further down.
  if (t.find("```") != std::string::npos) ReplaceMatches(t, p.fence, FenceInner);
  if (t.find("](") != std::string::npos) {
    // Images must go before links: the link pattern also matches inside "![alt](u)" and would
    // leave "!alt" behind.
    if (t.find("![") != std::string::npos) ReplaceMatches(t, p.image, DropMatch);
    ReplaceMatches(t, p.link, LinkText);
  }
  // Only the doubled marks are removed, so a single underscore as in "snake_case" survives.
  RemoveAll(t, "**");
  RemoveAll(t, "__");
  RemoveAll(t, "~~");
  RemoveChar(t, '`');
  if (t.find('#') != std::string::npos) ReplaceMatches(t, p.heading, DropMatch);
  if (t.find('>') != std::string::npos) ReplaceMatches(t, p.quote, DropMatch);
  if (HasBulletMark(t)) ReplaceMatches(t, p.bullet, DropMatch);
  if (HasNumberMark(t)) ReplaceMatches(t, p.numbered, DropMatch);
  if (HasRuleMark(t)) ReplaceMatches(t, p.rule, DropMatch);

  std::vector<std::string> kept;
  for (auto line : SplitLines(t)) {
    std::string c = CollapseSpaces(line);
    // Keeps one blank line per run and none at the start: "a", "", "", "b" becomes "a", "", "b".
    // The blank line left is what splitReasoningParagraphs cuts at.
    if (!c.empty() || (!kept.empty() && !kept.back().empty())) kept.push_back(std::move(c));
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out += kept[i];
  }
  return base::TrimSpace(out);
}

std::vector<std::string> splitReasoningParagraphs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool open = false;
  for (auto line : SplitLines(text)) {
    if (base::TrimSpace(line).empty()) {
      if (open) out.push_back(std::move(cur));
      // The string may just have been moved from, which leaves its content unspecified, so it is
      // cleared before reuse.
      cur.clear();
      open = false;
      continue;
    }
    if (open) cur.push_back('\n');
    cur.append(line);
    open = true;
  }
  if (open) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> nonEmptyReasoningLines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : SplitLines(text)) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> splitReasoningSentences(std::string_view text) {
  std::string t = base::TrimSpace(text);
  std::vector<std::string> out;
  if (t.empty()) return out;
  auto runes = Runes(t);
  size_t start = 0;
  for (size_t i = 0; i < runes.size() && out.size() < kReasoningMaxUpdates; ++i) {
    char32_t r = runes[i];
    if (r != '.' && r != '!' && r != '?' && r != ';') continue;
    // A mark fewer than 18 characters into the piece does not end it, which keeps short bits
    // together: "Run it. Then compare both outputs." stays whole, as its first full stop is at 6
    // and its last at 33.
    if (i - start < 18) continue;
    size_t j = i + 1;
    while (j < runes.size() && base::IsSpaceRune(runes[j])) ++j;
    std::string sentence = base::TrimSpace(FromRunes(runes, start, j));
    if (!sentence.empty()) out.push_back(std::move(sentence));
    start = j;
    // The loop's increment puts i back on start, so i - start begins at 0 and cannot wrap below
    // it.
    i = j - 1;
  }
  // Takes the text after the last cut, with or without a closing mark. When the cap was reached,
  // that remainder is dropped.
  if (out.size() < kReasoningMaxUpdates && start < runes.size()) {
    std::string rest = base::TrimSpace(FromRunes(runes, start, runes.size()));
    if (!rest.empty()) out.push_back(std::move(rest));
  }
  return out;
}

std::vector<std::string> condenseReasoningText(std::string_view text) {
  std::string norm = normalizeReasoningText(text);
  std::vector<std::string> list;
  if (norm.empty()) return list;
  std::set<std::string> seen;
  for (const auto& para : splitReasoningParagraphs(norm)) {
    if (list.size() >= kReasoningMaxUpdates) break;
    auto lines = nonEmptyReasoningLines(para);
    std::vector<std::string> candidates;
    // Several lines in a paragraph are taken as one update each; a lone line is split into
    // sentences instead.
    if (lines.size() >= 2) {
      candidates = std::move(lines);
    } else {
      candidates = splitReasoningSentences(para);
      if (candidates.empty()) candidates.push_back(para);
    }
    for (const auto& c : candidates) {
      if (list.size() >= kReasoningMaxUpdates) break;
      appendReasoningUpdate(list, seen, c);
    }
  }
  // If every piece was refused, the whole text gets one try as a single update. It can fail as
  // well: "Thinking" gives an empty list, and the callers fall back from there.
  if (list.empty()) appendReasoningUpdate(list, seen, norm);
  return list;
}

std::vector<std::string> condenseReasoningParts(const std::vector<std::string>& parts) {
  std::vector<std::string> list;
  // Shared by all parts, so a line repeated in a later part is dropped even though each part was
  // condensed on its own.
  std::set<std::string> seen;
  for (const auto& part : parts) {
    for (const auto& line : condenseReasoningText(part)) {
      appendReasoningUpdate(list, seen, line);
      if (list.size() >= kReasoningMaxUpdates) return list;
    }
  }
  return list;
}

std::vector<std::string> normalizeDesktopReasoningUpdates(const std::vector<std::string>& lines) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  for (const auto& l : lines) appendReasoningUpdate(list, seen, l);
  return list;
}

ReasoningPayload buildDesktopReasoningPayload(const std::vector<std::string>& lines, const std::string& source) {
  auto norm = normalizeDesktopReasoningUpdates(lines);
  std::string src = source;
  // Guarantees at least one line, which the call to back() below relies on. The caller's source is
  // overridden here, since the fallback line came from none of its input.
  if (norm.empty()) {
    norm = {kReasoningFallbackLine};
    src = "fallback";
  }
  if (base::TrimSpace(src).empty()) src = "derived";
  ReasoningPayload out;
  out.preview = norm.back();
  base::OrderedJson j = base::OrderedJson::object();
  j["reasoning_updates"] = norm;
  j["latest_reasoning"] = out.preview;
  j["reasoning_source"] = src;
  auto enc = base::MarshalGo(j);
  // If encoding fails the JSON stays empty, while the preview is already set.
  if (enc) out.json = *enc;
  return out;
}

// All or nothing: fields are gathered in got, and a value of the wrong kind returns the untouched
// empty result. Missing or null keys are accepted and leave their field empty.
ParsedReasoningPayload parseDesktopReasoningPayloadJSON(std::string_view text) {
  ParsedReasoningPayload out;
  if (base::TrimSpace(text).empty()) return out;
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return out;
  ParsedReasoningPayload got;
  const auto& j = *parsed;
  if (auto it = j.find("reasoning_updates"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return out;
    for (const auto& v : *it) {
      if (!v.is_string()) return out;
      got.updates.push_back(v.get<std::string>());
    }
  }
  // Returns false just for a present value that is not a string; absent and null count as success.
  auto str = [&](const char* key, std::string* dst) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *dst = it->get<std::string>();
    return true;
  };
  if (!str("latest_reasoning", &got.latest) || !str("reasoning_source", &got.source)) return out;
  return got;
}

bridge::DesktopEvent withDesktopReasoningMetadata(const std::vector<std::string>& lines, const std::string& source,
                                                 bridge::DesktopEvent ev) {
  auto payload = buildDesktopReasoningPayload(lines, source);
  // Reads the encoded payload back, so the event's updates and source are the ones the JSON
  // carries, including the fallback line and the default source.
  auto back = parseDesktopReasoningPayloadJSON(payload.json);
  ev.ReasoningUpdates = std::move(back.updates);
  ev.ReasoningSource = std::move(back.source);
  ev.ReasoningPreview = payload.preview;
  return ev;
}

bridge::DesktopEvent applyDesktopReasoningPresentation(desktopReasoningState& state, bridge::DesktopEvent ev) {
  const std::string type = base::TrimSpace(ev.Type);
  auto lines_or_previous = [&state](std::vector<std::string> lines, std::string* source) {
    if (!lines.empty()) {
      *source = "derived";
      return lines;
    }
    *source = state.source;
    // Returned by value, so the lines stay valid when the complete branch resets the state
    // afterwards.
    return state.updates;
  };
  if (type == "reasoning_start") {
    state.reset();
    state.active = true;
    return withDesktopReasoningMetadata({}, "fallback", std::move(ev));
  }
  if (type == "reasoning_delta") {
    state.active = true;
    // The whole text so far is condensed again on each delta, because a piece may end in the
    // middle of a word, a sentence or a Markdown mark.
    state.transportText += ev.ReasoningDelta;
    std::string source;
    auto lines = lines_or_previous(condenseReasoningText(state.transportText), &source);
    // Stores the real lines, not the fallback line that the payload puts in place of an empty
    // list, so the placeholder cannot later pass for earlier reasoning.
    state.updates = lines;
    state.source = lines.empty() ? "fallback" : source;
    return withDesktopReasoningMetadata(lines, state.source, std::move(ev));
  }
  if (type == "reasoning_complete") {
    std::string text = base::TrimSpace(ev.ReasoningText);
    // A complete event without text of its own takes what the deltas streamed, and that text is
    // also written back to the event.
    if (text.empty()) text = state.transportText;
    std::string source;
    auto lines = lines_or_previous(condenseReasoningText(text), &source);
    ev.ReasoningText = text;
    // Must come after the text and the earlier lines have been read from the state.
    state.reset();
    if (lines.empty()) source = "fallback";
    return withDesktopReasoningMetadata(lines, source, std::move(ev));
  }
  // Other event types pass through unchanged and leave the state alone.
  return ev;
}

std::vector<std::string> reasoningSummaryParts(const base::Json& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) return out;
  std::vector<std::string> texts;
  for (const auto& part : parts) {
    if (part.is_null()) continue;
    // One malformed part rejects the whole list: out is still empty, whatever texts has gathered.
    // Null parts are merely skipped.
    if (!part.is_object()) return out;
    std::string text;
    for (const char* key : {"type", "text"}) {
      auto it = part.find(key);
      if (it == part.end() || it->is_null()) continue;
      if (!it->is_string()) return out;
      // The type is checked for its kind but its value is not used. The key is compared as a view
      // because == on two char pointers would compare addresses.
      if (std::string_view(key) == "text") text = it->get<std::string>();
    }
    text = base::TrimSpace(text);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

namespace {

// The value of a raw JSON text; null for blank or undecodable text.
base::Json parsedOrNull(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return base::Json();
  auto parsed = base::ParseJSON(raw);
  return parsed ? std::move(*parsed) : base::Json();
}

}  // namespace

std::vector<std::string> extractReasoningSummaryParts(std::string_view raw) {
  return reasoningSummaryParts(parsedOrNull(raw));
}

// More lenient than reasoningSummaryParts: an unsuitable part is skipped and the others still
// count. Parts typed "text" and "image" with texts "A" and "C", then an untyped "B", give "A\nB".
std::string contentPartsText(const base::Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array()) {
    std::string out;
    for (const auto& part : j) {
      if (!part.is_object()) continue;
      std::string type, text;
      if (auto it = part.find("type"); it != part.end() && it->is_string()) type = base::TrimSpace(it->get<std::string>());
      if (auto it = part.find("text"); it != part.end() && it->is_string()) text = base::TrimSpace(it->get<std::string>());
      if (text.empty()) continue;
      if (!(type.empty() || type == "text" || type == "input_text" || type == "output_text" || type == "reasoning_text"))
        continue;
      if (!out.empty()) out.push_back('\n');
      out += text;
    }
    return base::TrimSpace(out);
  }
  if (j.is_object()) {
    if (auto it = j.find("text"); it != j.end() && it->is_string()) return base::TrimSpace(it->get<std::string>());
  }
  return {};
}

std::string parseContentText(std::string_view raw) { return contentPartsText(parsedOrNull(raw)); }

// Prefers the summary, but one whose parts all normalize away falls through to the content. With
// neither, the list is empty and buildDesktopReasoningPayload supplies the fallback line.
ReasoningLines reasoningUpdatesFromWindow(const base::Json& summary, const base::Json& content) {
  auto parts = reasoningSummaryParts(summary);
  if (!parts.empty()) {
    auto lines = condenseReasoningParts(parts);
    if (!lines.empty()) return LinesWithSource(std::move(lines), "summary");
  }
  auto lines = condenseReasoningText(contentPartsText(content));
  if (!lines.empty()) return LinesWithSource(std::move(lines), "derived");
  return LinesWithSource({}, "fallback");
}

// For callers holding raw JSON text; blank or undecodable input becomes null and so counts as
// absent.
ReasoningLines desktopReasoningUpdatesFromWindow(std::string_view summary_raw, std::string_view content_raw) {
  return reasoningUpdatesFromWindow(parsedOrNull(summary_raw), parsedOrNull(content_raw));
}

ReasoningTimelineItem reasoningTimelineItem(const base::Json& summary, const base::Json& content) {
  auto got = reasoningUpdatesFromWindow(summary, content);
  auto payload = buildDesktopReasoningPayload(got.lines, got.source);
  return ReasoningTimelineItem{payload.preview, payload.json};
}

ReasoningTimelineItem buildDesktopReasoningTimelineItem(std::string_view summary_raw, std::string_view content_raw) {
  return reasoningTimelineItem(parsedOrNull(summary_raw), parsedOrNull(content_raw));
}

}  // namespace vorlan::desktop::app
