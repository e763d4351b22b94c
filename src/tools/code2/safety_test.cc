/*
 * Checks exact replacement, line counting, the content window attached to failures, the error
 * codes and the choice of the patch tool by model name. Most window tests use generated files
 * whose lines carry their own number, so the text of a window shows directly which lines were
 * taken. The expected bounds follow from 20 lines of context, at most 1500 lines and at most 60000
 * bytes. Where a failure and a success share a table, a leading "!" in the expected text tells
 * them apart.
 */
#include <gtest/gtest.h>

#include "tools/code2/code2.h"
#include "tools/code2/internal.h"

namespace vorlan::tools::code2 {
namespace {

// The last line has no break, so n lines give a total_lines of exactly n. Lines shorter than width
// are filled up with x.
std::string NumberedLines(int n, size_t width = 0) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    std::string line = "line " + std::to_string(i);
    if (line.size() < width) line.resize(width, 'x');
    out += line;
    if (i < n) out += '\n';
  }
  return out;
}

TEST(ReplaceExact, SingleAllAndAmbiguous) {
  struct Case {
    const char* what;
    std::string content, old_text, new_text;
    bool all;
    std::string want;  // "!" + error prefix for failures
  } cases[] = {
      {"single", "a b c", "b", "B", false, "a B c"},
      {"identical", "a b c", "b", "b", false, "!no changes to apply"},
      {"missing", "a b c", "z", "Z", false, "!could not find oldString"},
      {"twice", "x y x", "x", "z", false, "!found multiple matches"},
      {"twice with replaceAll", "x y x", "x", "z", true, "z y z"},
      {"overlap counts as multiple", "aaa", "aa", "b", false, "!found multiple matches"},
      {"replaceAll leaves overlaps to the left", "aaaa", "aa", "b", true, "bb"},
      {"replaceAll of a longer text", "ab ab", "ab", "abab", true, "abab abab"},
  };
  for (const auto& c : cases) {
    auto r = ReplaceExact(c.content, c.old_text, c.new_text, c.all);
    if (c.want.starts_with("!")) {
      // Stops here if the call succeeded, since error() is read next.
      ASSERT_FALSE(r) << c.what;
      // Compares the beginning of the message, so the rest of its wording can change without
      // failing this test.
      EXPECT_TRUE(r.error().Message().starts_with(c.want.substr(1))) << c.what << ": "
                                                                     << r.error().Message();
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.what;
    }
  }
}

TEST(CountLines, TrailingBreakAddsNoLine) {
  EXPECT_EQ(countLines(""), 0);
  EXPECT_EQ(countLines("a"), 1);
  EXPECT_EQ(countLines("a\n"), 1);
  EXPECT_EQ(countLines("a\nb"), 2);
  // Two breaks are two empty lines, not three.
  EXPECT_EQ(countLines("\n\n"), 2);
}

TEST(ContentWindow, SmallFileIsShownWhole) {
  Json w = buildChangedContentSnippet("a\nb\n", "zzz");
  // end_line is 3 because the empty line after the last break is counted. The needle does not
  // occur, but a small file is shown whole without looking for it.
  EXPECT_EQ(w, (Json{{"content", "a\nb\n"},
                     {"start_line", 1},
                     {"end_line", 3},
                     {"total_lines", 3},
                     {"was_truncated", false}}));
}

