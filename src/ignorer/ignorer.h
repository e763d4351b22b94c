// The one way the file tools walk the workspace and decide what to leave
// out: git's ignore rules as git reads them, the product's own rules on
// top, in one parallel walk.
//
// What an entry's fate depends on, in this order:
//  1. ".git" is never yielded nor entered (git never lists it).
//  2. Product rules hide files whether git tracks them or not: the
//     `.vorlanignore` of the rule top and of each folder from there down to
//     the walk's root (each rule anchored at its file's folder, matching a
//     path and everything beneath it), then WalkOptions::product_rules
//     (gitignore patterns relative to the root). The walk counts the
//     tracked files they hide, so a tool can say so.
//  3. Git's rules hide untracked entries only, as `git ls-files --others
//     --exclude-standard` does: every `.gitignore` from the repository's top
//     down (the deepest decides first), then `.git/info/exclude`, then the
//     global excludes file git would read (core.excludesFile, else
//     $XDG_CONFIG_HOME/git/ignore). A tracked file is never hidden by them;
//     a folder they exclude is entered only for the tracked paths below it
//     (read from the index file, at most once per walk, and only when a git
//     rule first hides something). Outside any repository the same files
//     count from WalkOptions::top down, with no tracked files.
//  4. With skip_hidden, a name beginning with "." is left out unless a git
//     rule re-includes it ("!.env").
// A folder below the root that holds its own ".git" starts a repository
// of its own: the rules above it no longer apply (as git run inside it
// would see it). Links are reported as links and never followed.
//
// Differences from git a tool must state where they matter: hidden names
// (skip_hidden), product rules and default tables (which also hide tracked
// files), the depth limit, entries whose names the caller drops, and that
// only what exists on disk is listed (a tracked file deleted from the
// working tree is not).
//
// What each user leaves out beyond git, on the disk inside the workspace
// (each held to `git ls-files --others --cached --exclude-standard` on
// generated trees, testing/git_ignore_trees.h; each states it in its
// description or result):
//  - all: .vorlanignore (tracked files too, counted in the result's note);
//    what is not on disk; inside a nested repository, the outer one's rules;
//    a walk started inside a folder git ignores lists that folder whole.
//  - a virtual workspace, and directory_tree over an approved folder
//    outside the workspace: the same walk through that file system with no
//    ignore rules (WalkOptions::fs).
//  - grep (ggrep/native): hidden names unless a .gitignore line re-includes
//    them, links, binary files, names holding a newline or a tab, depth 20.
//    Its rg fallback knows neither tracked files nor .vorlanignore.
//  - filename_search (fileops' listing): the built-in tables (lock files,
//    *.log, node_modules/, dist/, build/ ...), which hide tracked files too;
//    depth 20. directory_tree: four levels, ignored folders shown collapsed.
//    The mention search: also .hg and .svn.
//  - the duplicate-code engine (dupengine WalkFiles): its own tables on top
//    (default names, test folders, extra patterns, formats no lexer knows,
//    size and line limits).
// Not users of this walk: the checkpoint baseline takes `git status` itself
// (git's view by construction, .vorlanignore not applied, the language
// servers' index folders left out); the language-server scans, skills
// discovery, envfiles (which looks for the .env files git usually ignores),
// the site archive of deploy and the virtual workspace's copy keep short skip
// lists of their own and read no ignore files.
//
// Threads: Walk runs its own worker threads and joins them before it
// returns; each worker has its own Visitor, made on that worker. A fault
// thrown inside a worker stops the walk and is thrown again on the caller's
// thread. Nothing is cached between walks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"

