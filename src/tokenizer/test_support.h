// Helpers shared by the tokenizer's tests: temporary folders, running a
// command and reading files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorlan::tokenizer::testsupport {

inline std::string MakeTempDir(const char* tag) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string("vorlan-") + tag + "-XXXXXX"))
          .string();
  char* made = ::mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

// Runs a shell command; its exit status, with its output in *out.
inline int RunCommand(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int rc = ::pclose(p);
  if (out) *out = text;
  return rc;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Debian's ImageMagick; the machine's bare `convert` may be something else.
inline const char* kConvert = "/usr/bin/convert";

}  // namespace vorlan::tokenizer::testsupport
