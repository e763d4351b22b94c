// Attention notices through the shell's real session-bus services, on a bus
// of the test's own with dbusmock's notification daemon.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <thread>

#include "desktop/app/app.h"
#include "desktop/shell/desktop_services.h"
#include "desktop/shell/recording_shell.h"

extern char** environ;

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

std::string BusOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

pid_t BusSpawn(std::vector<std::string> args, int stdout_fd = -1) {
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

bool SpinMainContextUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class AttentionBusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorlan_attention_bus_XXXXXX";
    base_ = ::mkdtemp(tmpl);
    ::setenv("HOME", base_.c_str(), 1);
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").c_str(), 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bus_pid_ = BusSpawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
    ::close(fds[1]);
    ASSERT_GT(bus_pid_, 0);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(fds[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    mock_pid_ = BusSpawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"});
    ASSERT_GT(mock_pid_, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (BusOutput("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                     "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null")
               .find("true") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the mock daemon did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void TearDown() override {
    app_.reset();
    for (pid_t p : {monitor_pid_, mock_pid_, bus_pid_}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::remove_all(base_);
  }
  std::string Mock(const std::string& method_and_args) {
    return BusOutput("gdbus call --session --dest org.freedesktop.Notifications --object-path "
                     "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock." +
                     method_and_args + " 2>&1");
  }
  struct Win : shell::Window {
    std::string Name() const override { return "main"; }
  };

  fs::path base_;
  pid_t bus_pid_ = -1, mock_pid_ = -1, monitor_pid_ = -1;
  std::unique_ptr<App> app_;
};

TEST_F(AttentionBusFixture, NoticesReachTheDaemonAndItsDefaultActionOpensTheThread) {
  app_ = NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  std::atomic<int> focused{0};
  app_->mainWindowOps.showAndFocus = [&] { focused++; };
  app_->AttachWindowRuntime(sh, std::make_shared<Win>());
  app_->AttachAttentionServices(shell::DockBadgeService::Connect("application://vorlan.desktop"),
                                shell::NotificationService::Connect("Vorlan"));
  ASSERT_TRUE(app_->EnsureNotificationPermission());
  // An independent reader of the badge's signal.
  const fs::path monitor_out = base_ / "monitor.txt";
  const int monitor_fd = ::open(monitor_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(monitor_fd, 0);
  monitor_pid_ = BusSpawn({"dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"},
                          monitor_fd);
  ::close(monitor_fd);
  ASSERT_GT(monitor_pid_, 0);
  auto monitor = [&] {
    std::ifstream in(monitor_out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // It prints its own name's hand-over once it listens.
  ASSERT_TRUE(SpinMainContextUntil([&] { return monitor().find("NameLost") != std::string::npos; })) << monitor();
  app_->SetAppActive(false);
  bridge::StreamEvent done;
  done.Type = "complete";
  done.ThreadID = "t9";
  app_->handleAttentionEvent(done);
  app_->handleAttentionRunFinished("t9", "disk full");
  std::string calls;
  ASSERT_TRUE(SpinMainContextUntil([&] { return CountOf(calls = Mock("GetCalls"), "'Notify'") == 2; })) << calls;
  EXPECT_NE(calls.find("'Vorlan finished a conversation'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'Conversation\\nConversation is ready.'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'Vorlan needs attention'"), std::string::npos) << calls;
  ASSERT_TRUE(SpinMainContextUntil([&] { return monitor().find("int64 2") != std::string::npos; })) << monitor();
  EXPECT_NE(monitor().find("string \"application://vorlan.desktop\""), std::string::npos) << monitor();
  EXPECT_NE(monitor().find("int64 1"), std::string::npos) << monitor();
  // The first notice's id is 1 on a fresh daemon.
  Mock("EmitSignal org.freedesktop.Notifications ActionInvoked us \"[<uint32 1>, <'default'>]\"");
  ASSERT_TRUE(SpinMainContextUntil([&] {
    for (const auto& e : sh->Events()) {
      if (e.name == "attention:open-thread") return true;
    }
    return false;
  }));
  EXPECT_EQ(focused.load(), 1);
  // Opening the thread made the application active: the badge is cleared.
  EXPECT_TRUE(SpinMainContextUntil([&] { return monitor().find("int64 0") != std::string::npos; })) << monitor();
  std::lock_guard lock(app_->attentionMu);
  EXPECT_TRUE(app_->appIsActive);
  EXPECT_EQ(app_->unreadAttentionCount, 0);
}

}  // namespace
}  // namespace vorlan::desktop::app
