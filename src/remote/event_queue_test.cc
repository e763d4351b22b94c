/*
 * Tests the order, merging and end of the run's event queue. Ev builds an event, Feed sends a list
 * of them by one of three routes, and Drain finishes the queue and turns what is left into
 * "type=text" strings. The merge table runs over all three routes, because the delta calls must
 * leave the same queue behind as push does. Further tests cover the event about to be taken, the
 * first error, a waiter woken by finish, and producers racing a slow consumer.
 */
#include "remote/event_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vorlan::remote {
namespace {

// Puts text into the field that belongs to the type; call is used for tool-call deltas only. A
// type not listed here gets its Type and nothing else.
agent::StreamEvent Ev(const char* type, std::string text = "", std::string call = "") {
  agent::StreamEvent e;
  e.Type = type;
  if (e.Type == agent::kStreamEventTextDelta) e.TextDelta = text;
  if (e.Type == agent::kStreamEventReasoningDelta) e.ReasoningDelta = text;
  if (e.Type == agent::kStreamEventToolCallDelta) {
    e.ArgumentsDelta = text;
    e.ToolCallID = call;
  }
  if (e.Type == agent::kStreamEventSystemMessage) e.SystemMessage = text;
  return e;
}

// The call id stands before a colon, so wanted strings can tell calls apart: arguments "{" read as
// "1:{" with id 1 and as ":{" without an id.
std::string Text(const agent::StreamEvent& e) {
  if (e.Type == agent::kStreamEventTextDelta) return e.TextDelta;
  if (e.Type == agent::kStreamEventReasoningDelta) return e.ReasoningDelta;
  if (e.Type == agent::kStreamEventToolCallDelta) return e.ToolCallID + ":" + e.ArgumentsDelta;
  return e.SystemMessage;
}

// How the pushes of a case reach the queue: each through push; each delta
// that pushDelta can carry (no call id) through it; or each run of such
// deltas through one pushDeltas.
enum class feed { push, delta, runs };

void Feed(eventQueue& q, const std::vector<agent::StreamEvent>& events, feed how) {
  std::vector<deltaEvent> run;
  // May run with nothing collected; pushDeltas returns at once on an empty span.
  auto flush = [&] {
    q.pushDeltas(run);
    run.clear();
  };
  for (const auto& e : events) {
    std::optional<deltaEvent> d;
    // A deltaEvent has no place for a call id, so an event with one goes through push whatever the
    // route.
    if (how != feed::push && e.ToolCallID.empty()) {
      if (e.Type == agent::kStreamEventTextDelta) d = deltaEvent{streamDelta::text, e.TextDelta};
      if (e.Type == agent::kStreamEventReasoningDelta) d = deltaEvent{streamDelta::reasoning, e.ReasoningDelta};
      if (e.Type == agent::kStreamEventToolCallDelta) d = deltaEvent{streamDelta::arguments, e.ArgumentsDelta};
    }
    if (d && how == feed::delta) {
      q.pushDelta(d->kind, d->text);
    } else if (d) {
      run.push_back(*d);
    } else {
      // The collected run has to enter the queue before the event that ended it, or the order
      // would change.
      flush();
      q.push(e);
    }
  }
  flush();
}

std::vector<std::string> Drain(eventQueue& q) {
  // Finishing first makes the loop below end when the queue is empty instead of blocking. Events
  // already queued still come out.
  q.finish();
  std::vector<std::string> out;
  for (;;) {
    auto w = q.wait();
    if (!w.ok) break;
    out.push_back(w.event.Type + "=" + Text(w.event));
  }
  return out;
}

// Traced for "two waiting": x and a are appended because fewer than two events wait, then b finds
// two waiting and a text delta last, giving "ab", and c makes it "abc". In "one waiting" only a is
// there when b arrives, so b stays separate.
TEST(EventQueueTest, MergeTable) {
  using Pushes = std::vector<agent::StreamEvent>;
  struct Case {
    const char* name;
    Pushes pushes;
    std::vector<std::string> want;
  };
  const char* T = agent::kStreamEventTextDelta;
  const char* R = agent::kStreamEventReasoningDelta;
  const char* C = agent::kStreamEventToolCallDelta;
  const char* S = agent::kStreamEventSystemMessage;
  const Case cases[] = {
      {"one waiting: no merge", {Ev(T, "a"), Ev(T, "b")}, {"text_delta=a", "text_delta=b"}},
      {"two waiting: text merges", {Ev(S, "x"), Ev(T, "a"), Ev(T, "b"), Ev(T, "c")},
       {"system_message=x", "text_delta=abc"}},
      {"reasoning merges", {Ev(S, "x"), Ev(R, "a"), Ev(R, "b")}, {"system_message=x", "reasoning_delta=ab"}},
      {"same call merges", {Ev(S, "x"), Ev(C, "{", "1"), Ev(C, "}", "1")},
       {"system_message=x", "tool_call_delta=1:{}"}},
      {"other call appends", {Ev(S, "x"), Ev(C, "{", "1"), Ev(C, "}", "2")},
       {"system_message=x", "tool_call_delta=1:{", "tool_call_delta=2:}"}},
      {"types differ", {Ev(S, "x"), Ev(T, "a"), Ev(R, "b")},
       {"system_message=x", "text_delta=a", "reasoning_delta=b"}},
      {"system messages never merge", {Ev(S, "x"), Ev(S, "y"), Ev(S, "z")},
       {"system_message=x", "system_message=y", "system_message=z"}},
      {"calls without an id merge", {Ev(S, "x"), Ev(C, "{"), Ev(C, "}")}, {"system_message=x", "tool_call_delta=:{}"}},
      {"no id after an id appends", {Ev(S, "x"), Ev(C, "{", "1"), Ev(C, "}")},
       {"system_message=x", "tool_call_delta=1:{", "tool_call_delta=:}"}},
      {"an id after none appends", {Ev(S, "x"), Ev(C, "{"), Ev(C, "}", "1")},
       {"system_message=x", "tool_call_delta=:{", "tool_call_delta=1:}"}},
      {"every kind after its own", {Ev(S, "x"), Ev(T, "a"), Ev(T, "b"), Ev(R, "c"), Ev(R, "d"), Ev(C, "e"), Ev(C, "f")},
       {"system_message=x", "text_delta=ab", "reasoning_delta=cd", "tool_call_delta=:ef"}},
  };
  // The deltas pushDelta and pushDeltas carry merge and append exactly as
  // push does.
  for (feed how : {feed::push, feed::delta, feed::runs}) {
    for (const auto& c : cases) {
      // A fresh queue for each case, since Drain leaves the old one finished.
      eventQueue q;
      Feed(q, c.pushes, how);
      EXPECT_EQ(Drain(q), c.want) << c.name << " (feed " << static_cast<int>(how) << ")";
    }
  }
}

// Compares whole payloads, so a field set by mistake beside the type and text would show up.
TEST(EventQueueTest, ADeltaEventHoldsOnlyItsText) {
  const std::pair<streamDelta, const char*> kinds[] = {{streamDelta::text, agent::kStreamEventTextDelta},
                                                       {streamDelta::reasoning, agent::kStreamEventReasoningDelta},
                                                       {streamDelta::arguments, agent::kStreamEventToolCallDelta}};
  for (const auto& [kind, type] : kinds) {
    eventQueue q;
    q.pushDelta(kind, "t");
    auto w = q.wait();
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.event.Payload().dump(), Ev(type, "t").Payload().dump()) << type;
  }
}

