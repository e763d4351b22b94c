// Test-only: `git daemon` on 127.0.0.1 serving every repository below a
// folder over git:// (the one transport besides the network ones that the
// skill installer lets git use), started at construction and ended by its
// pid when destroyed.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorlan::testing {

class GitDaemon {
 public:
  explicit GitDaemon(const std::string& base);
  ~GitDaemon();
  GitDaemon(const GitDaemon&) = delete;
  GitDaemon& operator=(const GitDaemon&) = delete;

  // Whether it accepted a connection before the hang limit.
  bool up() const { return up_; }
  std::string URL(const std::string& repo) const;

 private:
  int port_;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace vorlan::testing
