// The user's index and the branch move together: the checkpoint takes the
// index lock, writes the new index into it, moves the ref and renames the
// lock into place; a lock held by someone else fails the checkpoint with
// the branch where it was; a process killed at any step leaves (after the
// next Manager's recovery) the old ref with the old index or the new ref
// with the new index, and the user's staged work as it was.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "checkpoint/checkpoint_testing.h"
#include "checkpoint/manager.h"

namespace vorlan::checkpoint {
namespace {

using ::testing::HasSubstr;
using testing::TempRepo;

const bool kLockEnv = (testing::GitTestEnvironment(), true);

// The repository with a base commit, an agent-edited file and the user's
// own staged change to another file.
struct LockFixture {
  LockFixture() {
    repo.Write("agent.txt", "base\n");
    repo.Write("user.txt", "user base\n");
    repo.Commit("base");
    repo.Write("user.txt", "the user's staged change\n");
    repo.Git({"add", "user.txt"});
    repo.Write("user.txt", "the user's unstaged change on top\n");
    staged = repo.Git({"diff", "--cached"});
  }
  std::string Lock() const { return repo.Dir() + "/.git/index.lock"; }
  std::string Journal() const { return repo.Dir() + "/.git/index.vorlan-checkpoint"; }
  std::string Session() const { return repo.Base() + "/session"; }
  // The status line of agent.txt: its first column is what the index
  // stages against HEAD.
  std::string AgentStatus() const { return repo.Git({"status", "--porcelain", "--", "agent.txt"}); }

  TempRepo repo;
  std::string staged;
};

TEST(CheckpointIndexLock, AUserAddJustBeforeTheLockIsKeptAndNothingIsLeftBehind) {
  LockFixture f;
  ManagerOptions options;
  // The user stages more work while the checkpoint is being built.
  options.onStep = [&](std::string_view step) {
    if (step != "before_lock") return;
    f.repo.Write("late.txt", "staged late\n");
    f.repo.Git({"add", "late.txt"});
  };
  auto m = Manager::New(f.repo.Dir(), "s", f.Session(), "", options);
  f.repo.Write("agent.txt", "agent's edit\n");
  m->RecordFileChange("agent.txt", "agent's edit\n", false);
  auto cp = m->CreateCheckpoint({"agent.txt"}, 1, "", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(f.repo.Git({"show", "HEAD:agent.txt"}), "agent's edit\n");
  EXPECT_EQ(f.AgentStatus(), "");
  EXPECT_EQ(f.repo.Git({"diff", "--cached", "--name-only"}), "late.txt\nuser.txt\n");
  EXPECT_EQ(f.repo.Git({"diff", "--cached", "--", "user.txt"}), f.staged);
  EXPECT_FALSE(std::filesystem::exists(f.Lock()));
  EXPECT_FALSE(std::filesystem::exists(f.Journal()));
}

// The user keeps staging their own file while checkpoints commit the
// agent's: no checkpoint ever leaves the agent's file staged as a revert.
TEST(CheckpointIndexLock, UserGitAddsDuringCheckpointsNeverStageARevert) {
  LockFixture f;
  auto m = Manager::New(f.repo.Dir(), "s", f.Session(), "");
  std::atomic<bool> done{false};
  std::atomic<int> adds{0};
  std::thread user([&] {
    for (int i = 0; !done; ++i) {
      f.repo.Write("user.txt", fmt::format("user edit {}\n", i));
      if (f.repo.TryGit({"add", "user.txt"})) ++adds;
    }
  });
  for (int round = 0; round < 8; ++round) {
    const std::string content = fmt::format("agent edit {}\n", round);
    f.repo.Write("agent.txt", content);
    m->RecordFileChange("agent.txt", content, false);
    auto cp = m->CreateCheckpoint({"agent.txt"}, round, "", "", "");
    ASSERT_TRUE(cp) << cp.error().Message();
    EXPECT_EQ(f.repo.Git({"show", "HEAD:agent.txt"}), content);
    EXPECT_EQ(f.AgentStatus(), "") << "round " << round;
  }
  done = true;
  user.join();
  EXPECT_GT(adds.load(), 0);
  EXPECT_EQ(f.repo.Git({"diff", "--cached", "--name-only"}), "user.txt\n");
  EXPECT_EQ(f.repo.Git({"show", "HEAD:user.txt"}), "user base\n")
      << "the user's work is not committed";
}

TEST(CheckpointIndexLock, ALockHeldBySomeoneElseFailsTheCheckpointAndChangesNothing) {
  LockFixture f;
  std::vector<std::string> errors;
  ManagerOptions options;
  options.indexLockWait = std::chrono::milliseconds(100);
  options.onError = [&](const base::Error& e) { errors.push_back(e.Message()); };
  auto m = Manager::New(f.repo.Dir(), "s", f.Session(), "", options);
  const std::string head = f.repo.Head();
  const std::string index = TempRepo::ReadFile(f.repo.Dir() + "/.git/index");
  std::ofstream(f.Lock()) << "another git's lock";

  f.repo.Write("agent.txt", "agent's edit\n");
  m->RecordFileChange("agent.txt", "agent's edit\n", false);
  auto failed = m->CreateCheckpoint({"agent.txt"}, 1, "", "", "");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              HasSubstr("cannot lock the index: " + f.Lock() + " exists"));
  EXPECT_EQ(errors, std::vector<std::string>{failed.error().Message()});
  EXPECT_EQ(f.repo.Head(), head);
  EXPECT_EQ(TempRepo::ReadFile(f.repo.Dir() + "/.git/index"), index);
  EXPECT_EQ(TempRepo::ReadFile(f.Lock()), "another git's lock")
      << "someone else's lock is never taken";
  EXPECT_TRUE(m->History().empty());
  EXPECT_FALSE(std::filesystem::exists(f.Journal()));
  EXPECT_TRUE(std::filesystem::is_empty(f.Session() + "/checkpoints")) << "no patch file stays";

  // Released while the next checkpoint waits: the change is committed.
  options.indexLockWait = std::chrono::milliseconds(5000);
  auto patient = Manager::New(f.repo.Dir(), "s2", f.Session() + "2", "", options);
  patient->RecordFileChange("agent.txt", "agent's edit\n", false);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::filesystem::remove(f.Lock());
  });
  auto cp = patient->CreateCheckpoint({"agent.txt"}, 1, "", "", "");
  releaser.join();
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(f.AgentStatus(), "");
  EXPECT_EQ(f.repo.Git({"diff", "--cached"}), f.staged);

