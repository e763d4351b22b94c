#include "observers/private_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/private_dir.h"

namespace vorlan::observers {

base::Result<PrivateLog> PrivateLog::Open(std::string_view name, const std::string& parent) {
  auto dir = base::UserPrivateFolder(parent);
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
