/*
 * Holds the matcher to tables of patterns, paths and expected verdicts, and checks what a folder
 * frame takes over from its parents. Each table row is parsed into a fresh Matcher and judged
 * twice, by Matched and by MatchedLinear, so that the backtracking and the dynamic programming
 * paths cannot drift apart. The second table picks patterns that are costly to backtrack and paths
 * too long for the stack rows. The frame test builds its chain from the root down, because a frame
 * computes its inherited state in its constructor.
 */
#include "gitignore/gitignore.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlan::gitignore {
namespace {

// patterns is the content of a whole ignore file, so a newline inside it separates rules and their
// order counts.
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
      {"[ab", "[ab", false, I},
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
    // Plain names such as "foo" take the literal basename shortcut in both calls; the two matchers
    // are really compared only on patterns that need tokens.
    EXPECT_EQ(m.MatchedLinear(c.path, c.is_dir), c.want)
        << "linear: patterns " << ::testing::PrintToString(std::string(c.patterns)) << " path " << c.path
        << (c.is_dir ? "/" : "");
  }
}

// Patterns whose stars could split a path in exponentially many ways (found
// by the gitignore fuzz target: it ran for more than 10 seconds on one
// path) are matched in bounded time; long paths too.
TEST(MatcherTest, ManyStarsMatchInBoundedTime) {
  // 5000 characters exceed the 512 that the stack rows of MatchTokensLinear hold, so these cases
  // use its heap rows.
  std::string stars, dirs, deep, long_name(5000, 'a');
  for (int i = 0; i < 40; ++i) stars += "*a";
  for (int i = 0; i < 40; ++i) dirs += "**/";
  for (int i = 0; i < 60; ++i) deep += "a/";
  const Match N = Match::kNone, I = Match::kIgnore;
  // The first row compiles to 83 tokens for an 80-character path, so MatchTokens allows 64 + 4 *
  // 84 * 81 = 27,280 steps. Trying every split of the a's needs far more, and the linear matcher
  // gives the answer. The third row cannot match because 40 literal a's do not fit in 39
  // characters.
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
  // No clock is read: a matcher that tried every split would show up as a test that does not
  // finish.
  for (const auto& c : cases) {
    Matcher m = Matcher::Parse(c.patterns);
    EXPECT_EQ(m.Matched(c.path, false), c.want) << "patterns " << c.patterns.substr(0, 80) << " path "
                                                 << c.path.substr(0, 80);
    EXPECT_EQ(m.MatchedLinear(c.path, false), c.want) << "linear: patterns " << c.patterns.substr(0, 80);
  }
}

TEST(FrameTest, RelativePathsAndInheritedState) {
  std::array<Matcher, Frame::kKinds> none{};
  std::array<Matcher, Frame::kKinds> some{};
  // One pattern makes the matcher of kind 1 non-empty, which is what HasAny reports; kind 0 stays
  // empty in every frame.
  some[1] = Matcher::Parse("x");
  auto root = std::make_shared<Frame>(nullptr, "/w", some, false);
  auto sub = std::make_shared<Frame>(root, "/w/sub", none, true);
  auto below = std::make_shared<Frame>(sub, "/w/sub/deep", none, false);

  EXPECT_EQ(root->Relative("/w/sub/f"), "sub/f");
  EXPECT_EQ(sub->Relative("/w/sub/f"), "f");
  // "/w/subx/f" starts with "/w/sub", but the next character is "x" and not "/", so it is no entry
  // of that folder.
  EXPECT_EQ(sub->Relative("/w/subx/f"), "");
  // A folder is not below itself, so its own path gives the empty result too.
  EXPECT_EQ(sub->Relative("/w/sub"), "");
  EXPECT_TRUE(below->AnyFlag());
  // State passes only downwards: the flag set on sub reaches below but not root.
  EXPECT_FALSE(root->AnyFlag());
  // Inherited over two levels, from root through sub, though neither lower frame has a pattern of
  // its own.
  EXPECT_TRUE(below->HasAny(1));
  EXPECT_FALSE(below->HasAny(0));
  EXPECT_EQ(below->Parent()->Parent(), root.get());

  auto rel_root = std::make_shared<Frame>(nullptr, "", none, false);
  // An empty folder path means entries are spelled without a prefix, so the path comes back
  // unchanged.
  EXPECT_EQ(rel_root->Relative("a/b"), "a/b");
  auto slash = std::make_shared<Frame>(nullptr, "/", none, false);
  // The general check would look for a second slash after "/", and "/etc/x" has "e" there, so the
  // root folder depends on its own branch in Relative.
  EXPECT_EQ(slash->Relative("/etc/x"), "etc/x");
}

}  // namespace
}  // namespace vorlan::gitignore
