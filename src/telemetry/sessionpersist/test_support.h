// Test fixtures: a temporary HOME (so VorlanHome is a fresh folder), file
// helpers and a shell runner for the real peers (git, jq, python3).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::telemetry::sessionpersist::testing {

class TempHome {
 public:
  TempHome() {
    for (const char* name : {"HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "TZ"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    setenv("HOME", dir_.c_str(), 1);
    setenv("GIT_CONFIG_GLOBAL", (dir_ + "/.gitconfig").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // A zone with a half-hour offset shows that times keep their own zone.
    setenv("TZ", "XST-05:30", 1);
    tzset();
    std::ofstream(dir_ + "/.gitconfig") << "[user]\n\tname = T\n\temail = t@example.invalid\n"
                                        << "[init]\n\tdefaultBranch = main\n";
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    tzset();
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Vorlan() const { return dir_ + "/.vorlan"; }
  std::string Index() const { return Vorlan() + "/sessions.json"; }

 private:
  vorlan::testing::TempDir tmp_{"sessionpersist"};
  const std::string dir_ = tmp_.Str();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Standard output of a shell command; nullopt when it exits non-zero.
inline std::optional<std::string> Shell(const std::string& cmd) {
  auto r = vorlan::testing::Sh(cmd);
  if (!r.ok()) return std::nullopt;
  return std::move(r.out);
}

}  // namespace vorlan::telemetry::sessionpersist::testing
