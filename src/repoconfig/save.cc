/*
 * Writes a Config back to the real disk and, when it names no file, chooses where the file goes. A
 * flagged file found going up comes first, then the git root, then the start folder. The choice is
 * stored in cfg, so a later save goes to the same file without searching again.
 */
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/atomic_file.h"
#include "base/gostr.h"
#include "repoconfig/repoconfig.h"

namespace vorlan::repoconfig {
namespace {

using base::PathClean;
using base::PathDir;
using base::PathJoin;

// stat follows links, so a link to a folder counts as a folder.
bool IsExistingFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> AbsPath(const std::string& path) {
  if (path.starts_with('/')) return PathClean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return PathJoin({buf, path});
}

// The nearest flagged configuration file at or above start, read straight
// from the disk; unreadable and undecodable files are passed over.
std::optional<std::string> NearestTopmostFile(const std::string& start) {
  auto disk = base::NewOsFs();
  std::string dir = PathClean(start);
  for (;;) {
    for (const char* name : kConfigFileNames) {
      std::string file = PathJoin({dir, name});
      auto text = base::ReadFile(*disk, file);
      if (!text) continue;
      // Only the flag matters here, so the scope tables are left undecoded.
      auto props = DecodeProperties(*text, file);
      if (props && props->IsTopmostConfig) return file;
    }
    std::string parent = PathDir(dir);
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

}  // namespace

std::string FindGitRoot(std::string_view start_view) {
  std::string start(start_view);
  std::string dir = AbsPath(start).value_or(start);
  if (IsExistingFile(dir)) dir = PathDir(dir);
  std::set<std::string> seen;
  // The start folder counts as the first of the 11.
  for (int i = 0; i < 11; ++i) {
    // Keys by real path, so a link cycle cannot keep the walk going.
    std::string key;
    char buf[PATH_MAX];
    if (::realpath(dir.c_str(), buf) != nullptr) {
      key = PathClean(buf);
    } else if (auto abs = AbsPath(dir)) {
      key = *abs;
    } else {
      key = PathClean(base::TrimSpace(dir));
    }
    if (!seen.insert(key).second) break;
    struct stat st;
    std::string git = PathJoin({dir, ".git"});
    // A regular file counts as well as a folder, since git worktrees and submodules have a .git
    // file.
    if (::lstat(git.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      // Returned as walked, with its links unresolved; the real path serves only as the key.
      return dir;
    }
    std::string parent = PathDir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return "";
}

// Root and File are set before anything is written, so they keep the chosen place even when the
// write fails.
Result<void> Save(Config* cfg) {
  if (cfg == nullptr) return base::Ok();
  if (!cfg->Properties) cfg->Properties = std::make_shared<Properties>();

  std::string start = cfg->Root.empty() ? std::string(".") : cfg->Root;
  if (IsExistingFile(start)) start = PathDir(start);

  if (cfg->File.empty()) {
    if (auto top = NearestTopmostFile(start)) {
      cfg->File = *top;
      cfg->Root = PathDir(*top);
    } else if (std::string git = FindGitRoot(start); !git.empty()) {
      cfg->Root = git;
      cfg->File = PathJoin({git, kConfigFileNames[0]});
    } else {
      cfg->Root = start;
      cfg->File = PathJoin({start, kConfigFileNames[0]});
    }
  }
  // Root can be empty here only when the caller gave a File without one.
  if (cfg->Root.empty()) cfg->Root = PathDir(cfg->File);

  auto disk = base::NewOsFs();
  // The folder of File may not exist yet, and the write needs it.
  if (auto r = disk->MkdirAll(PathDir(cfg->File), 0755); !r) {
    return base::Fail(Error("save repository config", r.error()));
  }
  std::string text = EncodeProperties(*cfg->Properties);
  if (auto r = base::WriteFileAtomic(cfg->File, text, 0644); !r) {
    return base::Fail(Error("save repository config", r.error()));
  }
  return base::Ok();
}

}  // namespace vorlan::repoconfig
