// A fake home per test: HOME points at a fresh folder holding .vorlan with
// whatever config.toml, auth.json and mcp.json the test writes, read back by
// the real configuration and credential code; a workspace folder beside it.
// The variables it changes are restored on destruction.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "testing/temp_dir.h"

namespace vorlan::agent {

class FakeHome {
 public:
  FakeHome() {
    for (const char* name : {"HOME", "VORLAN_CONFIG_FILE", "VORLAN_AUTH_TOKEN", "VORLAN_AUTH_REFRESH_TOKEN",
                             "VORLAN_AUTH_USER_ID", "VORLAN_AUTH_TEAM_ID", "VORLAN_AUTH_TEAM_NAME",
                             "VORLAN_AUTH_TEAM_SLUG", "VORLAN_AUTH_EXPIRY"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    setenv("HOME", dir_.c_str(), 1);
    std::filesystem::create_directories(vorlanDir());
    std::filesystem::create_directories(Workspace());
  }
  ~FakeHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  FakeHome(const FakeHome&) = delete;
  FakeHome& operator=(const FakeHome&) = delete;

  std::string vorlanDir() const { return dir_ + "/.vorlan"; }
  std::string Workspace() const { return dir_ + "/work"; }
  const std::string& Dir() const { return dir_; }

  void Write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  void ConfigToml(const std::string& text) const { Write(vorlanDir() + "/config.toml", text); }
  void AuthJSON(const std::string& text) const { Write(vorlanDir() + "/auth.json", text); }
  void MCPJSON(const std::string& text) const { Write(vorlanDir() + "/mcp.json", text); }

  // A configuration loaded from this home, as a host builds one.
  std::shared_ptr<config::Config> Load() const {
    auto cfg = config::NewConfig();
    auto loaded = cfg->Load();
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().Message());
    return cfg;
  }

 private:
  vorlan::testing::TempDir tmp_{"agent-home"};
  const std::string dir_ = tmp_.Str();
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vorlan::agent
