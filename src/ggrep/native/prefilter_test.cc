// The literal scan in front of RE2 against RE2 alone, on a generated file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ggrep/native/literals.h"
#include "ggrep/native/searcher.h"
#include "testing/temp_dir.h"

namespace vorlan::ggrep::native {
namespace {

namespace fs = std::filesystem;

using Hits = std::vector<std::pair<uint64_t, std::string>>;

// Lines made of words that the patterns below are near to: case variants,
// the two non-ASCII letters that fold to ASCII ones, regex metacharacters as
// text, CRLF endings, lines longer than a block, and a last line without a
// newline.
std::string PrefilterFixtureText() {
  // The Kelvin sign and "elvin" are separate literals because a hex escape takes in every hex
  // digit that follows, and "e" is one.
  const std::vector<std::string> words = {
      "INT_MAX",
      "_MAX",
      "UINT_MAX",
      "max",
      "Max",
      "mAX",
      "MAX_",
      "XMAX",
      "MAXX",
      "EHWPOISON",
      "SIGXCPU",
      "SIGXFSZ",
      "kelvin",
      "\xE2\x84\xAA"
      "elvin",
      "\xC5\xBF_max",
      "S_MAX",
      "s_Max",
      "colour",
      "color",
      "colouur",
      "abc",
      "ac",
      "xxy",
      "xy",
      "abab",
      "ab",
      "\xC3\xA9",
      "\xC3\xA9\xC3\xA9",
      "foo.h",
      "fooxh",
      "a|b",
      "a{,2}",
      "a{2}",
      "aa",
      "INT",
      "xINT",
      "LONG",
      "(",
      ")",
      "[",
      "]",
      "\\",
      "$",
      "^",
      "0",
      "9",
      "k",
      "K",
      "\xE2\x84\xAA",
      "MBX",
      "M_X",
      "\t",
      "}",
      "\\Q",
      "A",
  };
  // The empty separator glues words together, so "INT" and "_MAX" can also form INT_MAX, and word
  // boundaries fall in varied places.
  const std::vector<std::string> seps = {" ", "", "_", ",", "\t", ".", "-"};
  // A fixed seed gives the same text on every run.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so the upper 31 are used. The
    // result lies in 0 to n - 1, and n must not be 0.
    return (state >> 33) % n;
  };
  std::string out;
  for (int line = 0; line < 30000; line++) {
    // Each of these lines is 140019 bytes long: 8 for the start, 19999 times 7 of filler, 8 for
    // the middle word and 10 for the end with its newline. They draw nothing from the generator.
    if (line == 7000 || line == 21000) {
      // Longer than a block, with matches at both ends and in the middle.
      out += "INT_MAX ";
      for (int i = 0; i < 20000; i++) out += i == 10000 ? "SIGXCPU " : "filler ";
      out += "EHWPOISON\n";
      continue;
    }
    // From 0 to 8 words; 0 leaves an empty line, which patterns that match the empty string must
    // still report.
    const uint64_t n = next(9);
    for (uint64_t w = 0; w < n; w++) {
      if (w) out += seps[next(seps.size())];
      out += words[next(words.size())];
    }
    out += next(10) == 0 ? "\r\n" : "\n";
  }
  out += "last line INT_MAX";
  return out;
}

// Collects every matching line with its number. There is no match limit here, so two matchers can
// be compared over the whole file.
Hits SearchWith(const std::string& path, const LineMatcher& m) {
  Hits hits;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  FileSearcher searcher;
  auto r = searcher.Search(fd, m, [&](uint64_t n, std::string_view line) {
    // The text is copied, so the hits do not depend on the searcher's buffer after the callback
    // returns.
    hits.emplace_back(n, std::string(line));
    return true;
  });
  ::close(fd);
  EXPECT_TRUE(r) << r.error().Message();
  return hits;
}

// The fixture file is written once for the whole suite and only read by the tests. Path() is valid
// only between SetUpTestSuite and TearDownTestSuite, while dir_ points to the directory.
class PrefilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorlan::testing::TempDir("ggrep-prefilter");
    dir_->Write("fixture.txt", PrefilterFixtureText());
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string Path() { return *dir_ / "fixture.txt"; }
  static vorlan::testing::TempDir* dir_;
};
vorlan::testing::TempDir* PrefilterTest::dir_ = nullptr;

