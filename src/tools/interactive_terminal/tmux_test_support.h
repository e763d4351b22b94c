// Included only by the package's tests: a fixture that gives every test its
// own tmux folder (TMUX_TMPDIR) and an empty HOME, so no server or
// configuration outside the test is reached, and a stream recorder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/child_env.h"
#include "testing/temp_dir.h"
#include "tools/interactive_terminal/interactive_terminal.h"

namespace vorlan::tools::interactive_terminal::tmux_testing {

using namespace std::chrono_literals;

// The callback holds a pointer to the recorder, so the recorder must outlive each tool set that
// can still call it. The mutex lets a test read events while a call on another thread adds them.
class TmuxStreamRecorder {
 public:
  StreamCallback Callback() {
    return [this](const ToolStreamEvent& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    };
  }
  std::vector<ToolStreamEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<ToolStreamEvent> OfType(const std::string& type) const {
    std::vector<ToolStreamEvent> out;
    // Events() takes the lock and returns a copy. Taking mu_ here as well would deadlock, because
    // std::mutex cannot be locked twice by one thread.
    for (const auto& ev : Events()) {
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<ToolStreamEvent> events_;
};

inline bool TmuxEventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // One more try after the deadline catches a condition that came true just after the check
    // above. Even a timeout of zero therefore tries pred twice if the first try fails.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(10ms);
  }
}

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ + "/home";
    root_ = dir_ + "/root";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(dir_ + "/tmux");
    std::filesystem::create_directories(root_);
    ::setenv("TMUX_TMPDIR", (dir_ + "/tmux").c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("VORLAN_AUTH_TOKEN", "tmux-test-secret", 1);
    ::unsetenv("TMUX");
  }
  void TearDown() override {
    // The servers are stopped while the names in tools_ and the socket folder still exist. Results
    // are ignored, as a test may not have started any server.
    for (const auto& t : tools_) (void)Tmux(t->SocketName(), {"kill-server"});
    (void)DefaultTmux({"kill-server"});
    tools_.clear();
  }

  // Short pauses keep the tests quick; the options not set here keep their defaults.
  static Options Fast() {
    Options o;
    o.commandPause = 200ms;
    o.keysPause = 30ms;
    o.messagePause = 30ms;
    o.waitPoll = 50ms;
    return o;
  }

  // A fixed shell keeps tests independent of the machine's SHELL. Passing an empty shell leaves
  // the preference unset, so the tool set picks its own.
  std::shared_ptr<Tool> Make(Options o = Fast(), const std::string& shell = "/bin/bash") {
    auto t = New(root_, std::move(o));
    if (!shell.empty()) t->SetPreferredShell(shell);
    tools_.push_back(t);
    return t;
  }

  // tmux on a tool set's server, and on the default one under TMUX_TMPDIR.
  static runOutput Tmux(const std::string& socket, std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket});
    return runShortChild(args, base::ChildEnvironment(), 10s, true, "tmux");
  }
  static runOutput DefaultTmux(std::vector<std::string> args) {
    args.insert(args.begin(), "tmux");
    return runShortChild(args, base::ChildEnvironment(), 10s, true, "tmux");
  }

  static Json Call(Tool& tool, const std::string& name, Json args) {
    auto r = tool.Exec(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().Message());
    // EXPECT does not end the test, so a failed call yields a default Json instead of reading a
    // missing value.
    return r ? *r : Json();
  }
  static std::string CallError(Tool& tool, const std::string& name, Json args) {
    auto r = tool.Exec(name, std::move(args));
    EXPECT_FALSE(r.has_value()) << name;
    return r ? "" : r.error().Message();
  }
  // Waits until the pane shows pattern (RE2).
  static bool Shows(Tool& tool, const std::string& session, const std::string& pattern, int seconds = 10) {
    auto r = tool.Exec("wait_for_interactive_terminal_pattern",
                       {{"session_name", session}, {"pattern", pattern}, {"timeout_seconds", seconds}});
    // False covers both a timeout and a failed call, such as one on a session that does not exist.
    return r && (*r)["found"] == true;
  }

  // An executable script in the test's folder.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it can be run.
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // tmp_ must stay ahead of dir_, which is initialised from it. Being first it is also destroyed
  // last, after tools_.
  vorlan::testing::TempDir tmp_{"tmux"};
  const std::string dir_ = tmp_.Str();
  std::string home_, root_;
  std::vector<std::shared_ptr<Tool>> tools_;
};

}  // namespace vorlan::tools::interactive_terminal::tmux_testing
