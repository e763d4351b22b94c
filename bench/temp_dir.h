// A benchmark's temporary folders go under TMPDIR (/tmp when it is unset),
// so a run given a folder of its own leaves nothing anywhere else.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorlan::bench {

// TMPDIR/prefix-XXXXXX: a template for mkstemp or mkdtemp.
inline std::string TempPattern(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return (base / (std::string(prefix) + "-XXXXXX")).string();
}

// A new folder named as TempPattern says; empty when it could not be made.
// The caller removes it.
inline std::string NewTempDir(std::string_view prefix) {
  std::string tmpl = TempPattern(prefix);
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// The folder under which benchmarks keep what is costly to make and is
// reused between runs (a generated tree): BENCH_CACHE, else
// $XDG_CACHE_HOME or ~/.cache, under vorlan-bench/name.
inline std::filesystem::path CacheDir(std::string_view name) {
  namespace fs = std::filesystem;
  if (const char* own = std::getenv("BENCH_CACHE"); own && *own) return fs::path(own) / name;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return fs::path(xdg) / "vorlan-bench" / name;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".cache/vorlan-bench" / name;
}

// For a folder made once and kept for the whole program (a shared
// fixture): removed when the program exits normally.
inline void RemoveAtExit(const std::string& dir) {
  static auto* dirs = new std::vector<std::string>;
  static const bool registered = [] {
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : *dirs) std::filesystem::remove_all(d, ec);
    });
    return true;
  }();
  (void)registered;
  dirs->push_back(dir);
}

}  // namespace vorlan::bench
