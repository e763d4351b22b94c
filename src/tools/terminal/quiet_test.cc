// Silent and long-running commands: the stall nudge, the foreground yield and
// the nudge interrupt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tools/terminal/test_support.h"

namespace vorlan::tools::terminal {
namespace {

using namespace terminal_testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Steady = std::chrono::steady_clock;

// The 10 s of silence and the 15 s yield are on the tool's clock, moved by
// hand: each check below first waits until the loop in question has read the
// moved time.
TEST(QuietTest, SilentCommandGetsOneStallNudgeThatEndsTheForegroundWait) {
  TempDir root;
  auto provider = std::make_shared<FakeNudgeProvider>();
  NudgeRecorder nudges(provider);
  auto clock = std::make_shared<WatchedClock>();
  Options opts;
  opts.clock = clock;
  Tool tool(root.Str(), opts);
  tool.SetPreferredShell("/bin/bash");
  tool.SetNudgeCallback(nudges.Callback());
  tool.SetNudgeInterruptProvider(provider);

  Json r;
  std::atomic<bool> returned{false};
  std::jthread call([&] {
    r = Call(tool, "shell", {{"command", "sleep 30"}});
    returned = true;
  });
  const std::thread::id waiter = call.get_id();
  AdvanceOnExit unblock{clock};
  // The foreground wait listens for nudges from its start.
  ASSERT_TRUE(Eventually([&] { return provider->Subscribers() > 0; }, 30s));
  clock->Advance(10s - 1ms);
  // Two reads by the supervisor: a tick reads the time at most twice, so a
  // whole stall check has seen 9.999 s of silence.
  ASSERT_TRUE(clock->WaitForReads(waiter, clock->Reads(waiter, true) + 1, true));
  EXPECT_TRUE(nudges.Nudges().empty());
  EXPECT_FALSE(returned);
  clock->Advance(1ms);
  call.join();

  EXPECT_EQ(r["yielded_running"], true);
  EXPECT_EQ(r["interrupted"], true);
  EXPECT_EQ(r["interrupt_reason"], "nudge");
  EXPECT_EQ(r["detached"], true);
  EXPECT_EQ(r["detach_reason"], "nudge");
  EXPECT_EQ(r["command"], "sleep 30");
  EXPECT_THAT(r["message"].get<std::string>(), StartsWith("A nudge arrived"));
  EXPECT_EQ(r["status"], "quiet");
  EXPECT_EQ(r["is_quiet"], true);

  ASSERT_EQ(nudges.Nudges().size(), 1u);
  std::string nudge = nudges.Nudges()[0];
  EXPECT_THAT(nudge, StartsWith("The terminal output for session term_1 has not changed for 10 seconds."));
  EXPECT_THAT(nudge, HasSubstr("\n\n<Shell session=\"term_1\" exec=\"sleep 30\">\n(no output yet)\n</Shell>\n\n"));
  // Still the same quiet period: no second nudge. Once its nudge is out, the
  // supervisor no longer reads the time, so there is no tick to wait for.
  clock->Advance(1500ms);
  EXPECT_EQ(nudges.Nudges().size(), 1u);
  EXPECT_EQ(provider->Subscribers(), 0u);
}

TEST(QuietTest, SteadyOutputYieldsAfterFifteenSeconds) {
  TempDir root;
  NudgeRecorder nudges;
  StreamRecorder stream;
  auto clock = std::make_shared<WatchedClock>();
  Options opts;
  opts.clock = clock;
  Tool tool(root.Str(), opts);
  tool.SetPreferredShell("/bin/bash");
  tool.SetNudgeCallback(nudges.Callback());
  tool.SetStreamCallback(stream.Callback());

  // One line each time the test answers "go": output that never stops for
  // long on the clock, however slowly the machine runs. The test holds the
  // pipe's writing end throughout, so a read waits for its line and never
  // sees an end of file.
  const std::string fifo = root.Str() + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int goFd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(goFd, 0);
  Json r;
  std::atomic<bool> returned{false};
  std::jthread call([&] {
    r = Call(tool, "shell",
             {{"command", "exec 3< '" + fifo + "'; for i in $(seq 60); do echo $i; read -r _ <&3; done"}});
    returned = true;
  });
  const std::thread::id waiter = call.get_id();
  AdvanceOnExit unblock{clock};
  auto lines = [&](int n) {
    std::string want;
    for (int i = 1; i <= n; ++i) want += std::to_string(i) + "\r\n";
    return Eventually([&] { return stream.Appended().find(want) != std::string::npos; }, 30s);
  };
  auto go = [&] { ASSERT_EQ(::write(goFd, "go\n", 3), 3); };
  // 5 s between lines keeps every quiet spell under the 10 s stall.
  ASSERT_TRUE(lines(1));
  for (int n = 2; n <= 3; ++n) {
    clock->Advance(5s);
    go();
    ASSERT_TRUE(lines(n));
  }
  clock->Advance(5s - 1ms);
  // Three reads by the waiting call take in a whole pass of its loop.
  ASSERT_TRUE(clock->WaitForReads(waiter, clock->Reads(waiter) + 2));
  EXPECT_FALSE(returned);
  clock->Advance(1ms);
  call.join();

  EXPECT_EQ(r["yielded_running"], true);
  EXPECT_EQ(r["is_completed"], false);
  EXPECT_FALSE(r.contains("interrupted"));
  std::string msg = r["message"];
  EXPECT_THAT(msg, StartsWith("Last output:\n```text\n1\r\n2\r\n3\n```"));
  EXPECT_THAT(msg, HasSubstr("\n```\n\nCommand is still running after 15s."));
  EXPECT_THAT(msg, EndsWith("or terminate it with shell_kill."));
  EXPECT_EQ(r["status"], "running");
  EXPECT_TRUE(nudges.Nudges().empty());
  EXPECT_EQ(Call(tool, "shell_kill", {{"session_id", r["session_id"]}})["exit_code"], 137);
  ::close(goFd);
}

TEST(QuietTest, PendingNudgeEndsShellAndWaitAtTheirFirstPass) {
  TempDir root;
  auto provider = std::make_shared<FakeNudgeProvider>();
  // The stall nudge and the yield far off, so only the pending nudge can end
  // the shell early; the caps only tell it from them.
  Tool tool(root.Str(), Options{.foregroundYield = 300s, .stallAfter = 300s});
  tool.SetPreferredShell("/bin/bash");
  provider->Notify();
  tool.SetNudgeInterruptProvider(provider);

  auto t0 = Steady::now();
  Json r = Call(tool, "shell", {{"command", "sleep 600"}});
  EXPECT_LT(Steady::now() - t0, 60s);
  EXPECT_EQ(r["interrupt_reason"], "nudge");

  t0 = Steady::now();
  Json w = Call(tool, "wait", {{"ms", 600000}, {"session_id", nullptr}});
  EXPECT_LT(Steady::now() - t0, 60s);
  EXPECT_EQ(w["interrupted"], true);
  EXPECT_EQ(w["interrupt_reason"], "nudge");
  EXPECT_EQ(w["requested_ms"], 600000);
  EXPECT_FALSE(w.contains("session_id"));

  provider->ClearPending();
  w = Call(tool, "wait", {{"ms", 100}, {"session_id", nullptr}});
  EXPECT_EQ(w["interrupted"], false);
}

TEST(QuietTest, NudgeDuringForegroundWaitDetachesTheCommand) {
  TempDir root;
  auto provider = std::make_shared<FakeNudgeProvider>();
  StreamRecorder stream;
  // The tool's clock stands still, so neither the stall nudge nor the yield
  // can end the wait: only the test's nudge can.
  Options opts;
  opts.clock = std::make_shared<WatchedClock>();
  Tool tool(root.Str(), opts);
  tool.SetPreferredShell("/bin/bash");
  tool.SetNudgeInterruptProvider(provider);
  tool.SetStreamCallback(stream.Callback());
  std::thread notifier([&] {
    // The nudge comes once the wait listens and the command's line is out.
    Eventually([&] { return provider->Subscribers() > 0 && stream.Appended().find("started") != std::string::npos; },
               30s);
    provider->Notify();
  });
  Json r = Call(tool, "shell", {{"command", "echo started; sleep 30"}});
  notifier.join();
  EXPECT_EQ(r["yielded_running"], true);
  EXPECT_EQ(r["interrupted"], true);
  EXPECT_EQ(r["detached"], true);
  EXPECT_EQ(r["interrupt_reason"], "nudge");
  EXPECT_EQ(r["detach_reason"], "nudge");
  EXPECT_THAT(r["message"].get<std::string>(),
              StartsWith("Last output:\n```text\nstarted\n```\n\nA nudge arrived"));
  // The session goes on running in the background.
  EXPECT_EQ(Call(tool, "shell_read", {{"session_id", "term_1"}})["is_running"], true);
}

TEST(QuietTest, EachQuietPeriodNudgesOnce) {
  TempDir root;
  Options opts;
  opts.stallAfter = 300ms;
  opts.monitorTick = 50ms;
  NudgeRecorder nudges;
  Tool tool(root.Str(), opts);
  tool.SetPreferredShell("/bin/bash");
  tool.SetNudgeCallback(nudges.Callback());

  Call(tool, "shell", {{"command", "sleep 20"}, {"run_in_background", true}});
  ASSERT_TRUE(nudges.WaitForCount(1, 2s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(nudges.Nudges().size(), 1u);

  // Input written by the model starts a new quiet period (its echo is output, too).
  Call(tool, "shell_tty_input", {{"session_id", "term_1"}, {"input", "hi"}, {"send_enter", true}});
  ASSERT_TRUE(nudges.WaitForCount(2, 2s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(nudges.Nudges().size(), 2u);
  EXPECT_THAT(nudges.Nudges()[1], HasSubstr("<Shell session=\"term_1\" exec=\"sleep 20\">\nhi&#xD;&#xA;\n</Shell>"));
}

}  // namespace
}  // namespace vorlan::tools::terminal
