// For tests of what outlives a process: the live processes (zombies left
// out) whose environment holds an entry, as a test finds every process of
// a run by a marker variable it set, whatever group or session they moved
// to. Header-only; the tests of base, lsp and scripted use it.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::base::testing {

inline std::string ReadProcText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The processes whose environment holds "var=value".
inline std::vector<pid_t> ProcessesHolding(const std::string& var, const std::string& value) {
  std::vector<pid_t> out;
  const std::string want = var + "=" + value;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = ReadProcText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    const std::string env = ReadProcText("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (std::string_view(env).substr(at, end - at) == want) {
        out.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  closedir(proc);
  return out;
}

}  // namespace vorlan::base::testing
