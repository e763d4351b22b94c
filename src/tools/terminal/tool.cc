// The shell tool set: its setters, dispatch, and the operations on sessions
// ("shell", "shell_tty_input", "shell_read", "shell_kill", Close).
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/child_env.h"
#include "base/gostr.h"
#include "base/look_path.h"
#include "tools/args.h"
#include "tools/git_ready.h"
#include "tools/terminal/results.h"
#include "tools/terminal/terminal.h"

namespace vorlan::tools::terminal {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// How long a close waits for the sessions' processes to end after their kill.
constexpr base::Duration kCloseWait = std::chrono::seconds(10);

// Command carries no optional mark, while a call that leaves out run_in_background keeps the
// default false and so waits in the foreground.
struct startTerminalArgs {
  std::string Command;
  bool RunInBackground = false;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("command", &startTerminalArgs::Command),
                      Arg("run_in_background,optional", &startTerminalArgs::RunInBackground));
};

struct sendTerminalInputArgs {
  std::string SessionID;
  std::string Input;
  bool AppendNewline = false;
  bool SendEnter = false;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("session_id", &sendTerminalInputArgs::SessionID),
                      Arg("input,optional", &sendTerminalInputArgs::Input),
                      Arg("append_newline,optional", &sendTerminalInputArgs::AppendNewline),
                      Arg("send_enter,optional", &sendTerminalInputArgs::SendEnter));
};

// TailLines is an optional rather than a number with a default, so a call that names no count
// stays distinct from one that asks for some number of lines.
struct readTerminalArgs {
  std::string SessionID;
  std::optional<int64_t> TailLines;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("session_id", &readTerminalArgs::SessionID),
                      Arg("tail_lines,optional", &readTerminalArgs::TailLines));
};

struct killTerminalArgs {
  std::string SessionID;
  static constexpr auto kArgFields = std::make_tuple(Arg("session_id", &killTerminalArgs::SessionID));
};

// stat follows symbolic links, so a link whose target is gone counts as missing. Only existence is
// answered, not whether the path can be run.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Matches the whole last component: "fish" and "/usr/bin/fish" both match the name fish,
// "/opt/myfish" does not, because the slash is part of the suffix.
bool EndsWithName(const std::string& path, std::string_view name) {
  return path == name || path.ends_with(fmt::format("/{}", name));
}


Error SessionNotFound(const std::string& id) { return Error(fmt::format("session not found: {}", id)); }

// The cast truncates toward zero, so 1999 microseconds give 1. The result is negative when to lies
// before from.
int64_t MillisSince(base::TimePoint from, base::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Runs inside the constructor's initializer, so the stored options hold a clock even when the
// caller passes none.
Options WithDefaultClock(Options options) {
  if (!options.clock) options.clock = base::RealClock();
  return options;
}

}  // namespace

bool isFishShell(const std::string& shell) { return EndsWithName(shell, "fish"); }

// With cat as pager, a command such as git log prints straight through instead of stopping for a
// key on the pseudo-terminal. The Bash variable goes to whatever is neither zsh nor fish, so
// /bin/sh gets it too.
std::vector<std::string> shellEnvironmentAdditions(const std::string& shell) {
  std::vector<std::string> add = {"PS1=",      "CI=true",   "TERM=xterm-256color", "GIT_PAGER=cat",
                                  "PAGER=cat", "LESS=FRX"};
  if (!EndsWithName(shell, "zsh") && !isFishShell(shell)) add.push_back("BASH_SILENCE_DEPRECATION_WARNING=1");
  return add;
}

Tool::Tool(std::string root, Options options)
    : options_(WithDefaultClock(std::move(options))), root_(std::move(root)) {}

// Close comes first because it kills the processes that the session threads follow; joining before
// that could wait for as long as a command runs. The last reference may be the one a session
// thread holds, so this can run on one of those threads, and a thread cannot join itself.
Tool::~Tool() {
  Close();
  joinFinishedSessions(/*all=*/true);
}

