// Helpers shared by the tokenizer's tests: reading files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorlan::tokenizer::testsupport {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Debian's ImageMagick; the machine's bare `convert` may be something else.
inline const char* kConvert = "/usr/bin/convert";

}  // namespace vorlan::tokenizer::testsupport
