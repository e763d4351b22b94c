/*
 * Runs git as a child process and turns the outcome into its output or an error that leads with
 * git's own message.
 */
#include "checkpoint/git.h"

#include <utility>

#include "base/gostr.h"
#include "base/subprocess.h"

namespace vorlan::checkpoint {

std::vector<std::string> gitArgs(std::vector<std::string> args) {
  // Git accepts -c only ahead of the subcommand, so {"add", "x"} becomes -c core.autocrlf=false
  // add x.
  std::vector<std::string> out{"-c", "core.autocrlf=false"};
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

base::Result<std::string> RunGit(const std::string& dir, const GitCommand& cmd) {
  base::ProcessSpec spec;
  spec.program = "git";
  // Passed as given: a caller wanting the autocrlf setting must build args with gitArgs.
  spec.args = cmd.args;
  spec.dir = dir;
  spec.env_additions = cmd.env;
  spec.stdin_data = cmd.input;
  spec.on_stdout = cmd.onStdout;
  auto ran = base::RunProcess(base::Context::Background(), spec);
  // A missing folder shows up here too: the chdir runs in the child.
  if (!ran) return base::Fail(ran.error());
  // Warnings on standard error are dropped when git succeeds.
  if (ran->Succeeded()) return std::move(ran->out);
  base::Error proc(ran->StatusText());
  // Trimming keeps the joined message on one line: "fatal: x\n" with status 128 gives "fatal: x:
  // exit status 128".
  std::string trimmed = base::TrimSpace(ran->err);
  if (trimmed.empty()) return base::Fail(proc);
  return base::Fail(base::Error::Wrapped(fmt::format("{}: {}", trimmed, proc.Message()), proc));
}

}  // namespace vorlan::checkpoint