std::shared_ptr<Tool> New(std::string root, Options options) {
  // The session threads hold the tool itself (held), the callers this
  // handle; the handle's last copy ends every session, and the threads,
  // ending, let the tool go.
  auto held = std::make_shared<Tool>(std::move(root), std::move(options));
  // Read before held moves into the deleter, since the order in which the arguments below are
  // evaluated is not fixed.
  Tool* tool = held.get();
  // This makes a second control block over the same object. weak_from_this already refers to the
  // one behind held and stays with it, so the references taken by session threads do not count as
  // copies of this handle. If they did, a running session would keep the handle alive and its
  // Close would not come.
  return std::shared_ptr<Tool>(tool, [held = std::move(held)](Tool* t) mutable {
    t->Close();
    held.reset();
  });
}

void Tool::SetRoot(std::string root) {
  std::unique_lock lock(mu_);
  root_ = std::move(root);
}

// A shell given as blanks only becomes empty here, which getDefaultShell reads as no preference.
void Tool::SetPreferredShell(std::string shell) {
  std::unique_lock lock(mu_);
  preferredShell_ = base::TrimSpace(shell);
}

void Tool::SetContext(base::Context ctx) {
  std::unique_lock lock(ctxMu_);
  ctx_ = std::move(ctx);
}

base::Context Tool::currentContext() const {
  std::shared_lock lock(ctxMu_);
  return ctx_;
}

// An empty function is stored as a null pointer, so users test only the pointer. They copy it
// under the lock and can call it after unlocking; a callback replaced meanwhile lives until the
// last such copy is dropped.
void Tool::SetNudgeCallback(std::function<void(std::string)> callback) {
  auto stored = callback ? std::make_shared<const std::function<void(std::string)>>(std::move(callback))
                         : nullptr;
  std::unique_lock lock(mu_);
  nudgeCallback_ = std::move(stored);
}

std::shared_ptr<const std::function<void(std::string)>> Tool::nudgeCallback() const {
  std::shared_lock lock(mu_);
  return nudgeCallback_;
}

void Tool::SetNudgeInterruptProvider(std::shared_ptr<NudgeInterruptProvider> provider) {
  std::unique_lock lock(mu_);
  nudgeInterrupt_ = std::move(provider);
}

// Takes effect at the next streamCallback() read. A thread already inside the old callback
// finishes with it, since its own copy of the pointer keeps the function alive.
void Tool::SetStreamCallback(StreamCallback callback) {
  auto stored = callback ? std::make_shared<const StreamCallback>(std::move(callback)) : nullptr;
  std::lock_guard lock(streamMu_);
  streamCallback_ = std::move(stored);
}

std::shared_ptr<const StreamCallback> Tool::streamCallback() const {
  std::lock_guard lock(streamMu_);
  return streamCallback_;
}

// The callback runs without streamMu_ held, so it may itself replace the callback without a
// deadlock. An exception that escaped on a session thread would end the whole program, hence the
// catch of everything.
void Tool::safeStreamCallback(const ToolStreamEvent& ev) const {
  auto cb = streamCallback();
  if (!cb) return;
  try {
    (*cb)(ev);
  } catch (...) {
    // A window that cannot take an event must not stop the session's output.
  }
}

// Tries the preferred shell, then SHELL, then /bin/bash. A preferred path that does not exist is
// passed over without an error, and the last choice is returned unchecked, so a missing one shows
// up as a failed start.
std::string Tool::getDefaultShell() const {
  std::string preferred;
  {
    std::shared_lock lock(mu_);
    preferred = preferredShell_;
  }
  if (!preferred.empty() && PathExists(preferred)) return preferred;
  const char* env = std::getenv("SHELL");
  if (env != nullptr && *env != '\0' && PathExists(env)) return env;
  return "/bin/bash";
}

// The counter only moves up here, so a killed session's id is not handed out again.
// execStartTerminal takes the id before it spawns, so a failed start uses one up as well.
std::string Tool::generateSessionID() {
  std::unique_lock lock(mu_);
  return fmt::format("term_{}", nextSessionID_++);
}

