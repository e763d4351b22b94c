/*
 * Drives an application's run event loop with scripted runs and checks what the window receives. A
 * test queues runs on the scripted runner, starts one, hands the runtime to the application, and
 * waits for the runtime's streaming flag to drop before it reads the recorded events. Starting the
 * run first matters: the runner answers a wait without a run as an ended one. The relay works on
 * another task, so the runner's state, the trace lines and the streaming flag are each read under
 * a mutex. The last test restarts runs from inside the finished event, to check that no run is
 * lost, doubled or reordered.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/runtime/fake_runner_test_support.h"
#include "desktop/shell/recording_shell.h"
#include "testing/eventually.h"

namespace vorlan::desktop::app {
namespace {

using namespace std::chrono_literals;

// A runner whose runs are scripted: Start makes a new run of the given
// events (and an optional wait error at its end); WaitForEvent hands them
// out in order and blocks while a run is open but empty. Like the agent
// runner, the running flag drops before the end of a run is seen.
class ScriptedRunner : public RecordingRunner {
 public:
  // A run that is not open ends once its events are drained. Its error, if set, comes from the
  // wait after the last event, not together with it.
  struct Run {
    std::deque<bridge::DesktopEvent> events;
    std::optional<std::string> error;
    bool open = false;  // more may come; Close ends it
  };
  void Queue(Run run) {
    std::lock_guard l(mu_);
    scripted_.push_back(std::move(run));
  }
  // Makes a fresh Run object rather than refilling the old one, so a waiter still on the previous
  // run keeps its own. With nothing queued the new run is empty and closed, and its first wait
  // ends it.
  base::Result<void> Start(const std::string&, const std::vector<std::string>&, const bridge::Mode&) override {
    std::lock_guard l(mu_);
    current_ = std::make_shared<Run>();
    if (!scripted_.empty()) {
      *current_ = std::move(scripted_.front());
      scripted_.pop_front();
    }
    running_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  // Ends the current run only. Events still queued in it are handed out first, because
  // WaitForEvent looks at the events before it looks at the end.
  void Close() {
    std::lock_guard l(mu_);
    if (current_) current_->open = false;
    cv_.notify_all();
  }
  bool IsRunning() override {
    std::lock_guard l(mu_);
    return running_;
  }
  base::Result<std::optional<bridge::DesktopEvent>> WaitForEvent() override {
    std::unique_lock l(mu_);
    // Keeps a share of the run seen at entry: a Start during the wait replaces current_, and the
    // wait must go on with the run it began on.
    auto run = current_;
    if (!run) return std::optional<bridge::DesktopEvent>();
    cv_.wait(l, [&] { return !run->events.empty() || !run->open; });
    if (!run->events.empty()) {
      auto ev = std::move(run->events.front());
      run->events.pop_front();
      return std::optional<bridge::DesktopEvent>(std::move(ev));
    }
    // Only the current run may clear the flag. If Start has already put a new run in place, the
    // end of the old one must not make the new one look stopped.
    if (run == current_) running_ = false;
    if (run->error) return base::Fail(base::Error(*run->error));
    return std::optional<bridge::DesktopEvent>();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Run> scripted_;
  std::shared_ptr<Run> current_;
  bool running_ = false;
};

// The recording shell with a hook on every emitted event.
class HookShell : public shell::RecordingShell {
 public:
  // Called on the emitting thread after the event is recorded, so a hook may start the next run
  // there and the recorded order still holds.
  std::function<void(const std::string&, const base::OrderedJson&)> onEvent;
  void EmitEvent(const std::string& name, const base::OrderedJson& payload) override {
    RecordingShell::EmitEvent(name, payload);
    if (onEvent) onEvent(name, payload);
  }
};

bridge::DesktopEvent Ev(const std::string& type, const std::string& text = "") {
  bridge::DesktopEvent ev;
  ev.Type = type;
  ev.TextDelta = text;
  return ev;
}

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<HookShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
    app_->splitPaneLog = [this](const std::string& line) {
      std::lock_guard l(mu_);
      pane_.push_back(line);
    };
    runner_ = std::make_shared<ScriptedRunner>();
    rt_ = std::make_shared<threadRuntime>();
    rt_->threadID = "desktop_abc";
    rt_->workspaceID = "ws_1";
    rt_->runner = runner_;
  }
  // The hook goes first, since it refers to locals of a test that is over. Close then lets an open
  // run end; otherwise the relay would stay blocked in WaitForEvent and the join would not return.
  void TearDown() override {
    shell_->onEvent = nullptr;
    runner_->Close();
    app_.reset();  // joins the relay tasks
  }
  bool Streaming() {
    std::lock_guard l(rt_->streamMu);
    return rt_->streaming;
  }
  bool WaitIdle() {
    return vorlan::testing::Eventually([&] { return !Streaming(); });
  }
  // Keeps only the two event names under test, in recorded order, so other events the application
  // emits don't disturb the counts.
  std::vector<shell::RecordingShell::Event> AgentEvents() {
    std::vector<shell::RecordingShell::Event> out;
    for (auto& e : shell_->Events()) {
      if (e.name == events::kAgentEvent || e.name == events::kAgentFinished) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<HookShell> shell_;
  std::unique_ptr<App> app_;
  std::shared_ptr<ScriptedRunner> runner_;
  std::shared_ptr<threadRuntime> rt_;
  // Guards pane_, which the trace callback fills while the relay runs.
  std::mutex mu_;
  std::vector<std::string> pane_;
};

TEST_F(EventLoopTest, EventsInRunnerOrderThenFinishedLast) {
  ScriptedRunner::Run run;
  run.events = {Ev("text_delta", "a"), Ev("tool_call_start"), Ev("reasoning_start"), Ev("text_delta", "b"),
                Ev("plan_updated")};
  run.events[1].ToolCallID = "call_1";
  run.events[1].EventSeq = 7;
  runner_->Queue(std::move(run));
  ASSERT_TRUE(runner_->Start("p", {}, "manual").has_value());
  app_->startEventLoopForRuntime(rt_);
  ASSERT_TRUE(WaitIdle());

  auto evs = AgentEvents();
  // Five scripted events and the finished event.
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(evs[0].payload["text_delta"], "a");
  EXPECT_EQ(evs[1].payload["type"], "tool_call_start");
  EXPECT_EQ(evs[2].payload["reasoning_source"], "fallback");  // presented
  EXPECT_EQ(evs[3].payload["text_delta"], "b");
  EXPECT_EQ(evs[5].name, events::kAgentFinished);
  // Compares the whole text, which fixes the key order and shows that a normal end carries no
  // error key.
  EXPECT_EQ(evs[5].payload.dump(), R"({"thread_id":"desktop_abc","workspace_id":"ws_1"})");

  std::lock_guard l(mu_);
  int traced_deltas = 0, emit_lines = 0;
  for (const auto& line : pane_) {
    traced_deltas += line.find("type=\"text_delta\"") != std::string::npos;
    emit_lines += line.rfind("event_emit", 0) == 0;
  }
  EXPECT_EQ(traced_deltas, 0);
  // Of the five events the two text deltas are not traced, which leaves tool_call_start,
  // reasoning_start and plan_updated.
  EXPECT_EQ(emit_lines, 3);
  EXPECT_NE(std::find(pane_.begin(), pane_.end(),
                      "event_emit seq=7 type=\"tool_call_start\" runtime_thread=\"desktop_abc\" event_thread=\"\" "
                      "runtime_workspace=\"ws_1\" event_workspace=\"\" tool_call_id=\"call_1\" terminal_stream_id=\"\""),
            pane_.end());
  EXPECT_EQ(pane_.back(), "event_finished runtime_thread=\"desktop_abc\" runtime_workspace=\"ws_1\" err=\"\"");
  bool plan_logged = false;
  for (const auto& log : shell_->Logs()) {
    plan_logged |= log.message.find("[desktop-ui] stream-event type=plan_updated thread_id=desktop_abc") == 0;
  }
  EXPECT_TRUE(plan_logged);
}

TEST_F(EventLoopTest, AFirstWaitThatEndsGivesOnlyFinished) {
  // Nothing was queued, so this run is empty and closed and the relay's first wait already ends
  // it.
  runner_->Start("p", {}, "manual");
  app_->startEventLoopForRuntime(rt_);
  ASSERT_TRUE(WaitIdle());
  auto evs = AgentEvents();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].name, events::kAgentFinished);
  EXPECT_FALSE(evs[0].payload.contains("error"));
}

// The run's failure reaches the window once, in "agent:finished"; an
// engine "error" event is shown only when the run goes on after it or ends
// without failing.
TEST_F(EventLoopTest, ARunsFailureReachesTheWindowOnceInFinished) {
  struct Case {
    const char* name;
    std::vector<bridge::DesktopEvent> events;
    std::optional<std::string> error;
    std::vector<std::string> want;  // the window's event types, then "finished" or "finished:<error>"
  };
  auto err = [](const std::string& text) {
    bridge::DesktopEvent ev = Ev("error");
    ev.Error = text;
    return ev;
  };
  const std::vector<Case> cases = {
      {"wait error", {Ev("text_delta", "x")}, "stream broke", {"text_delta", "finished:stream broke"}},
      {"engine error before the failure", {Ev("text_delta", "x"), err("server_error")}, "turn 1: server_error",
       {"text_delta", "finished:turn 1: server_error"}},
      {"engine error then a retry", {err("server_error"), Ev("rate_limit_retrying"), Ev("text_delta", "y")},
       std::nullopt, {"error", "rate_limit_retrying", "text_delta", "finished"}},
      {"engine error at a clean end", {Ev("text_delta", "x"), err("checkpoint: locked")}, std::nullopt,
       {"text_delta", "error", "finished"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner::Run run;
    run.events.assign(c.events.begin(), c.events.end());
    run.error = c.error;
    runner_->Queue(std::move(run));
    // The shell keeps the events of every case, so this case's events begin at this index.
    // WaitIdle at the end of the previous case ensures that none of its events arrive later.
    const size_t before = AgentEvents().size();
    runner_->Start("p", {}, "manual");
    app_->startEventLoopForRuntime(rt_);
    ASSERT_TRUE(WaitIdle());
    auto evs = AgentEvents();
    std::vector<std::string> got;
    for (size_t i = before; i < evs.size(); ++i) {
      if (evs[i].name == events::kAgentFinished) {
        got.push_back(evs[i].payload.contains("error") ? "finished:" + evs[i].payload["error"].get<std::string>()
                                                        : "finished");
      } else {
        got.push_back(evs[i].payload.value("type", ""));
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(EventLoopTest, TwoStartsGiveOneTaskAndNoRuntimeOrRunnerGivesNone) {
  ScriptedRunner::Run run;
  // Held open so that the relay blocks after "x" and is still going when the second start comes. A
  // closed run could be over before that call.
  run.open = true;
  run.events = {Ev("text_delta", "x")};
  runner_->Queue(std::move(run));
  runner_->Start("p", {}, "manual");
  app_->startEventLoopForRuntime(rt_);
  app_->startEventLoopForRuntime(rt_);
  runner_->Close();
  ASSERT_TRUE(WaitIdle());
  auto evs = AgentEvents();
  // The second call found the relay going and was handed to it: it relays
  // once more, finding the run over at once.
  int finished = 0;
  for (auto& e : evs) finished += e.name == events::kAgentFinished;
  EXPECT_LE(finished, 2);
  EXPECT_EQ(evs.front().payload["text_delta"], "x");

  app_->startEventLoopForRuntime(nullptr);
  auto bare = std::make_shared<threadRuntime>();
  app_->startEventLoopForRuntime(bare);
  // Read without streamMu: a runtime without a runner gets no relay task, so no other thread
  // touches it.
  EXPECT_FALSE(bare->streaming);
}

TEST_F(EventLoopTest, RunsStartedFromInsideFinishedEachGetTheirEventsAfterIt) {
  constexpr int kRounds = 200;
  constexpr int kEvents = 3;
  // All scripts are queued before the first start, so each Start takes the next one and round r
  // carries the texts "r<r>-e0" to "r<r>-e2".
  for (int r = 0; r < kRounds; ++r) {
    ScriptedRunner::Run run;
    for (int i = 0; i < kEvents; ++i) run.events.push_back(Ev("text_delta", fmt::format("r{}-e{}", r, i)));
    runner_->Queue(std::move(run));
  }
  std::mutex starters_mu;
  std::vector<std::thread> starters;
  std::atomic<int> finished{0};
  shell_->onEvent = [&](const std::string& name, const base::OrderedJson&) {
    if (name != events::kAgentFinished) return;
    // Counts this end too, as fetch_add returns the old value. The ends 1 to 199 each start one
    // run and the 200th starts none, which with the first start makes 200 runs.
    int n = finished.fetch_add(1) + 1;
    if (n >= kRounds) return;
    auto start = [this] {
      runner_->Start("next", {}, "manual");
      app_->startEventLoopForRuntime(rt_);
    };
    if (n % 2 == 0) {
      start();  // from inside the relay, as a send answering the end would
    } else {
      std::lock_guard l(starters_mu);
      starters.emplace_back(start);  // from another task, racing the flag
    }
  };
  runner_->Start("first", {}, "manual");
  app_->startEventLoopForRuntime(rt_);
  // The result is not asserted here: returning early would destroy threads that are not yet
  // joined, which terminates the program. The count is asserted after the joins.
  vorlan::testing::Eventually([&] { return finished.load() >= kRounds; });
  {
    std::lock_guard l(starters_mu);
    for (auto& t : starters) t.join();
  }
  // The count reaches its goal inside the last finished event, while the relay task is still on
  // its way out.
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(finished.load(), kRounds);

  auto evs = AgentEvents();
  // 200 rounds of three events and one finished event, 800 in all. A lost run or a second finished
  // event for one run changes this number.
  ASSERT_EQ(evs.size(), static_cast<size_t>(kRounds * (kEvents + 1)));
  size_t k = 0;
  // k walks the whole record once, so an event of round r+1 that came before the finished event of
  // round r would fail here.
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kEvents; ++i, ++k) {
      ASSERT_EQ(evs[k].name, events::kAgentEvent) << "round " << r;
      ASSERT_EQ(evs[k].payload["text_delta"], fmt::format("r{}-e{}", r, i));
    }
    ASSERT_EQ(evs[k++].name, events::kAgentFinished) << "round " << r;
  }
}

}  // namespace
}  // namespace vorlan::desktop::app
