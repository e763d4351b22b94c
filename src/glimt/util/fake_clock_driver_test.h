// Test helper: runs a call on a thread of its own and moves a FakeClock on
// by a fixed step whenever a timer is armed, until the call returns.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"

namespace vorlan::glimt::testing {

template <typename F>
auto RunAdvancing(base::FakeClock& clock, base::Duration step, F&& fn) {
  using R = decltype(fn());
  std::optional<R> result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result.emplace(fn());
    done.store(true);
  });
  while (!done.load()) {
    if (clock.PendingTimers() > 0) {
      clock.Advance(step);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  worker.join();
  return std::move(*result);
}

}  // namespace vorlan::glimt::testing
