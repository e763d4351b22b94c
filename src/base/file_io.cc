#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vorlan::base {

Result<std::string> ReadAll(int fd, std::string_view path, size_t limit) {
  std::string out;
  // A regular file says how much is coming (a /proc file says 0 and is read
  // all the same); one byte more finds its end in the same read.
  if (struct stat st; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    out.reserve(limit == SIZE_MAX ? size + 1 : std::min(size, limit) + 1);
  }
  // The reads go straight into out's spare room, which doubles when full.
  constexpr size_t kChunk = 64 * 1024;
  while (out.size() <= limit) {
    const size_t have = out.size();
    size_t room = out.capacity() - have;
    if (room == 0) room = std::max(have, kChunk);
    if (limit != SIZE_MAX) room = std::min(room, limit + 1 - have);
    ssize_t n = 0;
    out.resize_and_overwrite(have + room, [&](char* p, size_t) {
      n = ::read(fd, p + have, room);
      return have + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
  }
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  auto out = ReadAll(fd, path);
  ::close(fd);
  return out;
}

Result<std::string> ReadFileStart(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  auto out = ReadAll(fd, path, limit);
  ::close(fd);
  if (out && out->size() > limit) out->resize(limit);
  return out;
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path));
    }
    if (n == 0) {
      std::string text = path.empty() ? "write: short write" : fmt::format("write {}: short write", path);
      return Fail(Error::Wrapped(std::move(text), Error::FromErrno(EIO)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> MkdirAll(const std::string& path, uint32_t perm) {
  if (path.empty()) return Fail(Error::Wrapped("mkdir : no such file or directory", Error::FromErrno(ENOENT)));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  // The parent is what stands before the last element, trailing slashes
  // left out ("a/b/" has the parent "a").
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto r = MkdirAll(path.substr(0, start - 1), perm); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm & 07777)) != 0) {
    const int err = errno;
    // Made meanwhile by another thread or process.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(err, "mkdir", path));
  }
  return Ok();
}

}  // namespace vorlan::base
