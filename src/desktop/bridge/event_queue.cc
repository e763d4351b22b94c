/*
 * Passes events from pushing threads to a blocked reader through a deque guarded by one mutex and
 * a condition variable.
 */
#include "desktop/bridge/event_queue.h"

#include <utility>

namespace vorlan::desktop::bridge {

void eventQueue::push(agent::StreamEvent ev) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(ev), std::nullopt});
  }
  // Notified after the lock is released, so the woken reader doesn't block on it at once.
  cond_.notify_one();
}

void eventQueue::push(agent::StreamEvent ev, std::vector<agent::QueuedNudge> queuedNudges) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(ev), std::move(queuedNudges)});
  }
  cond_.notify_one();
}

void eventQueue::finish(std::optional<base::Error> err) {
  {
    std::lock_guard lock(mu_);
    if (err && !err_) err_ = std::move(err);
    finished_ = true;
  }
  cond_.notify_all();
}

eventQueue::Next eventQueue::next() {
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return !events_.empty() || finished_; });
  Next n;
  if (!events_.empty()) {
    n.event = std::move(events_.front().event);
    n.queuedNudges = std::move(events_.front().queuedNudges);
    events_.pop_front();
    return n;
  }
  // Copied, not moved, so later calls past the end report the same failure.
  n.err = err_;
  return n;
}

}  // namespace vorlan::desktop::bridge
