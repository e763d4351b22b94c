/*
 * Sh is a thin wrapper over RunArgv, which copies the arguments and options into a ProcessSpec,
 * blocks until the process ends and moves what came back into a CommandResult. A command that
 * never ran returns through the same type: exit_code keeps its default -1 and status holds the
 * reason, so ok() is false without a separate error path. ShellQuote serves callers that build a
 * line for Sh.
 */
#include "testing/command.h"

#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/subprocess.h"

namespace vorlan::testing {

namespace {

// Standard error reaches the test's own, whole, as it arrives.
void ToOwnStderr(std::string_view chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    chunk.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string CommandResult::Trimmed() const {
  std::string s = out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string CommandResult::Describe() const {
  std::string text = status;
  for (const std::string* part : {&out, &err}) {
    if (!part->empty()) text += "\n" + *part;
  }
  return text;
}

CommandResult RunArgv(const std::vector<std::string>& argv, const CommandOptions& options) {
  CommandResult result;
  if (argv.empty()) {
    result.status = "no program to run";
    return result;
  }
  base::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.dir = options.dir;
  spec.env_additions = options.env;
  spec.stdin_data = options.input;
  spec.merge_stderr = options.merge_stderr;
  // With neither option set, chunks go straight to the log while the command runs, and nothing is
  // kept in err.
  if (!options.merge_stderr && !options.capture_stderr) spec.on_stderr = ToOwnStderr;
  auto ran = base::RunProcess(base::Context::Background(), spec);
  if (!ran) {
    result.status = ran.error().Message();
    return result;
  }
  result.out = std::move(ran->out);
  result.err = std::move(ran->err);
  result.exit_code = ran->exit_code;
  result.status = ran->StatusText();
  return result;
}

CommandResult Sh(std::string_view command_line, const CommandOptions& options) {
  return RunArgv({"/bin/sh", "-c", std::string(command_line)}, options);
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped ' added
      // and the quote reopened: it's becomes 'it'\''s'. An empty s still yields '', one empty
      // word.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace vorlan::testing
