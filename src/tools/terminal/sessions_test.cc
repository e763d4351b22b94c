// Starting commands on real shells: results, stream events, the command line
// and environment the shell gets, and session ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/zombies.h"
#include "tools/terminal/test_support.h"

namespace vorlan::tools::terminal {
namespace {

using namespace terminal_testing;
using ::testing::HasSubstr;
using ::testing::Not;

struct ShellCase {
  const char* name;
  const char* path;
  std::vector<std::string> flags;  // as /proc/<pid>/cmdline shows them
  bool silencesBash;
};

void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

class OnEachShell : public ::testing::TestWithParam<ShellCase> {};

TEST_P(OnEachShell, CommandExitsWithItsCodeAndStreamsInOrder) {
  const ShellCase& c = GetParam();
  TempDir root;
  StreamRecorder stream;
  Tool tool(root.Str());
  tool.SetPreferredShell(c.path);
  tool.SetStreamCallback(stream.Callback());

  Json r = Call(tool, "shell", {{"command", "printf 'x\\n'; exit 3"}});
  EXPECT_EQ(r["is_completed"], true);
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["output"], "x\r\n");
  EXPECT_EQ(r["session_id"], "term_1");
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["is_running"], false);

  // Completion comes before the summary, so the call may return first.
  ASSERT_TRUE(stream.WaitFor("terminal_summary", 5s));
  auto events = stream.Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().Type, "terminal_label");
  EXPECT_EQ(events.front().TerminalLabel, "printf 'x\\n'; exit 3");
  EXPECT_EQ(events.back().Type, "terminal_summary");
  EXPECT_EQ(events.back().TerminalExitCode, 3);
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].Type, "terminal_append");
    EXPECT_EQ(events[i].TerminalStreamID, "term_1");
  }
  EXPECT_EQ(stream.Appended(), "x\r\n");
}

