// A folder of links to every program on a PATH but those whose names
// start with one of the given prefixes: the same machine with a program
// taken away, for a benchmark that runs a command with and without it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vorlan::bench {

inline void LinkPathWithout(const std::filesystem::path& into, const std::string& path,
                            const std::vector<std::string>& prefixes) {
  std::filesystem::create_directories(into);
  size_t from = 0;
  while (from <= path.size()) {
    size_t colon = path.find(':', from);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = path.substr(from, colon - from);
    from = colon + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename();
      bool left = false;
      for (const auto& p : prefixes) left = left || name.rfind(p, 0) == 0;
      if (left) continue;
      std::filesystem::create_symlink(e.path(), into / name, ec);  // the first on PATH wins
    }
  }
}

}  // namespace vorlan::bench
