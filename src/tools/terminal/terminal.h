// The agent's shell: commands in pseudo-terminals, waited for, fed, read,
// killed and watched.
//
// terminal::Tool runs every command of "shell" in its own session: a login
// shell (`-lc cmd`, fish `-l -c cmd`) on a fresh 24x80 PTY, in the tool's root,
// leading a new process session and group, with the program's environment
// minus its VORLAN_AUTH_* credentials plus the shell additions (PS1=, CI=true,
// TERM=xterm-256color, pagers set to cat). Sessions are term_1, term_2 ... and
// outlive the call that started them: "shell" waits in the foreground for up
// to 15 s (less when the command completes, prompts for terminal input, or a
// nudge arrives) and the model then reads, feeds or kills the session; "wait"
// sleeps until a timer, a nudge or a session's completion.
//
// Threads. Each session owns two threads: its output pump (one poll loop on
// the PTY that fills the 2 MiB buffer and batches "terminal_append" events
// every 30 ms or 16 KiB) and its supervisor (the stall and terminal-input
// monitors on a 500 ms tick, and the watcher that interrupts the session's
// group, hangs up its PTY and kills the group 2 s later when the context of
// the call that started it is cancelled). The tool joins them: a session
// that was killed or completed is joined by a later start or by the
// destructor, which first does Close. A callback a session thread calls may
// let go of the last owner of whatever owns the tool (an agent locked from a
// weak reference for one event): so a tool made by New stays alive for as
// long as one of its session threads runs, and the handle New returns does
// Close when its last copy goes, wherever that happens; the tool itself then
// goes with its last thread.
//
// The desktop's terminal panel reads a session's whole buffer, writes raw
// bytes and resizes it (ReadFromTerminal, WriteToTerminal, ResizeTerminal).
// A write to a completed session first respawns it: a new interactive shell
// in the tool's root on a new 24x80 PTY, same id, its output appended and
// streamed at once (escape sequences stripped from the events only) by a
// pump thread of its own, without monitors or watcher; "wait" then waits
// for that shell. The panel's own shells start on the background context
// (ExecWithContext), so a cancelled model call leaves them.
//
// Killing ("shell_kill", Close, cancellation) signals the whole process group,
// so background jobs such as `sleep 100 &` or `nohup cmd &` go too. Each
// session's shell also runs under a keeper (base/keeper.h, started through
// StartOnPty in pty_process.cc): the session's leader and child subreaper,
// which ends every process the session started, those that left its group
// included, when the session ends and when the engine ends. A command a
// signal ended reports "signal" ("SIGKILL") beside its exit_code of -1.
//
// Concurrency: every member is safe to call from any thread, and Exec calls
// may run at once. `mu_` (reader-writer) guards the session table, the id
// counter, the nudge hooks, the root and the preferred shell; `ctxMu_` the
// context; `streamMu_` the stream callback, which the pumps read at every
// use, so a background session streams through whichever callback is
// current. Session state sits behind each session's own lock, taken only
// after the tool's lock is released and never held while calling out.
// The stream and nudge callbacks are called from session threads and must
// accept concurrent calls.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/terminal/session.h"
#include "tools/terminal/wait_status.h"
#include "tools/effects.h"

