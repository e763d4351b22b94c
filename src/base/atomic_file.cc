#include "base/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "base/gostr.h"

namespace vorlan::base {
namespace {

// The path a write should replace: a symlink's final target, so the link
// itself survives.
std::string ReplaceTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, uint32_t perm) {
  const std::string target = ReplaceTarget(path);
  std::string tmpl = PathJoin({PathDir(target), "." + PathBase(target) + ".tmp-XXXXXX"});
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", tmpl));

  auto fail = [&](Error err) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(err));
  };

  mode_t mode = static_cast<mode_t>(perm & 07777);
  if (struct stat st; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (::fchmod(fd, mode) != 0) return fail(Error::FromErrno(errno, "chmod", tmpl));
  if (auto w = WriteAll(fd, data, tmpl); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(Error::FromErrno(errno, "sync", tmpl));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Error::FromErrno(errno, "close", tmpl));
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    return fail(Error::FromErrno(errno, "rename", target));
  }
  // The rename is durable only once the folder is; a failure here leaves the
  // new content in place, so it is not reported.
  if (int dfd = ::open(PathDir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace vorlan::base
