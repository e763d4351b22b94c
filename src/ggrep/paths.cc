// How match paths are shown: relative to the searched folder.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/gostr.h"
#include "ggrep/ggrep.h"

namespace vorlan::ggrep {
namespace {

// Go's filepath.Rel on cleaned slash paths; nullopt where Go fails.
std::optional<std::string> Rel(const std::string& basepath, const std::string& targpath) {
  std::string base = base::PathClean(basepath);
  std::string targ = base::PathClean(targpath);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return std::nullopt;
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  if (base.compare(b0, bi - b0, "..") == 0) return std::nullopt;
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t i = b0; i < bl; i++) seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; i++) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

// Go's filepath.Abs: joined to the working folder when relative.
std::optional<std::string> Abs(const std::string& p) {
  if (base::PathIsAbs(p)) return base::PathClean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return base::PathJoin({buf, p});
}

}  // namespace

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
  if (base::PathIsAbs(base) != base::PathIsAbs(match)) {
    if (auto a = Abs(base)) base = *a;
    if (auto a = Abs(match)) match = *a;
  }
  auto rel = Rel(base, match);
  if (!rel) return match;
  if (*rel == ".") return base::PathBase(match);
  return base::PathClean(*rel);
}

}  // namespace vorlan::ggrep
