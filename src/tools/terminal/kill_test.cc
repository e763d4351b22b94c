// Ending sessions: shell_kill, Close and cancellation reach the whole process
// group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/terminal/test_support.h"

namespace vorlan::tools::terminal {
namespace {

using namespace terminal_testing;
using Steady = std::chrono::steady_clock;

class KillTest : public ::testing::Test {
 protected:
  KillTest() : tool_(root_.Str()) { tool_.SetPreferredShell("/bin/bash"); }
  TempDir root_;
  Tool tool_;
};

TEST_F(KillTest, KillTakesBackgroundJobsAlong) {
  Json r = Call(tool_, "shell",
               {{"command", "sleep 100 & nohup sleep 200 >/dev/null 2>&1 & sleep 300"},
                {"run_in_background", true}});
  std::string id = r["session_id"];
  pid_t sid = SessionPid(tool_, id);
  ASSERT_GT(sid, 0);
  ASSERT_TRUE(Eventually([&] { return ProcessesInSession(sid).size() >= 4; }, 3s));

  Json k = Call(tool_, "shell_kill", {{"session_id", id}});
  EXPECT_EQ(k, (Json{{"session_id", id}, {"killed", true}, {"exit_code", 137}}));
  EXPECT_TRUE(Eventually([&] { return LiveProcessesInSession(sid).empty(); }, 3s))
      << [&] {
           std::string left;
           for (pid_t p : LiveProcessesInSession(sid)) left += ReadProcFile(p, "stat") + "\n";
           return left;
         }();
  // The leader is ours to reap; orphaned members are init's.
  EXPECT_TRUE(Eventually([&] { return ReadProcFile(sid, "stat").empty(); }, 1s));

  auto again = TryCall(tool_, "kill_terminal", {{"session_id", id}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "session not found: " + id);
  auto read = TryCall(tool_, "shell_read", {{"session_id", id}});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "session not found: " + id);
}

// Processes that leave the command's process group (setsid, a double fork)
// or ignore the hang-up are the session's all the same: the session's end
// ends them, whether the command still runs or has already finished.
TEST_F(KillTest, TheSessionsEndReachesWhatLeftItsGroup) {
  const std::string daemons =
      "setsid sh -c 'echo $$ > setsid.pid; exec sleep 600' </dev/null >/dev/null 2>&1 & "
      "(trap '' HUP; sh -c 'echo $$ > double.pid; exec sleep 601' </dev/null >/dev/null 2>&1 &) ; "
      "nohup sh -c 'echo $$ > nohup.pid; exec sleep 602' >/dev/null 2>&1 & "
      "until [ -s setsid.pid ] && [ -s double.pid ] && [ -s nohup.pid ]; do sleep 0.01; done; ";
  struct Case {
    const char* name;
    std::string command;
    bool background;
  } cases[] = {
      {"ended while its command runs", daemons + "sleep 300", true},
      {"ended after its command finished", daemons + "true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"setsid.pid", "double.pid", "nohup.pid"}) std::filesystem::remove(root_.Str() + "/" + f);
    Json r = Call(tool_, "shell", {{"command", c.command}, {"run_in_background", c.background}});
    std::string id = r["session_id"];
    std::vector<pid_t> pids;
    for (const char* f : {"setsid.pid", "double.pid", "nohup.pid"}) {
      const std::string path = root_.Str() + "/" + f;
      ASSERT_TRUE(Eventually([&] {
        std::ifstream in(path);
        pid_t pid = 0;
        in >> pid;
        if (pid <= 0) return false;
        pids.push_back(pid);
        return true;
      }, 10s)) << f;
    }
    for (pid_t pid : pids) EXPECT_FALSE(ReadProcFile(pid, "stat").empty()) << "started: " << pid;
    Call(tool_, "shell_kill", {{"session_id", id}});
    for (pid_t pid : pids) {
      EXPECT_TRUE(Eventually([&] {
        const std::string stat = ReadProcFile(pid, "stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
      }, 10s)) << "still running: " << pid;
    }
  }
}

TEST_F(KillTest, KillingACompletedSessionAnswersItsRealExitCode) {
  Json r = Call(tool_, "shell", {{"command", "exit 4"}});
  ASSERT_EQ(r["exit_code"], 4);
  pid_t sid = SessionPid(tool_, r["session_id"]);
  EXPECT_EQ(Call(tool_, "shell_kill", {{"session_id", r["session_id"]}})["exit_code"], 4);
  // The leader is reaped as well, so nothing of the session is left.
  EXPECT_TRUE(Eventually([&] { return ReadProcFile(sid, "stat").empty(); }, 2s));
}

TEST_F(KillTest, CloseEndsEverySession) {
  std::vector<pid_t> sids;
  for (const char* cmd : {"sleep 100", "sleep 101 & sleep 102", "exit 0"}) {
    Json r = Call(tool_, "shell", {{"command", cmd}, {"run_in_background", true}});
    sids.push_back(SessionPid(tool_, r["session_id"]));
  }
  std::this_thread::sleep_for(200ms);
  tool_.Close();
  // Ended by the time Close returns, not on their way out: the caller (a
  // run that ended, a program about to exit) says they were stopped.
  for (pid_t sid : sids) {
    EXPECT_THAT(LiveProcessesInSession(sid), ::testing::IsEmpty()) << sid;
    EXPECT_TRUE(Eventually([&] { return ReadProcFile(sid, "stat").empty(); }, 1s)) << sid;
  }
  EXPECT_EQ(tool_.lookupSession("term_1"), nullptr);
  // The tool stays usable; ids go on counting.
  EXPECT_EQ(Call(tool_, "shell", {{"command", "true"}})["session_id"], "term_4");
}

TEST_F(KillTest, CancellationInterruptsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  tool_.SetContext(ctx);
  Json r = Call(tool_, "shell", {{"command", "sleep 100"}, {"run_in_background", true}});
  auto s = tool_.lookupSession(r["session_id"]);
  auto t0 = Steady::now();
  cancel();
  // Far below the 100 s sleep: the caps only tell the interrupt from it.
  ASSERT_TRUE(s->completedCh.WaitFor(60s));
  EXPECT_LT(Steady::now() - t0, 20s);

  auto refused = TryCall(tool_, "shell", {{"command", "true"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(base::kCanceled)) << refused.error().Message();
}

TEST_F(KillTest, CancellationKillsWhatIgnoresInterruptsAfterTheGrace) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  tool_.SetContext(ctx);
  std::string pending;
  base::Result<Json> result;
  Steady::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(700ms);
    cancelledAt = Steady::now();
    cancel();
  });
  result = TryCall(tool_, "shell", {{"command", "trap '' INT; sleep 100"}});
  auto ended = Steady::now();
  canceller.join();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ((*result)["is_completed"], true);
  EXPECT_EQ((*result)["exit_code"], -1);
  auto took = ended - cancelledAt;
  EXPECT_GE(took, 1800ms);
  // Far below the 100 s sleep: the cap only tells the kill from a wait.
  EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace vorlan::tools::terminal
