// Task workspaces: the folder tree an agent works on for one task.
//
// Modes: "" or "os" works in place on the folder; "vfs" copies the folder
// into an in-memory file system that the task cannot write back (no
// terminals); "worktree" makes a git worktree of the folder's repository in
// the agent's home (ProjectDir(root)/worktrees/<name>) on its own branch, so
// the user's checkout is left alone, and Cleanup removes it again.
//
// The vfs copy never follows a symbolic link out of the folder: a link whose
// target lies outside is left out (and logged); links inside are read
// through. Worktree mode runs the git program (argument vectors, standard
// input /dev/null, GIT_TERMINAL_PROMPT=0); names and branches are checked
// before any git command runs.
//
// Threads: New and Cleanup run on the caller's thread and hold no locks. Two
// workspaces of different names may be made at once on one repository.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"

namespace vorlan::workspace {

struct Options {
  std::string Mode;  // "", "os", "vfs" or "worktree"; compared exactly
  std::string Root;  // "" is the current folder
  std::string Name;  // worktree: "" draws "task-" and ten letters or digits
  bool Detached = false;  // worktree: a detached HEAD, when Branch is empty
  std::vector<std::string> Excludes;  // vfs: paths relative to Root left out
  std::string BaseBranch;  // worktree: the start revision; "" is HEAD
  std::string Branch;      // worktree: the branch to work on; "" is the name's own branch
};

struct Workspace {
  base::FileSystemPtr FS;
  std::string Root;
  // Removes what the mode made; does nothing outside worktree mode.
  std::function<base::Result<void>()> Cleanup;
  bool TerminalAllowed = false;
};

base::Result<Workspace> New(const Options& options);

// ---- the steps, for tests ----

// ".git" and the excludes, trimmed and cleaned; "" and "." dropped.
std::vector<std::string> normalizeExcludes(const std::vector<std::string>& excludes);
// rel equals an exclusion or lies below one.
bool isExcluded(std::string_view rel, const std::vector<std::string>& excludes);
// Copies the tree at root (absolute) into mem under "/".
base::Result<void> copyTree(const std::string& root, const std::vector<std::string>& excludes,
                            base::FileSystem& mem);

// A worktree name: one path component that is a valid branch name and does
// not begin with "-".
bool validWorktreeName(std::string_view name);
// git check-ref-format --branch, checked without git, and no leading "-".
bool validBranchName(std::string_view name);
// "task-" and ten random ASCII letters and digits.
std::string generateWorktreeName();

// The commit BaseBranch names in the repository at dir.
base::Result<std::string> resolveBaseHash(const std::string& dir, const std::string& baseBranch);

}  // namespace vorlan::workspace