namespace vorlan::ignorer {

struct WalkOptions {
  std::string root;  // the folder to walk, spelled as the caller wants paths spelled
  // Outside a repository, the folder from which ignore files count (the
  // workspace's root when the walk starts below it); empty: the root.
  std::string top;
  bool gitignore = true;     // git's rules (3 above)
  bool vorlanignore = true;  // .vorlanignore files (2 above)
  std::vector<std::string> product_rules;
  // Lower-cased endings of files that no rule hides (a folder a rule hides
  // still hides what it holds).
  std::vector<std::string> keep_endings;
  bool skip_hidden = false;
  // > 0: entries whose path relative to the root holds max_depth or more
  // slashes are not yielded, and no folder is read whose entries would all
  // be that deep.
  int max_depth = 0;
  // Visit folders that the rules leave out too (Entry::left_out set).
  bool visit_left_out_folders = false;
  size_t threads = 0;                 // 0: the walker's choice
  std::atomic<bool>* stop = nullptr;  // set: workers quit at their next entry
  // Read through this file system (which outlives the walk) instead of the
  // disk; then no repository is looked for (only .gitignore files,
  // .vorlanignore and product rules). Its calls come from the workers.
  base::FileSystem* fs = nullptr;
};

enum class Kind : uint8_t { kFile, kFolder, kLink, kOther };
enum class LeftOut : uint8_t { kNo, kGit, kProduct, kHiddenName };

struct Entry {
  std::string_view path;  // root + "/" + rel
  std::string_view rel;   // relative to the root
  std::string_view name;  // ends where a NUL follows, so name.data() is a C string
  int dirfd;              // the open folder that holds it; -1 through WalkOptions::fs
  Kind kind;
  // A git rule would hide it, and it is kept because the repository's
  // index holds it (or, for a folder, a path below it).
  bool tracked;
  LeftOut left_out;  // set only for folders, with visit_left_out_folders
};

enum class Next : uint8_t { kContinue, kSkip, kStop };  // kSkip: do not enter this folder

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual Next Visit(const Entry& entry) = 0;
};

struct WalkStats {
  size_t tracked_left_out = 0;  // tracked files that product rules hid
};

// Fails when the root does not exist or cannot be examined; a root that
// is not a folder yields nothing.
base::Result<WalkStats> Walk(const WalkOptions& options,
                             const std::function<std::unique_ptr<Visitor>()>& make_visitor);

// The walk with visit(entry, items) called for each entry on the worker
// that met it (so from several threads at once), each worker adding to a
// list of its own; the lists joined, in no fixed order. visit answers as
// Visitor::Visit does.
template <typename T>
struct Gathered {
  std::vector<T> items;
  WalkStats stats;
};
template <typename T, typename Fn>
base::Result<Gathered<T>> Gather(const WalkOptions& options, const Fn& visit) {
  std::mutex mu;
  std::vector<T> all;  // guarded by mu
  class Worker final : public Visitor {
   public:
    Worker(const Fn& visit, std::mutex& mu, std::vector<T>& all)
        : visit_(visit), mu_(mu), all_(all) {}
    ~Worker() override {
      std::lock_guard lock(mu_);
      all_.insert(all_.end(), std::make_move_iterator(mine_.begin()),
                  std::make_move_iterator(mine_.end()));
    }
    Next Visit(const Entry& e) override { return visit_(e, mine_); }

   private:
    const Fn& visit_;
    std::mutex& mu_;
    std::vector<T>& all_;
    std::vector<T> mine_;
  };
  auto stats = Walk(options, [&] { return std::make_unique<Worker>(visit, mu, all); });
  if (!stats) return base::Fail(stats.error());
  return Gathered<T>{std::move(all), *stats};
}

// The same walk gathering every kept file and link as a path relative to
// the root, in no fixed order.
struct FileList {
  std::vector<std::string> files;
  WalkStats stats;
};
base::Result<FileList> ListFiles(const WalkOptions& options);

// The order of a sequential depth-first walk that reads each folder in
// byte order of names: a folder before what it holds, "a/z" before "a-b".
// A trailing "/" (a folder's mark) is not compared.
bool DepthFirstLess(std::string_view a, std::string_view b);

}  // namespace vorlan::ignorer
