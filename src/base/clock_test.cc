/*
 * Tests both clocks through the shared timer interface. The FakeClock tests arm timers, move time
 * by hand and look at what ran as soon as Advance or Set returns, since due functions run inside
 * that call; real waiting comes in only where another thread does the arming. The RealClock timer
 * test lets real time pass, so it guards what the timer thread writes with a mutex and checks
 * elapsed time as a lower bound.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlan::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, AdvanceRunsDueTimersInDueOrderWithTheirDueTime) {
  FakeClock clock(TimePoint{} + 100s);
  std::vector<std::string> ran;
  std::vector<TimePoint> seen;
  auto note = [&](std::string name) {
    // name is copied because it is a parameter that is gone once note returns; the rest is held by
    // reference and outlives the Advance calls that run these functions.
    return [&, name] {
      ran.push_back(name);
      seen.push_back(clock.Now());
    };
  };
  // c is armed first yet due at 103s, after a, b1 and b2, so arming order alone would give a
  // different result.
  auto c = clock.AfterFunc(3s, note("c"));
  auto a = clock.AfterFunc(1s, note("a"));
  auto b1 = clock.AfterFunc(2s, note("b1"));
  auto b2 = clock.AfterFunc(2s, note("b2"));  // same due time: arming order
  auto late = clock.AfterFunc(10s, note("late"));
  EXPECT_EQ(clock.PendingTimers(), 5u);

  clock.Advance(999ms);
  EXPECT_TRUE(ran.empty());
  clock.Advance(2001ms);  // now at 103s exactly: c is due
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b1", "b2", "c"}));
  // Each function saw its own due time, not the 103s that Advance was heading for.
  EXPECT_EQ(seen, (std::vector<TimePoint>{TimePoint{} + 101s, TimePoint{} + 102s,
                                          TimePoint{} + 102s, TimePoint{} + 103s}));
  EXPECT_EQ(clock.Now(), TimePoint{} + 103s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClockTest, TimersArmedByATimerFireWhenDueInTheSameAdvance) {
  FakeClock clock;
  std::vector<int> ran;
  std::shared_ptr<TimerHandle> inner, beyond;
  // inner is armed while Now() reads 1s, so it is due at 2s and runs within the move to 5s; beyond
  // is due at 11s, which the later 6s move reaches exactly.
  auto outer = clock.AfterFunc(1s, [&] {
    ran.push_back(1);
    inner = clock.AfterFunc(1s, [&] { ran.push_back(2); });
    beyond = clock.AfterFunc(10s, [&] { ran.push_back(3); });
  });
  clock.Advance(5s);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(6s);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(FakeClockTest, StopTellsWhetherItKeptTheTimerFromRunning) {
  FakeClock clock;
  int runs = 0;
  // The weights tell the timers apart in the sum: 1 means only fired ran, 101 would mean both did.
  auto stopped = clock.AfterFunc(1s, [&] { runs += 100; });
  auto fired = clock.AfterFunc(1s, [&] { runs += 1; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fired->Stop());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, DroppingTheHandleLeavesTheTimerArmed) {
  FakeClock clock;
  int runs = 0;
  // The handle dies at the end of this statement. Unlike one from Context::AfterDone, it does not
  // unregister the function.
  clock.AfterFunc(1s, [&] { ++runs; });
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
}

TEST(FakeClockTest, ZeroAndNegativeDelaysRunAtTheNextAdvanceNotInsideAfterFunc) {
  FakeClock clock(TimePoint{} + 5s);
  int runs = 0;
  auto zero = clock.AfterFunc(0s, [&] { ++runs; });
  // Due at 2s, before the present 5s; running it must not pull the clock back.
  auto negative = clock.AfterFunc(-3s, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  clock.Advance(Duration::zero());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(clock.Now(), TimePoint{} + 5s);
}

TEST(FakeClockTest, SetMovesBothWaysButOnlyForwardRunsTimers) {
  FakeClock clock(TimePoint{} + 10s);
  int runs = 0;
  auto t = clock.AfterFunc(5s, [&] { ++runs; });
  clock.Set(TimePoint{} + 1s);
  EXPECT_EQ(clock.Now(), TimePoint{} + 1s);
  EXPECT_EQ(runs, 0);
  clock.Set(TimePoint{} + 15s);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock.Now(), TimePoint{} + 15s);
}

TEST(FakeClockTest, WaitForTimersSeesTimersArmedOnAnotherThread) {
  FakeClock clock;
  EXPECT_FALSE(clock.WaitForTimers(1, 10ms));
  std::atomic<bool> fired{false};
  std::shared_ptr<TimerHandle> handle;
  std::thread armer([&] {
    std::this_thread::sleep_for(20ms);
    handle = clock.AfterFunc(1s, [&] { fired = true; });
  });
  ASSERT_TRUE(clock.WaitForTimers(1, 5000ms));
  // The timer may count as armed before AfterFunc's result is stored in handle, so the join also
  // makes sure that write is over.
  armer.join();
  clock.Advance(1s);
  EXPECT_TRUE(fired);
}

TEST(FakeClockTest, WaitForTimerInWaitsForTheTimerDueThen) {
  FakeClock clock;
  auto other = clock.AfterFunc(30s, [] {});
  EXPECT_FALSE(clock.WaitForTimerIn(2s, 10ms));  // one timer armed, but not that one
  std::shared_ptr<TimerHandle> handle;
  std::thread armer([&] { handle = clock.AfterFunc(2s, [] {}); });
  EXPECT_TRUE(clock.WaitForTimerIn(2s, 5000ms));
  armer.join();
  clock.Advance(1s);
  EXPECT_FALSE(clock.WaitForTimerIn(2s, 10ms));  // now due in one second
  EXPECT_TRUE(clock.WaitForTimerIn(1s, 10ms));
}

TEST(RealClockTest, TimersFireOnAnotherThreadInDueOrder) {
  auto clock = RealClock();
  EXPECT_EQ(clock, RealClock());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::thread::id fired_on;
  auto start = std::chrono::steady_clock::now();
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      fired_on = std::this_thread::get_id();
      cv.notify_all();
    };
  };
  // Armed first but due later, so the expected {1, 2} comes from due times.
  auto slow = clock->AfterFunc(60ms, record(2));
  auto fast = clock->AfterFunc(20ms, record(1));
  // Far enough out that a loaded machine cannot let it fire before Stop.
  auto never = clock->AfterFunc(2s, record(99));
  EXPECT_TRUE(never->Stop());

  // Held to the end of the test, because order and fired_on are written under mu on the timer
  // thread; wait_for releases it while waiting so that record can get in.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_NE(fired_on, std::this_thread::get_id());
  // The function may still be returning at this point; Stop gives false for a running timer as
  // well as for one that has run.
  EXPECT_FALSE(slow->Stop());
}

TEST(RealClockTest, NowIsTheWallClock) {
  auto before = std::chrono::system_clock::now();
  auto now = RealClock()->Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace vorlan::base
