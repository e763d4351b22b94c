// The task diff (task_diff.cc): what the agent's work changed in a thread's
// folder, as one patch with a per-file summary read with the git command
// line; and the composer's file-mention search in the active workspace.
//
// Locks: none of its own; the desktop state's lock is held for the
// look-ups only, never while git runs, a search runs or a call result goes
// out. mentionSearchLimit is set before the first search.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/records/desktop_ops.h"

namespace vorlan::desktop::app {

struct TaskDiffHost {
  DesktopState& state;
  AppOutlets outlets;
  // The active workspace's folder, or "".
  std::function<std::string()> activeWorkspacePath;
};

class TaskDiffOps {
 public:
  explicit TaskDiffOps(TaskDiffHost host) : host_(std::move(host)) {}

  // Both emit their call result on every return.
  base::Result<TaskDiffResult> GetTaskDiff();
  base::Result<TaskDiffResult> GetTaskDiffForThread(const std::string& thread_id);
  // Null for a blank query or a workspace without a path.
  std::optional<std::vector<std::string>> SearchMentionFiles(const std::string& query);
  base::Duration mentionSearchLimit = std::chrono::seconds(2);

 private:
  // The diff of the named thread (named) or of the active one, in the
  // thread's folder, else the active workspace's.
  base::Result<TaskDiffResult> taskDiffFor(const std::string& thread_id, bool named);
  base::Result<TaskDiffResult> announce(const std::string& name, base::Result<TaskDiffResult> out);

  const TaskDiffHost host_;
};

}  // namespace vorlan::desktop::app
