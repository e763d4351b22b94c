#include "tools/terminal/pty_process.h"

#include "base/kept.h"
#include "base/look_path.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlan::tools::terminal {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// argv/envp as the NUL-terminated pointer arrays execve takes; built before
// fork so the child allocates nothing.
class CStrings {
 public:
  explicit CStrings(const std::vector<std::string>& items) : items_(items) {
    for (std::string& s : items_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char** data() { return ptrs_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

PtyMaster::~PtyMaster() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> PtyMaster::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (Closed()) return Fail(Error("write /dev/ptmx: file already closed"));
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Full: wait for room or for a hang-up. A command that never reads
        // and is then killed leaves no room ever, so the hang-up must end
        // the write.
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {closed_.Fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll", "/dev/ptmx"));
        continue;
      }
      return Fail(Error::FromErrno(errno, "write", "/dev/ptmx"));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<void> PtyMaster::SetSize(uint16_t rows, uint16_t cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd_, TIOCSWINSZ, &ws) < 0) return Fail(Error::FromErrno(errno, "ioctl TIOCSWINSZ"));
  return base::Ok();
}

Result<termios> PtyMaster::Attributes() const {
  termios t{};
  if (::tcgetattr(fd_, &t) < 0) return Fail(Error::FromErrno(errno, "tcgetattr"));
  return t;
}

ChildProcess::ChildProcess(pid_t keeper, pid_t shell, int status_fd)
    : pid_(keeper), shell_(shell), status_fd_(status_fd) {}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      // The session is over: the keeper ends whatever of it still runs.
      ::kill(pid_, SIGTERM);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (status_fd_ >= 0) ::close(status_fd_);
}

Result<int> ChildProcess::WaitExit() {
  if (auto code = ExitCode()) return *code;
  // The keeper writes the shell's wait status once the shell has ended; a
  // keeper that died first (killed from outside) leaves end-of-file.
  int status = 0;
  int code = -1;
  std::optional<int> signal;
  if (base::ReadKeeperInt(status_fd_, &status)) {
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) signal = WTERMSIG(status);
  }
  std::lock_guard lock(mu_);
  exit_code_ = code;
  term_signal_ = signal;
  return code;
}

std::optional<int> ChildProcess::TermSignal() const {
  std::lock_guard lock(mu_);
  return term_signal_;
}

std::optional<int> ChildProcess::ExitCode() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

void ChildProcess::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  // A kill of the group is the keeper's to carry out: it reaches the
  // processes that left the group too, and the keeper goes last.
  ::kill(sig == SIGKILL ? pid_ : -pid_, sig == SIGKILL ? SIGTERM : sig);
}

void ChildProcess::ReapIfExited() {
  std::lock_guard lock(mu_);
  if (reaped_ || !exit_code_) return;
  // The keeper outlives the shell while something the session started still
  // runs; its reap waits for the kill that the session's release sent.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool ChildProcess::WaitGone(base::Duration limit) {
  int pidfd;
  {
    // Reaps happen under mu_: an unreaped keeper is still this process's
    // child, so its pid names it and no later process.
    std::lock_guard lock(mu_);
    if (reaped_) return true;
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  if (pidfd < 0) return errno == ESRCH;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool gone = false;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    gone = n > 0;
    break;
  }
  ::close(pidfd);
  return gone;
}

namespace {

// Whether the keeper still has a child: a process of the session it waits
// for (a job that outlived the shell, an orphan handed to it). True when
// /proc cannot tell.
bool keeperHasChildren(pid_t keeper) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", keeper, keeper);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return true;
  char buf[16];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] >= '0' && buf[i] <= '9') return true;
  }
  return false;
}

}  // namespace

void ChildProcess::ReapIfAlone() {
  std::lock_guard lock(mu_);
  if (reaped_ || !exit_code_) return;
  // The keeper ends by itself once the shell and all it left have ended;
  // until then it holds the group's id for what still runs.
  pid_t done;
  while ((done = ::waitpid(pid_, nullptr, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == 0) {
    if (keeperHasChildren(pid_)) return;
    // Nothing left to wait for: the keeper is on its way out.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  reaped_ = true;
}

Result<SpawnedPty> StartOnPty(const SpawnSpec& spec) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return Fail(Error::FromErrno(errno, "open", "/dev/ptmx"));
  // Non-blocking, so a write to a full terminal waits in poll, where a
  // hang-up reaches it; readers poll before they read.
  ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0) {
    return Fail(Error::FromErrno(errno, "unlockpt"));
  }
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) {
    return Fail(Error::FromErrno(errno, "ptsname"));
  }
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return Fail(Error::FromErrno(errno, "open", name));
  winsize ws{};
  ws.ws_row = spec.rows;
  ws.ws_col = spec.cols;
  (void)::ioctl(master.get(), TIOCSWINSZ, &ws);  // a wrong size is no reason to fail

  std::vector<std::string> argv_items;
  argv_items.push_back(spec.path);
  argv_items.insert(argv_items.end(), spec.args.begin(), spec.args.end());
  CStrings argv(argv_items);
  // The token lets the next start end what a killed keeper left (kept.h).
  base::KeptRecord record = base::KeptRecord::Make();
  CStrings envp(base::WithToken(spec.env, record.EnvEntry()));
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  base::KeeperStart start{slave.get(), -1, -1, -1, spec.path.c_str(), argv.data(), envp.data(), dir};
  start.record_path = record.Path();
  auto forked = base::ForkKeeper(start);
  if (!forked) {
    record.Drop();
    return Fail(forked.error());
  }
  slave.Reset();
  SpawnedPty out;
  out.process = std::make_shared<ChildProcess>(forked->keeper, forked->child, forked->status_fd);
  out.pty = std::make_shared<PtyMaster>(master.release());
  return out;
}

}  // namespace vorlan::tools::terminal
