#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/child_env.h"
#include "base/kept.h"
#include "base/look_path.h"

namespace vorlan::base {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// What the child does between vfork and exec, all set up before.
struct ChildSetup {
  int in, out, err;
  const char* dir;  // nullptr: stay
  const char* program;
  char** argv;
  char** envp;
  const sigset_t* mask;  // the parent thread's own, restored before exec
  pid_t parent;
  int report;  // a StartFailure on failure; end-of-file once exec'd
};

// What the child reports when it cannot start: the step and its errno.
struct StartFailure {
  bool chdir = false;
  int err = 0;
};

// Runs in the vfork child, on the parent's memory: system calls only.
// Its own process group, so a cancellation reaches what the child started;
// SIGKILL when the thread that runs it ends (the engine's death included:
// RunProcess holds its thread until the child has exited).
[[noreturn]] __attribute__((noinline)) void execChild(const ChildSetup& s) {
  // A handler of the parent must not run on the parent's memory; SIGPIPE
  // is the child's to take.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    const bool handled = (old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  int err = 0;
  bool inChdir = false;
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
  // The parent died before the death signal was set: nobody waits.
  if (err == 0 && ::getppid() != s.parent) ::_exit(127);
  if (err == 0 && (::dup2(s.in, 0) < 0 || ::dup2(s.out, 1) < 0 || ::dup2(s.err, 2) < 0)) err = errno;
  if (err == 0 && s.dir != nullptr && ::chdir(s.dir) != 0) {
    err = errno;
    inChdir = true;
  }
  if (err == 0) {
    ::sigprocmask(SIG_SETMASK, s.mask, nullptr);
    ::execve(s.program, s.argv, s.envp);
    err = errno;
  }
  const StartFailure failure{inChdir, err};
  while (::write(s.report, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts the child; a failure with err 0 when it ran.
StartFailure spawnChild(ChildSetup setup, pid_t* pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {false, errno};
  setup.report = report[1];
  setup.parent = ::getpid();
  sigset_t all, mine;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &mine);
  setup.mask = &mine;
  const pid_t child = ::vfork();
  if (child == 0) execChild(setup);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &mine, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return {false, forkErr};
  }
  StartFailure failure;
  ssize_t n;
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure;
  }
  *pid = child;
  return {};
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One output stream of the child: captured or handed to a callback.
struct Stream {
  Fd fd;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::string* into = nullptr;
  bool* truncated = nullptr;
  size_t cap = 0;

  // Reads once; false at end of stream or on a read error.
  bool ReadOnce() {
    char buf[65536];
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) return true;
    if (got < 0 && errno == EAGAIN) return false;
    if (got <= 0) return false;
    Deliver(std::string_view(buf, static_cast<size_t>(got)));
    return true;
  }

  void Deliver(std::string_view chunk) {
    if (sink != nullptr && *sink) {
      (*sink)(chunk);
      return;
    }
    size_t room = into->size() < cap ? cap - into->size() : 0;
    if (chunk.size() > room) *truncated = true;
    into->append(chunk.substr(0, room));
  }
};

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::string ProcessOutput::StatusText() const {
  if (signal == 0) return fmt::format("exit status {}", exit_code);
  std::string text = fmt::format("signal: {}", ::strsignal(signal));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Result<ProcessOutput> RunProcess(const Context& ctx, const ProcessSpec& spec) {
  int outp[2], errp[2];
  Fd outR, outW;
  if (spec.discard_stdout) {
    outW.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (outW.get() < 0) return Fail(Error::FromErrno(errno, "open", "/dev/null"));
  } else {
    if (::pipe2(outp, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
    outR.Reset(outp[0]);
    outW.Reset(outp[1]);
  }
  Fd errR, errW;
  if (!spec.merge_stderr) {
    if (::pipe2(errp, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
    errR.Reset(errp[0]);
    errW.Reset(errp[1]);
  }
  // Standard input: the null device, or a socket fed by the loop below, so
  // a child that exits before reading everything costs EPIPE (send with
  // MSG_NOSIGNAL), not a SIGPIPE.
  Fd inChild, inParent;
  if (spec.stdin_data) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return Fail(Error::FromErrno(errno, "socketpair"));
    }
    inParent.Reset(sv[0]);
    inChild.Reset(sv[1]);
    ::shutdown(inParent.get(), SHUT_RD);
  } else {
    inChild.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (inChild.get() < 0) return Fail(Error::FromErrno(errno, "open", "/dev/null"));
  }

  std::vector<std::string> argvS{spec.program};
  argvS.insert(argvS.end(), spec.args.begin(), spec.args.end());
  // The token lets the next start end what the child leaves running.
  std::vector<std::string> envS =
      WithToken(spec.env ? *spec.env : ChildEnvironment(spec.env_additions), ProcessRecord().EnvEntry());
  // A bare name is found on the PATH the child gets, not on ours.
  std::string file = spec.program;
  if (file.find('/') == std::string::npos) {
    auto found = LookPathInEnv(file, envS);
    if (!found) return Fail(Error::FromErrno(ENOENT, "fork/exec " + spec.program));
    file = std::move(*found);
  }
  auto argv = pointers(argvS);
  auto envp = pointers(envS);
  pid_t pid = -1;
  const ChildSetup setup{inChild.get(), outW.get(), spec.merge_stderr ? outW.get() : errW.get(), spec.dir.empty() ? nullptr : spec.dir.c_str(),
                         file.c_str(), argv.data(), envp.data(), nullptr, 0, -1};
  if (const StartFailure failed = spawnChild(setup, &pid); failed.err != 0) {
    if (failed.chdir) return Fail(Error::FromErrno(failed.err, "chdir", spec.dir));
    return Fail(Error::FromErrno(failed.err, "fork/exec " + spec.program));
  }
  outW.Close();
  errW.Close();
  inChild.Close();
  if (spec.on_start) spec.on_start();
  size_t fed = 0;
  if (inParent.get() >= 0) {
    setNonBlocking(inParent.get());
    if (spec.stdin_data->empty()) inParent.Close();
  }

  ProcessOutput result;
  Stream out{std::move(outR), &spec.on_stdout, &result.out, &result.out_truncated, spec.max_capture};
  Stream err{std::move(errR), &spec.on_stderr, &result.err, &result.err_truncated, spec.max_capture};
  // The child's exit ends the reading even when a grandchild still holds a
  // pipe open: whatever is buffered then is drained, nothing is waited for.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int done_fd = ctx.DoneFd();

  bool child_gone = false;
  // After a SIGTERM: when the SIGKILL is due, and whether it was sent.
  std::chrono::steady_clock::time_point kill_at{};
  bool killed = false;
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    killed = true;
  };
  while (out.fd.get() >= 0 || err.fd.get() >= 0 || inParent.get() >= 0) {
    pollfd fds[5];
    int n = 0, iOut = -1, iErr = -1, iDone = -1, iExit = -1, iIn = -1;
    if (inParent.get() >= 0) fds[iIn = n++] = {inParent.get(), POLLOUT, 0};
    if (out.fd.get() >= 0) fds[iOut = n++] = {out.fd.get(), POLLIN, 0};
    if (err.fd.get() >= 0) fds[iErr = n++] = {err.fd.get(), POLLIN, 0};
    if (!result.cancelled) fds[iDone = n++] = {done_fd, POLLIN, 0};
    if (exited.get() >= 0 && !child_gone) fds[iExit = n++] = {exited.get(), POLLIN, 0};
    int wait_ms = -1;
    if (result.cancelled && !killed) {
      wait_ms = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(kill_at - std::chrono::steady_clock::now()).count()));
    }
    if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (result.cancelled && !killed && std::chrono::steady_clock::now() >= kill_at) killGroup();
    if (iDone >= 0 && fds[iDone].revents != 0) {
      result.cancelled = true;
      if (spec.kill_grace > std::chrono::nanoseconds::zero()) {
        ::kill(-pid, SIGTERM);
        kill_at = std::chrono::steady_clock::now() + spec.kill_grace;
      } else {
        killGroup();
      }
    }
    if (iIn >= 0 && fds[iIn].revents != 0) {
      const std::string& data = *spec.stdin_data;
      ssize_t sent = ::send(inParent.get(), data.data() + fed, data.size() - fed, MSG_NOSIGNAL);
      if (sent > 0) fed += static_cast<size_t>(sent);
      if (fed >= data.size() || (sent < 0 && errno != EINTR && errno != EAGAIN)) inParent.Close();
    }
    for (auto [i, stream] : {std::pair{iOut, &out}, std::pair{iErr, &err}}) {
      if (i >= 0 && fds[i].revents != 0 && !stream->ReadOnce()) stream->fd.Close();
    }
    if (iExit >= 0 && fds[iExit].revents != 0) {
      child_gone = true;
      inParent.Close();
      for (Stream* s : {&out, &err}) {
        if (s->fd.get() < 0) continue;
        setNonBlocking(s->fd.get());
        while (s->ReadOnce()) {
        }
        s->fd.Close();
      }
    }
  }

  if (result.cancelled || spec.end_group_at_exit) {
    // What is left of the group goes once the child has exited (or its
    // grace has passed); the zombie leader keeps the group id ours until it
    // is reaped.
    if (result.cancelled && !killed && exited.get() >= 0) {
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - std::chrono::steady_clock::now());
        pollfd p{exited.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != -1 || errno != EINTR) break;
      }
    } else if (!result.cancelled) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "wait"));
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Result<void> StartDetached(const DetachedSpec& spec) {
  std::vector<std::string> envS = ChildEnvironment(spec.env_additions);
  std::string file = spec.program;
  if (file.find('/') == std::string::npos) {
    auto found = LookPathInEnv(file, envS);
    if (!found) return Fail(Error::FromErrno(ENOENT, "fork/exec " + spec.program));
    file = std::move(*found);
  }
  std::vector<std::string> argvS{spec.program};
  argvS.insert(argvS.end(), spec.args.begin(), spec.args.end());
  auto argv = pointers(argvS);
  auto envp = pointers(envS);
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() < 0) return Fail(Error::FromErrno(errno, "open", "/dev/null"));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  Fd reportR(report[0]), reportW(report[1]);
  // Between fork and exec only async-signal-safe calls: everything above
  // was made before.
  const pid_t middle = ::fork();
  if (middle < 0) return Fail(Error::FromErrno(errno, "fork/exec " + spec.program));
  if (middle == 0) {
    int err = 0;
    const pid_t program = ::fork();
    if (program > 0) ::_exit(0);
    if (program < 0) err = errno;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    if (err == 0) ::sigaction(SIGPIPE, &dfl, nullptr);
    if (err == 0 && (::setsid() < 0 || ::dup2(null.get(), 0) < 0 || ::dup2(null.get(), 1) < 0 || ::dup2(null.get(), 2) < 0)) {
      err = errno;
    }
    if (err == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(file.c_str(), argv.data(), envp.data());
      err = errno;
    }
    while (::write(reportW.get(), &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  reportW.Close();
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // End of file once the program has exec'd.
  int err = 0;
  ssize_t n;
  while ((n = ::read(reportR.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return Fail(Error::FromErrno(err, "fork/exec " + spec.program));
  return Ok();
}

ssize_t WriteToPipe(int fd, const void* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t put = ::write(fd, data, size);
  const int err = errno;
  if (put < 0 && err == EPIPE && !sigismember(&old_set, SIGPIPE)) {
    timespec zero{0, 0};
    (void)::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return put;
}

}  // namespace vorlan::base
