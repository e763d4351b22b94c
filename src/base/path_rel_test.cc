/*
 * Runs PathRel over one table of base, target and expected result. The rows cover cleaning,
 * relative and absolute pairs, and the pairs for which no relative path can be given.
 */
#include "base/path_rel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorlan::base {
namespace {

// Go's own cases for filepath.Rel, with the root, a sibling and a parent.
TEST(PathRel, MatchesGo) {
  // want is compared as an optional, so a missing result is told apart from an empty string.
  struct RelCase {
    std::string base, targ;
    std::optional<std::string> want;  // nothing where Go fails
  };
  // Elements are compared whole: "ab/cd" and "ab/cde" share only "ab", so the answer is "../cde".
  // From "/a/b/c" to "/a/c/d" the base has "b/c" left, one ".." for b and one for c, then "c/d" is
  // added. An empty path is cleaned to ".", which is why "" reaches "a/b" but not "/".
  const RelCase cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"../a", "../b", "../b"},
      {"/a/b", "/a/b", "."},
      {"/a", "/a", "."},
      {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/x", "../x"},
      {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c", "/a", "../.."},
      {"/a/b/c/d", "/a/b/", "../.."},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/", "."},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {"//a//", "/a/b", "b"},
      {".", "a/b", "a/b"},
      {"", "a/b", "a/b"},
      {".", "..", ".."},
      {".", "x/y", "x/y"},
      // Not to be done lexically.
      {"..", ".", std::nullopt},
      {"..", "a", std::nullopt},
      {"../..", "..", std::nullopt},
      {"../a", "b", std::nullopt},
      {"../../a", "../b", std::nullopt},
      {"a", "/a", std::nullopt},
      {"/a", "a", std::nullopt},
      {"", "/", std::nullopt},
  };
  // The rows have no names, so a failure prints both paths; the remaining rows still run.
  for (const auto& c : cases) {
    EXPECT_EQ(PathRel(c.base, c.targ), c.want) << "base " << c.base << ", target " << c.targ;
  }
}

}  // namespace
}  // namespace vorlan::base
