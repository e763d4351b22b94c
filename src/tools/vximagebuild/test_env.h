// Test support for the cloud tools: a temporary home with its own git
// configuration and engine configuration file, git repositories made with
// the real git, and the account service as an HttpServer.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "testing/temp_dir.h"

namespace vorlan::tools::vximagebuild::testenv {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// HOME, GIT_CONFIG_GLOBAL and VORLAN_CONFIG_FILE under one temporary folder.
class Home {
 public:
  Home() {
    std::filesystem::create_directories(base_ + "/home");
    std::ofstream(base_ + "/gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n"
                                        << "[init]\n\tdefaultBranch = main\n";
    home_.emplace("HOME", base_ + "/home");
    git_.emplace("GIT_CONFIG_GLOBAL", base_ + "/gitconfig");
    noSystem_.emplace("GIT_CONFIG_NOSYSTEM", "1");
    config_.emplace("VORLAN_CONFIG_FILE", ConfigFile());
  }
  ~Home() {
    config_.reset();
    noSystem_.reset();
    git_.reset();
    home_.reset();
  }
  std::string Base() const { return base_; }
  std::string ConfigFile() const { return base_ + "/config.toml"; }
  std::string Config() const { return readFile(ConfigFile()); }
  void WriteConfig(const std::string& text) const { std::ofstream(ConfigFile()) << text; }

  // A folder under the home's base; with remotes, a git repository with
  // them added in order.
  std::string Repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& remotes,
                   bool git = true) const {
    const std::string dir = base_ + "/" + name;
    std::filesystem::create_directories(dir);
    if (git) run(dir, {"init", "-q"});
    for (const auto& [remote, url] : remotes) run(dir, {"remote", "add", remote, url});
    return dir;
  }

  static void run(const std::string& dir, std::vector<std::string> args) {
    base::ProcessSpec spec;
    spec.program = "git";
    spec.args = std::move(args);
    spec.dir = dir;
    (void)base::RunProcess(base::Context::Background(), spec);
  }

 private:
  vorlan::testing::TempDir tmp_{"cloudtools"};
  const std::string base_ = tmp_.Str();
  std::optional<ScopedEnv> home_, git_, noSystem_, config_;
};

}  // namespace vorlan::tools::vximagebuild::testenv
