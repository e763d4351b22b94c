// Private to src/workspace: the worktree mode's entry.
#pragma once

#include <string>

#include "base/error.h"
#include "workspace/workspace.h"

namespace vorlan::workspace {

base::Result<Workspace> newGitWorktreeWorkspace(const std::string& root, const Options& options);

}  // namespace vorlan::workspace
