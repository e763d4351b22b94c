// Publishing a checkpoint: the ref moves under the user's index lock, the
// way "git commit" keeps the index and the branch in step, with a journal
// that lets the next Manager finish or undo a publish whose process died.
//
// The order is: make a marker file "<index>.vorlan-lock.<pid>.<n>", take
// "<index>.lock" by hard-linking the marker to it (atomic, fails when the
// lock exists), write the journal, write the updated index into the lock,
// move the ref (compare and swap on the old commit), rename the lock over
// the index, remove the journal and the marker. Until the rename, every
// reader of the index sees the old one; a process that dies between the ref
// move and the rename leaves the new index complete in the lock, which
// recovery renames into place once the owner is gone. The marker is what
// proves a lock ours when the process died before its journal was written:
// a lock that is the same file as the marker of a dead process of ours is
// removed, and any other lock is left alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file_io.h"
#include "checkpoint/internal.h"
#include "base/gostr.h"
#include "base/vfs.h"
#include "checkpoint/git.h"
#include "checkpoint/manager.h"
#include "llog/llog.h"

namespace vorlan::checkpoint {
namespace {

constexpr const char* kPublishJournalSuffix = ".vorlan-checkpoint";
constexpr const char* kLockMarkerInfix = ".vorlan-lock.";
constexpr std::chrono::milliseconds kIndexLockRetryPause{20};

// What the journal says about a publish under way.
struct PublishJournal {
  long pid = 0;
  unsigned long long dev = 0, ino = 0;  // the lock file's identity
  std::string oldHead, newHead;
};

std::string formatPublishJournal(const PublishJournal& j) {
  return fmt::format("pid {}\ndev {}\nino {}\nold {}\nnew {}\n", j.pid, j.dev, j.ino, j.oldHead,
                     j.newHead);
}

std::optional<PublishJournal> parsePublishJournal(std::string_view text) {
  PublishJournal j;
  int seen = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, sp);
    std::string value(line.substr(sp + 1));
    try {
      if (key == "pid") {
        j.pid = std::stol(value);
      } else if (key == "dev") {
        j.dev = std::stoull(value);
      } else if (key == "ino") {
        j.ino = std::stoull(value);
      } else if (key == "old") {
        j.oldHead = value;
      } else if (key == "new") {
        j.newHead = value;
      } else {
        continue;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
    ++seen;
  }
  if (seen != 5 || j.pid <= 1 || j.newHead.empty()) return std::nullopt;
  return j;
}

// A regular file's bytes; *err is set when there are none. The journal is
// read without following a link, the index as git reads it.
std::optional<std::string> readSmallFile(const std::string& path, int* err,
                                         bool followLink = true) {
  auto content = base::ReadRegularFileOrErrno(path, followLink);
  if (!content) {
    *err = content.error();
    return std::nullopt;
  }
  return std::move(*content);
}

// Written beside the lock through a temporary file and a rename, so a
// reader finds the whole journal or none.
base::Result<void> writePublishJournal(const std::string& path, const PublishJournal& j) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", tmp));
  auto written = base::WriteAll(fd, formatPublishJournal(j), tmp);
  if (written && ::fsync(fd) != 0)
    written = base::Fail(base::Error::FromErrno(errno, "fsync", tmp));
  ::close(fd);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0)
    written = base::Fail(base::Error::FromErrno(errno, "rename", tmp));
  if (!written) ::unlink(tmp.c_str());
  return written;
}

// "<index>.vorlan-lock.<pid>.<n>": the pid of the marker's maker, or 0 when
// the name is not a marker's.
long lockMarkerPid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  std::string_view rest = name.substr(prefix.size());
  size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos) return 0;
  long pid = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9' || pid > 1'000'000'000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Made (O_EXCL) before the lock is taken; linked to the lock's name it
