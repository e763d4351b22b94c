// On-save hooks: the commands a repository's configuration (`hooks.on_save`
// of the nearest `.vorlan.toml` / `vorlan.toml`) asks to run after an edit
// tool wrote a file, filtered by tool name, folder and extension.
//
// RunOnSave returns one entry per hook that ran (or whose matcher failed to
// compile), in configuration order; the edit tools put a non-empty list
// under "on_save" in their results. It never fails: problems are entries.
//
// Each command runs as `sh -c <command> sh <absolute file path>`: the file
// placeholders ("{{file}}", else "{file}") become references to $1 quoted
// for where they stand, so a file name is never read as shell code. The
// child gets stdin from /dev/null, its own process group, only the standard
// descriptors, and the process environment without credentials plus
// VORLAN_ON_SAVE_FILE, VORLAN_ON_SAVE_CONFIG and VORLAN_ON_SAVE_TOOL.
// Every hook, synchronous or not, has a time limit (120 s): at the limit
// its group gets SIGTERM, and SIGKILL when it is still there after a grace
// period (2 s).
//
// Threads: RunOnSave may run on any number of threads at once and keeps no
// state. A synchronous hook runs on the calling thread. Each asynchronous
// hook gets one detached thread that only waits for it (and enforces its
// limit); its output is discarded.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/vfs.h"

namespace vorlan::tools::hooks {

struct Options {
  std::chrono::nanoseconds time_limit = std::chrono::seconds(120);
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(2);
};

// path is the written file as the tool resolved it (normally absolute).
std::vector<base::Json> RunOnSave(base::FileSystem& fs, const std::string& tool,
                                  const std::string& path, const Options& options = {});

}  // namespace vorlan::tools::hooks
