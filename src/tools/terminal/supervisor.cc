// A session's supervisor thread: the stall and terminal-input monitors, and
// the watcher that stops the session when its call's context is cancelled.
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>

#include "tools/terminal/nudge.h"
#include "tools/terminal/terminal.h"

namespace vorlan::tools::terminal {

void Tool::superviseSession(std::shared_ptr<Session> s, base::Context ctx) {
  using Steady = std::chrono::steady_clock;
  std::shared_ptr<ChildProcess> proc;
  {
    std::lock_guard lock(s->mu);
    proc = s->cmd;
  }
  Steady::time_point nextTick = Steady::now() + options_.monitorTick;
  bool monitoring = true;
  bool cancelled = false;
  std::optional<Steady::time_point> killAt;

  for (;;) {
    // A released session's group has had its SIGKILL already.
    if (s->released.Fired()) break;
    bool pumpDone = s->pumpFinished.Fired();
    if (pumpDone && !killAt) break;
    Steady::time_point t = Steady::now();
    if (killAt && t >= *killAt) {
      // Whatever of the group ignored SIGINT and the hang-up.
      if (proc) proc->SignalGroup(SIGKILL);
      killAt.reset();
      continue;
    }
    if (monitoring && !pumpDone && t >= nextTick) {
      monitoring = monitorStalledTerminalTick(*s) && monitorTTYInputWaitTick(*s);
      nextTick += options_.monitorTick;
      if (nextTick <= t) nextTick = t + options_.monitorTick;
      continue;
    }

    std::optional<Steady::time_point> wake = killAt;
    if (monitoring && !pumpDone && (!wake || nextTick < *wake)) wake = nextTick;
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {s->released.Fd(), POLLIN, 0};
    if (!pumpDone) fds[n++] = {s->pumpFinished.Fd(), POLLIN, 0};
    if (!cancelled) fds[n++] = {ctx.DoneFd(), POLLIN, 0};
    int timeout = wake ? PollTimeoutMs(*wake - Steady::now()) : -1;
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      // Should not happen; do not spin.
      s->released.WaitFor(options_.monitorTick);
    }

    if (!cancelled && ctx.IsDone()) {
      cancelled = true;
      // Checked and taken in one section: once completed, the panel may
      // respawn the session, and its new shell is not this call's.
      std::shared_ptr<PtyMaster> pty;
      bool completed;
      {
        std::lock_guard lock(s->mu);
        completed = s->completed;
        if (!completed) pty = std::move(s->pty);
      }
      if (!completed) {
        if (proc) proc->SignalGroup(SIGINT);
        if (pty) pty->Close();
        killAt = Steady::now() + options_.killGrace;
      }
    }
  }
  s->supervisorFinished.Fire();
}

bool Tool::monitorStalledTerminalTick(Session& s) {
  std::string output;
  {
    std::lock_guard lock(s.mu);
    if (s.completed) return false;
    if (s.lastOutput == base::TimePoint{} || s.stallNudgeSent ||
        now() - s.lastOutput < options_.stallAfter) {
      return true;
    }
    output = s.output;
    s.stallNudgeSent = true;
  }
  if (auto cb = nudgeCallback()) (*cb)(formatTerminalStallNudge(s.ID, s.command, output));
  return true;
}

bool Tool::monitorTTYInputWaitTick(Session& s) {
  {
    std::lock_guard lock(s.mu);
    if (s.completed) {
      s.waitStatus = {};
      return false;
    }
    if (s.stallNudgeSent) return true;
  }
  terminalWaitStatus status = terminalWaitStatusAfterIdle(s, options_.probeQuiet);
  if (!status.Active()) return true;
  std::string output;
  {
    std::lock_guard lock(s.mu);
    if (s.completed || s.stallNudgeSent) return true;
    output = s.output;
    s.stallNudgeSent = true;
  }
  if (auto cb = nudgeCallback()) (*cb)(formatTerminalTTYInputNudge(s.ID, s.command, output, status));
  return true;
}

}  // namespace vorlan::tools::terminal
