/*
 * Runs mention searches and the candidate walk over a generated workspace and judges them by two
 * things: the paths returned and how many builds and rankings they cost. A probe installed through
 * the test hooks does the counting, which is how a stored answer is told from a recomputed one.
 * Most searches use a context on a fake clock, so the 60 s lifetimes are crossed by advancing it.
 * The tables outlive each tool and are keyed by root, so searches in one test share state on
 * purpose.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/vfs.h"
#include "fileops/generated_tree.h"
#include "testing/command.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/mention_search.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::tools::filesystem {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

// Counts builds and rankings; a build can be slowed.
struct SearchProbe {
  // Atomic because onBuild runs on the build task while the test thread reads the counts.
  std::atomic<int> builds{0};
  std::atomic<int> buildsDone{0};
  std::atomic<int> matches{0};
  std::atomic<size_t> lastListed{0};
  // A plain value that the build task reads, so set it before the search that starts the build.
  std::chrono::milliseconds buildDelay{0};

  SearchProbe() {
    SetTUIFilenameSearchHooksForTesting(
        {.onBuild =
             [this](const std::string&) {
               // Counted before the sleep, so a build that is still being held up already shows in
               // the count.
               ++builds;
               std::this_thread::sleep_for(buildDelay);
             },
         .onMatch =
             [this](const std::string&, size_t listed) {
               ++matches;
               lastListed = listed;
             }});
  }
  // The hooks capture this probe, so they are removed before its counters go away.
  ~SearchProbe() { SetTUIFilenameSearchHooksForTesting({}); }
};

// In a freshly made repository nothing is tracked, so listing the untracked files that are not
// ignored yields every file git would offer. It leaves a .git folder in root. Error output is
// dropped, so a failed command shows only as an empty list.
std::vector<std::string> GitUntracked(const std::string& root) {
  std::vector<std::string> out;
  const std::string listed =
      vorlan::testing::Sh("git init -q 2>/dev/null && git ls-files --others --exclude-standard 2>/dev/null",
                          {.dir = root})
          .out;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

class MentionSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tree_ / "ws";
    tree_.Mkdir("ws");
    // The tree has to be large enough for "p" to match more than 2048 paths, which
    // KeystrokesNarrowStoredResults depends on.
    fileops::testing::WriteGeneratedTree(root_, 6000);
    tree_.Write("ws/.vorlanignore", "vendor/\n");
    // The files planted in skipped folders contain both "keep" and "p", so the searches used below
    // would match them if the walk let them through.
    tree_.Write("ws/vendor/lib/keep-vendor.c", "x\n");
    tree_.Write("ws/.hg/store/keep-hg.c", "x\n");
    tree_.Write("ws/.svn/keep-svn.c", "x\n");
    tree_.Write("ws/scratch/keep-scratch.c", "x\n");  // ignored folder (root .gitignore)
  }
  // Makes a new tool for each call, as a keystroke does, so whatever two calls share came from the
  // process-wide tables.
  std::vector<std::string> Search(const std::string& text) {
    return New(root_, true, nullptr, nullptr)->SearchFilenamesForTUI(ctx_, text);
  }

  TempTree tree_;
  std::string root_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(base::TimePoint{} + 1000h);
  base::Context ctx_ = base::Context::Background(clock_);
};

TEST_F(MentionSearchTest, CandidatesAreWhatGitWouldOfferPlusFolders) {
  auto built = buildTUIFilenameCandidates(base::Context::Background(), base::NewOsFs(), root_);
  ASSERT_TRUE(built) << built.error().Message();
  std::set<std::string> files, folders;
  for (const auto& p : *built) (p.ends_with('/') ? folders : files).insert(p);
  // The git check runs after the walk, so its .git folder is not seen here.
  std::set<std::string> git;
  for (const auto& p : GitUntracked(root_)) {
    // .vorlanignore is ours, and git does not know the other VCS folders.
    if (!p.starts_with("vendor/") && !p.starts_with(".hg/") && !p.starts_with(".svn/")) git.insert(p);
  }
  // If git failed and the walk found nothing, the two empty sets would compare equal; this floor
  // rules that out.
  ASSERT_GT(git.size(), 1000u);
  EXPECT_EQ(files, git);
  for (const auto& p : *built) {
    // The slash in ".git/" matters: .gitignore is an ordinary file that belongs in the list, and
    // the shorter prefix would reject it.
    EXPECT_FALSE(p.starts_with(".hg") || p.starts_with(".svn") || p.starts_with(".git/") ||
                 p.starts_with("vendor") || p.find("scratch/") != std::string::npos)
        << p;
  }
  EXPECT_TRUE(folders.count("p0/") && folders.count("p0/q1/") && folders.count("c0/c1/"));
  // Walk order: names in byte order inside a folder, a folder before its contents.
  auto at = [&](const std::string& p) { return std::find(built->begin(), built->end(), p) - built->begin(); };
  EXPECT_LT(at("c0/"), at("c0/at.c"));
  // Files and folders are sorted together: "at.c" comes before "c1/" because 'a' is less than 'c',
  // not because it is a file.
  EXPECT_LT(at("c0/at.c"), at("c0/c1/"));
  EXPECT_LT(at("c0/c1/"), at("p0/"));
  EXPECT_LT(at("p0/q1/"), at("p0/q10/"));
}

TEST_F(MentionSearchTest, LinksAreListedNotFollowed) {
  tree_.Mkdir("elsewhere/inner");
  tree_.Write("elsewhere/inner/far.c", "x\n");
  // The target lies beside ws, so far.c could enter the list only by following the link. The link
  // itself is listed without a trailing slash although it points at a folder.
  tree_.Link(tree_ / "elsewhere", "ws/link");
  auto built = buildTUIFilenameCandidates(base::Context::Background(), base::NewOsFs(), root_);
  ASSERT_TRUE(built);
  EXPECT_THAT(*built, ::testing::Contains("link"));
  EXPECT_THAT(*built, ::testing::Not(::testing::Contains(::testing::HasSubstr("far.c"))));
}

TEST_F(MentionSearchTest, KeystrokesNarrowStoredResults) {
  SearchProbe probe;
  auto first = Search("keep");
  ASSERT_FALSE(first.empty());
  // Only a complete result can be narrowed by the next keystroke, so "keep" has to fit within the
  // limit.
  ASSERT_LE(first.size(), kTUIFilenameResultLimit);
  EXPECT_EQ(probe.builds, 1);
  EXPECT_EQ(probe.matches, 1);
  // With no earlier query stored for this root, the first ranking covered the full candidate list;
  // its size is the yardstick for the "p1" search below.
  size_t candidates = probe.lastListed;

  // One more character ranks only what "keep" found.
  auto second = Search("keep.");
  EXPECT_EQ(probe.builds, 1);
  EXPECT_EQ(probe.matches, 2);
  EXPECT_EQ(probe.lastListed.load(), first.size());
  EXPECT_FALSE(second.empty());

  // A repeat is answered from the table without ranking.
  clock_->Advance(30s);
  EXPECT_EQ(Search("keep."), second);
  EXPECT_EQ(probe.matches, 2);

  // Over 2048 matches: stored incomplete, so the next keystroke ranks all.
  auto wide = Search("p");
  EXPECT_EQ(wide.size(), kTUIFilenameResultLimit);
  auto next = Search("p1");
  // "p1" extends "p", but narrowing the 2048 stored paths could miss matches that were cut off, so
  // the whole list is ranked again, still without a new build.
  EXPECT_EQ(probe.lastListed.load(), candidates);
  EXPECT_FALSE(next.empty());
  EXPECT_EQ(probe.builds, 1);

  for (const auto& p : wide) {
    EXPECT_FALSE(p.starts_with(".hg") || p.starts_with(".svn") || p.starts_with("vendor")) << p;
  }
  EXPECT_THAT(Search("q10"), ::testing::Contains("p0/q10/"));
}

// Counted from the build at 0 s, the searches run at 59 s, 118 s and 179 s. At 118 s the list is
// older than 60 s, yet only 59 s have passed since the last store, so it still serves. At 179 s
// the gap is 61 s, so the list is rebuilt and the new file appears.
TEST_F(MentionSearchTest, NewFilesAppearOnlyAfterAQuietMinute) {
  SearchProbe probe;
  ASSERT_FALSE(Search("keep").empty());
  tree_.Write("ws/zz-fresh-file.txt", "x\n");
  clock_->Advance(59s);
  EXPECT_TRUE(Search("zz-fresh").empty());  // this store keeps the list alive
  clock_->Advance(59s);
  EXPECT_TRUE(Search("zz-fresh-").empty());
  EXPECT_EQ(probe.builds, 1);
  clock_->Advance(61s);
  EXPECT_THAT(Search("zz-fresh"), ::testing::ElementsAre("zz-fresh-file.txt"));
  EXPECT_EQ(probe.builds, 2);
}

TEST_F(MentionSearchTest, BlankTextDoneContextsRootsAndCopies) {
  SearchProbe probe;
  EXPECT_TRUE(Search(" \t\n").empty());
  // Blank text returns before either hook fires, so it does not even start a build.
  EXPECT_EQ(probe.builds + probe.matches, 0);
  auto [done, cancel] = base::WithCancel(ctx_);
  cancel();
  // A context that is already cancelled starts no build, unlike one that expires while waiting for
  // a build.
  EXPECT_TRUE(New(root_, true, nullptr, nullptr)->SearchFilenamesForTUI(done, "keep").empty());
  EXPECT_EQ(probe.builds + probe.matches, 0);

  // A root inside another shares nothing with it.
  auto outer = Search("q1");
  // The inner root gets its own build, the second, and its paths are relative to itself: "q1/"
  // here is "p0/q1/" in the outer list.
  auto inner = New(root_ + "/p0", true, nullptr, nullptr)->SearchFilenamesForTUI(ctx_, "q1");
  EXPECT_EQ(probe.builds, 2);
  ASSERT_FALSE(inner.empty());
  EXPECT_NE(outer, inner);
  EXPECT_THAT(inner, ::testing::Contains("q1/"));

  // What a caller does with its list stays with it.
  auto mine = Search("q1");
  ASSERT_EQ(mine, outer);
  mine.clear();
  mine.push_back("planted");
  EXPECT_EQ(Search("q1"), outer);
  EXPECT_EQ(Search("  q1 "), outer);  // the same trimmed query
}

TEST_F(MentionSearchTest, VirtualWorkspacesWalkTheirFileSystem) {
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/w/src/.git", 0755));
  ASSERT_TRUE(base::WriteFile(*mem, "/w/src/main.go", "x", 0644));
  ASSERT_TRUE(base::WriteFile(*mem, "/w/src/.git/HEAD", "x", 0644));
  auto built = buildTUIFilenameCandidates(base::Context::Background(), mem, "/w");
  ASSERT_TRUE(built);
  // The .git folder is skipped below the top level too, and paths are relative to /w with the
  // folder before its file.
  EXPECT_THAT(*built, ::testing::ElementsAre("src/", "src/main.go"));
}

TEST_F(MentionSearchTest, ASlowBuildServesTheSearchesAfterIt) {
  SearchProbe probe;
  // Three searches of 100 ms each end about 300 ms in, well inside the 800 ms, so all of them give
  // up during the same build.
  probe.buildDelay = 800ms;
  auto tool = New(root_, true, nullptr, nullptr);
  // Each search gives up after 100 ms, as the desktop's do after 2 s.
  for (int i = 0; i < 3; ++i) {
    // Uses a background context without the fake clock, since the timeout has to run out by
    // itself.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    EXPECT_TRUE(tool->SearchFilenamesForTUI(ctx, "keep").empty());
  }
  EXPECT_EQ(probe.builds, 1);
  // The build goes on without them and its list is stored.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  EXPECT_FALSE(tool->SearchFilenamesForTUI(ctx, "keep").empty());
  // Still one build: the last search was served by the one that the first search started and
  // abandoned.
  EXPECT_EQ(probe.builds, 1);
}

TEST_F(MentionSearchTest, ConcurrentSearchesShareOneBuild) {
  SearchProbe probe;
  // Holds the build open so that the other threads arrive while it is running.
  probe.buildDelay = 100ms;
  std::vector<std::vector<std::string>> got(8);
  {
    std::vector<std::thread> threads;
    const char* queries[] = {"keep", "kee", "ke", "q1", "q10", "a.c", "keep", "c"};
    for (int i = 0; i < 8; ++i) {
      // Each thread writes only its own slot of a vector sized beforehand, so the results need no
      // lock; i is captured by value because the loop goes on changing it.
      threads.emplace_back([&, i] { got[i] = New(root_, true, nullptr, nullptr)->SearchFilenamesForTUI(ctx_, queries[i]); });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(probe.builds, 1);
  for (const auto& g : got) EXPECT_FALSE(g.empty());
  // Both asked for "keep". Whether a thread ranked the full list, narrowed another's result or
  // found a stored one must not change the answer.
  EXPECT_EQ(got[0], got[6]);
}

}  // namespace
}  // namespace vorlan::tools::filesystem
