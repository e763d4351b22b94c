// The badge and notification services on a session bus of the test's own,
// with dbusmock's notification daemon.
#include "desktop/shell/desktop_services.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/display_test_support.h"
#include "testing/command.h"
#include "testing/eventually.h"
#include "testing/session_bus.h"

namespace vorlan::desktop::shell {
namespace {

// Gives each test a bus with a mocked notification daemon on it. The mock is started from the same
// template object that Mock passes later, so both refer to one daemon. A failed start ends SetUp
// with the reason.
class SessionBusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testing::SessionBus::Start();
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
    auto mock = bus_->StartMock(notifications_);
    ASSERT_TRUE(mock) << mock.error().Message();
  }
  std::string Mock(const std::string& method_and_args) { return bus_->CallMock(notifications_, method_and_args); }
  // Turns the default GLib context, where these subscriptions deliver; a plain sleep would leave
  // the signals undispatched.
  bool SpinUntil(const std::function<bool()>& done) { return displaytest::IterateUntil(done, testing::kHangLimit); }

  const testing::MockTemplate notifications_ = testing::NotificationDaemon();
  std::unique_ptr<testing::SessionBus> bus_;
};

TEST_F(SessionBusFixture, NotificationCarriesTitleAndBodyAndDefaultReachesItsCallback) {
  auto svc = NotificationService::Connect("Vorlan");
  ASSERT_TRUE(svc->Connected());
  bool activated = false, closed = false;
  // Notify returns after the daemon has replied, so the call is already in the mock's log when
  // GetCalls reads it.
  auto id = svc->Notify("Run finished", "All 3 checks passed", [&] { activated = true; }, [&] { closed = true; });
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  std::string calls = Mock("GetCalls");
  EXPECT_NE(calls.find("'Notify'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'Run finished'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'All 3 checks passed'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'default'"), std::string::npos) << calls;
  // Nobody can click on a mock, so the activation is played by emitting the signal with the id
  // Notify returned. The uint32 type has to match what the service unpacks.
  Mock("EmitSignal org.freedesktop.Notifications ActionInvoked us \"[<uint32 " + std::to_string(*id) +
       ">, <'default'>]\"");
  ASSERT_TRUE(SpinUntil([&] { return activated; }));
  // A second one closed without being activated.
  auto second = svc->Notify("Other", "closes", [&] { activated = false; }, [&] { closed = true; });
  ASSERT_TRUE(second.has_value());
  Mock("EmitSignal org.freedesktop.Notifications NotificationClosed uu \"[<uint32 " + std::to_string(*second) +
       ">, <uint32 2>]\"");
  ASSERT_TRUE(SpinUntil([&] { return closed; }));
  // The second notification's on_default would have set this flag back to false, so a true value
  // shows that closing did not run it.
  EXPECT_TRUE(activated);
}

TEST_F(SessionBusFixture, BadgeSendsTheLauncherEntrySignalWithItsCount) {
  GError* err = nullptr;
  // A connection of its own, not the shared one the service gets from g_bus_get_sync, so the
  // signal has to travel through the bus to be seen.
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(listener, nullptr) << (err ? err->message : "");
  struct Seen {
    std::string uri;
    // Starts at -1 so that "nothing received" differs from a real count, including 0.
    int64_t count = -1;
    bool visible = false;
  } seen;
  guint sub = g_dbus_connection_signal_subscribe(
      listener, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        auto* s = static_cast<Seen*>(data);
        const gchar* uri = nullptr;
        GVariant* props = nullptr;
        // The uri is borrowed from params and is copied below, while the @ form returns a new
        // reference to the dictionary that is released at the end.
        g_variant_get(params, "(&s@a{sv})", &uri, &props);
        s->uri = uri;
        g_variant_lookup(props, "count", "x", &s->count);
        // The "b" format writes a gboolean, which is an int, so it cannot write straight into the
        // bool member.
        gboolean visible = FALSE;
        g_variant_lookup(props, "count-visible", "b", &visible);
        s->visible = visible;
        g_variant_unref(props);
      },
      &seen, nullptr);
  // Let the match rule reach the bus before the signal goes out.
  g_dbus_connection_flush_sync(listener, nullptr, nullptr);
  testing::Sh(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetId");
  auto badge = DockBadgeService::Connect("application://vorlan.desktop");
  ASSERT_TRUE(badge->Connected());
  badge->SetBadge(3);
  ASSERT_TRUE(SpinUntil([&] { return seen.count == 3; }));
  EXPECT_EQ(seen.uri, "application://vorlan.desktop");
  EXPECT_TRUE(seen.visible);
  // seen lives on this stack frame and the handler writes to it, so the subscription ends before
  // the frame does.
  g_dbus_connection_signal_unsubscribe(listener, sub);
  g_object_unref(listener);
}

// The address names a socket that does not exist, so connecting fails. Both services must still be
// constructed, report that they are not connected, and return from their calls without a bus.
TEST(NoSessionBus, ServicesAreInert) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlan-bus", 1);
  auto svc = NotificationService::Connect("Vorlan");
  EXPECT_FALSE(svc->Connected());
  // The nullptr becomes an empty std::function; Notify fails before it would store it.
  EXPECT_FALSE(svc->Notify("t", "b", nullptr).has_value());
  auto badge = DockBadgeService::Connect("application://vorlan.desktop");
  EXPECT_FALSE(badge->Connected());
  badge->SetBadge(2);  // nothing to send to
}

}  // namespace
}  // namespace vorlan::desktop::shell
