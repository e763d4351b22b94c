#include "fuzzyfind/fuzzyfind.h"

#include <gtest/gtest.h>

namespace vorlan::fuzzyfind {
namespace {

int Score(std::string_view query, std::string_view candidate) {
  int s = 0;
  EXPECT_TRUE(scoreCandidate(query, candidate, &s)) << candidate;
  return s;
}

TEST(MatchPathsTest, WorkedScores) {
  EXPECT_EQ(Score("main", "src/main.go"), 168);
  EXPECT_EQ(Score("main", "cmd/server/main_test.go"), 165);
  // A subsequence at bytes 0, 3 and 4: no substring bonus, no file-name bonus.
  EXPECT_EQ(Score("rdm", "README.md"), 84);
  // Position bonus 5 beside a separator. The index is measured in the file
  // name but applied to the whole candidate's code points, so the folder
  // part shifts it.
  EXPECT_EQ(Score("go", "a_go"), 40 - 1 + 70 + 5 + 50);
  EXPECT_EQ(Score("go", "x/a_go"), 40 - 1 + 70 + 0 + 50);
  // A span starting inside the folder part counts as the start (p = 0).
  EXPECT_EQ(Score("b/c", "ab/c"), 40 - 1 + 40 + 10 + 50);
  // A spread subsequence goes below zero closeness.
  EXPECT_EQ(Score("az", "a0123456789012345678901234z"), 40 - 2 * 25 - 27 / 4 + 40 + 10);
}

TEST(MatchPathsTest, NonMatches) {
  int s;
  EXPECT_FALSE(scoreCandidate("abc", "", &s));
  EXPECT_FALSE(scoreCandidate("abcd", "abc", &s));
  EXPECT_FALSE(scoreCandidate("zq", "qz", &s));
  EXPECT_TRUE(MatchPaths("   ", {"a"}, 10).empty());
  EXPECT_TRUE(MatchPaths("a", {}, 10).empty());
}

std::vector<std::string> Names(const std::vector<Match>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Candidate);
  return out;
}

TEST(MatchPathsTest, OrderAndLimit) {
  std::vector<std::string> c = {"a.go", "B.go", "A.go", "src/main.go", "cmd/server/main_test.go"};
  EXPECT_EQ(Names(MatchPaths(" MAIN ", c, 0)),
            (std::vector<std::string>{"src/main.go", "cmd/server/main_test.go"}));
  EXPECT_EQ(Names(MatchPaths("go", {"a.go", "B.go", "A.go"}, 0)),
            (std::vector<std::string>{"A.go", "B.go", "a.go"}));
  EXPECT_EQ(MatchPaths("go", c, 2).size(), 2u);
  EXPECT_EQ(MatchPaths("go", c, -1).size(), c.size());
  auto rdm = MatchPaths("RDM", {"README.md"}, 20);
  ASSERT_EQ(rdm.size(), 1u);
  EXPECT_EQ(rdm[0].Score, 84);
}

}  // namespace
}  // namespace vorlan::fuzzyfind
