// Time behind a seam.
//
// Clock is what timing code asks for the time and for timers, so tests can
// swap the real clock for a FakeClock and move time by hand. RealClock() is
// one process-wide clock: Now() is the wall clock, timers are measured on the
// steady clock (a wall-clock jump neither fires nor delays them) and run on a
// single timer thread the clock starts on first use. A timer function runs on
// that thread, so it should be short and must not block on other timers.
//
// FakeClock moves only when told (Advance, Set); due timers run inside that
// call, on the caller's thread, in due order (ties in arming order).
//
// All members are safe to call from any thread. Dropping a TimerHandle does not
// stop its timer; call Stop() for that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace vorlan::base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class TimerHandle {
 public:
  virtual ~TimerHandle();
  // True when this call kept the function from running; false when it has
  // already run, is running, or was stopped before.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock();
  virtual TimePoint Now() const = 0;
  // Runs fn once, on a clock-owned thread, when d has passed on this clock.
  virtual std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process-wide real clock.
std::shared_ptr<Clock> RealClock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = {});
  ~FakeClock() override;

  TimePoint Now() const override;
  // A timer armed with d <= 0 is due at once and runs at the next Advance or
  // Set (Advance(Duration::zero()) will do), never inside AfterFunc itself.
  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, running every timer that falls due on the way
  // (including timers those functions arm, when they fall due in the window).
  // Now() reads each timer's due time while its function runs.
  void Advance(Duration d);
  // Sets the time; forward moves run timers as Advance does, backward moves
  // run none.
  void Set(TimePoint t);

  size_t PendingTimers() const;
  // Waits (in real time) until at least n timers are armed; false on timeout.
  // For tests whose other threads arm timers the test then advances past.
  bool WaitForTimers(size_t n, std::chrono::milliseconds real_timeout);
  // Waits (in real time) until a timer due exactly d after Now() is armed;
  // false on timeout. Tells the timer a test means from others armed on the
  // way (a dial's own handshake limit, say).
  bool WaitForTimerIn(Duration d, std::chrono::milliseconds real_timeout);

  struct State;

 private:
  static void MoveTo(State& s, TimePoint target, bool forward_only);

  std::shared_ptr<State> state_;
};

}  // namespace vorlan::base
