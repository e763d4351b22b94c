/*
 * Turns raw reasoning text into a short list of clean, distinct lines for display, and wraps them
 * in a JSON payload or a stream event. Text is stripped of markdown, split into paragraphs and
 * then into lines or sentences; each candidate is normalised and joins the list unless it is
 * empty, a repeat or past the limit. Live events keep the text so far and the last good lines in a
 * desktopReasoningState, which a start or complete event resets. Stored summary and content JSON
 * takes the other way in, and both ways end in the same payload builder, which puts in a fallback
 * line when nothing is left.
 */
#include "desktop/app/reasoning.h"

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
  // The rest of the opening line, such as a language tag, is matched outside the group, so
  // replacing with \1 keeps only the body. The body is lazy: a greedy one would run from the first
  // fence to the last and swallow the text between.
  RE2 fence{"```[^`\\n]*\\s*((?s:.*?))```"};
  RE2 image{"!\\[[^\\]]*\\]\\([^)]+\\)"};
  RE2 link{"\\[(.*?)\\]\\([^)]+\\)"};
  RE2 heading{"(?m)^\\s{0,3}#{1,6}\\s+"};
  RE2 quote{"(?m)^\\s{0,3}>\\s?"};
  RE2 bullet{"(?m)^\\s*[-*+]\\s+"};
  RE2 numbered{"(?m)^\\s*\\d+\\.\\s+"};
  RE2 rule{"(?m)^\\s*[-*_]{3,}\\s*$"};
};

// The object is never deleted, so the patterns stay usable while other statics are destroyed at
// exit.
const ReasoningPatterns& Patterns() {
  static const ReasoningPatterns* p = new ReasoningPatterns();
  return *p;
}

// Entries must be lower-case ASCII, because they are compared with lower-cased text. The space at
// the end of each keeps "so " from cutting into "some".
constexpr std::array<std::string_view, 21> kLeadFillers = {
    "let me ", "i need to ", "we need to ", "i'm going to ", "i am going to ", "i'll ", "we'll ",
    "first, ", "first ",   "next, ",      "next ",         "then, ",         "then ", "okay, ",
    "okay ",   "so, ",     "so ",         "now, ",         "now ",           "thinking: ", "thinking about "};

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    out.push_back(base::DecodeRuneUTF8(s, i, &n));
    // At least one byte is consumed each time, so a decode that reports zero cannot loop forever.
    i += n == 0 ? 1 : n;
  }
  return out;
}

// Takes the half-open range from..to; a range past the end is cut short there.
std::string FromRunes(const std::vector<char32_t>& r, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < r.size(); ++i) base::AppendRuneUTF8(out, r[i]);
  return out;
}

// Steps through the text just as Runes does, so this count agrees with the one the truncation
// uses, without building the vector.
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

