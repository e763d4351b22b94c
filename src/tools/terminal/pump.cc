// The output pump: drains a session's PTY into its buffer, streams it to the
// window in batches and completes the session when the output ends.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tools/terminal/terminal.h"

namespace vorlan::tools::terminal {
namespace {

constexpr size_t kReadSize = 4096;
constexpr size_t kStreamBatchBytes = 16384;

}  // namespace

void Tool::collectOutputWithStreaming(std::shared_ptr<Session> s, std::shared_ptr<PtyMaster> pty,
                                      std::shared_ptr<ChildProcess> proc) {
  using Steady = std::chrono::steady_clock;
  std::string pending;
  Steady::time_point lastFlush = Steady::now();
  auto flush = [&](bool forced) {
    if (pending.empty()) return;
    Steady::time_point t = Steady::now();
    if (!forced && t - lastFlush < options_.streamFlush) return;
    if (auto cb = streamCallback()) {
      ToolStreamEvent ev;
      ev.Type = kStreamEventTerminalAppend;
      ev.TerminalStreamID = s->ID;
      ev.TerminalOutput = std::move(pending);
      (*cb)(ev);
    }
    pending.clear();
    lastFlush = t;
  };

  char buf[kReadSize];
  for (;;) {
    // The flush timer runs only while stream text waits, so a quiet session
    // sleeps here until the PTY speaks or is closed.
    int timeout = pending.empty() ? -1 : PollTimeoutMs(lastFlush + options_.streamFlush - Steady::now());
    pollfd fds[2] = {{pty->Fd(), POLLIN, 0}, {pty->ClosedEvent().Fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pty->Closed()) break;
    if (ready == 0) {
      flush(/*forced=*/true);
      continue;
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(pty->Fd(), buf, sizeof buf);
    // The descriptor is non-blocking (see PtyMaster); a read after POLLIN
    // that finds nothing just polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EIO once every holder of the far end has gone; 0 is not expected from
    // a PTY but ends the output all the same.
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    {
      std::lock_guard lock(s->mu);
      appendSessionOutputLocked(*s, chunk);
      s->lastOutput = now();
      s->stallNudgeSent = false;
      s->waitStatus = {};
    }
    if (streamCallback()) {
      pending.append(chunk);
      if (pending.size() >= kStreamBatchBytes) flush(/*forced=*/true);
      flush(/*forced=*/false);
    }
  }

  flush(/*forced=*/true);
  // A hang-up request (kill, cancellation) takes effect when the last hold
  // on the descriptor goes; ours must not wait for the process.
  std::weak_ptr<PtyMaster> mine = pty;
  pty.reset();
  auto code = proc->WaitExit();
  int exitCode = code ? *code : 1;
  {
    std::lock_guard lock(s->mu);
    markSessionCompletedIfCurrentLocked(*s, proc.get(), exitCode);
  }
  if (auto cb = streamCallback()) {
    ToolStreamEvent ev;
    ev.Type = kStreamEventTerminalSummary;
    ev.TerminalStreamID = s->ID;
    ev.TerminalExitCode = exitCode;
    (*cb)(ev);
  }
  // Only this shell's PTY: the panel may have respawned the session since.
  closeSessionPTYIfCurrent(*s, mine);
  // The exit is known now; when the session has already left the tool,
  // nothing will signal its group again, so its id can go. Otherwise it
  // goes too when nothing is left in the group to signal.
  if (s->released.Fired()) proc->ReapIfExited();
  else proc->ReapIfAlone();
  s->pumpFinished.Fire();
}

}  // namespace vorlan::tools::terminal
