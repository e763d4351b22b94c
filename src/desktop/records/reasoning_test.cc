/*
 * Checks how raw reasoning text becomes at most four progress lines and a preview, using made-up
 * events and saved JSON. The presentation tests drive one state through start, delta and complete
 * events, so their calls depend on order: each delta adds to the text the state holds. The
 * condensing tests call the pure functions alone, and one compares the plain-text pass with a slow
 * regex version written here. The payload and saved-item tests follow the lines into JSON and
 * back.
 */
#include "desktop/records/reasoning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/gostr.h"
#include "base/json.h"

namespace vorlan::desktop::app {
namespace {

using Lines = std::vector<std::string>;

bridge::DesktopEvent ReasoningEvent(const std::string& type, const std::string& delta = "",
                                   const std::string& text = "") {
  bridge::DesktopEvent ev;
  ev.Type = type;
  ev.ReasoningDelta = delta;
  ev.ReasoningText = text;
  return ev;
}

TEST(ReasoningPresentationTest, DeltasReplaceTheLinesOfTheEventBefore) {
  desktopReasoningState st;
  auto start = applyDesktopReasoningPresentation(st, ReasoningEvent("reasoning_start"));
  EXPECT_EQ(start.ReasoningUpdates, Lines{kReasoningFallbackLine});
  EXPECT_EQ(start.ReasoningSource, "fallback");
  EXPECT_TRUE(st.active);

  auto first = applyDesktopReasoningPresentation(st, ReasoningEvent("reasoning_delta", "Let me look at the config."));
  EXPECT_EQ(first.ReasoningUpdates, Lines{"Look at the config"});
  auto second = applyDesktopReasoningPresentation(st, ReasoningEvent("reasoning_delta", " Then I'll update the tests."));
  EXPECT_EQ(second.ReasoningUpdates, (Lines{"Look at the config", "Update the tests"}));
  EXPECT_EQ(second.ReasoningSource, "derived");
  EXPECT_EQ(second.ReasoningPreview, "Update the tests");
  EXPECT_EQ(st.transportText, "Let me look at the config. Then I'll update the tests.");

  // An empty completion text takes the accumulated deltas and closes the block.
  auto done = applyDesktopReasoningPresentation(st, ReasoningEvent(" reasoning_complete ", "", "  "));
  // The event type carries spaces at both ends and is still recognised.
  EXPECT_EQ(done.ReasoningText, "Let me look at the config. Then I'll update the tests.");
  EXPECT_EQ(done.ReasoningUpdates, (Lines{"Look at the config", "Update the tests"}));
  EXPECT_FALSE(st.active);
  EXPECT_TRUE(st.transportText.empty());
  EXPECT_TRUE(st.updates.empty());
}

TEST(ReasoningPresentationTest, AFirstDeltaWithNothingUsableShowsTheFallbackUntilLinesCome) {
  desktopReasoningState st;
  auto first = applyDesktopReasoningPresentation(st, ReasoningEvent("reasoning_delta", "**"));
  EXPECT_EQ(first.ReasoningUpdates, Lines{kReasoningFallbackLine});
  EXPECT_EQ(first.ReasoningSource, "fallback");
  EXPECT_EQ(first.ReasoningPreview, kReasoningFallbackLine);
  // The joined text is now "**Inspect the parser". An unpaired mark is removed as well, and the
  // fallback line gives way instead of staying on as a first update.
  auto later = applyDesktopReasoningPresentation(st, ReasoningEvent("reasoning_delta", "Inspect the parser"));
  EXPECT_EQ(later.ReasoningUpdates, Lines{"Inspect the parser"});
  EXPECT_EQ(later.ReasoningSource, "derived");
}

TEST(ReasoningPresentationTest, OtherEventsAndTheStateAreLeftAlone) {
  desktopReasoningState st;
  st.active = true;
  st.transportText = "open block";
  bridge::DesktopEvent ev;
  ev.Type = "text_delta";
  ev.TextDelta = "hello";
  ev.ReasoningPreview = "kept";
  auto out = applyDesktopReasoningPresentation(st, ev);
  EXPECT_EQ(out.ReasoningPreview, "kept");
  EXPECT_TRUE(out.ReasoningUpdates.empty());
  EXPECT_EQ(st.transportText, "open block");
  EXPECT_TRUE(st.active);
}

TEST(ReasoningPresentationTest, ADeltaWithoutNewLinesKeepsThePreviousOnes) {
  desktopReasoningState st;
  // Lines are set while the joined text stays empty, so the delta condenses to nothing. Earlier
  // lines then win over the fallback, and their source stays with them.
  st.updates = {"Earlier line"};
  st.source = "derived";
  auto out = applyDesktopReasoningPresentation(st, ReasoningEvent("reasoning_delta", "**"));
  EXPECT_EQ(out.ReasoningUpdates, Lines{"Earlier line"});
  EXPECT_EQ(out.ReasoningSource, "derived");
}

TEST(ReasoningCondenseTest, TheEdgeCaseTable) {
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  };
  const std::string no_spaces(200, 'a');
  // 131 characters, so it must be cut. The last space before the limit is at 70, past the halfway
  // mark of 48, so the cut falls there and leaves 70 letters.
  const std::string space_at_70 = std::string(70, 'b') + " " + std::string(60, 'c');
  // Each row runs the whole chain from raw text to update lines. Duplicates are compared without
  // regard to case and the first spelling is kept. In the fence row the language tag goes but the
  // code stays; in the Markdown row the rule and the image leave no line behind.
  const std::vector<Case> cases = {
      {"thinking alone", "Thinking", {}},
      {"bracketed reasoning", "[Reasoning]", {}},
      {"internal reasoning", "internal reasoning", {}},
      {"two paragraphs", "Read the module first\n\nWrite the tests after", {"Read the module first", "Write the tests after"}},
      {"five lines, four kept", "one a\ntwo b\nthree c\nfour d\nfive e", {"One a", "Two b", "Three c", "Four d"}},
      {"case duplicates", "Check the build\ncheck the BUILD\nCHECK THE build", {"Check the build"}},
      {"long word cut at 96", no_spaces, {"A" + std::string(95, 'a')}},
      {"cut at the space at 70", space_at_70, {"B" + std::string(69, 'b')}},
      {"short opening stays joined", "Ok. Now run the full test suite again.", {"Ok. Now run the full test suite again"}},
      {"two sentences", "Check the parser module first. Then rerun the suite.",
       {"Check the parser module first", "Rerun the suite"}},
      {"filler chain", "Okay, so let me check the tests", {"Check the tests"}},
      {"markdown", "## Plan\n- **Read** the [docs](http://x/y)\n- Fix `parse()`\n\n---\n> ![img](a.png) quoted note",
       {"Plan", "Read the docs", "Fix parse", "Quoted note"}},
      {"fence keeps the code", "```cpp\nint x = 1;\n```", {"Int x = 1"}},
      {"numbered list", "1. Open the file\n2. Edit the header", {"Open the file", "Edit the header"}},
      {"unicode first letter", "ésaü the value", {"Ésaü the value"}},
      {"dashes and brackets trimmed", "— (check the dashes) —", {"Check the dashes"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(condenseReasoningText(c.text), c.want) << c.name;
  }
}

TEST(ReasoningCondenseTest, SentencesStopAtFour) {
  auto s = splitReasoningSentences(
      "The first sentence is long enough. The second sentence is long enough. The third sentence is long enough. "
      "The fourth sentence is long enough. The fifth sentence is long enough.");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], "The first sentence is long enough.");
  EXPECT_EQ(s[3], "The fourth sentence is long enough.");
}

TEST(ReasoningCondenseTest, NormalisedTextCollapsesBlankRunsAndCarriageReturns) {
  // Each CR LF pair and the lone CR count as one line break, so four breaks stand between the
  // letters; they shrink to a single blank line, and the breaks at both ends go.
  EXPECT_EQ(normalizeReasoningText("\n\n a  b \r\n\r\n\r\n\rc\r\n\n"), "a b\n\nc");
  EXPECT_EQ(normalizeReasoningText("~~gone~~ __x__"), "gone x");
  EXPECT_EQ(splitReasoningParagraphs("a\nb\n \nc"), (Lines{"a\nb", "c"}));
}

// The plain-text pass written the slow, obvious way: each pattern through
// RE2's own global replace with its group, then the same line clean-up.
std::string ReferenceNormalize(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.empty()) return {};
  std::string crlf;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      crlf.push_back('\n');
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      crlf.push_back(t[i]);
    }
  }
  t = crlf;
  // Fences go first, while their backticks still stand. The rest of the opening line is dropped,
  // so a one-line fence such as "```b```" vanishes with its content.
  RE2::GlobalReplace(&t, RE2("```[^`\\n]*\\s*((?s:.*?))```"), "\\1");
  // Images must go before links: the link pattern would match the bracketed part of an image and
  // leave "!" and its alt text.
  RE2::GlobalReplace(&t, RE2("!\\[[^\\]]*\\]\\([^)]+\\)"), "");
  // The dot stops at a line break but [^)] does not, so a label cannot span lines while a target
  // can.
  RE2::GlobalReplace(&t, RE2("\\[(.*?)\\]\\([^)]+\\)"), "\\1");
  for (const char* mark : {"**", "__", "~~", "`"}) {
    // Marks are erased one by one, not in pairs, so an unclosed one goes too: "a ```b``` c ```d"
    // ends as "a c d".
    for (size_t at; (at = t.find(mark)) != std::string::npos;) t.erase(at, std::string_view(mark).size());
  }
  // \s also matches line breaks, so a bare "-" line loses the break after it too. The bullet
  // pattern needs space after its mark, which leaves "---" for the rule pattern.
  for (const char* re : {"(?m)^\\s{0,3}#{1,6}\\s+", "(?m)^\\s{0,3}>\\s?", "(?m)^\\s*[-*+]\\s+", "(?m)^\\s*\\d+\\.\\s+",
                         "(?m)^\\s*[-*_]{3,}\\s*$"}) {
    RE2::GlobalReplace(&t, RE2(re), "");
  }
  std::vector<std::string> kept;
  size_t start = 0;
  while (true) {
    size_t nl = t.find('\n', start);
    std::string line;
    for (auto f : base::Fields(std::string_view(t).substr(start, nl == std::string::npos ? std::string::npos : nl - start))) {
      if (!line.empty()) line.push_back(' ');
      line.append(f);
    }
    // An empty line is kept just after a non-empty one, so leading blanks vanish and a run of them
    // becomes one.
    if (!line.empty() || (!kept.empty() && !kept.back().empty())) kept.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + kept[i];
  return base::TrimSpace(out);
}

