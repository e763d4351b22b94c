// Why a session's process waits for terminal input, and how that is found:
// Linux process files under /proc and the PTY's line discipline.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::tools::terminal {

class PtyMaster;

struct terminalWaitStatus {
  std::string Kind;  // "tty_input", "tty_ui", or empty when not waiting
  std::string Reason;
  std::string ProcessState;  // described ("sleeping (S)")
  std::string WaitChannel;
  std::string StdinTarget;

  bool Active() const { return !Kind.empty(); }
  bool isTTYUI() const { return Kind == "tty_ui"; }
  bool operator==(const terminalWaitStatus&) const = default;
};

inline constexpr std::string_view kTTYUIReason =
    "the PTY is in non-canonical mode, which usually indicates a full-screen or key-driven "
    "terminal UI";

// The fields of a /proc/<pid>/stat line after the command name, which may
// itself hold spaces and parentheses; empty when the text has no ")".
std::vector<std::string_view> procStatFieldsAfterComm(std::string_view stat);

// The raw state letter ("S") from /proc/<pid>/stat.
std::optional<std::string> readLinuxProcState(pid_t pid);
std::string describeLinuxProcState(std::string_view state);
// (utime + stime) in milliseconds, at 100 ticks a second.
std::optional<int64_t> readLinuxProcCPUTimeMS(pid_t pid);
std::optional<int64_t> procCPUTimeMSFromStat(std::string_view stat);

struct ProcessInfo {
  std::optional<std::string> state;  // described
  std::optional<int64_t> cpuTimeMS;
};
ProcessInfo readTerminalProcessInfo(pid_t pid);

base::Result<std::string> readLinuxProcWchan(pid_t pid);

struct PTYModes {
  bool canonical = true;
  bool echo = true;
  bool known = false;
};
PTYModes readLinuxPTYLineDiscipline(const PtyMaster* pty);

bool linuxTargetLooksLikeTTY(std::string_view target);
bool linuxWaitChannelLooksLikeTTYRead(std::string_view wchan);

// The decision of the detection, given what was read; split out so the rules
// can be checked without a process in each state.
terminalWaitStatus classifyTerminalWait(std::string_view rawState, std::string_view wchan,
                                        std::string_view stdinTarget, PTYModes modes);

terminalWaitStatus detectTerminalWaitStatus(pid_t pid, const PtyMaster* pty);

}  // namespace vorlan::tools::terminal
