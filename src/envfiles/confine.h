// Private to the package: reading and writing files of a repository's
// `.vorlan` folder only where their real location lies inside the
// repository root's real location.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::envfiles::internal {

// The real location of path (links resolved, absolute), or nullopt.
std::optional<std::string> RealPath(const std::string& path);

// Whether real is root or lies below it; both are real paths.
bool WithinRoot(std::string_view root, std::string_view real);

// The whole content of a repository file. Nullopt when the file does not
// exist or its real location is outside the root; other failures (a folder,
// a device, a read error) are errors. With noFollow a path that is itself a
// symbolic link fails too (O_NOFOLLOW).
base::Result<std::optional<std::string>> ReadRepoFile(std::string_view repo_root, const std::string& path,
                                                      bool noFollow = false);

// Creates <repo>/.vorlan (0755, with parents) and replaces path, a file in
// it, whole. Fails with "path outside repository: <path>" and writes nothing
// when `.vorlan`, or path when it is a symbolic link, resolves outside the
// root.
base::Result<void> WriteRepoFile(std::string_view repo_root, const std::string& path, std::string_view data);

}  // namespace vorlan::envfiles::internal