TEST(ReasoningCondenseTest, ThePlainTextPassMatchesTheObviousOne) {
  // No expected texts are written down: each input must come out the same from both passes. Many
  // press on pattern edges, such as unclosed fences and links with line breaks.
  const std::vector<std::string> cases = {
      "```\n```", "```abc```", "``` \n```x", "```py\n\n  code\n```\nafter ``` open", "a ```b``` c ```d",
      "[a](b)", "[a]()](c)", "[a](b) [c](d)", "[x\ny](z)", "[a](b\nc)", "![i](u) [l](v) ![j]() [k]",
      "[[a]](b)", "[](x)", "# h\n  ## h2\n####### seven\n>q\n > q2\n- a\n * b\n+c\n1. one\n 22. two\n---\n* * *\n___",
      "-\n- \n\n\n  - x", "**b** __u__ ~~s~~ `c`", "\xe2\x80\x83wide\xe2\x80\x83space\xe2\x80\x83", "tab\there\fform",
      "```\n- not a bullet\n```\n- bullet", "1.\n2.", "-*- rule?", "x\r\ny\rz"};
  for (const auto& c : cases) EXPECT_EQ(normalizeReasoningText(c), ReferenceNormalize(c)) << c;
  std::string big;
  while (big.size() < 50 * 1024) {
    big += "Looking at [the handler](https://example.com/a(b) and ![shot](x.png).\n```go\nfunc main() { "
           "fmt.Println(\"[x](y)\") }\n```\n- **Step**: update `config.toml` ~~now~~\n\n1. first\n> quoted\n## head\n";
  }
  EXPECT_EQ(normalizeReasoningText(big), ReferenceNormalize(big));
}

