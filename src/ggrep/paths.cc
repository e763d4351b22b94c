// How match paths are shown: relative to the searched folder.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/gostr.h"
#include "base/path_rel.h"
#include "ggrep/ggrep.h"

namespace vorlan::ggrep {
namespace {

// Go's filepath.Abs: joined to the working folder when relative.
std::optional<std::string> Abs(const std::string& p) {
  if (base::PathIsAbs(p)) return base::PathClean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return base::PathJoin({buf, p});
}

}  // namespace

// Gives the folder that shown paths are relative to: "src/a.cc" gives "src", "a.cc" gives "." and
// "/a.cc" gives "/". A path that stat cannot reach is kept and only cleaned.
std::string matchPathBase(std::string_view path) {
  if (path.empty()) return ".";
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "." : p.substr(0, slash);
    if (p.empty()) p = "/";
  }
  return base::PathClean(p);
}

std::string relativeMatchPath(std::string_view base_in, std::string_view match_in) {
  if (match_in.empty()) return std::string(match_in);
  std::string base = base_in.empty() ? "." : std::string(base_in);
  std::string match = base::PathClean(match_in);
  // A relative and an absolute path have no common start to compare, so both are made absolute; if
  // the working folder is unknown, the relative one stays as it is.
  if (base::PathIsAbs(base) != base::PathIsAbs(match)) {
    if (auto a = Abs(base)) base = *a;
    if (auto a = Abs(match)) match = *a;
  }
  auto rel = base::PathRel(base, match);
  if (!rel) return match;
  // Here the match is the base itself, and its last element says more than ".".
  if (*rel == ".") return base::PathBase(match);
  return base::PathClean(*rel);
}

}  // namespace vorlan::ggrep
