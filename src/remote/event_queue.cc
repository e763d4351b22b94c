/*
 * Queues one run's stream events, folding a new delta into the last waiting one where that is
 * allowed. Producers change the deque and bump arrivals_ under mu_, then notify after releasing
 * it, so a woken consumer does not run straight into a held lock. take first yields while
 * arrivals_ stands still, then sleeps on cond_. The end is reported once the deque is empty, so
 * setError must come before finish for the waiter to see the error.
 */
#include "remote/event_queue.h"

#include <thread>
#include <utility>

namespace vorlan::remote {

void eventQueue::push(agent::StreamEvent event) {
  {
    std::lock_guard lock(mu_);
    bool merged = false;
    if (events_.size() >= 2) {
      agent::StreamEvent& last = events_.back();
      // A merge carries over the text alone; other fields set on the new event are not kept.
      if (last.Type == event.Type) {
        if (event.Type == agent::kStreamEventTextDelta) {
          last.TextDelta += event.TextDelta;
          merged = true;
        } else if (event.Type == agent::kStreamEventReasoningDelta) {
          last.ReasoningDelta += event.ReasoningDelta;
          merged = true;
        } else if (event.Type == agent::kStreamEventToolCallDelta && last.ToolCallID == event.ToolCallID) {
          last.ArgumentsDelta += event.ArgumentsDelta;
          merged = true;
        }
      }
    }
    if (!merged) events_.push_back(std::move(event));
    arrivals_.fetch_add(1, std::memory_order_release);
  }
  cond_.notify_one();
}

void eventQueue::appendDelta(streamDelta kind, std::string_view text) {
  const char* type = kind == streamDelta::text        ? agent::kStreamEventTextDelta
                     : kind == streamDelta::reasoning ? agent::kStreamEventReasoningDelta
                                                      : agent::kStreamEventToolCallDelta;
  auto field = [kind](agent::StreamEvent& e) -> std::string& {
    return kind == streamDelta::text ? e.TextDelta : kind == streamDelta::reasoning ? e.ReasoningDelta : e.ArgumentsDelta;
  };
  agent::StreamEvent* last = events_.size() >= 2 ? &events_.back() : nullptr;
  // The new event's call id is empty: argument deltas merge only into one
  // without a call id, as push merges them.
  if (last != nullptr && last->Type == type && (kind != streamDelta::arguments || last->ToolCallID.empty())) {
    field(*last).append(text);
  } else {
    agent::StreamEvent& e = events_.emplace_back();
    e.Type = type;
    field(e).assign(text);
  }
  arrivals_.fetch_add(1, std::memory_order_release);
}

void eventQueue::pushDelta(streamDelta kind, std::string_view text) {
  {
    std::lock_guard lock(mu_);
    appendDelta(kind, text);
  }
  cond_.notify_one();
}

void eventQueue::pushDeltas(std::span<const deltaEvent> deltas) {
  // Nothing to add, so no lock is taken and no consumer is woken.
  if (deltas.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (const auto& d : deltas) appendDelta(d.kind, d.text);
  }
  // Several events may now wait: every consumer may take one.
  if (deltas.size() == 1) {
    cond_.notify_one();
  } else {
    cond_.notify_all();
  }
}

// Wakes nobody: the error is read only when take reports the end.
void eventQueue::setError(base::Error err) {
  std::lock_guard lock(mu_);
  if (!err_) err_ = std::move(err);
}

void eventQueue::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    arrivals_.fetch_add(1, std::memory_order_release);
  }
  cond_.notify_all();
}

eventQueue::Waited eventQueue::wait() {
  Waited out;
  out.ok = take(out.event, out.err);
  return out;
}

bool eventQueue::take(agent::StreamEvent& out, std::optional<base::Error>& err) {
  std::unique_lock lock(mu_);
  if (events_.empty() && !finished_) {
    // While the run streams, the next event is microseconds away: yield a
    // little before sleeping, which costs a wake-up per event on both sides.
    const uint64_t seen = arrivals_.load(std::memory_order_acquire);
    lock.unlock();
    for (int i = 0; i < kSpins && arrivals_.load(std::memory_order_acquire) == seen; ++i) std::this_thread::yield();
    lock.lock();
  }
  // Rechecked under the lock, because another consumer may have taken the event that ended the
  // spin.
  cond_.wait(lock, [&] { return !events_.empty() || finished_; });
  if (events_.empty()) {
    // Copied, not moved, so later calls at the end report the same error.
    err = err_;
    return false;
  }
  out = std::move(events_.front());
  events_.pop_front();
  return true;
}

}  // namespace vorlan::remote
