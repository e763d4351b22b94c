// The badge and notification services on a session bus of the test's own,
// with dbusmock's notification daemon.
#include "desktop/shell/desktop_services.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorlan::desktop::shell {
namespace {

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

pid_t Spawn(std::vector<std::string> args, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool SpinUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SessionBusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bus_pid_ = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
    ::close(fds[1]);
    ASSERT_GT(bus_pid_, 0);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(fds[0]);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    mock_pid_ = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"});
    ASSERT_GT(mock_pid_, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Output("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                  "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null")
               .find("true") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the mock daemon did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void TearDown() override {
    for (pid_t p : {mock_pid_, bus_pid_}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
  }
  std::string Mock(const std::string& method_and_args) {
    return Output("gdbus call --session --dest org.freedesktop.Notifications --object-path "
                  "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock." +
                  method_and_args + " 2>&1");
  }
  pid_t bus_pid_ = -1, mock_pid_ = -1;
};

TEST_F(SessionBusFixture, NotificationCarriesTitleAndBodyAndDefaultReachesItsCallback) {
  auto svc = NotificationService::Connect("Vorlan");
  ASSERT_TRUE(svc->Connected());
  bool activated = false, closed = false;
  auto id = svc->Notify("Run finished", "All 3 checks passed", [&] { activated = true; }, [&] { closed = true; });
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  std::string calls = Mock("GetCalls");
  EXPECT_NE(calls.find("'Notify'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'Run finished'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'All 3 checks passed'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'default'"), std::string::npos) << calls;
  Mock("EmitSignal org.freedesktop.Notifications ActionInvoked us \"[<uint32 " + std::to_string(*id) +
       ">, <'default'>]\"");
  ASSERT_TRUE(SpinUntil([&] { return activated; }));
  // A second one closed without being activated.
  auto second = svc->Notify("Other", "closes", [&] { activated = false; }, [&] { closed = true; });
  ASSERT_TRUE(second.has_value());
  Mock("EmitSignal org.freedesktop.Notifications NotificationClosed uu \"[<uint32 " + std::to_string(*second) +
       ">, <uint32 2>]\"");
  ASSERT_TRUE(SpinUntil([&] { return closed; }));
  EXPECT_TRUE(activated);
}

TEST_F(SessionBusFixture, BadgeSendsTheLauncherEntrySignalWithItsCount) {
  GError* err = nullptr;
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(listener, nullptr) << (err ? err->message : "");
  struct Seen {
    std::string uri;
    int64_t count = -1;
    bool visible = false;
  } seen;
  guint sub = g_dbus_connection_signal_subscribe(
      listener, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        auto* s = static_cast<Seen*>(data);
        const gchar* uri = nullptr;
        GVariant* props = nullptr;
        g_variant_get(params, "(&s@a{sv})", &uri, &props);
        s->uri = uri;
        g_variant_lookup(props, "count", "x", &s->count);
        gboolean visible = FALSE;
        g_variant_lookup(props, "count-visible", "b", &visible);
        s->visible = visible;
        g_variant_unref(props);
      },
      &seen, nullptr);
  // Let the match rule reach the bus before the signal goes out.
  g_dbus_connection_flush_sync(listener, nullptr, nullptr);
  Output("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
         "--method org.freedesktop.DBus.GetId");
  auto badge = DockBadgeService::Connect("application://vorlan.desktop");
  ASSERT_TRUE(badge->Connected());
  badge->SetBadge(3);
  ASSERT_TRUE(SpinUntil([&] { return seen.count == 3; }));
  EXPECT_EQ(seen.uri, "application://vorlan.desktop");
  EXPECT_TRUE(seen.visible);
  g_dbus_connection_signal_unsubscribe(listener, sub);
  g_object_unref(listener);
}

TEST(NoSessionBus, ServicesAreInert) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlan-bus", 1);
  auto svc = NotificationService::Connect("Vorlan");
  EXPECT_FALSE(svc->Connected());
  EXPECT_FALSE(svc->Notify("t", "b", nullptr).has_value());
  auto badge = DockBadgeService::Connect("application://vorlan.desktop");
  EXPECT_FALSE(badge->Connected());
  badge->SetBadge(2);  // nothing to send to
}

}  // namespace
}  // namespace vorlan::desktop::shell