TEST(ReasoningPayloadTest, EncodesAndReadsBack) {
  // The blank line is dropped, and so is the third entry, which repeats the first once its letter
  // is raised. A blank source with usable lines becomes "derived".
  auto p = buildDesktopReasoningPayload({"look at it", "", "Look at it", "run tests"}, " ");
  EXPECT_EQ(p.json, R"({"reasoning_updates":["Look at it","Run tests"],"latest_reasoning":"Run tests","reasoning_source":"derived"})");
  EXPECT_EQ(p.preview, "Run tests");
  auto back = parseDesktopReasoningPayloadJSON(p.json);
  EXPECT_EQ(back.updates, (Lines{"Look at it", "Run tests"}));
  EXPECT_EQ(back.latest, "Run tests");
  EXPECT_EQ(back.source, "derived");

  // Without lines the source asked for does not count: the payload says "fallback" and previews
  // the fallback line.
  auto empty = buildDesktopReasoningPayload({}, "summary");
  EXPECT_EQ(empty.preview, kReasoningFallbackLine);
  EXPECT_NE(empty.json.find("\"fallback\""), std::string::npos);

  EXPECT_TRUE(parseDesktopReasoningPayloadJSON("  ").updates.empty());
  // One field of the wrong type voids the whole payload, so the well-formed latest line is not
  // kept either.
  auto bad = parseDesktopReasoningPayloadJSON(R"({"reasoning_updates": "x", "latest_reasoning": "y"})");
  EXPECT_TRUE(bad.updates.empty());
  EXPECT_TRUE(bad.latest.empty());
}

