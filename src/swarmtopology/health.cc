/*
 * Finds nodes that have run too long, marks them killed and frees the locks below them. Run leaves
 * the timing to a ticker that calls Check; Check judges each active node and uses releaseSubtree
 * before it reports the kill.
 */
#include "swarmtopology/health.h"

#include "base/ticker.h"

namespace vorlan::swarmtopology {

HealthMonitor::HealthMonitor(std::shared_ptr<Tree> tree, std::shared_ptr<FileLockRegistry> locks)
    : tree_(std::move(tree)), locks_(std::move(locks)) {}

HealthMonitor::Option WithZombieTimeout(base::Duration d) {
  return [d](HealthMonitor& m) { m.zombieTimeout_ = d; };
}

HealthMonitor::Option WithOnZombieKilled(HealthMonitor::ZombieCallback fn) {
  return [fn = std::move(fn)](HealthMonitor& m) { m.onZombieKilled_ = fn; };
}

std::shared_ptr<HealthMonitor> NewHealthMonitor(std::shared_ptr<Tree> tree, std::shared_ptr<FileLockRegistry> locks,
                                                std::vector<HealthMonitor::Option> options) {
  auto m = std::make_shared<HealthMonitor>(std::move(tree), std::move(locks));
  for (const auto& o : options) o(*m);
  return m;
}

void HealthMonitor::Run(const base::Context& ctx) {
  base::Ticker ticker(ctx.GetClock(), checkInterval_, [this, &ctx](base::TimePoint) {
    if (ctx.IsDone()) return false;
    Check();
    return true;
  });
  // The tick callback refers to this and ctx, so the ticker is stopped before Run returns.
  ctx.Wait();
  ticker.Stop();
}

void HealthMonitor::releaseSubtree(const std::string& id) {
  // Comes before the lookup, so locks are freed even when the tree no longer knows the id.
  locks_->Release(id);
  auto [node, found] = tree_->GetNode(id);
  if (!found) return;
  // Descendants lose their locks but keep their status; Check judges each by its own running time.
  for (const auto& child : node->ChildrenCopy()) releaseSubtree(child->ID());
}

void HealthMonitor::Check() {
  for (const auto& node : tree_->ActiveNodes()) {
    const NodeRole role = node->Role();
    if (role == kRoleOrchestrator) continue;
    const base::Duration d = node->Duration();
    if (d <= zombieTimeout_) continue;
    if (role == kRoleTaskOwner && node->ActiveChildCount() > 0) continue;
    node->SetKilled();
    const std::string id = node->ID();
    releaseSubtree(id);
    if (onZombieKilled_) onZombieKilled_(id, role, d);
  }
}

}  // namespace vorlan::swarmtopology
