// Mode "worktree": a linked git worktree in the agent's home, through the
// git program.
#include <sys/stat.h>

#include <filesystem>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "workspace/git.h"
#include "workspace/worktree.h"

namespace vorlan::workspace {
namespace {

// The result of "rev-parse --verify --quiet": a hash, nothing (no such
// revision), or a failure with git's text.
base::Result<std::optional<std::string>> verifyCommit(const std::string& dir, const std::string& rev) {
  // The ^{commit} suffix follows an annotated tag to its commit and rejects a revision that is not
  // one. --end-of-options keeps a revision with a leading dash from being read as an option. With
  // --quiet a missing revision exits nonzero without text, which is why empty standard error below
  // means "not found" and not failure.
  auto r = RunGitCommand(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}"});
  if (!r) return base::Fail(r.error());
  if (r->status == 0) {
    std::string hash = base::TrimSpace(r->out);
    if (!hash.empty()) return std::optional<std::string>(hash);
    return std::optional<std::string>();
  }
  std::string err = base::TrimSpace(r->err);
  if (err.empty()) return std::optional<std::string>();
  return base::Fail(base::Error(fmt::format("{}: exit status {}", err, r->status)));
}

// Creates missing parents as well, and accepts a folder that already exists as long as it is
// empty.
base::Result<void> ensureEmptyDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error(fmt::format("mkdir {}: {}", dir, ec.message())));
  ::chmod(dir.c_str(), 0755);
  auto it = std::filesystem::directory_iterator(dir, ec);
  if (ec) return base::Fail(base::Error(fmt::format("open {}: {}", dir, ec.message())));
  // A fresh iterator equal to the end one means no entries, so a single leftover file is enough to
  // refuse.
  if (it != std::filesystem::directory_iterator()) return base::Fail("worktree directory not empty: {}", dir);
  return base::Ok();
}

// Leaves an existing branch where it is; a branch made meanwhile by someone
// else counts as made.
base::Result<void> createBranchIfNotExists(const std::string& dir, const std::string& branch,
                                           const std::string& base) {
  // The full ref keeps a tag or remote branch of the same name from passing for the local branch.
  const std::string ref = "refs/heads/" + branch;
  auto exists = [&]() -> base::Result<bool> {
    auto r = RunGitCommand(dir, {"rev-parse", "--verify", "--quiet", ref});
    if (!r) return base::Fail(r.error());
    if (r->status == 0) return true;
    std::string err = base::TrimSpace(r->err);
    if (err.empty()) return false;
    return base::Fail(base::Error(fmt::format("{}: exit status {}", err, r->status)));
  };
  auto found = exists();
  if (!found) return base::Fail(found.error());
  if (*found) return base::Ok();
  // An empty old value makes the update create-only.
  auto made = Git(dir, {"update-ref", "-m", "worktree: create branch", ref, base, ""});
  if (made) return base::Ok();
  // The update also fails when the branch appeared after the first look, so a second look decides;
  // if the branch is still absent, the update's own error is returned because it holds the cause.
  auto again = exists();
  if (again && *again) return base::Ok();
  return base::Fail(made.error());
}

}  // namespace

base::Result<std::string> resolveBaseHash(const std::string& dir, const std::string& baseBranch) {
  if (baseBranch.empty()) {
    // Runs without --quiet, so that a repository with no commit yet gives an error with git's
    // text.
    auto head = Git(dir, {"rev-parse", "--verify", "HEAD^{commit}"});
    if (!head) return base::Fail(head.error());
    return base::TrimSpace(*head);
  }
  std::vector<std::string> candidates;
  if (baseBranch.starts_with("refs/")) {
    candidates = {baseBranch};
  } else {
    // The plain name goes first, which lets hashes and tags work; origin's branch is the last
    // resort.
    candidates = {baseBranch, "refs/heads/" + baseBranch, "refs/remotes/" + baseBranch,
                  "refs/remotes/origin/" + baseBranch};
  }
  std::optional<base::Error> last;
  for (const auto& c : candidates) {
    auto r = verifyCommit(dir, c);
    if (!r) {
      last = r.error();
      continue;
    }
    // A clean "not found" wipes an earlier candidate's failure, so git's text is returned only
    // when the final candidate failed.
    last.reset();
    if (*r) return **r;
  }
  if (last) return base::Fail(*last);
  return base::Fail("unable to resolve base branch: {}", baseBranch);
}

