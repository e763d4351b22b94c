// Remote thread runtimes over the account-service fake (project detection,
// environment creation) and a scripted runtime peer on its WebSocket route.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent_test_home.h"
#include "base/subprocess.h"
#include "desktop/app/app.h"
#include "desktop/app/git_test_support.h"
#include "desktop/shell/recording_shell.h"
#include "envfiles/envfiles.h"
#include "remote/address.h"
#include "remote/runner.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/ws_server.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::vorlan::testing::WsMessage;
using ::vorlan::testing::WsScript;

// The params are inserted as raw JSON, so the caller must pass valid JSON text; the doubled braces
// are fmt's escape for single ones. With "{}" the message ends in "params":{}. It has no id, which
// in JSON-RPC makes it a notification.
WsMessage RemNotify(const std::string& method, const std::string& params) {
  return WsMessage::Text(fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{}}})", method, params));
}

class RemoteRuntimeRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_.Dir() + "/data").c_str(), 1);
    // The server has to be running before its URL is written to the configuration below.
    ASSERT_TRUE(account_.Start().has_value());
    home_.AuthJSON(R"({"token": "tok-r", "user_id": "u1", "team_id": "t1", "team_slug": "acme"})");
    home_.ConfigToml("[api]\nbase_url = \"" + account_.url() + "\"\n");
    repo_ = home_.Workspace() + "/web";
    fs::create_directories(repo_);
    // Naming the branch keeps the test independent of the machine's git default. The empty commit
    // then gives main something to point at without adding files.
    TestGit(repo_, {"init", "-q", "-b", "main"});
    TestGit(repo_, {"commit", "-q", "--allow-empty", "-m", "init"});
    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
    // The hook stores a copy of each init under the mutex. It captures this, so the application
    // must not outlive the fixture's members.
    app_->Runtimes().remoteRunnerCreated = [this](const remote::RemoteInit& init) {
      std::lock_guard l(mu_);
      inits_.push_back(init);
    };
  }
  void TearDown() override {
    // Destroyed by hand because members go in reverse order: inits_ and mu_, which the hook uses,
    // would otherwise be gone before app_. It also comes before the data directory variable is
    // removed.
    app_.reset();
    ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
  }
  void Detect() {
    account_.Route("GET", "/cli/projects/detect")
        .Always(testing::Reply::Json(200, base::ParseJSON(R"([{"id":"p1","name":"web","teamSlug":"acme"}])").value()));
  }
  // Builds a remote launch from main with no branch. An empty model or environment leaves the
  // choice to the code under test.
  threadProfile Remote(std::string model = "", std::string env = "") {
    threadProfile p;
    p.Model = std::move(model);
    p.LaunchConfig = DesktopLaunchConfig{"remote", "main", "", std::move(env)};
    return p;
  }
  std::vector<remote::RemoteInit> Inits() {
    std::lock_guard l(mu_);
    return inits_;
  }

  agent::FakeHome home_;
  testing::HttpServer account_;
  std::string repo_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  std::vector<remote::RemoteInit> inits_;
};

// Follows a new thread from creation to the finished event. The peer's script has three steps, one
// for each client message: it answers the first, says nothing to the second and sends the reply
// text after the third.
TEST_F(RemoteRuntimeRig, ANewThreadCreatesItsEnvironmentAndRunsOverThePeer) {
  Detect();
  account_.Route("POST", "/environment/session")
      .Push(testing::Reply::Json(200, base::ParseJSON(R"({"environmentId":"env-1"})").value()));
  auto ws = account_.WebSocket("/environment/runtime/ws");
  ws.Push(WsScript()
              .Then({WsMessage::Text(R"({"jsonrpc":"2.0","id":1,"result":{"acceptedCapabilities":[]}})")})
              .Then({})
              .Then({RemNotify("environment.event.text_delta", R"({"delta":"Hi "})"),
                     RemNotify("environment.event.text_delta", R"({"delta":"there"})"),
                     RemNotify("environment.event.finished", "{}")}));

  auto rt = app_->Runtimes().createThreadRuntime("ws_r", repo_, "", Remote("gpt-remote"));
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  EXPECT_EQ((*rt)->launchRuntimeID, "env-1");
  EXPECT_EQ((*rt)->workspacePath, repo_);
  // A remote thread gets no checkpoint manager, as newRemoteThreadRuntime does not set one.
  EXPECT_FALSE((*rt)->checkpointMgr);
  EXPECT_EQ((*rt)->profile.Model, "gpt-remote");
  // Remote() leaves the mode empty, so this checks the fallback.
  EXPECT_EQ((*rt)->profile.Mode, "manual");

  // The creation request: the default image and size, the base branch as
  // the git ref.
  std::optional<base::Json> body;
  for (const auto& r : account_.Requests()) {
    if (r.method == "POST" && r.target == "/environment/session") body = base::ParseJSON(r.body).value();
  }
  ASSERT_TRUE(body);
  // Comparing the whole body also catches extra keys, such as a branch sent although the launch
  // names none.
  EXPECT_EQ(*body, base::ParseJSON(
                       R"({"teamId":"t1","projectId":"p1","image":"default","gitRef":"main","environmentSize":"m"})")
                       .value());
  auto inits = Inits();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].AgentID, (*rt)->threadID);
  EXPECT_EQ(inits[0].SessionID, (*rt)->threadID);
  EXPECT_EQ(inits[0].WorkspaceSessionID, "env-1");
  EXPECT_EQ(inits[0].APIEndpoint, account_.url());
  EXPECT_EQ(inits[0].APIKey, "tok-r");
  EXPECT_EQ(inits[0].WorkingDir, remote::DefaultRemoteWorkingDir(repo_));
  EXPECT_EQ(inits[0].BaseBranch, "main");

  // A run: the bootstrap start, then the prompt as "environment.send"; the
  // peer's notifications reach the window.
  {
    std::unique_lock lock(app_->desktopState.mu);
    // The map is optional, so it has to be created before it can be indexed. The surrounding
    // braces release the lock before the run starts.
    app_->desktopState.runtimes.emplace();
    (*app_->desktopState.runtimes)[(*rt)->threadID] = *rt;
  }
  ASSERT_TRUE((*rt)->runner->Start("hello remote", {}, "manual").has_value());
  app_->RunEvents().startEventLoop(*rt);
  auto finished = [&] {
    for (const auto& e : shell_->Events()) {
      if (e.name == "agent:finished") return true;
    }
    return false;
  };
  // The events arrive while the event loop runs, so the test polls; the assertion after it stops
  // the test if the wait ran out.
  vorlan::testing::Eventually(finished);
  ASSERT_TRUE(finished());
  auto conns = ws.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].handshake.target, "/environment/runtime/ws?environmentId=env-1");
  // Guards the indexes used below: message 0 is the one answered with the capabilities, 1 is the
  // start and 2 the prompt.
  ASSERT_GE(conns[0].received.size(), 3u);
  auto start = base::ParseJSON(conns[0].received[1].data).value();
  EXPECT_EQ(start["method"], "environment.start");
  EXPECT_EQ(start["params"]["model"], "gpt-remote");
  // The desktop's "manual" is spelled "chat" on the wire, and the client does that translation,
  // not the desktop.
  EXPECT_EQ(start["params"]["mode"], "chat");
  auto send = base::ParseJSON(conns[0].received[2].data).value();
  EXPECT_EQ(send["method"], "environment.send");
  EXPECT_EQ(send["params"]["message"], "hello remote");
  // Joined in order of arrival, so "Hi " and "there" must come through complete and unswapped.
  std::string text;
  for (const auto& e : shell_->Events()) {
    if (e.name == "agent:event" && e.payload.value("type", "") == "text_delta") {
      EXPECT_EQ(e.payload["thread_id"], (*rt)->threadID);
      text += e.payload.value("text_delta", "");
    }
  }
  EXPECT_EQ(text, "Hi there");
  app_->Runtimes().closeThreadRuntime(*rt);
}

