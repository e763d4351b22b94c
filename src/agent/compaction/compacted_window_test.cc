/*
 * Checks the compaction functions against literal expected texts and lists, mostly through tables
 * of cases whose name labels a failure. Windows are written as short specs such as "call:A" and
 * "out:A", which W turns into items and Specs turns back for comparison. The caps appear as plain
 * numbers (4000, 1600, 800 and so on), so changing a limit constant means changing the expected
 * values here too. The tests share only the small text builders at the top and can run in any
 * order.
 */
#include "agent/compaction/compacted_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/window/window_items_testing.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Frozen;
using ::testing::HasSubstr;
using testing::Specs;
using testing::W;

// Takes a string because "é" is more than one byte in UTF-8, which the std::string(n, char)
// constructor cannot repeat.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each line ends in a newline, the last one too. Normalised text has none at the end, so expected
// values cut one character off Lines(48).
std::string Lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Has the same shape as the messages the code under test builds: role, then content, and no type.
WindowItem Text(std::string_view role, std::string_view content) {
  base::OrderedJson o = {{"role", std::string(role)}, {"content", std::string(content)}};
  return WindowItem::Built(o);
}

// A cap of 0 switches that cap off. In the first case the three blank lines between "one" and
// "two", one of them holding a space and a tab, shrink to a single empty line. The "abc def" case
// shows that the trim comes before the character cut, so the space before "…" stays.
TEST(CompactedWindowTest, Normalisation) {
  struct Case {
    const char* name;
    std::string text;
    int lines, chars;
    std::string want;
  } cases[] = {
      {"crlf, blank runs and trailing blanks", "\r\n one\r\n\r\n \t\r\n\r\ntwo  \t\r\n", 0, 0,
       "one\n\ntwo"},
      {"leading blanks of inner lines stay", "a\n   b\n\tc", 0, 0, "a\n   b\n\tc"},
      {"line cap counts blank lines", "a\n\n\nb\nc\nd", 3, 0, "a\n\nb"},
      {"line cap", Lines(60), 48, 4000, Lines(48).substr(0, Lines(48).size() - 1)},
      {"character cap", std::string(5000, 'x'), 48, 4000, std::string(4000, 'x') + "…"},
      {"characters are code points", Repeat("é", 10), 0, 4, Repeat("é", 4) + "…"},
      {"the cut text is not trimmed", "abc def", 0, 4, "abc …"},
      {"exactly at the cap", "abcd", 0, 4, "abcd"},
      {"blank", " \r\n\t ", 10, 10, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeCompactionSummaryText(c.text, c.lines, c.chars), c.want) << c.name;
  }
}

