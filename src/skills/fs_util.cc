/*
 * Wraps the POSIX calls for file kinds, folder listings, link resolution and the working folder.
 * Failures come back as kMissing, nullopt or an error value, except that Absolute falls back to
 * the cleaned path.
 */
#include "skills/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/gostr.h"

namespace vorlan::skills::internal {

EntryKind Kind(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // Any failure counts as missing, a denied permission included. With follow set, stat looks
  // through links, so kLink comes only from lstat.
  if (rc != 0) return EntryKind::kMissing;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

base::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return base::Fail(base::Error::FromErrno(errno, "open", dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only an error sets errno, so errno
  // must be zero before each call.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return base::Fail(base::Error::FromErrno(errno, "readdirent", dir));
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> Resolve(const std::string& path) {
  // With a null buffer realpath allocates the result, which must go back through free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::optional<std::string> WorkingFolder() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string Absolute(const std::string& path) {
  if (base::PathIsAbs(path)) return base::PathClean(path);
  auto cwd = WorkingFolder();
  if (!cwd) return base::PathClean(path);
  return base::PathJoin({*cwd, path});
}

}  // namespace vorlan::skills::internal
