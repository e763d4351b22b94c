// The swarm node's test door: the engine a test attaches and the checked
// work's in-flight marks, which the product reaches only through a dispatch.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent/swarm_node.h"

namespace vorlan::agent {

struct SwarmNodeTestAccess {
  static void setEngine(SwarmNode& n, std::shared_ptr<SwarmEngine> engine) { n.engine_ = std::move(engine); }
  static bool inFlight(const SwarmNode& n, const std::string& fp) {
    std::lock_guard lock(n.checked_->mu);
    return n.checked_->inFlight.contains(fp);
  }
};

}  // namespace vorlan::agent
