/*
 * Exercises the channel from one thread and from several: order, capacity, cancellation, closing
 * and the eventfd's level. Tests of blocking calls start a thread, sleep briefly so that it can
 * reach its wait, then trigger the event that should end the wait and join. The sleeps only make a
 * real wait likely; the expected results also hold if a thread starts late. Results written by a
 * thread are read after its join, or are atomic.
 */
#include "base/channel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorlan::base {
namespace {

using namespace std::chrono_literals;

// The zero timeout makes this a snapshot that does not wait. It polls without reading, so the
// eventfd's level stays as the channel set it.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ChannelTest, DeliversInOrder) {
  Channel<std::string> ch;
  Context ctx;
  for (int i = 0; i < 100; ++i) {
    // Mixes both ways of sending, and below all three ways of receiving, to show that they share
    // one queue.
    if (i % 2 == 0) {
      ASSERT_TRUE(ch.TrySend(std::to_string(i)));
    } else {
      ASSERT_TRUE(ch.Send(ctx, std::to_string(i)).has_value());
    }
  }
  EXPECT_EQ(ch.Size(), 100u);  // unbounded
  for (int i = 0; i < 100; ++i) {
    std::optional<std::string> got;
    switch (i % 3) {
      case 0:
        got = ch.TryReceive();
        break;
      case 1: {
        auto r = ch.Receive(ctx);
        // On failure got stays empty, and the comparison after the switch reports it.
        if (r) got = *r;
        break;
      }
      default:
        got = ch.ReceiveFor(1s);
        break;
    }
    ASSERT_EQ(got, std::to_string(i));
  }
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(5ms), std::nullopt);

  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    ch.TrySend("late");
  });
  // Duration::max() added to the current time would overflow, so this relies on ReceiveFor capping
  // its timeout. It must wait the 20ms for the item and not return nullopt early.
  EXPECT_EQ(ch.ReceiveFor(Duration::max()), "late");
  sender.join();
}

TEST(ChannelTest, CarriesMoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(7)));
  // The channel is full, so the 8 is destroyed with the refused argument and the 7 stays queued.
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(8)));
  auto got = ch.Receive(Context());
  ASSERT_TRUE(got.has_value());
  // The first * opens the Result, the second the unique_ptr.
  EXPECT_EQ(**got, 7);
}

TEST(ChannelTest, BoundedSendWaitsForRoom) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Context(), 3).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  // Taking 1 frees a slot and wakes the sender. The join comes before the later reads so that 3 is
  // certain to be queued, behind 2.
  EXPECT_EQ(ch.TryReceive(), 1);
  sender.join();
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), 3);
}

TEST(ChannelTest, BlockedCallsEndWithTheContextsError) {
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Channel<int> empty;

  // Already ended: fail without waiting.
  auto [ended, cancel_ended] = WithCancel(Context());
  cancel_ended();
  // The channel is full, so Send cannot succeed at once and goes on to look at the context, which
  // has already ended.
  auto r1 = full.Send(ended, 1);
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(r1.error().SameAs(kCanceled));
  auto r2 = empty.Receive(ended);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().SameAs(kCanceled));

  // Ended while waiting, from another thread and by a deadline.
  auto clock = std::make_shared<FakeClock>();
  // The deadline follows the fake clock, so it passes at Advance(1s) below and not after a real
  // second.
  auto [timed, cancel_timed] = WithTimeout(Context::Background(clock), 1s);
  auto [cancelable, cancel] = WithCancel(Context());
  Result<void> send_result;
  // Starts as a success, so the test fails if the receiver never stores its error.
  Result<int> receive_result = 0;
  std::thread sender([&] { send_result = full.Send(timed, 1); });
  std::thread receiver([&] { receive_result = empty.Receive(cancelable); });
  std::this_thread::sleep_for(20ms);
  clock->Advance(1s);
  cancel();
  sender.join();
  receiver.join();
  ASSERT_FALSE(send_result.has_value());
  EXPECT_TRUE(send_result.error().SameAs(kDeadlineExceeded));
  ASSERT_FALSE(receive_result.has_value());
  EXPECT_TRUE(receive_result.error().SameAs(kCanceled));
  EXPECT_EQ(full.Size(), 1u);  // the failed send left nothing behind
}

