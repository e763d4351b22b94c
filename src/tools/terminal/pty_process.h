// Starting a child on a fresh pseudo-terminal, and the two handles it gives:
// the PTY's controlling side and the child process.
//
// The child leads a new session and process group whose controlling terminal
// is the PTY's far end. Every descriptor made here is close-on-exec, and the
// child marks every inherited descriptor above 2 close-on-exec too, so no
// session's PTY reaches another session's shell, a hook or git. argv and envp
// are built before fork; the child only sets up the terminal, changes folder
// and execs, reporting a failure over a close-on-exec pipe.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tools/terminal/event.h"

namespace vorlan::tools::terminal {

// The PTY's controlling side. Shared by the session, its pump and callers
// writing input; the descriptor is closed when the last holder lets go, so a
// write in flight on another thread never lands on a reused descriptor.
// Close() is the "hang up" request: it marks the PTY closed at once and wakes
// the pump, which then drops its hold, and any write waiting for room. The
// descriptor is non-blocking: readers poll first, and Write waits for room
// in poll. Safe from any thread.
class PtyMaster {
 public:
  explicit PtyMaster(int fd) : fd_(fd) {}
  ~PtyMaster();
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  int Fd() const { return fd_; }
  void Close() { closed_.Fire(); }
  bool Closed() const { return closed_.Fired(); }
  const Event& ClosedEvent() const { return closed_; }

  // Writes all of data; fails once closed or on the first write error.
  base::Result<size_t> Write(std::string_view data);
  base::Result<void> SetSize(uint16_t rows, uint16_t cols);
  // The line discipline shared by both ends (the far end's modes).
  base::Result<termios> Attributes() const;

 private:
  const int fd_;
  Event closed_;
};

// A session's processes: the shell, under its keeper (keeper.h), which
// leads the session's process group and ends everything the session
// started when the session ends or this process dies. The shell's exit is
// learnt from the keeper, and the keeper is reaped only at the session's
// release, so the group's id (the keeper's) stays taken while the group may
// still be signalled; Reap releases it. Safe from any thread; WaitExit is
// for one thread at a time.
class ChildProcess {
 public:
  // keeper: the group's leader and this process's child; shell: the
  // command's process; status_fd (owned): the keeper's status pipe.
  ChildProcess(pid_t keeper, pid_t shell, int status_fd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The shell's pid (what /proc says about the command).
  pid_t Pid() const { return shell_; }
  // The session's and process group's id: the keeper's pid.
  pid_t GroupID() const { return pid_; }

  // Blocks until the process ends: 0 for a clean exit, the status of an exit
  // with one, -1 when a signal ended it. Fails when the wait itself fails.
  base::Result<int> WaitExit();
  // The exit code once WaitExit has seen the end.
  std::optional<int> ExitCode() const;
  // The signal that ended the shell, once WaitExit has seen the end; none
  // for an exit of its own or an end the keeper could not report.
  std::optional<int> TermSignal() const;

  // kill(-pgid, sig); SIGKILL instead has the keeper kill every process of
  // the session, those that left the group (setsid, a double fork)
  // included. Does nothing once reaped.
  void SignalGroup(int sig);
  // Reaps the process once its end is known; afterwards the group is never
  // signalled again.
  void ReapIfExited();
  // The same, but only when nothing of the session is left for the keeper
  // to wait for: no later signal can then be meant for it, so an ended
  // session's keeper is not left unreaped for the life of the session. While
  // a job outlives the shell the keeper lives on and keeps its id.
  void ReapIfAlone();
  // Waits, up to limit, until the keeper has ended (reaped or not): after a
  // SIGKILL of the group it ends last, so nothing of the session is left
  // running then. True when it has ended.
  bool WaitGone(base::Duration limit);

 private:
  const pid_t pid_;    // the keeper
  const pid_t shell_;
  const int status_fd_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::optional<int> exit_code_;
  std::optional<int> term_signal_;
  bool reaped_ = false;
};

struct SpawnSpec {
  std::string path;               // the program; argv[0] is this path too
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string dir;                // working folder; empty keeps ours
  uint16_t rows = 24;
  uint16_t cols = 80;
};

struct SpawnedPty {
  std::shared_ptr<ChildProcess> process;
  std::shared_ptr<PtyMaster> pty;
};

// Starts spec.path on a new PTY. Errors read as Go's process start does:
// "fork/exec <path>: <reason>", "chdir <dir>: <reason>", "open /dev/ptmx: ...".
base::Result<SpawnedPty> StartOnPty(const SpawnSpec& spec);


}  // namespace vorlan::tools::terminal
