// The real disk. Error texts follow Go's os package ("open /x: no such file
// or directory") so messages read the same whichever system produced them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_io.h"
#include "base/gostr.h"
#include "base/unix_time.h"
#include "base/vfs.h"

namespace vorlan::base {

File::~File() = default;
FileSystem::~FileSystem() = default;

namespace {

TimePoint FromTimespec(const timespec& ts) {
  // Any file may carry any time (touch -d 1000-01-01); it is shown at the
  // nearest instant the clock holds.
  return ClampedTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

// Splits a time into whole seconds and nanoseconds, rounding the seconds down, because utimensat
// takes tv_nsec only from 0 to 999,999,999. C++ division truncates toward zero, so times before
// 1970 need the correction: -1 ns first gives 0 s and -1 ns, then becomes -1 s and 999,999,999 ns.
timespec ToTimespec(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

// The name comes from the caller because struct stat holds none. A regular file gets no type bit
// at all: it falls to the default case and keeps just its permissions.
FileInfo InfoFromStat(const std::string& name, const struct stat& st) {
  FileInfo info;
  info.name = name;
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = static_cast<uint32_t>(st.st_mode) & kModePerm;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: info.mode |= kModeDir; break;
    case S_IFLNK: info.mode |= kModeSymlink; break;
    case S_IFIFO: info.mode |= kModeNamedPipe; break;
    case S_IFSOCK: info.mode |= kModeSocket; break;
    case S_IFBLK: info.mode |= kModeDevice; break;
    // A character device carries both bits, so a test for kModeDevice alone matches block and
    // character devices alike.
    case S_IFCHR: info.mode |= kModeDevice | kModeCharDevice; break;
    default: break;
  }
  info.mod_time = FromTimespec(st.st_mtim);
  return info;
}

const Error kFileClosed("file already closed");

Error ClosedError(std::string_view op, const std::string& path) {
  return Error::Wrapped(fmt::format("{} {}: file already closed", op, path), kFileClosed);
}

// Owns one descriptor. A negative fd_ means closed, and each operation checks for that first,
// since the kernel may already have given the old number to another file. Nothing here locks, so
// callers must not close the file while another thread is using it.
class OsFile final : public File {
 public:
  OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A close error is lost here. Callers that care about it call Close themselves first, as
  // WriteFile does.
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return Fail(ClosedError("read", path_));
    // Loops only to restart after a signal. One successful read is returned as it is, so the count
    // may be below n before the end; for n > 0, zero means end of file.
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
    }
  }

  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (fd_ < 0) return Fail(ClosedError("read", path_));
    if (off < 0) return Fail(Error::Format("readat {}: negative offset", path_));
    size_t done = 0;
    // Unlike Read, this goes on until n bytes are in or the file ends, so a short count means the
    // end was reached. Asking an 11-byte file for 5 bytes at offset 9 gets 2, then 0, and returns
    // 2. An error after some bytes have arrived reports only the error.
    while (done < n) {
      ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(off + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "read", path_));
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

  Result<size_t> Write(std::string_view data) override {
    if (fd_ < 0) return Fail(ClosedError("write", path_));
    if (auto w = WriteAll(fd_, data, path_); !w) return Fail(w.error());
    return data.size();
  }

  // whence goes straight to lseek, so it takes SEEK_SET, SEEK_CUR or SEEK_END. Moving past the end
  // is allowed and does not change the size until something is written there.
  Result<int64_t> Seek(int64_t off, int whence) override {
    if (fd_ < 0) return Fail(ClosedError("seek", path_));
    off_t at = ::lseek(fd_, static_cast<off_t>(off), whence);
    if (at < 0) return Fail(Error::FromErrno(errno, "seek", path_));
    return static_cast<int64_t>(at);
  }

  // Asks the descriptor, not the path, so it still describes the open file after a rename or
  // removal. The name stays the one it was opened under.
  Result<FileInfo> Stat() override {
    if (fd_ < 0) return Fail(ClosedError("stat", path_));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(Error::FromErrno(errno, "stat", path_));
    return InfoFromStat(PathBase(path_), st);
  }

