#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/process_holders_testing.h"
#include "tools/interactive_terminal/tmux_test_support.h"

namespace vorlan::tools::interactive_terminal {
namespace {

using namespace tmux_testing;
using ::testing::HasSubstr;

class TmuxSessionTest : public TmuxTest {};

TEST_F(TmuxSessionTest, APythonSessionOnTheToolsOwnServer) {
  auto tool = Make();
  TmuxStreamRecorder rec;
  tool->SetStreamCallback(rec.Callback());
  Json made = Call(*tool, "start_interactive_terminal",
                   {{"session_name", "py"}, {"command", "python3 -q"}, {"width", 79}, {"height", 23}});
  EXPECT_EQ(made["width"], 120);
  EXPECT_EQ(made["height"], 40);
  EXPECT_EQ(made["message"], "Tmux session \"py\" created (120x40). Attach with: tmux -L " + tool->SocketName() +
                                 " attach -t py");
  auto labels = rec.OfType(kStreamEventTerminalLabel);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].TerminalLabel, "python3 -q");
  EXPECT_EQ(labels[0].TerminalStreamID, "py");
  EXPECT_THAT(Tmux(tool->SocketName(), {"ls", "-F", "#{session_name}"}).output, ::testing::Eq("py"));
  EXPECT_TRUE(DefaultTmux({"has-session", "-t", "=py"}).err.has_value()) << "not on the user's server";

  ASSERT_TRUE(Shows(*tool, "py", "(?m)^>>>$"));
  // The prompt's own blank: the screen is matched as it is, and with its
  // lines' trailing blanks trimmed as the content reads.
  for (const char* prompt : {">>> ", "(?m)^>>> $", "(?m)^>>>$"}) {
    Json ready = Call(*tool, "wait_for_interactive_terminal_pattern",
                      {{"session_name", "py"}, {"pattern", prompt}, {"timeout_seconds", 5}});
    EXPECT_EQ(ready["found"], true) << prompt;
    // The content reads as before: the prompt's blank trimmed.
    EXPECT_THAT(ready["content"].get<std::string>(), ::testing::EndsWith("\n>>>")) << prompt;
  }
  Json twoBlanks = Call(*tool, "wait_for_interactive_terminal_pattern",
                        {{"session_name", "py"}, {"pattern", ">>>  "}, {"timeout_seconds", 1}});
  EXPECT_EQ(twoBlanks["found"], false);
  Json sent = Call(*tool, "send_interactive_terminal_message", {{"session_name", "py"}, {"message", "print(6*7)"}});
  EXPECT_EQ(sent, (Json{{"session_name", "py"}, {"message_sent", "print(6*7)"}}));
  Json found = Call(*tool, "wait_for_interactive_terminal_pattern",
                    {{"session_name", "py"}, {"pattern", "(?m)^42$"}, {"timeout_seconds", 10}});
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["pattern"], "(?m)^42$");
  EXPECT_THAT(found["content"].get<std::string>(), HasSubstr(">>> print(6*7)\n42\n>>>"));
  EXPECT_THAT(rec.OfType(kStreamEventTerminalAppend).back().TerminalOutput, HasSubstr("\n42\n"));

  // Without multi-line mode ^ and $ are the ends of the whole screen.
  Json anchored = Call(*tool, "wait_for_interactive_terminal_pattern",
                       {{"session_name", "py"}, {"pattern", "^42$"}, {"timeout_seconds", 1}});
  EXPECT_EQ(anchored["found"], false);
  Json never = Call(*tool, "wait_for_interactive_terminal_pattern",
                    {{"session_name", "py"}, {"pattern", "never"}, {"timeout_seconds", 1}});
  EXPECT_EQ(never["found"], false);
  EXPECT_EQ(never["message"], "Timed out after 1s waiting for pattern \"never\"");
  EXPECT_THAT(never["content"].get<std::string>(), HasSubstr("42"));

  Json read = Call(*tool, "read_interactive_terminal", {{"session_name", "py"}});
  EXPECT_EQ(read["session_exists"], true);
  EXPECT_EQ(read["is_running"], true);
  EXPECT_EQ(read["dimensions"], "120x40");
  EXPECT_EQ(CallError(*tool, "wait_for_interactive_terminal_pattern", {{"session_name", "py"}, {"pattern", "("}}),
            "invalid regex pattern \"(\": error parsing regexp: missing ): (");

  Json killed = Call(*tool, "kill_interactive_terminal", {{"session_name", "py"}});
  EXPECT_EQ(killed, (Json{{"session_name", "py"}, {"killed", true}}));
  EXPECT_EQ(rec.OfType(kStreamEventTerminalSummary).size(), 1u);
  Json again = Call(*tool, "kill_interactive_terminal", {{"session_name", "py"}});
  EXPECT_EQ(again["killed"], false);
  EXPECT_EQ(again["message"], "Tmux session \"py\" does not exist (already killed or never created)");
}

