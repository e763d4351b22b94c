/*
 * Builds each update in a spare copy and then swaps names with the file. Write passes its tail to
 * WriteFrom, which checks that the file is still the one last noted, copies into the spare the
 * ranges that spareStarts_ and spareAgrees_ mark as stale, lays the start and the tail over it,
 * and only then exchanges the names. noteFile records inode, time and size after an update, and
 * ours compares them for Intact and for the next WriteFrom. Once an exchange proves unsupported,
 * inPlace_ sends that update and later ones to writeInPlace.
 */
#include "base/twin_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace vorlan::base {
namespace {

std::mutex twinObserverMu;
std::function<void(std::string_view)>& twinObserver() {
  static std::function<void(std::string_view)> f;
  return f;
}

// The observer runs with the mutex held, so it must neither set the observer nor write through a
// TwinFile, as both lock the mutex again.
void twinObserve(std::string_view step) {
  std::lock_guard lock(twinObserverMu);
  if (twinObserver()) twinObserver()(step);
}

struct TwinFd {
  int fd = -1;
  ~TwinFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because pwrite may take only part of the data. A call that takes nothing becomes EIO, or
// the loop could spin for ever.
Result<void> twinPwrite(int fd, std::string_view data, int64_t at, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "write", path));
    if (n == 0) return Fail(Error::Wrapped(fmt::format("write {}: short write", path), Error::FromErrno(EIO)));
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return Ok();
}

// Fills all n bytes or fails: reaching the end of the file early is an error, not a shorter
// result.
Result<void> twinPread(int fd, char* out, size_t n, int64_t at, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::FromErrno(errno, "read", path));
    if (r == 0) return Fail(Error::Wrapped(fmt::format("read {}: short read", path), Error::FromErrno(EIO)));
    got += static_cast<size_t>(r);
  }
  return Ok();
}

// The tail at at on, piece by piece; size is where it ended.
Result<void> twinWriteTail(int fd, const std::function<Result<void>(const TwinFile::PieceWriter&)>& produce,
                           int64_t at, const std::string& path, int64_t& size) {
  bool first = true;
  auto r = produce([&](std::string_view piece) -> Result<void> {
    if (auto w = twinPwrite(fd, piece, at, path); !w) return w;
    at += static_cast<int64_t>(piece.size());
    if (first) twinObserve("tail"), first = false;
    return Ok();
  });
  // With an empty tail this is the offset passed in, so the caller's truncate cuts the copy right
  // after the bytes kept.
  size = at;
  return r;
}

Result<void> twinRegular(const struct stat& st, const std::string& path) {
  if (S_ISREG(st.st_mode)) return Ok();
  return Fail(Error::FromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "open", path));
}

}  // namespace

void setTwinFileStepObserver(std::function<void(std::string_view)> f) {
  std::lock_guard lock(twinObserverMu);
  twinObserver() = std::move(f);
}

TwinFile::TwinFile(std::string path, uint32_t perm) : path_(std::move(path)), perm_(perm) {}

TwinFile::~TwinFile() { DropSpare(); }

std::string TwinFile::SparePath() const {
  const size_t slash = path_.rfind('/');
  const size_t at = slash == std::string::npos ? 0 : slash + 1;
  return path_.substr(0, at) + "." + path_.substr(at) + ".spare";
}

int64_t TwinFile::Intact() const {
  struct stat st {};
  // Inode 0 means nothing has been noted yet. stat follows links, so a link at the path is judged
  // by its target.
  if (fileInode_ == 0 || ::stat(path_.c_str(), &st) != 0 || !ours(st)) return 0;
  return fileSize_;
}

bool TwinFile::ours(const struct stat& st) const {
  return st.st_ino == fileInode_ && st.st_mtim.tv_sec == fileTime_.tv_sec &&
         st.st_mtim.tv_nsec == fileTime_.tv_nsec && st.st_size == fileSize_;
}

