#include "tools/terminal/session.h"

namespace vorlan::tools::terminal {

Session::~Session() {
  // The tool joins both threads before the last reference goes; this only
  // guards against a session dropped before its threads were started.
  joinOrDetach(pumpThread);
  joinOrDetach(supervisorThread);
}

void appendSessionOutputLocked(Session& s, std::string_view chunk) {
  if (chunk.empty()) return;
  if (s.output.size() + chunk.size() > kMaxSessionOutput) {
    size_t drop = s.output.size() * 3 / 4;
    s.output.erase(0, drop);
    s.output.append(kTruncationMarker);
  }
  s.output.append(chunk);
}

void appendSessionOutput(Session& s, std::string_view chunk) {
  std::lock_guard lock(s.mu);
  appendSessionOutputLocked(s, chunk);
}

void noteOutputActivity(Session& s, base::TimePoint now) {
  std::lock_guard lock(s.mu);
  s.lastOutput = now;
  s.stallNudgeSent = false;
  s.waitStatus = {};
}

namespace {
void markCompletedLocked(Session& s, int exitCode, int signal) {
  s.completed = true;
  s.exitCode = exitCode;
  s.termSignal = signal;
  s.waitStatus = {};
  // Under mu, so a respawn's rearm is never overtaken by this fire.
  s.completedCh.Fire();
}
}  // namespace

void markSessionCompleted(Session& s, int exitCode) {
  std::lock_guard lock(s.mu);
  markCompletedLocked(s, exitCode, 0);
}

void markSessionCompletedIfCurrentLocked(Session& s, const ChildProcess* proc, int exitCode) {
  if (s.cmd.get() == proc) markCompletedLocked(s, exitCode, proc ? proc->TermSignal().value_or(0) : 0);
}

void closeSessionPTY(Session& s) {
  std::shared_ptr<PtyMaster> pty;
  {
    std::lock_guard lock(s.mu);
    pty = std::move(s.pty);
  }
  if (pty) pty->Close();
}

void closeSessionPTYIfCurrent(Session& s, const std::weak_ptr<PtyMaster>& pty) {
  std::shared_ptr<PtyMaster> taken;
  {
    std::lock_guard lock(s.mu);
    // Compared by ownership, not address: a freed PTY's address may be the
    // respawned one's.
    if (s.pty && !s.pty.owner_before(pty) && !pty.owner_before(s.pty)) taken = std::move(s.pty);
  }
  if (!taken) taken = pty.lock();
  if (taken) taken->Close();
}

pid_t liveProcessIDLocked(const Session& s) {
  if (!s.cmd || s.cmd->ExitCode().has_value()) return 0;
  return s.cmd->Pid();
}

terminalSessionSnapshot captureTerminalSessionSnapshot(const Session& s) {
  terminalSessionSnapshot snap;
  {
    std::lock_guard lock(s.mu);
    snap.startedAt = s.startedAt;
    snap.lastOutput = s.lastOutput;
    snap.completed = s.completed;
    snap.pid = liveProcessIDLocked(s);
  }
  if (snap.pid > 0) {
    ProcessInfo info = readTerminalProcessInfo(snap.pid);
    snap.processState = std::move(info.state);
    snap.cpuTimeMS = info.cpuTimeMS;
  }
  return snap;
}

}  // namespace vorlan::tools::terminal
