// The keeper: the small process between the engine and a kept child (a
// session's shell, a server) that ends whatever the child started when its
// owner ends.
//
// The owner forks the keeper (StartOnPty, StartKept); the keeper leads a
// session and process group of its own (on the terminal, for a shell),
// makes itself the child subreaper (PR_SET_CHILD_SUBREAPER) so every
// process of the session that loses its parent (nohup, setsid, a double
// fork) becomes its child, and forks the child in its group. It then waits
// for three things:
//   - the child's end: its wait status goes to the engine on the status
//     pipe; a shell's keeper stays while anything of the session still
//     runs, a server's keeper ends what is left and exits as the child did;
//   - SIGTERM from the engine (the session's end): every process of the
//     session is killed, the keeper last;
//   - the end of the engine itself, however it ends: the lifeline pipe,
//     whose write end only the engine holds, reads end-of-file, and the
//     keeper kills the session as for SIGTERM.
// A hang-up of the terminal reaches the keeper as the session's leader; it
// passes it on to its group, and hangs the group up when the shell exits,
// as the kernel does for a shell that leads its session.
//
// Everything here runs in a forked child of a threaded parent:
// async-signal-safe calls only, nothing allocated.
#include "base/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vorlan::base {
namespace {

// The keeper's descriptors once it has settled: the status pipe and the
// lifeline, at fixed numbers so everything else can be closed at once.
constexpr int kKeeperStatusFd = 3;
constexpr int kKeeperLifelineFd = 4;
constexpr int kKeeperSignalFd = 5;

void writeAllKeeper(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// "/proc/self/task/<pid>/children" without formatting functions.
void childrenPath(char* out, size_t cap) {
  const char* head = "/proc/self/task/";
  size_t n = 0;
  for (const char* c = head; *c != '\0' && n + 1 < cap; ++c) out[n++] = *c;
  char digits[24];
  int d = 0;
  for (long pid = ::getpid(); pid > 0 && d < 23; pid /= 10) digits[d++] = static_cast<char>('0' + pid % 10);
  while (d > 0 && n + 1 < cap) out[n++] = digits[--d];
  for (const char* c = "/children"; *c != '\0' && n + 1 < cap; ++c) out[n++] = *c;
  out[n] = '\0';
}

// Kills every child (the subreaper's children include every orphan of the
// session), reaps them and goes again until none is left: a process killed
// here hands its own children to the keeper, and the next round takes them.
void killSession(int* shellStatus, pid_t shell) {
  char path[64];
  childrenPath(path, sizeof path);
  // Without the children file only the shell can be named; the rounds are
  // bounded then, so a child nobody can name never holds the keeper.
  int blindRounds = 0;
  for (;;) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      long pid = 0;
      bool inNumber = false;
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] >= '0' && buf[i] <= '9') {
            pid = pid * 10 + (buf[i] - '0');
            inNumber = true;
          } else if (inNumber) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            pid = 0;
            inNumber = false;
          }
        }
      }
      if (inNumber) ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::close(fd);
    } else {
      // No children file on this kernel: the shell is what can be reached.
      ::kill(shell, SIGKILL);
      if (++blindRounds > 1000) return;
    }
    bool any = false;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(-1, &status, WNOHANG);
      if (done > 0) {
        if (done == shell && *shellStatus == -1) *shellStatus = status;
        any = true;
        continue;
      }
      if (done < 0 && errno == EINTR) continue;
      if (done < 0 && errno == ECHILD) return;
      break;
    }
    if (!any) {
      // Killed children take a moment to become reapable.
      timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

void reportShellEnd(int status, bool* reported) {
  if (*reported) return;
  *reported = true;
  writeAllKeeper(kKeeperStatusFd, &status, sizeof status);
}

// Leaves as the child did: its exit code, or killed by its signal (no core
// file: the child's dump, if any, is already written).
[[noreturn]] void exitAs(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    struct sigaction act {};
    act.sa_handler = SIG_DFL;
    ::sigaction(sig, &act, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), sig);
  }
  ::_exit(128 + SIGKILL);
}

void dropRecord(const char* path) {
  if (path != nullptr) ::unlink(path);
}

// Puts fd (or the null device when -1) at target.
bool placeStdio(int fd, int target) {
  const int from = fd >= 0 ? fd : ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  if (from < 0) return false;
  const bool ok = ::dup2(from, target) >= 0;
  if (fd < 0) ::close(from);
  return ok;
}

}  // namespace

const KeeperLifeline& EngineLifeline() {
  static KeeperLifeline line;
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      line.read_fd = fds[0];
      line.write_fd = fds[1];
    }
  });
  return line;
}