TEST_P(OnEachShell, ShellGetsLoginFlagsAndTheShellEnvironment) {
  const ShellCase& c = GetParam();
  TempDir root;
  StreamRecorder stream;
  Tool tool(root.Str());
  tool.SetPreferredShell(c.path);
  tool.SetStreamCallback(stream.Callback());

  // Three commands, so no shell replaces itself with the last one. The
  // session's process is known from its fork on, and the kernel names the
  // new program in /proc/<pid>/exe before it has laid out its command line,
  // so the test reads the command line only once the shell has said it runs.
  const std::string command = "printf 'shell up\\n'; sleep 30; true";
  Json bg = Call(tool, "shell", {{"command", command}, {"run_in_background", true}});
  std::string id = bg["session_id"];
  pid_t pid = ShellPid(tool, id);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(stream.WaitForOutput("shell up", 60s)) << "the shell never ran its first command";
  const std::string shell = std::filesystem::canonical(c.path).string();
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(), shell);
  std::string cmdline = ReadProcFile(pid, "cmdline");
  std::string want = c.path;
  for (const auto& f : c.flags) want += '\0' + f;
  want += std::string(1, '\0') + command + '\0';
  EXPECT_EQ(cmdline, want);
  // zsh finds its folder by walking up with chdir("..") and back, so for a
  // moment after its start its folder is the root's parent or "/".
  const std::string folder = std::filesystem::canonical(root.Str()).string();
  std::string cwd;
  EXPECT_TRUE(vorlan::testing::Eventually([&] {
    std::error_code ec;
    cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
    return cwd == folder;
  })) << "the shell's folder stayed " << cwd << ", not " << folder;

  Json r = Call(tool, "shell", {{"command", "env"}});
  std::string out = r["output"];
  EXPECT_THAT(out, HasSubstr("CI=true\r\n"));
  EXPECT_THAT(out, HasSubstr("TERM=xterm-256color\r\n"));
  EXPECT_THAT(out, HasSubstr("PAGER=cat\r\n"));
  EXPECT_THAT(out, HasSubstr("GIT_PAGER=cat\r\n"));
  EXPECT_THAT(out, HasSubstr("LESS=FRX\r\n"));
  EXPECT_THAT(out, Not(HasSubstr("VORLAN_AUTH_TOKEN")));
  ASSERT_NE(::getenv("VORLAN_AUTH_TOKEN"), nullptr);
  if (c.silencesBash) {
    EXPECT_THAT(out, HasSubstr("BASH_SILENCE_DEPRECATION_WARNING=1"));
  } else {
    EXPECT_THAT(out, Not(HasSubstr("BASH_SILENCE_DEPRECATION_WARNING")));
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, OnEachShell,
                         ::testing::Values(ShellCase{"bash", "/bin/bash", {"-lc"}, true},
                                           ShellCase{"zsh", "/usr/bin/zsh", {"-lc"}, false},
                                           ShellCase{"fish", "/usr/bin/fish", {"-l", "-c"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// git run through the shell (bash runs it in its own place) ends as the
// session's process; once the session has seen its end nothing of it is
// left unreaped, while the session stays to be read.
TEST(SessionsTest, ACompletedCommandLeavesNoChildUnreaped) {
  TempDir root;
  StreamRecorder stream;
  Tool tool(root.Str());
  tool.SetPreferredShell("/bin/bash");
  tool.SetStreamCallback(stream.Callback());
  Json r = Call(tool, "shell", {{"command", "git --version"}});
  EXPECT_EQ(r["exit_code"], 0);
  ASSERT_TRUE(stream.WaitFor("terminal_summary", 5s));
  EXPECT_TRUE(Eventually([] { return vorlan::testing::UnreapedChildren().empty(); }, 5s))
      << ::testing::PrintToString(vorlan::testing::UnreapedChildren());
  Json read = Call(tool, "shell_read", {{"session_id", r["session_id"]}});
  EXPECT_THAT(read.dump(), HasSubstr("git version"));
}

// A command a signal ended has no exit code of its own: every result that
// reports its end names the signal (exit_code stays -1 for the callers that
// read only the code); a command that exits names none.
TEST(SessionsTest, SignalledCommandReportsItsSignal) {
  struct Case {
    const char* command;
    int exitCode;
    const char* signal;  // null: no "signal" key
  } cases[] = {
      {"kill -TERM $$", -1, "SIGTERM"},
      {"kill -KILL $$", -1, "SIGKILL"},
      {"exit 3", 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir root;
    StreamRecorder stream;
    Tool tool(root.Str());
    tool.SetPreferredShell("/bin/bash");
    tool.SetStreamCallback(stream.Callback());
    Json r = Call(tool, "shell", {{"command", c.command}});
    EXPECT_EQ(r["is_completed"], true);
    ASSERT_TRUE(stream.WaitFor("terminal_summary", 5s));
    EXPECT_EQ(stream.Events().back().TerminalExitCode, c.exitCode);
    Json read = Call(tool, "shell_read", {{"session_id", r["session_id"]}});
    Json waited = Call(tool, "wait", {{"ms", 60000}, {"session_id", r["session_id"]}});
    for (const Json* j : {&r, &read, &waited}) {
      EXPECT_EQ((*j)["exit_code"], c.exitCode) << j->dump();
      if (c.signal) {
        EXPECT_EQ((*j)["signal"], c.signal) << j->dump();
      } else {
        EXPECT_FALSE(j->contains("signal")) << j->dump();
      }
    }
  }
}

TEST(SessionsTest, IdsCountUpAndAFailedStartUsesOneUp) {
  TempDir root;
  Tool tool(root.Str());
  tool.SetPreferredShell("/bin/bash");
  EXPECT_EQ(Call(tool, "shell", {{"command", "true"}})["session_id"], "term_1");

  // A root that is not there makes the child's chdir fail after the id was taken.
  tool.SetRoot(root.Str() + "/missing");
  auto failed = TryCall(tool, "start_terminal", {{"command", "true"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "failed to start command: chdir " + root.Str() + "/missing: no such file or directory");

  tool.SetRoot(root.Str());
  EXPECT_EQ(Call(tool, "shell", {{"command", "true"}})["session_id"], "term_3");
  EXPECT_EQ(tool.lookupSession("term_2"), nullptr);
}

TEST(SessionsTest, BackgroundStartAnswersAtOnceWithRunningStatus) {
  TempDir root;
  // A foreground run would sit out the 30 s sleep (the yield is further off):
  // the cap only tells the two apart.
  Tool tool(root.Str(), Options{.foregroundYield = 300s});
  tool.SetPreferredShell("/bin/bash");
  auto t0 = std::chrono::steady_clock::now();
  Json r = Call(tool, "shell", {{"command", "sleep 30"}, {"run_in_background", true}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(r["message"], "Command started in background");
  EXPECT_EQ(r["is_completed"], false);
  EXPECT_EQ(r["is_running"], true);
  EXPECT_EQ(r["status"], "running");
  EXPECT_TRUE(r.contains("started_at"));
  EXPECT_TRUE(r.contains("runtime_ms"));
  EXPECT_TRUE(r.contains("idle_ms"));
}

TEST(SessionsTest, DefaultShellSkipsMissingPaths) {
  Tool tool("/");
  const char* saved = ::getenv("SHELL");
  std::string keep = saved ? saved : "";
  tool.SetPreferredShell("  /usr/bin/zsh  ");
  EXPECT_EQ(tool.getDefaultShell(), "/usr/bin/zsh");
  tool.SetPreferredShell("/no/such/shell");
  ::setenv("SHELL", "/usr/bin/fish", 1);
  EXPECT_EQ(tool.getDefaultShell(), "/usr/bin/fish");
  ::setenv("SHELL", "/no/such/fish", 1);
  EXPECT_EQ(tool.getDefaultShell(), "/bin/bash");
  ::unsetenv("SHELL");
  EXPECT_EQ(tool.getDefaultShell(), "/bin/bash");
  if (saved) ::setenv("SHELL", keep.c_str(), 1);
}

TEST(SessionsTest, UnknownNamesAreRefused) {
  Tool tool("/");
  auto r = TryCall(tool, "shell_frobnicate", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unknown tool: shell_frobnicate");
  for (const char* name : {"shell", "start_terminal", "shell_tty_input", "shell_input",
                           "send_terminal_input", "shell_read", "read_terminal", "shell_kill",
                           "kill_terminal", "wait"}) {
    EXPECT_TRUE(tool.Has(name)) << name;
  }
  EXPECT_FALSE(tool.Has("shell_frobnicate"));
}

}  // namespace
}  // namespace vorlan::tools::terminal