TEST(ReasoningSavedItemTest, SummaryPartsComeFirstElseTheContent) {
  const std::string content = R"([{"type":"reasoning_text","text":"Trace the crash in the loader"}])";
  auto with_summary = buildDesktopReasoningTimelineItem(
      R"([{"type":"summary_text","text":"**Scanning the repository**"},{"type":"summary_text","text":"  "},
          {"type":"summary_text","text":"Planning the fix"}])",
      content);
  EXPECT_EQ(with_summary.preview, "Planning the fix");
  auto parsed = parseDesktopReasoningPayloadJSON(with_summary.payloadJSON);
  EXPECT_EQ(parsed.updates, (Lines{"Scanning the repository", "Planning the fix"}));
  EXPECT_EQ(parsed.source, "summary");

  // Each of these yields no summary part: empty, not JSON, an object instead of a list, an empty
  // list, a text that is not a string.
  for (const char* summary : {"", "not json", R"({"type":"x"})", "[]", R"([{"text": 3}])"}) {
    auto got = desktopReasoningUpdatesFromWindow(summary, content);
    EXPECT_EQ(got.lines, Lines{"Trace the crash in the loader"}) << summary;
    EXPECT_EQ(got.source, "derived") << summary;
  }
  // A part of another type is passed over even when it has text. The lines stay empty here; the
  // fallback line is added when the payload is built.
  auto nothing = desktopReasoningUpdatesFromWindow("", R"([{"type":"input_image","text":"ignored"}])");
  EXPECT_TRUE(nothing.lines.empty());
  EXPECT_EQ(nothing.source, "fallback");
}

TEST(ReasoningSavedItemTest, ContentText) {
  EXPECT_EQ(parseContentText(""), "");
  EXPECT_EQ(parseContentText(R"("plain")"), "plain");
  EXPECT_EQ(parseContentText(R"([{"type":"text","text":" a "},{"type":"image","text":"b"},{"text":"c"},{"type":"output_text","text":" "}])"),
            "a\nc");
  EXPECT_EQ(parseContentText(R"({"text":" t "})"), "t");
  EXPECT_EQ(parseContentText("42"), "");
}

TEST(ReasoningPresentationTest, ALongStreamOfCodeAndLinksPresentsDeltaByDelta) {
  std::string chunk =
      "Looking at [the handler](https://example.com/a(b) and ![shot](x.png).\n"
      "```go\nfunc main() { fmt.Println(\"[x](y)\") }\n```\n"
      "- **Step**: update `config.toml` ~~now~~\n\n";
  desktopReasoningState st;
  applyDesktopReasoningPresentation(st, ReasoningEvent("reasoning_start"));
  size_t total = 0;
  bridge::DesktopEvent last;
  while (total < 100 * 1024) {
    last = applyDesktopReasoningPresentation(st, ReasoningEvent("reasoning_delta", chunk));
    total += chunk.size();
    ASSERT_FALSE(last.ReasoningUpdates.empty());
    ASSERT_LE(last.ReasoningUpdates.size(), kReasoningMaxUpdates);
  }
  EXPECT_EQ(last.ReasoningSource, "derived");
  EXPECT_EQ(st.transportText.size(), total);
  // The link target ends at the first closing bracket, the image is removed, and the lone full
  // stop left after "and" is trimmed.
  EXPECT_EQ(last.ReasoningUpdates.front(), "Looking at the handler and");
}

}  // namespace
}  // namespace vorlan::desktop::app
