/*
 * Holds one call open until seven others wait on it, then checks that all eight share a single
 * run, and that a later call of the key runs anew.
 */
#include "base/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vorlan::base {
namespace {

TEST(SingleFlightTest, ConcurrentCallersShareOneRunAndItsOutcome) {
  SingleFlight<int> group;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::atomic<int> sharedCount{0};
  auto fn = [&]() -> Result<int> {
    ++runs;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 42;
  };
  std::vector<std::thread> threads;
  std::vector<int> got(8, 0);
  // Started alone and seen running before the others, so this thread is the one that executes fn.
  threads.emplace_back([&] { got[0] = *group.Do("k", fn); });
  while (runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i < 8; ++i) {
    threads.emplace_back([&, i] {
      bool shared = false;
      got[i] = *group.Do("k", fn, &shared);
      if (shared) ++sharedCount;
    });
  }
  while (group.Waiters("k") < 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Released only once all seven wait; a thread arriving after the call had ended would run fn
  // again.
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(sharedCount.load(), 7);
  for (int v : got) EXPECT_EQ(v, 42);

  // Finished calls are not cached; an error is shared like a value.
  auto again = group.Do("k", [] () -> Result<int> { return Fail("boom"); });
  // The key k ran again: it gives the new error, not the earlier 42.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "boom");
  EXPECT_EQ(*group.Do("other", [] () -> Result<int> { return 7; }), 7);
}

}  // namespace
}  // namespace vorlan::base
