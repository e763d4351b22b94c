/*
 * Returns a copy, because a later setenv may invalidate the pointer getenv gave.
 */
#include "base/temp_dir.h"

#include <cstdlib>

namespace vorlan::base {

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

}  // namespace vorlan::base
