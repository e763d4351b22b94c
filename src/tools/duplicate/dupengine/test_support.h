// Test-only helpers of the package: the test folder and reading a file.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "testing/temp_dir.h"

namespace vorlan::tools::duplicate::dupengine::testsupport {

using vorlan::testing::TempDir;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vorlan::tools::duplicate::dupengine::testsupport
