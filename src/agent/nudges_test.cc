/*
 * Exercises the nudge queues and their broadcaster through the public calls, using the test access
 * only to read waiting entries and to reach the broadcaster. The single-threaded tests queue,
 * replace and flush, then check what comes out, which signals were sent and whether the pending
 * flag stands. A signal stays in its slot until it is read, so channels are drained before a later
 * call is shown to send none. The last test runs producers, a consumer and waiters together and
 * checks that no nudge is lost, doubled or reordered within its producer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <numeric>
#include <thread>

#include "agent/nudges.h"
#include "agent/nudges_testing.h"
#include "fmt/format.h"

namespace vorlan::agent {
namespace {

using Controls = NudgeQueuesTestAccess;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Undoes the joining of FlushInternalNudges. For "a\n\nb" the separator is found at 1, "a" is cut
// off, the search resumes at 3 and the rest, "b", is added after the loop. An empty text gives one
// empty part.
std::vector<std::string> splitBlankLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find("\n\n", start)) != std::string::npos; start = at + 2) {
    out.push_back(text.substr(start, at - start));
  }
  out.push_back(text.substr(start));
  return out;
}

struct NudgeFixture {
  NudgeQueues queues;
  NudgeQueues& a() { return queues; }
  // Drains the notify channel: whether a signal was waiting.
  bool signalled() { return a().NotifyChannel()->TryReceive().has_value(); }
};

TEST(Nudges, BlankQueueNudgeTouchesNothing) {
  NudgeFixture f;
  // Subscribed before anything is queued, since a later subscription would get no signal for it
  // and the check for silence would prove nothing.
  auto sub = f.a().SubscribeNudgeInterrupt();
  f.a().QueueNudge("  \t ", {});
  EXPECT_THAT(Controls::internalQueue(f.a()), IsEmpty());
  EXPECT_FALSE(f.signalled());
  EXPECT_FALSE(f.a().HasPendingNudge());
  EXPECT_FALSE(sub.signals->TryReceive());

  // Only spaces but an image: queued with an empty message.
  f.a().QueueNudge("   ", {"img"});
  auto q = Controls::internalQueue(f.a());
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Message, "");
  EXPECT_THAT(q[0].Images, ElementsAre("img"));
  EXPECT_TRUE(f.signalled());
  EXPECT_TRUE(f.a().HasPendingNudge());
  EXPECT_TRUE(sub.signals->TryReceive());
  sub.cancel();
}

TEST(Nudges, InternalNudgesFlushAsOneTextWithAllImages) {
  NudgeFixture f;
  f.a().QueueNudge(" a ", {});
  f.a().QueueNudge("", {"i1"});
  f.a().QueueNudge("b\n", {"i2"});
  auto got = f.a().FlushInternalNudges();
  ASSERT_TRUE(got);
  // The middle entry has only an image, so it adds no separator of its own.
  EXPECT_EQ(got->Text, "a\n\nb");
  EXPECT_THAT(got->Images, ElementsAre("i1", "i2"));
  EXPECT_FALSE(f.a().HasPendingNudge());
  EXPECT_FALSE(f.a().FlushInternalNudges());
}

TEST(Nudges, SubagentNoticeArrivesThroughAnEmptyQueue) {
  NudgeFixture f;
  std::vector<std::string> notices = {"sub-agent 1 finished"};
  // The exchange empties the list, so the second flush drains nothing and answers nullopt.
  f.a().SetSubagentNudgeDrain([&] { return std::exchange(notices, {}); });
  auto got = f.a().FlushInternalNudges();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, "sub-agent 1 finished");
  EXPECT_THAT(got->Images, IsEmpty());
  EXPECT_FALSE(f.a().FlushInternalNudges());
}

TEST(Nudges, QueuedUserNudgesAreReplacedWholeAndTakenOldestFirst) {
  NudgeFixture f;
  f.a().SetQueuedUserNudges({{"1", "first", {}}, {"2", "second", {}}});
  EXPECT_TRUE(f.signalled());
  // Takes the place of 1 and 2 altogether. Entry 4 is blank without an image and falls out, so 3,
  // trimmed, and then 5 are left.
  f.a().SetQueuedUserNudges({{" 3 ", " third ", {"img"}}, {"4", " ", {}}, {"5", "fifth", {}}});
  auto one = f.a().FlushQueuedUserNudge();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ID, "3");
  EXPECT_EQ(one->Message, "third");
  EXPECT_THAT(one->Images, ElementsAre("img"));
  auto two = f.a().FlushQueuedUserNudge();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->ID, "5");
  EXPECT_FALSE(f.a().FlushQueuedUserNudge());
  EXPECT_FALSE(f.a().HasPendingNudge());
}

TEST(Nudges, BlankOnlyListEmptiesTheQueueWithoutASignal) {
  NudgeFixture f;
  f.a().SetQueuedUserNudges({{"1", "first", {}}});
  ASSERT_TRUE(f.signalled());
  auto sub = f.a().SubscribeNudgeInterrupt();
  for (const std::vector<QueuedNudge>& list :
       {std::vector<QueuedNudge>{{"2", "  ", {}}, {"3", "", {}}}, std::vector<QueuedNudge>{}}) {
    // Refilled in each pass so there is something to empty. Id 1 was never flushed, so it does not
    // count as delivered and is accepted again.
    f.a().SetQueuedUserNudges({{"1", "first", {}}});
    (void)f.signalled();
    (void)sub.signals->TryReceive();
    f.a().SetQueuedUserNudges(list);
    EXPECT_THAT(Controls::userQueue(f.a()), IsEmpty());
    EXPECT_FALSE(f.signalled());
    EXPECT_FALSE(sub.signals->TryReceive());
    // The pending mark is left as it was.
    EXPECT_TRUE(f.a().HasPendingNudge());
  }
  sub.cancel();
}

TEST(Nudges, PendingStaysWhileEitherQueueHoldsOne) {
  NudgeFixture f;
  f.a().SetQueuedUserNudges({{"1", "user", {}}});
  f.a().QueueNudge("internal", {});
  ASSERT_TRUE(f.a().FlushQueuedUserNudge());
  EXPECT_TRUE(f.a().HasPendingNudge());
  ASSERT_TRUE(f.a().FlushInternalNudges());
  EXPECT_FALSE(f.a().HasPendingNudge());

  // The other order of flushing. The id is 2 because 1 now counts as delivered and would be left
  // out.
  f.a().SetQueuedUserNudges({{"2", "user", {}}});
  f.a().QueueNudge("internal", {});
  ASSERT_TRUE(f.a().FlushInternalNudges());
  EXPECT_TRUE(f.a().HasPendingNudge());
  ASSERT_TRUE(f.a().FlushQueuedUserNudge());
  EXPECT_FALSE(f.a().HasPendingNudge());
}

TEST(NudgeBroadcaster, SignalsCollapseAndCancelActsOnce) {
  auto b = std::make_shared<nudgeInterruptBroadcaster>();
  auto first = SubscribeNudgeInterrupt(b);
  auto second = SubscribeNudgeInterrupt(b);
  Notify(b.get());
  // Falls on a full slot, so the two calls leave a single signal to read.
  Notify(b.get());
  EXPECT_TRUE(first.signals->TryReceive());
  EXPECT_FALSE(first.signals->TryReceive());

  first.cancel();
  first.cancel();
  {
    std::lock_guard lock(b->mu);
    // Two subscribed and one cancelled twice leaves one: the repeated cancel took nothing else
    // out.
    EXPECT_EQ(b->waiters.size(), 1u);
  }
  (void)second.signals->TryReceive();
  Notify(b.get());
  EXPECT_FALSE(first.signals->TryReceive());
  EXPECT_TRUE(second.signals->TryReceive());
  EXPECT_TRUE(HasPendingNudge(b.get()));
  ClearPending(b.get());
  EXPECT_FALSE(HasPendingNudge(b.get()));
  second.cancel();
  // A cancel outliving its broadcaster does nothing.
  auto late = SubscribeNudgeInterrupt(b);
  // Drops the last owner, as subscriptions hold the broadcaster weakly; the cancel below then
  // finds nothing to lock.
  b.reset();
  late.cancel();
}

TEST(NudgeBroadcaster, AbsentBroadcaster) {
  auto sub = SubscribeNudgeInterrupt(nullptr);
  EXPECT_EQ(sub.signals, nullptr);
  sub.cancel();
  Notify(nullptr);
  ClearPending(nullptr);
  EXPECT_FALSE(HasPendingNudge(nullptr));

  NudgeFixture f;
  Controls::broadcaster(f.a()) = nullptr;
  f.a().QueueNudge("still queued", {});
  // The flag lives in the broadcaster, so without one the answer is false although a nudge is
  // waiting, as the flush below shows.
  EXPECT_FALSE(f.a().HasPendingNudge());
  EXPECT_EQ(f.a().InterruptProvider(), nullptr);
  ASSERT_TRUE(f.a().FlushInternalNudges());
}

TEST(NudgeBroadcaster, ProviderIsTheAgentsBroadcaster) {
  NudgeFixture f;
  auto provider = f.a().InterruptProvider();
  ASSERT_NE(provider, nullptr);
  auto sub = provider->SubscribeNudgeInterrupt();
  EXPECT_FALSE(provider->HasPendingNudge());
  f.a().QueueNudge("hello", {});
  EXPECT_TRUE(provider->HasPendingNudge());
  // QueueNudge sends before it returns, so the signal is already in the slot; the five seconds are
  // only an upper bound.
  EXPECT_TRUE(sub.signals->ReceiveFor(std::chrono::seconds(5)));
  sub.cancel();
  sub.cancel();
}

// Eight producers, one flushing consumer and four subscribed waiters at once;
// run under the thread sanitizer.
TEST(Nudges, ConcurrentProducersConsumerAndWaiters) {
  NudgeFixture f;
  constexpr int kProducers = 8;
  constexpr int kEach = 200;
  std::atomic<bool> producing{true};
  std::atomic<int> wakeups{0};
  // Producers hold back until all four waiters have subscribed once. Otherwise they could finish
  // before anyone listened, and the wake-up count at the end might be zero.
  std::atomic<int> subscribed{0};

  std::vector<std::thread> waiters;
  for (int w = 0; w < 4; ++w) {
    waiters.emplace_back([&] {
      bool first = true;
      while (producing) {
        // Subscribing anew in each round makes insertion and removal of waiters race with the
        // signals.
        auto sub = f.a().SubscribeNudgeInterrupt();
        if (std::exchange(first, false)) ++subscribed;
        // The timeout brings the waiter back to the loop condition; without it, one that
        // subscribed after the last nudge would block for good.
        if (sub.signals->ReceiveFor(std::chrono::milliseconds(20))) ++wakeups;
        sub.cancel();
        sub.cancel();
      }
    });
  }

  // Needs no lock: only the consumer thread writes it until it is joined, and the main thread uses
  // it after that.
  std::map<int, std::vector<int>> seen;
  auto take = [&] {
    auto got = f.a().FlushInternalNudges();
    if (!got) return;
    for (const std::string& part : splitBlankLines(got->Text)) {
      int p = 0, n = 0;
      // A failed ASSERT returns from this lambda only, which must therefore return void.
      ASSERT_EQ(std::sscanf(part.c_str(), "p%d-%d", &p, &n), 2) << part;
      seen[p].push_back(n);
    }
  };
  std::thread consumer([&] {
    while (producing) take();
  });

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      while (subscribed < 4) std::this_thread::yield();
      for (int n = 0; n < kEach; ++n) f.a().QueueNudge(fmt::format("p{}-{}", p, n), {});
    });
  }
  for (auto& t : producers) t.join();
  producing = false;
  consumer.join();
  for (auto& t : waiters) t.join();
  // Collects what was queued after the consumer's last flush, as it may see the flag drop before
  // emptying the queue.
  take();

  ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers));
  for (const auto& [p, ns] : seen) {
    // The exact sequence 0 to 199 shows loss, repeats and disorder alike. It holds because a
    // producer queues its numbers one after another and flushes keep queue order.
    std::vector<int> want(kEach);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(ns, want) << "producer " << p;
  }
  EXPECT_FALSE(f.a().HasPendingNudge());
  EXPECT_GT(wakeups.load(), 0);
  std::lock_guard lock(Controls::broadcaster(f.a())->mu);
  EXPECT_THAT(Controls::broadcaster(f.a())->waiters, IsEmpty());
}

}  // namespace
}  // namespace vorlan::agent