// Leading and trailing whitespace goes as well, and tabs and newlines count: " a \t b" becomes "a
// b".
std::string CollapseSpaces(std::string_view s) {
  std::string out;
  for (auto f : base::Fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

// The views point into s, which must outlive them. There is at least one line in the result: empty
// text gives one empty line, and "a\n" gives "a" and an empty one.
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

// strings.Trim with the update's punctuation set, rune by rune.
std::string TrimUpdatePunctuation(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = 1;
    char32_t r = base::DecodeRuneUTF8(s, begin, &n);
    if (!IsTrimRune(r)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last rune.
    size_t p = end - 1;
    while (p > begin && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    size_t n = 1;
    char32_t r = base::DecodeRuneUTF8(s, p, &n);
    // When the decoded rune does not end exactly at end, the tail is not valid UTF-8, and trimming
    // stops there instead of cutting into it.
    if (p + n != end || !IsTrimRune(r)) break;
    end = p;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string TrimDashes(std::string_view s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of('-');
  return std::string(s.substr(b, e - b + 1));
}

// One pass from left to right, without looking again at text that a removal has joined. The
// searched string must not be empty, or pos would never advance.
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

// Works on the first rune rather than the first byte, so "é" becomes "É" and the rest is copied
// untouched.
std::string upperFirst(std::string_view text) {
  if (text.empty()) return {};
  size_t n = 1;
  char32_t r = base::DecodeRuneUTF8(text, 0, &n);
  std::string out;
  base::AppendRuneUTF8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
  out.append(text.substr(n));
  return out;
}

// The limit counts runes, and no ellipsis is added. The cut moves back to the last space unless
// that would lose too much: with limit 10, "hello brave world" is cut to "hello brav" and then to
// "hello" (space at 5), while "abc defghijkl" stays "abc defghi" because its space at 3 is below
// 5.
std::string truncateReasoningPreview(std::string_view text, size_t limit) {
  auto runes = Runes(text);
  if (runes.size() <= limit) return std::string(text);
  std::string cut = base::TrimSpace(FromRunes(runes, 0, limit));
  size_t space = cut.rfind(' ');
  if (space != std::string::npos && space >= limit / 2) cut = base::TrimSpace(cut.substr(0, space));
  return cut;
}

// Only a whole text counts as meaningless: "Thinking" does, "Thinking it over" does not.
bool isMeaninglessReasoningSummary(std::string_view text) {
  std::string t = base::ToLowerRunes(base::TrimSpace(text));
  return t.empty() || t == "thinking" || t == "reasoning" || t == "[reasoning]" || t == "internal reasoning";
}

// Starts again from the first filler after each hit, so stacked ones come off in turn: "Okay, let
// me check" becomes "let me check", then "check". Each hit shortens the text, which ends the loop.
std::string trimReasoningLead(std::string_view text) {
  std::string t(text);
  while (true) {
    bool matched = false;
    for (auto phrase : kLeadFillers) {
      // The fillers are ASCII: compare the text's first bytes case-blind,
      // so the cut never lands inside a multi-byte character.
      if (t.size() >= phrase.size() && base::ToLowerASCII(std::string_view(t).substr(0, phrase.size())) == phrase) {
        t = base::TrimSpace(std::string_view(t).substr(phrase.size()));
        matched = true;
        break;
      }
    }
    if (!matched) return t;
  }
}

// The order matters. Spaces are collapsed first because the fillers contain single spaces, and
// punctuation goes before the meaningless check, so "Thinking..." is dropped. "Okay, let me check
// the file." ends as "Check the file". An empty result means there is nothing to show.
std::string normalizeReasoningUpdate(std::string_view candidate) {
  std::string line = CollapseSpaces(base::TrimSpace(candidate));
  if (line.empty()) return {};
  line = trimReasoningLead(line);
  line = base::TrimSpace(TrimUpdatePunctuation(line));
  if (line.empty() || isMeaninglessReasoningSummary(line)) return {};
  if (RuneCount(line) > kReasoningLineLimit) line = truncateReasoningPreview(line, kReasoningLineLimit);
  return upperFirst(line);
}

// The list and the set must be passed together from call to call. Keys are lower-cased, so lines
// that differ only in case count as one and the first spelling stays. Once the list is full,
// further candidates are ignored.
void appendReasoningUpdate(std::vector<std::string>& list, std::set<std::string>& seen, std::string_view candidate) {
  if (list.size() >= kReasoningMaxUpdates) return;
  std::string line = normalizeReasoningUpdate(candidate);
  if (line.empty()) return;
  std::string key = base::ToLowerRunes(base::TrimSpace(line));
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
      // Later steps split on '\n' alone, so "\r\n" and a lone '\r' both become one '\n':
      // "a\r\nb\rc" turns into three lines.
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
  // Must run before the backticks are removed below; without its fence markers, a language tag
  // would stay behind as text.
  if (t.find("```") != std::string::npos) RE2::GlobalReplace(&t, p.fence, "\\1");
  if (t.find('[') != std::string::npos) {
    // Images go before links, or the link pattern would match inside "![alt](url)" and leave
    // "!alt".
    RE2::GlobalReplace(&t, p.image, "");
    RE2::GlobalReplace(&t, p.link, "\\1");
  }
  // Only doubled markers are removed. A single '_' stays, so a name like file_name is left whole,
  // though "__init__" becomes "init".
  RemoveAll(t, "**");
  RemoveAll(t, "__");
  RemoveAll(t, "~~");
  RemoveChar(t, '`');
  RE2::GlobalReplace(&t, p.heading, "");
  // Quotes come off before bullets, so "> - item" becomes "- item" and then "item".
  RE2::GlobalReplace(&t, p.quote, "");
  RE2::GlobalReplace(&t, p.bullet, "");
  RE2::GlobalReplace(&t, p.numbered, "");
  RE2::GlobalReplace(&t, p.rule, "");

  std::vector<std::string> kept;
  for (auto line : SplitLines(t)) {
    std::string c = CollapseSpaces(line);
    // A blank line is kept only after a non-blank one, so a run of them shrinks to one: "a\n\n\nb"
    // becomes "a\n\nb". That one must survive, since splitReasoningParagraphs cuts there.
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

// Lines of a paragraph stay joined by '\n', so that nonEmptyReasoningLines can take them apart
// again.
std::vector<std::string> splitReasoningParagraphs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool open = false;
  for (auto line : SplitLines(text)) {
    if (base::TrimSpace(line).empty()) {
      if (open) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before the next paragraph
      // is built in it.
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
    if (i - start < 18) continue;
    size_t j = i + 1;
    while (j < runes.size() && base::IsSpaceRune(runes[j])) ++j;
    std::string sentence = base::TrimSpace(FromRunes(runes, start, j));
    if (!sentence.empty()) out.push_back(std::move(sentence));
    start = j;
    // The loop's own increment then lands on j, the first rune of the next sentence.
    i = j - 1;
  }
  if (out.size() < kReasoningMaxUpdates && start < runes.size()) {
    std::string rest = base::TrimSpace(FromRunes(runes, start, runes.size()));
    if (!rest.empty()) out.push_back(std::move(rest));
  }
  return out;
}

// A paragraph of two or more lines gives its lines as candidates; a single line is split into
// sentences instead.
std::vector<std::string> condenseReasoningText(std::string_view text) {
  std::string norm = normalizeReasoningText(text);
  std::vector<std::string> list;
  if (norm.empty()) return list;
  std::set<std::string> seen;
  for (const auto& para : splitReasoningParagraphs(norm)) {
    if (list.size() >= kReasoningMaxUpdates) break;
    auto lines = nonEmptyReasoningLines(para);
    std::vector<std::string> candidates;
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
  // When each candidate was dropped, the whole text gets one try. "Thinking." and "Reasoning." on
  // two lines are both meaningless alone, but together they make the candidate "Thinking.
  // Reasoning".
  if (list.empty()) appendReasoningUpdate(list, seen, norm);
  return list;
}

// Each part is condensed with a set of its own, then its lines pass through the shared set here,
// which drops repeats between parts.
std::vector<std::string> condenseReasoningParts(const std::vector<std::string>& parts) {
  std::vector<std::string> list;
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

// With no usable line, the fallback line and the source "fallback" replace whatever the caller
// gave. The preview is the last line, the newest in a list that grows in order. If encoding fails,
// the JSON stays empty but the preview is still set.
ReasoningPayload buildDesktopReasoningPayload(const std::vector<std::string>& lines, const std::string& source) {
  auto norm = normalizeDesktopReasoningUpdates(lines);
  std::string src = source;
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
  if (enc) out.json = *enc;
  return out;
}

// All or nothing: values gather in got, and one of the wrong type returns the empty out. A list of
// strings beside a numeric "latest_reasoning" therefore yields no updates either. Missing and null
// keys just leave their field empty.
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

// The lines are read back from the encoded payload, so the event carries them as the payload does:
// normalised, limited and with the fallback applied.
bridge::StreamEvent withDesktopReasoningMetadata(const std::vector<std::string>& lines, const std::string& source,
                                                 bridge::StreamEvent ev) {
  auto payload = buildDesktopReasoningPayload(lines, source);
  auto back = parseDesktopReasoningPayloadJSON(payload.json);
  ev.ReasoningUpdates = std::move(back.updates);
  ev.ReasoningSource = std::move(back.source);
  ev.ReasoningPreview = payload.preview;
  return ev;
}

// A start event clears the state, deltas build it up, and a complete event gives the final lines
// and clears it again. Events of other types pass through unchanged.
bridge::StreamEvent applyDesktopReasoningPresentation(desktopReasoningState& state, bridge::StreamEvent ev) {
  const std::string type = base::TrimSpace(ev.Type);
  // Text that gives no lines yet must not blank what is already shown, so the previous lines and
  // their source are used again. Both returns hand back a copy.
  auto lines_or_previous = [&state](std::vector<std::string> lines, std::string* source) {
    if (!lines.empty()) {
      *source = "derived";
      return lines;
    }
    *source = state.source;
    return state.updates;
  };
  if (type == "reasoning_start") {
    state.reset();
    state.active = true;
    return withDesktopReasoningMetadata({}, "fallback", std::move(ev));
  }
  if (type == "reasoning_delta") {
    state.active = true;
    state.transportText += ev.ReasoningDelta;
    std::string source;
    // The whole text so far is condensed again on each delta, because a line can still change as
    // more of its sentence arrives.
    auto lines = lines_or_previous(condenseReasoningText(state.transportText), &source);
    state.updates = lines;
    state.source = lines.empty() ? "fallback" : source;
    return withDesktopReasoningMetadata(lines, state.source, std::move(ev));
  }
  if (type == "reasoning_complete") {
    std::string text = base::TrimSpace(ev.ReasoningText);
    // The event's own text wins; the gathered deltas stand in when it is blank.
    if (text.empty()) text = state.transportText;
    std::string source;
    auto lines = lines_or_previous(condenseReasoningText(text), &source);
    ev.ReasoningText = text;
    // The lines and the text were copied out above, so the reset cannot take them away.
    state.reset();
    if (lines.empty()) source = "fallback";
    return withDesktopReasoningMetadata(lines, source, std::move(ev));
  }
  return ev;
}

// Strict about shape: a part that is not an object, or a "type" or "text" that is not a string,
// discards the texts gathered so far. Null parts and null values are only skipped.
std::vector<std::string> extractReasoningSummaryParts(std::string_view raw) {
  std::vector<std::string> out;
  if (base::TrimSpace(raw).empty()) return out;
  auto parsed = base::ParseJSON(raw);
  if (!parsed || !(parsed->is_array() || parsed->is_null())) return out;
  if (parsed->is_null()) return out;
  std::vector<std::string> texts;
  for (const auto& part : *parsed) {
    if (part.is_null()) continue;
    if (!part.is_object()) return out;
    std::string text;
    for (const char* key : {"type", "text"}) {
      auto it = part.find(key);
      if (it == part.end() || it->is_null()) continue;
      if (!it->is_string()) return out;
      if (std::string_view(key) == "text") text = it->get<std::string>();
    }
    text = base::TrimSpace(text);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

// More lenient than extractReasoningSummaryParts: array parts that do not fit are skipped and the
// rest still count. A plain JSON string comes back untrimmed; the other forms are trimmed.
std::string parseContentText(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return {};
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return {};
  const auto& j = *parsed;
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array()) {
    std::string out;
    for (const auto& part : j) {
      if (!part.is_object()) continue;
      std::string type, text;
      if (auto it = part.find("type"); it != part.end() && it->is_string()) type = base::TrimSpace(it->get<std::string>());
      if (auto it = part.find("text"); it != part.end() && it->is_string()) text = base::TrimSpace(it->get<std::string>());
      if (text.empty()) continue;
      // A part without a type is accepted as text; one with a type not listed here is left out.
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

// The summary wins if it yields at least one line; only otherwise is the content parsed.
ReasoningLines desktopReasoningUpdatesFromWindow(std::string_view summary_raw, std::string_view content_raw) {
  auto parts = extractReasoningSummaryParts(summary_raw);
  if (!parts.empty()) {
    auto lines = condenseReasoningParts(parts);
    if (!lines.empty()) return LinesWithSource(std::move(lines), "summary");
  }
  auto lines = condenseReasoningText(parseContentText(content_raw));
  if (!lines.empty()) return LinesWithSource(std::move(lines), "derived");
  return LinesWithSource({}, "fallback");
}

// Uses the same payload builder as the stream events, so preview and JSON follow the same rules in
// both.
ReasoningTimelineItem buildDesktopReasoningTimelineItem(std::string_view summary_raw, std::string_view content_raw) {
  auto got = desktopReasoningUpdatesFromWindow(summary_raw, content_raw);
  auto payload = buildDesktopReasoningPayload(got.lines, got.source);
  return ReasoningTimelineItem{payload.preview, payload.json};
}

}  // namespace vorlan::desktop::app
