#include "tools/terminal/pty_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlan::tools::terminal {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// What the child sends back when it cannot exec.
struct ChildFailure {
  int stage;  // kStage*
  int err;
};
constexpr int kStageSetup = 0;
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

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

[[noreturn]] void ChildFail(int report_fd, int stage) {
  ChildFailure f{stage, errno};
  (void)!::write(report_fd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the forked child of a threaded parent: async-signal-safe calls only.
[[noreturn]] void RunChild(int slave, int report_fd, const char* path, char** argv, char** envp,
                           const char* dir) {
  if (::setsid() < 0) ChildFail(report_fd, kStageSetup);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) ChildFail(report_fd, kStageSetup);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(slave, fd) < 0) ChildFail(report_fd, kStageSetup);
  }
  // Descriptors other packages opened without close-on-exec must not reach
  // the command either; the report pipe is already close-on-exec.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Ignored signals and the blocked mask survive exec; the command should
  // start as from a login, not with our SIGPIPE disposition.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dir != nullptr && ::chdir(dir) < 0) ChildFail(report_fd, kStageChdir);
  ::execve(path, argv, envp);
  ChildFail(report_fd, kStageExec);
}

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

ChildProcess::~ChildProcess() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  if (!exit_code_) ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Result<int> ChildProcess::WaitExit() {
  if (auto code = ExitCode()) return *code;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return Fail(Error::FromErrno(errno, "wait"));
  }
  int code = info.si_code == CLD_EXITED ? info.si_status : -1;
  std::lock_guard lock(mu_);
  exit_code_ = code;
  return code;
}

std::optional<int> ChildProcess::ExitCode() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

void ChildProcess::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(-pid_, sig);
}

void ChildProcess::ReapIfExited() {
  std::lock_guard lock(mu_);
  if (reaped_ || !exit_code_) return;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

namespace {

// Whether a live process other than leader is in leader's process group;
// true when /proc cannot tell.
bool groupHasOtherMembers(pid_t leader) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == leader) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "<pid> (<name>) <state> <ppid> <pgrp> ...": the name may hold ')'.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == leader && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

void ChildProcess::ReapIfAlone() {
  std::lock_guard lock(mu_);
  if (reaped_ || !exit_code_ || groupHasOtherMembers(pid_)) return;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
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

  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return Fail(Error::FromErrno(errno, "pipe"));
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  std::vector<std::string> argv_items;
  argv_items.push_back(spec.path);
  argv_items.insert(argv_items.end(), spec.args.begin(), spec.args.end());
  CStrings argv(argv_items);
  CStrings envp(spec.env);
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork/exec", spec.path));
  if (pid == 0) RunChild(slave.get(), report_write.get(), spec.path.c_str(), argv.data(), envp.data(), dir);

  slave.Reset();
  report_write.Reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    switch (failure.stage) {
      case kStageChdir:
        return Fail(Error::FromErrno(failure.err, "chdir", spec.dir));
      case kStageExec:
        return Fail(Error::FromErrno(failure.err, "fork/exec", spec.path));
      default:
        return Fail(Error::FromErrno(failure.err, "fork/exec", spec.path));
    }
  }
  SpawnedPty out;
  out.process = std::make_shared<ChildProcess>(pid);
  out.pty = std::make_shared<PtyMaster>(master.release());
  return out;
}

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return name;
}

}  // namespace vorlan::tools::terminal
