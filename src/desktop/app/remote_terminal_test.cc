// A remote thread's terminal: the desktop's remote runner forwards the
// panel's terminal operations to the runtime client, here against a runtime
// peer whose terminal is a real shell.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/agent_test_home.h"
#include "base/subprocess.h"
#include "desktop/app/app.h"
#include "desktop/app/git_test_support.h"
#include "desktop/shell/recording_shell.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/terminal_host.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives an interactive shell through a remote thread's runner, end to end. A local HTTP server
// plays the account service: it answers the project lookup and the session request, then carries
// the runtime socket, whose script comes from a terminal host set up on the repository. The test
// starts a terminal, resizes it, types a command and reads until the output shows the new size.
TEST(RemoteThreadTerminalTest, ThePanelDrivesAShellInTheEnvironment) {
  agent::FakeHome home;
  ::setenv("VORLAN_DESKTOP_DATA_DIR", (home.Dir() + "/data").c_str(), 1);
  testing::HttpServer account;
  ASSERT_TRUE(account.Start().has_value());
  home.AuthJSON(R"({"token": "tok-r", "user_id": "u1", "team_id": "t1", "team_slug": "acme"})");
  home.ConfigToml("[api]\nbase_url = \"" + account.url() + "\"\n");
  const std::string repo = home.Workspace() + "/web";
  fs::create_directories(repo);
  // Initialising alone leaves main without a commit; the empty commit makes it a real branch,
  // which the launch profile names below.
  TestGit(repo, {"init", "-q", "-b", "main"});
  TestGit(repo, {"commit", "-q", "--allow-empty", "-m", "init"});
  account.Route("GET", "/cli/projects/detect")
      .Always(testing::Reply::Json(200, base::ParseJSON(R"([{"id":"p1","name":"web","teamSlug":"acme"}])").value()));
  account.Route("POST", "/environment/session")
      .Push(testing::Reply::Json(200, base::ParseJSON(R"({"environmentId":"env-1"})").value()));
  testing::TerminalHost host({repo, {"HOME=" + home.Dir(), "PATH=/usr/bin:/bin", "TERM=dumb", "PS1=>> "}, true});
  auto ws = account.WebSocket("/environment/runtime/ws");
  ws.Push(host.Script(ws, 0));
  {
    auto app = NewApp({});
    app->AttachWindowRuntime(std::make_shared<shell::RecordingShell>(), nullptr);
    threadProfile profile;
    profile.LaunchConfig = DesktopLaunchConfig{"remote", "main", "", ""};
    auto rt = app->Runtimes().createThreadRuntime("ws_r", repo, "", profile);
    ASSERT_TRUE(rt.has_value()) << rt.error().Message();
    auto& runner = (*rt)->runner;
    auto id = runner->StartInteractiveTerminal();
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ASSERT_TRUE(runner->ResizeTerminal(*id, 100, 30).has_value());
    ASSERT_TRUE(runner->WriteToTerminal(*id, "pwd; stty size\n").has_value());
    std::string all;
    std::string failed;
    // Output can arrive in pieces, so the reads are joined until the size line appears. A read
    // error ends the wait too, and the assertion after it shows the message.
    vorlan::testing::Eventually([&] {
      auto got = runner->ReadFromTerminal(*id);
      if (!got) failed = got.error().Message();
      else all += got->output;
      return !failed.empty() || all.find("30 100\r\n") != std::string::npos;
    });
    ASSERT_EQ(failed, "");
    // stty size prints rows before columns, so 100 columns by 30 rows reads "30 100". The path is
    // made canonical in case the workspace lies behind a symbolic link.
    EXPECT_NE(all.find(fs::canonical(repo).string() + "\r\n30 100\r\n"), std::string::npos) << all;
    EXPECT_EQ(host.Resizes(), std::vector<std::string>{R"({"cols":100,"rows":30})"});
  }
  account.Stop();
  ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
}

}  // namespace
}  // namespace vorlan::desktop::app
