// Small file-system steps the skills package shares (POSIX; errors read as
// Go's "open <path>: permission denied").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorlan::skills::internal {

enum class EntryKind { kMissing, kFolder, kFile, kLink, kOther };

// The kind of path; follow reads through links (a broken link is kMissing).
EntryKind Kind(const std::string& path, bool follow);
// The names in dir, sorted as bytes, "." and ".." left out.
base::Result<std::vector<std::string>> ListNames(const std::string& dir);
// The path with every link resolved, or nullopt.
std::optional<std::string> Resolve(const std::string& path);
std::optional<std::string> WorkingFolder();
// Cleaned and absolute (joined to the working folder); cleaned only when the
// working folder cannot be read.
std::string Absolute(const std::string& path);

}  // namespace vorlan::skills::internal
