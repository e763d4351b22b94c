// The run guard: held by each run of the turn loop, taken by a forced
// compaction while no run holds it, and by the checkpoint store (undo, redo,
// squash) as its run gate.
#include <utility>

#include "agent/persistence.h"

namespace vorlan::agent {

runGuard& runGuard::operator=(runGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void runGuard::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->runs;
  }
  state_->cv.notify_all();
  state_.reset();
}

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
  cv.notify_all();
}

SessionPersistence::SessionPersistence(PersistenceHost host) : host_(std::move(host)) {}

runGuard SessionPersistence::EnterRun() {
  auto state = guardState_;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(state->mu);
    ++state->runs;  // from here on no forced compaction starts
    if (state->compacting) {
      state->compactionCancelledByRun = true;
      cancel = state->cancelCompaction;
    }
  }
  // Cancel outside the lock: the context's callbacks (an aborted transfer)
  // run on this thread.
  if (cancel) cancel();
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return !state->compacting && state->checkpointChanges == 0; });
  return runGuard(state);
}

}  // namespace vorlan::agent
