// The workspace list (workspaces.cc): listing, adding (directly or through
// the folder dialog), activating, clearing, removing, the workspace of a
// folder, the scratch workspace of a conversation without a project, and
// the folder skill operations work in.
//
// Locks: none of its own. Each change is saved to workspaces.json under the
// same write hold of the desktop state's lock; the runtimes a removal takes
// out of the table are closed after it is released, and the folder dialog
// runs with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/desktop_state.h"

namespace vorlan::desktop::app {

struct WorkspaceListHost {
  DesktopState& state;
  // Creation and last-use times (Unix seconds).
  std::function<int64_t()> now;
  // The folder dialog (title, start folder): the chosen folder, "" when
  // cancelled.
  std::function<base::Result<std::string>(const std::string& title, const std::string& start)>
      pickFolder;
  // Closes a runtime that has left the table (never under the state's lock).
  std::function<void(const std::shared_ptr<threadRuntime>&)> closeRuntime;
  // Tells the mobile link the session list may have changed.
  std::function<void()> sessionsChanged;
};

class WorkspaceList {
 public:
  explicit WorkspaceList(WorkspaceListHost host) : host_(std::move(host)) {}

  // Its caller holds the state's lock.
  std::vector<WorkspaceEntry> ListWorkspacesLocked() const { return host_.state.workspaces; }
  base::Result<std::vector<WorkspaceEntry>> ListWorkspaces();
  base::Result<WorkspaceEntry> AddWorkspace(const std::string& path);
  base::Result<void> RemoveWorkspace(const std::string& workspace_id);
  base::Result<void> SetActiveWorkspace(const std::string& workspace_id);
  base::Result<void> SetWorkspace(const std::string& path);
  base::Result<void> ClearActiveWorkspace();
  base::Result<std::string> PickWorkspaceFolder();
  bool IsGitRepo(const std::string& path);
  base::Result<WorkspaceEntry> ensureWorkspaceForPath(const std::string& path);
  // Caller holds the state's lock for writing; nothing is saved.
  base::Result<WorkspaceEntry> ensureStatelessWorkspaceLocked();
  std::string skillsCWD();

 private:
  WorkspaceListHost host_;
};

}  // namespace vorlan::desktop::app
