/*
 * Pins the newline, search and definition helpers of the code tools to exact strings and byte
 * offsets. Table tests stream each row's name into the failure message, and later rows still run
 * after a mismatch because EXPECT does not stop the test. The FindOldCode tests go through its
 * three stages and check which MatchType answers.
 */
#include "tools/code/code.h"

#include <gtest/gtest.h>

namespace vorlan::tools::code {
namespace {

// Rows near the tie matter most: "a\nb\r\nc" has one break of each kind and gives "\n", since CRLF
// has to win strictly.
TEST(DetectLineEnding, MajorityOfBreaksDecides) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"crlf only", "a\r\nb\r\nc", "\r\n"},
      {"crlf with an empty line", "a\r\n\r\nb\r\n", "\r\n"},
      {"crlf with several empty lines", "\r\n\r\n\r\nx\r\n", "\r\n"},
      {"no break", "abc", "\n"},
      {"empty", "", "\n"},
      {"tie of mixed breaks", "a\nb\r\nc", "\n"},
      {"lf majority", "a\nb\nc\r\n", "\n"},
      {"crlf majority with a stray lf", "a\r\nb\r\nc\nd", "\r\n"},
      {"lone cr is no break", "a\rb\rc", "\n"},
      {"lf then cr is not crlf", "a\n\rb\n\rc", "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectLineEnding(c.text), c.want) << c.name;
  }
}

TEST(NormalizeNewlines, EveryBreakBecomesTheEnding) {
  EXPECT_EQ(normalizeNewlinesToLineEnding("a\nb", "\r\n"), "a\r\nb");
  EXPECT_EQ(normalizeNewlinesToLineEnding("a\r\nb", "\n"), "a\nb");
  EXPECT_EQ(normalizeNewlinesToLineEnding("a\rb", "\r\n"), "a\r\nb");
  EXPECT_EQ(normalizeNewlinesToLineEnding("a\rb", "\n"), "a\nb");
  // Already-CRLF text is not doubled.
  EXPECT_EQ(normalizeNewlinesToLineEnding("a\r\nb\r\n", "\r\n"), "a\r\nb\r\n");
  // The lone "\r" has to be replaced last: done first, it would turn these two breaks into four.
  EXPECT_EQ(normalizeNewlinesToLF("a\r\n\r\nb"), "a\n\nb");
  EXPECT_EQ(normalizeNewlinesToLF("a\n\rb"), "a\nb");
  EXPECT_EQ(normalizeNewlinesToLF("a\r\rb"), "a\n\nb");
}

TEST(FindUniqueOccurrence, OverlapAfterTheFirstIsNotSeen) {
  EXPECT_EQ(findUniqueOccurrence("xaaay", "aa").unique, true);  // second "aa" overlaps
  EXPECT_EQ(findUniqueOccurrence("aa aa", "aa").unique, false);
  Occurrence o = findUniqueOccurrence("hello world", "world");
  EXPECT_TRUE(o.unique);
  EXPECT_EQ(o.start, 6u);
  EXPECT_EQ(o.end, 11u);
  // An empty needle gives the default result; string_view::find would report a hit at 0 for it.
  EXPECT_FALSE(findUniqueOccurrence("abc", "").unique);
  EXPECT_FALSE(findUniqueOccurrence("abc", "z").unique);
}

TEST(GrowingPrefixes, EachPrefixIsTrimmed) {
  EXPECT_EQ(growingPrefixes("  a\n b \nc  "),
            (std::vector<std::string>{"a", "a\n b", "a\n b \nc"}));
  EXPECT_EQ(growingPrefixes("one"), (std::vector<std::string>{"one"}));
  // The text after the final "\n" counts as a line of its own, so one break gives two prefixes,
  // equal once trimmed.
  EXPECT_EQ(growingPrefixes("x\n"), (std::vector<std::string>{"x", "x"}));
}

// Ends each line with a break, the last one too, so a line takes its length plus one byte in the
// offsets below.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// The first four lines start at bytes 0, 13, 26 and 39. In the prefix row "int a = 1;" is found at
// 15 and "return a;" ends at 50, giving 35 bytes, exactly the length of the search text.
TEST(FindOldCode, ExactTrimmedPrefixOrNothing) {
  const std::string file = Lines({"int main() {", "  int a = 1;", "  int b = 2;", "  return a;",
                                  "}", "void f() {", "  return;", "}"});
  struct Case {
    const char* name;
    std::string needle;
    std::optional<MatchResult> want;
  } cases[] = {
      {"exact", "  int b = 2;", MatchResult{26, 38, "exact"}},
      {"trimmed", "\n\n  int b = 2;\n\n", MatchResult{28, 38, "trimmed"}},
      // The middle line differs; the first line is unique and the last one
      // ("return a;") is found after it.
      {"prefix", "int a = 1;\n  int b = 3;\n  return a;", MatchResult{15, 50, "prefix"}},
      {"twice", "}", std::nullopt},
      {"one line not found", "int c = 3;", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \n\t", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindOldCode(file, c.needle), c.want) << c.name;
  }
}

TEST(FindOldCode, PrefixEndsAtTheNearestSizedLastLine) {
  // "end" follows the unique first line three times; the stretch whose length
  // is closest to the search text's wins.
  const std::string file = "start\nx\nend\ny\ny\ny\nend\nz\nend\n";
  // The stretches ending at the three hits are 11, 21 and 27 bytes long, so they miss 19 by 8, 2
  // and 8, and the second one wins.
  const std::string needle = "start\nq\nq\nq\nq\nq\nend";  // 19 bytes
  auto m = FindOldCode(file, needle);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MatchType, "prefix");
  EXPECT_EQ(m->Start, 0u);
  EXPECT_EQ(file.substr(m->Start, m->End - m->Start), "start\nx\nend\ny\ny\ny\nend");
}

TEST(FindOldCode, PrefixWithoutLaterLastLineStopsAtThePrefix) {
  const std::string file = "alpha\nbeta\ngamma\n";
  // "nowhere" is not in the file, so the end stays at that of "beta", 6 + 4 = 10.
  auto m = FindOldCode(file, "beta\nmissing\nnowhere");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (MatchResult{6, 10, "prefix"}));
}

TEST(FindOldCode, TwiceOccurringTextHasNoUniquePrefix) {
  const std::string file = "a\nb\nc\na\nb\nc\n";
  EXPECT_EQ(FindOldCode(file, "a\nb\nc"), std::nullopt);
  EXPECT_EQ(FindOldCode(file, "  a\nb\nc  "), std::nullopt);  // trimmed form twice too
}

TEST(CodeEditDefinition, RequiresExactlyItsProperties) {
  ToolDefinition d = CodeEditDefinition();
  EXPECT_EQ(d.name, "code_edit");
  EXPECT_EQ(d.strict, true);
  const Json& params = d.parameters;
  std::vector<std::string> required = params["required"];
  EXPECT_EQ(required, (std::vector<std::string>{"file", "status", "old_code", "new_code",
                                                "scratchpad"}));
  // Equal sizes and the loop below show together that no property is left out of required.
  EXPECT_EQ(params["properties"].size(), required.size());
  for (const auto& name : required) EXPECT_TRUE(params["properties"].contains(name)) << name;
  EXPECT_EQ(params["additionalProperties"], false);
}

}  // namespace
}  // namespace vorlan::tools::code
