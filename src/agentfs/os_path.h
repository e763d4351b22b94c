// Private to agentfs: absolute paths and symlink resolution on the real disk.
#pragma once

#include <optional>
#include <string>

namespace vorlan::agentfs::internal {

// The process's working directory; nullopt when unknown.
std::optional<std::string> Getwd();
// path cleaned, relative paths joined to the working directory.
std::optional<std::string> AbsFromCwd(const std::string& path);
// abs (absolute, cleaned) with the symlinks of its deepest existing ancestor
// resolved, the missing rest appended. A dangling link is followed to where
// it points. nullopt when resolution fails (a loop, an unreadable folder):
// callers treat that as "not known to be inside".
std::optional<std::string> ResolveExisting(const std::string& abs);

}  // namespace vorlan::agentfs::internal
