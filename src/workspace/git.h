// Running git for worktree workspaces: one child per command, argument
// vectors only, standard input /dev/null, GIT_TERMINAL_PROMPT=0, standard
// output and standard error kept apart. Private to src/workspace (and its
// tests). Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vorlan::workspace {

struct GitOutput {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out, err;
};

// Runs git with args in dir; an error only when git could not be run.
base::Result<GitOutput> RunGitCommand(const std::string& dir, const std::vector<std::string>& args);
// Success gives standard output; failure "<trimmed standard error>: exit
// status N", or the bare "exit status N" when standard error was empty.
base::Result<std::string> Git(const std::string& dir, const std::vector<std::string>& args);

}  // namespace vorlan::workspace
