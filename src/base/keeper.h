// The keeper: the small process between the engine and a child it keeps (a
// shell session, a language server, an MCP server). It leads the child's
// session and process group and is its child subreaper, so it ends every
// process the child started when the child, its owner or the engine ends,
// however the engine ends. keeper.cc runs in the forked child; kept.h is
// the front door for a child without a terminal and for the records that
// let the next start end what a killed keeper left.
//
// Who runs under a keeper: every shell session (the agent's shell and the
// desktop panel's, tools/terminal's StartOnPty), every language server
// (lsp/process.cc), every stdio MCP server (mcp/client/command.cc), the
// external coding agent (claudeagentsdk/transport), the managed Chromium
// (browseruse/managed_chrome.cc), the desktop's own session bus
// (desktop/shell/session_bus.cc) and every `tmux new-session` client of the
// interactive terminals, whose keeper stays for the private tmux server the
// client may start (KeptSpec::stay_for_leftovers). A server's keeper exits
// as its server did (the same code, or killed by the same signal), so its
// owner waits for the keeper as for the server; owners end it with SIGTERM,
// never SIGKILL.
//
// The keeper is the engine's child and leads a session and process group of
// its own; the kept program is its child, and the keeper is the child
// subreaper, so whatever the program starts stays below it however it
// detaches (nohup, setsid, a double fork). When the program ends (or is
// ended), and when the engine ends in any way, SIGKILL included (the keeper
// sees its lifeline pipe reach end-of-file), the keeper kills every process
// the program started and exits.
//
// Not reached: a process another program adopts while its keeper lives, one
// that replaced its whole environment after its keeper was killed from
// outside. Children of base::RunProcess run without a keeper (subprocess.h).
// The desktop's URL opener is left to run on purpose. No cgroup is used.
//
// Checked with a SIGKILL of an owner process (the test program started again
// in a role, process_holders_testing.h) for each owner: kept_test.cc, the
// scripted runner's program_test.cc (ScriptedRunKilled), and the tests of
// the desktop's lifecycle, tools/hooks, tools/interactive_terminal,
// claudeagentsdk/transport and tools/browser.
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
