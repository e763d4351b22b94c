// Private to tools/filesystem: the mention search's process-wide tables and
// the seams its tests use.
//
// SearchFilenamesForTUI (filesystem.h) ranks every file and folder of a
// workspace against the text typed after "@" in the desktop's prompt box.
// Every keystroke builds a fresh Tool, so the state lives here, keyed by the
// tool's root: per root the candidate list and the recent query results,
// each kept 60 s.
//
// A root's candidate list is built on a task of its own, one per root at a
// time, not bound to any search's context: a search waits for the build only
// while its own context lasts and then returns empty, and the list is stored
// when the build ends (60 s from its completion), so a workspace whose walk
// outlasts the desktop's 2 s limit gets results once the build has finished.
// Partial lists are never stored.
//
// Threads: one process-wide mutex guards the tables and the table of running
// builds; each step takes it separately, and walking and ranking run outside
// it. The tables are never destroyed, so a build still running at exit
// touches nothing that is gone.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/vfs.h"

namespace vorlan::tools::filesystem {

inline constexpr size_t kTUIFilenameResultLimit = 2048;
inline constexpr base::Duration kTUIFilenameCacheLifetime = std::chrono::seconds(60);

// Every file and folder under root (relative, folders with a trailing
// slash) in walk order: name order within a folder, a folder before its
// contents; .git, .hg and .svn skipped, and on an OS-backed system what the
// file tools' one walk leaves out (git's ignore rules, which never hide a
// tracked file, and .vorlanignore). Links are listed, not followed.
// A cancelled walk returns what it had; other failures are errors.
base::Result<std::vector<std::string>> buildTUIFilenameCandidates(const base::Context& ctx,
                                                                  const base::FileSystemPtr& fs,
                                                                  const std::string& root);

struct TUIFilenameSearchHooks {
  // On the build task, before the walk of root.
  std::function<void(const std::string& root)> onBuild;
  // Before a ranking of `listed` candidates for query.
  std::function<void(const std::string& query, size_t listed)> onMatch;
};
// Replaces the hooks (empty hooks remove them).
void SetTUIFilenameSearchHooksForTesting(TUIFilenameSearchHooks hooks);

}  // namespace vorlan::tools::filesystem
