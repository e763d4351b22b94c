/*
 * Makes disk paths absolute and resolves their symlinks even when the last components do not exist
 * yet. Resolve climbs from the full path to the deepest entry that exists, resolves that, and puts
 * the missing names back on.
 */
#include "agentfs/os_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/gostr.h"

namespace vorlan::agentfs::internal {

// ERANGE means the buffer was too small, so it is doubled and tried again; a failure with more
// than 1 MiB gives up.
std::optional<std::string> Getwd() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> AbsFromCwd(const std::string& path) {
  if (base::PathIsAbs(path)) return base::PathClean(path);
  auto cwd = Getwd();
  if (!cwd) return std::nullopt;
  return base::PathJoin({*cwd, path});
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's ELOOP limit

// With only /w present, /w/a/b leaves rest as b, a; appending in reverse restores the order. The
// depth counts links followed by hand, which ends a loop, since realpath fails on that too.
std::optional<std::string> Resolve(const std::string& abs, int depth) {
  if (depth > kMaxLinks) return std::nullopt;
  std::string cur = abs;
  std::vector<std::string> rest;  // missing components, innermost first
  for (;;) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) == 0) {
      std::string resolved;
      if (char* real = ::realpath(cur.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
      } else if (S_ISLNK(st.st_mode)) {
        // A dangling link: writing through it would create its target, so
        // judge the path by where the link points.
        std::vector<char> buf(PATH_MAX + 1);
        ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) return std::nullopt;
        std::string target(buf.data(), static_cast<size_t>(n));
        // A relative target starts at the link's folder: /w/l pointing to ../x, with f missing
        // below it, continues as /x/f.
        std::string next = base::PathIsAbs(target) ? base::PathClean(target)
                                                   : base::PathJoin({base::PathDir(cur), target});
        for (auto it = rest.rbegin(); it != rest.rend(); ++it) next = base::PathJoin({next, *it});
        return Resolve(next, depth + 1);
      } else {
        return std::nullopt;
      }
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        resolved = base::PathJoin({resolved, *it});
      }
      return resolved;
    }
    if (cur == "/") return abs;
    rest.push_back(base::PathBase(cur));
    cur = base::PathDir(cur);
  }
}

}  // namespace

std::optional<std::string> ResolveExisting(const std::string& abs) { return Resolve(abs, 0); }

}  // namespace vorlan::agentfs::internal
