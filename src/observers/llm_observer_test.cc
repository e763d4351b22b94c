#include "observers/llm_observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace vorlan::observers {
namespace {

using namespace std::chrono_literals;

// Answers each side run with the next scripted verdict (none when the
// script is empty); a run may be held until released.
class GatedObserverWork : public ObserverWork {
 public:
  std::string CurrentModel() const override { return "agent-model"; }
  std::optional<ObserverVerdict> RunObserverAgent(const base::Context& ctx, const std::string& name,
                                                  const std::string& promptID, const std::string& model,
                                                  const std::string& prompt) const override {
    std::unique_lock lock(mu_);
    runs_.push_back({name, promptID, model, prompt});
    cv_.notify_all();
    while (hold_ && !ctx.IsDone()) cv_.wait_for(lock, 5ms);
    if (ctx.IsDone() || verdicts_.empty()) return std::nullopt;  // a cut run records nothing
    ObserverVerdict v = verdicts_.front();
    verdicts_.pop_front();
    return v;
  }

  void Script(std::string action, std::string message) {
    std::lock_guard lock(mu_);
    verdicts_.push_back({std::move(action), std::move(message)});
  }
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  bool WaitForRuns(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return runs_.size() >= n; });
  }
  std::size_t Runs() const {
    std::lock_guard lock(mu_);
    return runs_.size();
  }
  std::vector<std::string> Run(std::size_t i) const {
    std::lock_guard lock(mu_);
    return runs_.at(i);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::vector<std::string>> runs_;  // guarded by mu_
  mutable std::deque<ObserverVerdict> verdicts_;        // guarded by mu_
  bool hold_ = false;                                   // guarded by mu_
};

LLMObserverConfig ToolObserverConfig(int interval, std::string model = "") {
  LLMObserverConfig cfg;
  cfg.Name = "tool-observer";
  cfg.PromptID = "observerOrchestrator";
  cfg.Triggers = {Trigger::kToolResult};
  cfg.ToolResultInterval = interval;
  cfg.Model = std::move(model);
  return cfg;
}

TEST(LLMObserverTest, ABackgroundVerdictComesOutAtTheNextCallOfTheObserver) {
  auto work = std::make_shared<GatedObserverWork>();
  Registry registry;
  auto o = std::make_shared<LLMObserver>(ToolObserverConfig(5), work);
  registry.Register(o);
  const auto ctx = base::Context::Background();
  work->Script("kill", "stuck");
  work->Script("intervene", "look at the failing test");
  work->Hold(true);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(registry.Notify(ctx, Trigger::kToolResult, {}).Acting());
  EXPECT_EQ(work->Runs(), 0u);
  EXPECT_FALSE(registry.Notify(ctx, Trigger::kToolResult, {}).Acting());  // the 5th starts one
  ASSERT_TRUE(work->WaitForRuns(1));
  EXPECT_EQ(work->Run(0)[0], "tool-observer");
  EXPECT_EQ(work->Run(0)[1], "observerOrchestrator");
  EXPECT_EQ(work->Run(0)[2], "agent-model");  // no model configured: the agent's
  work->Hold(false);
  ASSERT_TRUE(o->WaitIdle(10s));
  for (int i = 6; i <= 9; ++i) EXPECT_FALSE(registry.Notify(ctx, Trigger::kToolResult, {}).Acting());
  Action a = registry.Notify(ctx, Trigger::kToolResult, {});  // the 10th hands it out, starting nothing
  EXPECT_TRUE(a.Kill);
  EXPECT_EQ(a.KillReason, "stuck");
  EXPECT_EQ(work->Runs(), 1u);
  for (int i = 11; i <= 15; ++i) registry.Notify(ctx, Trigger::kToolResult, {});
  ASSERT_TRUE(work->WaitForRuns(2));  // the 15th starts the next
  ASSERT_TRUE(o->WaitIdle(10s));
  EXPECT_EQ(o->DrainPending()->InjectPrompt, "look at the failing test");
}

TEST(LLMObserverTest, AwaitInflightReturnsWhenTheEvaluationEnds) {
  auto work = std::make_shared<GatedObserverWork>();
  LLMObserver o(ToolObserverConfig(1), work);
  const auto ctx = base::Context::Background();
  work->Script("intervene", "run the linter");
  work->Hold(true);
  EXPECT_FALSE(o.Observe(ctx, Trigger::kToolResult, {}).Acting());
  ASSERT_TRUE(work->WaitForRuns(1));
  EXPECT_FALSE(o.Observe(ctx, Trigger::kToolResult, {}).Acting());  // in flight: zero, no second run
  EXPECT_FALSE(o.AwaitInflight(50ms).has_value());                 // gave up, nothing pending
  work->Hold(false);
  auto got = o.AwaitInflight(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->InjectPrompt, "run the linter");
  EXPECT_FALSE(o.DrainPending().has_value());
  EXPECT_EQ(work->Runs(), 1u);
  // An evaluation without a verdict leaves nothing to await.
  o.Observe(ctx, Trigger::kToolResult, {});
  EXPECT_FALSE(o.AwaitInflight(10s).has_value());
}

