/*
 * Replaces files whole through a temporary file and a rename, and grows files by appends flushed
 * to the disk. replaceFileUnlessSame goes to writeFileAtomic, which hands its text as one piece to
 * writeFileAtomicFrom. Once a name is placed, flushFolder either syncs its folder at once or
 * leaves it to the innermost FolderFlushes open on the thread. That object is found through a
 * thread-local pointer, so it must end on the thread that opened it, in reverse order of opening.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <random>

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

using base::Error;
using base::Fail;
using base::Result;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    // Forgetting the number keeps the destructor from closing it again after an explicit Close,
    // when another thread may already have been given it.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

thread_local FolderFlushes* openFlushes = nullptr;

std::mutex observerMu;
std::function<void(const std::string&)>& flushObserver() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

void syncFolder(const std::string& dir) {
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // The observer runs with observerMu held, so it must not set an observer or flush a folder
  // itself: the mutex is not recursive.
  std::lock_guard lock(observerMu);
  if (flushObserver()) flushObserver()(dir);
}

}  // namespace

FolderFlushes::FolderFlushes() : outer_(openFlushes) { openFlushes = this; }

FolderFlushes::~FolderFlushes() {
  Flush();
  openFlushes = outer_;
}

void FolderFlushes::Flush() {
  // The object stays open after this, so later writes on the thread collect folders for the next
  // Flush.
  for (const auto& dir : dirs_) syncFolder(dir);
  dirs_.clear();
}

void flushFolder(const std::string& dir) {
  if (FolderFlushes* open = openFlushes) {
    // Folders are compared as text, so "a/b" and "a/b/" would be flushed separately.
    if (std::find(open->dirs_.begin(), open->dirs_.end(), dir) == open->dirs_.end()) open->dirs_.push_back(dir);
    return;
  }
  syncFolder(dir);
}

void setFolderFlushObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(observerMu);
  flushObserver() = std::move(observer);
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, uint32_t mode, bool exclusive) {
  return writeFileAtomicFrom(
      path, mode, [data](const PieceWriter& write) { return write(data); }, exclusive);
}

Result<void> writeFileAtomicFrom(const std::string& path, uint32_t mode, const agentfs::PieceProducer& produce,
                                 bool exclusive) {
  const std::string dir = base::PathDir(path);
  if (auto r = base::MkdirAll(dir, kDirMode); !r) return r;

  std::string tmp;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    tmp = base::PathJoin({dir, base::TempFileTag() + randomSuffix()});
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name already taken is tried again, with a new suffix, up to nine opens in all; other
    // errors end the write at once.
    if (raw < 0 && (errno != EEXIST || attempt >= 8)) return Fail(Error::FromErrno(errno, "open", tmp));
  }
  Fd fd(raw);
  bool placed = false;
  struct Cleanup {
    const std::string& tmp;
    const bool& placed;
    ~Cleanup() {
      if (!placed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, placed};

  // The umask can narrow the mode given to open but not this one. It is set before any byte is
  // written, and 07777 drops file type bits: 0100600 becomes 0600.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) {
    return Fail(Error::FromErrno(errno, "chmod", tmp));
  }
  const PieceWriter write = [&fd, &tmp](std::string_view piece) { return base::WriteAll(fd.get(), piece, tmp); };
  if (auto w = produce(write); !w) return w;
  // The bytes must reach the disk before the name does, or a crash after the rename could leave
  // path with missing content.
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno(errno, "sync", tmp));
  if (fd.Close() != 0) return Fail(Error::FromErrno(errno, "close", tmp));

  if (exclusive) {
    // A hard link never replaces an existing name; the temporary name goes
    // once the file has its own.
    if (::link(tmp.c_str(), path.c_str()) != 0) return Fail(Error::FromErrno(errno, "link", path));
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", path));
  } else {
    // Set only after a rename, when the temporary name is gone. An exclusive write leaves it
    // false, so Cleanup removes the second name of the linked file.
    placed = true;
  }
  flushFolder(dir);
  return base::Ok();
}

Result<void> replaceFileUnlessSame(const std::string& path, std::string_view data, uint32_t mode) {
  struct stat st;
  // lstat does not follow a symlink, so a link at path counts as different and is replaced. Mode
  // and size are compared first, which spares reading a file that cannot match.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == (mode & 07777) &&
      static_cast<uint64_t>(st.st_size) == data.size()) {
    if (auto now = base::ReadWholeFile(path); now && *now == data) return base::Ok();
  }
  return writeFileAtomic(path, data, mode);
}

Result<void> appendFileSynced(const std::string& path, std::string_view data, int64_t size) {
  int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return Fail(Error::FromErrno(errno, "open", path));
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  // Checked on the open descriptor, so the file measured is the one written. With size 120, a file
  // of 130 bytes is refused untouched.
  if (!S_ISREG(st.st_mode) || st.st_size != size) {
    return Fail("append to {}: it is {} bytes, not the {} last written", path, static_cast<int64_t>(st.st_size), size);
  }
  auto w = base::WriteAll(fd.get(), data, path);
  if (w && ::fdatasync(fd.get()) != 0) w = Fail(Error::FromErrno(errno, "sync", path));
  if (!w) {
    // A record cut short is dropped again, so the next append starts clean.
    (void)::ftruncate(fd.get(), static_cast<off_t>(size));
    return w;
  }
  if (fd.Close() != 0) return Fail(Error::FromErrno(errno, "close", path));
  return base::Ok();
}

bool isOnePathComponent(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::string homeDir() { return base::TrimSpace(agentfs::VorlanHome()); }

ZonedTime LocalTime(base::TimePoint t) {
  // Rounds down also before 1970: half a second before the epoch becomes -1, not 0. The returned
  // time keeps its fraction, and the offset is in seconds east of UTC, 7200 for two hours.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return {t, 0};
  return {t, static_cast<int32_t>(tm.tm_gmtoff)};
}

}  // namespace vorlan::telemetry::sessionpersist
