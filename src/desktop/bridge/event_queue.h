// The queue between one run of the agent and the window's reader: the bus
// listener pushes the run's stream events on whatever thread emitted them,
// the run's task finishes it, and WaitForEvent takes the events out one at a
// time.
//
// Unbounded, first in first out. The first failure recorded is the one
// reported; events pushed before finish are all delivered before the end.
//
// Threads: every member is safe from any thread; finish wakes every waiter.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/nudges.h"
#include "agent/events/stream_event.h"
#include "base/error.h"

namespace vorlan::desktop::bridge {

class eventQueue {
 public:
  void push(agent::StreamEvent ev);
  // An event of the runner's own that carries the thread's queued messages
  // ("queued_nudges_changed", "queued_nudges_returned").
  void push(agent::StreamEvent ev, std::vector<agent::QueuedNudge> queuedNudges);
  // Marks the run ended; err (when set) becomes the queue's failure unless
  // one was recorded before. Pushes after finish are still delivered.
  void finish(std::optional<base::Error> err = std::nullopt);

  // What next() found: an event, or the end (with the run's failure, if any).
  struct Next {
    std::optional<agent::StreamEvent> event;
    std::optional<std::vector<agent::QueuedNudge>> queuedNudges;  // as pushed with the event
    std::optional<base::Error> err;
  };
  // Blocks until an event is queued or the queue is finished.
  Next next();

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  struct entry {
    agent::StreamEvent event;
    std::optional<std::vector<agent::QueuedNudge>> queuedNudges;
  };
  std::deque<entry> events_;               // guarded by mu_
  bool finished_ = false;                  // guarded by mu_
  std::optional<base::Error> err_;         // guarded by mu_
};

}  // namespace vorlan::desktop::bridge