// becomes the lock file. Its name says whose it is.
base::Result<std::pair<int, std::string>> makeLockMarker(const std::string& indexPath) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = fmt::format("{}{}{}.{}", indexPath, kLockMarkerInfix, ::getpid(), counter++);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    if (errno != EEXIST) return base::Fail(base::Error::FromErrno(errno, "open", path));
  }
  return base::Fail("no free name for the index lock's marker beside {}", indexPath);
}

// The user's index lock while this process holds it. Unless consumed (the
// lock renamed over the index), the destructor removes the lock, when it is
// still the file we made, and the journal.
class HeldIndexLock {
 public:
  HeldIndexLock(int fd, std::string lockPath, std::string journalPath, std::string markerPath)
      : fd_(fd),
        lockPath_(std::move(lockPath)),
        journalPath_(std::move(journalPath)),
        markerPath_(std::move(markerPath)) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }
  ~HeldIndexLock() { release(); }
  void release() {
    closeFd();
    if (!consumed_) {
      struct stat st {};
      if (::lstat(lockPath_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(lockPath_.c_str());
      ::unlink(journalPath_.c_str());
      consumed_ = true;
    }
    // Once the lock is renamed over the index the marker names the index
    // file itself; either way it has done its work.
    if (!markerPath_.empty()) ::unlink(markerPath_.c_str());
    markerPath_.clear();
  }
  HeldIndexLock(const HeldIndexLock&) = delete;
  HeldIndexLock& operator=(const HeldIndexLock&) = delete;

  int fd() const { return fd_; }
  unsigned long long dev() const { return dev_; }
  unsigned long long ino() const { return ino_; }
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void consumed() { consumed_ = true; }

 private:
  int fd_;
  std::string lockPath_, journalPath_, markerPath_;
  unsigned long long dev_ = 0, ino_ = 0;
  bool consumed_ = false;
};

}  // namespace

bool processAlive(long pid) {
  if (pid == static_cast<long>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}


std::vector<std::string> Manager::identityArgs() const {
  return {"-c", std::string("user.name=") + kFallbackUserName, "-c", "user.email=" + agentEmail};
}

void Manager::step(std::string_view name) const {
  if (options.onStep) options.onStep(name);
}

void Manager::reportError(const base::Error& err) const {
  if (!options.onError) return;
  try {
    options.onError(err);
  } catch (const std::exception& e) {
    llog::Info("checkpoint: error callback:", e.what());
  }
}

base::Result<std::string> Manager::userIndexPath() const {
  auto out = git({"rev-parse", "--git-path", "index"});
  if (!out) return base::Fail(out.error());
  std::string path = base::TrimSpace(*out);
  if (path.empty()) return base::Fail("git names no index file");
  if (!path.starts_with("/")) path = gitRoot + "/" + path;
  return base::PathClean(path);
}

void Manager::recoverInterruptedPublish(const std::string& indexPath) {
  const std::string journalPath = indexPath + kPublishJournalSuffix;
  const std::string lockPath = indexPath + ".lock";
  int err = 0;
  if (auto text = readSmallFile(journalPath, &err, /*followLink=*/false)) {
    auto journal = parsePublishJournal(*text);
    if (journal && processAlive(journal->pid)) {
      recoverOrphanedLockMarkers(indexPath);
      return;  // its owner is still at work
    }
    struct stat st {};
    if (journal && ::lstat(lockPath.c_str(), &st) == 0 && st.st_dev == journal->dev &&
        st.st_ino == journal->ino) {
      std::string head;
      if (auto h = git({"rev-parse", "--verify", "-q", "HEAD"})) head = base::TrimSpace(*h);
      // The ref moves only after the lock holds the whole new index.
      if (head == journal->newHead && st.st_size > 0) {
        if (::rename(lockPath.c_str(), indexPath.c_str()) != 0) {
          llog::Info("checkpoint: finish an interrupted checkpoint:",
                     base::Error::FromErrno(errno, "rename", lockPath));
          return;
        }
        llog::Info("checkpoint: finished the index update of an interrupted checkpoint", head);
      } else {
        ::unlink(lockPath.c_str());
        llog::Info("checkpoint: removed the index lock of an interrupted checkpoint");
      }
    }
    ::unlink(journalPath.c_str());
  }
  recoverOrphanedLockMarkers(indexPath);
}

// Markers of processes that are gone. A lock that is the same file as one
// was taken by that process before it wrote its journal (so before the ref
// moved): it holds nothing the branch needs and is removed. A marker whose
// lock was renamed over the index, or never taken, only goes away.
void Manager::recoverOrphanedLockMarkers(const std::string& indexPath) {
  const size_t slash = indexPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : indexPath.substr(0, slash);
  const std::string prefix =
      (slash == std::string::npos ? indexPath : indexPath.substr(slash + 1)) + kLockMarkerInfix;
  const std::string lockPath = indexPath + ".lock";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const long pid = lockMarkerPid(name, prefix);
    if (pid <= 1 || processAlive(pid)) continue;
    const std::string marker = dir + "/" + name;
    struct stat mst {}, lst {};
    if (::lstat(marker.c_str(), &mst) != 0 || !S_ISREG(mst.st_mode)) continue;
    if (::lstat(lockPath.c_str(), &lst) == 0 && lst.st_dev == mst.st_dev && lst.st_ino == mst.st_ino) {
      ::unlink(lockPath.c_str());
      llog::Info("checkpoint: removed the index lock a stopped checkpoint took (process", pid, "is gone)");
    }
    ::unlink(marker.c_str());
  }
}

