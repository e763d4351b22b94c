// How plan files are reached: through the workspace file system, except a
// path outside the root of a disk-backed workspace, which goes to the disk
// directly (the plan folder is the engine's own, under the home).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/vfs.h"

namespace vorlan::tools::planning {

// Creates an empty file that must not exist yet; a taken name fails with
// an error matching base::kExist.
base::Result<void> CreateExclusive(base::FileSystem& fs, const std::string& root, const std::string& path,
                                   uint32_t perm);
// Removes the file; one that is not there counts as removed.
base::Result<void> RemovePlanFile(base::FileSystem& fs, const std::string& root, const std::string& path);

}  // namespace vorlan::tools::planning
