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
#include <vector>

#include "base/error.h"

namespace vorlan::base {

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, uint32_t perm);

// What the name of a temporary file that is renamed into place once written
// carries: ".tmp-<pid>-", the writer's pid, followed by a unique suffix
// ("" at the name's end when the writer has one such file only). The
// temporary file of WriteFileAtomic is ".<name>.tmp-<pid>-XXXXXX".
std::string TempFileTag();

// Removes from dir (not below it) the temporary files that writers left
// when they died before their rename: regular files whose name carries
// the tag of a process that is gone, and the untagged ".tmp-" and 16 hex
// digits of older versions. A live process's files stay. The names
// removed.
std::vector<std::string> RemoveStaleTempFiles(const std::string& dir);

}  // namespace vorlan::base
