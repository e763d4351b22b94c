/*
 * Builds the status words, sentences, output excerpts and JSON objects that describe a shell
 * session to the model. Small formatters come first, and the two result builders at the end
 * combine them: one answers for a command waiting on terminal input, the other for a command still
 * running when its turn ends. Output is shortened in two separate ways, by bytes for message text
 * and by lines for a requested window. Nothing is kept between calls; the append functions write
 * into the object the caller passes.
 */
#include "tools/terminal/results.h"

#include <string.h>

#include <chrono>

#include <fmt/format.h>

#include "base/gostr.h"

namespace vorlan::tools::terminal {

// The early return keeps negative values out of the rounding, where integer division cuts toward
// zero.
std::string formatTerminalStatusDuration(int64_t ms) {
  if (ms <= 0) return "0s";
  // Adding half a step before the division rounds to the nearest 100: 12350 becomes 12400, while
  // 12340 becomes 12300.
  int64_t rounded = (ms + 50) / 100 * 100;  // half away from zero, as Duration.Round
  return base::FormatDuration(std::chrono::milliseconds(rounded));
}

// The order of the tests is the precedence: a finished command is never reported as waiting, and a
// waiting one never as quiet. Without an idle time the answer can't be "quiet"; an idle time equal
// to the limit already is.
std::string terminalExecutionStatus(bool completed, const terminalWaitStatus& status,
                                    std::optional<int64_t> idleMs, int64_t quietMs) {
  if (completed) return "completed";
  if (status.Active()) return "waiting_for_input";
  if (idleMs && *idleMs >= quietMs) return "quiet";
  return "running";
}

std::string quietTerminalStatusMessage(std::string_view sessionID, int64_t idleMs,
                                       const std::optional<std::string>& processState,
                                       std::optional<int64_t> cpuTimeMS) {
  std::string msg = fmt::format("Session {} is still running but quiet: no new output for {}.",
                                sessionID, formatTerminalStatusDuration(idleMs));
  if (processState && !processState->empty()) {
    msg += fmt::format(" Process state: {}.", *processState);
  }
  // A CPU time of zero is still reported, as "0s"; only an absent value drops the sentence.
  if (cpuTimeMS) msg += fmt::format(" CPU time so far: {}.", formatTerminalStatusDuration(*cpuTimeMS));
  return msg;
}

std::string formatTerminalWaitToolMessage(std::string_view sessionID,
                                          const terminalWaitStatus& status) {
  if (status.isTTYUI()) {
    return fmt::format(
        "Session {} is still running and appears to be in a key-driven TTY UI. Use "
        "shell_tty_input for TTY input bytes, text, control characters, or Enter. If it needs "
        "richer keys such as arrows, Ctrl+C, or full-screen navigation, use the smart shell flow "
        "or, if the legacy tmux tools are enabled, restart it with start_interactive_terminal.",
        sessionID);
  }
  return fmt::format(
      "Session {} is still running and appears to be waiting for TTY input. Use shell_tty_input "
      "to answer the prompt on the same TTY session.",
      sessionID);
}

// The cut counts bytes, so the tail may begin in the middle of a line. The marker line comes on
// top of the limit.
std::string tailTerminalOutput(std::string_view output) {
  if (output.size() <= kNudgeTailBytes) return std::string(output);
  return "[showing last output chunk]\n" + std::string(output.substr(output.size() - kNudgeTailBytes));
}

// The views point into the caller's buffer, which must outlive them. A final newline ends the last
// line and opens no new one: "a\n" gives one line, "\n\n" two empty ones. Carriage returns stay in
// the lines.
std::vector<std::string_view> splitTerminalOutputLines(std::string_view output) {
  std::vector<std::string_view> lines;
  if (output.empty()) return lines;
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < output.size()) lines.push_back(output.substr(start));
      break;
    }
    lines.push_back(output.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

base::Result<terminalOutputWindow> selectTerminalOutputWindow(std::string_view output,
                                                              std::optional<int64_t> tailLines) {
  if (tailLines && *tailLines <= 0) return base::Fail("tail_lines must be at least 1");
  terminalOutputWindow w;
  w.tailLines = tailLines.value_or(kDefaultTailLines);
  auto lines = splitTerminalOutputLines(output);
  int64_t n = static_cast<int64_t>(lines.size());
  int64_t first = std::max<int64_t>(n - w.tailLines, 0);  // 0-based
  w.totalLines = n;
  w.returnedLines = n - first;
  for (int64_t i = first; i < n; ++i) {
    // Newlines go only between lines, so the window has no final newline even if the output had
    // one.
    if (i > first) w.output += '\n';
    w.output.append(lines[static_cast<size_t>(i)]);
  }
  if (w.returnedLines > 0) {
    w.lineStart = first + 1;
    w.lineEnd = n;
  }
  return w;
}

// The flag is set without checking the status, so call this only for a session that is waiting.
// Details that are empty leave their keys out.
void appendTerminalWaitStatus(Json& result, const terminalWaitStatus& status) {
  result["requires_tty_input"] = true;
  result["tty_input_kind"] = status.Kind;
  result["tty_input_reason"] = status.Reason;
  if (!status.ProcessState.empty()) result["tty_process_state"] = status.ProcessState;
  if (!status.WaitChannel.empty()) result["tty_wait_channel"] = status.WaitChannel;
  if (!status.StdinTarget.empty()) result["tty_stdin_target"] = status.StdinTarget;
}

std::string signalName(int signal) {
  // sigabbrev_np gives the name without its prefix, such as "KILL", and null for a number it
  // doesn't know.
  const char* abbrev = signal > 0 ? ::sigabbrev_np(signal) : nullptr;
  return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("SIG{}", signal);
}

void appendExitStatus(Json& result, int exitCode, int signal) {
  result["exit_code"] = exitCode;
  if (signal > 0) result["signal"] = signalName(signal);
}

Json terminalWaitToolResult(const std::string& sessionID, const std::string& output,
                            const terminalWaitStatus& status) {
  Json result = Json::object();
  result["session_id"] = sessionID;
  result["output"] = output;
  result["is_completed"] = false;
  result["message"] = formatTerminalWaitToolMessage(sessionID, status);
  // The status block goes in here, so the returned object already holds the tty keys.
  appendTerminalWaitStatus(result, status);
  return result;
}

Json runningYieldToolResult(const std::string& sessionID, const std::string& command,
                            const std::string& output, double yieldSeconds,
                            const std::string& reason) {
  std::string base;
  if (reason == "nudge") {
    base = fmt::format(
        "A nudge arrived, so the foreground shell wait stopped early. The command is still "
        "running in session {}. Use shell_read to inspect output, shell_tty_input to answer "
        "prompts, or shell_kill to terminate it.",
        sessionID);
  } else {
    base = fmt::format(
        "Command is still running after {:.0f}s. The session is still active. Decide whether to "
        "wait, poll with shell_read, send TTY input with shell_tty_input, or terminate it with "
        "shell_kill.",
        yieldSeconds);
  }
  // Trimming affects only the message; the "output" field below keeps the text as it came. Output
  // of nothing but whitespace drops the "Last output" block.
  std::string tail = base::TrimSpace(tailTerminalOutput(output));
  std::string message =
      tail.empty() ? base : fmt::format("Last output:\n```text\n{}\n```\n\n{}", tail, base);

  Json result = Json::object();
  result["session_id"] = sessionID;
  result["command"] = command;
  result["output"] = output;
  result["is_completed"] = false;
  result["yielded_running"] = true;
  result["message"] = message;
  // A plain timeout leaves these four keys out entirely, so readers can tell the cases apart by
  // their presence.
  if (!reason.empty()) {
    result["interrupted"] = true;
    result["interrupt_reason"] = reason;
    result["detached"] = true;
    result["detach_reason"] = reason;
  }
  return result;
}

}  // namespace vorlan::tools::terminal
