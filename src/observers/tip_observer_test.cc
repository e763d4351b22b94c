#include "observers/tip_observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "tips/tips.h"

namespace vorlan::observers {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers each side run by calling the tip tool with the next scripted
// arguments ("no_tip" when none are left); records prompts and tips.
class ScriptedTipWork : public TipWork {
 public:
  bool Interactive() const override { return interactive; }
  bool IsInternalUser() const override { return internal; }
  void EmitTip(const std::string& text) const override {
    std::lock_guard lock(mu_);
    tips_.push_back(text);
  }
  base::Context EvaluationContext() const override { return base::Context::Background(); }
  bool RunTipAgent(const base::Context& ctx, const std::string& prompt,
                   const std::shared_ptr<tips::TipTool>& tool) const override {
    tools::Json call;
    {
      std::lock_guard lock(mu_);
      prompts_.push_back(prompt);
      hadDeadline_ = ctx.Deadline().has_value();
      if (!calls_.empty()) {
        call = calls_.front();
        calls_.pop_front();
      }
    }
    if (call.is_null()) return tool->Exec("no_tip", tools::Json::object()).has_value();
    return tool->Exec("show_tip", call).has_value();
  }

  void Script(const std::string& id, double confidence, bool already = false) {
    std::lock_guard lock(mu_);
    calls_.push_back({{"tip_id", id}, {"confidence", confidence}, {"user_already_doing", already}});
  }
  std::vector<std::string> Tips() const {
    std::lock_guard lock(mu_);
    return tips_;
  }
  std::vector<std::string> Prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  bool HadDeadline() const {
    std::lock_guard lock(mu_);
    return hadDeadline_;
  }

  bool interactive = true;
  bool internal = false;

