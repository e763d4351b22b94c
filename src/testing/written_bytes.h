// The bytes this process has handed to write calls so far (the kernel's
// wchar count in /proc/self/io): what a step wrote is the difference
// across it, whatever files it wrote them to.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace vorlan::testing {

inline int64_t BytesWritten() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

}  // namespace vorlan::testing
