// Helpers of the tests that run vorlan-scripted-run as a user does: a
// scratch folder with a workspace, a home and git's identity, the program's
// exit status and streams, and the requests file read back. A test program
// that includes it defines VORLAN_SCRIPTED_RUN (vorlan_path_definition).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "scripted/test_support.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::scripted::testsupport {

struct Ran {
  int exit = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

// A crash report's frames ("binary(+0xoffset) [address]" lines after the
// program's "fatal signal, stack:"), named by addr2line in one call for
// each binary, so a crash in a loaded run says where it happened.
inline std::string namedFrames(const std::string& err) {
  const size_t head = err.find("fatal signal, stack:\n");
  if (head == std::string::npos) return "";
  std::vector<std::pair<std::string, std::string>> offsets;  // binary, its offsets
  std::istringstream lines(err.substr(head));
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find("(+0x");
    const size_t close = line.find(')', open);
    if (open == std::string::npos || close == std::string::npos || open == 0) continue;
    const std::string binary = line.substr(0, open);
    if (offsets.empty() || offsets.back().first != binary) offsets.emplace_back(binary, "");
    offsets.back().second += " " + line.substr(open + 2, close - open - 2);
  }
  std::string named = "\nthe crash's frames:\n";
  for (const auto& [binary, list] : offsets) {
    named += testing::Sh("addr2line -f -i -C -p -e " + quote(binary) + list + " 2>&1").out;
  }
  return named;
}

// Runs a shell command line; its status and both streams.
inline Ran run(const std::string& cmd, const std::string& errFile) {
  testing::CommandResult shell = testing::Sh(cmd + " 2>" + quote(errFile));
  Ran r;
  r.exit = shell.exit_code;
  r.out = std::move(shell.out);
  r.err = ReadText(errFile);
  r.err += namedFrames(r.err);
  return r;
}

class Folder {
 public:
  Folder() {
    std::ofstream(dir_ + "/gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n"
                                       << "[init]\n\tdefaultBranch = main\n";
    std::filesystem::create_directories(Work());
  }
  const std::string& Dir() const { return dir_; }
  std::string Work() const { return dir_ + "/work"; }
  std::string Home() const { return dir_ + "/home"; }
  // Commands run with git's identity of this folder.
  std::string Env() const { return "GIT_CONFIG_GLOBAL=" + quote(dir_ + "/gitconfig") + " GIT_CONFIG_NOSYSTEM=1 "; }
  std::string Sh(const std::string& cmd) const {
    return run("cd " + quote(Work()) + " && " + Env() + "sh -c " + quote(cmd), dir_ + "/sh.err").out;
  }
  void Write(const std::string& path, const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }
  Ran Program(const std::string& args) const {
    return run(Env() + quote(VORLAN_SCRIPTED_RUN) + " " + args, dir_ + "/program.err");
  }

 private:
  testing::TempDir tmp_{"scripted-program"};
  const std::string dir_ = tmp_.Str();
};

// HOME pointed at a run's home while the session store is read, as the run saw it.
struct HomeFor {
  explicit HomeFor(const std::string& home) {
    if (const char* v = std::getenv("HOME")) saved = v;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeFor() { setenv("HOME", saved.c_str(), 1); }
  HomeFor(const HomeFor&) = delete;
  HomeFor& operator=(const HomeFor&) = delete;
  std::string saved;
};

// The requests of a run, one JSON object a line.
inline std::vector<base::Json> requestLines(const std::string& path) {
  std::vector<base::Json> out;
  std::istringstream lines(ReadText(path));
  for (std::string line; std::getline(lines, line);) {
    auto req = base::ParseJSON(line);
    if (req) out.push_back(std::move(*req));
  }
  return out;
}
}  // namespace vorlan::scripted::testsupport
