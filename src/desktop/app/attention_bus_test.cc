// Attention notices through the shell's real session-bus services, on a bus
// of the test's own with dbusmock's notification daemon.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <thread>

#include "desktop/app/app.h"
#include "desktop/shell/desktop_services.h"
#include "desktop/shell/display_test_support.h"
#include "desktop/shell/recording_shell.h"
#include "testing/eventually.h"
#include "testing/session_bus.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test its own home, data folder, session bus and notification daemon. The bus and
// daemon are started before the test body connects the shell's services, which would otherwise
// find nothing to talk to.
class AttentionBusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", base_.c_str(), 1);
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").c_str(), 1);
    auto bus = testing::SessionBus::Start();
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
    auto mock = bus_->StartMock(notifications_);
    ASSERT_TRUE(mock) << mock.error().Message();
  }
  void TearDown() override {
    // The application goes first, while the bus its services are connected to is still running.
    app_.reset();
    bus_.reset();
  }
  std::string Mock(const std::string& method_and_args) { return bus_->CallMock(notifications_, method_and_args); }
  // Bus signals reach their handlers through GLib's main context, so waiting means iterating it; a
  // plain sleep would hold back the click.
  bool SpinMainContextUntil(const std::function<bool()>& done) {
    return shell::displaytest::IterateUntil(done, testing::kHangLimit);
  }
  struct Win : shell::Window {
    std::string Name() const override { return "main"; }
  };

  // Declared before base_, which is initialised from its path.
  testing::TempDir tmp_{"attention-bus"};
  const fs::path base_ = tmp_.Path();
  const testing::MockTemplate notifications_ = testing::NotificationDaemon();
  std::unique_ptr<testing::SessionBus> bus_;
  std::unique_ptr<App> app_;
};

// Follows two notices out to the daemon and the launcher badge, then plays a click back in and
// checks the focus, the event and the cleared count.
TEST_F(AttentionBusFixture, NoticesReachTheDaemonAndItsDefaultActionOpensTheThread) {
  app_ = NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  std::atomic<int> focused{0};
  // Counts requests to show the window in place of showing one.
  app_->WindowGeometry().hooks.showAndFocus = [&] { focused++; };
  app_->AttachWindowRuntime(sh, std::make_shared<Win>());
  app_->Attention().AttachServices(shell::DockBadgeService::Connect("application://vorlan.desktop"),
                                shell::NotificationService::Connect("Vorlan"));
  // Settled before the two notices below: each is sent from its own task, and one that met the
  // check in flight would be dropped.
  ASSERT_TRUE(app_->Attention().EnsureNotificationPermission());
  // An independent reader of the badge's signal.
  const fs::path monitor_out = base_ / "monitor.txt";
  auto monitoring = bus_->StartMonitor("type='signal',interface='com.canonical.Unity.LauncherEntry'", monitor_out);
  ASSERT_TRUE(monitoring) << monitoring.error().Message();
  auto monitor = [&] {
    std::ifstream in(monitor_out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // It prints its own name's hand-over once it listens.
  ASSERT_TRUE(SpinMainContextUntil([&] { return monitor().find("NameLost") != std::string::npos; })) << monitor();
  app_->Attention().SetAppActive(false);
  bridge::DesktopEvent done;
  done.Type = "complete";
  done.ThreadID = "t9";
  app_->Attention().HandleEvent(done);
  // A second notice for the same thread adds to the count, so the badge goes from 1 to 2.
  app_->Attention().HandleRunFinished("t9", "disk full");
  std::string calls;
  // The notifications leave from tasks, so the daemon's record of calls is polled until both are
  // in it.
  ASSERT_TRUE(SpinMainContextUntil([&] { return CountOf(calls = Mock("GetCalls"), "'Notify'") == 2; })) << calls;
  EXPECT_NE(calls.find("'Vorlan finished a conversation'"), std::string::npos) << calls;
  // The fresh home has no session "t9", so the title falls back to "Conversation", which makes
  // both the subtitle line and the start of the body.
  EXPECT_NE(calls.find("'Conversation\\nConversation is ready.'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'Vorlan needs attention'"), std::string::npos) << calls;
  ASSERT_TRUE(SpinMainContextUntil([&] { return monitor().find("int64 2") != std::string::npos; })) << monitor();
  EXPECT_NE(monitor().find("string \"application://vorlan.desktop\""), std::string::npos) << monitor();
  EXPECT_NE(monitor().find("int64 1"), std::string::npos) << monitor();
  // The first notice's id is 1 on a fresh daemon.
  Mock("EmitSignal org.freedesktop.Notifications ActionInvoked us \"[<uint32 1>, <'default'>]\"");
  // Both notices carry "t9", so the click opens the same thread whichever of them the daemon
  // numbered 1.
  ASSERT_TRUE(SpinMainContextUntil([&] {
    for (const auto& e : sh->Events()) {
      if (e.name == "attention:open-thread") return true;
    }
    return false;
  }));
  EXPECT_EQ(focused.load(), 1);
  // Opening the thread made the application active: the badge is cleared.
  EXPECT_TRUE(SpinMainContextUntil([&] { return monitor().find("int64 0") != std::string::npos; })) << monitor();
  EXPECT_TRUE(app_->Attention().AppActive());
  EXPECT_EQ(app_->Attention().UnreadCount(), 0);
}

}  // namespace
}  // namespace vorlan::desktop::app