// An acknowledgement is expected unless the kept part opens with an assistant message or is empty
// after repair. In the warning case call:B has no output and goes, while out:A stays in front of
// call:A: the repair pairs by id and does not reorder.
TEST(CompactedWindowTest, BuildsNoticeAcknowledgementAndKeptItems) {
  Window preserved = W({"user", "asst"});
  Frozen frozen_preserved(preserved);
  struct Case {
    const char* name;
    std::vector<std::string> kept;
    bool ack;
    std::vector<std::string> kept_after;
    bool warns;
  } cases[] = {
      {"user first", {"user", "asst"}, true, {"user", "asst"}, false},
      {"assistant message first", {"asst", "user"}, false, {"asst", "user"}, false},
      {"call first", {"call:A", "out:A"}, true, {"call:A", "out:A"}, false},
      {"reasoning first", {"reason", "asst"}, true, {"reason", "asst"}, false},
      {"orphaned output is repaired away", {"out:X", "user"}, true, {"user"}, false},
      {"output first after repair warns",
       {"out:A", "call:A", "call:B"},
       true,
       {"out:A", "call:A"},
       true},
      {"everything repaired away", {"out:X", "call:Y"}, false, {}, false},
      {"empty", {}, false, {}, false},
  };
  for (const auto& c : cases) {
    Window kept = W(c.kept);
    Frozen frozen_kept(kept);
    ::testing::internal::CaptureStderr();
    Window out = buildCompactedWindow("## Summary\nall of it", preserved, kept, "");
    // Fetched in each pass, since gtest allows only one stderr capture at a time.
    std::string log = ::testing::internal::GetCapturedStderr();
    // Two preserved items and then the notice, which shows up as a plain "user" spec.
    std::vector<std::string> want = {"user", "asst", "user"};
    if (c.ack) want.push_back("asst");
    want.insert(want.end(), c.kept_after.begin(), c.kept_after.end());
    EXPECT_EQ(Specs(out), want) << c.name;
    EXPECT_TRUE(out[0].SameAs(preserved[0]));
    EXPECT_EQ(messageContentFromItem(out[2]),
              "[Context Compaction Notice]\n\n## Summary\nall of it");
    // The raw JSON fixes the key order and shows that no further key is written.
    EXPECT_EQ(
        out[2].JSON(),
        R"({"role":"user","content":"[Context Compaction Notice]\n\n## Summary\nall of it"})");
    if (c.ack) {
      EXPECT_EQ(
          out[3].JSON(),
          R"({"role":"assistant","content":"Understood. I have reviewed the summary and preserved context. Let me continue."})");
    }
    // Compares in both directions, so the cases that should not warn are checked as well.
    EXPECT_EQ(log.find("compaction warning: kept window starts with function_call_output after "
                       "cleanup") != std::string::npos,
              c.warns)
        << c.name;
    // Kept items are the very handles given, metadata and all.
    size_t first_kept = out.size() - c.kept_after.size();
    // k walks the kept list and skips items the repair dropped; for {out:X, user} it moves from 0
    // to 1. It never goes back, so the order must be unchanged too. The assertion leaves the test
    // before kept[k] could be read past its end.
    for (size_t i = first_kept, k = 0; i < out.size(); ++i) {
      while (!out[i].SameAs(kept[k])) ASSERT_LT(++k, kept.size()) << c.name;
    }
    frozen_kept.Check(kept);
  }
  frozen_preserved.Check(preserved);
}

TEST(CompactedWindowTest, NoticeTexts) {
  ::testing::internal::CaptureStderr();
  Window blank = buildCompactedWindow(" \n ", {}, {}, " ");
  EXPECT_EQ(messageContentFromItem(blank.at(0)),
            "[Context Compaction Notice]\n\nEarlier conversation context was compacted.");
  // Summary and status are capped separately: 1000 characters of status become 800 and "…",
  // whatever the summary's length.
  Window todo = buildCompactedWindow("s", {}, {}, std::string(1000, 't'));
  EXPECT_EQ(messageContentFromItem(todo.at(0)),
            "[Context Compaction Notice]\n\ns\n\nCurrent todo "
            "status:\n" +
                std::string(800, 't') + "…");
  // Sixty lines become 48 with no "…", because only the character cap leaves a mark.
  Window longer = buildCompactedWindow(Lines(60), {}, {}, "");
  EXPECT_EQ(messageContentFromItem(longer.at(0)),
            "[Context Compaction Notice]\n\n" + Lines(48).substr(0, Lines(48).size() - 1));
  ::testing::internal::GetCapturedStderr();
}

// The expected index is the one right after the last item that is not reasoning, or the window's
// size if there is no such item. For user, call:A, reason, out:A, reason, position 5 follows a
// reasoning item and is passed over; 4 follows out:A and is taken.
TEST(CompactedWindowTest, InternalSummaryLandsAtTheSafePoint) {
  struct Case {
    const char* name;
    std::vector<std::string> window;
    size_t at;
  } cases[] = {
      {"after the last output", {"user", "call:A", "out:A"}, 3},
      {"after a pending call", {"user", "call:A"}, 2},
      {"before a trailing reasoning run", {"user", "asst", "reason", "reason"}, 2},
      {"after an output that follows reasoning",
       {"user", "call:A", "reason", "out:A", "reason"},
       4},
      {"not between a call and its output after reasoning",
       {"user", "call:A", "reason", "out:A", "reason", "reason"},
       4},
      {"all reasoning", {"reason", "reason"}, 2},
      {"call then reasoning then its output", {"user", "call:A", "reason"}, 2},
  };
  for (const auto& c : cases) {
    Window w = W(c.window);
    Frozen frozen(w);
    EXPECT_EQ(findSafeInjectionPoint(w), c.at) << c.name;
    Window injected = injectEndOfWindowSummary(w, "s", "");
    ASSERT_EQ(injected.size(), w.size() + 1) << c.name;
    // Inserting before item p gives the new message index p, so the safe point is also where to
    // read it back.
    EXPECT_EQ(messageContentFromItem(injected[c.at]), "[COMPACTION_SUMMARY_INTERNAL]\n\ns");
    frozen.Check(w);
  }
  EXPECT_EQ(findSafeInjectionPoint({}), 0u);

  Window w = W({"user", "call:A", "out:A", "reason"});
  Frozen frozen(w);
  Window out = injectEndOfWindowSummary(w, "short\n\n\nsummary", "[{\"todo\":1}]");
  frozen.Check(w);
  EXPECT_THAT(Specs(out), ElementsAre("user", "call:A", "out:A", "user", "reason"));
  EXPECT_EQ(
      messageContentFromItem(out[3]),
      "[COMPACTION_SUMMARY_INTERNAL]\n\nshort\n\nsummary\n\nCurrent todo status:\n[{\"todo\":1}]");
  // Built messages carry no type, unlike items that have a "type" key in their JSON.
  EXPECT_EQ(out[3].Type(), "");

  Window same = injectEndOfWindowSummary(w, " \n", "todo");
  ASSERT_EQ(same.size(), w.size());
  for (size_t i = 0; i < w.size(); ++i) EXPECT_TRUE(same[i].SameAs(w[i]));
  EXPECT_TRUE(injectEndOfWindowSummary({}, "s", "").empty());
  // The window has a single item, so the summary is at index 1; 2000 characters are cut to 1600.
  Window capped = injectEndOfWindowSummary(W({"user"}), std::string(2000, 's'), "");
  EXPECT_EQ(messageContentFromItem(capped[1]),
            "[COMPACTION_SUMMARY_INTERNAL]\n\n" + std::string(1600, 's') + "…");
}

// Covers reading a summary out of each form it can take. The two framed cases end in two closing
// sentences, which must both go. An assistant message with the internal marker still counts, since
// the role plays no part, while a marker in the middle of a text does not.
TEST(CompactedWindowTest, ArtifactsReadBack) {
  struct Case {
    const char* name;
    WindowItem item;
    ArtifactSummary want;
  } cases[] = {
      {"server compaction",
       WindowItem::Verbatim(R"({"type":"compaction","content":"<summary>s</summary>"})"),
       {"## Summary\ns", false, true}},
      {"notice with framing",
       Text("user",
            "[Context Compaction Notice]\nThe following is a summary of earlier conversation that "
            "has been compacted:\n\nbare summary\n\nUse this as carry-forward context.\nPlease "
            "continue from where we left off."),
       {"bare summary", true, true}},
      {"internal summary with framing, any role",
       Text("assistant",
            "  [COMPACTION_SUMMARY_INTERNAL]\n\nstate\nContinue from the latest confirmed user "
            "direction.\nKeep working on the task until everything the user asked for is "
            "complete."),
       {"state", false, true}},
      {"capped",
       Text("user", "[Context Compaction Notice]\n\n" + std::string(2000, 'n')),
       {std::string(1800, 'n') + "…", true, true}},
      {"ordinary message", Text("user", "hello [Context Compaction Notice]"), {"", false, false}},
  };
  for (const auto& c : cases) {
    ArtifactSummary got = compactionArtifactSummary(c.item);
    EXPECT_EQ(got.summary, c.want.summary) << c.name;
    EXPECT_EQ(got.is_notice, c.want.is_notice) << c.name;
    EXPECT_EQ(got.is_artifact, c.want.is_artifact) << c.name;
  }
  EXPECT_EQ(stripCompactionArtifactBoilerplate("  "), "");
  // Without a marker in front, the closing sentence is taken as the text's own and stays.
  EXPECT_EQ(stripCompactionArtifactBoilerplate("plain text. Use this as carry-forward context."),
            "plain text. Use this as carry-forward context.");
  // Leading blanks are ignored, but the role must be assistant and "Understood." must come first.
  EXPECT_TRUE(isCompactionAssistantPlaceholder(Text("assistant", " Understood. ok")));
  EXPECT_FALSE(isCompactionAssistantPlaceholder(Text("user", "Understood.")));
  EXPECT_FALSE(isCompactionAssistantPlaceholder(Text("assistant", "I Understood.")));
  // Fixes the full wording of the carry-forward message, which the filter test below relies on
  // without spelling it out.
  EXPECT_EQ(
      buildCompactionCarryForwardItem("x\n\n\ny").JSON(),
      R"({"role":"user","content":"[Compaction Carry Forward]\n\nEarlier context was already compacted. Carry forward only this state:\n\nx\n\ny"})");
}

TEST(CompactedWindowTest, SummaryInputFilter) {
  WindowItem server = WindowItem::Verbatim(R"({"type":"compaction","content":"older"})");
  WindowItem notice = Text("user", "[Context Compaction Notice]\n\nnewer");
  WindowItem ack = Text("assistant", std::string(kCompactionAcknowledgement));
  // Only a blank follows the marker, so this is an artifact with an empty summary: it is removed
  // but supplies nothing to carry forward.
  WindowItem internal = Text("user", "[COMPACTION_SUMMARY_INTERNAL]\n\n ");
  Window user = W({"user"}), asst = W({"asst"}), reason = W({"reason"});
  Window sys = W({"sys"}), calls = W({"call:A", "out:A", "ccall:B", "cout:B"});
  // Made by the function the filter itself calls, so the cases below check which summary is chosen
  // and where it goes, not its wording.
  WindowItem carry = buildCompactionCarryForwardItem("newer");

  // In the first case "older" and "newer" are both artifacts; the later summary wins, the
  // acknowledgement after the notice goes, and so does the trailing assistant item. In the fourth,
  // the first artifact comes after one item that stays, so the carry-forward is at index 1
  // although its text comes from the later notice.
  struct Case {
    const char* name;
    Window in;
    Window want;
  } cases[] = {
      {"artifacts fold into one carry-forward",
       {server, notice, ack, user[0], asst[0]},
       {carry, user[0]}},
      {"acknowledgement not after a notice stays",
       {user[0], ack, user[0]},
       {user[0], ack, user[0]}},
      {"acknowledgement last is removed", {user[0], ack}, {user[0]}},
      {"carry-forward at the first artifact's place",
       {user[0], server, asst[0], notice, user[0]},
       {user[0], carry, asst[0], user[0]}},
      {"blank summaries leave no carry-forward", {internal, user[0]}, {user[0]}},
      {"system, function calls and reasoning are left out; custom calls stay",
       {sys[0], calls[0], calls[1], reason[0], calls[2], calls[3], user[0]},
       {calls[2], calls[3], user[0]}},
      {"trailing assistant and reasoning go", {user[0], asst[0], reason[0]}, {user[0]}},
      {"only assistant messages", {asst[0], asst[0]}, {}},
  };
  for (const auto& c : cases) {
    Frozen frozen(c.in);
    Window got = filterSummaryMessages(c.in);
    // Must be an ASSERT: the loop below indexes both lists by the size of one.
    ASSERT_EQ(got.size(), c.want.size()) << c.name << " " << testing::Describe(got);
    // Compares JSON because the filter builds the carry-forward as a new item.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].JSON(), c.want[i].JSON()) << c.name;
    frozen.Check(c.in);
  }
}

}  // namespace
}  // namespace vorlan::agent
