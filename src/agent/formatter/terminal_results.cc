// Renderers of the shell and terminal tools.
#include "agent/formatter/renderers.h"
#include "base/gostr.h"
#include "tools/strip_ansi.h"

namespace vorlan::agent::formatter {
namespace {

// Terminal text as the model reads it: escape sequences dropped, the other
// control bytes (binary output, NULs) escaped.
std::string plain(const Json& result, std::string_view key) {
  // Stripping has to come first, as it needs the raw ESC bytes: escaped earlier, a colour code
  // would stay in the text as \x1b[31m. An ESC that starts no recognised sequence survives the
  // strip and is then written out as \x1b.
  return tools::EscapeControlBytes(tools::StripANSI(getString(result, key)));
}

// A command a signal ended has no exit code: the signal is named instead.
void addExitStatus(Json& attrs, const Json& result) {
  // An absent signal selects the exit code, and an absent exit code reads as 0, so callers must
  // come here only once they take the command to have ended.
  if (std::string signal = getString(result, "signal"); !signal.empty()) {
    attrs["signal"] = signal;
  } else {
    attrs["exit_code"] = getInt(result, "exit_code");
  }
}

// The timing and process keys that start and read share, each only when set.
void addSessionState(Json& attrs, const Json& result) {
  if (std::string s = getString(result, "last_output_at"); !s.empty()) attrs["last_output_at"] = s;
  // Zero counts as not set: idle_ms 0 gives no attribute, runtime_ms 40 does.
  for (const char* key : {"idle_ms", "runtime_ms", "cpu_time_ms"}) {
    if (int64_t v = getInt(result, key); v > 0) attrs[key] = v;
  }
  if (std::string s = getString(result, "process_state"); !s.empty()) attrs["process_state"] = s;
}

}  // namespace

// Joins two texts with a blank line after trimming both. An empty side leaves no separator behind,
// and sides that are equal once trimmed are shown once: "Continue? " and " Continue?" give
// "Continue?".
std::string mergeTerminalToolContent(std::string_view first, std::string_view second) {
  std::string a = base::TrimSpace(first);
  std::string b = base::TrimSpace(second);
  if (a.empty()) return b;
  if (b.empty() || a == b) return a;
  return a + "\n\n" + b;
}

std::string formatStartTerminal(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  const bool tty = getBool(result, "requires_tty_input");
  const bool yielded = getBool(result, "yielded_running");
  const std::string message = getString(result, "message");
  std::string status = getString(result, "status");
  // A status given by the tool wins. Otherwise waiting for input comes first, then running, which
  // a message without a true is_completed also implies. A result with none of these keys ends as
  // completed.
  if (status.empty()) {
    if (tty) {
      status = "waiting_for_input";
    } else if (yielded || (!message.empty() && !getBool(result, "is_completed"))) {
      status = "running";
    } else {
      status = "completed";
    }
  }

  const std::string output = base::TrimSpace(plain(result, "output"));
  std::string body;
  // The tty flag is tested before the status, so a prompt is shown with its message whatever
  // status was given. Apart from that only running shows the message: a quiet result shows its
  // output alone.
  if (tty) {
    body = mergeTerminalToolContent(output, plain(result, "message"));
  } else if (status == "running") {
    // A running command's message already quotes its latest output.
    body = base::TrimSpace(plain(result, "message"));
  } else {
    body = output;
  }

  Json attrs = Json::object();
  attrs["session_id"] = getString(result, "session_id");
  attrs["status"] = status;
  if (tty) {
    attrs["requires_tty_input"] = true;
    if (std::string kind = getString(result, "tty_input_kind"); !kind.empty()) attrs["tty_input_kind"] = kind;
  }
  if (yielded) attrs["yielded_running"] = true;
  addSessionState(attrs, result);
  // Depends on the status and not on is_completed, so a result marked quiet shows no exit code
  // even when it carries one.
  if (status == "completed") addExitStatus(attrs, result);
  return buildTag("terminal_started", body, attrs);
}

std::string formatSendTerminalInput(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  const bool newline = getBool(result, "append_newline");
  // Enter is named only when a newline was added to empty input; a newline after real text is
  // reported as ordinary input.
  std::string sentence = newline && getBool(result, "input_was_empty") ? "Enter sent to the terminal session."
                                                                       : "Input sent to the terminal session.";
  if (int64_t n = getInt(result, "bytes_written"); n > 0) {
    // Drops the full stop so that the count can close the sentence: 12 bytes end it with "session
    // (12 bytes)".
    sentence.pop_back();
    sentence += fmt::format(" ({} bytes)", n);
  }
  return buildTag("terminal_input_sent", sentence,
                  Json{{"session_id", getString(result, "session_id")}, {"append_newline", newline}});
}

std::string formatReadTerminal(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  const bool tty = getBool(result, "requires_tty_input");
  const bool idle = getBool(result, "idle_timeout_exceeded");
  const bool completed = getBool(result, "is_completed");
  std::string status = getString(result, "status");
  // With no status given, the first flag set decides. A result that is both idle and waiting for
  // input is shown as waiting, and its idle flag still appears as an attribute.
  if (status.empty()) status = tty ? "waiting_for_input" : idle ? "idle" : completed ? "completed" : "running";

  Json attrs = Json::object();
  attrs["session_id"] = getString(result, "session_id");
  attrs["status"] = status;
  addSessionState(attrs, result);
  if (idle) attrs["idle_timeout_exceeded"] = true;
  if (tty) {
    attrs["requires_tty_input"] = true;
    if (std::string kind = getString(result, "tty_input_kind"); !kind.empty()) attrs["tty_input_kind"] = kind;
  }
  // Here the flag decides and not the status, unlike in formatStartTerminal: a completed read
  // whose given status is quiet still shows its exit code.
  if (completed) addExitStatus(attrs, result);
  for (const char* key : {"total_lines", "returned_lines", "line_start", "line_end"}) {
    if (int64_t v = getInt(result, key); v > 0) attrs[key] = v;
  }
  const bool before = getBool(result, "has_more_before");
  const bool after = getBool(result, "has_more_after");
  if (before) attrs["has_more_before"] = true;
  if (after) attrs["has_more_after"] = true;

  std::string body = mergeTerminalToolContent(plain(result, "output"), plain(result, "message"));
  const int64_t total = getInt(result, "total_lines");
  if (total > 0 && getInt(result, "returned_lines") > 0 && (before || after)) {
    body = mergeTerminalToolContent(
        fmt::format("Showing lines {}-{} of {}. Use shell_read with tail_lines to change the recent window.",
                    getInt(result, "line_start"), getInt(result, "line_end"), total),
        body);
  }
  return buildTag("terminal_read", body, attrs);
}

std::string formatKillTerminal(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  // A missing flag reads as false and so gives the failure sentence.
  const char* body =
      getBool(result, "killed") ? "Session killed successfully." : "Failed to kill session: session not found";
  return buildTag("terminal_killed", body, Json{{"session_id", getString(result, "session_id")}});
}

std::string formatWait(const Json& result) {
  if (!IsMap(result)) return formatJSON(result);
  const int64_t waited = getInt(result, "waited_ms");
  if (!getBool(result, "interrupted")) return fmt::format("Waited for {} milliseconds.", waited);
  const std::string reason = getString(result, "interrupt_reason");
  if (reason == "nudge")
    return fmt::format("Waited for {} milliseconds, then stopped early because a nudge arrived.", waited);
  const std::string session = getString(result, "session_id");
  // Without a session id there is no session to name, so such a result falls through to the
  // general sentence at the end, even when it has an exit code.
  if (reason == "terminal_completed" && !session.empty()) {
    // Tested before the exit code because a result can carry both, such as SIGTERM with -1, and
    // the signal says more.
    if (std::string signal = getString(result, "signal"); !signal.empty()) {
      return fmt::format(
          "Waited for {} milliseconds, then stopped early because terminal session {} was ended by {}.", waited,
          session, signal);
    }
    // Looked up with find because getInt would turn an absent code into 0 and report a success
    // nobody measured.
    if (auto it = result.find("exit_code"); it != result.end()) {
      return fmt::format(
          "Waited for {} milliseconds, then stopped early because terminal session {} completed with exit code {}.",
          waited, session, formatValue(*it));
    }
    return fmt::format("Waited for {} milliseconds, then stopped early because terminal session {} completed.",
                       waited, session);
  }
  return fmt::format("Waited for {} milliseconds, then stopped early.", waited);
}

}  // namespace vorlan::agent::formatter
