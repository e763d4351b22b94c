// The one PATH look-up of the program: which file a child started by name
// would run.
//
// A name with a "/" is taken as it is; a bare name is looked for in the
// folders of a PATH list, in order, and the first executable regular file of
// that name wins. Only absolute folders are searched: an empty or relative
// entry (".", "bin") would run whatever the current folder holds, and the
// current folder is often a repository the user has just cloned.
//
// Look in the PATH of the environment the child gets (LookPathInEnv) when
// the caller builds one; LookPath reads this process's PATH, which the child
// environment of child_env.h keeps as it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::base {

// Fails `exec: "name": executable file not found in $PATH` for a bare name
// found nowhere, and `exec: "name": <reason>` for a name with a "/" that is
// not an executable regular file ("stat name: no such file or directory",
// "is a directory", "permission denied"), as Go's exec.LookPath words them.
// accept, when given, may pass over a candidate of a bare name (one that
// lies inside the workspace, say); the search then goes on.
Result<std::string> LookPathIn(std::string_view name, std::string_view path_list,
                               const std::function<bool(const std::string& file)>& accept = {});

// LookPathIn over the PATH entry of env ("NAME=value" items, the last PATH
// counting); an environment without PATH finds no bare name.
Result<std::string> LookPathInEnv(std::string_view name, const std::vector<std::string>& env);

// LookPathIn over this process's PATH.
Result<std::string> LookPath(std::string_view name);

// True for an executable regular file (for this process's effective ids).
bool IsExecutableFile(const std::string& path);

}  // namespace vorlan::base