base::Result<void> Manager::publish(const std::string& oldHead, const std::string& newHash,
                                    const std::string& reflogMessage,
                                    const std::vector<std::string>& paths,
                                    const Entries& oldEntries, const Entries& newEntries,
                                    const std::string& scratchDir) {
  step("before_lock");
  auto indexPath = userIndexPath();
  if (!indexPath) return base::Fail(base::Error("find the index", indexPath.error()));
  const std::string lockPath = *indexPath + ".lock";
  const std::string journalPath = *indexPath + kPublishJournalSuffix;

  auto marker = makeLockMarker(*indexPath);
  if (!marker) return base::Fail(base::Error("lock the index", marker.error()));
  auto [fd, markerPath] = std::move(*marker);
  // Until the lock is taken, the marker is ours alone to remove.
  struct UnlinkUntilTaken {
    int* fd;
    std::string* path;
    ~UnlinkUntilTaken() {
      if (path == nullptr) return;
      ::close(*fd);
      ::unlink(path->c_str());
    }
  } untaken{&fd, &markerPath};
  const auto deadline = std::chrono::steady_clock::now() + options.indexLockWait;
  for (;;) {
    if (::link(markerPath.c_str(), lockPath.c_str()) == 0) break;
    if (errno != EEXIST)
      return base::Fail(
          base::Error("lock the index", base::Error::FromErrno(errno, "link", lockPath)));
    // A lock left by a checkpoint whose process died is cleared here.
    recoverInterruptedPublish(*indexPath);
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(
          "cannot lock the index: {} exists (another git process is running, or one stopped and "
          "left it behind); the checkpoint was not committed",
          lockPath);
    }
    std::this_thread::sleep_for(kIndexLockRetryPause);
  }
  untaken.path = nullptr;
  step("lock_taken");
  HeldIndexLock held(fd, lockPath, journalPath, markerPath);
  if (auto j = writePublishJournal(
          journalPath,
          PublishJournal{static_cast<long>(::getpid()), held.dev(), held.ino(), oldHead, newHash});
      !j) {
    return base::Fail(base::Error("write the checkpoint journal", j.error()));
  }
  step("locked");

  // The user's index as it is now (nobody can change it while we hold the
  // lock), updated on a scratch copy: a committed path takes its new entry
  // only where the user's entry still equals the old HEAD's.
  const std::string copy = scratchDir + "/user-index";
  int readErr = 0;
  auto current = readSmallFile(*indexPath, &readErr);
  if (!current && readErr != ENOENT)
    return base::Fail(
        base::Error("read the index", base::Error::FromErrno(readErr, "open", *indexPath)));
  Entries user;
  if (current) {
    int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
      return base::Fail(base::Error("copy the index", base::Error::FromErrno(errno, "open", copy)));
    auto w = base::WriteAll(out, *current, copy);
    ::close(out);
    if (!w) return base::Fail(base::Error("copy the index", w.error()));
    auto read = readEntries(paths, copy);
    if (!read) return base::Fail(base::Error("read the index", read.error()));
    user = std::move(*read);
  }
  auto lookup = [](const Entries& e, const std::string& p) -> std::optional<indexEntry> {
    auto it = e.find(p);
    if (it == e.end()) return std::nullopt;
    return it->second;
  };
  std::string lines;
  for (const auto& p : paths) {
    auto u = lookup(user, p), o = lookup(oldEntries, p), n = lookup(newEntries, p);
    if (u != o || u == n) continue;
    if (n) {
      lines += fmt::format("{} {}\t{}", n->mode, n->blob, p);
    } else {
      const size_t hashLen = o ? o->blob.size() : 40;
      lines += fmt::format("0 {}\t{}", std::string(hashLen, '0'), p);
    }
    lines.push_back('\0');
  }
  std::optional<std::string> updated = current;
  if (!lines.empty()) {
    if (auto r = git({"update-index", "-z", "--index-info"}, {"GIT_INDEX_FILE=" + copy}, lines); !r)
      return base::Fail(base::Error("update the index", r.error()));
    updated = readSmallFile(copy, &readErr);
    if (!updated)
      return base::Fail(
          base::Error("update the index", base::Error::FromErrno(readErr, "open", copy)));
  }
  if (updated) {
    if (auto w = base::WriteAll(held.fd(), *updated, lockPath); !w)
      return base::Fail(base::Error("write the index", w.error()));
    if (::fsync(held.fd()) != 0)
      return base::Fail(
          base::Error("write the index", base::Error::FromErrno(errno, "fsync", lockPath)));
  }
  held.closeFd();
  step("index_written");

  // The ref moves in a transaction whose commit git reports on its output
  // before it exits: the index is renamed into place on that line, not
  // after git's exit, so the span in which the branch has moved and the
  // index has not is as short as git allows.
  bool refMoved = false;
  auto putIndexInPlace = [&] {
    refMoved = true;
    step("ref_moved");
    // Without an index before and nothing to stage there is no index to
    // put in place; the empty lock only goes away.
    if (!updated) return;
    if (::rename(lockPath.c_str(), indexPath->c_str()) == 0) {
      held.consumed();
      ::unlink(journalPath.c_str());
    } else {
      llog::Info("checkpoint: put the index in place:",
                 base::Error::FromErrno(errno, "rename", lockPath));
    }
  };
  std::string replies;
  GitCommand move{gitArgs({"-c", "core.hooksPath=/dev/null", "update-ref", "-m", reflogMessage, "--stdin"}),
                  fmt::format("start\nupdate HEAD {} {}\nprepare\ncommit\n", newHash, oldHead),
                  {"GIT_LITERAL_PATHSPECS=1"},
                  [&](std::string_view chunk) {
                    replies.append(chunk);
                    if (!refMoved && replies.find("commit: ok\n") != std::string::npos) putIndexInPlace();
                  }};
  auto moved = RunGit(gitRoot, move);
  if (!refMoved) {
    std::string now;
    if (auto head = git({"rev-parse", "--verify", "-q", "HEAD"})) now = base::TrimSpace(*head);
    if (now == newHash) {
      // Moved, but the reply never came (an older git): put it in place now.
      putIndexInPlace();
    } else if (now != oldHead) {
      return base::Fail(kHeadMoved);
    } else {
      return base::Fail(base::Error("commit", moved ? base::Error("git update-ref did not commit") : moved.error()));
    }
  }
  held.release();
  step("renamed");
  return base::Ok();
}

}  // namespace vorlan::checkpoint
