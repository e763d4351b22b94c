// Helpers of the scripted package's tests: a file's whole text.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vorlan::scripted::testsupport {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vorlan::scripted::testsupport
