/*
 * Runs git as a child process in two layers. RunGitCommand hands back the status and both streams
 * whatever git answered, so callers can read a nonzero status for themselves; Git is built on it
 * and turns a nonzero status into an error.
 */
#include "workspace/git.h"

#include "base/gostr.h"
#include "base/subprocess.h"

namespace vorlan::workspace {

base::Result<GitOutput> RunGitCommand(const std::string& dir, const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.dir = dir;
  spec.env_additions = {"GIT_TERMINAL_PROMPT=0"};
  auto ran = base::RunProcess(base::Context::Background(), spec);
  if (!ran) return base::Fail(ran.error());
  GitOutput result;
  result.out = std::move(ran->out);
  result.err = std::move(ran->err);
  // A signal gives -1, which Git tells from exit codes by its sign.
  result.status = ran->signal != 0 ? -1 : ran->exit_code;
  return result;
}

base::Result<std::string> Git(const std::string& dir, const std::vector<std::string>& args) {
  auto r = RunGitCommand(dir, args);
  if (!r) return base::Fail(r.error());
  if (r->status == 0) return std::move(r->out);
  const std::string proc = r->status < 0 ? "git was killed" : fmt::format("exit status {}", r->status);
  const std::string err = base::TrimSpace(r->err);
  if (err.empty()) return base::Fail(base::Error(proc));
  return base::Fail(base::Error(fmt::format("{}: {}", err, proc)));
}

}  // namespace vorlan::workspace
