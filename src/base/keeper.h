// The keeper: the small process between the engine and a child it keeps (a
// shell session, a language server, an MCP server). It leads the child's
// session and process group and is its child subreaper, so it ends every
// process the child started when the child, its owner or the engine ends,
// however the engine ends. keeper.cc runs in the forked child; kept.h is
// the front door for a child without a terminal and for the records that
// let the next start end what a killed keeper left.
#pragma once

#include <sys/types.h>

namespace vorlan::base {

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
// (keepers then only follow their child and their owner's signal).
struct KeeperLifeline {
  int read_fd = -1;
  int write_fd = -1;
};
const KeeperLifeline& EngineLifeline();

// What the forked keeper needs, all made before fork.
struct KeeperStart {
  // A terminal's far end: the keeper leads a new session with it as the
  // controlling terminal and the child's standard descriptors. -1: no
  // terminal; the child gets stdio below.
  int slave_fd;
  int report_fd;         // start failures (close-on-exec; end-of-file once the child exec'd)
  int status_fd;         // the child's pid, then its wait status (an int each)
  int lifeline_read_fd;  // EngineLifeline().read_fd
  const char* path;
  char** argv;
  char** envp;
  const char* dir;  // nullptr: stay
  // Without a terminal: the child's descriptors 0, 1, 2 (-1: the null device).
  int stdio[3] = {-1, -1, -1};
  // A server: once the child has ended, the keeper ends what it left and
  // exits as the child did (its exit code, or killed by the same signal),
  // so the owner's wait on the keeper reads the child's status. Otherwise
  // (a shell session) the keeper stays while anything of the session runs.
  bool end_with_child = false;
  // Unlinked by the keeper once everything it kept has ended (KeptRecord).
  const char* record_path = nullptr;
};

// Runs in the forked child: becomes the keeper, forks and execs the child.
[[noreturn]] void RunKeeper(const KeeperStart& start);

}  // namespace vorlan::base
