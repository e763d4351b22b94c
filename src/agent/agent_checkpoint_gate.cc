// The run guard as the checkpoint store's run gate.
#include "agent/agent.h"
#include "agent/compaction/compaction_entry.h"
#include "checkpoint/manager.h"

namespace vorlan::agent {

// The check and the increment share one lock, so a run counted under mu cannot slip in between
// them.
bool runGuardState::TryHoldForCheckpoints() {
  std::lock_guard lock(mu);
  if (runs > 0) return false;
  ++checkpointChanges;
  return true;
}

void runGuardState::ReleaseForCheckpoints() {
  {
    std::lock_guard lock(mu);
    --checkpointChanges;
  }
  // Notifying after the inner scope ends means a woken waiter does not find mu still held here.
  cv.notify_all();
}

std::shared_ptr<checkpoint::RunGate> Agent::CheckpointRunGate() const { return runGuardShared; }

void Agent::installCheckpointRunGate(checkpoint::CheckpointCreator* manager) {
  // A null manager or another implementation casts to null and gets no gate.
  if (auto* adapter = dynamic_cast<checkpoint::Adapter*>(manager); adapter && adapter->manager)
    adapter->manager->SetRunGate(runGuardShared);
}

}  // namespace vorlan::agent
