/*
 * Pins down how ReplaceFlexible finds and replaces text that matches the search loosely, first
 * through whole calls and then through the helpers it is built from. The large table feeds
 * content, search and replacement through one wrapper that turns success or failure into a single
 * string. The later tests call the flexible helpers directly: unescaping, edit distance, the fuzzy
 * block check, the indentation shift and the ordered list of replacers. Many expected values sit
 * right at a threshold, so a small change in scoring or in replacer order shows up as a failing
 * row.
 */
#include "tools/code2/replace_flexible.h"

#include <gtest/gtest.h>

namespace vorlan::tools::code2 {
namespace {

using Lines = std::vector<std::string>;

// The rows compare whole strings, so these three texts must equal the returned messages byte for
// byte. Rewording a message means changing it here too.
constexpr std::string_view kNotFound =
    "could not find oldString in the file. It must match exactly, including whitespace, indentation, and "
    "line endings";
constexpr std::string_view kMultiple =
    "found multiple matches for oldString. Provide more surrounding context to make the match unique";
constexpr std::string_view kNoChanges = "no changes to apply: oldString and newString are identical";

// Folds both outcomes into one string, so a table row needs a single expected value. A failure
// carries the prefix "ERROR: ", which Err adds in the same way on the expected side.
std::string Replace(std::string_view content, std::string_view search, std::string_view replacement,
                    bool all = false) {
  auto got = ReplaceFlexible(content, search, replacement, all);
  return got ? *got : "ERROR: " + got.error().Message();
}

std::string Err(std::string_view text) { return "ERROR: " + std::string(text); }

// A five-line block whose middle line, 20 bytes trimmed, is what the search
// quotes with `middle` in its place.
std::string Block(std::string_view middle) {
  // No line break follows the closing brace. Rows that need one append it to the content, and it
  // stays behind after the replacement, which is why a replaced block reads "done\n".
  return "function run() {\n  const alpha = 1;\n  " + std::string(middle) + "\n  const beta = 2;\n}";
}

TEST(ReplaceFlexibleTest, Cases) {
  struct Case {
    std::string name;
    std::string content;
    std::string search;
    std::string replacement;
    bool all;
    std::string want;
  };
  // Similarity is one minus the byte edits divided by the longer length. Against the 20-byte
  // middle line, XYZal takes 3 edits and scores 0.85, which passes, while XYZWl takes 4, scores
  // 0.80 and fails. In the row with a better block, TotXX is 2 edits from Total (0.90) but 1 from
  // TotaX (0.95), so the second block is replaced. An ambiguous exact match does not end the
  // search: "a" occurs twice in "xa\n a\n", yet a later replacer finds the one line that trims to
  // "a".
  const std::vector<Case> cases = {
      {"exact", "a\nb\nc\n", "b", "B", false, "a\nB\nc\n"},
      {"identical texts fail before any search", "abc", "zzz", "zzz", false, Err(kNoChanges)},
      {"empty search", "abc", "", "x", false, Err(kNotFound)},
      {"white space only search names no place", "abc", "  \n ", "x", false, Err(kNotFound)},
      {"nothing like it", "abc\n", "xyz", "q", false, Err(kNotFound)},
      {"trailing spaces in the search: the file's own lines are replaced", "x = 1\ny = 2\nz = 3\n",
       "x = 1  \ny = 2  ", "x = 10\ny = 20", false, "x = 10\ny = 20\nz = 3\n"},
      {"a search ending in a line break takes the file's break with it", "a\n  b\nc\n", "a \n  b \n", "A\n  B\n",
       false, "A\n  B\nc\n"},
      {"inner white space inside a longer line replaces only that part", "call(foo, bar) + 1\n", "foo,  bar", "x",
       false, "call(x) + 1\n"},
      {"escaped line breaks and tabs", "a\n\tb\n", "a\\n\\tb", "c", false, "c\n"},
      {"escaped quotes inside a window", "say(\"hi\")\nend\n", "say(\\\"hi\\\")", "say(\"yo\")", false,
       "say(\"yo\")\nend\n"},
      {"surrounding blank lines", "a\nfoo();\nb\n", "\n\nfoo();  ", "bar();", false, "a\nbar();\nb\n"},
      {"block anchor at similarity 0.85", Block("return computeTotal;") + "\n",
       Block("return computeXYZal;"), "done", false, "done\n"},
      {"block anchor just below 0.85", Block("return computeTotal;") + "\n", Block("return computeXYZWl;"),
       "done", false, Err(kNotFound)},
      {"two equally good blocks give nothing",
       Block("return computeTotal;") + "\n" + Block("return computeTotal;") + "\n", Block("return computeTotaX;"),
       "done", false, Err(kNotFound)},
      {"the better of two blocks", Block("return computeTotal;") + "\n" + Block("return computeTotaX;") + "\n",
       Block("return computeTotXX;"), "done", false, Block("return computeTotal;") + "\ndone\n"},
      {"found twice", "x\nfoo\nx\nfoo\n", "foo", "bar", false, Err(kMultiple)},
      {"found twice, but a later replacer is unique", "xa\n a\n", "a", "b", false, "xa\n b\n"},
      {"fuzzy candidates found twice", "  a\n  a\n", "a ", "b", false, Err(kMultiple)},
      {"overlapping occurrences are multiple", "aaa", "aa", "b", false, Err(kMultiple)},
      {"replace all", "a.x\nb.x\n", "x", "y", true, "a.y\nb.y\n"},
      {"replace all takes the first occurring candidate", "  foo \nfoo\n  foo \n", "foo  ", "bar", true,
       "  bar\nfoo\n  bar\n"},
      {"indentation 0 to 8", "def f():\n        if x:\n            y()\n        return\n", "if x:\n    y()",
       "if z:\n    w()", false, "def f():\n        if z:\n            w()\n        return\n"},
      {"indentation 0 to tabs", "{\n\t\tif (x) {\n\t\t\ty();\n\t\t}\n}\n", "if (x) {\n\ty();\n}",
       "if (z) {\n\tw();\n\tv();\n}", false, "{\n\t\tif (z) {\n\t\t\tw();\n\t\t\tv();\n\t\t}\n}\n"},
      {"re-indented replacement keeps its own deeper indent", "    a:\n      b\n", "a:\n  b",
       "a:\n  b\n  c", false, "    a:\n      b\n      c\n"},
  };
  // The row's name is printed on failure, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) {
    EXPECT_EQ(Replace(c.content, c.search, c.replacement, c.all), c.want) << c.name;
  }
}

TEST(ReplaceFlexibleTest, UnescapeTable) {
  using flexible::unescapeReplacementSearch;
  // Each known escape pair becomes one character. The raw string literal keeps the backslashes as
  // typed, so the input really holds backslash and letter.
  EXPECT_EQ(unescapeReplacementSearch(R"(\n\r\t\"\'\$\`\\)"), "\n\r\t\"'$`\\");
  // A backslash before a real line break is dropped and the break stays.
  EXPECT_EQ(unescapeReplacementSearch("a\\\nb"), "a\nb");
  // Unknown escapes keep their backslash, and so does a lone backslash at the end of the text,
  // where there is no next character to pair it with.
  EXPECT_EQ(unescapeReplacementSearch(R"(\x\)"), R"(\x\)");
  // The pair is consumed, so the second backslash does not escape the n.
  EXPECT_EQ(unescapeReplacementSearch(R"(\\n)"), "\\n");
  // An unknown pair is copied through and does not stop the scan: the break after it is still
  // converted.
  EXPECT_EQ(unescapeReplacementSearch(R"(\q\n)"), "\\q\n");
}

TEST(ReplaceFlexibleTest, Similarity) {
  using namespace flexible;
  // Two substitutions (k to s, e to i) and one insertion (g).
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
  // With one side empty, the distance is the length of the other.
  EXPECT_EQ(levenshtein("", "abc"), 3u);
  EXPECT_EQ(levenshtein("\xc3\xa9", "e"), 2u);  // bytes, not characters
  // Two empty lines count as equal; a plain division by the longer length would be zero by zero
  // here.
  EXPECT_DOUBLE_EQ(trimmedLineSimilarity("", ""), 1);
  // One edit in four bytes: 1 - 1/4.
  EXPECT_DOUBLE_EQ(trimmedLineSimilarity("abcd", "abce"), 0.75);
  // Three edits in 20 bytes land exactly on the threshold, so rounding must not push the result
  // below 0.85.
  EXPECT_GE(trimmedLineSimilarity("return computeTotal;", "return computeXYZal;"), 0.85);
}

TEST(ReplaceFlexibleTest, StructuralSafety) {
  using flexible::evaluateFuzzyMatchQuality;
  using flexible::isStructurallySafeFuzzyMatch;
  // F and L stand for the first and last lines, which this check leaves out: the row with L
  // against x is still safe. The three lines between them are what gets compared.
  const Lines search = {"F", "alpha = 1", "return computeTotal;", "beta = 2", "L"};
  struct Case {
    std::string name;
    Lines search;
    Lines block;
    bool safe;
  };
  // Closeness alone is not enough. In the row with two inexact lines they score about 0.89 and
  // 0.95, both above 0.85, but two inexact lines are too many. One inexact line at 0.95 is also
  // refused when just two lines are compared, while one at 0.85 among three passes.
  const std::vector<Case> cases = {
      {"line counts differ", search, {"F", "alpha = 1", "beta = 2", "L"}, false},
      {"nothing inner to compare", {"F", "L"}, {"F", "x"}, true},
      {"all inner exact after trimming", search, {"F", "  alpha = 1", "return computeTotal;  ", "beta = 2", "L"},
       true},
      {"one close inner line of three", search, {"F", "alpha = 1", "return computeXYZal;", "beta = 2", "L"}, true},
      {"one distant inner line of three", search, {"F", "alpha = 1", "return computeXYZWl;", "beta = 2", "L"},
       false},
      {"two inexact lines", search, {"F", "alpha = 2", "return computeXotal;", "beta = 2", "L"}, false},
      {"one inexact of only two compared", {"F", "abcdefghijklmnopqrst", "c", "L"},
       {"F", "abcdefghijklmnopqrsX", "c", "L"}, false},
      {"lines empty on both sides are not compared", {"F", "", "x", "L"}, {"F", "  ", "x", "L"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isStructurallySafeFuzzyMatch(c.search, c.block), c.safe) << c.name;

  // Two inner lines are equal and the third scores 0.85, so the minimum comes from that single
  // inexact line.
  auto q = evaluateFuzzyMatchQuality(search, {"F", "alpha = 1", "return computeXYZal;", "beta = 2", "L"});
  EXPECT_EQ(q.exact, 2);
  EXPECT_EQ(q.compared, 3);
  EXPECT_DOUBLE_EQ(q.minSimilarity, 0.85);
}

TEST(ReplaceFlexibleTest, BaseIndentationShift) {
  using flexible::applyBaseIndentationShift;
  struct Case {
    std::string name;
    // matched is the text as it stands in the file; search and replacement are what the caller
    // sent.
    std::string matched, search, replacement, want;
  };
  // The difference between the indents of matched and search is applied to each replacement line
  // that isn't blank. With four spaces found and two searched, two are added, so "d" becomes "
  // d". When the search is deeper, its extra two spaces are removed where a line has them, and "
  // z" with one space stays as it is. For unrelated indents the searched prefix is swapped for the
  // found one, and a line without that prefix gets the tab put in front.
  const std::vector<Case> cases = {
      {"same base indent", "  a", "  a\n  b", "x\ny\nz", "x\ny\nz"},
      {"replacement already at the found indent", "    a\n    b", "a\nb", "    x", "    x"},
      {"unindented replacement gets the found indent", "\t\ta", "a", "x\n\n  \ny", "\t\tx\n\n  \n\t\ty"},
      {"found text indented deeper", "    a\n    b", "  a\n  b", "  a\n  c\nd", "    a\n    c\n  d"},
      {"search indented deeper", "a\nb", "  a\n  b", "  x\n    y\n z", "x\n  y\n z"},
      {"unrelated indents", "\tq", "  q", "  r\n  s\nt", "\tr\n\ts\n\tt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applyBaseIndentationShift(c.matched, c.search, c.replacement), c.want) << c.name;
  }
  // The empty line does not pull the minimum down to nothing; " c" sets it.
  EXPECT_EQ(flexible::minIndent({"  a", "    b", "", " c"}), " ");
  // The unindented x does not reduce the result to an empty indent.
  EXPECT_EQ(flexible::minIndent({" ", "x"}), " ");
  EXPECT_EQ(flexible::minIndent({}), "");
}

TEST(ReplaceFlexibleTest, ReplacersInOrder) {
  using namespace flexible;
  const auto& r = Replacers();
  // ASSERT, because the index 6 below would read past the end of a shorter list.
  ASSERT_EQ(r.size(), 9u);
  // Function addresses are compared, so reordering the list fails here. Order matters because an
  // earlier replacer with a unique match decides the result.
  EXPECT_EQ(r.front(), &SimpleReplacer);
  EXPECT_EQ(r[6], &BlockAnchorReplacer);
  EXPECT_EQ(r.back(), &MultiOccurrenceReplacer);
  // Candidates are the file's own text, to be looked up verbatim.
  EXPECT_EQ(WhitespaceNormalizedReplacer("a  b\nc\td\n", "c d"), (Lines{"c\td"}));
  // The candidate keeps the file's four-space indent, not the indent of the search.
  EXPECT_EQ(IndentationFlexibleReplacer("x\n    p\n      q\n", "p\n  q"), (Lines{"    p\n      q"}));
  // A search that has nothing to trim yields no candidate.
  EXPECT_EQ(TrimmedBoundaryReplacer("ab\n", "ab"), Lines{});
  EXPECT_EQ(ContextAwareReplacer("F\n a\n b\n c\nL\n", "F\na\nb\nc\nL"), (Lines{"F\n a\n b\n c\nL"}));
  // "xax" occurs at offsets 0 and 2, overlapping, and is listed once.
  EXPECT_EQ(MultiOccurrenceReplacer("xaxax", "xax"), (Lines{"xax"}));
}

}  // namespace
}  // namespace vorlan::tools::code2