// Once a is taken, b is alone and next in line. c must therefore be appended, although both are
// text deltas.
TEST(EventQueueTest, MergeNeverTouchesTheNextEventToBeTaken) {
  eventQueue q;
  q.push(Ev(agent::kStreamEventTextDelta, "a"));
  q.push(Ev(agent::kStreamEventTextDelta, "b"));
  auto first = q.wait();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.event.TextDelta, "a");
  q.push(Ev(agent::kStreamEventTextDelta, "c"));  // one waits: appended
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"text_delta=b", "text_delta=c"}));
}

TEST(EventQueueTest, EndCarriesFirstErrorAfterQueuedEvents) {
  eventQueue q;
  q.push(Ev(agent::kStreamEventSystemMessage, "x"));
  q.setError(base::Error("first"));
  q.setError(base::Error("second"));
  q.finish();
  // A second finish changes nothing.
  q.finish();
  auto e = q.wait();
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.event.SystemMessage, "x");
  for (int i = 0; i < 2; ++i) {  // a finished, empty queue answers at once, every time
    auto end = q.wait();
    EXPECT_FALSE(end.ok);
    ASSERT_TRUE(end.err.has_value());
    EXPECT_EQ(end.err->Message(), "first");
    EXPECT_TRUE(end.event.Type.empty());
  }
  q.push(Ev(agent::kStreamEventSystemMessage, "late"));  // still delivered after finish
  auto late = q.wait();
  ASSERT_TRUE(late.ok);
  EXPECT_EQ(late.event.SystemMessage, "late");
}

// Passes whichever thread is quicker: if finish runs first, wait finds the flag set and returns;
// otherwise the notification wakes it.
TEST(EventQueueTest, FinishWithoutErrorWakesWaiter) {
  eventQueue q;
  std::thread consumer([&] {
    auto end = q.wait();
    EXPECT_FALSE(end.ok);
    EXPECT_FALSE(end.err.has_value());
  });
  q.finish();
  consumer.join();
}

// How many events come out depends on timing, because lagging deltas merge. The test therefore
// counts characters: each of the 4 producers pushes its own letter 250000 times, and each letter
// must arrive exactly that often.
TEST(EventQueueTest, ConcurrentProducersSlowConsumerLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250000;
  eventQueue q;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&q, t] {
      const std::string ch(1, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) q.push(Ev(agent::kStreamEventTextDelta, ch));
    });
  }
  // finish may come only after the last push. Otherwise the consumer could find the queue empty
  // and finished and stop while producers were still pushing. It needs its own thread because this
  // one is busy consuming.
  std::thread closer([&] {
    for (auto& p : producers) p.join();
    q.finish();
  });
  size_t counts[kThreads] = {};
  size_t events = 0;
  for (;;) {
    auto w = q.wait();
    if (!w.ok) break;
    ++events;
    ASSERT_EQ(w.event.Type, agent::kStreamEventTextDelta);
    for (char c : w.event.TextDelta) counts[c - 'a']++;
    if (events % 64 == 0) std::this_thread::yield();  // lag behind the producers
  }
  closer.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], static_cast<size_t>(kPerThread)) << t;
}

}  // namespace
}  // namespace vorlan::remote
