#include "workspace/git.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/child_env.h"
#include "base/gostr.h"

namespace vorlan::workspace {
namespace {

struct PipeEnd {
  int fd = -1;
  ~PipeEnd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

base::Result<GitOutput> RunGitCommand(const std::string& dir, const std::vector<std::string>& args) {
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  PipeEnd outR{outp[0]}, outW{outp[1]};
  if (::pipe2(errp, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  PipeEnd errR{errp[0]}, errW{errp[1]};
  PipeEnd devNull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (devNull.fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", "/dev/null"));

  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, devNull.fd, 0);
  ::posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  ::posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  ::posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> argvS{"git"};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = base::ChildEnvironment({"GIT_TERMINAL_PROMPT=0"});
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "fork/exec git"));
  outW.close();
  errW.close();
  devNull.close();

  GitOutput result;
  char buf[65536];
  while (outR.fd >= 0 || errR.fd >= 0) {
    pollfd fds[2];
    int n = 0, iOut = -1, iErr = -1;
    if (outR.fd >= 0) fds[iOut = n++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) fds[iErr = n++] = {errR.fd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int i, PipeEnd& end, std::string& into) {
      if (i < 0 || fds[i].revents == 0) return;
      ssize_t got = ::read(end.fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        end.close();
    };
    drain(iOut, outR, result.out);
    drain(iErr, errR, result.err);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "wait"));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

base::Result<std::string> Git(const std::string& dir, const std::vector<std::string>& args) {
  auto r = RunGitCommand(dir, args);
  if (!r) return base::Fail(r.error());
  if (r->status == 0) return std::move(r->out);
  const std::string proc = r->status < 0 ? "git was killed" : fmt::format("exit status {}", r->status);
  const std::string err = base::TrimSpace(r->err);
  if (err.empty()) return base::Fail(base::Error(proc));
  return base::Fail(base::Error(fmt::format("{}: {}", err, proc)));
}

}  // namespace vorlan::workspace
