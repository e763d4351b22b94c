// Private to tools/hooks: the filters and the command rewriting RunOnSave
// is built from, and the process runner.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"

namespace vorlan::tools::hooks {

// RE2 syntax (Perl classes, Unicode groups); the error reads as Go's
// regexp package words it ("error parsing regexp: missing closing ]: `[`").
base::Result<std::shared_ptr<const re2::RE2>> compileRegex(std::string_view pattern);

// The command with each placeholder turned into a quoted reference to $1.
std::string replaceFilePlaceholder(std::string_view command);

std::vector<std::string> normalizeHookExtensions(const std::vector<std::string>& list);
std::vector<std::string> normalizeHookDirectories(const std::vector<std::string>& list);
bool hookMatchesDirectory(const std::string& root, const std::string& file,
                          const std::vector<std::string>& dirs);
bool hookMatchesExtension(const std::string& file, const std::vector<std::string>& exts);
std::string absolutizeHookPath(base::FileSystem& fs, const std::string& root,
                               const std::string& path);


// ---- processes ----

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::vector<std::string> env;   // "NAME=value", the whole environment
  std::string dir;
};

struct Outcome {
  std::optional<std::string> start_error;  // set when the process did not start
  std::string output;                      // stdout and stderr as written
  bool signaled = false;
  int status = 0;  // exit status, or the signal number when signaled
  bool timed_out = false;
};

// Runs to the end (the process's exit and the end of its output), or until
// limit, when the group is terminated as the header describes.
Outcome RunToEnd(const Command& cmd, std::chrono::nanoseconds limit,
                 std::chrono::nanoseconds grace);
// Starts with output discarded and leaves a detached waiter behind; the
// start failure's text on error.
std::optional<std::string> StartDetached(const Command& cmd, std::chrono::nanoseconds limit,
                                         std::chrono::nanoseconds grace);

// Go's ExitError text: "exit status 3", "signal: killed".
std::string ExitText(const Outcome& outcome);

}  // namespace vorlan::tools::hooks
