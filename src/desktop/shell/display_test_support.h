// Test-only: programs on a test's X display — a child ended with the
// test, openbox, and a window's id by its title — and the GLib loop turned
// until something happened.
#pragma once

#include <glib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/command.h"

namespace vorlan::desktop::shell::displaytest {

// Turns the default main context until done holds; false once limit has
// passed (a bound on a hang, not a time the test expects).
inline bool IterateUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A program started on the test's display, ended (SIGTERM, then waited
// for) with the test.
class DisplayChild {
 public:
  explicit DisplayChild(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~DisplayChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  DisplayChild(const DisplayChild&) = delete;
  DisplayChild& operator=(const DisplayChild&) = delete;
  bool Started() const { return pid_ > 0; }
  // True once the program has ended (it is then reaped).
  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
};

// openbox on the test's own display, ready once it announces itself on the
// root window; null when it did not come up. Under a loaded machine openbox
// now and then gives up on a display that is still coming up; it is started
// again, three times at most.
inline std::unique_ptr<DisplayChild> StartWindowManager() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto wm = std::make_unique<DisplayChild>(std::vector<std::string>{"openbox", "--sm-disable"});
    if (!wm->Started()) return nullptr;
    for (int i = 0; i < 200 && !wm->Ended(); ++i) {
      if (testing::Sh("wmctrl -m 2>/dev/null").out.find("Name:") != std::string::npos) return wm;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return nullptr;
}

// The id of the visible window titled exactly title; "" after 10 s.
inline std::string WindowID(const std::string& title) {
  std::string wid;
  for (int i = 0; i < 100 && wid.empty(); ++i) {
    wid = testing::Sh("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1").out;
    while (!wid.empty() && wid.back() == '\n') wid.pop_back();
    if (wid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return wid;
}

}  // namespace vorlan::desktop::shell::displaytest