TEST(ChannelTest, CloseRefusesSendsAndDrainsThenFails) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  ch.Close();
  // A second Close returns early and changes nothing.
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend(3));
  auto sent = ch.Send(Context(), 3);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().SameAs(kChannelClosed));
  EXPECT_EQ(sent.error().Message(), "channel closed");

  // Items queued before Close are still delivered, in order; kChannelClosed comes only after the 2
  // is taken.
  EXPECT_EQ(ch.Receive(Context()).value_or(-1), 1);
  EXPECT_EQ(ch.ReceiveFor(1s), 2);
  auto after = ch.Receive(Context());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().SameAs(kChannelClosed));
  EXPECT_EQ(ch.ReceiveFor(10s), std::nullopt);  // at once, not after 10s
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, CloseWakesEveryWaiter) {
  Channel<int> empty;
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  // Atomic because twelve threads may increment it: four rounds of three waiters.
  std::atomic<int> closed_seen{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto r = empty.Receive(Context());
      if (!r && r.error().SameAs(kChannelClosed)) ++closed_seen;
    });
    waiters.emplace_back([&] {
      auto r = full.Send(Context(), 1);
      if (!r && r.error().SameAs(kChannelClosed)) ++closed_seen;
    });
    waiters.emplace_back([&] {
      // ReceiveFor gives nullopt for both timeout and closure, so its limit is far longer than the
      // sleep before Close.
      if (!empty.ReceiveFor(10s)) ++closed_seen;
    });
  }
  std::this_thread::sleep_for(20ms);
  empty.Close();
  full.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closed_seen, 12);
}

TEST(ChannelTest, ReadyFdFollowsWhetherAnythingWaits) {
  Channel<int> ch;
  int fd = ch.ReadyFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ch.ReadyFd(), fd);
  EXPECT_FALSE(Readable(fd));
  ASSERT_TRUE(ch.TrySend(1));
  // The second item causes no further write to the eventfd, since it already reads as ready. Its
  // level tells whether items wait, not how many.
  ASSERT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(Readable(fd));
  ch.TryReceive();
  EXPECT_TRUE(Readable(fd));  // one still waits
  ch.TryReceive();
  EXPECT_FALSE(Readable(fd));
  // A closed channel reads as ready even when empty, so a poll() loop wakes and learns of the end.
  ch.Close();
  EXPECT_TRUE(Readable(fd));

  // Asked for only once items are there.
  Channel<int> late;
  ASSERT_TRUE(late.TrySend(1));
  // The eventfd is created here, after the send, and must take its level from the queue as it
  // stands.
  EXPECT_TRUE(Readable(late.ReadyFd()));

  // Wakes a poll() from another thread.
  Channel<int> polled;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    polled.TrySend(5);
  });
  pollfd p{polled.ReadyFd(), POLLIN, 0};
  // The five seconds only bound a failure; the send after about 20ms should end the poll.
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  sender.join();
  EXPECT_EQ(polled.TryReceive(), 5);
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothingAndKeepEachSendersOrder) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  // Eight slots for 8000 items make producers wait for room often, which exercises the wakeups on
  // both sides.
  Channel<std::pair<int, int>> ch(8);
  std::vector<std::vector<std::pair<int, int>>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer appends only to its own got[c], so the vectors need no lock. The loop ends
    // when Receive fails on the closed, drained channel.
    threads.emplace_back([&, c] {
      while (auto item = ch.Receive(Context())) got[c].push_back(*item);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(Context(), {p, i}).has_value());
    });
  }
  for (auto& t : producers) t.join();
  // Close must follow the producers' joins, or a pending Send would fail with kChannelClosed. The
  // consumers are joined after it because Close is what ends their loops.
  ch.Close();
  for (auto& t : threads) t.join();

  std::vector<int> count(kProducers, 0);
  for (const auto& items : got) {
    // One consumer sees a subset of a producer's numbers, so they must rise but may have gaps,
    // such as 0, 3, 4. Starting at -1 lets 0 pass.
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : items) {
      EXPECT_GT(i, last[p]) << "producer " << p << " out of order";
      last[p] = i;
      ++count[p];
    }
  }
  // The totals over all consumers show that nothing was lost.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(count[p], kPerProducer);
}

}  // namespace
}  // namespace vorlan::base
