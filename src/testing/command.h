// Running a command from a test and reading what it printed: a peer program
// that judges our output (python3's tomllib, git, qpdf, node), or a tool that
// sets up a fixture.
//
// Sh runs a command line through /bin/sh; RunArgv runs an argument vector
// without a shell. Both go through base::RunProcess, so the child gets the
// child environment (this process's, without the credential variables, plus
// the options' additions), the null device for standard input unless input
// is given, a process group of its own, and dies with the test. Standard
// error goes to the test's own standard error (its log), as the shell would
// leave it, unless it is merged into the output or captured apart.
//
// Threads: a call blocks its thread until the command has ended; calls on
// several threads may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::testing {

struct CommandOptions {
  // The working folder; empty: this process's.
  std::string dir;
  // Standard error into the output, interleaved as written (the shell's
  // 2>&1).
  bool merge_stderr = false;
  // Standard error kept apart in CommandResult::err instead of the log.
  bool capture_stderr = false;
  // Fed to standard input, which is then closed.
  std::optional<std::string> input;
  // "NAME=value" entries added to (or replacing those of) the environment.
  std::vector<std::string> env;
};

struct CommandResult {
  // Standard output, and standard error with merge_stderr.
  std::string out;
  // Standard error with capture_stderr.
  std::string err;
  // The exit status; -1 when a signal ended the command or it never
  // started.
  int exit_code = -1;
  // "exit status 2", "signal: killed", or why the command could not start.
  std::string status;

  bool ok() const { return exit_code == 0; }
  // out without the line ends and blanks that end it.
  std::string Trimmed() const;
  // status, the output and the captured error: for a failure message.
  std::string Describe() const;
};

CommandResult Sh(std::string_view command_line, const CommandOptions& options = {});
CommandResult RunArgv(const std::vector<std::string>& argv, const CommandOptions& options = {});

// s in single quotes for a command line, each ' written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace vorlan::testing