TEST_F(TmuxSessionTest, SizesBelowTheMinimumTakeTheDefaults) {
  auto tool = Make();
  struct Case {
    Json args;
    int w, h;
  } cases[] = {
      {Json{{"session_name", "s1"}}, 120, 40},
      {Json{{"session_name", "s2"}, {"width", 80}, {"height", 24}}, 80, 24},
      {Json{{"session_name", "s3"}, {"width", -4}, {"height", 0}}, 120, 40},
  };
  for (const auto& c : cases) {
    Json r = Call(*tool, "start_interactive_terminal", c.args);
    EXPECT_EQ(r["width"], c.w);
    EXPECT_EQ(r["height"], c.h);
    std::string name = c.args["session_name"];
    EXPECT_EQ(Tmux(tool->SocketName(), {"display-message", "-t", "=" + name + ":", "-p", "#{window_width}x#{window_height}"}).output,
              std::to_string(c.w) + "x" + std::to_string(c.h));
  }
  EXPECT_EQ(CallError(*tool, "start_interactive_terminal", {{"session_name", ""}}), "session_name is required");
}

TEST_F(TmuxSessionTest, WaitLimitsOnAnInjectedClock) {
  // One poll spans the whole limit, so the fake clock decides alone.
  Options opts = Fast();
  opts.waitPoll = std::chrono::hours(24);
  auto tool = Make(opts);
  Call(*tool, "start_interactive_terminal", {{"session_name", "w"}});
  struct Case {
    int64_t asked;
    int64_t seconds;
  } cases[] = {{0, 30}, {-5, 30}, {100000, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto clock = std::make_shared<base::FakeClock>(base::TimePoint{} + std::chrono::hours(1000));
    Json result;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      tool->SetContext(base::Context::Background(clock));
      result = Call(*tool, "wait_for_interactive_terminal_pattern",
                    {{"session_name", "w"}, {"pattern", "never"}, {"timeout_seconds", c.asked}});
      tool->EndCall();
      done = true;
    });
    ASSERT_TRUE(clock->WaitForTimers(1, 10000ms));
    clock->Advance(std::chrono::seconds(c.seconds - 1));
    EXPECT_EQ(clock->PendingTimers(), 1u) << "still asleep a second before the limit";
    EXPECT_FALSE(done);
    clock->Advance(std::chrono::seconds(1));
    waiter.join();
    EXPECT_EQ(result["found"], false);
    EXPECT_EQ(result["message"], "Timed out after " + std::to_string(c.seconds) + "s waiting for pattern \"never\"");
  }
}

