// Helpers of the scripted package's tests: a file's whole text, a shell
// command line's standard output and exit status.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vorlan::scripted::testsupport {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ShellResult {
  int exit = -1;  // -1 when the shell did not exit normally
  std::string out;
};

inline ShellResult RunShell(const std::string& cmdline) {
  ShellResult r;
  FILE* p = popen(cmdline.c_str(), "r");
  if (!p) {
    r.out = "<popen failed>";
    return r;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace vorlan::scripted::testsupport
