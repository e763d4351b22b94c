// Runs sharing one work tree, as two threads of the desktop in one project
// are: two Managers of one process on one repository, real git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "checkpoint/checkpoint_testing.h"
#include "checkpoint/manager.h"

namespace vorlan::checkpoint::concurrent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempRepo;

const bool kEnv = (testing::GitTestEnvironment(), true);

std::shared_ptr<Manager> thread(const TempRepo& repo, const std::string& id) {
  return Manager::New(repo.Dir(), id, repo.Base() + "/" + id, "Vorlan Desktop");
}

TEST(ConcurrentRunsInOneFolder, EachCheckpointHoldsItsOwnRunsChangesAndUndoesThemAlone) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Write("b.txt", "b\n");
  repo.Commit("base");
  auto one = thread(repo, "one");
  auto two = thread(repo, "two");
  one->BeginRun();
  two->BeginRun();

  // Thread one's command rewrites a.txt and makes new.txt while thread
  // two's edit tool writes b.txt.
  one->ToolCallStarted("c1", R"(shell {"command": "echo A > a.txt && echo n > new.txt"})");
  two->ToolCallStarted("c2", R"(apply_patch {"path": "b.txt"})");
  repo.Write("a.txt", "A\n");
  repo.Write("new.txt", "n\n");
  repo.Write("b.txt", "B\n");
  two->RecordFileChange("b.txt", "B\n", false);
  one->ToolCallEnded("c1");
  two->ToolCallEnded("c2");
  // Thread two's command makes c.txt while thread one waits on a command
  // of its own that names no file; later, outside every call of either, the
  // user writes u.txt.
  one->ToolCallStarted("c3", R"(shell {"command": "sleep 5"})");
  two->ToolCallStarted("c4", R"(shell {"command": "echo C > c.txt"})");
  repo.Write("c.txt", "C\n");
  two->ToolCallEnded("c4");
  one->ToolCallEnded("c3");
  repo.Write("u.txt", "the user's\n");

  auto first = one->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_THAT(first->Files, ElementsAre("a.txt", "new.txt", "u.txt"));
  auto second = two->CreateCheckpoint({"b.txt"}, 1, "m", "", "");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_THAT(second->Files, ElementsAre("b.txt", "c.txt"));
  EXPECT_EQ(repo.Git({"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(repo.Dir() + "/.git/vorlan-runs") && !fs::is_empty(repo.Dir() + "/.git/vorlan-runs"))
      << "each run's entry ends with its checkpoint";

  ASSERT_TRUE(one->RevertToCheckpoint(first->ID));
  EXPECT_EQ(repo.Read("a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(repo.Dir() + "/new.txt"));
  EXPECT_EQ(repo.Read("b.txt"), "B\n");
  EXPECT_EQ(repo.Read("c.txt"), "C\n");
}

// The user's uncommitted draft of u.txt lies in both runs' baselines; run
// one rewrites it and checkpoints first. Run two, which changed only b.txt,
// neither takes u.txt nor puts the draft back on undo.
TEST(ConcurrentRunsInOneFolder, AFileAnotherRunCommittedIsNotTheLaterRunsChange) {
  TempRepo repo;
  repo.Write("u.txt", "u\n");
  repo.Write("b.txt", "b\n");
  repo.Commit("base");
  repo.Write("u.txt", "the user's draft\n");
  auto one = thread(repo, "one");
  auto two = thread(repo, "two");
  one->BeginRun();
  two->BeginRun();
  one->ToolCallStarted("c1", R"(apply_patch {"path": "u.txt"})");
  repo.Write("u.txt", "run one's\n");
  one->RecordFileChange("u.txt", "run one's\n", false);
  one->ToolCallEnded("c1");
  auto first = one->CreateCheckpoint({"u.txt"}, 1, "m", "", "");
  ASSERT_TRUE(first) << first.error().Message();
  two->ToolCallStarted("c2", R"(shell {"command": "echo B > b.txt"})");
  repo.Write("b.txt", "B\n");
  two->ToolCallEnded("c2");

  auto second = two->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_THAT(second->Files, ElementsAre("b.txt"));
  ASSERT_TRUE(two->RevertToCheckpoint(second->ID));
  EXPECT_EQ(repo.Read("b.txt"), "b\n");
  EXPECT_EQ(repo.Read("u.txt"), "run one's\n");
}

// Thread one's checkpoint is undone while thread two still runs: what the
// undo wrote back is no change of thread two's, whose Undo then leaves
// a.txt alone.
TEST(ConcurrentRunsInOneFolder, AnUndoWhileAnotherRunGoesIsNoChangeOfThatRun) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Write("b.txt", "b\n");
  repo.Commit("base");
  auto one = thread(repo, "one");
  auto two = thread(repo, "two");
  one->BeginRun();
  one->ToolCallStarted("c1", R"(shell {"command": "echo A > a.txt"})");
  repo.Write("a.txt", "A\n");
  one->ToolCallEnded("c1");
  // Thread two starts with thread one's change in the workspace.
  two->BeginRun();
  auto first = one->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(one->RevertToCheckpoint(first->ID));
  EXPECT_EQ(repo.Read("a.txt"), "a\n");
  two->ToolCallStarted("c2", R"(shell {"command": "echo B > b.txt"})");
  repo.Write("b.txt", "B\n");
  two->ToolCallEnded("c2");

  auto second = two->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_THAT(second->Files, ElementsAre("b.txt"));
  ASSERT_TRUE(two->RevertToCheckpoint(second->ID));
  EXPECT_EQ(repo.Read("b.txt"), "b\n");
  EXPECT_EQ(repo.Read("a.txt"), "a\n");
  // The undo's claim goes with the run it was made for.
  auto third = thread(repo, "three");
  third->BeginRun();
  (void)third->CreateCheckpoint({}, 1, "m", "", "");
  EXPECT_TRUE(fs::is_empty(repo.Dir() + "/.git/vorlan-runs"));
}

// Changes made while calls of both threads ran: a tool's temporary
// companion of a file goes with the call naming the file, and one no call
// names with the call begun last; both threads judge alike, so each path
// lands in one checkpoint.
TEST(ConcurrentRunsInOneFolder, AChangeDuringCallsOfBothGoesToOneOfThem) {
  TempRepo repo;
  repo.Write("base.txt", "b\n");
  repo.Commit("base");
  auto one = thread(repo, "one");
  auto two = thread(repo, "two");
  one->BeginRun();
  two->BeginRun();
  one->ToolCallStarted("c1", R"(shell {"command": "make"})");
  // Thread two's call begins a clock tick later.
  std::ofstream(repo.Base() + "/tick") << "";
  testing::SettlePast(repo.Base() + "/tick");
  two->ToolCallStarted("c2", R"(apply_patch {"path": "f.txt"})");
  repo.Write(".f.txt.tmp-1a2b", "half\n");
  repo.Write("out.o", "built\n");
  two->ToolCallEnded("c2");
  one->ToolCallEnded("c1");

  auto first = one->CreateCheckpoint({}, 1, "m", "", "");
  EXPECT_FALSE(first) << "thread one made nothing: " << (first ? first->Files.size() : 0);
  auto second = two->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_THAT(second->Files, ElementsAre(".f.txt.tmp-1a2b", "out.o"));
}

// The entry of a run whose process died claims nothing: its file is
// removed and the live run keeps every change it made.
TEST(ConcurrentRunsInOneFolder, ADeadProcesssEntryIsRemovedAndClaimsNothing) {
  TempRepo repo;
  repo.Write("a.txt", "a\n");
  repo.Commit("base");
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  fs::create_directories(repo.Dir() + "/.git/vorlan-runs");
  const std::string entry = repo.Dir() + "/.git/vorlan-runs/" + std::to_string(dead) + "-deadrunentry";
  std::ofstream(entry) << R"({"pid": )" << dead << R"(, "start": "1", "session": "gone"})" << "\n"
                       << R"({"edited": "a.txt"})" << "\n"
                       << R"({"call": "c", "from": [0, 0], "what": "a.txt"})" << "\n";
  auto m = thread(repo, "live");
  m->BeginRun();
  m->ToolCallStarted("c1", R"(shell {"command": "echo A > a.txt"})");
  repo.Write("a.txt", "A\n");
  m->ToolCallEnded("c1");
  auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_THAT(cp->Files, ElementsAre("a.txt"));
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace vorlan::checkpoint::concurrent
