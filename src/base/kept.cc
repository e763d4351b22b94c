#include "base/kept.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/file_io.h"
#include "base/keeper.h"
#include "base/private_dir.h"

namespace vorlan::base {
namespace {

std::string readProcFile(const std::string& path) { return ReadWholeFile(path).value_or(""); }

}  // namespace

std::string ProcessStartTime(pid_t pid) {
  const std::string stat = readProcFile(fmt::format("/proc/{}/stat", pid));
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  // Fields after the name start at 3 (the state).
  size_t at = close + 2;
  for (int field = 3; field < 22 && at < stat.size(); ++field) {
    at = stat.find(' ', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  const size_t end = stat.find(' ', at);
  return stat.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

namespace {

std::string bootID() {
  std::string id = readProcFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// "<pid>-<start time>-<n>", unique in this boot.
struct Token {
  pid_t owner = 0;
  std::string start;
};

bool parseToken(std::string_view name, Token* out) {
  const size_t a = name.find('-');
  const size_t b = a == std::string_view::npos ? a : name.find('-', a + 1);
  if (b == std::string_view::npos || a == 0 || b == a + 1 || b + 1 >= name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i != a && i != b && (name[i] < '0' || name[i] > '9')) return false;
  }
  out->owner = static_cast<pid_t>(std::atol(std::string(name.substr(0, a)).c_str()));
  out->start = std::string(name.substr(a + 1, b - a - 1));
  return out->owner > 0;
}

const std::string& ownToken() {
  static const std::string prefix = fmt::format("{}-{}", ::getpid(), ProcessStartTime(::getpid()));
  return prefix;
}

// Whether the environment of pid holds one of the entries; false for
// zombies, kernel threads and processes of other users, which read empty.
bool holdsEntry(pid_t pid, const std::set<std::string>& entries) {
  const std::string env = readProcFile(fmt::format("/proc/{}/environ", pid));
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (entries.count(env.substr(at, end - at)) > 0) return true;
    at = end + 1;
  }
  return false;
}

// Kills, through a pidfd (so a pid reused meanwhile is never signalled),
// every process whose environment holds one of the tokens. A process is
// read once; only one that holds a token gets a pidfd, and is read again
// through it before the signal, so the pidfd is known to name that
// process. Goes again while it found a new one: a child forked during a
// round is in the next.
int killHolders(const std::set<std::string>& entries) {
  std::set<pid_t> killed;
  for (int round = 0; round < 100; ++round) {
    bool found = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) break;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0 || pid == self || !holdsEntry(pid, entries)) continue;
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) {
        // It has just ended, or this kernel has no pidfds.
        if (errno == ESRCH) continue;
        ::kill(pid, SIGKILL);
      } else {
        // Read after the pidfd was taken: a pid reused before it holds
        // none of our tokens.
        const bool still = holdsEntry(pid, entries);
        if (still) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
        if (!still) continue;
      }
      found = killed.insert(pid).second || found;
    }
    ::closedir(proc);
    if (!found) break;
  }
  return static_cast<int>(killed.size());
}

}  // namespace

std::string KeeperRecordDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/vorlan-keepers"
                                                                  : fmt::format("/tmp/vorlan-keepers-{}", ::getuid());
  // Another user's folder (or a link to one) in /tmp could feed us records.
  return MakePrivateDir(dir, "keeper record folder") ? dir : "";
}

int EndKeeperLeftovers(const std::string& dir) {
  if (dir.empty()) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const std::string boot = bootID();
  std::set<std::string> entries;
  std::vector<std::string> done;
  while (dirent* e = ::readdir(d)) {
    Token t;
    const std::string name = e->d_name;
    if (!parseToken(name, &t)) continue;
    const std::string path = dir + "/" + name;
    // A living owner's record may be half written yet.
    if (ProcessStartTime(t.owner) == t.start) continue;
    if (readProcFile(path) != boot) {
      // Another boot's, or its owner died writing it before it started
      // anything: nothing of it runs.
      ::unlink(path.c_str());
      continue;
    }
    entries.insert(std::string(kKeeperTokenVar) + "=" + name);
    done.push_back(path);
  }
  ::closedir(d);
  if (entries.empty()) return 0;
  const int killed = killHolders(entries);
  for (const std::string& path : done) ::unlink(path.c_str());
  return killed;
}