TEST(LLMObserverTest, ConversationEndWaitsAndIsCutAtTheLimit) {
  auto work = std::make_shared<GatedObserverWork>();
  LLMObserverConfig cfg = ToolObserverConfig(0, "observer-model");
  cfg.Triggers = {Trigger::kConversationEnd};
  LLMObserver o(cfg, work);
  work->Script("ready_for_qa", "all green");
  Action a = o.Observe(base::Context::Background(), Trigger::kConversationEnd, {});
  EXPECT_TRUE(a.ReadyForQA);
  EXPECT_EQ(a.QASummary, "all green");
  EXPECT_EQ(work->Run(0)[2], "observer-model");

  // A hanging run ends at the 60 s limit, on the caller's clock, with the
  // zero action; until then the caller waits.
  auto clock = std::make_shared<base::FakeClock>();
  const auto ctx = base::Context::Background(clock);
  work->Hold(true);
  work->Script("kill", "too late");
  std::atomic<bool> returned{false};
  Action late;
  std::thread caller([&] {
    late = o.Observe(ctx, Trigger::kConversationEnd, {});
    returned = true;
  });
  ASSERT_TRUE(work->WaitForRuns(2));
  ASSERT_TRUE(clock->WaitForTimers(1, 10s));
  clock->Advance(59s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  clock->Advance(1s);
  caller.join();
  EXPECT_FALSE(late.Acting());
  work->Hold(false);
}

TEST(LLMObserverTest, TheDrainWaitsForTheVerdictBeingWorkedOut) {
  auto work = std::make_shared<GatedObserverWork>();
  Registry registry;
  auto o = std::make_shared<LLMObserver>(ToolObserverConfig(5), work);
  registry.Register(o);
  const auto ctx = base::Context::Background();
  work->Script("kill", "looping on the same test");
  work->Hold(true);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(registry.Notify(ctx, Trigger::kToolResult, {}).Acting());
  ASSERT_TRUE(work->WaitForRuns(1));
  // Released while the drain before conversation end waits (it may wait 5 s).
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    work->Hold(false);
  });
  auto got = registry.DrainAllPending(5s);
  release.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Kill);
  EXPECT_EQ(got->KillReason, "looping on the same test");
  // Handed out once: neither the next drain nor the 10th notification sees it.
  EXPECT_FALSE(registry.DrainAllPending(5s).has_value());
  for (int i = 6; i <= 10; ++i) EXPECT_FALSE(registry.Notify(ctx, Trigger::kToolResult, {}).Acting());
  ASSERT_TRUE(o->WaitIdle(10s));
}

TEST(LLMObserverTest, ResetDropsAPendingVerdictAndALateOne) {
  auto work = std::make_shared<GatedObserverWork>();
  LLMObserver o(ToolObserverConfig(1), work);
  const auto ctx = base::Context::Background();
  // A kill worked out in run 1 is not applied in run 2.
  work->Script("kill", "run one");
  o.Observe(ctx, Trigger::kToolResult, {});
  ASSERT_TRUE(o.WaitIdle(10s));
  o.Reset();
  EXPECT_FALSE(o.Observe(ctx, Trigger::kToolResult, {}).Acting());
  ASSERT_TRUE(o.WaitIdle(10s));
  EXPECT_FALSE(o.DrainPending().has_value());

  // An evaluation from run 1 that finishes during run 2 stores nothing, and
  // its in-flight mark still holds off a second one until it ends.
  work->Hold(true);
  work->Script("kill", "late");
  o.Observe(ctx, Trigger::kToolResult, {});
  ASSERT_TRUE(work->WaitForRuns(3));
  o.Reset();
  EXPECT_FALSE(o.Observe(ctx, Trigger::kToolResult, {}).Acting());
  EXPECT_EQ(work->Runs(), 3u);
  work->Hold(false);
  EXPECT_FALSE(o.AwaitInflight(10s).has_value());
}

TEST(LLMObserverTest, PromptLinesInOrderWithACutResult) {
  Snapshot s;
  s.Turn = 4;
  s.ToolCallsSinceUser = 2;
  s.ConsecutiveErrors = 1;
  s.LastToolName = "run";
  std::string result = "x";
  for (int i = 0; i < 300; ++i) result += "\xC3\xA9";  // 601 bytes: byte 500 splits a character
  s.LastToolResult = result;
  s.HasSpawnedWorkers = true;
  s.WorkerSummary = "2 running";
  s.ModelOutputText = "never shown";
  s.ContextText = "1. user: go";
  EXPECT_EQ(buildObserverPrompt(Trigger::kToolResult, s),
            "Trigger: tool_result\nTurn: 4\nTool calls since last user message: 2\nConsecutive errors: 1\n"
            "Last tool: run\nLast tool result: " +
                result.substr(0, 499) +
                "...\nHas spawned workers: true\nWorker summary: 2 running\n"
                "\n--- Recent context window ---\n1. user: go");
  EXPECT_EQ(buildObserverPrompt(Trigger::kConversationEnd, {}),
            "Trigger: conversation_end\nTurn: 0\nTool calls since last user message: 0\nConsecutive errors: 0\n"
            "Has spawned workers: false\n");
}

TEST(LLMObserverTest, InactivityThresholdDefaultsTo240Seconds) {
  LLMObserverConfig cfg = ToolObserverConfig(0);
  EXPECT_EQ(LLMObserver(cfg, nullptr).InactivityThreshold(), std::chrono::seconds(240));
  cfg.InactivityTimeout = -std::chrono::seconds(1);
  EXPECT_EQ(LLMObserver(cfg, nullptr).InactivityThreshold(), std::chrono::seconds(240));
  cfg.InactivityTimeout = std::chrono::seconds(30);
  EXPECT_EQ(LLMObserver(cfg, nullptr).InactivityThreshold(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace vorlan::observers
