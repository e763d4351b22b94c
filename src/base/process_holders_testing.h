// For tests of what outlives a process: the live processes (zombies left
// out) whose environment holds an entry, as a test finds every process of
// a run by a marker variable it set, whatever group or session they moved
// to, and owners to kill: the test program started again to run one role.
// Header-only; the tests of base, lsp, scripted and of what starts children
// use it.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/kept.h"

namespace vorlan::base::testing {

inline std::string ReadProcText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The processes whose environment holds "var=value".
inline std::vector<pid_t> ProcessesHolding(const std::string& var, const std::string& value) {
  std::vector<pid_t> out;
  const std::string want = var + "=" + value;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = ReadProcText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    const std::string env = ReadProcText("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (std::string_view(env).substr(at, end - at) == want) {
        out.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  closedir(proc);
  return out;
}

// Waits until done() holds for the processes holding "var=value" and
// returns them; the cap only bounds a hang (then done() may not hold).
inline std::vector<pid_t> AwaitHolders(const std::string& var, const std::string& value,
                                       const std::function<bool(const std::vector<pid_t>&)>& done,
                                       std::chrono::seconds cap = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + cap;
  std::vector<pid_t> held;
  while (!done(held = ProcessesHolding(var, value)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return held;
}

// Waits until no process holds "var=value" and returns those that still do
// at the cap, killed then so that a failure leaves the machine clean.
inline std::vector<pid_t> AwaitNoHolders(const std::string& var, const std::string& value) {
  auto left = AwaitHolders(var, value, [](const std::vector<pid_t>& held) { return held.empty(); }, std::chrono::seconds(30));
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return left;
}

// An owner to kill: this test program started again with only the test
// named by filter to run (a role: a DISABLED_ test, which only an owner
// runs, or one that does nothing unless one of vars is set), vars added to
// its environment. The role calls ReportOwnerReady once
// its children run; StartOwner returns then, with the role's line.
struct OwnerProcess {
  pid_t pid = -1;
  std::string line;

  // SIGKILL, then the owner is reaped.
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
};

inline constexpr int kOwnerReportFd = 3;

inline OwnerProcess StartOwner(const std::string& filter,
                               const std::vector<std::pair<std::string, std::string>>& vars) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const std::string arg = "--gtest_filter=" + filter;
  OwnerProcess o;
  o.pid = ::fork();
  if (o.pid == 0) {
    ::dup2(out[1], kOwnerReportFd);
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
    // The role runs whatever shard the test is in.
    for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"}) ::unsetenv(name);
    ::execl("/proc/self/exe", "owner", arg.c_str(), "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char c;
  ssize_t n;
  while ((n = ::read(out[0], &c, 1)) == 1 && c != '\n') o.line.push_back(c);
  ::close(out[0]);
  return o;
}

// In the role: tells the test its children run.
inline void ReportOwnerReady(const std::string& line = {}) {
  const std::string text = line + "\n";
  (void)!::write(kOwnerReportFd, text.data(), text.size());
}

// A shell script that leaves a process in its group, one in a new session
// and one through a double fork, then becomes "sleep <first+3>": four
// sleeps, "sleep <first>" to "sleep <first+3>".
inline std::string DaemonizingScript(int first) {
  const auto sleep = [&](int i) { return "sleep " + std::to_string(first + i) + " </dev/null >/dev/null 2>&1"; };
  return "setsid " + sleep(0) + " & (" + sleep(1) + " &); " + sleep(2) + " & exec sleep " + std::to_string(first + 3);
}

inline std::string ProcCmdline(pid_t pid) { return ReadProcText("/proc/" + std::to_string(pid) + "/cmdline"); }

// For a child run by RunProcess under a DaemonizingScript, in an owner
// whose XDG_RUNTIME_DIR is runtime_dir: once the four sleeps run, the owner
// is killed; the script (its last sleep) goes with it, and the three it
// left are ended by the next start's sweep. Nothing holding the marker is
// left.
inline void ExpectRunProcessOwnerKilled(OwnerProcess& owner, const std::string& var, const std::string& marker,
                                        int first, const std::string& runtime_dir) {
  ASSERT_GT(owner.pid, 0);
  auto sleeps = [](const std::vector<pid_t>& held) {
    size_t n = 0;
    for (pid_t pid : held) n += ProcCmdline(pid).starts_with("sleep") ? 1 : 0;
    return n;
  };
  auto held = AwaitHolders(var, marker, [&](const auto& h) { return sleeps(h) == 4; });
  ASSERT_EQ(sleeps(held), 4u);
  owner.Kill();
  auto left = AwaitHolders(var, marker, [](const auto& h) { return h.size() <= 3; });
  EXPECT_EQ(left.size(), 3u);
  const std::string last = std::to_string(first + 3);
  for (pid_t pid : left) EXPECT_EQ(ProcCmdline(pid).find(last), std::string::npos) << "the script outlived its owner";
  EXPECT_GE(EndKeeperLeftovers(runtime_dir + "/vorlan-keepers"), 3);
  const auto after = AwaitNoHolders(var, marker);
  EXPECT_TRUE(after.empty()) << after.size() << " left";
}

}  // namespace vorlan::base::testing
