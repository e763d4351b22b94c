// One shell session: a command on its own PTY, its output buffer and its
// state, shared by the tool's calls, the session's pump and its supervisor.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "tools/terminal/event.h"
#include "tools/terminal/pty_process.h"
#include "tools/terminal/wait_status.h"

namespace vorlan::tools::terminal {

inline constexpr size_t kMaxSessionOutput = 2 * 1024 * 1024;
inline constexpr std::string_view kTruncationMarker =
    "\n[...output truncated: a shell session keeps at most 2 MiB of its output, the start and the newest part...]\n";

struct Session {
  Session(std::string id, std::string command, base::TimePoint now)
      : ID(std::move(id)), command(std::move(command)), startedAt(now), lastOutput(now) {}
  ~Session();

  const std::string ID;
  const std::string command;

  // Guards every field below up to the events. Never held while calling out
  // (callbacks, /proc reads, PTY writes).
  mutable std::mutex mu;
  std::shared_ptr<ChildProcess> cmd;
  std::shared_ptr<PtyMaster> pty;  // null once closed
  std::string output;
  base::TimePoint startedAt;   // epoch when unset
  base::TimePoint lastOutput;  // epoch when unset
  bool completed = false;
  int exitCode = 0;  // valid once completed
  int termSignal = 0;  // the signal that ended the process, 0 for none; valid once completed
  bool stallNudgeSent = false;
  terminalWaitStatus waitStatus;
  bool removed = false;  // out of the tool's table (shell_kill, Close)

  // Fires at completion, under mu; a respawn rearms it, so a waiter waits
  // for the revived shell. Many may wait on it.
  Event completedCh;
  // Fires when the output pump has returned.
  Event pumpFinished;
  // Fires when the session leaves the tool (shell_kill, Close): its group has
  // been killed and nobody reads it by id any more.
  Event released;
  // Fires when the supervisor thread has returned.
  Event supervisorFinished;

  // The session's two threads; joined by the tool, never by themselves.
  std::thread pumpThread;
  std::thread supervisorThread;

  // Orders the panel's writes and the respawn each may start; taken before
  // mu, and held while a write blocks on a full PTY (mu is not).
  std::mutex writeMu;
};

// Appends chunk to the buffer under the 2 MiB cap: an append that would pass
// the cap first drops the oldest three quarters and puts the marker after
// the kept text. Caller holds s.mu.
void appendSessionOutputLocked(Session& s, std::string_view chunk);
void appendSessionOutput(Session& s, std::string_view chunk);

// Output, or input written by the model: a new quiet period begins.
void noteOutputActivity(Session& s, base::TimePoint now);
inline void noteInputActivity(Session& s, base::TimePoint now) { noteOutputActivity(s, now); }

void markSessionCompleted(Session& s, int exitCode);
// Completes the session only while proc is still its process, so the pump
// of an earlier shell never completes a respawned one; the signal that
// ended proc, if any, is kept beside the exit code. Caller holds s.mu.
void markSessionCompletedIfCurrentLocked(Session& s, const ChildProcess* proc, int exitCode);

// Hangs up the session's PTY: the session forgets it and its pump is woken to
// let go of it, which closes the descriptor.
void closeSessionPTY(Session& s);
// Hangs up pty, and forgets it when it is still the session's: a respawned
// session's newer PTY stays.
void closeSessionPTYIfCurrent(Session& s, const std::weak_ptr<PtyMaster>& pty);

// The process id to read /proc for: 0 once the process has ended (its entry
// is only a zombie kept for the group id) or when there is none. Caller holds
// s.mu.
pid_t liveProcessIDLocked(const Session& s);

struct terminalSessionSnapshot {
  base::TimePoint startedAt;
  base::TimePoint lastOutput;
  bool completed = false;
  pid_t pid = 0;
  std::optional<std::string> processState;
  std::optional<int64_t> cpuTimeMS;
};
terminalSessionSnapshot captureTerminalSessionSnapshot(const Session& s);

// Joins t, or detaches it when the calling thread is t itself (the last
// reference to a session can go on one of its own threads).
inline void joinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace vorlan::tools::terminal