namespace {

// The sweep of the first record reads every process's environment: a few
// milliseconds that a start need not wait for, since it only ends processes
// of owners long gone. It runs beside the start, and an exit waits for it
// rather than cut it off between a kill and the records' unlink (the next
// start would then only sweep again). The thread is detached, so a child
// forked meanwhile that exits has nothing of it to join.
class LeftoverSweep {
 public:
  // The folder is read here: the environment may change under a thread.
  LeftoverSweep() {
    const std::string dir = KeeperRecordDir();
    try {
      std::thread([this, dir] {
        EndKeeperLeftovers(dir);
        done_.store(true);
        done_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      EndKeeperLeftovers(dir);
      done_.store(true);
    }
  }
  // done_ outlives this (static storage, trivially destroyed): the thread's
  // last touch of it may come after the wait has returned.
  ~LeftoverSweep() {
    if (::getpid() != owner_) return;
    while (!done_.load()) done_.wait(false);
  }
  LeftoverSweep(const LeftoverSweep&) = delete;
  LeftoverSweep& operator=(const LeftoverSweep&) = delete;

 private:
  const pid_t owner_ = ::getpid();
  std::atomic<bool> done_{false};
};

}  // namespace

KeptRecord KeptRecord::Make() {
  static LeftoverSweep sweep;
  static std::atomic<unsigned long> next{0};
  const std::string token = fmt::format("{}-{}", ownToken(), ++next);
  KeptRecord r;
  r.env_entry_ = std::string(kKeeperTokenVar) + "=" + token;
  const std::string dir = KeeperRecordDir();
  if (dir.empty()) return r;
  const std::string path = dir + "/" + token;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return r;
  const std::string boot = bootID();
  const bool written = WriteAll(fd, boot, path).has_value();
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return r;
  }
  r.path_ = path;
  return r;
}

void KeptRecord::Drop() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

const KeptRecord& ProcessRecord() {
  static const KeptRecord record = KeptRecord::Make();
  return record;
}

std::vector<std::string> WithToken(std::vector<std::string> env, const std::string& entry) {
  const std::string prefix = std::string(kKeeperTokenVar) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0 || e == kKeeperTokenVar; });
  env.push_back(entry);
  return env;
}

namespace {

class KeptFd {
 public:
  explicit KeptFd(int fd = -1) : fd_(fd) {}
  KeptFd(const KeptFd&) = delete;
  KeptFd& operator=(const KeptFd&) = delete;
  ~KeptFd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::vector<char*> keptPointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool ReadKeeperInt(int status_fd, int* out) {
  char* p = reinterpret_cast<char*>(out);
  size_t left = sizeof *out;
  while (left > 0) {
    ssize_t n = ::read(status_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

Result<ForkedKeeper> ForkKeeper(KeeperStart start) {
  int report[2], status[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return Fail(Error::FromErrno(errno, "pipe"));
  KeptFd reportRead(report[0]), reportWrite(report[1]);
  if (::pipe2(status, O_CLOEXEC) < 0) return Fail(Error::FromErrno(errno, "pipe"));
  KeptFd statusRead(status[0]), statusWrite(status[1]);
  start.report_fd = reportWrite.get();
  start.status_fd = statusWrite.get();
  start.lifeline_read_fd = EngineLifeline().read_fd;

  const pid_t keeper = ::fork();
  if (keeper < 0) return Fail(Error::FromErrno(errno, "fork/exec", start.path));
  if (keeper == 0) RunKeeper(start);

  reportWrite.Reset();
  statusWrite.Reset();
  KeeperFailure failure{};
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ForkedKeeper out;
  out.keeper = keeper;
  if (n > 0 || !ReadKeeperInt(statusRead.get(), &out.child)) {
    // The keeper ends by itself once its failed child has.
    ::kill(keeper, SIGTERM);
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (n <= 0) return Fail(Error::FromErrno(EIO, "fork/exec", start.path));
    if (failure.stage == kKeeperStageChdir) {
      return Fail(Error::FromErrno(failure.err, "chdir", start.dir != nullptr ? start.dir : ""));
    }
    return Fail(Error::FromErrno(failure.err, "fork/exec", start.path));
  }
  out.status_fd = statusRead.Release();
  return out;
}

Result<KeptChild> StartKept(const KeptSpec& spec) {
  KeptRecord record = KeptRecord::Make();
  std::vector<std::string> argvS{spec.path};
  argvS.insert(argvS.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> envS = WithToken(spec.env, record.EnvEntry());
  std::vector<char*> argv = keptPointers(argvS);
  std::vector<char*> envp = keptPointers(envS);
  KeeperStart start{-1, -1, -1, -1, spec.path.c_str(), argv.data(), envp.data(),
                    spec.dir.empty() ? nullptr : spec.dir.c_str()};
  for (int i = 0; i < 3; ++i) start.stdio[i] = spec.stdio[i];
  start.end_with_child = !spec.stay_for_leftovers;
  start.record_path = record.Path();
  auto forked = ForkKeeper(start);
  if (!forked) {
    record.Drop();
    return Fail(forked.error());
  }
  if (spec.stay_for_leftovers) return KeptChild{forked->keeper, forked->child, forked->status_fd};
  // A server's status is read by waiting for its keeper.
  ::close(forked->status_fd);
  return KeptChild{forked->keeper, forked->child};
}

}  // namespace vorlan::base
