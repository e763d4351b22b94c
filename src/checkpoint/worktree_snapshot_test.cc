/*
 * Exercises snapshot and diff against real git in temporary repositories. The tests commit files,
 * take a snapshot, alter the work tree, then compare a second snapshot with the first. Git runs
 * through a counting wrapper where the number of processes matters, since batching is part of what
 * is checked.
 */
#include "checkpoint/worktree_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/gostr.h"
#include "checkpoint/checkpoint_testing.h"

namespace vorlan::checkpoint {
namespace {

using testing::TempRepo;

// RunGit, counting the processes it starts.
struct CountingGit {
  // Shared by pointer because the runner is copied into a std::function; each copy must add to the
  // count the test reads.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  GitRunner Runner() const {
    return [c = count](const std::string& dir, const GitCommand& cmd) {
      ++*c;
      return RunGit(dir, cmd);
    };
  }
};

WorkingTreeSnapshot Snap(const std::string& dir, const GitRunner& run = nullptr) {
  auto s = SnapshotWorkingTree(dir, run);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  // A failed snapshot is recorded without stopping the test, which goes on with an empty map.
  return s ? *s : WorkingTreeSnapshot{};
}

TEST(WorktreeSnapshotTest, TheDiffFindsContentChangesAdditionsAndDeletions) {
  TempRepo repo;
  repo.Write(".gitignore", "*.log\n");
  repo.Write("changed.txt", "one\n");
  repo.Write("touched.txt", "same\n");
  repo.Write("deleted.txt", "bye\n");
  repo.Write("sub/inner.txt", "in\n");
  repo.Commit("base");
  // The links are made after the commit, so git lists them as untracked and they pass through the
  // second listing.
  ASSERT_EQ(::symlink("changed.txt", (repo.Dir() + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("missing.txt", (repo.Dir() + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (repo.Dir() + "/folderlink").c_str()), 0);
  CountingGit git;
  const WorkingTreeSnapshot before = Snap(repo.Dir(), git.Runner());
  // At most two listings and two hash batches. If a batch failed, hashing file by file would push
  // the count past this.
  EXPECT_LE(git.count->load(), 4);
  EXPECT_EQ(before.at("changed.txt"), base::TrimSpace(repo.Git({"hash-object", "changed.txt"})));
  // Links are followed, as git hash-object follows them: a link to a file is
  // kept (and changes with its target), a dangling
  // one or a link to a folder is not.
  EXPECT_TRUE(before.contains("link"));
  EXPECT_FALSE(before.contains("dangling"));
  EXPECT_FALSE(before.contains("folderlink"));
  EXPECT_FALSE(before.contains("sub"));

  repo.Write("changed.txt", "two\n");
  // Rewritten with the same bytes: the hash stays equal, so the diff must not name it.
  repo.Write("touched.txt", "same\n");
  repo.Write("new.txt", "fresh\n");
  repo.Write("debug.log", "ignored\n");
  std::filesystem::remove(repo.Dir() + "/deleted.txt");
  const WorkingTreeSnapshot after = Snap(repo.Dir());
  EXPECT_EQ(DiffSnapshots(before, after),
            (std::vector<std::string>{"changed.txt", "deleted.txt", "link", "new.txt"}));
  EXPECT_TRUE(DiffSnapshots(after, after).empty());
  EXPECT_TRUE(DiffSnapshots({}, {}).empty());
}

TEST(WorktreeSnapshotTest, ASubFolderSnapshotIsRelativeToIt) {
  TempRepo repo;
  repo.Write("top.txt", "t\n");
  repo.Write("sub/a.txt", "a\n");
  repo.Write("sub/deep/b.txt", "b\n");
  repo.Commit("base");
  repo.Write("sub/c.txt", "c\n");
  // Git lists names relative to sub, so top.txt is absent and sub/a.txt appears as a.txt.
  const WorkingTreeSnapshot s = Snap(repo.Dir() + "/sub");
  std::vector<std::string> paths;
  for (const auto& [p, h] : s) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "c.txt", "deep/b.txt"}));
}

TEST(WorktreeSnapshotTest, OutsideARepositoryTheListingFails) {
  TempRepo repo;
  const std::string outside = repo.Base() + "/plain";
  std::filesystem::create_directories(outside);
  auto s = SnapshotWorkingTree(outside);
  ASSERT_FALSE(s.has_value());
  // The first listing fails before anything is hashed, and its label prefixes the cause.
  EXPECT_EQ(s.error().Message(), "git ls-files: exit status 128");
}

TEST(WorktreeSnapshotTest, OddNamesGetTheirOwnHashes) {
  TempRepo repo;
  const std::vector<std::string> odd = {" lead", "trail ", "new\nline", "cr\r", "\"q", "plain"};
  for (const auto& n : odd) repo.Write(n, "content of [" + n + "]\n");
  repo.Commit("odd");
  repo.Write("untracked \"x", "u\n");
  CountingGit git;
  const WorkingTreeSnapshot before = Snap(repo.Dir(), git.Runner());
  // Two listings, one stdin batch for " lead", "trail " and "plain", one argument run for the
  // other three, and one stdin batch for the untracked name, whose quote is not at the start: 5.
  EXPECT_EQ(git.count->load(), 5);  // one argument-list run for the tracked odd names
  for (const auto& n : odd) {
    ASSERT_TRUE(before.contains(n)) << n;
    EXPECT_EQ(before.at(n), base::TrimSpace(repo.Git({"hash-object", "--", n}))) << n;
  }
  EXPECT_TRUE(before.contains("untracked \"x"));
  for (const auto& n : odd) {
    repo.Write(n, "changed [" + n + "]\n");
    const WorkingTreeSnapshot after = Snap(repo.Dir());
    EXPECT_EQ(DiffSnapshots(before, after), std::vector<std::string>{n});
    // Restores the content so that the next round differs from before in one name.
    repo.Write(n, "content of [" + n + "]\n");
  }
}

}  // namespace
}  // namespace vorlan::checkpoint
