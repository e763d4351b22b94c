// Test-only helpers of the package: scratch git repositories with a local
// bare origin, and HOME pointed at a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/command.h"
#include "tools/duplicate/dupengine/test_support.h"

namespace vorlan::tools::duplicate::testsupport {

using dupengine::testsupport::ReadAll;
using dupengine::testsupport::TempDir;

// Runs git in dir; the test fails when git does.
inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/git");
  auto run = vorlan::testing::RunArgv(args, {.dir = dir});
  EXPECT_TRUE(run.ok()) << "git failed in " << dir << ": " << args[1] << "\n" << run.Describe();
  return run.out;
}

// A work tree "work" with user settings and one commit of the given files,
// and (with origin) a bare "origin.git" that main was pushed to as upstream
// and whose HEAD is known as origin/HEAD.
class Repo {
 public:
  explicit Repo(bool origin = true) {
    work_ = dir_ / "work";
    std::filesystem::create_directories(work_);
    Git(work_, {"init", "-q", "-b", "main"});
    Git(work_, {"config", "user.email", "t@example.com"});
    Git(work_, {"config", "user.name", "T"});
    Git(work_, {"config", "commit.gpgsign", "false"});
    dir_.Write("work/README.md", "readme\n");
    Commit("base");
    if (origin) {
      const std::string bare = dir_ / "origin.git";
      Git(dir_.Str(), {"init", "-q", "--bare", "-b", "main", bare});
      Git(work_, {"remote", "add", "origin", bare});
      Git(work_, {"push", "-q", "-u", "origin", "main"});
      Git(work_, {"remote", "set-head", "origin", "main"});
    }
  }
  const std::string& work() const { return work_; }
  std::string Path(const std::string& rel) const { return work_ + "/" + rel; }
  const TempDir& dir() const { return dir_; }
  void Write(const std::string& rel, const std::string& text) const { dir_.Write("work/" + rel, text); }
  void Commit(const std::string& message) const {
    Git(work_, {"add", "-A"});
    Git(work_, {"commit", "-q", "--allow-empty", "-m", message});
  }
  void Push() const { Git(work_, {"push", "-q", "origin", "HEAD"}); }

 private:
  TempDir dir_;
  std::string work_;
};

class HomeScope {
 public:
  HomeScope() {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", home_.Str().c_str(), 1);
  }
  ~HomeScope() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const TempDir& dir() const { return home_; }
  std::string LogPath() const { return home_.Str() + "/.vorlan/logs/duplicate-jscpd-logs.json"; }

 private:
  TempDir home_;
  std::optional<std::string> saved_;
};

// A Go function of 14 lines whose names all carry tag.
inline std::string GoFunc(const std::string& t) {
  std::string s;
  s += "func work" + t + "(items []int, limit" + t + " int) int {\n";
  s += "\ttotal" + t + " := 0\n";
  s += "\tfor idx" + t + ", v" + t + " := range items {\n";
  s += "\t\tif v" + t + " > limit" + t + " {\n";
  s += "\t\t\ttotal" + t + " += v" + t + " * idx" + t + "\n";
  s += "\t\t} else {\n";
  s += "\t\t\ttotal" + t + " -= v" + t + " + idx" + t + "\n";
  s += "\t\t}\n";
  s += "\t\tif total" + t + " > 1000 {\n";
  s += "\t\t\treturn total" + t + " / 2\n";
  s += "\t\t}\n";
  s += "\t}\n";
  s += "\treturn total" + t + " + limit" + t + "\n";
  s += "}\n";
  return s;
}

}  // namespace vorlan::tools::duplicate::testsupport
