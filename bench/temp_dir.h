// A benchmark's temporary folders go under TMPDIR (/tmp when it is unset),
// so a run given a folder of its own leaves nothing anywhere else.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace vorlan::bench
