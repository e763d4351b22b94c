// Compiled once for the whole build (cmake/vorlan_package.cmake, target
// vorlan_path_beside_self); each program's generated path functions call it,
// so they need no header and compile in a few milliseconds instead of
// parsing <filesystem> once a program.
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

// The folder `relative` (relative to the running program's folder) as a
// normalized absolute path. The string lives as long as the program: it is
// kept in a list that is never destroyed (and that leak checkers can still
// reach), since callers hold the pointer in statics of their own.
const char* vorlan_path_beside_self(const char* relative) {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::filesystem::path dir = std::filesystem::path(self).parent_path();
  static std::mutex mu;
  static auto* const kept = new std::deque<std::string>();
  std::lock_guard lock(mu);
  return kept->emplace_back((dir / relative).lexically_normal().string()).c_str();
}
