// A periodic tick on a Clock, handled on a thread of the ticker's own.
//
// Every period the clock's timer records the clock's time of that tick and
// wakes the ticker's thread, which calls the handler with it. The timer
// function itself does no more than that, so a slow handler (an observer's
// judgement, a stream's close) never holds up the clock's other timers. Ticks
// that fall while the handler runs are folded into one: the handler sees the
// latest tick time, which is what idle checks want. With a FakeClock, every
// tick an Advance passes is recorded inside that call, so the handler is
// sure to see the last one.
//
// Threads: the handler runs on the ticker's thread only. Stop and the
// destructor stop the timer and join the thread; call them from any thread
// but the handler's own, and not from two threads at once.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"

namespace vorlan::base {

class Ticker {
 public:
  // handle gets the clock's time of the tick; answering false ends the
  // ticker (no further calls). A period below 1 ms ticks every 1 ms.
  using Handler = std::function<bool(TimePoint tick)>;

  Ticker(std::shared_ptr<Clock> clock, Duration period, Handler handle);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // No handler call starts after Stop returns, and one in progress has
  // finished.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vorlan::base
