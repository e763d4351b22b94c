#include "ignorer/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlan::ignorer {
namespace {

struct Case {
  const char* patterns;
  const char* path;
  bool is_dir;
  Match want;
};

TEST(MatcherTest, FollowsGitRules) {
  const Match N = Match::kNone, I = Match::kIgnore, W = Match::kWhitelist;
  const Case cases[] = {
      // A name without a slash matches at any depth.
      {"foo", "foo", false, I},
      {"foo", "a/b/foo", false, I},
      {"foo", "a/foo/b", false, N},
      {"foo", "foobar", false, N},
      // Wildcards stay inside one element.
      {"*.o", "x.o", false, I},
      {"*.o", "src/x.o", false, I},
      {"*.o", "x.o.c", false, N},
      {"a*c", "a/c", false, N},
      {"a?c", "abc", false, I},
      {"a?c", "a/c", false, N},
      // Classes with ranges and negation.
      {"[a-c].txt", "b.txt", false, I},
      {"[a-c].txt", "d.txt", false, N},
      {"[!a-c].txt", "d.txt", false, I},
      {"[^a-c].txt", "a.txt", false, N},
      {"[]x].txt", "].txt", false, I},
      // git's wildmatch aborts on a class that never closes: no match.
      {"[ab", "[ab", false, N},
      {"[ab", "a", false, N},
      {"[[:digit:]]x", "7x", false, I},
      {"[[:digit:]]x", "ax", false, N},
      {"[![:alpha:]-]", "-", false, N},
      {"[![:alpha:]-]", "1", false, I},
      {"[[:nope:]]", "n", false, N},
      {"[a-]", "-", false, I},
      {"[[x]", "[", false, I},
      // A leading or inner slash anchors to the file's folder.
      {"/top", "top", false, I},
      {"/top", "a/top", false, N},
      {"a/b", "a/b", false, I},
      {"a/b", "x/a/b", false, N},
      {"a/*.c", "a/x.c", false, I},
      {"a/*.c", "a/b/x.c", false, N},
      // Double stars.
      {"**/x", "x", false, I},
      {"**/x", "p/q/x", false, I},
      {"a/**/b", "a/b", false, I},
      {"a/**/b", "a/p/q/b", false, I},
      {"a/**/b", "ab", false, N},
      {"a/**", "a/p/q", false, I},
      {"a/**", "a", true, N},
      {"**", "anything/at/all", false, I},
      // A trailing slash: folders only.
      {"build/", "build", true, I},
      {"build/", "build", false, N},
      {"build/", "x/build", true, I},
      // Negation and last match wins.
      {"*.log\n!keep.log", "keep.log", false, W},
      {"*.log\n!keep.log", "drop.log", false, I},
      {"!keep.log\n*.log", "keep.log", false, I},
      {"x\n!x/", "x", true, W},
      {"x\n!x/", "x", false, I},
      // Escapes, comments, blanks.
      {"\\!bang", "!bang", false, I},
      {"\\#hash", "#hash", false, I},
      {"#hash", "#hash", false, N},
      {"trail   ", "trail", false, I},
      {"sp\\ ", "sp ", false, I},
      {"sp\\  ", "sp ", false, I},
      {"sp\\ ", "sp", false, N},
      // Only spaces are trailing blanks; a tab stays, and so does a leading blank.
      {"tab\t", "tab\t", false, I},
      {"tab\t", "tab", false, N},
      {" lead", " lead", false, I},
      {" lead", "lead", false, N},
      // A lone backslash at the end matches nothing, not even itself.
      {"noend\\", "noend\\", false, N},
      {"noend\\", "noend", false, N},
      {"\xEF\xBB\xBF" "bom", "bom", false, I},
      // Three stars filling an element cross folders like two; elsewhere one.
      {"***/x", "a/b/x", false, I},
      {"a**b", "axxb", false, I},
      {"a**b", "a/b", false, N},
      {"a/**b", "a/xb", false, I},
      {"a/**b", "a/x/b", false, N},
      {"a\\*b", "a*b", false, I},
      {"a\\*b", "axb", false, N},
      {"\r\n\n  \n", "x", false, N},
      {"crlf\r\nother", "crlf", false, I},
  };
  for (const Case& c : cases) {
    Matcher m = Matcher::Parse(c.patterns);
    EXPECT_EQ(m.Matched(c.path, c.is_dir), c.want)
        << "patterns " << ::testing::PrintToString(std::string(c.patterns)) << " path " << c.path
        << (c.is_dir ? "/" : "");
    EXPECT_EQ(m.MatchedLinear(c.path, c.is_dir), c.want)
        << "linear: patterns " << ::testing::PrintToString(std::string(c.patterns)) << " path " << c.path
        << (c.is_dir ? "/" : "");
  }
}

// Patterns whose stars could split a path in exponentially many ways (found
// by the gitignore fuzz target: it ran for more than 10 seconds on one
// path) are matched in bounded time; long paths too.
TEST(MatcherTest, ManyStarsMatchInBoundedTime) {
  std::string stars, dirs, deep, long_name(5000, 'a');
  for (int i = 0; i < 40; ++i) stars += "*a";
  for (int i = 0; i < 40; ++i) dirs += "**/";
  for (int i = 0; i < 60; ++i) deep += "a/";
  const Match N = Match::kNone, I = Match::kIgnore;
  const struct {
    std::string patterns, path;
    Match want;
  } cases[] = {
      {stars + "*b", std::string(80, 'a'), N},
      {stars + "*", std::string(80, 'a'), I},
      {stars, std::string(39, 'a'), N},
      {dirs + "*a*/b", deep + "a", N},
      {dirs + "*a*/b", deep + "b", I},
      {"a/**/**/b/**/c", "a/x/b/y/z/c", I},
      {"a/**/**/b/**/c", "a/x/y/z/c", N},
      {"**/x*y*z", "p/q/xaaayaaaz", I},
      {"**/x*y*z", "p/q/xaaa/yaaaz", N},
      {"*" + long_name, long_name, I},
      {"*" + long_name + "b", long_name, N},
      {"/**/" + long_name, deep + long_name, I},
      {"**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/*a*/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/*"
       "\xbb/**/*",
       "aaa/b/c", N},
  };
  for (const auto& c : cases) {
    Matcher m = Matcher::Parse(c.patterns);
    EXPECT_EQ(m.Matched(c.path, false), c.want) << "patterns " << c.patterns.substr(0, 80) << " path "
                                                 << c.path.substr(0, 80);
    EXPECT_EQ(m.MatchedLinear(c.path, false), c.want) << "linear: patterns " << c.patterns.substr(0, 80);
  }
}

}  // namespace
}  // namespace vorlan::ignorer
