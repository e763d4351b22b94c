// The health monitor of a swarm: every check interval it looks for zombies,
// active nodes that have been running longer than the zombie timeout, marks
// them killed and frees the locks of their whole subtree. The orchestrator
// is never a zombie, and neither is a task owner while one of its children
// is still active.
//
// Threads: Run blocks its caller (the owner runs it on a thread of its own)
// until the context ends, calling Check on that thread; Check may also be
// called directly from any thread. It takes the tree's, the nodes' and the
// registry's locks one at a time, and calls the zombie callback with none
// held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "swarmtopology/locks.h"
#include "swarmtopology/swarmtopology.h"

namespace vorlan::swarmtopology {

class HealthMonitor {
 public:
  using ZombieCallback = std::function<void(const std::string& id, const NodeRole& role, base::Duration running)>;
  using Option = std::function<void(HealthMonitor&)>;

  static constexpr base::Duration kDefaultZombieTimeout = std::chrono::minutes(30);
  static constexpr base::Duration kDefaultCheckInterval = std::chrono::seconds(30);

  HealthMonitor(std::shared_ptr<Tree> tree, std::shared_ptr<FileLockRegistry> locks);

  // Checks every interval on the context's clock, the first one interval
  // after the start; returns when the context ends.
  void Run(const base::Context& ctx);
  void Check();

  base::Duration ZombieTimeout() const { return zombieTimeout_; }
  base::Duration CheckInterval() const { return checkInterval_; }

 private:
  friend Option WithZombieTimeout(base::Duration d);
  friend Option WithOnZombieKilled(ZombieCallback fn);
  void releaseSubtree(const std::string& id);

  const std::shared_ptr<Tree> tree_;
  const std::shared_ptr<FileLockRegistry> locks_;
  base::Duration zombieTimeout_ = kDefaultZombieTimeout;
  base::Duration checkInterval_ = kDefaultCheckInterval;
  ZombieCallback onZombieKilled_;
};

HealthMonitor::Option WithZombieTimeout(base::Duration d);
HealthMonitor::Option WithOnZombieKilled(HealthMonitor::ZombieCallback fn);

std::shared_ptr<HealthMonitor> NewHealthMonitor(std::shared_ptr<Tree> tree, std::shared_ptr<FileLockRegistry> locks,
                                                std::vector<HealthMonitor::Option> options = {});

}  // namespace vorlan::swarmtopology
