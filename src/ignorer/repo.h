// What the walker learns from a git repository without running git: where
// it is, which excludes file git would read, and which paths its index
// tracks.
//
// Threads: a Repository and a loaded TrackedFiles are immutable and may be
// shared by any number of threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::ignorer {

// A regular file's whole content, opened relative to dirfd (AT_FDCWD for a
// path); nullopt when it cannot be read or is larger than limit.
std::optional<std::string> ReadFileAt(int dirfd, const char* name, off_t limit = 16 << 20);

struct Repository {
  std::string top;         // the working tree's top folder, absolute
  std::string git_dir;     // holds the index: top/.git, or what a .git file names
  std::string common_dir;  // holds config and info/exclude (differs in a linked worktree)
};

// The repository whose working tree has dir (absolute, cleaned) as its top:
// dir holds a .git folder, or a .git file naming one ("gitdir: ...").
std::optional<Repository> RepositoryAt(const std::string& dir);
// The repository of the nearest folder at or above dir that is a top.
std::optional<Repository> FindRepository(const std::string& dir);

// The branch the repository's HEAD is on, as `git rev-parse
// --symbolic-full-name HEAD` names it without its "refs/heads/": "" when
// HEAD is detached, names something other than a branch, or names a branch
// with no commit yet. nullopt when only git can tell: HEAD unreadable, a
// reftable repository, a branch that is itself a symbolic ref, a folder of
// another user (git refuses those), or git's own environment naming the
// repository (GIT_DIR and its kin).
std::optional<std::string> HeadBranch(const Repository& repo);

// The value of section.key as git reads it from one configuration text
// (the last assignment wins; quotes, escapes, comments and continued lines
// as git has them; include directives are not followed). Exposed for tests.
std::optional<std::string> ConfigValue(std::string_view config, std::string_view section,
                                       std::string_view key);

// The configuration files git reads for a repository whose common folder
// is common_dir ("" outside any repository), in its order: the system's,
// the user's, the repository's. Files that do not exist are listed too.
std::vector<std::string> ConfigFiles(const std::string& common_dir);

// The global excludes file git would read for a repository whose common
// folder is common_dir ("" outside any repository): core.excludesFile from
// the system, user and repository configuration (the last wins, "~/"
// expanded), or else $XDG_CONFIG_HOME/git/ignore ($HOME/.config/git/ignore).
// Empty when there is none to read.
std::string GlobalExcludesFile(const std::string& common_dir);

// The paths a repository's index holds, relative to its top, from the
// index file itself (versions 2 to 4, SHA-1 or SHA-256 object names, a
// split index's shared part, a sparse index's folder entries). An index
// that is missing or cannot be read tracks nothing.
class TrackedFiles {
 public:
  static TrackedFiles Load(const Repository& repo);
  static TrackedFiles FromPaths(std::vector<std::string> paths);  // tests

  bool Empty() const { return paths_.empty(); }
  size_t Size() const { return paths_.size(); }
  // path relative to the top.
  bool Has(std::string_view path) const;
  // Whether some tracked path lies below the folder dir ("" for the top).
  bool HasBelow(std::string_view dir) const;
  // How many tracked paths lie below dir.
  size_t CountBelow(std::string_view dir) const;

 private:
  bool InSparseFolder(std::string_view path) const;
  void Take(std::string arena, const std::vector<std::pair<uint32_t, uint32_t>>& spans);

  std::unique_ptr<const std::string> arena_;  // what paths_ point into; never moves
  std::vector<std::string_view> paths_;       // sorted; sparse folder entries end in "/"
  bool sparse_ = false;
};

}  // namespace vorlan::ignorer
