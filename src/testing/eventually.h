// Waiting in tests for something another thread or process does. The limit
// only bounds a hang: a loaded machine may take many seconds for what takes
// milliseconds alone, so a test never fails because its wait was short.
#pragma once

#include <chrono>
#include <thread>

namespace vorlan::testing {

inline constexpr std::chrono::seconds kHangLimit{60};

// Polls done() until it holds (true) or limit has passed (false); a done()
// that starts a process asks less often.
template <typename Done>
bool Eventually(Done&& done, std::chrono::milliseconds limit = kHangLimit,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace vorlan::testing