  Result<void> Sync() override {
    if (fd_ < 0) return Fail(ClosedError("sync", path_));
    if (::fsync(fd_) != 0) return Fail(Error::FromErrno(errno, "sync", path_));
    return Ok();
  }

  Result<void> Close() override {
    if (fd_ < 0) return Fail(ClosedError("close", path_));
    int fd = fd_;
    // Cleared before the close, so that neither a second Close nor the destructor can close a
    // number that has since been reused.
    fd_ = -1;
    // The descriptor is gone even when close reports an error; never retry.
    if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "close", path_));
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

// Keeps no state of its own: paths go to the system calls as given, and relative ones resolve from
// the process's working directory.
class OsFs final : public FileSystem {
 public:
  std::string Name() const override { return "OsFs"; }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
    return InfoFromStat(PathBase(path), st);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", path));
    return InfoFromStat(PathBase(path), st);
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      // Saved first, because the close may overwrite errno. The descriptor is still ours only on
      // this path; once fdopendir succeeds it belongs to the stream, and closer closes both.
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "readdirent", path));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // must be cleared on each pass, as an ENOENT skipped below would otherwise look like a read
      // error.
      errno = 0;
      dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) return Fail(Error::FromErrno(errno, "readdirent", path));
        break;
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // Looks the entry up relative to the open directory, so a rename of path during the listing
      // does no harm. A symlink is described itself, not its target.
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while we listed
        return Fail(Error::FromErrno(errno, "lstat", PathJoin({path, name})));
      }
      out.push_back(DirEntry{std::string(name), InfoFromStat(std::string(name), st)});
    }
    // readdir promises no order. Names compare by byte value, so "B" comes before "a".
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags,
                                         uint32_t perm) override {
    int oflags = O_CLOEXEC;
    // The mask leaves only the access bits; when neither write case matches, as with kOpenRead,
    // the file is opened read-only.
    switch (flags & kOpenReadWrite) {
      case kOpenWrite: oflags |= O_WRONLY; break;
      case kOpenReadWrite: oflags |= O_RDWR; break;
      default: oflags |= O_RDONLY; break;
    }
    if (flags & kOpenCreate) oflags |= O_CREAT;
    if (flags & kOpenTruncate) oflags |= O_TRUNC;
    if (flags & kOpenAppend) oflags |= O_APPEND;
    if (flags & kOpenExclusive) oflags |= O_EXCL;
    int fd;
    // Opening something slow, such as a FIFO, can be interrupted by a signal.
    do {
      fd = ::open(path.c_str(), oflags, static_cast<mode_t>(perm & kModePerm));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
    return std::unique_ptr<File>(std::make_unique<OsFile>(fd, path));
  }

  Result<void> Mkdir(const std::string& path, uint32_t perm) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(perm & kModePerm)) != 0) {
      return Fail(Error::FromErrno(errno, "mkdir", path));
    }
    return Ok();
  }

  Result<void> MkdirAll(const std::string& path, uint32_t perm) override {
    // The base:: prefix is needed: a plain MkdirAll would find this member first and call itself
    // without end.
    return base::MkdirAll(path, perm & kModePerm);
  }

  // Tries both calls instead of asking for the type first. For a directory with entries, rmdir's
  // ENOTEMPTY is reported; for a file that cannot be unlinked, rmdir says ENOTDIR and the unlink
  // error is kept.
  Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Ok();
    int unlink_err = errno;
    if (::rmdir(path.c_str()) == 0) return Ok();
    int rmdir_err = errno;
    // As Go does: the rmdir error tells more unless the path is no directory.
    return Fail(Error::FromErrno(rmdir_err == ENOTDIR ? unlink_err : rmdir_err, "remove", path));
  }

  // Removes depth first and stops at the first error, which leaves the rest of the tree in place.
  // Something already gone counts as removed, at the top and at each later step. Because of lstat,
  // a symlink to a directory is unlinked and its target's contents stay.
  Result<void> RemoveAll(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Ok();
      return Fail(Error::FromErrno(errno, "lstat", path));
    }
    if (S_ISDIR(st.st_mode)) {
      auto entries = ReadDir(path);
      if (!entries) {
        if (entries.error().Is(kNotExist)) return Ok();
        return Fail(entries.error());
      }
      for (const auto& e : *entries) {
        if (auto r = RemoveAll(PathJoin({path, e.name})); !r) return r;
      }
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
        return Fail(Error::FromErrno(errno, "unlinkat", path));
      }
      return Ok();
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno(errno, "unlinkat", path));
    }
    return Ok();
  }

  // An existing file at the target is replaced. Nothing is copied, so a move between file systems
  // fails with EXDEV.
  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(Error::FromErrno(errno, "rename", from + " " + to));
    }
    return Ok();
  }

  Result<void> Chmod(const std::string& path, uint32_t perm) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(perm & kModePerm)) != 0) {
      return Fail(Error::FromErrno(errno, "chmod", path));
    }
    return Ok();
  }

  Result<void> Chtimes(const std::string& path, TimePoint atime, TimePoint mtime) override {
    // utimensat expects the access time first, then the modification time.
    timespec times[2] = {ToTimespec(atime), ToTimespec(mtime)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      return Fail(Error::FromErrno(errno, "chtimes", path));
    }
    return Ok();
  }

  // Returned unchanged: it is not cleaned, symlinks are not resolved, and the path need not exist.
  std::optional<std::string> RealPath(const std::string& path) override { return path; }
};

}  // namespace

