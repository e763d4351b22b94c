// The texts and result maps the shell tools answer with. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/tool.h"
#include "tools/terminal/wait_status.h"

namespace vorlan::tools::terminal {

inline constexpr size_t kNudgeTailBytes = 8192;
inline constexpr int64_t kDefaultTailLines = 50;

// Rounded to 100 ms, then as Go writes durations: "300ms", "12.3s", "1m30.5s";
// "0s" for 0 or less.
std::string formatTerminalStatusDuration(int64_t ms);

// "completed", "waiting_for_input", "quiet" or "running".
std::string terminalExecutionStatus(bool completed, const terminalWaitStatus& status,
                                    std::optional<int64_t> idleMs, int64_t quietMs);

std::string quietTerminalStatusMessage(std::string_view sessionID, int64_t idleMs,
                                       const std::optional<std::string>& processState,
                                       std::optional<int64_t> cpuTimeMS);

std::string formatTerminalWaitToolMessage(std::string_view sessionID,
                                          const terminalWaitStatus& status);

// The output when it is 8192 bytes or shorter, else a marker line and its
// last 8192 bytes.
std::string tailTerminalOutput(std::string_view output);

std::vector<std::string_view> splitTerminalOutputLines(std::string_view output);

struct terminalOutputWindow {
  std::string output;
  int64_t totalLines = 0;
  int64_t returnedLines = 0;
  int64_t lineStart = 0;  // 1-based; 0 when the window is empty
  int64_t lineEnd = 0;
  int64_t tailLines = kDefaultTailLines;
};
// Fails with "tail_lines must be at least 1" for a given value below 1.
base::Result<terminalOutputWindow> selectTerminalOutputWindow(std::string_view output,
                                                              std::optional<int64_t> tailLines);

// "SIGKILL" for 9; "SIG<n>" for a number without a name.
std::string signalName(int signal);

// "exit_code" and, for a process a signal ended, "signal" with its name
// (the exit code is then -1: there was none).
void appendExitStatus(Json& result, int exitCode, int signal);

// "requires_tty_input", "tty_input_kind", "tty_input_reason" and the three
// optional details.
void appendTerminalWaitStatus(Json& result, const terminalWaitStatus& status);

// The result of a foreground "shell" whose command waits for terminal input
// (the caller adds the status block).
Json terminalWaitToolResult(const std::string& sessionID, const std::string& output,
                            const terminalWaitStatus& status);

// The result of a foreground "shell" that gives the turn back while the
// command runs; reason is "nudge" or empty.
Json runningYieldToolResult(const std::string& sessionID, const std::string& command,
                            const std::string& output, double yieldSeconds,
                            const std::string& reason);

}  // namespace vorlan::tools::terminal
