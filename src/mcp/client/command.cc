#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/file_io.h"
#include "base/kept.h"
#include "base/look_path.h"
#include "mcp/client/client.h"

namespace vorlan::mcp::client {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of data; false on a broken pipe. SIGPIPE is blocked on this
// thread for the write, and one it raised is taken before the mask returns,
// so a server that exited does not end the program.
bool writeAll(int fd, std::string_view data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  auto wrote = base::WriteAll(fd, data);
  const bool ok = wrote.has_value();
  if (!ok && wrote.error().Errno() == EPIPE && !wasPending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

class CommandConnection final : public Connection {
 public:
  CommandConnection(ChildProcess::Spec spec, std::function<void(std::shared_ptr<ChildProcess>)> started)
      : spec_(std::move(spec)), started_(std::move(started)) {}
  ~CommandConnection() override { Close(); }

  base::Result<void> Start(const base::Context&, Sink sink) override {
    auto child = ChildProcess::Start(spec_);
    if (!child) return base::Fail(child.error());
    child_ = std::shared_ptr<ChildProcess>(std::move(*child));
    if (started_) started_(child_);
    sink_ = std::move(sink);
    if (::pipe2(wake_, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
    // The reader is handed its descriptor here and Close joins it before
    // the child's pipes are closed, so no close ever lands under a read.
    reader_ = std::thread([this, fd = child_->stdout_fd()] { readLoop(fd); });
    return base::Ok();
  }

  base::Result<void> Send(const base::Context&, const Json& message) override {
    std::string line = base::DumpJSON(message);
    line.push_back('\n');
    std::lock_guard lock(writeMu_);
    if (!child_ || child_->stdin_fd() < 0 || closing_) return base::Fail("connection closed");
    if (!writeAll(child_->stdin_fd(), line)) return base::Fail("writing to the server: broken pipe");
    return base::Ok();
  }

  void Close() override {
    {
      std::lock_guard lock(writeMu_);
      if (closing_) return;
      closing_ = true;
    }
    if (wake_[1] >= 0) {
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
    }
    if (reader_.joinable()) reader_.join();
    if (child_) child_->Kill();
    closeFd(wake_[0]);
    closeFd(wake_[1]);
  }

 private:
  void readLoop(int fd) {
    std::string buf;
    char chunk[65536];
    std::optional<base::Error> err;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = base::Error::FromErrno(errno, "poll");
        break;
      }
      if (fds[1].revents) break;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        err = base::Error::FromErrno(errno, "read");
        break;
      }
      if (n == 0) {
        err = base::Error("server closed its output (EOF)");
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buf.data() + start, nl - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty()) continue;
        auto msg = base::ParseJSON(line);
        if (msg) sink_.message(std::move(*msg));
      }
      buf.erase(0, start);
      // A server that never ends its line cannot grow memory without bound.
      if (buf.size() > (64u << 20)) {
        err = base::Error("server sent a message over 64 MiB");
        break;
      }
    }
    if (sink_.closed) sink_.closed(std::move(err));
  }

  ChildProcess::Spec spec_;
  std::function<void(std::shared_ptr<ChildProcess>)> started_;
  std::shared_ptr<ChildProcess> child_;
  Sink sink_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::mutex writeMu_;
  bool closing_ = false;  // guarded by writeMu_
};

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const Spec& spec) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(base::Error::FromErrno(e, "pipe"));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return base::Fail(base::Error::FromErrno(e, "pipe"));
  }
  // A name is looked up on the child's PATH, not on ours.
  std::string path = spec.program;
  if (path.find('/') == std::string::npos) {
    if (auto found = base::LookPathInEnv(path, spec.env)) path = std::move(*found);
  }
  // Under a keeper: whatever the server starts (a daemon that leaves its
  // group included) ends with it, with Kill, or with us however we end.
  base::KeptSpec kept;
  kept.path = path;
  kept.args = spec.args;
  kept.env = spec.env;
  kept.dir = spec.dir;
  kept.stdio[0] = in[0];
  kept.stdio[1] = out[1];
  kept.stdio[2] = err[1];
  auto started = base::StartKept(kept);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!started) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    const base::Error& e = started.error();
    // "exec: "<program>": <cause>", as the start always said.
    std::string cause = e.Message();
    if (const size_t colon = cause.rfind(": "); colon != std::string::npos) cause = cause.substr(colon + 2);
    return base::Fail(base::Error(fmt::format("exec: \"{}\": {}", spec.program, cause)));
  }
  const pid_t pid = started->keeper;
  std::unique_ptr<ChildProcess> p(new ChildProcess());
  p->pid_ = pid;
  p->server_pid_ = started->child;
  p->in_ = in[1];
  p->out_ = out[0];
  int efd = err[0];
  p->errReader_ = std::thread([raw = p.get(), efd] { raw->readStderr(efd); });
  return p;
}

void ChildProcess::readStderr(int fd) {
  char buf[4096];
  for (;;) {
    // A grandchild that left the group may keep the pipe open; Kill stops
    // the wait through stop_.
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, 100);
    if (r == 0) {
      if (stop_.load()) break;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    // Keep the first MiB; a chatty server must not grow memory forever.
    if (stderr_.size() < (1u << 20)) stderr_.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

void ChildProcess::Kill() {
  std::lock_guard lock(killMu_);
  if (pid_ > 0 && !reaped_) {
    // The keeper kills the server and all it started, then itself.
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  stop_.store(true);
  closeFd(in_);
  // The stderr pipe ends when every holder in the group is gone.
  if (errReader_.joinable()) errReader_.join();
  closeFd(out_);
}

ChildProcess::~ChildProcess() { Kill(); }

std::unique_ptr<Connection> NewCommandConnection(ChildProcess::Spec spec,
                                                 std::function<void(std::shared_ptr<ChildProcess>)> started) {
  return std::make_unique<CommandConnection>(std::move(spec), std::move(started));
}

}  // namespace vorlan::mcp::client
