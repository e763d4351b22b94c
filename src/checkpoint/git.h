// Running git for the checkpoint manager: one child process per command,
// argument vectors only (no shell), standard output and standard error kept
// apart, standard input fed from memory or /dev/null.
//
// Private to src/checkpoint. Threads: every call is independent and safe
// from any thread; the manager serialises its own commands.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::checkpoint {

struct GitCommand {
  std::vector<std::string> args;     // after the program name
  std::optional<std::string> input;  // fed to standard input; none: /dev/null
  std::vector<std::string> env;      // "NAME=value" additions to the child environment
  // When set, standard output goes here as it arrives (and success gives
  // an empty text), so the caller can act on a line before git exits.
  std::function<void(std::string_view)> onStdout;
};

// Runs git in dir. Success gives standard output as written. Failure gives
// "<trimmed standard error>: <process error>", or the bare process error
// ("exit status 128", "signal: killed", a start failure) when standard error
// was empty; the process error stays reachable as the cause.
base::Result<std::string> RunGit(const std::string& dir, const GitCommand& cmd);

// The manager's argument vector: "-c", "core.autocrlf=false", then args.
std::vector<std::string> gitArgs(std::vector<std::string> args);

}  // namespace vorlan::checkpoint
