/*
 * Checks SleepContext on a fake clock, so the pauses last only as long as the test lets them. The
 * sleeper runs on its own thread while the test thread waits for its timer to be armed, then
 * advances the clock or cancels, joins, and checks that no timer is left behind.
 */
#include "glimt/util/util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace vorlan::glimt::util {
namespace {

using namespace std::chrono_literals;

TEST(SleepContextTest, WaitsTheWholeDurationOnTheContextsClock) {
  auto clock = std::make_shared<base::FakeClock>();
  auto ctx = base::Context::Background(clock);
  std::optional<base::Result<void>> result;
  std::thread sleeper([&] { result = SleepContext(ctx, 300ms); });
  // The clock may move only after the timer is armed; moved earlier, the pause would start from
  // the later time and the two advances would not complete it.
  ASSERT_TRUE(clock->WaitForTimers(1, 5s));
  clock->Advance(299ms);
  // At 299 of 300 ms the timer must still be pending; the last millisecond releases it.
  EXPECT_EQ(clock->PendingTimers(), 1u);
  clock->Advance(1ms);
  sleeper.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(SleepContextTest, CancelEndsThePauseWithTheContextsErrorAndStopsTheTimer) {
  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  std::optional<base::Result<void>> result;
  std::thread sleeper([&, c = ctx] { result = SleepContext(c, 10s); });
  ASSERT_TRUE(clock->WaitForTimers(1, 5s));
  // The clock is never advanced in this test, so cancelling is the only way out of the 10 s pause.
  cancel();
  sleeper.join();
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().Is(base::kCanceled));
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(SleepContextTest, NonPositiveDurationsReportOnlyAnEndedContext) {
  auto clock = std::make_shared<base::FakeClock>();
  auto live = base::Context::Background(clock);
  auto [ended, cancel] = base::WithCancel(live);
  cancel();
  for (base::Duration d : {base::Duration::zero(), base::Duration(-5ms)}) {
    EXPECT_TRUE(SleepContext(live, d).has_value());
    auto r = SleepContext(ended, d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "context canceled");
  }
  EXPECT_EQ(clock->PendingTimers(), 0u);
  // A positive pause on an ended context fails at once too.
  EXPECT_FALSE(SleepContext(ended, 1s).has_value());
}

}  // namespace
}  // namespace vorlan::glimt::util