namespace vorlan::tools::terminal {

// Timings, defaulting to the product's; tests shrink them.
struct Options {
  std::shared_ptr<base::Clock> clock;  // for timestamps and elapsed times; RealClock() when null
  base::Duration foregroundYield = std::chrono::seconds(15);
  base::Duration foregroundPoll = std::chrono::milliseconds(50);
  base::Duration probeQuiet = std::chrono::seconds(2);  // quiet before /proc probes
  base::Duration stallAfter = std::chrono::seconds(10);
  base::Duration quietAfter = std::chrono::seconds(10);  // status "quiet"
  base::Duration monitorTick = std::chrono::milliseconds(500);
  base::Duration streamFlush = std::chrono::milliseconds(30);
  base::Duration killGrace = std::chrono::seconds(2);
  base::Duration gitPoll = std::chrono::milliseconds(100);
  base::Duration gitTimeout = std::chrono::seconds(120);
  base::Duration respawnSettle = std::chrono::milliseconds(250);  // after a panel respawn
};

// Fish takes "-l -c" and "--interactive --login"; every other shell the
// POSIX flags.
bool isFishShell(const std::string& shell);
// What every session's environment adds to the program's own.
std::vector<std::string> shellEnvironmentAdditions(const std::string& shell);

struct foregroundWaitResult {
  std::string output;
  int exitCode = 0;
  int termSignal = 0;  // the signal that ended the command, 0 for none
  bool completed = false;
  bool yielded = false;
  std::string interruptReason;
  bool requiresTTYInput = false;
  terminalWaitStatus waitStatus;
};

class Tool final : public tools::EffectsDeclaringTool, public ContextAwareTool,
                   public NudgeAwareTool,
                   public NudgeInterruptAwareTool,
                   public StreamingTool,
                   public std::enable_shared_from_this<Tool> {
 public:
  explicit Tool(std::string root, Options options = {});
  ~Tool() override;
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  void SetRoot(std::string root);
  void SetPreferredShell(std::string shell);
  void SetContext(base::Context ctx) override;
  void SetNudgeCallback(std::function<void(std::string)> callback) override;
  void SetNudgeInterruptProvider(std::shared_ptr<NudgeInterruptProvider> provider) override;
  void SetStreamCallback(StreamCallback callback) override;

  // The preferred shell when set and present, else $SHELL when set and
  // present, else /bin/bash.
  std::string getDefaultShell() const;

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
  // Exec with ctx in place of the context last set: the panel starts its
  // shells on the background context, so ending a model turn leaves them.
  base::Result<Json> ExecWithContext(const base::Context& ctx, const std::string& name, Json args);

  // The desktop terminal panel. Errors: "session not found: <id>".
  // The whole buffer with completion and exit code.
  base::Result<TerminalOutput> ReadFromTerminal(const std::string& sessionID);
  // The bytes unchanged; a completed session first gets a new interactive
  // shell (same id, output appended). Not activity for the monitors.
  base::Result<void> WriteToTerminal(const std::string& sessionID, const std::string& bytes);
  // Columns clamped to 2..1000, rows to 1..1000; the PTY's error.
  base::Result<void> ResizeTerminal(const std::string& sessionID, int cols, int rows);

  // Takes every session out of the table, hangs up its PTY and kills its
  // process group. Sessions started afterwards work as usual.
  void Close();

  // The session with this id, or null; for the desktop's terminal panel.
  std::shared_ptr<Session> lookupSession(const std::string& id) const;

  // The wait-status probe: empty unless the session has been quiet for
  // quiet; stores what it found in the session.
  terminalWaitStatus terminalWaitStatusAfterIdle(Session& s, base::Duration quiet);

  // The status block every session-bearing result carries.
  void appendTerminalSessionStatus(Json& result, const Session& s,
                                   const terminalWaitStatus& status) const;

  // Sends ev through the current stream callback, if any, and absorbs an
  // exception thrown inside it so the sender carries on; for pumps outside
  // this package's own, which call the callback directly.
  void safeStreamCallback(const ToolStreamEvent& ev) const;

  const Options& options() const { return options_; }

 private:
  friend class ToolTestPeer;

  base::Context currentContext() const;
  std::string generateSessionID();
  std::shared_ptr<const StreamCallback> streamCallback() const;
  std::shared_ptr<const std::function<void(std::string)>> nudgeCallback() const;
  NudgeInterruptSubscription subscribeNudgeInterrupt() const;
  base::TimePoint now() const { return options_.clock->Now(); }

  base::Result<Json> execStartTerminal(const Json& args, const base::Context& ctx);
  base::Result<Json> execSendTerminalInput(const Json& args);
  base::Result<Json> execReadTerminal(const Json& args);
  base::Result<Json> execKillTerminal(const Json& args);
  base::Result<Json> execWait(const Json& args, const base::Context& ctx);

  foregroundWaitResult waitForegroundSession(const std::shared_ptr<Session>& s);
  Json foregroundResult(const Session& s, const foregroundWaitResult& r) const;

  // Session threads.
  void collectOutputWithStreaming(std::shared_ptr<Session> s, std::shared_ptr<PtyMaster> pty,
                                  std::shared_ptr<ChildProcess> proc);
  void superviseSession(std::shared_ptr<Session> s, base::Context ctx);
  bool monitorStalledTerminalTick(Session& s);
  bool monitorTTYInputWaitTick(Session& s);
  void releaseSession(Session& s);

  // The panel's revival of a completed session, with the session lock held
  // throughout; the new shell's pump is collectOutputForRespawnedSession.
  base::Result<void> respawnSession(const std::shared_ptr<Session>& s);
  // A tool owned by a shared pointer is reached through owner: its stream
  // callback may drop the tool's last reference on this very thread, after
  // which the pump touches nothing of it. Without an owner (a tool on a
  // test's stack, which joins the pump) this is used.
  void collectOutputForRespawnedSession(std::weak_ptr<Tool> owner, std::shared_ptr<Session> s,
                                        std::shared_ptr<ChildProcess> proc, std::shared_ptr<PtyMaster> pty);
  void joinFinishedSessions(bool all);

  const Options options_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_:
  std::string root_;
  std::string preferredShell_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  int64_t nextSessionID_ = 1;
  std::shared_ptr<const std::function<void(std::string)>> nudgeCallback_;
  std::shared_ptr<NudgeInterruptProvider> nudgeInterrupt_;

  mutable std::shared_mutex ctxMu_;
  base::Context ctx_;  // guarded by ctxMu_

  mutable std::mutex streamMu_;
  std::shared_ptr<const StreamCallback> streamCallback_;  // guarded by streamMu_

  // Every session whose threads may still need joining; guarded by lifeMu_.
  std::mutex lifeMu_;
  std::vector<std::shared_ptr<Session>> started_;
  struct respawnPump {
    std::shared_ptr<Session> session;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<respawnPump> respawnPumps_;  // guarded by lifeMu_
};

// The handle: its last copy closes the tool (see Threads above).
std::shared_ptr<Tool> New(std::string root, Options options = {});

}  // namespace vorlan::tools::terminal
