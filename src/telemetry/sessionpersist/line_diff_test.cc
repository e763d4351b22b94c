/*
 * Checks computeLineDiff and countLines against hand-worked cases, then against the counts git
 * prints for the same two texts with --numstat --minimal. Both sides look for a shortest edit
 * script, so the added and removed totals must agree exactly even where the scripts themselves
 * differ. The random texts come from fixed seeds, so a failing round comes back on the next run.
 */
#include <random>

#include <gtest/gtest.h>

#include "telemetry/sessionpersist/internal.h"
#include "telemetry/sessionpersist/test_support.h"

namespace vorlan::telemetry::sessionpersist {
namespace {

using testing::Shell;
using testing::TempHome;
using testing::WriteText;

// Lines are compared with their terminator, so gaining a final newline replaces "b" by "b\n" and
// counts as 1 added and 1 removed. In the moved block nothing can be trimmed and D is 4 with four
// lines on each side, which gives (4 + 4 - 4) / 2 = 2 both ways.
TEST(LineDiff, Cases) {
  struct Case {
    const char* name;
    std::string before, after;
    int64_t added, removed;
  } cases[] = {
      {"both empty", "", "", 0, 0},
      {"created", "", "a\nb\nc\n", 3, 0},
      {"deleted", "a\nb\nc\nd\ne\n", "", 0, 5},
      {"same", "a\nb\n", "a\nb\n", 0, 0},
      {"one changed", "a\nb\nc\n", "a\nB\nc\n", 1, 1},
      {"final newline added", "a\nb", "a\nb\n", 1, 1},
      {"crlf differs", "a\r\nb\r\n", "a\nb\r\n", 1, 1},
      {"repeated lines", "x\nx\nx\n", "x\nx\n", 0, 1},
      {"moved block", "a\nb\nc\nd\n", "c\nd\na\nb\n", 2, 2},
  };
  for (const auto& c : cases) {
    LineDiff d = computeLineDiff(c.before, c.after);
    EXPECT_EQ(d.added, c.added) << c.name;
    EXPECT_EQ(d.removed, c.removed) << c.name;
  }
}

TEST(LineDiff, CountLines) {
  EXPECT_EQ(countLines(""), 0);
  EXPECT_EQ(countLines("a"), 1);
  EXPECT_EQ(countLines("a\n"), 1);
  EXPECT_EQ(countLines("a\nb"), 2);
  EXPECT_EQ(countLines("\n"), 1);
}

// The search first reads the clock at d = 32, so a zero budget only shows on texts that need more
// edits than that. Here 570 of the 2000 lines before (5 and 6) never occur after, leaving 1430
// against 2000 and a distance of at least 570. The fallback returns the sizes left by the first
// trim, which took off only head and tail.
TEST(LineDiff, PastTheDeadlineTheRestCountsWhole) {
  std::string before, after;
  for (int i = 0; i < 2000; ++i) {
    before += fmt::format("{}\n", i % 7);
    after += fmt::format("{}\n", (i + 1) % 5);
  }
  LineDiff d = computeLineDiff("head\n" + before + "tail\n", "head\n" + after + "tail\n", std::chrono::seconds(0));
  EXPECT_EQ(d.removed, 2000);
  EXPECT_EQ(d.added, 2000);
}

// Random text pairs against git's minimal diff.
TEST(LineDiff, MatchesGitMinimalNumstat) {
  TempHome home;
  std::mt19937 rng(20261215);
  const char* alphabet[] = {"a\n", "b\n", "c\n", "a\r\n", "dd\n", "e\n", "}\n", "\n"};
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += alphabet[rng() % 8];
    if (!s.empty() && rng() % 3 == 0) s.pop_back();  // no final newline
    return s;
  };
  // Dropping a character may join two lines and an insertion may split one, so the pair stays
  // mostly alike with small scattered edits.
  auto mutate = [&](const std::string& s) {
    std::string out;
    for (char c : s) {
      int r = static_cast<int>(rng() % 20);
      if (r == 0) continue;
      if (r == 1) out += alphabet[rng() % 8];
      out += c;
    }
    return out;
  };
  for (int round = 0; round < 60; ++round) {
    std::string a = text(static_cast<int>(rng() % 80));
    std::string b = round % 2 ? mutate(a) : text(static_cast<int>(rng() % 80));
    std::string pa = home.Dir() + "/a.txt", pb = home.Dir() + "/b.txt";
    WriteText(pa, a);
    WriteText(pb, b);
    // git diff --no-index exits 1 when the files differ.
    auto out = Shell("cd " + home.Dir() + " && git diff --no-index --numstat --minimal a.txt b.txt; true");
    ASSERT_TRUE(out);
    int64_t added = 0, removed = 0;
    // Equal files print nothing, and both counts then stay 0. numstat puts the added count first.
    if (!out->empty()) ASSERT_EQ(sscanf(out->c_str(), "%ld\t%ld", &added, &removed), 2) << *out;
    LineDiff d = computeLineDiff(a, b, std::chrono::minutes(2));
    EXPECT_EQ(d.added, added) << "round " << round;
    EXPECT_EQ(d.removed, removed) << "round " << round;
  }
}

TEST(LineDiff, LargeFilesWithScatteredEditsMatchGit) {
  TempHome home;
  std::mt19937 rng(7);
  std::string a, b;
  for (int i = 0; i < 50000; ++i) {
    std::string line = fmt::format("line {} {}\n", i % 1000, rng() % 50);
    a += line;
    int r = static_cast<int>(rng() % 500);
    if (r == 0) continue;                        // removed
    if (r == 1) b += fmt::format("new {}\n", i);  // added before it
    b += line;
  }
  testing::WriteText(home.Dir() + "/a.txt", a);
  testing::WriteText(home.Dir() + "/b.txt", b);
  auto out = Shell("cd " + home.Dir() + " && git diff --no-index --numstat --minimal a.txt b.txt; true");
  ASSERT_TRUE(out);
  int64_t added = 0, removed = 0;
  ASSERT_EQ(sscanf(out->c_str(), "%ld\t%ld", &added, &removed), 2) << *out;
  // The budget only bounds a hang here: past it the counts fall back to whole
  // files, and a loaded machine must not change what is compared.
  LineDiff d = computeLineDiff(a, b, std::chrono::minutes(2));
  EXPECT_EQ(d.added, added);
  EXPECT_EQ(d.removed, removed);
}

}  // namespace
}  // namespace vorlan::telemetry::sessionpersist
