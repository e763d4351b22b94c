/*
 * Turns Options into a Workspace: the root is made absolute first, then the mode string picks who
 * builds the file system, and a failure in any step returns before a Workspace exists.
 */
#include "workspace/workspace.h"

#include <limits.h>
#include <unistd.h>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "workspace/worktree.h"

namespace vorlan::workspace {
namespace {

// An empty root becomes ".", so in /home/u the join gives "/home/u/." and cleaning gives
// "/home/u".
base::Result<std::string> absoluteRoot(const std::string& root) {
  const std::string r = root.empty() ? "." : root;
  if (base::PathIsAbs(r)) return base::PathClean(r);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Fail(base::Error::FromErrno(errno, "getwd"));
  return base::PathClean(fmt::format("{}/{}", cwd, r));
}

base::Result<void> nothingToClean() { return base::Ok(); }

}  // namespace

base::Result<Workspace> New(const Options& options) {
  auto root = absoluteRoot(options.Root);
  if (!root) return base::Fail(root.error());
  if (options.Mode.empty() || options.Mode == "os") {
    return Workspace{agentfs::NewOSWithRoot(*root), *root, nothingToClean, true};
  }
  if (options.Mode == "vfs") {
    auto mem = base::NewMemMapFs();
    if (auto r = copyTree(*root, normalizeExcludes(options.Excludes), *mem); !r) return base::Fail(r.error());
    // Root is "/" because copyTree places the tree's top folder there.
    return Workspace{mem, "/", nothingToClean, false};
  }
  if (options.Mode == "worktree") return newGitWorktreeWorkspace(*root, options);
  return base::Fail("unknown workspace mode");
}

}  // namespace vorlan::workspace