base::Result<Workspace> newGitWorktreeWorkspace(const std::string& root, const Options& options) {
  const std::string name = options.Name.empty() ? generateWorktreeName() : options.Name;
  // The name becomes a path component below, and this check refuses "/" and "..", keeping the
  // folder directly under worktrees.
  if (!validWorktreeName(name)) return base::Fail("invalid worktree name {}", base::GoQuote(name));
  if (!options.Branch.empty() && !validBranchName(options.Branch))
    return base::Fail("invalid branch name {}", base::GoQuote(options.Branch));
  // Only the leading dash is refused, since a base may be any revision, including forms that are
  // not valid branch names.
  if (options.BaseBranch.starts_with("-"))
    return base::Fail("unable to resolve base branch: {}", options.BaseBranch);

  // The printed path is not used; the command is run to fail early, with git's message, outside a
  // repository.
  auto top = Git(root, {"rev-parse", "--show-toplevel"});
  if (!top) return base::Fail(top.error());
  // git's own word on the names, which the checks above mirror.
  if (auto r = Git(root, {"check-ref-format", "--branch", name}); !r)
    return base::Fail("invalid worktree name {}", base::GoQuote(name));
  if (!options.Branch.empty()) {
    if (auto r = Git(root, {"check-ref-format", "--branch", options.Branch}); !r)
      return base::Fail("invalid branch name {}", base::GoQuote(options.Branch));
  }
  // Resolved before a folder or branch is made, so an unknown base leaves neither behind.
  auto baseHash = resolveBaseHash(root, options.BaseBranch);
  if (!baseHash) return base::Fail(baseHash.error());

  const std::string folder = agentfs::ProjectDir(root) + "/worktrees/" + name;
  if (auto r = ensureEmptyDir(folder); !r) return base::Fail(r.error());
  if (!options.Branch.empty()) {
    if (auto r = createBranchIfNotExists(root, options.Branch, *baseHash); !r) return base::Fail(r.error());
  }

  std::vector<std::string> add{"worktree", "add"};
  // Stays empty for a detached HEAD, which skips the branch check after the add.
  std::string expectBranch;
  if (!options.Branch.empty()) {
    // The branch exists now; checked out as it stands, wherever it points.
    add.insert(add.end(), {"--end-of-options", folder, options.Branch});
    expectBranch = options.Branch;
  } else if (options.Detached) {
    add.insert(add.end(), {"--detach", "--end-of-options", folder, *baseHash});
  } else {
    // With -b git refuses a branch that already exists, so unlike Branch, the name's own branch
    // must be new.
    add.insert(add.end(), {"-b", name, "--end-of-options", folder, *baseHash});
    expectBranch = name;
  }
  // Captures copies, because Cleanup runs after this function has returned. The folder is deleted
  // even when git fails, and git's error is reported ahead of the deletion's. The branch is left
  // in place.
  auto removeWorktree = [root, folder]() -> base::Result<void> {
    auto removed = Git(root, {"worktree", "remove", "--force", folder});
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!removed) return base::Fail(removed.error());
    if (ec) return base::Fail(base::Error(fmt::format("remove {}: {}", folder, ec.message())));
    return base::Ok();
  };
  if (auto r = Git(root, add); !r) return base::Fail(r.error());
  // The worktree must be on the branch asked for.
  if (!expectBranch.empty()) {
    // Exits nonzero on a detached HEAD, so that case is caught along with a wrong branch; both
    // remove the new worktree before returning the error.
    auto head = Git(folder, {"symbolic-ref", "--quiet", "HEAD"});
    if (!head || base::TrimSpace(*head) != "refs/heads/" + expectBranch) {
      (void)removeWorktree();
      if (!head) return base::Fail(head.error());
      return base::Fail("worktree {} is not on branch {}", name, expectBranch);
    }
  }

  Workspace ws;
  ws.FS = agentfs::NewOSWithRoot(folder);
  ws.Root = folder;
  ws.Cleanup = removeWorktree;
  ws.TerminalAllowed = true;
  return ws;
}

}  // namespace vorlan::workspace
