// Test door to the memory's private state: the observation slot, the
// prompt recalls' wait group and the recall settings. Only tests include
// this.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_memory.h"

namespace vorlan::agent {

struct AgentMemoryTestAccess {
  static bool observing(AgentMemory& m) {
    std::lock_guard lock(m.observation_->mu);
    return m.observation_->inFlight;
  }
  static std::shared_ptr<WaitGroup> recalls(AgentMemory& m) { return m.recalls_; }
  static const std::string& mode(const AgentMemory& m) { return m.recallMode_; }
  static const std::string& detail(const AgentMemory& m) { return m.recallDetail_; }
  static bool done(const AgentMemory& m) { return m.recallDone_; }
};

}  // namespace vorlan::agent
