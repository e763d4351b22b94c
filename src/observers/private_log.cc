#include "observers/private_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vorlan::observers {

base::Result<std::string> PrivateTempFolder(const std::string& parent) {
  const uid_t uid = ::geteuid();
  const std::string dir = parent + "/vorlan-" + std::to_string(uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno(errno, "mkdir", dir));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "lstat", dir));
  if (S_ISLNK(st.st_mode)) return base::Fail("private folder is a symbolic link: {}", dir);
  if (!S_ISDIR(st.st_mode)) return base::Fail("private folder is not a folder: {}", dir);
  if (st.st_uid != uid) return base::Fail("private folder is not the user's: {}", dir);
  if ((st.st_mode & 077) != 0) return base::Fail("private folder is open to others: {}", dir);
  return dir;
}

base::Result<PrivateLog> PrivateLog::Open(std::string_view name, const std::string& parent) {
  auto dir = PrivateTempFolder(parent);
  if (!dir) return base::Fail(dir.error());
  std::string path = *dir + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  return PrivateLog(fd, std::move(path));
}

PrivateLog::PrivateLog(PrivateLog&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PrivateLog& PrivateLog::operator=(PrivateLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PrivateLog::~PrivateLog() {
  if (fd_ >= 0) ::close(fd_);
}

void PrivateLog::Write(std::string_view text) const {
  if (fd_ < 0) return;
  ssize_t n;
  do {
    n = ::write(fd_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace vorlan::observers
