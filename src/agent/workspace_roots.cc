/*
 * Trims each new root or shell and, when a root really changes, has the host renew what depends on
 * it.
 */
#include "agent/workspace_roots.h"

#include "base/gostr.h"

namespace vorlan::agent {

std::string WorkspaceRoots::ProjectRoot() const {
  std::string trimmed = base::TrimSpace(projectRoot_);
  return trimmed.empty() ? root_ : trimmed;
}

void WorkspaceRoots::SetRoot(std::string root) {
  const std::string next = base::TrimSpace(root);
  if (next.empty() || next == root_) return;
  // Stored before the host is called, so a callback that reads the root already sees the new
  // folder.
  root_ = next;
  host_.renewFolderTools(next);
  if (base::TrimSpace(projectRoot_).empty()) host_.moveLanguageServers(next);
  host_.renewFileTool(next);
}

void WorkspaceRoots::SetProjectRoot(std::string root) {
  std::string next = base::TrimSpace(root);
  if (next.empty() || next == projectRoot_) return;
  projectRoot_ = next;
  host_.moveLanguageServers(next);
}

void WorkspaceRoots::SetShell(std::string shell) { host_.setShell(base::TrimSpace(shell)); }

}  // namespace vorlan::agent
