// Test access to the nudge queues' entries as they wait. Only tests
// include this.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "agent/nudges.h"

namespace vorlan::agent {

struct NudgeQueuesTestAccess {
  static std::vector<NudgeEntry> internalQueue(NudgeQueues& q) {
    std::lock_guard lock(q.mu_);
    return q.internal_;
  }
  static std::vector<NudgeEntry> userQueue(NudgeQueues& q) {
    std::lock_guard lock(q.mu_);
    return q.user_;
  }
  static std::shared_ptr<nudgeInterruptBroadcaster>& broadcaster(NudgeQueues& q) { return q.interrupt_; }
};

}  // namespace vorlan::agent
