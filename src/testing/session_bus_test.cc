/*
 * Exercises the bus fixture against a real dbus-daemon, with gdbus as the client. The tests cover
 * the environment variable and the daemon during and after the fixture's life, a mock that answers
 * and records calls, a monitor that filters by rule, and a mock that fails to start. Where the
 * monitor has to act first, the test polls its log instead of sleeping for a fixed time.
 */
#include "testing/session_bus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/command.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::testing {
namespace {

// Reads the whole file anew on each call, so polling sees what dbus-monitor has added; a file that
// cannot be opened gives "".
std::string MonitorLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string EnvAddress() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a ? a : "<unset>";
}

// A method call to the bus itself at address, as a client outside the test
// makes it.
CommandResult BusId(const std::string& address) {
  return RunArgv({"gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"},
                 {.merge_stderr = true});
}

TEST(SessionBus, IsTheSessionBusOfTheTestForItsLifeOnly) {
  // The cast gives both elements the type const char*; with a bare nullptr the list's element type
  // could not be deduced.
  for (const char* before : {"unix:path=/nonexistent/vorlan-earlier-bus", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(before ? before : "unset before");
    if (before) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", before, 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // Declared outside the inner block so that the address can still be tried once the fixture is
    // gone.
    std::string address;
    {
      auto bus = SessionBus::Start();
      ASSERT_TRUE(bus) << bus.error().Message();
      address = (*bus)->Address();
      EXPECT_EQ(EnvAddress(), address);
      auto id = BusId(address);
      EXPECT_TRUE(id.ok()) << id.Describe();
      // Children reach it through the environment alone.
      EXPECT_TRUE((*bus)->HasOwner("org.freedesktop.DBus"));
      // An owner here would suggest that the call had reached a desktop's own bus and not the new
      // one.
      EXPECT_FALSE((*bus)->HasOwner("org.freedesktop.Notifications"));
    }
    EXPECT_EQ(EnvAddress(), before ? before : "<unset>");
    EXPECT_FALSE(BusId(address).ok()) << "the daemon outlived its fixture";
  }
}

TEST(SessionBus, AMockAnswersOnceItsNameIsTakenAndRecordsTheCalls) {
  auto bus = SessionBus::Start();
  ASSERT_TRUE(bus) << bus.error().Message();
  const MockTemplate notifications = NotificationDaemon();
  auto started = (*bus)->StartMock(notifications);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE((*bus)->HasOwner(notifications.bus_name));
  auto sent =
      Sh("gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
         "--method org.freedesktop.Notifications.Notify app 0 '' 'A title' 'A body' '[]' '{}' 5000",
         {.merge_stderr = true});
  ASSERT_TRUE(sent.ok()) << sent.Describe();
  const std::string calls = (*bus)->CallMock(notifications, "GetCalls");
  EXPECT_NE(calls.find("'Notify'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'A title'"), std::string::npos) << calls;
  // A failing call's complaint is part of what it gives.
  EXPECT_NE((*bus)->CallMock(notifications, "NoSuchMethod").find("Error"), std::string::npos);
}

TEST(SessionBus, AMonitorRecordsTheSignalsItsRuleSelects) {
  // Declared before bus and so destroyed after it, when the monitor writing into the directory has
  // ended.
  TempDir dir("bus-monitor");
  auto bus = SessionBus::Start();
  ASSERT_TRUE(bus) << bus.error().Message();
  const std::string log = dir / "monitor.txt";
  auto started = (*bus)->StartMonitor("type='signal',interface='org.example.Probe'", log);
  ASSERT_TRUE(started) << started.error().Message();
  // Signals are not kept for late listeners, so none is emitted until the monitor is known to be
  // listening.
  ASSERT_TRUE(Eventually([&] { return MonitorLog(log).find("NameLost") != std::string::npos; })) << MonitorLog(log);
  // The excluded signal goes first and is also called Ping. If the rule let it through, it would
  // satisfy the wait below and then fail the last check.
  for (const char* signal : {"org.example.Other.Ping", "org.example.Probe.Ping"}) {
    auto sent = RunArgv({"gdbus", "emit", "--session", "--object-path", "/org/example", "--signal", signal, "7"},
                        {.merge_stderr = true});
    ASSERT_TRUE(sent.ok()) << sent.Describe();
  }
  ASSERT_TRUE(Eventually([&] { return MonitorLog(log).find("member=Ping") != std::string::npos; })) << MonitorLog(log);
  EXPECT_EQ(MonitorLog(log).find("org.example.Other"), std::string::npos) << MonitorLog(log);
}

TEST(SessionBus, AMockThatCannotStartIsAnErrorAtOnce) {
  auto bus = SessionBus::Start();
  ASSERT_TRUE(bus) << bus.error().Message();
  auto started = (*bus)->StartMock({"vorlan_no_such_template", "org.example.Never", "/org/example/Never"});
  ASSERT_FALSE(started);
  // The word "exited" is in StartMock's early-exit message but not in its timeout message, so this
  // shows that the limit was not waited out.
  EXPECT_NE(started.error().Message().find("exited"), std::string::npos) << started.error().Message();
}

}  // namespace
}  // namespace vorlan::testing
