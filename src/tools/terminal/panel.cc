// The desktop terminal panel's operations: the whole buffer, raw writes that
// revive a finished session as an interactive shell, and resizing.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/child_env.h"
#include "base/look_path.h"
#include "tools/strip_ansi.h"
#include "tools/terminal/terminal.h"

namespace vorlan::tools::terminal {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr size_t kRespawnReadSize = 4096;

Error PanelSessionNotFound(const std::string& id) { return Error(fmt::format("session not found: {}", id)); }

}  // namespace

Result<TerminalOutput> Tool::ReadFromTerminal(const std::string& sessionID) {
  auto s = lookupSession(sessionID);
  if (!s) return Fail(PanelSessionNotFound(sessionID));
  TerminalOutput out;
  std::lock_guard lock(s->mu);
  out.output = s->output;
  out.completed = s->completed;
  out.exitCode = s->exitCode;
  return out;
}

Result<void> Tool::WriteToTerminal(const std::string& sessionID, const std::string& bytes) {
  auto s = lookupSession(sessionID);
  if (!s) return Fail(PanelSessionNotFound(sessionID));
  // The write lock keeps writes (and the respawn one of them starts) in
  // order; the session lock is not held while the bytes go in, so the pump
  // can append the echo of a paste larger than the PTY's input queue.
  std::lock_guard writeLock(s->writeMu);
  if (auto r = respawnSession(s); !r) {
    return Fail(Error::Wrapped("failed to respawn shell: " + r.error().Message(), r.error()));
  }
  std::shared_ptr<PtyMaster> pty;
  {
    std::lock_guard lock(s->mu);
    pty = s->pty;
  }
  // A kill or a cancellation since has hung the PTY up: its error, as a
  // write on the closed terminal would give.
  if (!pty) return Fail(Error("write /dev/ptmx: file already closed"));
  auto written = pty->Write(bytes);
  if (!written) return Fail(written.error());
  return base::Ok();
}

Result<void> Tool::ResizeTerminal(const std::string& sessionID, int cols, int rows) {
  auto s = lookupSession(sessionID);
  if (!s) return Fail(PanelSessionNotFound(sessionID));
  cols = std::clamp(cols, 2, 1000);
  rows = std::clamp(rows, 1, 1000);
  std::lock_guard lock(s->mu);
  if (!s->pty) return Fail(Error("ioctl /dev/ptmx: file already closed"));
  return s->pty->SetSize(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
}

Result<void> Tool::respawnSession(const std::shared_ptr<Session>& s) {
  // Read before the session lock: the tool's lock is never taken under it.
  std::string shell = getDefaultShell();
  SpawnSpec spec;
  // A shell found nowhere is started by its name: the spawn's error then
  // names it.
  spec.path = base::LookPath(shell).value_or(shell);
  if (isFishShell(shell)) {
    spec.args = {"--interactive", "--login"};
  } else {
    spec.args = {"-i"};
  }
  {
    std::shared_lock lock(mu_);
    spec.dir = root_;
  }
  spec.env = base::ChildEnvironment(shellEnvironmentAdditions(shell));
  spec.rows = 24;
  spec.cols = 80;

  std::thread pump;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(s->mu);
    if (!s->completed) return base::Ok();
    // shell_kill or Close took it out of the table since the lookup; a shell
    // started now would belong to nobody.
    if (s->removed) return Fail(PanelSessionNotFound(s->ID));
    if (s->pty) {
      s->pty->Close();
      s->pty.reset();
    }
    auto started = StartOnPty(spec);
    if (!started) {
      return Fail(Error::Wrapped("failed to start shell: " + started.error().Message(), started.error()));
    }
    (void)started->pty->SetSize(24, 80);
    // The shell draws its first prompt before input reaches it.
    std::this_thread::sleep_for(options_.respawnSettle);
    s->cmd = started->process;
    s->pty = started->pty;
    s->completed = false;
    s->exitCode = 0;
    s->termSignal = 0;
    s->waitStatus = {};
    s->completedCh.Rearm();
    pump = std::thread([this, owner = weak_from_this(), s, finished, proc = started->process,
                        pty = started->pty]() mutable {
      collectOutputForRespawnedSession(std::move(owner), std::move(s), std::move(proc), std::move(pty));
      // Last: the tool joins this thread once it is marked finished.
      finished->store(true, std::memory_order_release);
    });
  }
  std::lock_guard life(lifeMu_);
  respawnPumps_.push_back({s, std::move(pump), std::move(finished)});
  return base::Ok();
}

void Tool::collectOutputForRespawnedSession(std::weak_ptr<Tool> owner, std::shared_ptr<Session> s,
                                            std::shared_ptr<ChildProcess> proc, std::shared_ptr<PtyMaster> pty) {
  // The tool for one use, or null once its owner let it go.
  const bool owned = !owner.expired();
  auto tool = [&]() -> std::shared_ptr<Tool> {
    if (!owned) return std::shared_ptr<Tool>(std::shared_ptr<Tool>(), this);
    return owner.lock();
  };
  char buf[kRespawnReadSize];
  for (;;) {
    pollfd fds[2] = {{pty->Fd(), POLLIN, 0}, {pty->ClosedEvent().Fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pty->Closed()) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(pty->Fd(), buf, sizeof buf);
    // The descriptor is non-blocking (see PtyMaster); a read after POLLIN
    // that finds nothing just polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    {
      std::lock_guard lock(s->mu);
      if (s->cmd == proc) appendSessionOutputLocked(*s, chunk);
    }
    auto self = tool();
    if (!self) return;
    noteOutputActivity(*s, self->now());
    // Interactive echo goes out at once, one event per read.
    ToolStreamEvent ev;
    ev.Type = kStreamEventTerminalAppend;
    ev.TerminalStreamID = s->ID;
    ev.TerminalOutput = StripANSI(chunk);
    self->safeStreamCallback(ev);
  }

  std::weak_ptr<PtyMaster> mine = pty;
  pty.reset();
  auto code = proc->WaitExit();
  int exitCode = code ? *code : 1;
  {
    std::lock_guard lock(s->mu);
    markSessionCompletedIfCurrentLocked(*s, proc.get(), exitCode);
  }
  ToolStreamEvent summary;
  summary.Type = kStreamEventTerminalSummary;
  summary.TerminalStreamID = s->ID;
  summary.TerminalExitCode = exitCode;
  if (auto self = tool()) self->safeStreamCallback(summary);
  closeSessionPTYIfCurrent(*s, mine);
  if (s->released.Fired()) proc->ReapIfExited();
  else proc->ReapIfAlone();
}

}  // namespace vorlan::tools::terminal