// The returned pointer keeps the Session alive for the caller even if a kill takes it out of the
// map right afterwards.
std::shared_ptr<Session> Tool::lookupSession(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Holds the current names and their older-style aliases alike. It has to agree with the
// comparisons in ExecWithContext and DeclaredEffects: a name added in just one place is either
// denied here or answered there as unknown.
bool Tool::Has(const std::string& name) {
  static const char* const kNames[] = {"shell",         "start_terminal", "shell_tty_input",
                                       "shell_input",   "send_terminal_input", "shell_read",
                                       "read_terminal", "shell_kill",     "kill_terminal",
                                       "wait"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// Has filters first, so the closing None stands for known tools (reading, killing, waiting), while
// an unknown name gives nullopt.
std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  if (name == "shell" || name == "start_terminal") return ToolEffects::Commands();
  if (name == "shell_tty_input" || name == "shell_input" || name == "send_terminal_input") return ToolEffects::Terminals();
  return ToolEffects::None();
}

Result<Json> Tool::Exec(const std::string& name, Json args) {
  return ExecWithContext(currentContext(), name, std::move(args));
}

Result<Json> Tool::ExecWithContext(const base::Context& callCtx, const std::string& name, Json args) {
  if (name == "shell" || name == "start_terminal") {
    // The git wait takes a pointer to the context and callCtx is const, so it works on a copy; the
    // same copy then goes on to the session.
    base::Context ctx = callCtx;
    std::string root;
    {
      std::shared_lock lock(mu_);
      root = root_;
    }
    // Runs on a copy of the root with mu_ released, because it can last up to gitTimeout and would
    // otherwise block every setter and lookup. It comes before execStartTerminal, so a checkout
    // that does not finish leaves no session and no used id.
    if (auto r = WaitForWorkspaceGitReady(&ctx, root, {options_.gitPoll, options_.gitTimeout}); !r) {
      return Fail(r.error());
    }
    return execStartTerminal(args, ctx);
  }
  if (name == "shell_tty_input" || name == "shell_input" || name == "send_terminal_input") {
    return execSendTerminalInput(args);
  }
  if (name == "shell_read" || name == "read_terminal") return execReadTerminal(args);
  if (name == "shell_kill" || name == "kill_terminal") return execKillTerminal(args);
  if (name == "wait") return execWait(args, callCtx);
  return Fail("unknown tool: {}", name);
}

// Spawns the shell on a pseudo-terminal, enters the session in the map, then gives it two threads:
// a supervisor and a pump that collects and streams the output. A background call returns at once;
// a foreground call blocks in waitForegroundSession and turns its outcome into the result.
Result<Json> Tool::execStartTerminal(const Json& args, const base::Context& ctx) {
  startTerminalArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
  // Checked after the git wait, so a call cancelled during it starts no process.
  if (auto err = ctx.Err()) return Fail(*err);

  std::string shell = getDefaultShell();
  std::string id = generateSessionID();

  SpawnSpec spec;
  spec.path = base::LookPath(shell).value_or(shell);  // found nowhere: the spawn names it
  // Either way the shell is a login shell and the command is a single argument, so its quotes and
  // newlines reach the shell unchanged.
  if (isFishShell(shell)) {
    spec.args = {"-l", "-c", a.Command};
  } else {
    spec.args = {"-lc", a.Command};
  }
  {
    std::shared_lock lock(mu_);
    spec.dir = root_;
  }
  spec.env = base::ChildEnvironment(shellEnvironmentAdditions(shell));
  auto started = StartOnPty(spec);
  if (!started) {
    return Fail(Error::Wrapped("failed to start command: " + started.error().Message(), started.error()));
  }

  // Only sessions whose two threads have finished are taken here, so the joins are short. Doing it
  // at each start keeps a long-lived tool from piling up ended threads.
  joinFinishedSessions(/*all=*/false);
  auto s = std::make_shared<Session>(id, a.Command, now());
  s->cmd = started->process;
  s->pty = started->pty;
  {
    std::unique_lock lock(mu_);
    // Entered only once cmd and pty are set, so a lookup from another thread does not meet a
    // half-built session.
    sessions_[id] = s;
  }
  // Each thread keeps the tool for its own life (none when the tool is not
  // shared, as in some tests: its destructor joins them then).
  s->supervisorThread = std::thread([keep = weak_from_this().lock(), this, s, ctx]() mutable {
    superviseSession(std::move(s), std::move(ctx));
    // Dropped after the last use of this, since it may be the last reference and destroy the tool
    // right here.
    keep.reset();
  });
  // Sent before the pump starts, so the label goes ahead of the output the pump streams.
  if (auto cb = streamCallback()) {
    ToolStreamEvent ev;
    ev.Type = kStreamEventTerminalLabel;
    ev.TerminalStreamID = id;
    ev.TerminalLabel = a.Command;
    (*cb)(ev);
  }
  s->pumpThread = std::thread([keep = weak_from_this().lock(), this, s, pty = started->pty,
                               proc = started->process]() mutable {
    collectOutputWithStreaming(std::move(s), std::move(pty), std::move(proc));
    keep.reset();
  });
  {
    // The session joins this list only after both thread members are assigned, because
    // joinFinishedSessions touches them under the same mutex.
    std::lock_guard lock(lifeMu_);
    started_.push_back(s);
  }

  if (a.RunInBackground) {
    Json result = Json::object();
    result["session_id"] = id;
    result["message"] = "Command started in background";
    result["is_completed"] = false;
    appendTerminalSessionStatus(result, *s, {});
    return result;
  }
  foregroundWaitResult r = waitForegroundSession(s);
  return foregroundResult(*s, r);
}

// Completion is tested first and wins over the other outcomes. What remains is a command waiting
// for terminal input, or one still running when the foreground wait gave up, whose result also
// carries the yield time in seconds (1500 ms becomes 1.5).
Json Tool::foregroundResult(const Session& s, const foregroundWaitResult& r) const {
  Json result;
  if (r.completed) {
    result = Json::object();
    result["session_id"] = s.ID;
    result["output"] = r.output;
    appendExitStatus(result, r.exitCode, r.termSignal);
    result["is_completed"] = true;
    appendTerminalSessionStatus(result, s, {});
  } else if (r.requiresTTYInput) {
    result = terminalWaitToolResult(s.ID, r.output, r.waitStatus);
    appendTerminalSessionStatus(result, s, r.waitStatus);
  } else {
    double yieldSeconds = std::chrono::duration<double>(options_.foregroundYield).count();
    result = runningYieldToolResult(s.ID, s.command, r.output, yieldSeconds, r.interruptReason);
    appendTerminalSessionStatus(result, s, {});
  }
  return result;
}

Result<Json> Tool::execSendTerminalInput(const Json& args) {
  sendTerminalInputArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
  // The two flags mean the same and together still add one newline: input "go" with both set
  // writes "go\n", 3 bytes. Empty input with either flag sends a bare newline.
  bool enter = a.SendEnter || a.AppendNewline;
  bool inputWasEmpty = a.Input.empty();
  if (inputWasEmpty && !enter) return Fail("nothing to send: provide input or set send_enter=true");
  std::string input = a.Input;
  if (enter) input += "\n";

  auto s = lookupSession(a.SessionID);
  if (!s) return Fail(SessionNotFound(a.SessionID));
  std::shared_ptr<PtyMaster> pty;
  {
    std::lock_guard lock(s->mu);
    if (s->completed) return Fail("session already completed: {}", a.SessionID);
    // Copied so that the write below runs without s->mu; a write that blocks on a full terminal
    // would otherwise hold up everyone who needs the session's state.
    pty = s->pty;
  }
  if (!pty) return Fail("write /dev/ptmx: file already closed");
  auto written = pty->Write(input);
  if (!written) return Fail(written.error());
  // Reached only after a successful write, so a failed one does not count as activity.
  noteInputActivity(*s, now());

  Json result = Json::object();
  result["session_id"] = a.SessionID;
  result["bytes_written"] = *written;
  result["append_newline"] = enter;
  result["send_enter"] = enter;
  result["is_completed"] = false;
  result["input_was_empty"] = inputWasEmpty;
  return result;
}

Result<Json> Tool::execReadTerminal(const Json& args) {
  readTerminalArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
  auto s = lookupSession(a.SessionID);
  if (!s) return Fail(SessionNotFound(a.SessionID));

  // Comes before the lock below because it takes s->mu itself. The session may complete between
  // the two, so the end of this method asks completed again before it reports a wait.
  terminalWaitStatus status = terminalWaitStatusAfterIdle(*s, options_.probeQuiet);
  std::string output;
  bool completed;
  int exitCode;
  int signal;
  {
    std::lock_guard lock(s->mu);
    output = s->output;
    completed = s->completed;
    exitCode = s->exitCode;
    signal = s->termSignal;
  }
  auto window = selectTerminalOutputWindow(output, a.TailLines);
  if (!window) return Fail(window.error());

  Json result = Json::object();
  result["session_id"] = a.SessionID;
  result["output"] = window->output;
  result["is_completed"] = completed;
  result["total_lines"] = window->totalLines;
  result["returned_lines"] = window->returnedLines;
  // With 50 lines in total and 20 returned this is true. The window counts as reaching the last
  // line, so has_more_after is fixed at false.
  result["has_more_before"] = window->totalLines > window->returnedLines;
  result["has_more_after"] = false;
  if (window->returnedLines > 0) {
    result["line_start"] = window->lineStart;
    result["line_end"] = window->lineEnd;
  }
  result["tail_lines"] = window->tailLines;
  appendTerminalSessionStatus(result, *s, status);
  if (completed) appendExitStatus(result, exitCode, signal);
  if (!completed && status.Active()) {
    appendTerminalWaitStatus(result, status);
    // Set after appendTerminalSessionStatus, so it replaces a message that step may have put in.
    result["message"] = formatTerminalWaitToolMessage(a.SessionID, status);
  }
  return result;
}

// Both callers take the session out of sessions_ under mu_ first, so a kill and a Close running
// together cannot both release it. Call it without s.mu held, since it locks that itself.
void Tool::releaseSession(Session& s) {
  std::shared_ptr<ChildProcess> proc;
  {
    std::lock_guard lock(s.mu);
    // From here no respawn starts a shell in it.
    s.removed = true;
    proc = s.cmd;
  }
  // The group is killed before the terminal closes: closing it hangs up the
  // shell, the pump may then reap it, and a reaped leader's group is no
  // longer signalled, so a member that ignores the hang-up (nohup) would
  // outlive the session.
  if (proc) proc->SignalGroup(SIGKILL);
  closeSessionPTY(s);
  // Fired before reaping: the pump reaps instead when it learns of the exit
  // only after this point (see collectOutputWithStreaming).
  s.released.Fire();
  if (proc) proc->ReapIfExited();
}

Result<Json> Tool::execKillTerminal(const Json& args) {
  killTerminalArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
  std::shared_ptr<Session> s;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(a.SessionID);
    if (it == sessions_.end()) return Fail(SessionNotFound(a.SessionID));
    // Moved out and erased under one exclusive lock, so a second kill of the same id fails with
    // "session not found".
    s = std::move(it->second);
    sessions_.erase(it);
  }
  // 137 is 128 plus 9, the shell convention for a death by SIGKILL. A session that had already
  // ended reports its own code instead, for example 2 after "exit 2".
  int exitCode = 137;
  {
    std::lock_guard lock(s->mu);
    if (s->completed) exitCode = s->exitCode;
  }
  releaseSession(*s);
  Json result = Json::object();
  result["session_id"] = a.SessionID;
  result["killed"] = true;
  result["exit_code"] = exitCode;
  return result;
}

// Swapping the map out lets the slow work run without mu_. A second Close finds an empty map and
// does nothing, which matters because the handle from New closes the tool and the destructor does
// so again.
void Tool::Close() {
  std::unordered_map<std::string, std::shared_ptr<Session>> taken;
  {
    std::unique_lock lock(mu_);
    taken.swap(sessions_);
  }
  for (auto& [id, s] : taken) releaseSession(*s);
  // The tool's end is the end of what its sessions ran: whoever closes it
  // (a run that ended, the program quitting) finds those processes gone,
  // not still on their way out. A process the kernel cannot end (stuck in
  // a device's wait) does not hold the close for long.
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  // All groups were killed in the loop above, so the processes end side by side while this one
  // waits. The deadline is shared: if the first takes 4 of the 10 seconds, 6 are left for the
  // rest, and once it has passed the wait is zero, not negative.
  for (auto& [id, s] : taken) {
    std::shared_ptr<ChildProcess> proc;
    {
      std::lock_guard lock(s->mu);
      proc = s->cmd;
    }
    if (proc) proc->WaitGone(std::max<base::Duration>(base::Duration::zero(), deadline - std::chrono::steady_clock::now()));
  }
}

// With all false, joins only threads known to have finished. With all true it joins without
// asking, so the sessions must have been killed before, as the destructor does.
void Tool::joinFinishedSessions(bool all) {
  std::lock_guard lock(lifeMu_);
  std::erase_if(started_, [&](const std::shared_ptr<Session>& s) {
    if (!all && !(s->pumpFinished.Fired() && s->supervisorFinished.Fired())) return false;
    joinOrDetach(s->pumpThread);
    joinOrDetach(s->supervisorThread);
    return true;
  });
  std::erase_if(respawnPumps_, [&](respawnPump& p) {
    if (!all && !p.finished->load(std::memory_order_acquire)) return false;
    joinOrDetach(p.thread);
    return true;
  });
}

// Clears the status when the session is completed, has printed nothing yet, or printed less than
// quiet ago: with quiet at 500 ms, output 300 ms old skips the probe. The probe itself runs
// without s.mu, so completed is asked again before its answer is stored.
terminalWaitStatus Tool::terminalWaitStatusAfterIdle(Session& s, base::Duration quiet) {
  pid_t pid;
  std::shared_ptr<PtyMaster> pty;
  {
    std::lock_guard lock(s.mu);
    if (s.completed || s.lastOutput == base::TimePoint{} || now() - s.lastOutput < quiet) {
      s.waitStatus = {};
      return {};
    }
    pid = liveProcessIDLocked(s);
    pty = s.pty;
  }
  terminalWaitStatus detected = detectTerminalWaitStatus(pid, pty.get());
  std::lock_guard lock(s.mu);
  if (s.completed) {
    s.waitStatus = {};
  } else {
    s.waitStatus = std::move(detected);
  }
  return s.waitStatus;
}

void Tool::appendTerminalSessionStatus(Json& result, const Session& s,
                                       const terminalWaitStatus& status) const {
  terminalSessionSnapshot snap = captureTerminalSessionSnapshot(s);
  // Read once, so runtime_ms and idle_ms are measured against the same instant.
  base::TimePoint t = now();
  result["is_running"] = !snap.completed;
  // Stays empty for a session without output; idle_ms and last_output_at are then left out of the
  // result.
  std::optional<int64_t> idleMs;
  if (snap.startedAt != base::TimePoint{}) {
    result["started_at"] = base::FormatRFC3339Nano(snap.startedAt, /*utc=*/true);
    result["runtime_ms"] = MillisSince(snap.startedAt, t);
  }
  if (snap.lastOutput != base::TimePoint{}) {
    result["last_output_at"] = base::FormatRFC3339Nano(snap.lastOutput, /*utc=*/true);
    idleMs = MillisSince(snap.lastOutput, t);
    result["idle_ms"] = *idleMs;
  }
  if (snap.processState) result["process_state"] = *snap.processState;
  if (snap.cpuTimeMS) result["cpu_time_ms"] = *snap.cpuTimeMS;
  int64_t quietMs = std::chrono::duration_cast<std::chrono::milliseconds>(options_.quietAfter).count();
  std::string execStatus = terminalExecutionStatus(snap.completed, status, idleMs, quietMs);
  result["status"] = execStatus;
  if (execStatus == "quiet") {
    result["is_quiet"] = true;
    // Fills in a message only when there is none, it is not a string or it is blank, so "Command
    // started in background" stays. Callers must therefore set their own message and session_id
    // before this call, or replace the message afterwards.
    auto msg = result.find("message");
    bool blank = msg == result.end() || !msg->is_string() ||
                 base::TrimSpace(msg->get_ref<const std::string&>()).empty();
    if (blank) {
      std::string id;
      if (auto sid = result.find("session_id"); sid != result.end() && sid->is_string()) {
        id = sid->get<std::string>();
      }
      result["message"] = quietTerminalStatusMessage(id, *idleMs, snap.processState, snap.cpuTimeMS);
    }
  }
}

}  // namespace vorlan::tools::terminal
