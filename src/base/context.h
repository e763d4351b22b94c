// Cancellation and deadlines for long work, with Go's context semantics.
//
// A Context is a cheap value; copies share one state. Background contexts are
// never done. WithCancel, WithDeadline and WithTimeout derive a child that is
// done when its own cancel function runs, its deadline passes on the context's
// clock, or its parent is done (then it takes the parent's error). Cancelling
// a child never touches its parent. WithValue adds a key/value and shares its
// parent's done state.
//
// Done can be waited for on a condition variable (Wait, WaitFor), polled as an
// eventfd (DoneFd) beside PTYs and sockets, or observed with a callback
// (AfterDone). Callbacks and propagation to children run after the context's
// lock is released, on the thread that cancelled (for a deadline: the clock's
// timer thread, or the FakeClock::Advance caller). So callbacks should be
// short and must never wait for a timer of the same clock.
//
// Everything here is safe to use from any thread, as with shared_ptr: copies
// of one Context may be used and cancelled concurrently; one Context object
// must not be assigned while another thread reads it. A cancel function holds its
// child's state; once it has run (or every copy of the child and its cancel
// function is gone) the child is released from its parent.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace vorlan::base {

extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

namespace context_internal {
struct Node;
struct CancelState;
}  // namespace context_internal

class Context {
 public:
  Context();  // same as Background()
  static Context Background();
  // Never done; children use (inherit) clock for deadlines and SleepFor.
  static Context Background(std::shared_ptr<Clock> clock);

  bool IsDone() const;
  // nullopt while running; once done, kCanceled or kDeadlineExceeded (that very
  // sentinel), and the same one ever after.
  std::optional<Error> Err() const;
  void Wait() const;
  // True when done (within real_timeout of real time).
  bool WaitFor(Duration real_timeout) const;
  // An eventfd owned by the context's done state, made on first call, that
  // becomes readable (and stays so) when done. Never read from it; never close
  // it.
  int DoneFd() const;
  // The nearest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const;
  // The value of the nearest WithValue with this key up the chain, else null.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }
  const std::shared_ptr<Clock>& GetClock() const;

  // Runs fn once when the context is done: at once, on this thread, when it
  // already is. Destroying the returned handle or calling Stop() unregisters
  // fn; neither waits for an fn that is already running.
  std::shared_ptr<TimerHandle> AfterDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<const context_internal::Node> node) : node_(std::move(node)) {}
  friend struct ContextFactory;

  std::shared_ptr<const context_internal::Node> node_;
};

// Idempotent, safe from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// deadline is on the parent's clock; a deadline later than the parent's leaves
// the parent's in force.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);

// Sleeps d on the context's clock; returns the context's error when it is done
// first.
Result<void> SleepFor(const Context& ctx, Duration d);

}  // namespace vorlan::base
