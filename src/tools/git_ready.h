// Waiting for a freshly prepared workspace's git checkout to finish.
//
// WaitForWorkspaceGitReady finds the workspace's git directory (".git" as a
// directory, or a ".git" file holding "gitdir: <path>" as a linked worktree or
// submodule has) and polls until neither "vorlan-hydration.lock" nor git's
// "index.lock" exists in it, so file and shell tools do not act on a
// half-written working tree.
//
// Threads: a process-wide table holds one readiness record per git directory,
// created on first use and never removed. Each record's mutex is held for the
// whole of a wait, so concurrent waiters on one git directory queue behind the
// first (which cannot be cancelled while queued) and then find it ready; waits
// on different git directories run independently. A directory once found
// ready stays ready for the life of the process, even if a lock reappears.
// Safe to call from any thread.
#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vorlan::tools {

struct GitReadyWaitOptions {
  base::Duration PollInterval{0};  // zero or less: 100 ms
  base::Duration Timeout{0};       // zero or less: 120 s
};

// No error when root is blank, has no ".git", its ".git" file names no git
// directory, or the locks are gone. Fails with the status or read error of
// ".git", with the context's error when ctx is cancelled while waiting, or
// with "workspace checkout still in progress: <lock path>" at the deadline.
// A null ctx waits without cancellation. The deadline and the polls run on
// ctx's clock.
base::Result<void> WaitForWorkspaceGitReady(const base::Context* ctx, std::string_view root,
                                            GitReadyWaitOptions options = {});

}  // namespace vorlan::tools
