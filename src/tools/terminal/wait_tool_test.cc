// The "wait" tool: timer, session completion, nudges and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/terminal/test_support.h"

namespace vorlan::tools::terminal {
namespace {

using namespace terminal_testing;
using Steady = std::chrono::steady_clock;

// root_ is declared before tool_ because the tool is built from its path. Members are destroyed in
// reverse order, so the directory also outlives the tool.
class WaitToolTest : public ::testing::Test {
 protected:
  WaitToolTest() : tool_(root_.Str()) { tool_.SetPreferredShell("/bin/bash"); }
  TempDir root_;
  Tool tool_;
};

TEST_F(WaitToolTest, TimerWithoutSession) {
  auto t0 = Steady::now();
  Json r = Call(tool_, "wait", {{"ms", 500}, {"session_id", nullptr}});
  auto took = Steady::now() - t0;
  // waited_ms can be compared exactly because an expired timer reports the requested time, not the
  // measured one.
  EXPECT_EQ(r, (Json{{"requested_ms", 500}, {"waited_ms", 500}, {"interrupted", false}}));
  EXPECT_GE(took, 500ms);
  // Bounds only an overrun far past the request.
  EXPECT_LT(took, 10s);

  // Blank ids count as none; model numbers arrive as doubles.
  r = Call(tool_, "wait", {{"ms", 20.0}, {"session_id", "   "}});
  // The whole object is compared, so this also shows that a blank id adds no session_id to the
  // result.
  EXPECT_EQ(r, (Json{{"requested_ms", 20}, {"waited_ms", 20}, {"interrupted", false}}));
}

// The padded id comes back trimmed in the message. A missing ms fails while the arguments are
// decoded, before the range check and the session lookup.
TEST_F(WaitToolTest, BadArguments) {
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"ms", -1}}, "ms must be non-negative"},
      {{{"ms", 10}, {"session_id", "term_9"}}, "session not found: term_9"},
      {{{"ms", 10}, {"session_id", " term_9 "}}, "session not found: term_9"},
      {Json::object(), "missing required args: ms"},
  };
  for (const auto& c : cases) {
    auto r = TryCall(tool_, "wait", c.args);
    ASSERT_FALSE(r.has_value()) << c.args.dump();
    EXPECT_EQ(r.error().Message(), c.error) << c.args.dump();
  }
}

TEST_F(WaitToolTest, SessionCompletionEndsALongWait) {
  // Running in the background makes the shell call return with a session id while the command
  // still runs, which leaves the wait something to be interrupted by.
  Json bg = Call(tool_, "shell", {{"command", "sleep 1; exit 5"}, {"run_in_background", true}});
  std::string id = bg["session_id"];
  Json r = Call(tool_, "wait", {{"ms", 60000}, {"session_id", id}});
  EXPECT_EQ(r["interrupted"], true);
  EXPECT_EQ(r["interrupt_reason"], "terminal_completed");
  EXPECT_EQ(r["requested_ms"], 60000);
  // The login shell's start-up comes on top of the second.
  EXPECT_GT(r["waited_ms"].get<int64_t>(), 100);
  EXPECT_LT(r["waited_ms"].get<int64_t>(), 30000) << "far below the 60 s asked for";
  EXPECT_EQ(r["session_id"], id);
  EXPECT_EQ(r["is_completed"], true);
  // The code comes from "exit 5", so the wait passes on the command's own exit status.
  EXPECT_EQ(r["exit_code"], 5);
  EXPECT_EQ(r["status"], "completed");

  // Already completed: at once.
  auto t0 = Steady::now();
  // Completion stays visible after the first wait has reported it, so a second wait on the same
  // session finds it on its first pass.
  r = Call(tool_, "wait", {{"ms", 60000}, {"session_id", id}});
  EXPECT_LT(Steady::now() - t0, 20s) << "far below the 60 s asked for";
  EXPECT_EQ(r["interrupt_reason"], "terminal_completed");
}

TEST_F(WaitToolTest, NudgeEndsTheWaitWithSessionStatus) {
  auto provider = std::make_shared<FakeNudgeProvider>();
  tool_.SetNudgeInterruptProvider(provider);
  Json bg = Call(tool_, "shell", {{"command", "sleep 30"}, {"run_in_background", true}});
  std::thread notifier([&] {
    // Notifies after the wait has subscribed, so the nudge arrives through the subscription and
    // not as one already pending. The extra 200 ms lets the wait settle into its poll.
    Eventually([&] { return provider->Subscribers() > 0; }, 5s);
    std::this_thread::sleep_for(200ms);
    provider->Notify();
  });
  Json r = Call(tool_, "wait", {{"ms", 60000}, {"session_id", bg["session_id"]}});
  notifier.join();
  EXPECT_EQ(r["interrupt_reason"], "nudge");
  // The command sleeps for 30 s, so the session is still running when the nudge comes. An exit
  // code is added for completed sessions alone, hence its absence below.
  EXPECT_EQ(r["is_completed"], false);
  EXPECT_FALSE(r.contains("exit_code"));
  EXPECT_EQ(r["is_running"], true);
  EXPECT_LT(r["waited_ms"].get<int64_t>(), 20000) << "far below the 60 s asked for";
  // The wait must end its subscription on the way out; one left behind would still be counted
  // here.
  EXPECT_EQ(provider->Subscribers(), 0u);
}

TEST_F(WaitToolTest, CancellationFailsTheWait) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  tool_.SetContext(ctx);
  // The init-capture gives the thread its own copy of cancel. Should the cancellation come before
  // the wait starts, the result is the same, since the loop checks the context before it polls.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto t0 = Steady::now();
  auto r = TryCall(tool_, "wait", {{"ms", 60000}, {"session_id", nullptr}});
  canceller.join();
  EXPECT_LT(Steady::now() - t0, 20s) << "far below the 60 s asked for";
  // Cancellation is an error, unlike a nudge or a completion, which return a result marked as
  // interrupted.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_EQ(r.error().Message(), "context canceled");
}

}  // namespace
}  // namespace vorlan::tools::terminal
