// Replacing a file whole so that readers see the old content or the new,
// never a mix, and a failed write leaves the old file as it was.
//
// WriteFileAtomic writes a temporary file in the target's folder, flushes it
// to disk and renames it over the target. An existing target keeps its
// permission bits; a new one gets perm exactly (the umask is not applied).
// When the target is a symbolic link, the file it points to is replaced and
// the link stays. The folder must exist.
//
// Threads: safe from any thread. Two concurrent writers of one path each
// replace the file whole; the later rename wins. Callers that merge with the
// file's current content need a lock of their own around read and write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::base {

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, uint32_t perm);

}  // namespace vorlan::base
