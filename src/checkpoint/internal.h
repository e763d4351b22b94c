// Small file helpers shared by the manager's files. Private to
// src/checkpoint; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::checkpoint {

// os.MkdirAll: the folder and its missing parents with perm.
base::Result<void> mkdirAll(const std::string& dir, uint32_t perm);
// Creates or truncates path and writes data; the mode is perm exactly.
base::Result<void> writeFile(const std::string& path, std::string_view data, uint32_t perm);

}  // namespace vorlan::checkpoint
