/*
 * Exercises the queue with real threads and with plain calls. Numbered stores the producer in
 * SubagentID and the sequence number in TurnInputTokens, so a consumer can check each producer's
 * order from the events alone. Joins, not sleeps, fix the points at which results are read.
 */
#include "desktop/bridge/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorlan::desktop::bridge {
namespace {

agent::StreamEvent Numbered(int producer, int n) {
  agent::StreamEvent e;
  e.Type = "text_delta";
  e.SubagentID = std::to_string(producer);
  e.TurnInputTokens = n;
  return e;
}

TEST(DesktopEventQueueTest, ManyProducersOneConsumerLoseNothingAndKeepEachOrder) {
  constexpr int kProducers = 8;
  constexpr int kEach = 10000;
  eventQueue q;
  // Written by the consumer thread alone and read here after join, so no lock is needed.
  std::vector<int> next_of(kProducers, 0);
  int total = 0;
  bool in_order = true;
  std::thread consumer([&] {
    while (true) {
      auto n = q.next();
      if (!n.event) break;
      int p = std::stoi(n.event->SubagentID);
      if (n.event->TurnInputTokens != next_of[p]) in_order = false;
      next_of[p] = static_cast<int>(n.event->TurnInputTokens) + 1;
      ++total;
    }
  });
  {
    // The jthreads join when this block closes, so all pushes come before finish; otherwise the
    // consumer could find the queue empty and finished and stop early.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&q, p] {
        for (int i = 0; i < kEach; ++i) q.push(Numbered(p, i));
      });
    }
  }
  q.finish();
  consumer.join();
  EXPECT_EQ(total, kProducers * kEach);
  EXPECT_TRUE(in_order);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next_of[p], kEach) << p;
}

TEST(DesktopEventQueueTest, EventsBeforeTheEndThenTheFirstError) {
  eventQueue q;
  q.push(Numbered(0, 1));
  q.push(Numbered(0, 2));
  q.finish(base::Error("first"));
  q.finish(base::Error("second"));
  for (int want = 1; want <= 2; ++want) {
    auto n = q.next();
    ASSERT_TRUE(n.event);
    EXPECT_EQ(n.event->TurnInputTokens, want);
  }
  // Asks twice, since reaching the end must not use up the error.
  for (int i = 0; i < 2; ++i) {
    auto end = q.next();
    EXPECT_FALSE(end.event);
    ASSERT_TRUE(end.err);
    EXPECT_EQ(end.err->Message(), "first");
  }
}

TEST(DesktopEventQueueTest, FinishWakesEveryWaiter) {
  eventQueue q;
  std::vector<std::jthread> waiters;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto n = q.next();
      if (!n.event && !n.err) ended.fetch_add(1);
    });
  }
  q.finish();
  // Destroying the jthreads joins them, which makes the count final.
  waiters.clear();
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
}  // namespace vorlan::desktop::bridge
