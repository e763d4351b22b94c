#include "observers/observers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorlan::observers {
namespace {

using std::chrono::seconds;

// An inactivity observer with its own quiet time that answers action (or
// nothing) and counts how often it was asked.
class Sleepy : public Observer {
 public:
  Sleepy(std::string name, base::Duration threshold, std::optional<Action> action)
      : name_(std::move(name)), threshold_(threshold), action_(std::move(action)) {}
  std::string Name() const override { return name_; }
  std::vector<Trigger> Triggers() const override { return {Trigger::kInactivity}; }
  std::optional<base::Duration> InactivityThreshold() const override { return threshold_; }
  std::optional<Action> Observe(const base::Context&, Trigger, const Snapshot& snap) override {
    {
      std::lock_guard lock(mu_);
      ++asked_;
      lastTurn_ = snap.Turn;
    }
    changed_.notify_all();
    return action_;
  }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int64_t LastTurn() {
    std::lock_guard lock(mu_);
    return lastTurn_;
  }
  // Real-time wait until asked n times in all.
  bool WaitAsked(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(5), [&] { return asked_ >= n; });
  }

 private:
  const std::string name_;
  const base::Duration threshold_;
  const std::optional<Action> action_;
  std::mutex mu_;
  std::condition_variable changed_;
  int asked_ = 0;
  int64_t lastTurn_ = -1;
};

// The monitor restarts the activity clock after a delivery, on its own
// thread: a bounded real-time wait for that hand-over.
void waitForActivityAt(const Registry& registry, base::TimePoint at) {
  for (int i = 0; i < 5000 && registry.LastActivity() != at; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(registry.LastActivity(), at);
}

Action Inject(std::string text) {
  Action a;
  a.InjectPrompt = std::move(text);
  return a;
}

TEST(InactivityMonitor, AsksOnceQuietLongEnoughAndDeliversTheVerdictOnce) {
  auto clock = std::make_shared<base::FakeClock>();
  Registry registry(clock);
  auto waker = std::make_shared<Sleepy>("waker", seconds(20), Inject("wake up"));
  // Asked at every check after the waker, so each check can be waited for.
  auto probe = std::make_shared<Sleepy>("probe", seconds(0), std::nullopt);
  registry.Register(waker);
  registry.Register(probe);
  auto queue = std::make_shared<base::Channel<Action>>(1);
  registry.StartInactivityMonitor(base::Context::Background(), queue);
  ASSERT_TRUE(registry.InactivityMonitorRunning());

  // The snapshot of the last notification is what the monitor shows.
  Snapshot snap;
  snap.Turn = 7;
  registry.Notify(base::Context::Background(), Trigger::kTurnEnd, snap);

  clock->Advance(kInactivityCheckPeriod);
  ASSERT_TRUE(probe->WaitAsked(1));
  EXPECT_EQ(waker->Asked(), 0) << "5 s quiet is below its 20 s";
  EXPECT_EQ(probe->LastTurn(), 7);

  clock->Advance(seconds(15));
  ASSERT_TRUE(waker->WaitAsked(1));
  auto got = queue->ReceiveFor(seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->InjectPrompt, "wake up");
  // The acting verdict restarts the activity clock once handed over: the
  // next check finds only 5 s of quiet and asks the probe alone.
  waitForActivityAt(registry, clock->Now());
  const int probed = probe->Asked();
  clock->Advance(kInactivityCheckPeriod);
  ASSERT_TRUE(probe->WaitAsked(probed + 1));
  EXPECT_EQ(waker->Asked(), 1);
  EXPECT_EQ(registry.LastActivity(), clock->Now() - kInactivityCheckPeriod);

  registry.StopInactivityMonitor();
  EXPECT_FALSE(registry.InactivityMonitorRunning());
  const int after = probe->Asked();
  clock->Advance(seconds(60));
  EXPECT_EQ(probe->Asked(), after);
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(InactivityMonitor, AFullQueueDropsTheVerdictAndStillRestartsTheClock) {
  auto clock = std::make_shared<base::FakeClock>();
  Registry registry(clock);
  auto waker = std::make_shared<Sleepy>("waker", seconds(10), Inject("second"));
  registry.Register(waker);
  auto queue = std::make_shared<base::Channel<Action>>(1);
  ASSERT_TRUE(queue->TrySend(Inject("first")));
  registry.StartInactivityMonitor(base::Context::Background(), queue);
  clock->Advance(seconds(10));
  ASSERT_TRUE(waker->WaitAsked(1));
  // The delivery attempt ends the check by restarting the clock.
  waitForActivityAt(registry, clock->Now());
  EXPECT_EQ(queue->Size(), 1u);
  EXPECT_EQ(queue->TryReceive()->InjectPrompt, "first");
}

}  // namespace
}  // namespace vorlan::observers