TEST_F(TmuxSessionTest, CancellingAWaitEndsItAtOnce) {
  auto tool = Make();
  Call(*tool, "start_interactive_terminal", {{"session_name", "c"}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string err;
  std::chrono::steady_clock::time_point ended;
  std::thread waiter([&, ctx = ctx] {
    tool->SetContext(ctx);
    auto r = tool->Exec("wait_for_interactive_terminal_pattern",
                        {{"session_name", "c"}, {"pattern", "never"}, {"timeout_seconds", 30}});
    ended = std::chrono::steady_clock::now();
    tool->EndCall();
    if (!r) err = r.error().Message();
  });
  // Let it reach its polling; nothing outside shows that it has.
  std::this_thread::sleep_for(300ms);
  auto cancelled = std::chrono::steady_clock::now();
  cancel();
  waiter.join();
  EXPECT_EQ(err, "context canceled");
  // Far below the wait's own 30 s: the cancel ended it, not the time-out.
  EXPECT_LT(ended - cancelled, 15s);
}

TEST_F(TmuxSessionTest, KeysAreKeyNamesUnlessLiteral) {
  auto tool = Make();
  TmuxStreamRecorder rec;
  tool->SetStreamCallback(rec.Callback());
  Call(*tool, "start_interactive_terminal", {{"session_name", "k"}});
  ASSERT_TRUE(Shows(*tool, "k", "[$#]$"));  // the prompt
  Call(*tool, "send_interactive_terminal_keys", {{"session_name", "k"}, {"keys", "echo hi"}, {"literal", true}});
  Json typed = Call(*tool, "send_interactive_terminal_keys", {{"session_name", "k"}, {"keys", "Enter"}, {"literal", true}});
  EXPECT_EQ(typed, (Json{{"session_name", "k"}, {"keys_sent", "Enter"}, {"literal", true}}));
  ASSERT_TRUE(Shows(*tool, "k", "echo hiEnter$"));
  rec.Clear();
  Call(*tool, "send_interactive_terminal_keys", {{"session_name", "k"}, {"keys", "Enter"}});
  ASSERT_TRUE(Shows(*tool, "k", "(?m)^hiEnter$"));
  auto appends = rec.OfType(kStreamEventTerminalAppend);
  ASSERT_FALSE(appends.empty());
  EXPECT_EQ(appends.front().TerminalOutput.rfind("> [Enter]\n", 0), 0u);
  EXPECT_EQ(CallError(*tool, "send_interactive_terminal_keys", {{"session_name", "nope"}, {"keys", "x"}}),
            "tmux session \"nope\" does not exist");
  EXPECT_EQ(CallError(*tool, "send_interactive_terminal_message", {{"session_name", "nope"}, {"message", "x"}}),
            "tmux session \"nope\" does not exist");
}

// User text reaches the pane as typed, even where tmux would read it as its
// own syntax: a leading "-" (a flag) or a trailing ";" (the end of a tmux
// command).
TEST_F(TmuxSessionTest, TextThatLooksLikeTmuxSyntaxIsTyped) {
  auto tool = Make();
  Call(*tool, "start_interactive_terminal", {{"session_name", "t"}, {"command", "echo started;"}});
  ASSERT_TRUE(Shows(*tool, "t", "(?m)^started$"));
  struct Keys {
    std::string keys;
    bool literal;
  } typed[] = {{"-V", true}, {"-h", false}, {"x;", true}, {";", false}, {"\\;", true}};
  for (const Keys& k : typed) {
    Json sent = Call(*tool, "send_interactive_terminal_keys", {{"session_name", "t"}, {"keys", k.keys}, {"literal", k.literal}});
    EXPECT_EQ(sent["keys_sent"], k.keys);
  }
  EXPECT_TRUE(Shows(*tool, "t", R"((?m)-V-hx;;\\;$)"));
  Call(*tool, "send_interactive_terminal_keys", {{"session_name", "t"}, {"keys", "C-u"}});
  Call(*tool, "send_interactive_terminal_message", {{"session_name", "t"}, {"message", "echo semi;"}});
  EXPECT_TRUE(Shows(*tool, "t", "(?m)echo semi;\n^semi$"));
  Call(*tool, "send_interactive_terminal_message", {{"session_name", "t"}, {"message", "-h"}});
  EXPECT_TRUE(Shows(*tool, "t", "(?m)-h: command not found$"));
}

TEST_F(TmuxSessionTest, SnapshotsStreamNewScreensOnly) {
  // A pane that never draws anything.
  std::string quiet = Script("quiet-shell", "#!/bin/sh\nexec sleep 60\n");
  auto tool = Make(Fast(), quiet);
  TmuxStreamRecorder rec;
  tool->SetStreamCallback(rec.Callback());
  Call(*tool, "start_interactive_terminal", {{"session_name", "blank"}});
  Call(*tool, "read_interactive_terminal", {{"session_name", "blank"}});
  EXPECT_TRUE(rec.OfType(kStreamEventTerminalAppend).empty());

  auto bash = Make();
  bash->SetStreamCallback(rec.Callback());
  Call(*bash, "start_interactive_terminal", {{"session_name", "same"}});
  Call(*bash, "send_interactive_terminal_message", {{"session_name", "same"}, {"message", "echo ready"}});
  ASSERT_TRUE(Shows(*bash, "same", "(?m)^ready$"));
  rec.Clear();
  Json first = Call(*bash, "read_interactive_terminal", {{"session_name", "same"}});
  Json second = Call(*bash, "read_interactive_terminal", {{"session_name", "same"}});
  EXPECT_EQ(first["content"], second["content"]);
  EXPECT_EQ(rec.OfType(kStreamEventTerminalAppend).size(), 0u) << "the wait streamed this screen already";
  Call(*bash, "send_interactive_terminal_message", {{"session_name", "same"}, {"message", "clear; echo two"}});
  ASSERT_TRUE(Shows(*bash, "same", "(?m)^two$"));
  Call(*bash, "read_interactive_terminal", {{"session_name", "same"}});
  Call(*bash, "read_interactive_terminal", {{"session_name", "same"}});
  auto appends = rec.OfType(kStreamEventTerminalAppend);
  std::string last = appends.empty() ? "" : appends.back().TerminalOutput;
  int withTwo = 0;
  for (const auto& ev : appends) withTwo += ev.TerminalOutput.find("\ntwo\n") != std::string::npos;
  EXPECT_EQ(withTwo, 1) << "one event for one screen, whatever the header";
}

TEST_F(TmuxSessionTest, MissingAndDeadSessionsCloseTheirStreamOnce) {
  auto tool = Make();
  TmuxStreamRecorder rec;
  tool->SetStreamCallback(rec.Callback());
  Json missing = Call(*tool, "read_interactive_terminal", {{"session_name", "ghost"}});
  EXPECT_EQ(missing, (Json{{"session_name", "ghost"},
                           {"session_exists", false},
                           {"is_running", false},
                           {"content", ""},
                           {"message", "Tmux session \"ghost\" does not exist"}}));
  Call(*tool, "read_interactive_terminal", {{"session_name", "ghost"}});
  EXPECT_EQ(rec.OfType(kStreamEventTerminalSummary).size(), 1u);

  rec.Clear();
  Call(*tool, "start_interactive_terminal", {{"session_name", "dead"}});
  ASSERT_FALSE(Tmux(tool->SocketName(), {"set-option", "-t", "=dead:", "remain-on-exit", "on"}).err.has_value());
  Call(*tool, "send_interactive_terminal_message", {{"session_name", "dead"}, {"message", "exit"}});
  ASSERT_TRUE(TmuxEventually(
      [&] { return Tmux(tool->SocketName(), {"list-panes", "-t", "=dead:", "-F", "#{pane_dead}"}).output == "1"; },
      10000ms));
  Json read = Call(*tool, "read_interactive_terminal", {{"session_name", "dead"}});
  EXPECT_EQ(read["session_exists"], true);
  EXPECT_EQ(read["is_running"], false);
  EXPECT_EQ(rec.OfType(kStreamEventTerminalSummary).size(), 1u);
  Call(*tool, "read_interactive_terminal", {{"session_name", "dead"}});
  EXPECT_EQ(rec.OfType(kStreamEventTerminalSummary).size(), 1u);
}

constexpr const char* kOwnerRootVar = "VORLAN_TMUX_OWNER_ROOT";
constexpr const char* kOwnerMarkerVar = "VORLAN_TMUX_OWNER_MARKER";

// The owner of TmuxOwnerKilled: starts a session on its tool set's private
// server, which daemonizes itself.
TEST(TmuxOwnerRole, DISABLED_Run) {
  const char* root = std::getenv(kOwnerRootVar);
  if (root == nullptr) GTEST_SKIP() << "a role of TmuxOwnerKilled";
  static auto tool = New(root, Options{});
  tool->SetPreferredShell("/bin/sh");
  auto made = tool->Exec("start_interactive_terminal", {{"session_name", "s"}, {"command", "exec sleep 680"}});
  if (!made) ::_exit(3);
  base::testing::ReportOwnerReady();
  ::pause();
}

constexpr const char* kShortRoleVar = "VORLAN_TMUX_SHORT_ROLE";
constexpr const char* kShortProgramVar = "VORLAN_TMUX_SHORT_PROGRAM";

// The owner of OwnerKilledEndsItsShortCommands: a short command that never
// ends, waited for on a thread as a tool call waits: tmux itself ("tmux"),
// or the login shell asked for its search path ("login").
TEST(TmuxShortOwnerRole, DISABLED_Run) {
  const char* role = std::getenv(kShortRoleVar);
  const char* program = std::getenv(kShortProgramVar);
  const char* root = std::getenv(kOwnerRootVar);
  if (role == nullptr || program == nullptr || root == nullptr) ::_exit(2);
  Options o;
  o.tmuxTimeout = std::chrono::hours(1);
  o.loginTimeout = std::chrono::hours(1);
  const bool tmux = std::string(role) == "tmux";
  if (tmux) o.tmuxProgram = program;
  static auto tool = New(root, o);
  if (!tmux) tool->SetPreferredShell(program);
  std::thread([tmux] {
    if (tmux) {
      (void)tool->Exec("send_interactive_terminal_keys", {{"session_name", "s"}, {"keys", "x"}});
    } else {
      (void)tool->resolvedPath();
    }
  }).detach();
  base::testing::ReportOwnerReady();
  ::pause();
}

// The engine killed with SIGKILL while a short command runs: the command
// goes with it, and what it left (in its group, in a new session, through a
// double fork) is ended by the next start.
TEST_F(TmuxSessionTest, OwnerKilledEndsItsShortCommands) {
  for (const std::string role : {"tmux", "login"}) {
    SCOPED_TRACE(role);
    const int first = role == "tmux" ? 640 : 650;
    const std::string program = Script("hang-" + role, "#!/bin/sh\n" + base::testing::DaemonizingScript(first) + "\n");
    const std::string marker = std::to_string(::getpid()) + "-short-" + role;
    auto owner = base::testing::StartOwner("TmuxShortOwnerRole.DISABLED_Run", {{kOwnerRootVar, root_},
                                                                               {kShortRoleVar, role},
                                                                               {kShortProgramVar, program},
                                                                               {kOwnerMarkerVar, marker},
                                                                               {"XDG_RUNTIME_DIR", dir_}});
    base::testing::ExpectRunProcessOwnerKilled(owner, kOwnerMarkerVar, marker, first, dir_);
  }
}

// The engine killed with SIGKILL: the tool set's tmux server, which left
// the engine's session, and what runs in its sessions end with it.
TEST_F(TmuxSessionTest, OwnerKilledEndsThePrivateServer) {
  const std::string marker = std::to_string(::getpid()) + "-tmux";
  auto owner = base::testing::StartOwner("TmuxOwnerRole.DISABLED_Run", {{kOwnerRootVar, root_},
                                                               {kOwnerMarkerVar, marker},
                                                               {"XDG_RUNTIME_DIR", dir_}});
  ASSERT_GT(owner.pid, 0);
  // The server is the one tmux process left once the client has returned.
  auto serverRuns = [](const std::vector<pid_t>& h) {
    for (pid_t pid : h) {
      const std::string cmdline = base::testing::ProcCmdline(pid);
      const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
      if (argv0 == "tmux" || argv0.ends_with("/tmux")) return true;
    }
    return false;
  };
  ASSERT_TRUE(serverRuns(base::testing::AwaitHolders(kOwnerMarkerVar, marker, serverRuns)));
  owner.Kill();
  const auto left = base::testing::AwaitNoHolders(kOwnerMarkerVar, marker);
  EXPECT_TRUE(left.empty()) << left.size() << " left";
}

}  // namespace
}  // namespace vorlan::tools::interactive_terminal