  // The first Manager kept its change for the next checkpoint.
  f.repo.Write("agent.txt", "later edit\n");
  m->RecordFileChange("agent.txt", "later edit\n", false);
  ASSERT_TRUE(m->CreateCheckpoint({"agent.txt"}, 2, "", "", ""));
  EXPECT_EQ(f.repo.Git({"show", "HEAD:agent.txt"}), "later edit\n");
}

// Runs the crash child on the repository and kills it with SIGKILL once it
// reports killAt; an empty killAt lets it finish. The steps it reported.
std::vector<std::string> runCrashChild(const LockFixture& f, const std::string& content,
                                       const std::string& killAt) {
  return testing::RunCrashChild({VORLAN_CHECKPOINT_CRASH_CHILD, f.repo.Dir(), f.Session(), "agent.txt", content},
                                killAt);
}

// The lock markers beside the index.
std::vector<std::string> lockMarkers(const LockFixture& f) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(f.repo.Dir() + "/.git")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("index.vorlan-lock.")) out.push_back(name);
  }
  return out;
}


// Whose a lock is decides what recovery does with it: a lock that is the
// same file as the marker of a process that is gone was that process's
// and goes; a lock that is another file (the user's git, say) stays even
// beside a dead process's marker, and so does the lock of a live one.
TEST(CheckpointIndexLock, RecoveryRemovesOnlyALockAGoneCheckpointTook) {
  struct Case {
    const char* name;
    bool linked;     // the lock is the marker's file
    bool ownerGone;  // the marker's process is gone
    bool lockStays;
  } cases[] = {
      {"our lock, owner gone", true, true, false},
      {"someone else's lock beside a dead marker", false, true, true},
      {"our lock, owner alive", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockFixture f;
    const long pid = c.ownerGone ? testing::GonePid() : ::getppid();
    const std::string marker = f.repo.Dir() + "/.git/index.vorlan-lock." + std::to_string(pid) + ".0";
    f.repo.Write(".git/index.vorlan-lock." + std::to_string(pid) + ".0", "");
    if (c.linked) {
      ASSERT_EQ(::link(marker.c_str(), f.Lock().c_str()), 0);
    } else {
      f.repo.Write(".git/index.lock", "");
    }
    (void)Manager::New(f.repo.Dir(), "s", f.Session(), "");
    EXPECT_EQ(std::filesystem::exists(f.Lock()), c.lockStays);
    EXPECT_EQ(std::filesystem::exists(marker), !c.ownerGone) << "a live process's marker is its own";
    EXPECT_EQ(f.repo.Git({"diff", "--cached"}), f.staged);
    std::filesystem::remove(f.Lock());
  }
}

// Kills a crash child at one step, rounds times over, on a repository of
// its own, checking after each kill and after the recovery.
void killRoundsAt(const std::string& step, int rounds) {
  LockFixture f;
  const bool refMoves = step == "ref_moved" || step == "renamed";
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(step + " round " + std::to_string(round));
    const std::string content = fmt::format("{} {}\n", step, round);
    const std::string before = f.repo.Head();
    f.repo.Write("agent.txt", content);  // what the agent's edit wrote
    runCrashChild(f, content, step);

    // Until someone recovers, readers of the index see a consistent pair
    // except in the window between the ref move and the rename, where the
    // complete new index waits in the lock.
    const std::string head = f.repo.Head();
    EXPECT_EQ(head != before, refMoves);
    if (step == "ref_moved") {
      EXPECT_TRUE(std::filesystem::exists(f.Lock()));
    } else if (!refMoves) {
      EXPECT_EQ(f.AgentStatus(), " M agent.txt\n") << "old ref, old index";
    }

    // The next Manager (the restarted session) finishes or undoes it.
    auto next = Manager::New(f.repo.Dir(), "s", f.Session(), "");
    EXPECT_EQ(f.repo.Head(), head);
    // Every commit that reached the branch has its entry, and no patch
    // file is left of one that did not.
    const std::vector<Checkpoint> history = next->ListCheckpoints();
    EXPECT_EQ(history.size(), refMoves ? static_cast<size_t>(round + 1) : 0u);
    if (refMoves && !history.empty()) {
      EXPECT_EQ(history.back().CommitHash, head);
    }
    std::vector<std::string> patches, recorded;
    for (const auto& e : std::filesystem::directory_iterator(f.Session() + "/checkpoints")) {
      if (e.path().extension() == ".patch") patches.push_back(e.path().filename().string());
    }
    for (const auto& cp : history) recorded.push_back(cp.PatchFile);
    std::sort(patches.begin(), patches.end());
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(patches, recorded);
    EXPECT_FALSE(std::filesystem::exists(f.Session() + "/checkpoints/committing"));
    EXPECT_FALSE(std::filesystem::exists(f.Lock()));
    EXPECT_FALSE(std::filesystem::exists(f.Journal()));
    EXPECT_EQ(lockMarkers(f), std::vector<std::string>{});
    // Never a staged revert of the agent's work: with the old ref the edit
    // is unstaged in the working tree, with the new ref it is committed.
    EXPECT_EQ(f.AgentStatus(), refMoves ? "" : " M agent.txt\n");
    if (refMoves) EXPECT_EQ(f.repo.Git({"show", "HEAD:agent.txt"}), content);
    EXPECT_EQ(f.repo.Git({"diff", "--cached"}), f.staged);
    auto fsck = f.repo.TryGit({"fsck", "--no-dangling"});
    ASSERT_TRUE(fsck) << fsck.error().Message();
    EXPECT_EQ(*fsck, "");
    if (::testing::Test::HasFailure()) return;
  }
}

