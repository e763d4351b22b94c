#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "base/gostr.h"
#include "envfiles/confine.h"
#include "envfiles/envfiles.h"

namespace vorlan::envfiles {
namespace {

// The folders examined: the start and ten ancestors.
constexpr int kMaxRepoSearchFolders = 11;

// filepath.Abs: cleaned, relative paths taken from the working folder.
std::optional<std::string> AbsPath(const std::string& path) {
  if (base::PathIsAbs(path)) return base::PathClean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return base::PathJoin({buf, path});
}

// A folder's identity for the walk: links resolved, so a path that climbs
// back into a folder already seen (through a link to an ancestor) stops.
std::string GitSearchKey(const std::string& dir) {
  if (auto real = internal::RealPath(dir)) return base::PathClean(*real);
  if (auto abs = AbsPath(dir)) return *abs;
  return base::PathClean(dir);
}

bool HasGitEntry(const std::string& dir) {
  struct stat st {};
  if (::lstat(base::PathJoin({dir, ".git"}).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

}  // namespace

std::string FindRepoRoot(std::string_view start_text) {
  const std::string start = base::TrimSpace(start_text).empty() ? std::string(".") : std::string(start_text);
  std::string dir = AbsPath(start).value_or(start);
  if (struct stat st {}; ::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) dir = base::PathDir(dir);

  std::set<std::string> seen;
  for (int i = 0; i < kMaxRepoSearchFolders; i++) {
    if (!seen.insert(GitSearchKey(dir)).second) break;
    if (HasGitEntry(dir)) return dir;
    std::string parent = base::PathDir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return start;
}

}  // namespace vorlan::envfiles