TEST(ContentWindow, LargeFileAroundTheNeedleOrAtTheTop) {
  // 5000 lines are over the 1500-line limit, so the window path is taken.
  const std::string file = NumberedLines(5000);
  struct Case {
    const char* what;
    std::string needle;
    int64_t start, end;
  } cases[] = {
      {"no needle", "", 1, 21},
      {"needle not placed", "nowhere to be found", 1, 21},
      // First line unique, the others differ: placed by prefix.
      {"three-line needle", "line 2500\nchanged\nchanged", 2480, 2522},
      {"near the end", "line 4999", 4979, 5000},
      {"near the start", "line 3\nline 4", 1, 24},
  };
  for (const auto& c : cases) {
    Json w = buildChangedContentSnippet(file, c.needle);
    EXPECT_EQ(w["start_line"], c.start) << c.what;
    EXPECT_EQ(w["end_line"], c.end) << c.what;
    EXPECT_EQ(w["total_lines"], 5000) << c.what;
    EXPECT_EQ(w["was_truncated"], true) << c.what;
    std::string content = w["content"];
    EXPECT_TRUE(content.starts_with("line " + std::to_string(c.start) + "\n")) << c.what;
    // The text ends right after the number, which shows that the final line break is not part of
    // the window.
    EXPECT_TRUE(content.ends_with("\nline " + std::to_string(c.end))) << c.what;
  }
}

TEST(ContentWindow, LongNeedleKeepsAtMost1500Lines) {
  const std::string file = NumberedLines(5000);
  std::string needle = NumberedLines(3000);
  needle = needle.substr(needle.find("line 1000\n"));  // lines 1000..3000
  // The needle covers 2001 lines, and with context the range would be 980 to 3020, or 2041 lines.
  // That is over the limit, so the window is placed around the needle's first line instead.
  Json w = buildChangedContentSnippet(file, needle);
  EXPECT_EQ(w["start_line"], 250);  // 1000 - 750
  EXPECT_EQ(w["end_line"], 1749);
}

TEST(ContentWindow, ByteCapCutsTheWindow) {
  // 21 lines of 5000 bytes: over the 60000-byte cap.
  const std::string file = NumberedLines(2000, 5000);
  Json w = buildChangedContentSnippet(file, "");
  std::string content = w["content"];
  // The content is plain ASCII, so the cut at a character boundary falls exactly on the limit.
  EXPECT_EQ(content.size(), 60000u);
  EXPECT_EQ(w["start_line"], 1);
  EXPECT_EQ(w["end_line"], 12);  // 11 whole lines of 5001 bytes and part of the 12th
  EXPECT_EQ(w["was_truncated"], true);
}

TEST(EditFailureResult, ErrorCodesByText) {
  const std::string content = "one\ntwo\n";
  // The text is matched without regard to case and as a part of the message, so a shortened
  // message is enough.
  Json none = editFailureResult("f.txt", "modified", content, "x",
                                "could not find oldString in the file. It must match exactly");
  EXPECT_EQ(none["error_code"], "no_match");
  EXPECT_TRUE(none["error"].get<std::string>().starts_with("oldString was not found"));
  EXPECT_EQ(none["file"], "f.txt");
  EXPECT_EQ(none["success"], false);
  // A small file comes back complete with the failure.
  EXPECT_EQ(none["content"], content);

  Json many = editFailureResult("f.txt", "update", content, "o", "found multiple matches for x");
  EXPECT_EQ(many["error_code"], "multiple_matches");
  EXPECT_EQ(many["operation"], "update");

  // Text that matches neither phrase keeps the general code and its own wording.
  Json other = editFailureResult("f.txt", "delete", content, "o", "something else");
  EXPECT_EQ(other["error_code"], "edit_failed");
  EXPECT_EQ(other["error"], "something else");
}

TEST(UsePatch, GptModelsExceptGpt4AndOss) {
  // Surrounding spaces, upper case and a prefix before the name make no difference.
  for (const char* yes : {"gpt-5.4", " GPT-5.4 ", "gpt-5.3-codex", "openai/gpt-5"}) {
    EXPECT_TRUE(UsePatch(yes)) << yes;
  }
  // "gpt5" fails for want of the hyphen, and the blank names become empty once trimmed.
  for (const char* no : {"gpt-4.1", "gpt-4o", "gpt-oss-120b", "claude-x", "", "  ", "gpt5"}) {
    EXPECT_FALSE(UsePatch(no)) << no;
  }
}

}  // namespace
}  // namespace vorlan::tools::code2
