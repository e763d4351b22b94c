// The event queue of one remote run: the connection's read task (and the
// start's failure paths) push stream events, the desktop's event loop takes
// them with wait. While the consumer lags, streaming text, reasoning and
// same-call tool-argument deltas are merged into the last queued event, but
// only when two or more events wait, so the event the consumer is about to
// take is never changed under it. The queue carries the end of the run and
// its error (the first one set wins). Unbounded: the event loop drains it
// continuously.
//
// Threads: any number of producers, one (or more) consumers; mu_ guards
// everything, cond_ wakes consumers. push never blocks beyond mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/events/stream_event.h"
#include "base/error.h"

namespace vorlan::remote {

// The three streaming deltas: text ("text_delta", TextDelta), reasoning
// ("reasoning_delta", ReasoningDelta) and tool arguments without a call id
// ("tool_call_delta", ArgumentsDelta).
enum class streamDelta { text, reasoning, arguments };

// One streaming delta: the event of its kind holding only text.
struct deltaEvent {
  streamDelta kind = streamDelta::text;
  std::string text;
};

class eventQueue {
 public:
  struct Waited {
    agent::StreamEvent event;
    bool ok = false;                  // false once the queue is empty and finished
    std::optional<base::Error> err;   // the run's error, when !ok
  };

  void push(agent::StreamEvent event);
  // push of the event of that kind holding only text, which is merged
  // without ever being built when it merges.
  void pushDelta(streamDelta kind, std::string_view text);
  // pushDelta of each in order, under one lock and with one wake-up.
  void pushDeltas(std::span<const deltaEvent> deltas);
  void setError(base::Error err);
  void finish();
  Waited wait();
  // wait with the event moved into out (true), or, at the end, false and
  // the run's error in err: the consumer's record is filled in place.
  bool take(agent::StreamEvent& out, std::optional<base::Error>& err);

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<agent::StreamEvent> events_;
  bool finished_ = false;
  std::optional<base::Error> err_;
  // Under mu_: pushDelta's merge or append.
  void appendDelta(streamDelta kind, std::string_view text);

  static constexpr int kSpins = 50;
  std::atomic<uint64_t> arrivals_{0};  // pushes and the finish, for the waiter's short spin
};

}  // namespace vorlan::remote
