// Test support: a throw-away git repository in a temporary folder, driven
// through real git. Only tests include this.
//
// GitTestEnvironment points GIT_CONFIG_GLOBAL (and, with setHome, HOME) at
// a temporary folder and sets GIT_CONFIG_NOSYSTEM, so no user or system
// configuration reaches the tests; call it before any thread starts (a
// static initialiser). Later calls change nothing.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/gostr.h"
#include "checkpoint/git.h"

namespace vorlan::checkpoint::testing {

inline void GitTestEnvironment(bool setHome = true) {
  static const bool done = [setHome] {
    char tmpl[] = "/tmp/vorlan-git-home-XXXXXX";
    std::string home = ::mkdtemp(tmpl);
    std::ofstream(home + "/gitconfig") << "";
    if (setHome) ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", (home + "/gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_INDEX_FILE");
    ::unsetenv("GIT_WORK_TREE");
    return true;
  }();
  (void)done;
}

class TempRepo {
 public:
  // git init in a fresh folder; with identity, a local user.name and
  // user.email.
  explicit TempRepo(bool identity = true) {
    GitTestEnvironment();
    char tmpl[] = "/tmp/vorlan-repo-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    dir_ = base_ + "/repo";
    std::filesystem::create_directories(dir_);
    Git({"init", "-q", "-b", "main"});
    // The identity goes straight into the new repository's config: a git
    // process per key costs more than the rest of a small test.
    if (identity) {
      std::ofstream(dir_ + "/.git/config", std::ios::app) << "[user]\n\tname = Test User\n\temail = user@example.com\n";
    }
  }
  ~TempRepo() {
    std::error_code ec;
    // Undo read-only folders a test left behind so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(base_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(base_, ec);
  }
  TempRepo(const TempRepo&) = delete;
  TempRepo& operator=(const TempRepo&) = delete;

  const std::string& Dir() const { return dir_; }
  // A folder beside the repository (outside the work tree).
  const std::string& Base() const { return base_; }

  // git in the repository; a failure aborts the test with its text.
  std::string Git(std::vector<std::string> args,
                  std::optional<std::string> input = std::nullopt) const {
    auto out = RunGit(dir_, GitCommand{std::move(args), std::move(input), {}});
    if (!out) {
      ADD_FAILURE() << "git: " << out.error().Message();
      return "";
    }
    return *out;
  }
  base::Result<std::string> TryGit(std::vector<std::string> args) const {
    return RunGit(dir_, GitCommand{std::move(args), std::nullopt, {}});
  }
  std::string Head() const { return base::TrimSpace(Git({"rev-parse", "HEAD"})); }

  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::string path = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }
  std::string Read(const std::string& rel) const { return ReadFile(dir_ + "/" + rel); }

  // Adds everything and commits with the local identity.
  void Commit(const std::string& message) const {
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", message});
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string base_;
  std::string dir_;
};

}  // namespace vorlan::checkpoint::testing
