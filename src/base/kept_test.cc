// Kept children and the records of leftovers, with real owners killed by
// SIGKILL: the owner is this test program started again in a role (the
// disabled KeptOwnerRole test, which only that start runs, and which does
// nothing unless its role variable is set), so the processes under test are
// not children of the test itself.
#include "base/kept.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process_holders_testing.h"
#include "base/subprocess.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::base {
namespace kepttest {

namespace fs = std::filesystem;

constexpr const char* kRoleVar = "VORLAN_KEPT_TEST_ROLE";
constexpr const char* kMarkerVar = "VORLAN_KEPT_TEST_MARKER";

using base::testing::ProcessesHolding;
std::string readText(const std::string& path) { return base::testing::ReadProcText(path); }
std::vector<pid_t> holders(const std::string& var, const std::string& value) { return ProcessesHolding(var, value); }

// Waits until no process holds the marker; the cap only bounds a hang.
std::vector<pid_t> leftovers(const std::string& marker) {
  std::vector<pid_t> left;
  vorlan::testing::Eventually([&] { return (left = holders(kMarkerVar, marker)).empty(); });
  for (pid_t pid : left) kill(pid, SIGKILL);  // a failure leaves the machine clean
  return left;
}

// Waits until n processes hold the marker (they have started); the cap only
// bounds a hang.
bool started(const std::string& marker, size_t n) {
  return vorlan::testing::Eventually([&] { return holders(kMarkerVar, marker).size() >= n; });
}

// Leaves one process in every way a process can leave its parent's group
// or session, then waits: four sleeps and the shell.
constexpr const char* kLeavesDaemons =
    "setsid sleep 610 </dev/null >/dev/null 2>&1 & "
    "(sleep 611 </dev/null >/dev/null 2>&1 &) ; "
    "nohup sleep 612 >/dev/null 2>&1 & "
    "(trap '' HUP TERM; exec sleep 613) </dev/null >/dev/null 2>&1 & "
    "exec sleep 600";
constexpr size_t kDaemonsAndShell = 5;
// An owner of the "kept" role adds itself and its keeper (a fork of it).
constexpr size_t kKeptOwnerTree = kDaemonsAndShell + 2;

std::string shPath() { return "/bin/sh"; }

KeptSpec keptShell(const std::string& script, const std::string& marker) {
  KeptSpec spec;
  spec.path = shPath();
  spec.args = {"-c", script};
  spec.env = {"PATH=/usr/bin:/bin", std::string(kMarkerVar) + "=" + marker};
  return spec;
}

int waitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// An owner started in a role: it reports "<keeper pid>\n" on descriptor 3,
// a pipe of the test's, once its children run.
struct Owner {
  pid_t pid = -1;
  pid_t keeper = -1;  // when the role starts one
};

Owner startOwner(const std::string& role, const std::string& marker, const std::string& runtimeDir) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  Owner o;
  o.pid = fork();
  if (o.pid == 0) {
    dup2(out[1], 3);
    setenv(kRoleVar, role.c_str(), 1);
    setenv(kMarkerVar, marker.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    execl("/proc/self/exe", "kept-owner", "--gtest_filter=KeptOwnerRole.DISABLED_Run", "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  o.keeper = static_cast<pid_t>(std::atol(line.c_str()));
  return o;
}

// The roles, run in the owner process.
void ownerRole(const std::string& role) {
  const char* marker = std::getenv(kMarkerVar);
  auto report = [](pid_t keeper) {
    const std::string line = std::to_string(keeper) + "\n";
    (void)!write(3, line.data(), line.size());
  };
  if (role == "kept") {
    auto kept = StartKept(keptShell(kLeavesDaemons, marker));
    if (!kept) _exit(3);
    report(kept->keeper);
    pause();
  } else if (role == "runprocess") {
    // A direct child and a grandchild that RunProcess does not wait for.
    std::thread([] {
      ProcessSpec spec;
      spec.program = "sh";
      spec.args = {"-c", "sleep 620 </dev/null >/dev/null 2>&1 & exec sleep 621"};
      spec.discard_stdout = true;
      (void)RunProcess(Context::Background(), spec);
    }).detach();
    report(0);
    pause();
  }
  _exit(4);
}

TEST(KeptOwnerRole, DISABLED_Run) {
  const char* role = std::getenv(kRoleVar);
  if (role == nullptr) GTEST_SKIP() << "a role of the owner tests";
  ownerRole(role);
}

std::string newMarker() {
  static int n = 0;
  return std::to_string(getpid()) + "-" + std::to_string(++n);
}

TEST(StartKept, TheKeepersStatusIsTheProgramsAndAStartFailureSaysWhy) {
  struct Case {
    const char* name;
    std::string script;
    std::string dir;
    std::string path;
    int exitCode;  // -1: killed
    int signal;
    std::string error;  // a start failure's text begins so
  } cases[] = {
      {"an exit code", "exit 3", "", "", 3, 0, ""},
      {"a signal of its own", "kill -TERM $$", "", "", -1, SIGTERM, ""},
      {"a missing folder", "exit 0", "/nonexistent/kept", "", 0, 0, "chdir /nonexistent/kept: "},
      {"a missing program", "", "", "/nonexistent/kept-program", 0, 0, "fork/exec /nonexistent/kept-program: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = newMarker();
    KeptSpec spec = keptShell(c.script, marker);
    spec.dir = c.dir;
    if (!c.path.empty()) spec.path = c.path;
    auto kept = StartKept(spec);
    if (!c.error.empty()) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().Message().rfind(c.error, 0), 0u) << kept.error().Message();
      continue;
    }
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_GT(kept->child, 0);
    const int status = waitStatus(kept->keeper);
    if (c.exitCode >= 0) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);
    }
  }
}

