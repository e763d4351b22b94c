#include "agent/run_observers.h"

#include <utility>

#include "agent/window/window_snapshot.h"

namespace vorlan::agent {

bool RunObservers::Watches(observers::Trigger trigger) {
  if (!registry_) return false;
  if (registry_->Watches(trigger) || registry_->Watches(observers::Trigger::kInactivity)) return true;
  // Nobody reads a snapshot now: only the activity is recorded.
  registry_->MarkActivity({});
  return false;
}

observers::Snapshot RunObservers::Snapshot(int64_t turn, int64_t toolCallsSinceUser, std::string lastToolName,
                                           std::string modelOutput) const {
  observers::Snapshot snap;
  snap.ContextText = formatContextWindowSnapshot(host_.window, host_.tokenizer.get());
  snap.Turn = turn;
  snap.ToolCallsSinceUser = toolCallsSinceUser;
  snap.LastToolName = std::move(lastToolName);
  // The turn loop has no single result text or error run to show.
  snap.LastToolResult.clear();
  snap.ConsecutiveErrors = 0;
  snap.ModelOutputText = std::move(modelOutput);
  if (auto subagentManager = host_.subagents ? host_.subagents() : nullptr) {
    snap.HasSpawnedWorkers = subagentManager->HasSpawnedWorkers();
    snap.WorkerSummary = subagentManager->WorkerSummary();
  }
  return snap;
}

}  // namespace vorlan::agent
