#include "envfiles/confine.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/vfs.h"
#include "envfiles/envfiles.h"

namespace vorlan::envfiles::internal {
namespace {

using base::Error;

// An open descriptor, closed on every way out.
class ConfineFd {
 public:
  explicit ConfineFd(int fd) : fd_(fd) {}
  ~ConfineFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ConfineFd(const ConfineFd&) = delete;
  ConfineFd& operator=(const ConfineFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string RootOrDot(std::string_view repo_root) {
  return repo_root.empty() ? std::string(".") : std::string(repo_root);
}

// Where an open descriptor really is, read back from the kernel, so the
// check is about the file that was opened and not a path that may change.
std::optional<std::string> FdPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool WithinRoot(std::string_view root, std::string_view real) {
  if (root == "/") return !real.empty() && real[0] == '/';
  if (real.size() < root.size() || real.substr(0, root.size()) != root) return false;
  return real.size() == root.size() || real[root.size()] == '/';
}

base::Result<std::optional<std::string>> ReadRepoFile(std::string_view repo_root, const std::string& path,
                                                      bool noFollow) {
  ConfineFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return base::Fail(Error::FromErrno(errno, "open", path));
  }
  const auto root = RealPath(RootOrDot(repo_root));
  auto where = FdPath(fd.get());
  if (!where) where = RealPath(path);  // no /proc: the path's resolution instead
  if (!root || !where || !WithinRoot(*root, *where)) return std::nullopt;

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(Error::FromErrno(errno, "read", path));
  if (S_ISDIR(st.st_mode)) return base::Fail(Error::FromErrno(EISDIR, "read", path));
  // A pipe or device would never end (or block); none belongs here.
  if (!S_ISREG(st.st_mode)) return base::Fail(Error::FromErrno(EINVAL, "read", path));

  auto out = base::ReadAll(fd.get(), path);
  if (!out) return base::Fail(out.error());
  return std::optional<std::string>(std::move(*out));
}

base::Result<void> WriteRepoFile(std::string_view repo_root, const std::string& path, std::string_view data) {
  const std::string dir = DockerfileImageDir(repo_root);
  if (auto r = base::NewOsFs()->MkdirAll(dir, 0755); !r) return base::Fail(r.error());

  const auto root = RealPath(RootOrDot(repo_root));
  const auto dir_real = RealPath(dir);
  if (!root || !dir_real || !WithinRoot(*root, *dir_real)) {
    return base::Fail("path outside repository: {}", dir);
  }
  // A link is followed by the replace; one that leads out is refused. A
  // dangling link is replaced itself, inside the folder.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (auto target = RealPath(path); target && !WithinRoot(*root, *target)) {
      return base::Fail("path outside repository: {}", path);
    }
  }
  return base::WriteFileAtomic(path, data, 0644);
}

}  // namespace vorlan::envfiles::internal
