// Whole-file chores on the real disk, for code that holds paths and
// descriptors rather than a FileSystem: a file read to its end, a buffer
// written whole, a folder made with its missing parents.
//
// Errors read as Go's os package writes them ("open /x: no such file or
// directory", "mkdir /a/f: not a directory") and match kNotExist, kExist and
// kPermission with Is(); Errno() gives the system's code.
//
// Threads: safe from any thread. A descriptor is the caller's: two threads
// writing one descriptor at once may interleave their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::base {

// Every byte from fd's offset to its end. Interrupted reads are retried; path
// only names the file in an error ("read <path>: …"). Reading stops early
// once more than limit bytes are in, so a result longer than limit tells the
// caller the file was over it without reading all of a huge one.
Result<std::string> ReadAll(int fd, std::string_view path = {},
                            size_t limit = std::numeric_limits<size_t>::max());

// The whole content of the file at path. Neither the open nor the reads ever
// wait: a FIFO or device with nothing to give reads as empty or fails with
// EAGAIN instead of hanging, and a terminal never becomes the controlling
// one. A folder fails ("read <path>: is a directory").
Result<std::string> ReadWholeFile(const std::string& path);
// The first limit bytes of the file at path (all of it when shorter),
// opened and read as ReadWholeFile does: for a header, without reading a
// long file whole.
Result<std::string> ReadFileStart(const std::string& path, size_t limit);

// Writes all of data to fd, going on after short writes and interruptions.
// A write that takes nothing fails ("write <path>: short write", Errno EIO)
// rather than spinning; on a failure some of data may have been written.
Result<void> WriteAll(int fd, std::string_view data, std::string_view path = {});

// mkdir -p: path and every missing folder above it, each made with perm
// (less the umask). An existing folder, or a link to one, is success; an
// existing entry that is not a folder fails with ENOTDIR, on the path or on
// the parent that is in the way. A folder someone else makes meanwhile
// counts as made. An empty path fails as Go's does
// ("mkdir : no such file or directory").
Result<void> MkdirAll(const std::string& path, uint32_t perm);

}  // namespace vorlan::base
