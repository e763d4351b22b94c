/*
 * Pairs an atomic flag with an eventfd: the flag decides whether the event has fired, the
 * descriptor only wakes pollers. Fire and Rearm exchange the flag first and touch the descriptor
 * only when that changed it, so repeated calls cost no system call.
 */
#include "tools/terminal/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

namespace vorlan::tools::terminal {

Event::Event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

void Event::Fire() {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
}

void Event::Rearm() {
  if (!fired_.exchange(false, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    // Reading resets the eventfd's counter to zero, so Fd() stops polling readable.
    uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
  }
}

bool Event::WaitFor(base::Duration timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Fired()) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) return false;
    if (fd_ < 0) {
      // Without a descriptor, poll the flag in small steps.
      ::poll(nullptr, 0, std::min(PollTimeoutMs(left), 5));
      continue;
    }
    // A wake proves nothing by itself: after a signal or a Rearm the loop checks the flag again
    // and waits out the same deadline.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, PollTimeoutMs(left));
  }
}

int PollTimeoutMs(base::Duration d) {
  if (d <= base::Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(ms);
}

}  // namespace vorlan::tools::terminal
