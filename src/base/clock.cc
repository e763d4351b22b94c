#include "base/clock.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace vorlan::base {

TimerHandle::~TimerHandle() = default;
Clock::~Clock() = default;

namespace {

// Saturating, so a "practically never" delay such as Duration::max() does not
// wrap round into the past and fire at once.
template <class Point>
Point AddSaturating(Point t, Duration d) {
  using D = typename Point::duration;
  if (d > Duration::zero() && std::chrono::duration_cast<Duration>(Point::max() - t) <= d) {
    return Point::max();
  }
  if (d < Duration::zero() && std::chrono::duration_cast<Duration>(t - Point::min()) <= -d) {
    return Point::min();
  }
  return t + std::chrono::duration_cast<D>(d);
}

// Timers of both clocks live in one ordered map keyed by (due, arming
// sequence), so ties fire in arming order and a handle can erase its own entry.
template <class Due>
using TimerQueue = std::map<std::pair<Due, uint64_t>, std::function<void()>>;

template <class State, class Due>
class QueuedTimer : public TimerHandle {
 public:
  QueuedTimer(std::weak_ptr<State> state, std::pair<Due, uint64_t> key)
      : state_(std::move(state)), key_(key) {}

  bool Stop() override {
    auto state = state_.lock();
    if (!state) return false;
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state->mu);
    auto it = state->timers.find(key_);
    if (it == state->timers.end()) return false;
    dropped = std::move(it->second);
    state->timers.erase(it);
    return true;
  }

 private:
  std::weak_ptr<State> state_;
  std::pair<Due, uint64_t> key_;
};

class RealClockImpl : public Clock {
 public:
  using Steady = std::chrono::steady_clock;

  struct State {
    std::mutex mu;
    // Guarded by mu:
    TimerQueue<Steady::time_point> timers;
    uint64_t next_seq = 0;
    bool thread_started = false;
    std::condition_variable changed;  // a timer was armed
  };

  RealClockImpl() : state_(std::make_shared<State>()) {}

  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override {
    std::pair<Steady::time_point, uint64_t> key;
    {
      std::lock_guard lock(state_->mu);
      key = {AddSaturating(Steady::now(), d), state_->next_seq++};
      bool earliest = state_->timers.empty() || key < state_->timers.begin()->first;
      state_->timers.emplace(key, std::move(fn));
      if (!state_->thread_started) {
        state_->thread_started = true;
        // The clock lives for the whole process, so its thread is never joined.
        std::thread([s = state_] { Run(*s); }).detach();
      } else if (earliest) {
        state_->changed.notify_one();
      }
    }
    return std::make_shared<QueuedTimer<State, Steady::time_point>>(state_, key);
  }

 private:
  static void Run(State& s) {
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.timers.empty()) {
        s.changed.wait(lock);
        continue;
      }
      auto due = s.timers.begin()->first.first;
      if (Steady::now() < due) {
        s.changed.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(s.timers.begin()->second);
      s.timers.erase(s.timers.begin());
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  // Never destroyed: timers may still be armed while the process exits.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClockImpl>());
  return *clock;
}

struct FakeClock::State {
  mutable std::mutex mu;
  // Guarded by mu:
  TimePoint now;
  TimerQueue<TimePoint> timers;
  uint64_t next_seq = 0;
  std::condition_variable armed;
};

FakeClock::FakeClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::shared_ptr<TimerHandle> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::pair<TimePoint, uint64_t> key;
  {
    std::lock_guard lock(state_->mu);
    auto due = d < Duration::zero() ? state_->now : AddSaturating(state_->now, d);
    key = {due, state_->next_seq++};
    state_->timers.emplace(key, std::move(fn));
    state_->armed.notify_all();
  }
  return std::make_shared<QueuedTimer<State, TimePoint>>(state_, key);
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(state_->mu);
    target = AddSaturating(state_->now, d);
  }
  MoveTo(*state_, target, /*forward_only=*/true);
}

void FakeClock::Set(TimePoint target) { MoveTo(*state_, target, /*forward_only=*/false); }

// forward_only keeps two threads advancing at once from moving time back when
// the one with the nearer target finishes last.
void FakeClock::MoveTo(State& s, TimePoint target, bool forward_only) {
  std::unique_lock lock(s.mu);
  for (;;) {
    auto it = s.timers.begin();
    if (it == s.timers.end() || it->first.first > target) break;
    if (it->first.first > s.now) s.now = it->first.first;
    auto fn = std::move(it->second);
    s.timers.erase(it);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  if (!forward_only || target > s.now) s.now = target;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(state_->mu);
  return state_->timers.size();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds real_timeout) {
  // Capped: the standard library adds the timeout to now() unchecked.
  auto timeout =
      std::min<std::chrono::milliseconds>(real_timeout, std::chrono::hours(24 * 365 * 100));
  std::unique_lock lock(state_->mu);
  return state_->armed.wait_for(lock, timeout, [&] { return state_->timers.size() >= n; });
}

bool FakeClock::WaitForTimerIn(Duration d, std::chrono::milliseconds real_timeout) {
  auto timeout =
      std::min<std::chrono::milliseconds>(real_timeout, std::chrono::hours(24 * 365 * 100));
  std::unique_lock lock(state_->mu);
  return state_->armed.wait_for(lock, timeout, [&] {
    const TimePoint due = AddSaturating(state_->now, d);
    return std::any_of(state_->timers.begin(), state_->timers.end(),
                       [&](const auto& t) { return t.first.first == due; });
  });
}

}  // namespace vorlan::base
