/*
 * Runs WaitForWorkspaceGitReady against real repositories and hand-written ".git" files, creating
 * and removing lock files around the wait and checking the elapsed time, the error text or the
 * error kind. Readiness is remembered per git directory for the life of the process, so each test
 * works in a temporary directory of its own; on a directory already found ready, a wait would
 * return at once and prove nothing. Helper threads use the test's locals by reference, so they are
 * joined before the checks on the result.
 */
#include "tools/git_ready.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ASSERT_TRUE returns from this helper only: a failed command marks the test as failed, but the
// calling test still runs on.
void Sh(const std::string& command) {
  auto r = vorlan::testing::Sh(command);
  ASSERT_TRUE(r.ok()) << command << "\n" << r.Describe();
}

// User and system configuration are switched off, and identity, branch name and signing are given
// inline, so commits do not depend on the machine. The leading variable assignments mean this text
// has to stand at the start of a shell command, as it does after each "&&".
const std::string kGit =
    "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c user.name=Tester "
    "-c user.email=tester@example.com -c init.defaultBranch=main -c commit.gpgsign=false";

// The temporary stream is closed at the end of the statement, so the file is on disk before Touch
// returns.
void Touch(const std::string& path) { std::ofstream(path) << ""; }

// A real repository with one commit in <dir>/repo.
std::string InitRepo(const vorlan::testing::TempDir& dir) {
  std::string repo = dir.Str() + "/repo";
  Sh("mkdir '" + repo + "' && cd '" + repo + "' && " + kGit + " init -q && " + kGit +
     " commit -q --allow-empty -m first");
  return repo;
}

// The short poll keeps the return close to the removal of a lock, while the timeout lies far
// beyond the 200 ms the removers sleep.
const GitReadyWaitOptions kQuick{.PollInterval = 5ms, .Timeout = 10s};

TEST(WaitForWorkspaceGitReady, ReturnsSoonAfterTheIndexLockGoes) {
  vorlan::testing::TempDir dir{"git-ready"};
  std::string repo = InitRepo(dir);
  std::string lock = repo + "/.git/index.lock";
  Touch(lock);

  // Taken before the thread starts, so the removal comes at least 200 ms after it; the 190 ms
  // lower bound below leaves some slack.
  auto start = Clock::now();
  std::thread remover([&] {
    std::this_thread::sleep_for(200ms);
    fs::remove(lock);
  });
  auto result = WaitForWorkspaceGitReady(nullptr, repo, kQuick);
  auto waited = Clock::now() - start;
  remover.join();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 2s);
}

TEST(WaitForWorkspaceGitReady, LinkedWorktreeWaitsOnItsOwnGitDir) {
  vorlan::testing::TempDir dir{"git-ready"};
  std::string repo = InitRepo(dir);
  std::string worktree = dir.Str() + "/wt";
  Sh("cd '" + repo + "' && " + kGit + " worktree add -q -b side '" + worktree + "'");
  // Proves that the wait goes through the "gitdir:" file branch here and not the plain directory
  // branch.
  ASSERT_TRUE(fs::is_regular_file(worktree + "/.git"));
  // A linked worktree keeps its index, and so its index.lock, under the main repository's
  // .git/worktrees. A lock placed directly in the main .git would not hold this wait up.
  std::string lock = repo + "/.git/worktrees/wt/index.lock";
  Touch(lock);

  auto start = Clock::now();
  std::thread remover([&] {
    std::this_thread::sleep_for(200ms);
    fs::remove(lock);
  });
  auto result = WaitForWorkspaceGitReady(nullptr, worktree, kQuick);
  auto waited = Clock::now() - start;
  remover.join();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 2s);
}

TEST(WaitForWorkspaceGitReady, TimesOutNamingTheFirstLock) {
  vorlan::testing::TempDir dir{"git-ready"};
  // An upper-case prefix and a relative path, joined to the root and cleaned.
  std::string root = dir.Str() + "/ws";
  std::string git_dir = dir.Str() + "/store/ws.git";
  fs::create_directories(root);
  fs::create_directories(git_dir);
  // Trimming leaves "GITDIR:  ../store/./ws.git"; joined to the root, the rest is
  // <dir>/ws/../store/./ws.git, which cleans to git_dir.
  std::ofstream(root + "/.git") << "  GITDIR:  ../store/./ws.git \n";
  // The index lock is created first on purpose: the error names the first lock in the checking
  // order, whatever the order of creation.
  Touch(git_dir + "/index.lock");
  Touch(git_dir + "/vorlan-hydration.lock");

  auto result = WaitForWorkspaceGitReady(nullptr, root, {.PollInterval = 5ms, .Timeout = 60ms});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(),
            "workspace checkout still in progress: " + git_dir + "/vorlan-hydration.lock");

  // A timed-out wait leaves the record not ready, so the next call checks the locks again with a
  // new deadline and names the one that is left.
  fs::remove(git_dir + "/vorlan-hydration.lock");
  result = WaitForWorkspaceGitReady(nullptr, root, {.PollInterval = 5ms, .Timeout = 60ms});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(),
            "workspace checkout still in progress: " + git_dir + "/index.lock");
}

