// Children are started directly (no shell) under a keeper (base/kept.h),
// with only the three standard descriptors, default signal dispositions and
// a session of their own, so nothing of ours leaks into them, a terminal's
// interrupt does not reach them, and nothing they start outlives them or
// the engine, however the engine ends.
#include "claudeagentsdk/transport/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/kept.h"
#include "base/look_path.h"
#include "base/subprocess.h"
#include "claudeagentsdk/transport/command.h"

namespace vorlan::claudeagentsdk::transport::internal {

const base::Error kNotFound("executable file not found in $PATH");

PipeEnd::PipeEnd(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Our end only: calls wait in poll, never in the system call.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

PipeEnd::~PipeEnd() {
  (void)Close();
  if (wake_ >= 0) ::close(wake_);
}

base::Result<size_t> PipeEnd::Read(char* buf, size_t n, int cancel_fd) {
  std::lock_guard lock(read_mu_);
  for (;;) {
    if (closing_.load() || fd_ < 0) return size_t{0};
    pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int rc = ::poll(fds, cancel_fd >= 0 ? 3 : 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
    if (fds[1].revents != 0) return size_t{0};
    if (cancel_fd >= 0 && fds[2].revents != 0) return base::Fail(base::kCanceled);
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::Fail(base::Error::FromErrno(errno, "read"));
  }
}

base::Result<size_t> PipeEnd::ReadNow(char* buf, size_t n) {
  std::lock_guard lock(read_mu_);
  if (closing_.load() || fd_ < 0) return size_t{0};
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return base::Fail(base::Error::FromErrno(errno, "read"));
  }
}

base::Result<void> PipeEnd::WriteAll(std::string_view data, int cancel_fd) {
  std::lock_guard lock(write_mu_);
  base::Result<void> result = base::Ok();
  while (!data.empty()) {
    if (closing_.load() || fd_ < 0) {
      result = base::Fail(base::Error::FromErrno(EPIPE, "write"));
      break;
    }
    pollfd fds[3] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int rc = ::poll(fds, cancel_fd >= 0 ? 3 : 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(base::Error::FromErrno(errno, "poll"));
      break;
    }
    if (fds[1].revents != 0) {
      result = base::Fail(base::Error::FromErrno(EPIPE, "write"));
      break;
    }
    if (cancel_fd >= 0 && fds[2].revents != 0) {
      result = base::Fail(base::kCanceled);
      break;
    }
    if (fds[0].revents == 0) continue;
    // A reader that has gone costs EPIPE, never the program.
    ssize_t put = base::WriteToPipe(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = base::Fail(base::Error::FromErrno(errno, "write"));
      break;
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return result;
}

base::Result<void> PipeEnd::Close() {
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
  if (fd_ >= 0 && ::close(fd_) != 0) close_err_ = base::Error::FromErrno(errno, "close");
  fd_ = -1;
  if (close_err_) return base::Fail(*close_err_);
  return base::Ok();
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const SpawnSpec& spec) {
  std::string exe = spec.program;
  if (exe.find('/') == std::string::npos) {
    auto found = base::LookPathInEnv(exe, spec.env);
    if (!found) return base::Fail(base::Error(found.error().Message(), kNotFound));
    exe = *found;
  }
  base::KeptSpec kept;
  kept.path = exe;
  kept.args = spec.args;
  kept.env = spec.env;
  if (spec.dir) kept.dir = *spec.dir;
  kept.stdio[0] = spec.stdin_fd;
  kept.stdio[1] = spec.stdout_fd;
  kept.stdio[2] = spec.stderr_fd;
  auto started = base::StartKept(kept);
  if (!started) return base::Fail(started.error());
  std::unique_ptr<ChildProcess> p(new ChildProcess());
  p->pid_ = started->keeper;
  return p;
}

ChildProcess::~ChildProcess() {
  Kill();
  (void)Wait();
}

void ChildProcess::Kill() {
  // The keeper kills the child and all it started, then goes as the child
  // went ("signal: killed"). While the keeper is unreaped its pid cannot
  // belong to anyone else.
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(pid_, SIGTERM);
}

bool ChildProcess::Reaped() {
  std::lock_guard lock(mu_);
  return reaped_;
}

ExitStatus ChildProcess::Wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  // Wait for the end without reaping, outside the lock, so Kill can still
  // signal meanwhile; the zombie keeps the pid ours until it is reaped below.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (got < 0) {
    status_.code = -1;
    status_.wait_err = base::Error::FromErrno(errno, "wait");
  } else if (WIFSIGNALED(status)) {
    status_.code = -1;
    const char* name = WTERMSIG(status) == SIGKILL ? "killed" : ::strsignal(WTERMSIG(status));
    status_.wait_err = base::Error(fmt::format("signal: {}", name));
  } else {
    status_.code = WEXITSTATUS(status);
    if (status_.code != 0) status_.wait_err = base::Error(fmt::format("exit status {}", status_.code));
  }
  return status_;
}

}  // namespace vorlan::claudeagentsdk::transport::internal
