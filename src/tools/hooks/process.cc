// Hook processes: spawned in their own group with nothing but the standard
// descriptors, watched through a pidfd so that a wait can also honour the
// time limit, and reaped only after the last signal to their group, so the
// group id cannot be reused by the time it is signalled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <variant>

#include "base/gostr.h"
#include "tools/hooks/internal.h"

extern char** environ;

namespace vorlan::tools::hooks {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// exec.LookPath's answer for a bare name: the first executable regular file
// of that name on PATH.
std::optional<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = ::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string dir(path.substr(i, j - i));
    if (dir.empty()) dir.push_back('.');  // not dir = ".": g++ 12 warns falsely on it
    std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    i = j + 1;
  }
  return std::nullopt;
}

struct Child {
  pid_t pid = -1;
  Fd pidfd;
  Fd output;  // read end of the output pipe; empty when output is discarded
};

// The child's stdout and stderr share one pipe when capture is set (so the
// two streams interleave as written), else go to /dev/null. A text is the
// start failure.
std::variant<Child, std::string> Spawn(const Command& cmd, bool capture) {
  if (cmd.argv.empty()) return std::string("no command");
  auto exe = LookPath(cmd.argv[0]);
  if (!exe) {
    return fmt::format("exec: {}: executable file not found in $PATH", base::GoQuote(cmd.argv[0]));
  }

  Fd read_end, write_end;
  if (capture) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe").Message();
    read_end = Fd(p[0]);
    write_end = Fd(p[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  // Nothing of ours reaches a command the repository chose.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t no_signals, defaults;
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  // Dispositions this process may ignore (a broken pipe) must not stay
  // ignored in the hook.
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU,
                  SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv, envp;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT && !cmd.dir.empty()) {
      struct stat st;
      if (::stat(cmd.dir.c_str(), &st) != 0) {
        return base::Error::FromErrno(ENOENT, "chdir", cmd.dir).Message();
      }
    }
    return base::Error::FromErrno(rc, "fork/exec", *exe).Message();
  }

  Child child;
  child.pid = pid;
  child.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.output = std::move(read_end);
  return child;
}

// True once the child has exited; it stays a zombie until Reap.
bool Exited(const Child& child) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == child.pid;
}

void Reap(const Child& child, Outcome* outcome) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!outcome) return;
  if (WIFSIGNALED(status)) {
    outcome->signaled = true;
    outcome->status = WTERMSIG(status);
  } else {
    outcome->status = WEXITSTATUS(status);
  }
}

// Waits until the child has exited and its output has ended, or until the
// deadline; collects output on the way. True when both happened.
bool Await(Child& child, Clock::time_point deadline, std::string* output) {
  for (;;) {
    const bool exited = Exited(child);
    if (exited && child.output.get() < 0) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2];
    nfds_t n = 0;
    if (child.output.get() >= 0) fds[n++] = {child.output.get(), POLLIN, 0};
    // Without a pidfd the exit is noticed on a short tick instead.
    int wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    if (!exited) {
      if (child.pidfd.get() >= 0) {
        fds[n++] = {child.pidfd.get(), POLLIN, 0};
      } else {
        wait_ms = std::min(wait_ms, 20);
      }
    }
    int rc = ::poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0 && child.output.get() >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[8192];
      ssize_t got = ::read(child.output.get(), buf, sizeof buf);
      if (got > 0) {
        if (output) output->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        child.output.Reset();
      }
    }
  }
}

// The whole group gets SIGTERM, then SIGKILL after the grace period unless
// everything ended; the child is reaped last.
void Terminate(Child& child, std::chrono::nanoseconds grace, std::string* output,
               Outcome* outcome) {
  ::kill(-child.pid, SIGTERM);
  bool ended = Await(child, Clock::now() + grace, output);
  ::kill(-child.pid, SIGKILL);  // the zombie leader still holds the group id
  if (!ended) {
    // Whatever is still in the pipe after the kill; a process that left the
    // group may hold it open, so this is bounded.
    Await(child, Clock::now() + std::chrono::milliseconds(200), output);
  }
  Reap(child, outcome);
}

}  // namespace

Outcome RunToEnd(const Command& cmd, std::chrono::nanoseconds limit,
                 std::chrono::nanoseconds grace) {
  Outcome outcome;
  auto spawned = Spawn(cmd, /*capture=*/true);
  if (auto* err = std::get_if<std::string>(&spawned)) {
    outcome.start_error = *err;
    return outcome;
  }
  Child& child = std::get<Child>(spawned);
  if (Await(child, Clock::now() + limit, &outcome.output)) {
    Reap(child, &outcome);
    return outcome;
  }
  outcome.timed_out = true;
  Terminate(child, grace, &outcome.output, &outcome);
  return outcome;
}

std::optional<std::string> StartDetached(const Command& cmd, std::chrono::nanoseconds limit,
                                         std::chrono::nanoseconds grace) {
  auto spawned = Spawn(cmd, /*capture=*/false);
  if (auto* err = std::get_if<std::string>(&spawned)) return *err;
  std::thread([child = std::move(std::get<Child>(spawned)), limit, grace]() mutable {
    if (Await(child, Clock::now() + limit, nullptr)) {
      Reap(child, nullptr);
    } else {
      Terminate(child, grace, nullptr, nullptr);
    }
  }).detach();
  return std::nullopt;
}

std::string ExitText(const Outcome& outcome) {
  if (!outcome.signaled) return fmt::format("exit status {}", outcome.status);
  // Go names signals as the C library describes them, in lower case.
  const char* descr = ::sigdescr_np(outcome.status);
  std::string name = descr ? descr : fmt::format("signal {}", outcome.status);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

}  // namespace vorlan::tools::hooks
