#include "base/ticker.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vorlan::base {

struct Ticker::State {
  std::shared_ptr<Clock> clock;
  Duration period{};
  std::mutex mu;
  std::condition_variable wake;
  // Guarded by mu.
  bool stopped = false;
  std::optional<TimePoint> pending;  // the latest tick not yet handled
  std::shared_ptr<TimerHandle> timer;
};

namespace {

// Arms the next tick; mu held. The timer re-arms from its own function, so a
// FakeClock advance runs every tick that falls within it.
void armTick(const std::shared_ptr<Ticker::State>& s) {
  std::weak_ptr<Ticker::State> weak = s;
  s->timer = s->clock->AfterFunc(s->period, [weak] {
    auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mu);
      if (state->stopped) return;
      state->pending = state->clock->Now();
      armTick(state);
    }
    state->wake.notify_all();
  });
}

}  // namespace

Ticker::Ticker(std::shared_ptr<Clock> clock, Duration period, Handler handle) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : RealClock();
  state_->period = std::max<Duration>(period, std::chrono::milliseconds(1));
  {
    std::lock_guard lock(state_->mu);
    armTick(state_);
  }
  thread_ = std::thread([s = state_, handle = std::move(handle)] {
    std::unique_lock lock(s->mu);
    for (;;) {
      s->wake.wait(lock, [&] { return s->stopped || s->pending.has_value(); });
      if (s->stopped) return;
      const TimePoint tick = *s->pending;
      s->pending.reset();
      lock.unlock();
      const bool more = handle(tick);
      lock.lock();
      if (!more) {
        s->stopped = true;
        if (s->timer) s->timer->Stop();
        return;
      }
    }
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    if (state_->timer) state_->timer->Stop();
  }
  state_->wake.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Dropped by its own handler: the thread ends once the handler returns.
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace vorlan::base
