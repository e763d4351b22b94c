// Test helpers of the config tests: a temporary home (HOME, VORLAN_CONFIG_FILE
// and the credential variables set for the test's lifetime), files, modes,
// and the independent readers (python3's tomllib, jq).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"
#include "base/vfs.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::config::testfixture {

inline constexpr const char* kEnvVars[] = {
    "HOME",
    "VORLAN_CONFIG_FILE",
    "VORLAN_AUTH_TOKEN",
    "VORLAN_AUTH_USER_ID",
    "VORLAN_AUTH_TEAM_ID",
    "VORLAN_AUTH_TEAM_NAME",
    "VORLAN_AUTH_TEAM_SLUG",
};

// A fresh folder used as HOME; VORLAN_CONFIG_FILE and the credential
// variables are unset. Everything is put back and removed at the end.
class TempHome {
 public:
  TempHome() {
    for (const char* name : kEnvVars) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return base::PathJoin({path_, rel}); }
  std::string VorlanDir() const { return *this / ".vorlan"; }
  std::string ConfigFile() const { return *this / ".vorlan/config.toml"; }
  std::string MCPFile() const { return *this / ".vorlan/mcp.json"; }
  std::string AuthFile() const { return *this / ".vorlan/auth.json"; }

 private:
  vorlan::testing::TempDir dir_{"config"};
  const std::string path_ = dir_.Str();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void PutFile(const std::string& path, std::string_view text, uint32_t perm = 0644) {
  auto disk = base::NewOsFs();
  ASSERT_TRUE(disk->MkdirAll(base::PathDir(path), 0755).has_value()) << path;
  ASSERT_TRUE(base::WriteFile(*disk, path, text, perm).has_value()) << path;
  ::chmod(path.c_str(), perm);
}

inline std::string ReadDisk(const std::string& path) {
  auto disk = base::NewOsFs();
  auto text = base::ReadFile(*disk, path);
  return text ? *text : "<" + text.error().Message() + ">";
}

// Permission bits, or -1 when the path does not exist.
inline int ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The file as python3's tomllib reads it, as JSON.
inline base::Json PythonToml(const std::string& path) {
  auto r = vorlan::testing::RunArgv(
      {"python3", "-c", "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\"))))", path});
  EXPECT_TRUE(r.ok()) << "tomllib rejected " << path << ":\n" << ReadDisk(path);
  auto j = base::ParseJSON(r.out);
  return j ? *j : base::Json();
}

// The file as jq reads it (compact), or the exit status when jq fails.
inline base::Json Jq(const std::string& path) {
  auto r = vorlan::testing::RunArgv({"jq", "-c", ".", path});
  EXPECT_TRUE(r.ok()) << "jq rejected " << path << ":\n" << ReadDisk(path);
  auto j = base::ParseJSON(r.out);
  return j ? *j : base::Json();
}

}  // namespace vorlan::config::testfixture
