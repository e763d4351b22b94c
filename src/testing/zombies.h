// The children of this process that have ended and were never waited for
// (state Z in /proc), as "<pid> <name>" lines: what a test looks at to see
// that every child it caused was reaped.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorlan::testing {

inline std::vector<std::string> UnreapedChildren() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "<pid> (<name>) <state> <ppid> ...": the name may hold blanks and ')'.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (state == 'Z' && ppid == static_cast<long>(::getpid())) {
      out.push_back(pid + " " + stat.substr(open + 1, close - open - 1));
    }
  }
  return out;
}

}  // namespace vorlan::testing