// A checkpoint killed once its commit is on the branch, before its entry
// reached the manifest, is recorded by the next start: announced by the
// next run as a card, and undone like any other.
TEST(CheckpointIndexLock, ACheckpointKilledOnceItsCommitIsOnTheBranchIsRecordedAndUndoable) {
  for (const std::string step : {"ref_moved", "renamed"}) {
    SCOPED_TRACE(step);
    LockFixture f;
    runCrashChild(f, "the agent's edit\n", step);
    const std::string head = f.repo.Head();
    ASSERT_EQ(f.repo.Git({"show", "HEAD:agent.txt"}), "the agent's edit\n");

    auto next = Manager::New(f.repo.Dir(), "s", f.Session(), "");
    ASSERT_EQ(next->ListCheckpoints().size(), 1u) << "the commit on the branch has its card";
    const Checkpoint cp = next->ListCheckpoints()[0];
    EXPECT_EQ(cp.CommitHash, head);
    EXPECT_THAT(cp.Files, ::testing::ElementsAre("agent.txt"));
    EXPECT_THAT(next->BeginRun().value(), ::testing::ElementsAre(cp)) << "announced by the next run";
    auto again = Manager::New(f.repo.Dir(), "s", f.Session(), "");
    EXPECT_EQ(again->ListCheckpoints().size(), 1u) << "in the manifest, once";
    auto undone = again->RevertToCheckpoint(cp.ID);
    ASSERT_TRUE(undone) << undone.error().Message();
    EXPECT_EQ(f.repo.Read("agent.txt"), "base\n");
  }
}

TEST(CheckpointIndexLock, KilledAtEveryStepLeavesOldRefAndIndexOrNewRefAndIndex) {
  const std::vector<std::string> allSteps{"before_lock", "lock_taken", "locked", "index_written",
                                          "ref_moved", "renamed"};
  {
    // A normal run goes through every step and leaves nothing behind.
    LockFixture f;
    f.repo.Write("agent.txt", "normal run\n");
    EXPECT_EQ(runCrashChild(f, "normal run\n", ""), allSteps);
    EXPECT_EQ(f.repo.Git({"show", "HEAD:agent.txt"}), "normal run\n");
    EXPECT_EQ(f.AgentStatus(), "");
    EXPECT_EQ(f.repo.Git({"diff", "--cached"}), f.staged);
    EXPECT_FALSE(std::filesystem::exists(f.Lock()));
    EXPECT_FALSE(std::filesystem::exists(f.Journal()));
  }
  // Each step on its own repository, side by side, to keep the test short.
  // The child stops at a step until it is told to go on, so every kill at a
  // step lands at the same point: a few rounds cover a kill on a fresh
  // repository and on one an earlier kill and recovery left behind.
  std::vector<std::thread> steps;
  for (const std::string& step : allSteps) steps.emplace_back([step] { killRoundsAt(step, 3); });
  for (auto& t : steps) t.join();
}

}  // namespace
}  // namespace vorlan::checkpoint
