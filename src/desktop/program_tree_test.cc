// What the real program's processes inherit and leave: started with
// credential variables on a display without a session bus, no process the
// program starts, it and its libraries (WebKit's web and network processes,
// the bus and what the bus activates, the agent's shell and what the shell
// runs, a language server, an MCP server), holds a credential, and none is left once the
// program has quit or been killed. Every process of the program's tree
// carries a marker variable of the test's own; a process that reset its
// environment is found as a descendant of the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/process_holders_testing.h"
#include "desktop/real_program_test_support.h"
#include "desktop/shell/display_test_support.h"
#include "testing/eventually.h"

namespace vorlan::desktop::tree_test {
namespace {

namespace fs = std::filesystem;
using base::testing::ProcessesHolding;
using base::testing::ReadProcText;

constexpr const char* kMarkerVar = "VORLAN_TREE_TEST_MARKER";

std::string Sh(const std::string& cmd) { return testing::Sh(cmd).Trimmed(); }

// The checks start processes (xdotool, /proc scans): asked every 100 ms.
template <typename Done>
bool Until(Done&& done, std::chrono::seconds limit) {
  return vorlan::testing::Eventually(done, limit, std::chrono::milliseconds(100));
}

pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadProcText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));  // ") S <ppid>"
}

std::string NameOf(pid_t pid) {
  std::string comm = ReadProcText("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The program's processes: those holding the marker and every descendant
// of the program, the program included.
std::set<pid_t> Tree(pid_t program, const std::string& marker) {
  std::set<pid_t> out;
  for (pid_t p : ProcessesHolding(kMarkerVar, marker)) out.insert(p);
  std::map<pid_t, pid_t> parents;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    if (pid > 0) parents[pid] = ParentOf(pid);
  }
  for (const auto& [pid, parent] : parents) {
    for (pid_t at = pid; at > 1; at = parents.contains(at) ? parents[at] : 0) {
      if (at == program) {
        out.insert(pid);
        break;
      }
    }
  }
  return out;
}

// The processes whose environment, as /proc shows it, holds one of the
// sentinels, by name. Every process is looked at, not only the tree: the
// sentinels are this run's own, and a helper that left the tree (started
// through a bus, reparented) and dropped the marker is found all the same.
// The program itself is among them: it blanks the values it took out of its
// environment.
std::vector<std::string> Holders(const std::vector<std::string>& sentinels) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t p = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    if (p <= 0) continue;
    const std::string env = ReadProcText("/proc/" + std::to_string(p) + "/environ");
    for (const std::string& s : sentinels) {
      if (env.find(s) != std::string::npos) out.push_back(NameOf(p) + " (" + std::to_string(p) + ")");
    }
  }
  return out;
}

// The gateway's model opens a page in the browser view, reads a C file (a
// language server starts for it) and runs a long shell command; the test
// looks at the tree while the command runs.
constexpr const char* kScript = R"({"turns": [
    {"output": [{"type": "function_call", "call_id": "t_open", "name": "safari_open",
                 "arguments": {"url": "about:blank"}}]},
    {"output": [{"type": "function_call", "call_id": "t_read", "name": "read_file",
                 "arguments": {"query": "main.c"}}]},
    {"output": [{"type": "function_call", "call_id": "t_sh", "name": "shell",
                 "arguments": {"command": "sleep 600"}}]},
    {"output": [{"type": "message", "text": "Slept."}]}]})";

struct Started {
  std::unique_ptr<realprogram::RealProgram> program;
  std::string marker;
  std::vector<std::string> sentinels;
  fs::path runtime;  // the program's XDG_RUNTIME_DIR

  Started() = default;
  Started(Started&&) = default;
  ~Started() {
    program.reset();
    if (!runtime.empty()) fs::remove_all(runtime);
  }
};

Started Start(const std::string& name) {
  Started s;
  s.marker = name + "-" + std::to_string(::getpid());
  s.sentinels = {"sentinel-token-" + s.marker, "sentinel-refresh-" + s.marker, "sentinel-team-" + s.marker};
  realprogram::RealProgram::Extras extras;
  extras.settings = R"({"version": 1, "settings": {"onboarding_completed": true, "mode": "auto"}})";
  s.runtime = "/tmp/vorlan-tree-run-" + s.marker;
  const std::string runtime = s.runtime.string();
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  extras.env = {"VORLAN_AUTH_TOKEN=" + s.sentinels[0], "VORLAN_AUTH_REFRESH_TOKEN=" + s.sentinels[1],
                "VORLAN_AUTH_TEAM_NAME=" + s.sentinels[2], std::string(kMarkerVar) + "=" + s.marker,
                // A display without a session bus: no address, no user bus.
                "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + runtime,
                // The shell tool runs its commands with it.
                "SHELL=/bin/sh"};
  s.program = std::make_unique<realprogram::RealProgram>(
      "vorlan_tree", kScript,
      [](const fs::path& work) { std::ofstream(work / "main.c") << "int main(void) { return 0; }\n"; }, extras);
  const fs::path mcp = s.program->base / "home/.vorlan/mcp.json";
  std::ofstream(mcp) << R"({"mcpServers": {"ev": {"command": "node", "args": [")" << VORLAN_NPM_DIR
                     << R"(/@modelcontextprotocol/server-everything/dist/index.js", "stdio"]}}})";
  return s;
}

class ProgramTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Sh("command -v xdotool dbus-daemon node clangd >/dev/null && echo yes") != "yes") {
      GTEST_SKIP() << "xdotool, dbus-daemon, node or clangd missing";
    }
  }

  // Waits for the window and the front end, sends a prompt, waits until the
  // shell's command runs, and checks the tree then.
  void RunAndCheck(Started& s) {
    auto& p = *s.program;
    ASSERT_EQ(p.problem, "");
    std::string wid;
    ASSERT_TRUE(Until([&] { return !(wid = shell::displaytest::WindowID("Vorlan Desktop")).empty(); },
                      std::chrono::seconds(90)));
    ASSERT_TRUE(Until([&] { return p.Err().find("[fe] front end ready") != std::string::npos; },
                      std::chrono::seconds(90)))
        << p.Err();
    Sh("xdotool windowactivate --sync " + wid + " 2>/dev/null; xdotool windowfocus --sync " + wid + " 2>/dev/null");
    Sh("xdotool type --delay 20 'sleep a while'");
    Sh("xdotool key Return");
    std::set<pid_t> tree;
    auto running = [&](const std::string& name) {
      int n = 0;
      for (pid_t t : tree) n += NameOf(t).starts_with(name);  // clangd runs as "clangd.main"
      return n;
    };
    // The main view's web process and the browser view's, the network
    // process, the bus, the MCP server, the language server, the shell's
    // command.
    const bool all = Until(
        [&] {
          tree = Tree(p.pid, s.marker);
          return running("sleep") && running("WebKitWebProces") >= 2 && running("WebKitNetworkPr") &&
                 running("dbus-daemon") && running("node") && running("clangd");
        },
        std::chrono::seconds(120));
    std::string names;
    for (pid_t t : tree) names += NameOf(t) + " ";
    ASSERT_TRUE(all) << "the tree: " << names << "\n" << p.Err();
    const std::vector<std::string> holders = Holders(s.sentinels);
    EXPECT_TRUE(holders.empty()) << ::testing::PrintToString(holders) << " in " << names;
    // The program itself kept what it needs: the account service hears
    // the token it was started with.
    bool signedIn = false;
    for (const auto& r : p.account.Requests()) signedIn = signedIn || r.Header("Authorization") == "Bearer " + s.sentinels[0];
    EXPECT_TRUE(signedIn) << p.account.Requests().size() << " account requests";
  }
};

TEST_F(ProgramTree, NoChildHoldsTheCredentialsAndNothingOutlivesAQuitOrAKill) {
  {
    Started s = Start("quit");
    RunAndCheck(s);
    // A program that never started has no pid: kill(-1) would end every
    // process the test may signal.
    if (HasFatalFailure()) return;
    ASSERT_GT(s.program->pid, 0);
    // A quit (SIGTERM is the Quit item) while the command runs.
    ::kill(s.program->pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(Until([&] { return ::waitpid(s.program->pid, &status, WNOHANG) == s.program->pid; },
                      std::chrono::seconds(60)))
        << "still running after the quit; its log:\n"
        << s.program->Err();
    s.program->pid = -1;
    EXPECT_TRUE(base::testing::AwaitNoHolders(kMarkerVar, s.marker).empty()) << "left after the quit";
    EXPECT_THAT(Holders(s.sentinels), ::testing::IsEmpty()) << "after the quit";
  }
  {
    Started s = Start("kill");
    RunAndCheck(s);
    if (HasFatalFailure()) return;
    ASSERT_GT(s.program->pid, 0);
    ::kill(s.program->pid, SIGKILL);
    ::waitpid(s.program->pid, nullptr, 0);
    s.program->pid = -1;
    EXPECT_TRUE(base::testing::AwaitNoHolders(kMarkerVar, s.marker).empty()) << "left after the kill";
    EXPECT_THAT(Holders(s.sentinels), ::testing::IsEmpty()) << "after the kill";
  }
}

}  // namespace
}  // namespace vorlan::desktop::tree_test
