// Running a short-lived child: tmux, or a login shell asked for its
// environment. Collected output, a time limit on the whole process group,
// nothing inherited beyond the standard streams. A tmux client that may
// start the tool set's server runs under a keeper that stays for the
// server (runKeptClient).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/kept.h"
#include "tools/interactive_terminal/interactive_terminal.h"

namespace vorlan::tools::interactive_terminal {
namespace {

using base::Error;

class ProcessFd {
 public:
  explicit ProcessFd(int fd = -1) : fd_(fd) {}
  ~ProcessFd() { Reset(); }
  ProcessFd(const ProcessFd&) = delete;
  ProcessFd& operator=(const ProcessFd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// NUL-terminated pointer arrays, built before fork.
class ProcessCStrings {
 public:
  explicit ProcessCStrings(const std::vector<std::string>& items) : items_(items) {
    for (std::string& s : items_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char** data() { return ptrs_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

std::optional<std::string> LookProgram(const std::string& name) {
  auto runnable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (runnable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string DurationText(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// The program's path and the output pipe (both ends close-on-exec, for the
// child's standard output); nullopt with result->err set when the run
// cannot start.
std::optional<std::string> prepareRun(const std::vector<std::string>& argv, runOutput* result, ProcessFd* readEnd,
                                      ProcessFd* writeEnd) {
  if (argv.empty()) {
    result->err = Error("no program to run");
    return std::nullopt;
  }
  auto path = LookProgram(argv[0]);
  if (!path) {
    result->err = Error(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]));
    return std::nullopt;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) < 0) {
    result->err = Error::FromErrno(errno, "pipe");
    return std::nullopt;
  }
  readEnd->Reset(pipeFds[0]);
  writeEnd->Reset(pipeFds[1]);
  return path;
}

// What the non-blocking pipe holds now; *open turns false at its end.
void drainOutput(int fd, std::string* out, bool* open) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) *open = false;
    return;
  }
}

// The run's error from the child's wait status; trailing newlines off the
// output.
void finishRun(runOutput* result, int status, bool timedOut, const std::string& what, base::Duration timeout) {
  while (!result->output.empty() && result->output.back() == '\n') result->output.pop_back();
  if (timedOut) {
    result->err = Error(fmt::format("{} timed out after {}", what, DurationText(timeout)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result->err = Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    result->err = Error(fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
  }
}

// Runs in the forked child of a threaded parent: async-signal-safe calls only.
[[noreturn]] void RunProcessChild(int in, int out, int err, const char* path, char** argv, char** envp) {
  ::setpgid(0, 0);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  ::_exit(127);
}

}  // namespace

runOutput runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     base::Duration timeout, bool mergeStderr, const std::string& what) {
  runOutput result;
  ProcessFd readEnd, writeEnd;
  auto path = prepareRun(argv, &result, &readEnd, &writeEnd);
  if (!path) return result;
  ProcessFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) {
    result.err = Error::FromErrno(errno, "open", "/dev/null");
    return result;
  }
  ProcessCStrings cargv(argv);
  ProcessCStrings cenv(env);

  pid_t pid = ::fork();
  if (pid < 0) {
    result.err = Error::FromErrno(errno, "fork/exec", *path);
    return result;
  }
  if (pid == 0) {
    RunProcessChild(devNull.get(), writeEnd.get(), mergeStderr ? writeEnd.get() : devNull.get(), path->c_str(),
                    cargv.data(), cenv.data());
  }
  // Also set here, so the group exists before a kill at the limit.
  ::setpgid(pid, pid);
  writeEnd.Reset();
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  // The end of the process, not of the pipe, ends the run: a daemon it
  // leaves behind (tmux's server) may hold the pipe.
  ProcessFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + timeout;
  bool pipeOpen = true;
  bool timedOut = false;
  auto drain = [&] { drainOutput(readEnd.get(), &result.output, &pipeOpen); };
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int pipeIdx = -1;
    int exitIdx = -1;
    if (pipeOpen) {
      pipeIdx = static_cast<int>(n);
      fds[n++] = {readEnd.get(), POLLIN, 0};
    }
    if (exited.get() >= 0) {
      exitIdx = static_cast<int>(n);
      fds[n++] = {exited.get(), POLLIN, 0};
    }
    // Without a process descriptor, look at the process every 10 ms.
    int wait = exited.get() >= 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 10;
    int ready = ::poll(fds, n, wait);
    if (ready < 0 && errno != EINTR) break;
    if (pipeIdx >= 0 && fds[pipeIdx].revents != 0) drain();
    bool done = exitIdx >= 0 ? fds[exitIdx].revents != 0 : false;
    if (exited.get() < 0) {
      siginfo_t info{};
      done = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
    if (done) {
      drain();
      break;
    }
  }
  // The leader is not reaped yet, so its id still names this group: the
  // rest of it (a login shell's children, a hung client) goes too.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  finishRun(&result, status, timedOut, what, timeout);
  return result;
}

runOutput runKeptClient(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        base::Duration timeout, const std::string& what) {
  runOutput result;
  ProcessFd readEnd, writeEnd;
  auto path = prepareRun(argv, &result, &readEnd, &writeEnd);
  if (!path) return result;
  base::KeptSpec spec;
  spec.path = *path;
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = env;
  spec.stdio[1] = spec.stdio[2] = writeEnd.get();
  spec.stay_for_leftovers = true;
  auto kept = base::StartKept(spec);
  writeEnd.Reset();
  if (!kept) {
    result.err = kept.error();
    return result;
  }
  ProcessFd statusFd(kept->status_fd);
  // The keeper stays while the server runs; this thread reaps it then.
  std::thread([keeper = kept->keeper] {
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  // The client's end, which the keeper reports, ends the run: the server it
  // started holds nothing of ours.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + timeout;
  bool pipeOpen = true;
  bool timedOut = false;
  auto drain = [&] { drainOutput(readEnd.get(), &result.output, &pipeOpen); };
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) {
      // Everything the client started goes with it.
      timedOut = true;
      ::kill(kept->keeper, SIGTERM);
      break;
    }
    pollfd fds[2] = {{statusFd.get(), POLLIN, 0}, {pipeOpen ? readEnd.get() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) drain();
    if (fds[0].revents != 0) break;
  }
  int status = 0;
  if (!base::ReadKeeperInt(statusFd.get(), &status)) status = SIGKILL;
  drain();
  finishRun(&result, status, timedOut, what, timeout);
  return result;
}

}  // namespace vorlan::tools::interactive_terminal