FileSystemPtr NewOsFs() { return std::make_shared<OsFs>(); }

// The returned File owns fd and will close it. The path is used only in error texts and for the
// name in Stat.
std::unique_ptr<File> FileFromFd(int fd, std::string path) {
  return std::make_unique<OsFile>(fd, std::move(path));
}

FileInfo FileInfoFromStat(const std::string& name, const struct stat& st) {
  return InfoFromStat(name, st);
}

timespec TimespecFromTimePoint(TimePoint t) { return ToTimespec(t); }

// Opens first and checks the type on the descriptor, so the file checked is the file read.
// O_NONBLOCK keeps a FIFO without a writer from hanging the open, and O_NOCTTY keeps a terminal
// from becoming the controlling one. O_NOFOLLOW covers only the last component; links in parent
// directories are still followed. A non-regular file yields EINVAL.
std::expected<std::string, int> ReadRegularFileOrErrno(const std::string& path, bool follow_final_link) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_final_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(EINVAL);
  }
  auto out = ReadAll(fd, path);
  ::close(fd);
  if (!out) return std::unexpected(out.error().Errno());
  return std::move(*out);
}

Result<std::string> ReadFile(FileSystem& fs, const std::string& path) {
  auto file = fs.OpenFile(path, kOpenRead, 0);
  if (!file) return Fail(file.error());
  std::string out;
  // The size is only a hint to save reallocations. The loop reads until Read returns 0, so a file
  // that reports size 0 but has content, or one that grows meanwhile, is still read to its end.
  if (auto info = (*file)->Stat(); info && info->IsRegular() && info->size > 0) {
    out.reserve(static_cast<size_t>(info->size));
  }
  char buf[64 * 1024];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Overwrites in place, so a failed write can leave the file empty or cut short. perm matters only
// when the file is created.
Result<void> WriteFile(FileSystem& fs, const std::string& path, std::string_view data,
                       uint32_t perm) {
  auto file = fs.OpenFile(path, kOpenWrite | kOpenCreate | kOpenTruncate, perm);
  if (!file) return Fail(file.error());
  auto n = (*file)->Write(data);
  // Closed even after a failed write, whose error then takes precedence. The close result counts
  // too, since some file systems report a failed write only at that point.
  auto closed = (*file)->Close();
  if (!n) return Fail(n.error());
  if (!closed) return closed;
  return Ok();
}

}  // namespace vorlan::base
