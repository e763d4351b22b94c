#include "observers/memory_observers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vorlan::observers {
namespace {

using namespace std::chrono_literals;

// Records what the observers ask; a recall may be held until released.
class RecordingWork : public MemoryWork {
 public:
  void StartMemoryObservation(const std::string& text, int64_t toolCalls) const override {
    std::lock_guard lock(mu_);
    starts_.push_back({text, toolCalls});
  }
  bool HasMemoryTool() const override { return hasTool_; }
  base::Context RecallContext() const override { return base::Context::Background(); }
  void RecallMemories(const base::Context& ctx, const std::string& recent) const override {
    std::unique_lock lock(mu_);
    recalls_.push_back(recent);
    hadDeadline_ = ctx.Deadline().has_value();
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_; });
  }

  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  bool WaitForRecalls(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return recalls_.size() >= n; });
  }
  std::vector<std::pair<std::string, int64_t>> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<std::string> Recalls() const {
    std::lock_guard lock(mu_);
    return recalls_;
  }
  bool HadDeadline() const {
    std::lock_guard lock(mu_);
    return hadDeadline_;
  }

  bool hasTool_ = true;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::pair<std::string, int64_t>> starts_;  // guarded by mu_
  mutable std::vector<std::string> recalls_;                     // guarded by mu_
  mutable bool hadDeadline_ = false;                             // guarded by mu_
  bool hold_ = false;                                            // guarded by mu_
};

Snapshot WithCalls(int64_t calls, std::string text = "1. user: go") {
  Snapshot s;
  s.ToolCallsSinceUser = calls;
  s.ContextText = std::move(text);
  return s;
}

TEST(MemoryObserverTest, StartsOncePerRunAfterMoreThanFourteenCalls) {
  auto work = std::make_shared<RecordingWork>();
  Registry registry;
  registry.Register(std::make_shared<MemoryObserver>(work));
  const auto ctx = base::Context::Background();
  EXPECT_FALSE(registry.Notify(ctx, Trigger::kConversationEnd, WithCalls(14)).Acting());
  EXPECT_TRUE(work->Starts().empty());
  EXPECT_FALSE(registry.Notify(ctx, Trigger::kConversationEnd, WithCalls(15, "snap")).Acting());
  registry.Notify(ctx, Trigger::kConversationEnd, WithCalls(40));
  ASSERT_EQ(work->Starts().size(), 1u);
  EXPECT_EQ(work->Starts()[0], (std::pair<std::string, int64_t>{"snap", 15}));
  // A new run may start one again.
  registry.ResetCounters();
  registry.Notify(ctx, Trigger::kConversationEnd, WithCalls(16));
  EXPECT_EQ(work->Starts().size(), 2u);
}

TEST(MemoryRecallObserverTest, DueAtTheEighthAndSixteenthResult) {
  auto work = std::make_shared<RecordingWork>();
  Registry registry;
  auto recall = std::make_shared<MemoryRecallObserver>(work);
  registry.Register(recall);
  for (int i = 1; i <= 16; ++i) {
    registry.Notify(base::Context::Background(), Trigger::kToolResult, WithCalls(i, "n" + std::to_string(i)));
    ASSERT_TRUE(recall->WaitIdle(10s));
  }
  EXPECT_EQ(work->Recalls(), (std::vector<std::string>{"n8", "n16"}));
  EXPECT_TRUE(work->HadDeadline());
}

TEST(MemoryRecallObserverTest, ADueRecallIsSkippedWhileOneRuns) {
  auto work = std::make_shared<RecordingWork>();
  Registry registry;
  auto recall = std::make_shared<MemoryRecallObserver>(work);
  registry.Register(recall);
  const auto ctx = base::Context::Background();
  work->Hold(true);
  for (int i = 1; i <= 8; ++i) registry.Notify(ctx, Trigger::kToolResult, WithCalls(i, "eighth"));
  ASSERT_TRUE(work->WaitForRecalls(1));
  // The 16th is due while the first still runs: skipped.
  for (int i = 9; i <= 16; ++i) registry.Notify(ctx, Trigger::kToolResult, WithCalls(i, "sixteenth"));
  work->Hold(false);
  ASSERT_TRUE(recall->WaitIdle(10s));
  for (int i = 17; i <= 24; ++i) registry.Notify(ctx, Trigger::kToolResult, WithCalls(i, "twenty-fourth"));
  ASSERT_TRUE(work->WaitForRecalls(2));
  ASSERT_TRUE(recall->WaitIdle(10s));
  EXPECT_EQ(work->Recalls(), (std::vector<std::string>{"eighth", "twenty-fourth"}));
}

TEST(MemoryRecallObserverTest, NothingWithoutAMemoryToolOrRecentText) {
  auto work = std::make_shared<RecordingWork>();
  MemoryRecallObserver recall(work);
  recall.Observe(base::Context::Background(), Trigger::kToolResult, WithCalls(1, " \n\n "));
  EXPECT_TRUE(recall.WaitIdle(1s));
  work->hasTool_ = false;
  recall.Observe(base::Context::Background(), Trigger::kToolResult, WithCalls(1, "text"));
  EXPECT_TRUE(recall.WaitIdle(1s));
  EXPECT_TRUE(work->Recalls().empty());
  EXPECT_EQ(recall.ToolResultInterval(), 8);
  EXPECT_EQ(recall.Name(), "memory-recall");
}

TEST(MemoryRecentContext, KeepsTheLastParagraphs) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"  ", 10, ""},
      {"a\n\nb\n\nc", 3, "a\n\nb\n\nc"},
      {" a\n\nb ", 5, " a\n\nb "},  // few enough: unchanged
      {"a\n\nb\n\nc\n\n d ", 2, "c\n\n d"},
      {"a\n\n\n\nb", 2, "b"},  // an empty paragraph counts
  };
  for (const auto& c : cases) EXPECT_EQ(extractRecentContext(c.text, c.n), c.want) << c.text;
}

}  // namespace
}  // namespace vorlan::observers
