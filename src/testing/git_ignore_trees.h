// Generated git repositories for comparing the file tools' walk with git.
//
// An IgnoreTree is files (ignore files among them) plus which of them git
// is to track, what .git/info/exclude holds and what the global excludes
// file holds. PatternCaseTree is a table of the pattern forms git reads
// specially, each case in a folder of its own with its own .gitignore;
// RandomIgnoreTree(seed) is a seeded random tree of nested .gitignore files
// and names. Neither uses a name of the listing's built-in tables, and every
// file holds the word "alpha".
//
// WriteRepo writes a tree into an empty folder, runs `git init` and `git add
// -f` for the tracked files; GitFiles is `git ls-files --others --cached
// --exclude-standard` there, the reference the tools are held to. Both run
// git with Home()'s HOME and XDG_CONFIG_HOME and without the system
// configuration; a test sets the same in its own process (Env()).
//
// Only tests use this. Not thread-safe.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorlan::testing {

struct IgnoreTree {
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  std::vector<std::string> tracked;
  std::string info_exclude;
  std::string global_excludes;  // named by core.excludesFile in the home's .gitconfig
};

IgnoreTree PatternCaseTree();
IgnoreTree RandomIgnoreTree(uint32_t seed);

// `git ls-files --others --cached --exclude-standard` in dir with the
// environment additions env, paths relative to dir.
base::Result<std::set<std::string>> GitListing(const std::string& dir,
                                               const std::vector<std::string>& env);

// For a failure message: each path only one side holds, a line each,
// marked "only <who>" or "only git".
std::string ListingDiff(const std::set<std::string>& got, const std::set<std::string>& git,
                        std::string_view who);

class GitIgnoreRepo {
 public:
  // Makes base/repo and base/home under a fresh temporary folder.
  static base::Result<GitIgnoreRepo> Create(const IgnoreTree& tree);
  GitIgnoreRepo(GitIgnoreRepo&& other) noexcept;
  GitIgnoreRepo& operator=(GitIgnoreRepo&&) = delete;
  ~GitIgnoreRepo();

  std::string Repo() const { return base_ + "/repo"; }
  std::string Home() const { return base_ + "/home"; }
  std::vector<std::string> Env() const;
  // git's own listing, paths relative to the repository.
  base::Result<std::set<std::string>> GitFiles() const;

 private:
  explicit GitIgnoreRepo(std::string base) : base_(std::move(base)) {}
  std::string base_;
};

}  // namespace vorlan::testing
