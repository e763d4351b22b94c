// The swarm debug log: an opt-in trace file, one per process, in which the
// swarm machinery (sub-agent manager, wiring, factory, check-ins, QA) writes
// one time-stamped, indented line per decision.
//
// The switch is read once, at the first use: VOR2_SWARM_DEBUG trimmed, as a
// Go boolean, else "1", "yes" or "on" in any case. The file is
// /tmp/vor2-swarm-debug-<id>.log, the id being VORLAN_SESSION_ID (or the pid)
// made safe for a file name. It is opened without following a link, created
// 0600, and used only when it is a regular file of this user that nobody
// else may read or write; otherwise the log stays off, silently. Once on, it
// also makes the folder vor2-swarm-tui-<id> (0700) for screen snapshots in
// the user's private folder /tmp/vorlan-<uid> (base/private_dir.h); nothing
// writes there yet.
//
// Threads: every function may be called from any thread; each line is one
// write under one process-wide lock, so lines never mix.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace vorlan::swarmlog {

// Runs the switch once per process; callers that arrive meanwhile wait for
// it, later calls return at once. Every other function here runs it first.
void swarmDebugInit();
// Decides the switch on first call; the same answer ever after.
bool Enabled();
// "<RFC 3339 local time> [<category>] <two spaces per depth><message>\n".
void Write(std::string_view category, int depth, std::string_view message);

template <typename... Args>
void Debugf(std::string_view category, int depth, fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled()) return;
  Write(category, depth, fmt::format(format, std::forward<Args>(args)...));
}

// ASCII letters, digits, "-" and "_" kept; every other code point one "-";
// empty: "unknown".
std::string SanitizeLogID(std::string_view id);
// Whether a VOR2_SWARM_DEBUG value switches the log on.
bool SwitchValueEnables(std::string_view value);
// The file the log writes, or empty while it is off.
std::string Path();
// The snapshot folder, or empty while the log is off or it could not be made.
std::string SnapshotDir();

}  // namespace vorlan::swarmlog
