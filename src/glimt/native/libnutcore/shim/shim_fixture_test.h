// The display every shim test of this program shares, and the event client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glimt/native/libnutcore/shim/test_display.h"

namespace vorlan::glimt::shim {

struct EventClient;
inline bool ProbeWindowManager();

inline testdisplay::Server& SharedDisplay() {
  // Destroyed at exit, which stops the server and its window manager.
  static testdisplay::Server server;
  static const bool exported = [] {
    // The shim opens the session's display, which is this one.
    if (!server.Name().empty()) setenv("DISPLAY", server.Name().c_str(), 1);
    // A window mapped while openbox is still starting is never shown, so
    // the tests begin once a probe window does get mapped.
    for (int i = 0; i < 20 && !server.Name().empty() && !ProbeWindowManager(); ++i) {
    }
    return true;
  }();
  (void)exported;
  return server;
}

// A mapped, focused event client; Handle is its window.
struct EventClient {
  explicit EventClient(const std::string& title,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : EventClient(SharedDisplay().Name(), title, timeout) {}
  EventClient(const std::string& display, const std::string& title,
              std::chrono::milliseconds timeout)
      : child({GLIMT_EVENT_CLIENT, title, "--marks"}, {"DISPLAY=" + display}, /*pipe_input=*/true) {
    const std::string ready = child.ReadLine(timeout);
    if (ready.rfind("ready ", 0) == 0) Handle = std::stoll(ready.substr(6), nullptr, 16);
  }

  // The lines of every event the server sent the client before this call,
  // read up to the client's answer to a mark; the shim's calls sync with the
  // server before they return, so their events are all among these. Fails
  // the test when the answer is not back within the cap, which only bounds
  // a hang.
  std::vector<std::string> Events(std::chrono::milliseconds cap = std::chrono::seconds(30)) {
    std::vector<std::string> lines;
    const std::string mark = "mark " + std::to_string(++marks_);
    if (!child.Write(mark + "\n")) {
      ADD_FAILURE() << "the event client is gone";
      return lines;
    }
    const auto deadline = std::chrono::steady_clock::now() + cap;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const std::string line = left.count() > 0 ? child.ReadLine(left) : std::string();
      if (line == mark) return lines;
      if (line.empty()) {
        ADD_FAILURE() << "no answer to " << mark << " after " << lines.size() << " lines";
        return lines;
      }
      lines.push_back(line);
    }
  }

  // Lines read until done(lines) holds, then up to a mark's answer as in
  // Events, so any extra event already sent is among them. For events that
  // may reach the client after a mark: the window manager holds a click on
  // the window until it has seen it itself.
  std::vector<std::string> EventsUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                                       std::chrono::milliseconds cap = std::chrono::seconds(30)) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!done(lines)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const std::string line = left.count() > 0 ? child.ReadLine(left) : std::string();
      if (line.empty()) {
        ADD_FAILURE() << "the events waited for did not come; " << lines.size() << " lines";
        return lines;
      }
      lines.push_back(line);
    }
    for (auto& line : Events(cap)) lines.push_back(std::move(line));
    return lines;
  }

  testdisplay::Child child;
  int64_t Handle = 0;

 private:
  int marks_ = 0;
};

inline bool ProbeWindowManager() {
  EventClient probe(getenv("DISPLAY"), "glimt probe", std::chrono::milliseconds(500));
  return probe.Handle != 0;
}

class ShimDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SharedDisplay().Name().empty()) << "Xvfb did not start";
  }
};

}  // namespace vorlan::glimt::shim
