/*
 * Decides whether a process is waiting for terminal input by combining its /proc entries with the
 * modes of its PTY. Detection first checks that stdin points at a terminal, then gathers the
 * process state, the kernel wait channel and the line discipline, and hands them to a classifier
 * that does no I/O. Readings that fail become empty or unknown values, which the classifier treats
 * as no evidence. The same stat parser also supplies the state and CPU time for process reports.
 * Nothing is kept between calls, and the readings are taken one after another, so the process may
 * change state between them.
 */
#include "tools/terminal/wait_status.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/gostr.h"
#include "tools/terminal/pty_process.h"

namespace vorlan::tools::terminal {
namespace {

std::optional<std::string> ReadStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = base::ReadWholeFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whole text must be a number: "12x" stops before the end and fails, and so does an empty
// string.
bool ParseDecimal(std::string_view s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// The returned views point into the caller's text, which must outlive them.
std::vector<std::string_view> procStatFieldsAfterComm(std::string_view stat) {
  std::vector<std::string_view> fields;
  // Searching from the end skips any ")" inside the command name: "7 (a) b) R 1" leaves " R 1" and
  // gives "R" and "1".
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n' || rest[i] == '\t')) ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n' && rest[i] != '\t') ++i;
    // Trailing whitespace leaves an empty token at the end, which is dropped here.
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  return fields;
}

std::optional<std::string> readLinuxProcState(pid_t pid) {
  auto stat = ReadStat(pid);
  if (!stat) return std::nullopt;
  auto fields = procStatFieldsAfterComm(*stat);
  if (fields.empty()) return std::nullopt;
  // Copies the field, because the view points into the local stat text.
  return std::string(fields[0]);
}

std::string describeLinuxProcState(std::string_view state) {
  if (state == "D") return "uninterruptible sleep (D)";
  if (state == "I") return "idle (I)";
  if (state == "R") return "running (R)";
  if (state == "S") return "sleeping (S)";
  if (state == "T") return "stopped (T)";
  if (state == "Z") return "zombie (Z)";
  return std::string(state);
}

std::optional<int64_t> procCPUTimeMSFromStat(std::string_view stat) {
  auto fields = procStatFieldsAfterComm(stat);
  // Index 0 is the state, the third field of the stat line, so utime (field 14) sits at index 11
  // and stime (field 15) at index 12. That takes at least 13 fields.
  if (fields.size() < 13) return std::nullopt;
  int64_t utime = 0, stime = 0;
  if (!ParseDecimal(fields[11], &utime) || !ParseDecimal(fields[12], &stime)) return std::nullopt;
  // One tick is 10 ms: 7 user and 5 system ticks give 12 * 1000 / 100 = 120 ms.
  return (utime + stime) * 1000 / 100;
}

std::optional<int64_t> readLinuxProcCPUTimeMS(pid_t pid) {
  auto stat = ReadStat(pid);
  if (!stat) return std::nullopt;
  return procCPUTimeMSFromStat(*stat);
}

ProcessInfo readTerminalProcessInfo(pid_t pid) {
  ProcessInfo info;
  if (pid <= 0) return info;
  // State and CPU time come from one read, so they describe the same moment. A line too short for
  // the times still yields the state.
  auto stat = ReadStat(pid);
  if (!stat) return info;
  auto fields = procStatFieldsAfterComm(*stat);
  if (!fields.empty()) info.state = describeLinuxProcState(fields[0]);
  info.cpuTimeMS = procCPUTimeMSFromStat(*stat);
  return info;
}

base::Result<std::string> readLinuxProcWchan(pid_t pid) {
  std::string path = fmt::format("/proc/{}/wchan", pid);
  auto text = base::ReadWholeFile(path);
  if (!text) return base::Fail(text.error());
  return base::TrimSpace(*text);
}

PTYModes readLinuxPTYLineDiscipline(const PtyMaster* pty) {
  PTYModes modes;
  // Without a PTY or its attributes the result keeps its defaults, canonical with echo and not
  // known, so neither mode counts as a sign of waiting.
  if (pty == nullptr) return modes;
  auto attrs = pty->Attributes();
  if (!attrs) return modes;
  modes.known = true;
  modes.canonical = (attrs->c_lflag & ICANON) != 0;
  modes.echo = (attrs->c_lflag & ECHO) != 0;
  return modes;
}

bool linuxTargetLooksLikeTTY(std::string_view target) {
  std::string t = base::TrimSpace(target);
  return t.starts_with("/dev/pts/") || t.starts_with("/dev/tty");
}

bool linuxWaitChannelLooksLikeTTYRead(std::string_view wchan) {
  std::string w = base::TrimSpace(wchan);
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The kernel writes "0" when there is no wait channel to show.
  if (w.empty() || w == "0") return false;
  if (w == "wait_woken") return true;
  // Both parts are needed: "n_tty_read" passes, while "pipe_read" names no terminal.
  bool hasRead = w.find("read") != std::string::npos;
  return hasRead && (w.find("tty") != std::string::npos || w.find("pty") != std::string::npos);
}

terminalWaitStatus classifyTerminalWait(std::string_view rawState, std::string_view wchan,
                                        std::string_view stdinTarget, PTYModes modes) {
  bool sleeping = rawState == "S" || rawState == "D";
  terminalWaitStatus status;
  // Comes first and ignores the process state, since a full-screen program may be busy drawing and
  // still take keys. The later rules require a sleeping process.
  if (modes.known && !modes.canonical) {
    status.Kind = "tty_ui";
    status.Reason = std::string(kTTYUIReason);
  } else if (sleeping && linuxWaitChannelLooksLikeTTYRead(wchan)) {
    status.Kind = "tty_input";
    status.Reason = fmt::format("the process is blocked reading from tty stdin {}", stdinTarget);
    if (modes.known && !modes.echo) status.Reason += " with echo disabled";
  } else if (sleeping && modes.known && !modes.echo) {
    status.Kind = "tty_input";
    status.Reason = fmt::format(
        "tty stdin {} has echo disabled while the process is idle, which usually indicates a "
        "prompt such as password entry",
        stdinTarget);
  } else {
    // An empty Kind makes Active() false, and the other fields stay empty as well.
    return {};
  }
  status.ProcessState = describeLinuxProcState(rawState);
  status.WaitChannel = std::string(wchan);
  status.StdinTarget = std::string(stdinTarget);
  return status;
}

terminalWaitStatus detectTerminalWaitStatus(pid_t pid, const PtyMaster* pty) {
  if (pid <= 0) return {};
  char target[4096];
  std::string link = fmt::format("/proc/{}/fd/0", pid);
  // readlink adds no terminator, so the string below is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return {};
  std::string stdinTarget(target, static_cast<size_t>(n));
  if (!linuxTargetLooksLikeTTY(stdinTarget)) return {};
  // A failed read becomes an empty string and does not end the detection. An empty state is not
  // sleeping, yet a PTY in non-canonical mode can still be reported as "tty_ui".
  std::string state = readLinuxProcState(pid).value_or("");
  std::string wchan = readLinuxProcWchan(pid).value_or("");
  return classifyTerminalWait(state, wchan, stdinTarget, readLinuxPTYLineDiscipline(pty));
}

}  // namespace vorlan::tools::terminal
