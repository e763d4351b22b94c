/*
 * Runs the D-Bus daemon, mocks and monitors as child processes and ties their lives to one object.
 * Start launches the daemon, reads its address from a pipe and exports it, so children started
 * later find the bus through the environment. Each pid is stored right after its fork succeeds,
 * which lets the destructor end the child on failure paths too.
 */
#include "testing/session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "testing/command.h"
#include "testing/eventually.h"

namespace vorlan::testing {

namespace {

// Starts argv with this process's environment, standard output on out_fd
// (or the test's own), standard input from the null device; the child dies
// with this process.
base::Result<pid_t> Spawn(std::vector<std::string> argv, int out_fd = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Covers a parent that died between fork and prctl: the signal would then never come and the
    // child would live on. Linux ties the signal to the forking thread, so Spawn belongs on a
    // thread that outlasts its children.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    // dup2 clears close-on-exec on the copy, so the program keeps its output while the original
    // descriptor closes at exec.
    if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // A pid only proves the fork: a program that cannot be run shows up as a child exiting with 127.
  return pid;
}

void End(pid_t pid) {
  // kill takes 0 and -1 to mean many processes, not one, and -1 is what daemon_ holds until a
  // daemon has started.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// True means the child has also been reaped, so its pid must not go to End afterwards: the system
// may have reused it.
bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

MockTemplate NotificationDaemon() {
  return {"notification_daemon", "org.freedesktop.Notifications", "/org/freedesktop/Notifications"};
}

base::Result<std::unique_ptr<SessionBus>> SessionBus::Start() {
  std::unique_ptr<SessionBus> bus(new SessionBus());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  auto daemon = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
  ::close(fds[1]);
  if (!daemon) {
    ::close(fds[0]);
    return base::Fail(base::Error("dbus-daemon", daemon.error()));
  }
  bus->daemon_ = *daemon;
  char c;
  // Reads to the newline, not to end of file, since the running daemon keeps its end open. The
  // parent's own write end is closed by now, so a daemon that exits early ends the loop instead of
  // blocking it.
  for (;;) {
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == '\n') break;
    bus->address_.push_back(c);
  }
  ::close(fds[0]);
  if (bus->address_.empty()) return base::Fail("dbus-daemon printed no address");
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus->saved_address_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address_.c_str(), 1);
  return bus;
}

SessionBus::~SessionBus() {
  for (pid_t pid : monitors_) End(pid);
  for (pid_t pid : mocks_) End(pid);
  End(daemon_);
  // Only a bus that was set up points the environment at itself.
  if (address_.empty()) return;
  if (saved_address_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

base::Result<void> SessionBus::StartMock(const MockTemplate& mock) {
  auto pid = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", mock.name});
  if (!pid) return base::Fail(base::Error("dbusmock " + mock.name, pid.error()));
  mocks_.push_back(*pid);
  bool exited = false;
  const bool up = Eventually(
      [&] {
        exited = Exited(*pid);
        return exited || HasOwner(mock.bus_name);
      },
      kHangLimit, std::chrono::milliseconds(50));
  // Checked before up, which is also true when the mock exited. Exited has reaped the pid, so it
  // must leave the list that the destructor signals.
  if (exited) {
    mocks_.pop_back();
    return base::Fail("dbusmock {} exited before it took {}", mock.name, mock.bus_name);
  }
  if (!up) return base::Fail("dbusmock {} did not take {}", mock.name, mock.bus_name);
  return base::Ok();
}

base::Result<void> SessionBus::StartMonitor(std::string_view match_rule, const std::string& out_file) {
  const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", out_file));
  auto pid = Spawn({"dbus-monitor", "--session", std::string(match_rule)}, fd);
  ::close(fd);
  if (!pid) return base::Fail(base::Error("dbus-monitor", pid.error()));
  monitors_.push_back(*pid);
  return base::Ok();
}

bool SessionBus::HasOwner(std::string_view name) const {
  auto r = RunArgv({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", std::string(name)},
                   {.merge_stderr = true});
  return r.ok() && r.out.find("(true,)") != std::string::npos;
}

std::string SessionBus::CallMock(const MockTemplate& mock, std::string_view method_and_args) const {
  // A shell splits method_and_args, so it can hold several arguments; it goes in unquoted, and its
  // quoting is up to the caller.
  return Sh("gdbus call --session --dest " + ShellQuote(mock.bus_name) + " --object-path " +
                ShellQuote(mock.object_path) + " --method org.freedesktop.DBus.Mock." + std::string(method_and_args),
            {.merge_stderr = true})
      .out;
}

}  // namespace vorlan::testing
