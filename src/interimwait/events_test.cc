/*
 * Drives the event queue with real threads and, for the timer, a fake clock. The tests cover
 * delivery from each source, selective takes, blocking at the result limit and the order of a last
 * result and the done signal. Blocking takes do most of the synchronising, so a lost event shows
 * up as a hang and not as a failed expectation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "interimwait/interimwait.h"
#include "testing/eventually.h"

namespace vorlan::interimwait {
namespace {

namespace sub = tools::subagent;

TEST(InterimEventsTest, EverySourceArrivesThroughOneQueue) {
  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  auto nudges = std::make_shared<base::Channel<std::monostate>>(1);
  auto notes = std::make_shared<base::Channel<sub::CompletionNotification>>(16);
  Events events(ctx, nudges, notes);
  const std::set<Kind> any = {Kind::kResult, Kind::kNudge, Kind::kNotification, Kind::kContextDone, Kind::kDone,
                              Kind::kTimer};

  sub::CompletionNotification n;
  n.Label = "w1";
  notes->TrySend(n);
  auto ev = events.Take(any);
  EXPECT_EQ(ev.kind, Kind::kNotification);
  EXPECT_EQ(ev.notification.Label, "w1");

  nudges->TrySend(std::monostate{});
  EXPECT_EQ(events.Take(any).kind, Kind::kNudge);

  events.PostResult("c1", "out");
  ev = events.Take(any);
  EXPECT_EQ(ev.kind, Kind::kResult);
  EXPECT_EQ(ev.callID, "c1");

  // Only the newest arming counts; a stopped timer never fires.
  events.ArmTimer(std::chrono::seconds(2));
  // Both armings fall due at the same fake time, so the single advance below would deliver two
  // events if the first timer had not been stopped.
  const int64_t second = events.ArmTimer(std::chrono::seconds(2));
  clock->Advance(std::chrono::seconds(2));
  ev = events.Take({Kind::kTimer});
  EXPECT_EQ(ev.timer, second);
  EXPECT_FALSE(events.TryTake({Kind::kTimer}).has_value());

  // Selective takes leave other kinds queued.
  events.PostResult("c2", "x");
  EXPECT_FALSE(events.TryTake({Kind::kNudge}).has_value());
  EXPECT_FALSE(events.Over());
  cancel();
  EXPECT_EQ(events.Take({Kind::kContextDone}).kind, Kind::kContextDone);
  EXPECT_TRUE(events.Over());
  // The result posted before cancel is still there after the end was seen: a finished wait does
  // not discard queued results.
  EXPECT_EQ(events.Take({Kind::kResult}).callID, "c2");
}

TEST(InterimEventsTest, DoneFollowsTheWatchedWaitAndResultsBlockAtCapacity) {
  auto ctx = base::Context::Background();
  // With null channels no forwarder starts, so the two tasks below are what fills the queue.
  Events events(ctx, nullptr, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  events.WatchDone([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  std::atomic<int> posted{0};
  events.Go([&] {
    for (int i = 0; i < 9; ++i) {
      events.PostResult("c" + std::to_string(i), "o");
      // Counted after PostResult returns, so a blocked call is not included.
      ++posted;
    }
  });
  vorlan::testing::Eventually([&] { return posted.load() >= 8; });
  // Gives the ninth call time to return if it could; the count staying at eight shows that it is
  // blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(posted.load(), 8) << "the ninth result waits for room";
  EXPECT_EQ(events.Take({Kind::kResult}).callID, "c0");
  // Taking c0 made room for c8, which lands behind c7, so the names come out in posting order.
  for (int i = 1; i < 9; ++i) EXPECT_EQ(events.Take({Kind::kResult}).callID, "c" + std::to_string(i));
  EXPECT_FALSE(events.Over());
  {
    std::lock_guard lock(mu);
    // Changed under the mutex so that the watcher cannot miss the wake-up between testing the flag
    // and going to sleep.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(events.Take({Kind::kDone}).kind, Kind::kDone);
}

TEST(InterimEventsTest, NudgeTakenAfterTheWaitGoesBack) {
  auto nudges = std::make_shared<base::Channel<std::monostate>>(1);
  {
    Events events(base::Context::Background(), nudges, nullptr);
  }
  // The destructor has already joined the forwarder, so nothing is left to receive this signal and
  // it stays in the channel.
  nudges->TrySend(std::monostate{});
  EXPECT_TRUE(nudges->TryReceive().has_value()) << "a wait that is over takes no signal";
}

// The last result is queued just before the batch counts itself done; the
// waiter that sees the done signal first still finds it queued.
TEST(InterimEventsTest, ResultQueuedBeforeDoneIsAlwaysThere) {
  for (int round = 0; round < 200; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    int running = 1;
    // Declared after the mutex, condition variable and counter, so it is destroyed first and joins
    // the tasks that refer to them.
    Events events(base::Context::Background(), nullptr, nullptr);
    events.WatchDone([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return running == 0; });
    });
    events.Go([&] {
      // Posted before the counter drops to zero, so the watcher cannot queue its done event ahead
      // of this result.
      events.PostResult("c", "o");
      std::lock_guard lock(mu);
      running = 0;
      cv.notify_all();
    });
    std::vector<std::string> seen;
    while (true) {
      Event ev = events.Take({Kind::kResult, Kind::kDone});
      if (ev.kind == Kind::kDone) break;
      seen.push_back(ev.callID);
    }
    while (auto ev = events.TryTake({Kind::kResult})) seen.push_back(ev->callID);
    ASSERT_EQ(seen, std::vector<std::string>{"c"}) << "round " << round;
  }
}

}  // namespace
}  // namespace vorlan::interimwait