TEST(StartKept, ThePipesReachTheProgramAndNotTheKeeper) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  KeptSpec spec = keptShell("read line; echo \"got $line\"", newMarker());
  spec.stdio[0] = in[0];
  spec.stdio[1] = out[1];
  auto kept = StartKept(spec);
  ASSERT_TRUE(kept) << kept.error().Message();
  close(in[0]);
  close(out[1]);
  ASSERT_EQ(write(in[1], "hello\n", 6), 6);
  close(in[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  // End-of-file comes once the program has exited: the keeper holds no end.
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  EXPECT_EQ(got, "got hello\n");
  const int status = waitStatus(kept->keeper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// However the program's end comes (its owner's SIGTERM to the keeper, or
// the program exiting by itself), nothing it started is left, whatever
// group or session it moved to.
TEST(StartKept, NothingTheProgramStartedOutlivesItsEnd) {
  struct Case {
    const char* name;
    std::string script;
    bool terminate;
  } cases[] = {
      {"ended by its owner", kLeavesDaemons, true},
      {"exiting by itself", std::string(kLeavesDaemons).replace(std::string(kLeavesDaemons).find("exec sleep 600"),
                                                                 14, "touch /dev/null; exit 5"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = newMarker();
    auto kept = StartKept(keptShell(c.script, marker));
    ASSERT_TRUE(kept) << kept.error().Message();
    if (c.terminate) {
      ASSERT_TRUE(started(marker, kDaemonsAndShell));
      kill(kept->keeper, SIGTERM);
    }
    const int status = waitStatus(kept->keeper);
    if (c.terminate) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    }
    // The keeper went last: nothing is left to wait for.
    const std::vector<pid_t> left = holders(kMarkerVar, marker);
    EXPECT_TRUE(left.empty()) << left.size() << " left";
    leftovers(marker);
  }
}

// The owner killed with SIGKILL: a kept program and all it started end
// (the keeper reads the owner's end on its lifeline), and a RunProcess
// child dies with the owner's thread.
TEST(KeptOwnerKilled, TheKeptProgramAndTheRunProcessChildEnd) {
  vorlan::testing::TempDir runtime{"kept-test"};
  for (const std::string role : {"kept", "runprocess"}) {
    SCOPED_TRACE(role);
    const std::string marker = newMarker();
    Owner owner = startOwner(role, marker, runtime.Str());
    if (role == "kept") {
      ASSERT_TRUE(started(marker, kKeptOwnerTree));
    } else {
      // Both sleeps themselves, not the shell or a fork on its way to them:
      // a kill before the shell has started the grandchild leaves none.
      ASSERT_TRUE(vorlan::testing::Eventually([&] {
        int sleeps = 0;
        for (pid_t pid : holders(kMarkerVar, marker)) {
          const std::string cmdline = readText("/proc/" + std::to_string(pid) + "/cmdline");
          sleeps += cmdline == std::string("sleep") + '\0' + "620" + '\0' ||
                    cmdline == std::string("sleep") + '\0' + "621" + '\0';
        }
        return sleeps == 2;
      }));
    }
    kill(owner.pid, SIGKILL);
    waitStatus(owner.pid);
    if (role == "kept") {
      const std::vector<pid_t> left = leftovers(marker);
      EXPECT_TRUE(left.empty()) << left.size() << " left";
    } else {
      // The direct child goes with its owner; the grandchild it left is the
      // next start's to end (below).
      std::vector<pid_t> left;
      vorlan::testing::Eventually([&] { return (left = holders(kMarkerVar, marker)).size() <= 1; });
      ASSERT_EQ(left.size(), 1u);
      EXPECT_NE(readText("/proc/" + std::to_string(left[0]) + "/cmdline").find("620"), std::string::npos);
      EXPECT_GE(EndKeeperLeftovers(runtime.Str() + "/vorlan-keepers"), 1);
      EXPECT_TRUE(leftovers(marker).empty());
    }
  }
}

// A keeper killed with SIGKILL from outside and then its owner: what the
// session started lost its keeper, and the next start ends it from the
// record; a record whose owner lives and a process without a token of ours
// are left alone.
TEST(KeptLeftovers, TheNextStartEndsWhatAKilledKeeperLeftAndNothingElse) {
  vorlan::testing::TempDir runtime{"kept-test"};
  const std::string dir = runtime.Str() + "/vorlan-keepers";
  const std::string marker = newMarker();
  Owner owner = startOwner("kept", marker, runtime.Str());
  ASSERT_GT(owner.keeper, 0);
  ASSERT_TRUE(started(marker, kKeptOwnerTree));

  // A live owner's session is not touched.
  Owner living = startOwner("kept", marker + "-living", runtime.Str());
  ASSERT_TRUE(started(marker + "-living", kKeptOwnerTree));
  // Nor a process that is not ours though it shares everything else.
  pid_t stranger = fork();
  if (stranger == 0) {
    setenv(kMarkerVar, (marker + "-stranger").c_str(), 1);
    execl("/bin/sleep", "sleep", "630", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(started(marker + "-stranger", 1));

  kill(owner.keeper, SIGKILL);
  kill(owner.pid, SIGKILL);
  waitStatus(owner.pid);
  // A killed process stays a moment before it is a zombie; the cap only
  // bounds a hang.
  vorlan::testing::Eventually([&] { return holders(kMarkerVar, marker).size() <= kDaemonsAndShell; });
  // The session lost its keeper: its processes stay until a start ends them.
  EXPECT_EQ(holders(kMarkerVar, marker).size(), kDaemonsAndShell);
  EXPECT_EQ(EndKeeperLeftovers(dir), static_cast<int>(kDaemonsAndShell));
  EXPECT_TRUE(leftovers(marker).empty());
  EXPECT_EQ(holders(kMarkerVar, marker + "-living").size(), kKeptOwnerTree);
  EXPECT_EQ(holders(kMarkerVar, marker + "-stranger").size(), 1u);
  // The dead owner's record is gone, the living one's stays.
  size_t records = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++records;
  }
  EXPECT_GE(records, 1u);

  kill(living.pid, SIGKILL);
  waitStatus(living.pid);
  EXPECT_TRUE(leftovers(marker + "-living").empty());
  kill(stranger, SIGKILL);
  waitStatus(stranger);
}

TEST(KeptLeftovers, ARecordFolderOfSomeoneElseOrOpenToOthersIsNotUsed) {
  vorlan::testing::TempDir runtime{"kept-test"};
  const std::string dir = runtime.Str() + "/vorlan-keepers";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", runtime.Str().c_str(), 1);
  EXPECT_EQ(KeeperRecordDir(), "");
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(KeeperRecordDir(), dir);
  if (saved) {
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace kepttest
}  // namespace vorlan::base

namespace vorlan::base {
namespace kepttest {

// The sweep reads records other processes may be writing: one of a living
// owner stays whatever it holds (it may be half written), one of another
// boot is dropped without a process killed.
TEST(KeptLeftovers, ALivingOwnersRecordStaysAndAnotherBootsGoesUnread) {
  vorlan::testing::TempDir runtime{"kept-test"};
  const std::string dir = runtime.Str() + "/vorlan-keepers";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  KeptRecord mine = KeptRecord::Make();
  const std::string token = mine.EnvEntry().substr(std::string(kKeeperTokenVar).size() + 1);
  mine.Drop();
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitStatus(dead);
  struct Case {
    std::string name;
    std::string content;
    bool stays;
  } cases[] = {
      {token.substr(0, token.rfind('-')) + "-999999", "", true},
      {std::to_string(dead) + "-1-1", "another boot\n", false},
  };
  for (const Case& c : cases) {
    std::ofstream(dir + "/" + c.name) << c.content;
  }
  EXPECT_EQ(EndKeeperLeftovers(dir), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir + "/" + c.name), c.stays) << c.name;
  }
}

}  // namespace kepttest
}  // namespace vorlan::base
