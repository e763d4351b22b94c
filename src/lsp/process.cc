// Children are started directly (no shell) under a keeper (base/kept.h),
// with only the three standard descriptors, default signal dispositions and
// a session and process group of their own, so nothing of ours leaks into
// a server, a terminal's interrupt does not reach it, and whatever a server
// starts ends with it or with us, however we end.
#include "lsp/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/child_env.h"
#include "base/gostr.h"
#include "base/kept.h"
#include "base/look_path.h"
#include "base/subprocess.h"

namespace vorlan::lsp::internal {

InterruptibleFd::InterruptibleFd(int fd)
    : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Our end only: a write waits in poll, never in the call.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

InterruptibleFd::~InterruptibleFd() {
  if (fd_ >= 0) (void)Close("close");
  if (wake_ >= 0) ::close(wake_);
}

base::Result<size_t> InterruptibleFd::Read(char* buf, size_t n) {
  std::lock_guard lock(read_mu_);
  for (;;) {
    if (closing_.load() || fd_ < 0) return size_t{0};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
    if (fds[1].revents != 0) return size_t{0};
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ECONNRESET) return size_t{0};
    return base::Fail(base::Error::FromErrno(errno, "read"));
  }
}

base::Result<void> InterruptibleFd::WriteAll(std::string_view data) {
  std::lock_guard lock(write_mu_);
  while (!data.empty()) {
    if (closing_.load() || fd_ < 0) return base::Fail(base::Error::FromErrno(EPIPE, "write"));
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
    if (fds[1].revents != 0) return base::Fail(base::Error::FromErrno(EPIPE, "write"));
    if (fds[0].revents == 0) continue;
    // A server that has gone costs EPIPE, never a SIGPIPE: MSG_NOSIGNAL on
    // a socket, the signal blocked for the write on a pipe.
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && errno == ENOTSOCK) put = base::WriteToPipe(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::Error::FromErrno(errno, "write"));
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return base::Ok();
}

base::Result<void> InterruptibleFd::Close(std::string_view what) {
  std::lock_guard close_lock(close_mu_);
  if (closed_) {
    if (close_err_) return base::Fail(*close_err_);
    return base::Ok();
  }
  closed_ = true;
  closing_.store(true);
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // Both waiters have left once these are ours.
  std::lock_guard read_lock(read_mu_);
  std::lock_guard write_lock(write_mu_);
  if (fd_ >= 0 && ::close(fd_) != 0) close_err_ = base::Error::FromErrno(errno, what);
  fd_ = -1;
  if (close_err_) return base::Fail(*close_err_);
  return base::Ok();
}

base::Result<std::unique_ptr<Process>> Process::Spawn(const SpawnSpec& spec) {
  // A bare name is found on the PATH the server gets.
  auto exe = base::LookPathInEnv(spec.command, spec.env);
  if (!exe) return base::Fail(exe.error());

  base::KeptSpec kept;
  kept.path = *exe;
  kept.args = spec.args;
  kept.env = spec.env;
  kept.dir = spec.dir;
  kept.stdio[0] = spec.stdin_fd;
  kept.stdio[1] = spec.stdout_fd;
  kept.stdio[2] = spec.stderr_fd;
  auto started = base::StartKept(kept);
  if (!started) return base::Fail(started.error());
  const pid_t pid = started->keeper;
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->server_pid_ = started->child;
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return p;
}

Process::~Process() {
  Kill();
  (void)Wait();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Process::Kill() {
  std::lock_guard lock(mu_);
  // The keeper kills the server and all it started, then goes as the
  // server went ("signal: killed").
  if (!reaped_) ::kill(pid_, SIGTERM);
}

std::optional<base::Error> Process::ReapLocked() {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (got < 0) {
    exit_err_ = base::Error::FromErrno(errno, "wait");
  } else if (WIFSIGNALED(status)) {
    term_signal_ = WTERMSIG(status);
    // Go prints the lower-case description ("signal: broken pipe").
    std::string name = term_signal_ == SIGKILL ? "killed" : ::strsignal(term_signal_);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    exit_err_ = base::Error(fmt::format("signal: {}", name));
  } else if (WEXITSTATUS(status) != 0) {
    exit_err_ = base::Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  return exit_err_;
}

std::optional<std::optional<base::Error>> Process::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (reaped_) return exit_err_;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        return ReapLocked();
      }
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd fd = {pidfd_, POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left, 10) * 1000));
    }
  }
}

int Process::TermSignal() {
  std::lock_guard lock(mu_);
  return term_signal_;
}

std::optional<base::Error> Process::Wait() {
  std::lock_guard lock(mu_);
  if (reaped_) return exit_err_;
  return ReapLocked();
}

base::Result<int> ConnectLocalhost(const base::Context& ctx, int port,
                                   std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo("localhost", service.c_str(), &hints, &res);
  if (gai != 0) return base::Fail("dial tcp: lookup localhost: {}", ::gai_strerror(gai));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<base::Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char host[NI_MAXHOST] = "";
    ::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    std::string addr = ai->ai_family == AF_INET6 ? fmt::format("[{}]:{}", host, port)
                                                 : fmt::format("{}:{}", host, port);
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = base::Error::FromErrno(errno, "dial tcp " + addr + ": socket");
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = base::Error(
          fmt::format("dial tcp {}: connect: {}", addr, base::Error::FromErrno(errno).Message()));
      ::close(fd);
      continue;
    }
    bool done = rc == 0;
    while (!done) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) {
        last = base::Error(fmt::format("dial tcp {}: i/o timeout", addr));
        break;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {ctx.DoneFd(), POLLIN, 0}};
      int prc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (prc < 0 && errno != EINTR) {
        last = base::Error::FromErrno(errno, "poll");
        break;
      }
      if (fds[1].revents != 0) {
        ::close(fd);
        ::freeaddrinfo(res);
        return base::Fail(
            base::Error::Wrapped(fmt::format("dial tcp {}: operation was canceled", addr),
                                 ctx.Err().value_or(base::kCanceled)));
      }
      if (fds[0].revents != 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          last = base::Error(fmt::format("dial tcp {}: connect: {}", addr,
                                         base::Error::FromErrno(soerr).Message()));
          break;
        }
        done = true;
      }
    }
    if (done) {
      // The stream blocks in poll, not in the call.
      ::freeaddrinfo(res);
      return fd;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return base::Fail(last.value_or(base::Error("dial tcp: no address for localhost")));
}

std::optional<std::string> RunCapture(const std::string& command,
                                      const std::vector<std::string>& args,
                                      const std::string& dir) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  SpawnSpec spec;
  spec.command = command;
  spec.args = args;
  spec.dir = dir;
  spec.env = base::ChildEnvironment();
  spec.stdout_fd = p[1];
  auto proc = Process::Spawn(spec);
  ::close(p[1]);
  if (!proc) {
    ::close(p[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(p[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(p[0]);
  if ((*proc)->Wait()) return std::nullopt;
  return out;
}

}  // namespace vorlan::lsp::internal