TEST(WaitForWorkspaceGitReady, CancellationEndsTheWaitPromptly) {
  vorlan::testing::TempDir dir{"git-ready"};
  std::string repo = InitRepo(dir);
  Touch(repo + "/.git/index.lock");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto start = Clock::now();
  // The init-capture gives the thread its own copy of cancel.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // A poll far longer than the test: only the cancellation can end the wait.
  auto result = WaitForWorkspaceGitReady(&ctx, repo, {.PollInterval = 60s, .Timeout = 120s});
  auto waited = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(result.has_value());
  // The sleep's error is passed on unchanged, which tells a cancellation from the "still in
  // progress" failure at the deadline.
  EXPECT_TRUE(result.error().Is(base::kCanceled)) << result.error().Message();
  // Far below the 60 s poll: the cap only tells the cancellation from a poll.
  EXPECT_LT(waited, 20s);
}

TEST(WaitForWorkspaceGitReady, ConcurrentWaitersOnOneGitDirAllReturn) {
  vorlan::testing::TempDir dir{"git-ready"};
  std::string repo = InitRepo(dir);
  std::string lock = repo + "/.git/index.lock";
  Touch(lock);

  constexpr int kWaiters = 16;
  std::atomic<int> ok{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([&] {
      if (WaitForWorkspaceGitReady(nullptr, repo, kQuick).has_value()) ok++;
    });
  }
  // Gives the threads time to queue on the record's mutex behind the first waiter. A thread that
  // starts late still succeeds, because it finds the record ready or no lock left.
  std::this_thread::sleep_for(100ms);
  fs::remove(lock);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ok.load(), kWaiters);
}

TEST(WaitForWorkspaceGitReady, ReadyStaysReadyWhenALockReturns) {
  vorlan::testing::TempDir dir{"git-ready"};
  std::string repo = InitRepo(dir);
  ASSERT_TRUE(WaitForWorkspaceGitReady(nullptr, repo, kQuick).has_value());

  // The first call has set ready, so the next one returns before it looks at either lock.
  Touch(repo + "/.git/index.lock");
  Touch(repo + "/.git/vorlan-hydration.lock");
  // A context that is already over: any wait, a single poll included, would
  // fail with its error.
  auto [over, end] = base::WithCancel(base::Context::Background());
  end();
  auto result = WaitForWorkspaceGitReady(&over, repo, {.PollInterval = 5ms, .Timeout = 1s});
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  // Spelled differently, the same directory is the same record.
  EXPECT_TRUE(WaitForWorkspaceGitReady(nullptr, repo + "/./", kQuick).has_value());
}

TEST(WaitForWorkspaceGitReady, NothingToWaitFor) {
  vorlan::testing::TempDir dir{"git-ready"};
  std::string plain = dir.Str() + "/plain";
  fs::create_directories(plain);
  std::string no_prefix = dir.Str() + "/no-prefix";
  fs::create_directories(no_prefix);
  // Long enough to hold the prefix, so it is turned down by the comparison, at 'n' against 'g',
  // and not by the length test.
  std::ofstream(no_prefix + "/.git") << "not a pointer\n";
  std::string empty_rest = dir.Str() + "/empty-rest";
  fs::create_directories(empty_rest);
  std::ofstream(empty_rest + "/.git") << "gitdir:   \n";

  for (const std::string& root : {std::string("   "), plain, no_prefix, empty_rest}) {
    SCOPED_TRACE(root);
    auto result = WaitForWorkspaceGitReady(nullptr, root, kQuick);
    EXPECT_TRUE(result.has_value()) << result.error().Message();
  }
}

// A regular file as root makes stat fail with ENOTDIR. Only ENOENT means there is nothing to wait
// for, so this error reaches the caller.
TEST(WaitForWorkspaceGitReady, StatusErrorOfDotGitIsReturned) {
  vorlan::testing::TempDir dir{"git-ready"};
  std::string file = dir.Str() + "/a-file";
  Touch(file);
  auto result = WaitForWorkspaceGitReady(nullptr, file, kQuick);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "stat " + file + "/.git: not a directory");
}

}  // namespace
}  // namespace vorlan::tools