// Must come after the last write and truncate, since both change the time that ours compares. If
// fstat fails the inode becomes 0, so that Intact answers 0 and an update that keeps bytes is
// refused.
void TwinFile::noteFile(int fd, int64_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) st = {};
  fileInode_ = st.st_ino;
  fileTime_ = st.st_mtim;
  fileSize_ = size;
}

// Asking for more bytes than the file holds fails as a short read.
Result<std::string> TwinFile::ReadStart(int64_t n) const {
  TwinFd f{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(Error::FromErrno(errno, "open", path_));
  std::string out(static_cast<size_t>(n), '\0');
  if (auto r = twinPread(f.fd, out.data(), out.size(), 0, path_); !r) return Fail(r.error());
  return out;
}

void TwinFile::DropSpare() {
  // The inode is 0 until an exchange has turned an old file into the spare, so before that nothing
  // is unlinked.
  if (spareInode_ != 0) ::unlink(SparePath().c_str());
  spareInode_ = 0;
  spareStarts_ = 0;
  spareAgrees_ = 0;
}

// Needs no copying: the bytes between start and keep are already in place, so only the start at 0
// and the tail at keep are written.
Result<void> TwinFile::writeInPlace(int64_t keep, const std::function<Result<void>(const PieceWriter&)>& produce,
                                   std::string_view start) {
  TwinFd f{::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, perm_)};
  if (f.fd < 0) return Fail(Error::FromErrno(errno, "open", path_));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || ::fchmod(f.fd, perm_) != 0) return Fail(Error::FromErrno(errno, "open", path_));
  if (auto w = twinPwrite(f.fd, start, 0, path_); !w) return w;
  twinObserve("copied");
  int64_t size = 0;
  if (auto w = twinWriteTail(f.fd, produce, keep, path_, size); !w) return w;
  // The old content may have been longer; what is left of it past the new end is cut off.
  if (::ftruncate(f.fd, static_cast<off_t>(size)) != 0) return Fail(Error::FromErrno(errno, "truncate", path_));
  twinObserve("written");
  noteFile(f.fd, size);
  twinObserve("exchanged");
  return Ok();
}

Result<void> TwinFile::Write(int64_t keep, std::string_view tail, std::string_view start) {
  return WriteFrom(
      keep,
      [tail](const PieceWriter& write) -> Result<void> {
        // Two halves, so that the "tail" step falls while the tail is partly written: 7 bytes go
        // as 3 and then 4.
        if (auto w = write(tail.substr(0, tail.size() / 2)); !w) return w;
        return write(tail.substr(tail.size() / 2));
      },
      start);
}

