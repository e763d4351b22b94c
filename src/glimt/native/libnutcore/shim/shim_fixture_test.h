// The display every shim test of this program shares, and the event client.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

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
                       std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : EventClient(SharedDisplay().Name(), title, timeout) {}
  EventClient(const std::string& display, const std::string& title,
              std::chrono::milliseconds timeout)
      : child({GLIMT_EVENT_CLIENT, title}, {"DISPLAY=" + display}) {
    const std::string ready = child.ReadLine(timeout);
    if (ready.rfind("ready ", 0) == 0) Handle = std::stoll(ready.substr(6), nullptr, 16);
  }
  testdisplay::Child child;
  int64_t Handle = 0;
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