void RunKeeper(const KeeperStart& start) {
  auto fail = [&](int stage) {
    KeeperFailure f{stage, errno};
    writeAllKeeper(start.report_fd, &f, sizeof f);
    ::_exit(127);
  };
  // Nothing of the engine's signal handling may run here.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &act, nullptr);

  if (::setsid() < 0) fail(kKeeperStageSetup);
  const bool terminal = start.slave_fd >= 0;
  if (terminal) {
    if (::ioctl(start.slave_fd, TIOCSCTTY, 0) < 0) fail(kKeeperStageSetup);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(start.slave_fd, fd) < 0) fail(kKeeperStageSetup);
    }
  } else {
    // All three are copied away first: one of them may sit at a low number.
    int held[3];
    for (int i = 0; i < 3; ++i) {
      held[i] = start.stdio[i] >= 0 ? ::fcntl(start.stdio[i], F_DUPFD_CLOEXEC, 10) : -1;
      if (start.stdio[i] >= 0 && held[i] < 0) fail(kKeeperStageSetup);
    }
    for (int i = 0; i < 3; ++i) {
      if (!placeStdio(held[i], i)) fail(kKeeperStageSetup);
      if (held[i] >= 0) ::close(held[i]);
    }
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(kKeeperStageSetup);
  // Descriptors other packages opened without close-on-exec must not reach
  // the command either; the keeper's own are already close-on-exec.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  // vfork: the keeper is a copy of a possibly large engine, and a fork
  // would copy its page tables a second time. The child only makes system
  // calls before it execs; the keeper has no handler that could run in it.
  pid_t shell = ::vfork();
  if (shell < 0) fail(kKeeperStageSetup);
  if (shell == 0) {
    // The shell starts as from a login: default dispositions (the keeper's
    // are already) and nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (start.dir != nullptr && ::chdir(start.dir) < 0) fail(kKeeperStageChdir);
    ::execve(start.path, start.argv, start.envp);
    fail(kKeeperStageExec);
  }

  // The keeper lets go of the terminal and of everything but its own
  // descriptors; the engine's end of the report pipe reads end-of-file once
  // the shell has exec'd.
  writeAllKeeper(start.status_fd, &shell, sizeof shell);
  int status = ::fcntl(start.status_fd, F_DUPFD_CLOEXEC, 100);
  int lifeline = start.lifeline_read_fd >= 0 ? ::fcntl(start.lifeline_read_fd, F_DUPFD_CLOEXEC, 100) : -1;
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  }
  ::dup2(status, kKeeperStatusFd);
  if (lifeline >= 0) {
    ::dup2(lifeline, kKeeperLifelineFd);
  } else {
    ::close(kKeeperLifelineFd);
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(kKeeperLifelineFd + 1), ~0U, 0U);

  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGHUP);
  const int sfd = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (sfd >= 0 && sfd != kKeeperSignalFd) {
    ::dup2(sfd, kKeeperSignalFd);
    ::close(sfd);
  }
  // What the engine sends the group to interrupt the command is the
  // shell's business, not the keeper's.
  act.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2, SIGWINCH}) {
    ::sigaction(sig, &act, nullptr);
  }

  int shellStatus = -1;
  bool reported = false;
  bool ending = false;
  while (!ending) {
    pollfd fds[2] = {{kKeeperSignalFd, POLLIN, 0}, {lifeline >= 0 ? kKeeperLifelineFd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ending = true;
      break;
    }
    if (fds[1].revents != 0) {
      char c;
      ssize_t n = ::read(kKeeperLifelineFd, &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ending = true;  // the engine is gone
    }
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (::read(kKeeperSignalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGTERM) {
      ending = true;
    } else if (info.ssi_signo == SIGHUP) {
      // Passed on to the group; the copy that comes back is the keeper's own.
      if (static_cast<pid_t>(info.ssi_pid) != ::getpid()) {
        ::kill(-::getpid(), SIGHUP);
        ::kill(-::getpid(), SIGCONT);
      }
    } else if (info.ssi_signo == SIGCHLD) {
      for (;;) {
        int st = 0;
        pid_t done = ::waitpid(-1, &st, WNOHANG);
        if (done > 0) {
          if (done == shell) {
            shellStatus = st;
            reportShellEnd(st, &reported);
            if (start.end_with_child) {
              killSession(&shellStatus, shell);
              dropRecord(start.record_path);
              exitAs(st);
            }
            // As the kernel does when a session's leading shell exits: the
            // group it leaves behind is hung up.
            ::kill(-::getpid(), SIGHUP);
            ::kill(-::getpid(), SIGCONT);
          }
          continue;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno == ECHILD) {
          // The shell and everything it left have ended.
          dropRecord(start.record_path);
          ::_exit(WIFEXITED(shellStatus) ? WEXITSTATUS(shellStatus) : 128);
        }
        break;
      }
    }
  }
  killSession(&shellStatus, shell);
  reportShellEnd(shellStatus == -1 ? SIGKILL : shellStatus, &reported);
  dropRecord(start.record_path);
  if (start.end_with_child) exitAs(shellStatus == -1 ? SIGKILL : shellStatus);
  ::_exit(128 + SIGKILL);
}

}  // namespace vorlan::base
