// Checkpoint undo, redo and diff for the window (checkpoint_ops.cc). A
// checkpoint is found in the thread's live checkpoint manager, else in its
// saved session, and applied only in the thread's own folder. Each
// operation emits its call result on every way out.
//
// Locks: none of its own; the desktop state's lock is held for the
// runtime's lookup only, never while git runs or an event goes out.
#pragma once

#include <string>

#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/records/answers.h"

namespace vorlan::desktop::app {

class CheckpointOps {
 public:
  CheckpointOps(DesktopState& state, AppOutlets outlets)
      : state_(state), outlets_(std::move(outlets)) {}

  // Undo reverts the checkpoint, or re-applies it when it is reverted; it
  // is refused while the thread's agent runs.
  base::Result<CheckpointUndoResult> UndoCheckpoint(const std::string& checkpoint_id);
  base::Result<CheckpointUndoResult> UndoCheckpointForThread(const std::string& thread_id,
                                                             const std::string& checkpoint_id);
  base::Result<CheckpointDiffResult> GetCheckpointDiff(const std::string& checkpoint_id);
  base::Result<CheckpointDiffResult> GetCheckpointDiffForThread(const std::string& thread_id,
                                                                const std::string& checkpoint_id);

 private:
  DesktopState& state_;
  AppOutlets outlets_;
};

}  // namespace vorlan::desktop::app
