// The keeper process between the engine and a session's shell (keeper.cc):
// it ends every process of the session when the session or the engine
// ends, however the engine ends. Private to tools/terminal.
#pragma once

#include <sys/types.h>

namespace vorlan::tools::terminal {

// Stages a start failure is reported at, on the report pipe.
inline constexpr int kKeeperStageSetup = 0;
inline constexpr int kKeeperStageChdir = 1;
inline constexpr int kKeeperStageExec = 2;

struct KeeperFailure {
  int stage;  // kKeeperStage*
  int err;
};

// The engine's lifeline: a pipe made once whose write end this process
// holds (close-on-exec) until it exits; a keeper reads end-of-file on the
// read end when the engine is gone. -1s when the pipe could not be made
// (keepers then only follow their session).
struct KeeperLifeline {
  int read_fd = -1;
  int write_fd = -1;
};
const KeeperLifeline& EngineLifeline();

// What the forked keeper needs, all made before fork.
struct KeeperStart {
  int slave_fd;          // the PTY's far end
  int report_fd;         // start failures (close-on-exec; end-of-file once the shell exec'd)
  int status_fd;         // the shell's pid, then its wait status (an int each)
  int lifeline_read_fd;  // EngineLifeline().read_fd
  const char* path;
  char** argv;
  char** envp;
  const char* dir;  // nullptr: stay
};

// Runs in the forked child: becomes the keeper, forks and execs the shell.
[[noreturn]] void RunKeeper(const KeeperStart& start);

}  // namespace vorlan::tools::terminal