 private:
  mutable std::mutex mu_;
  mutable std::deque<tools::Json> calls_;    // guarded by mu_
  mutable std::vector<std::string> tips_;     // guarded by mu_
  mutable std::vector<std::string> prompts_;  // guarded by mu_
  mutable bool hadDeadline_ = false;          // guarded by mu_
};

Snapshot AtTurn(int64_t turn) {
  Snapshot s;
  s.Turn = turn;
  return s;
}

// A source that always fires.
UniformSource Always() {
  return [] { return 0.0; };
}

const tips::Tip& FirstTip(bool internalOnly) {
  for (const auto& t : tips::Tips()) {
    if (t.InternalOnly == internalOnly) return t;
  }
  throw std::logic_error("no such tip");
}

// Observes at turn and waits for any evaluation it started.
void ObserveAt(TipObserver& o, int64_t turn) {
  o.Observe(base::Context::Background(), Trigger::kTurnEnd, AtTurn(turn));
  ASSERT_TRUE(o.WaitIdle(10s));
}

TEST(TipObserverTest, FireProbabilityFollowsTheLogisticCurve) {
  struct Row {
    int64_t turn;
    double p;
  };
  for (const Row& r : {Row{4, 0.0483}, Row{15, 0.15}, Row{30, 0.2714}, Row{100, 0.3}}) {
    EXPECT_NEAR(tipFireProbability(r.turn), r.p, 0.0005) << r.turn;
  }
  // A fixed source against the curve: 0.1 fires from the turn where p > 0.1.
  auto work = std::make_shared<ScriptedTipWork>();
  TipObserver o(work, [] { return 0.1; });
  EXPECT_FALSE(o.shouldFireTip(4));
  EXPECT_FALSE(o.shouldFireTip(10));
  EXPECT_TRUE(o.shouldFireTip(15));
  EXPECT_TRUE(o.shouldFireTip(30));
  TipObserver never(work, [] { return 0.3; });
  EXPECT_FALSE(never.shouldFireTip(1000));
}

TEST(TipObserverTest, NonInteractiveOrEarlyTurnsStartNothing) {
  auto work = std::make_shared<ScriptedTipWork>();
  work->interactive = false;
  TipObserver quiet(work, Always());
  work->Script(std::string(FirstTip(false).ID), 0.99);
  for (int64_t turn : {4, 10, 30}) ObserveAt(quiet, turn);
  EXPECT_TRUE(work->Prompts().empty());
  EXPECT_TRUE(work->Tips().empty());

  work->interactive = true;
  TipObserver o(work, Always());
  ObserveAt(o, 3);
  EXPECT_TRUE(work->Prompts().empty());
  ObserveAt(o, 4);
  EXPECT_EQ(work->Prompts().size(), 1u);
  EXPECT_TRUE(work->HadDeadline());
}

TEST(TipObserverTest, APendingTipIsEmittedNextAndSpacingCountsFromItsTurn) {
  auto work = std::make_shared<ScriptedTipWork>();
  TipObserver o(work, Always());
  const tips::Tip& tip = FirstTip(false);
  work->Script(std::string(tip.ID), 0.9);
  ObserveAt(o, 10);  // chosen for turn 10
  EXPECT_TRUE(work->Tips().empty());
  EXPECT_EQ(o.Observe(base::Context::Background(), Trigger::kToolResult, AtTurn(12)).Acting(), false);
  EXPECT_EQ(work->Tips(), std::vector<std::string>{std::string(tip.Content)});
  EXPECT_EQ(work->Prompts().size(), 1u);  // emitting starts nothing
  for (int64_t turn : {11, 12, 13, 14}) ObserveAt(o, turn);
  EXPECT_EQ(work->Prompts().size(), 1u);
  ObserveAt(o, 15);
  EXPECT_EQ(work->Prompts().size(), 2u);
  EXPECT_THAT(work->Prompts()[1], HasSubstr("Tips already shown this session (do NOT repeat): " +
                                            std::string(tip.ID) + "\n"));
}

TEST(TipObserverTest, OnlyConfidentKnownNewDecisionsAreKept) {
  const std::string id(FirstTip(false).ID);
  struct Case {
    const char* name;
    std::string id;
    double confidence;
    bool already;
    bool shown;
  };
  for (const Case& c : {Case{"at the bar", id, 0.85, false, true}, Case{"below", id, 0.84, false, false},
                        Case{"already doing", id, 0.99, true, false},
                        Case{"unknown id", "no-such-tip", 0.99, false, false}}) {
    auto work = std::make_shared<ScriptedTipWork>();
    TipObserver o(work, Always());
    work->Script(c.id, c.confidence, c.already);
    ObserveAt(o, 5);
    ObserveAt(o, 6);
    EXPECT_EQ(work->Tips().size(), c.shown ? 1u : 0u) << c.name;
  }
}

TEST(TipObserverTest, ATipIsShownOncePerRunAndResetDropsAPendingOne) {
  auto work = std::make_shared<ScriptedTipWork>();
  TipObserver o(work, Always());
  const std::string id(FirstTip(false).ID);
  work->Script(id, 0.9);
  work->Script(id, 0.9);
  ObserveAt(o, 5);
  ObserveAt(o, 6);   // emits
  ObserveAt(o, 10);  // the same id again: kept out
  ObserveAt(o, 11);
  EXPECT_EQ(work->Tips().size(), 1u);
  EXPECT_EQ(o.shownTipsList(), std::vector<std::string>{id});

  o.Reset();  // the next run
  EXPECT_TRUE(o.shownTipsList().empty());
  work->Script(id, 0.9);
  ObserveAt(o, 5);
  o.Reset();  // a pending tip from the last run is dropped
  ObserveAt(o, 2);
  EXPECT_EQ(work->Tips().size(), 1u);
  work->Script(id, 0.9);
  ObserveAt(o, 5);
  ObserveAt(o, 6);
  EXPECT_EQ(work->Tips().size(), 2u);
}

TEST(TipObserverTest, PromptLinesInOrderWithTheContextTail) {
  Snapshot s;
  s.Turn = 7;
  s.ToolCallsSinceUser = 3;
  s.LastToolName = "grep";
  s.ContextText = std::string(4000, 'a') + std::string(6000, 'b');
  const std::string prompt = buildTipObserverPrompt({"a-tip", "b-tip"}, false, s);
  EXPECT_EQ(prompt, "Turn: 7\nTool calls since last user message: 3\nLast tool used: grep\n"
                    "Tips already shown this session (do NOT repeat): a-tip, b-tip\n"
                    "\n--- Available Tips ---\n" +
                        tips::FormatTipsForLLMFiltered(false) + "\n\n--- Recent Context Window ---\n" +
                        std::string(6000, 'b'));
  Snapshot bare;
  EXPECT_EQ(buildTipObserverPrompt({}, false, bare), "Turn: 0\nTool calls since last user message: 0\n"
                                                     "\n--- Available Tips ---\n" +
                                                         tips::FormatTipsForLLMFiltered(false));
  // A cut inside a character moves to the next boundary.
  Snapshot wide;
  for (int i = 0; i < 3001; ++i) wide.ContextText += "\xC3\xA9";  // 6002 bytes
  const std::string tail = buildTipObserverPrompt({}, false, wide);
  const std::string expected = wide.ContextText.substr(wide.ContextText.size() - 6000);
  EXPECT_TRUE(tail.ends_with("--- Recent Context Window ---\n" + expected));
  wide.ContextText = wide.ContextText.substr(2) + "a";  // 6001 bytes: the cut lands on a continuation byte
  EXPECT_TRUE(buildTipObserverPrompt({}, false, wide)
                  .ends_with("--- Recent Context Window ---\n" + wide.ContextText.substr(wide.ContextText.size() - 5999)));
}

TEST(TipObserverTest, InternalOnlyTipsAreListedForTheTeamOnly) {
  const std::string internalID(FirstTip(true).ID);
  auto work = std::make_shared<ScriptedTipWork>();
  TipObserver outside(work, Always());
  ObserveAt(outside, 5);
  work->internal = true;
  TipObserver inside(work, Always());
  ObserveAt(inside, 5);
  auto prompts = work->Prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_THAT(prompts[0], Not(HasSubstr("[" + internalID + "]")));
  EXPECT_THAT(prompts[1], HasSubstr("[" + internalID + "]"));
}

// A side run that waits for its context's end, on a fake clock the agent's
// context runs on.
class HangingTipWork : public ScriptedTipWork {
 public:
  explicit HangingTipWork(std::shared_ptr<base::FakeClock> clock) : clock_(std::move(clock)) {}
  base::Context EvaluationContext() const override { return base::Context::Background(clock_); }
  bool RunTipAgent(const base::Context& ctx, const std::string&, const std::shared_ptr<tips::TipTool>&) const override {
    started_ = true;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!ctx.IsDone() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    return false;
  }
  bool Started() const { return started_; }

 private:
  std::shared_ptr<base::FakeClock> clock_;
  mutable std::atomic<bool> started_{false};
};

TEST(TipObserverTest, AnEvaluationEndsAtThirtySecondsOnTheAgentsClock) {
  auto clock = std::make_shared<base::FakeClock>();
  auto work = std::make_shared<HangingTipWork>(clock);
  TipObserver o(work, Always());
  o.Observe(base::Context::Background(), Trigger::kTurnEnd, AtTurn(5));
  ASSERT_TRUE(clock->WaitForTimers(1, 10s));
  clock->Advance(29s);
  EXPECT_FALSE(o.WaitIdle(50ms));
  EXPECT_TRUE(work->Started());
  clock->Advance(1s);
  EXPECT_TRUE(o.WaitIdle(10s));
  EXPECT_TRUE(work->Tips().empty());
}

}  // namespace
}  // namespace vorlan::observers