TEST_F(PrefilterTest, FindsTheSameLinesAsRE2Alone) {
  struct Case {
    const char* pattern;
    // Checked as well as the hits, because a pattern that silently lost its scan would still find
    // the right lines.
    bool filtered;  // a literal scan runs in front of RE2 (or instead of it)
  };
  // "foo|", "INT_MAX|" and "" can match the empty string, so no literal is required. RE2 reads
  // "a{,2}" as plain text because the lower bound is missing, and "INT_MAX{0}" drops the X and
  // leaves INT_MA.
  const Case cases[] = {
      {R"(\b[A-Z]+_MAX\b)", true},
      {"[A-Z]+_MAX", true},
      {"_MAX", true},
      {"EHWPOISON|SIGXCPU", true},
      {"SIGX(CPU|FSZ)", true},
      {"(INT|UINT)_MAX|EHWPOISON", true},
      {"(?i)kelvin", true},
      {"(?i)s_max", true},
      {"(?i:INT)_MAX", true},
      {"(?i)max", true},
      {"(?i)k", true},
      {"(?i)K_MAX|(?-i)XMAX", true},
      {"colou?r", true},
      {"ab?c", true},
      {"x{2,}y", true},
      {"(ab){2}", true},
      {"[Mm]ax", true},
      {"^INT", true},
      {"MAX$", true},
      {"^INT_MAX$", true},
      {R"(\bmax\b)", true},
      {R"(\Bax)", true},
      {R"(\AINT)", true},
      {R"(MAX\z)", true},
      {"(?s).MAX", true},
      {"(?U)INT_MAX+", true},
      {"\xC3\xA9+", true},
      {"(|x)INT", true},
      {R"(foo\.h)", true},
      {"x*MAX", true},
      {"MAX*", true},
      {"M(?:A|B)X", true},
      {R"(MAX\n)", true},
      {R"([^\]]MAX)", true},
      {"[[:upper:]]_MAX", true},
      {R"(a\|b)", true},
      {R"(\p{Lu}+_MAX)", true},
      {"(?P<n>INT)_MAX", true},
      {"a{,2}", true},
      {"INT_MAX{0}", true},
      {R"(\tINT)", true},
      {R"(\bINT_MAX\b|\bEHW)", true},
      {"(a|b)*INT", true},
      {R"(\d_MAX|9)", true},
      {"a{2}", true},
      {"foo|", false},
      {"INT_MAX|", false},
      {R"(\x41X)", false},
      {R"(\QINT\E)", false},
      {"(?i)\xC3\xA9", false},
      {"a.b", true},
      {"[A-Z]", false},
      {"e", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto plain = LineMatcher::Build(c.pattern, false, /*prefilter=*/false);
    auto filtered = LineMatcher::Build(c.pattern, false);
    ASSERT_TRUE(plain && filtered);
    EXPECT_EQ(!(*filtered)->PrefilterLiterals().empty(), c.filtered);
    const Hits want = SearchWith(Path(), **plain);
    const Hits got = SearchWith(Path(), **filtered);
    EXPECT_EQ(got.size(), want.size());
    // Compared as a plain condition, so a mismatch does not print the lines, two of which may be
    // 140 KB long; the size check above gives the counts.
    EXPECT_TRUE(got == want);
  }
}

// Patterns drawn at random from pieces near the fixture's words: the scan
// must never change what is found, whatever the pattern's shape.
TEST_F(PrefilterTest, RandomPatternsFindTheSameLinesAsRE2Alone) {
  const std::vector<std::string> atoms = {
      "INT", "_MAX", "MAX",      "max", "k",     "s",     "S",    "elvin", "SIGX", "CPU", "ab",
      "c",   "x",    "\xC3\xA9", "a",   "[A-Z]", "[a-z]", "[Mm]", "[^ ]",  "\\d",  "\\w", ".",
      "^",   "$",    "\\b",      "\\B", "\\.",   "\\|",   "\\t",  "_",     "\\{"};
  // The empty string fills three of the twelve places, so about a quarter of the pieces stay
  // without a quantifier.
  const std::vector<std::string> quantifiers = {"",    "",      "",      "?",    "*",  "+",
                                                "{2}", "{1,2}", "{0,1}", "{2,}", "??", "+?"};
  // The seed is fixed, so a failing pattern, named by the trace below, comes up again when the
  // same binary runs.
  uint64_t state = 42;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  // A std::function, since the lambda calls itself. It joins one to three pieces, each an atom or
  // a group with a quantifier behind it, for example "(?i:max){2}_MAX".
  std::function<std::string(int)> build = [&](int depth) {
    std::string out;
    const uint64_t items = 1 + next(3);
    for (uint64_t i = 0; i < items; i++) {
      // Groups stop at depth 2. The alternation below has no such bound and ends by chance, as
      // each call adds another branch only one time in five.
      if (depth < 2 && next(4) == 0) {
        const char* open[] = {"(", "(?:", "(?i:", "(?-i:"};
        out += open[next(4)] + build(depth + 1) + ")";
      } else {
        out += atoms[next(atoms.size())];
      }
      out += quantifiers[next(quantifiers.size())];
    }
    if (next(5) == 0) out += "|" + build(depth + 1);
    return out;
  };
  int filtered = 0;
  for (int n = 0; n < 300; n++) {
    const std::string pattern = (next(4) == 0 ? "(?i)" : "") + build(0);
    SCOPED_TRACE(pattern);
    auto plain = LineMatcher::Build(pattern, false, /*prefilter=*/false);
    if (!plain) continue;  // not every draw is a valid pattern
    auto scanned = LineMatcher::Build(pattern, false);
    ASSERT_TRUE(scanned);
    // Without literals both matchers would run RE2 alone, and comparing them would show nothing.
    if ((*scanned)->PrefilterLiterals().empty()) continue;
    filtered++;
    EXPECT_TRUE(SearchWith(Path(), **scanned) == SearchWith(Path(), **plain));
  }
  // Draws that are invalid or have no literals are skipped above, so without this count the test
  // could pass having compared nothing.
  EXPECT_GT(filtered, 100);  // the draws do exercise the scan
}

// Needles are compared in order, sorted by byte value: S, then s, then the long S, which starts
// with C5. Two letters with three variants each give the nine needles of "(?i)ss". "^foo$" is not
// exact, because a line such as "xfoo" holds the needle without matching.
TEST(RequiredLiteralsTest, ExtractsWhatEveryMatchHolds) {
  struct Case {
    const char* pattern;
    std::vector<std::string> needles;
    bool exact;
  };
  const Case cases[] = {
      {R"(\b[A-Z]+_MAX\b)", {"_MAX"}, false},
      {"EHWPOISON|SIGXCPU", {"EHWPOISON", "SIGXCPU"}, true},
      {"colou?r", {"color", "colour"}, true},
      {"(?i)k", {"K", "k", "\xE2\x84\xAA"}, true},
      {"(?i)ss",
       {"SS", "Ss", "S\xC5\xBF", "sS", "ss", "s\xC5\xBF", "\xC5\xBFS", "\xC5\xBFs",
        "\xC5\xBF\xC5\xBF"},
       true},
      {"^foo$", {"foo"}, false},
      {"a+b", {"b"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto set = RequiredLiterals(c.pattern);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->needles, c.needles);
    EXPECT_EQ(set->exact, c.exact);
  }
  // "a*" and "a|" can match the empty string, and "a\nb" holds a real newline, which no needle may
  // contain.
  for (const char* none : {"a*", "a|", ".", "[abc]", R"(\x41)", "(?x)a b", "a\nb"}) {
    EXPECT_FALSE(RequiredLiterals(none).has_value()) << none;
  }
}

}  // namespace
}  // namespace vorlan::ggrep::native
