#include "base/path_rel.h"

#include "base/gostr.h"

namespace vorlan::base {

std::optional<std::string> PathRel(std::string_view basepath, std::string_view targpath) {
  std::string base = PathClean(basepath);
  const std::string targ = PathClean(targpath);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  if (PathIsAbs(base) != PathIsAbs(targ)) return std::nullopt;
  // Walk the common leading elements; [b0, bi) and [t0, ti) are the first
  // elements that differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // A cleaned path holds ".." only at its start: the base goes up where the
  // target does not, and no name can be written for where it went.
  if (base.compare(b0, bi - b0, "..") == 0) return std::nullopt;
  if (b0 == bl) return targ.substr(t0);
  std::string out = "..";
  for (size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') out += "/..";
  }
  if (t0 != tl) {
    out += '/';
    out.append(targ, t0, std::string::npos);
  }
  return out;
}

}  // namespace vorlan::base
