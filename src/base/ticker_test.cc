/*
 * Drives a Ticker with a FakeClock, so that no test waits out real periods. Advancing records
 * ticks on the test's thread while the handler runs on the ticker's, so Seen carries the tick
 * times across under its mutex.
 */
#include "base/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vorlan::base {
namespace {

using std::chrono::seconds;

// The tick times a handler saw, with a wait for the next one.
struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<TimePoint> ticks;

  bool Record(TimePoint t) {
    {
      std::lock_guard lock(mu);
      ticks.push_back(t);
    }
    changed.notify_all();
    return true;
  }
  // Waits for the latest tick to be t rather than for a number of ticks, which folding makes
  // unpredictable; gives up after 5 real seconds.
  bool WaitFor(TimePoint t) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, seconds(5), [&] { return !ticks.empty() && ticks.back() == t; });
  }
};

TEST(TickerTest, AnAdvanceOverManyTicksEndsWithTheLastTickHandled) {
  auto clock = std::make_shared<FakeClock>();
  const TimePoint start = clock->Now();
  Seen seen;
  Ticker ticker(clock, seconds(5), [&](TimePoint t) { return seen.Record(t); });
  // 241 s at a period of 5 s passes 48 ticks, the last at 240 s.
  clock->Advance(seconds(241));
  ASSERT_TRUE(seen.WaitFor(start + seconds(240)));
  // Folded ticks come in order and each on a tick of the period.
  std::lock_guard lock(seen.mu);
  for (size_t i = 0; i < seen.ticks.size(); ++i) {
    EXPECT_EQ((seen.ticks[i] - start) % seconds(5), Duration::zero());
    if (i > 0) EXPECT_LT(seen.ticks[i - 1], seen.ticks[i]);
  }
}

TEST(TickerTest, HandlerAnsweringFalseAndStopBothEndTheTicks) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> calls{0};
  Seen seen;
  {
    Ticker ticker(clock, seconds(1), [&](TimePoint t) {
      ++calls;
      seen.Record(t);
      return false;
    });
    clock->Advance(seconds(1));
    ASSERT_TRUE(seen.WaitFor(clock->Now()));
    // The handler may not have returned false yet; a tick recorded meanwhile is dropped, so calls
    // stays 1 either way.
    clock->Advance(seconds(10));
    ticker.Stop();
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(clock->PendingTimers(), 0u);

  std::atomic<int> after{0};
  Ticker stopped(clock, seconds(1), [&](TimePoint) { return ++after, true; });
  stopped.Stop();
  // A second Stop finds the thread already joined and returns.
  stopped.Stop();
  clock->Advance(seconds(10));
  EXPECT_EQ(after.load(), 0);
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

}  // namespace
}  // namespace vorlan::base
