// Two chores of the benchmarks that drive whole programs: a word quoted
// for sh, and a file written whole (its folders made).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace vorlan::bench {

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void Put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace vorlan::bench