Result<void> TwinFile::WriteFrom(int64_t keep, const std::function<Result<void>(const PieceWriter&)>& produce,
                                 std::string_view start) {
  if (static_cast<int64_t>(start.size()) > keep) {
    return Fail(Error::Wrapped(fmt::format("write {}: a start past the bytes kept", path_), Error::FromErrno(EINVAL)));
  }
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  if (exists) {
    if (auto r = twinRegular(st, path_); !r) return r;
  }
  // Bytes can be kept only from the file this writer left, and only as many as it wrote. With keep
  // 0 nothing old is needed, so someone else's regular file is simply replaced.
  if (keep > 0 && (!exists || !ours(st) || fileSize_ < keep)) {
    return Fail(Error::Wrapped(fmt::format("write {}: the bytes to keep are gone", path_), Error::FromErrno(ESTALE)));
  }
  if (inPlace_) return writeInPlace(keep, produce, start);

  const std::string spare = SparePath();
  // A spare that is no regular file (a link the file was, exchanged here)
  // is removed and made anew.
  TwinFd s{::open(spare.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, perm_)};
  struct stat sst {};
  // O_NOFOLLOW makes open fail with ELOOP on a link; other kinds of file may open and are caught
  // by fstat.
  if (s.fd < 0 ? errno == ELOOP : ::fstat(s.fd, &sst) == 0 && !S_ISREG(sst.st_mode)) {
    if (s.fd >= 0) ::close(s.fd);
    ::unlink(spare.c_str());
    s.fd = ::open(spare.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm_);
  }
  if (s.fd < 0) return Fail(Error::FromErrno(errno, "open", spare));
  if (::fstat(s.fd, &sst) != 0) return Fail(Error::FromErrno(errno, "open", spare));
  if (auto r = twinRegular(sst, spare); !r) return r;
  if (::fchmod(s.fd, perm_) != 0) return Fail(Error::FromErrno(errno, "open", spare));
  // Another inode means that nothing is known of the spare's content, so zeros make the loop below
  // copy all the kept bytes past the start.
  if (sst.st_ino != spareInode_) spareStarts_ = 0, spareAgrees_ = 0;

  // What the spare lacks of the bytes kept, past the new start, comes from
  // the file.
  const int64_t begin = static_cast<int64_t>(start.size());
  // Two ranges may be stale: the start the last update replaced, and what lies past the bytes it
  // kept. After keep 6 with a 3-byte start, spareStarts_ is 3 and spareAgrees_ 6; keep 9 with no
  // start then copies bytes [0, 3) and [6, 9). Bytes under the new start are left out, as it
  // overwrites them.
  const int64_t agrees = std::max(std::min(spareAgrees_, keep), begin);
  TwinFd f;
  for (auto [from, to] : {std::pair{begin, std::min(spareStarts_, agrees)}, std::pair{agrees, keep}}) {
    if (from >= to) continue;
    if (f.fd < 0 && (f.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
      return Fail(Error::FromErrno(errno, "open", path_));
    }
    std::string buf;
    while (from < to) {
      // Pieces of at most 1 MiB bound the memory a long copy takes.
      buf.resize(static_cast<size_t>(std::min<int64_t>(to - from, 1 << 20)));
      if (auto r = twinPread(f.fd, buf.data(), buf.size(), from, path_); !r) return r;
      if (auto w = twinPwrite(s.fd, buf, from, spare); !w) return w;
      from += static_cast<int64_t>(buf.size());
    }
  }
  if (auto w = twinPwrite(s.fd, start, 0, spare); !w) return w;
  twinObserve("copied");
  int64_t size = 0;
  if (auto w = twinWriteTail(s.fd, produce, keep, spare, size); !w) return w;
  if (::ftruncate(s.fd, static_cast<off_t>(size)) != 0) return Fail(Error::FromErrno(errno, "truncate", spare));
  twinObserve("written");

  // With no file there is nothing to exchange, so a plain rename gives the spare the file's name.
  // No spare remains, and the next update copies its kept bytes into a new one.
  if (!exists) {
    if (::rename(spare.c_str(), path_.c_str()) != 0) {
      return Fail(Error::Wrapped(fmt::format("rename {} {}", spare, path_), Error::FromErrno(errno)));
    }
    spareInode_ = 0;
    spareStarts_ = 0;
    spareAgrees_ = 0;
  } else if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // This file system keeps no two names in step: one copy, written in place.
      ::unlink(spare.c_str());
      spareInode_ = 0;
      spareStarts_ = 0;
      spareAgrees_ = 0;
      inPlace_ = true;
      // The failed exchange left the file untouched, so its kept bytes are still there to write
      // around.
      return writeInPlace(keep, produce, start);
    }
    return Fail(Error::Wrapped(fmt::format("rename {} {}", spare, path_), Error::FromErrno(err)));
  } else {
    // The file before this update is the spare now: the new one but for
    // the start and the tail.
    spareInode_ = st.st_ino;
    spareStarts_ = begin;
    spareAgrees_ = keep;
  }
  // The descriptor follows the inode, not the name, so it now refers to the file at path_. Looking
  // the path up again could note a file someone else put there since.
  noteFile(s.fd, size);
  twinObserve("exchanged");
  return Ok();
}

}  // namespace vorlan::base