// The cases share one application and run in a fixed order, each changing the rig for those after
// it: the limit is shortened, the configuration points to another server and finally the sign-in
// is removed.
TEST_F(RemoteRuntimeRig, AReopenedThreadCreatesNothingAndFailuresHaveTheirTexts) {
  Detect();
  // The spaces around the id check the trimming, and "orch:nobody" checks that an agent which
  // cannot be resolved does not stop the launch.
  auto rt = app_->Runtimes().newRemoteThreadRuntime("ws_r", repo_, repo_, " env-old ",
                                                    Remote("orch:nobody"));
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  EXPECT_EQ((*rt)->launchRuntimeID, "env-old");
  EXPECT_EQ((*rt)->profile.Model, "orch:nobody");  // unresolved: kept
  for (const auto& r : account_.Requests()) EXPECT_NE(r.target, "/environment/session");

  // Creation past the (shortened) limit.
  app_->Runtimes().remoteEnvironmentCreateLimit = 300ms;
  account_.Route("POST", "/environment/session")
      .Push(testing::Reply::Json(200, base::ParseJSON(R"({"environmentId":"late"})").value()).WithDelay(3s));
  auto slow = app_->Runtimes().newRemoteThreadRuntime("ws_r", repo_, repo_, "", Remote());
  ASSERT_FALSE(slow.has_value());
  // rfind with position 0 tests for a prefix, which leaves the wording of the timeout itself open.
  EXPECT_EQ(slow.error().Message().rfind("failed to create remote workspace: ", 0), 0u) << slow.error().Message();

  // No project.
  testing::HttpServer bare;
  ASSERT_TRUE(bare.Start().has_value());
  bare.Route("GET", "/cli/projects/detect").Always(testing::Reply::Json(200, base::Json::array()));
  home_.ConfigToml("[api]\nbase_url = \"" + bare.url() + "\"\n");
  auto unlinked = app_->Runtimes().newRemoteThreadRuntime("ws_r", repo_, repo_, "", Remote());
  ASSERT_FALSE(unlinked.has_value());
  EXPECT_EQ(unlinked.error().Message(), "remote launch unavailable: no linked project configured");

  // Signed out.
  fs::remove(home_.vorlanDir() + "/auth.json");
  auto out = app_->Runtimes().newRemoteThreadRuntime("ws_r", repo_, repo_, "", Remote());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "missing auth token: run vor login first");
}

// The default is padded to show that it is trimmed as well. The third case matters most: an
// explicit " default " gives "default" and not "gpu", so asking for it by name overrides the
// folder's setting.
TEST(DesktopRemoteEnvironmentTag, RequestedThenDefaultsThenDefault) {
  envfiles::EnvironmentDefaults d;
  d.DefaultEnvironment = " gpu ";
  struct Case {
    const envfiles::EnvironmentDefaults* defaults;
    std::string requested, want;
  } cases[] = {
      {nullptr, "", "default"},       {nullptr, " Default ", "default"}, {&d, " default ", "default"},
      {&d, " mine ", "mine"},         {&d, "", "gpu"},                   {nullptr, "DEFAULT", "default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktopResolveRemoteLaunchEnvironmentTag(c.defaults, c.requested), c.want) << c.requested;
  }
}

}  // namespace
}  // namespace vorlan::desktop::app
