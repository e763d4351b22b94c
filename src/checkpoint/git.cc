#include "checkpoint/git.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/child_env.h"
#include "base/gostr.h"

namespace vorlan::checkpoint {
namespace {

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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Go's exec.ExitError text.
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // Go prints the lower-case description ("signal: killed").
    std::string text = fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  return fmt::format("exit status {}", status);
}

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::vector<std::string> gitArgs(std::vector<std::string> args) {
  std::vector<std::string> out{"-c", "core.autocrlf=false"};
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

base::Result<std::string> RunGit(const std::string& dir, const GitCommand& cmd) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  // Standard input is a socket so that a child that exits before reading
  // everything costs us EPIPE (send with MSG_NOSIGNAL), not a SIGPIPE.
  Fd in_parent, in_child;
  if (cmd.input) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "socketpair"));
    }
    in_parent = Fd(sv[0]);
    in_child = Fd(sv[1]);
    ::shutdown(in_parent.get(), SHUT_RD);
  } else {
    in_child = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in_child.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open", "/dev/null"));
  }

  FileActions fa;
  ::posix_spawn_file_actions_adddup2(fa.get(), in_child.get(), 0);
  ::posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(fa.get(), err_w.get(), 2);
  ::posix_spawn_file_actions_addchdir_np(fa.get(), dir.c_str());

  std::vector<std::string> argv_s{"git"};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = base::ChildEnvironment(cmd.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "git", fa.get(), nullptr, argv.data(), envp.data());
  if (rc != 0) {
    // A missing folder shows up here too: the chdir runs in the child.
    return base::Fail(base::Error::FromErrno(rc, "fork/exec git"));
  }
  in_child.Reset();
  out_w.Reset();
  err_w.Reset();

  std::string out, err;
  size_t fed = 0;
  if (in_parent.get() >= 0) {
    setNonBlocking(in_parent.get());
    if (cmd.input->empty()) in_parent.Reset();
  }
  char buf[65536];
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r.get() >= 0) fds[idx_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) fds[idx_err = n++] = {err_r.get(), POLLIN, 0};
    if (in_parent.get() >= 0) fds[idx_in = n++] = {in_parent.get(), POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Reset();
      }
    };
    drain(idx_out, out_r, out);
    drain(idx_err, err_r, err);
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      ssize_t sent =
          ::send(in_parent.get(), cmd.input->data() + fed, cmd.input->size() - fed, MSG_NOSIGNAL);
      if (sent > 0) fed += static_cast<size_t>(sent);
      if (fed >= cmd.input->size() || (sent < 0 && errno != EINTR && errno != EAGAIN))
        in_parent.Reset();
    }
  }
  in_parent.Reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "wait"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  base::Error proc(exitText(status));
  std::string trimmed = base::TrimSpace(err);
  if (trimmed.empty()) return base::Fail(proc);
  return base::Fail(base::Error::Wrapped(fmt::format("{}: {}", trimmed, proc.Message()), proc));
}

}  // namespace vorlan::checkpoint
