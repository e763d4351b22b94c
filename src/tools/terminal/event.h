// A one-shot signal with a pollable descriptor.
#pragma once

#include <atomic>

#include "base/clock.h"

namespace vorlan::tools::terminal {

// Fires once and stays fired until Rearm; any number of threads may wait on
// it, by poll() on Fd() beside other descriptors or with WaitFor. All members
// are safe from any thread; a Fire racing a Rearm must be ordered by the
// owner's lock (the session's completion does both under the session lock).
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Fire();
  // Unfires: waiters keep waiting for the next Fire.
  void Rearm();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Readable once fired (never read from it); -1 when no eventfd could be
  // made, in which case only Fired and WaitFor work.
  int Fd() const { return fd_; }
  // True when fired within timeout (real time).
  bool WaitFor(base::Duration timeout) const;

 private:
  int fd_ = -1;
  std::atomic<bool> fired_{false};
};

// Milliseconds for poll(): rounds up so a wait never ends early, clamps at 0.
int PollTimeoutMs(base::Duration d);

}  // namespace vorlan::tools::terminal
