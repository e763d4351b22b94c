// Helpers of the desktop tests that work in real git repositories: git run
// in a folder under a fixed author, and waiting for a condition to hold.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/gostr.h"
#include "testing/command.h"

namespace vorlan::desktop::app {

// git -C dir args...; its trimmed standard output ("" when it could not
// run). With check, a failure to run or a non-zero exit fails the test.
inline std::string TestGit(const std::string& dir, std::vector<std::string> args, bool check = true) {
  args.insert(args.begin(), {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com"});
  auto r = testing::RunArgv(args);
  if (check) {
    EXPECT_TRUE(r.ok()) << r.Describe();
  }
  return base::TrimSpace(r.out);
}

// A new repository at dir (branch "main") whose one commit holds files
// (name relative to dir, then content).
inline void InitTestRepo(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(dir);
  TestGit(dir, {"init", "-q", "-b", "main"});
  for (const auto& [name, text] : files) std::ofstream(std::filesystem::path(dir) / name) << text;
  TestGit(dir, {"add", "-A"});
  TestGit(dir, {"commit", "-qm", "init"});
}

// Polls pred every 10 ms until it holds or the limit passes; its last answer.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace vorlan::desktop::app
