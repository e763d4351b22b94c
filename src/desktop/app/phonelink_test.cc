// The mobile link over the whole application: its switch in config.toml,
// the sign-in from the environment, the phone's requests carried out by the
// application's own operations on real runtimes, the session list as
// threads come and go, and the link's start and stop with the settings and
// the shut-down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_testing.h"
#include "agent/events/event_bus.h"
#include "agent/testing/scripted_model.h"
#include "config/config.h"
#include "desktop/app/envelope.h"
#include "desktop/app/settings_test_support.h"
#include "desktop/phonelink/on_the_go_test_support.h"
#include "desktop/runtime/runners.h"
#include "desktop/bridge/agent_runner.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "testing/responses_fake.h"

namespace vorlan::desktop::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using phonelink::kOnTheGoPatience;
using phonelink::OnTheGoEventually;
using phonelink::OnTheGoPhone;
using phonelink::OnTheGoRelay;

// A runner whose run state, nudges, starts and confirmations the tests
// read; Start can be held on a gate.
class OnTheGoRunner : public SettingsCallRunner {
 public:
  bool IsRunning() override { return running.load(); }
  void QueueNudge(const std::string& message, const std::vector<std::string>& images) override {
    std::lock_guard l(mu_);
    nudges_.push_back(message);
    (void)images;
  }
  base::Result<void> Start(const std::string& prompt, const std::vector<std::string>& images,
                           const bridge::Mode& mode) override {
    {
      std::lock_guard l(mu_);
      starts_.push_back(prompt + "|" + mode);
    }
    started_cv_.notify_all();
    if (gate.valid()) gate.wait();
    (void)images;
    if (!startError.empty()) return base::Fail("{}", startError);
    return base::Ok();
  }
  void SendConfirmation(bool approved, const std::string& tool_call_id) override {
    std::lock_guard l(mu_);
    confirmations_.emplace_back(approved, tool_call_id);
  }
  std::vector<std::string> Nudges() {
    std::lock_guard l(mu_);
    return nudges_;
  }
  std::vector<std::string> StartsSeen() {
    std::lock_guard l(mu_);
    return starts_;
  }
  std::vector<std::pair<bool, std::string>> Confirmations() {
    std::lock_guard l(mu_);
    return confirmations_;
  }
  bool WaitForStart(size_t n) {
    std::unique_lock l(mu_);
    return started_cv_.wait_for(l, kOnTheGoPatience, [&] { return starts_.size() >= n; });
  }

  std::atomic<bool> running{false};
  std::string startError;
  std::shared_future<void> gate;  // set before the first Start to hold it

 private:
  std::mutex mu_;
  std::condition_variable started_cv_;
  std::vector<std::string> nudges_;
  std::vector<std::string> starts_;
  std::vector<std::pair<bool, std::string>> confirmations_;
};

class OnTheGoRig : public SettingsRig {
 protected:
  static constexpr const char* kToken = "tok-mobile-7f3a9c";

  void SetUp() override {
    SettingsRig::SetUp();
    SetEnabled(true);
    ::setenv("VORLAN_AUTH_TOKEN", kToken, 1);
    ASSERT_TRUE(relay_.Start().has_value());
    clock_ = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
    Prepare();
  }
  void TearDown() override {
    if (app_) app_->OnTheGo().StopListenerForShutdown();
    phone_.Close();
    SettingsRig::TearDown();
  }
  // The link's seams on the current application.
  void Prepare() {
    app_->OnTheGo().PhoneLink().clock = clock_;
    app_->apiBaseURLOverride = relay_.BaseURL();
    app_->Runtimes().startEventLoopForRuntime = [this](const std::shared_ptr<threadRuntime>&) {
      loopsStarted_.fetch_add(1);
    };
  }
  void SetEnabled(bool on) {
    SettingsWriteFile(ConfigPath(), std::string("[config]\non_the_go_enabled = ") + (on ? "true" : "false") + "\n");
  }

  // A registered runtime whose session the phone sees as sid.
  std::shared_ptr<threadRuntime> AddSession(const std::string& thread, const std::string& sid,
                                            std::shared_ptr<OnTheGoRunner> runner = nullptr) {
    auto rt = std::make_shared<threadRuntime>();
    rt->threadID = thread;
    rt->profile.Mode = "auto";
    rt->appContext = context::NewContext();
    if (!sid.empty()) rt->appContext->WithPersistedSessionID(sid);
    rt->runner = runner ? runner : std::make_shared<OnTheGoRunner>();
    std::unique_lock lock(app_->desktopState.mu);
    if (!app_->desktopState.runtimes) app_->desktopState.runtimes.emplace();
    (*app_->desktopState.runtimes)[thread] = rt;
    return rt;
  }
  void RemoveRuntime(const std::string& thread) {
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.runtimes->erase(thread);
  }

  std::vector<base::Json> DesktopSent(size_t connection) { return OnTheGoDesktopSent(relay_, connection); }
  std::vector<std::string> LogMessages() { return OnTheGoLogMessages(app_->OnTheGo().PhoneLink()); }
  bool WaitForLog(const std::string& message, size_t occurrences = 1) {
    return OnTheGoWaitForLog(app_->OnTheGo().PhoneLink(), message, occurrences);
  }
  bool WaitConnected() { return OnTheGoWaitConnected(app_->OnTheGo().PhoneLink()); }
  // Starts the listener and waits for its connection to be serving.
  void StartServing() {
    relay_.Accept();
    app_->OnTheGo().StartListener();
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(relay_.desktop.WaitForMessages(2, kOnTheGoPatience));
  }
  std::vector<shell::RecordingShell::Event> EventsNamed(const std::string& name) {
    std::vector<shell::RecordingShell::Event> out;
    for (auto& e : shell_->Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // A small receive buffer: a service that stops reading stalls the
  // desktop's writer after a few frames.
  OnTheGoRelay relay_{4096};
  OnTheGoPhone phone_;
  std::shared_ptr<base::FakeClock> clock_;
  std::atomic<int> loopsStarted_{0};
};

class OnTheGoLinkTest : public OnTheGoRig {};

TEST_F(OnTheGoLinkTest, ShutdownStopsQuietly) {
  StartServing();
  const size_t before = EventsNamed(phonelink::kOnTheGoStatus).size();
  ASSERT_TRUE(app_->Lifecycle().ServiceShutdown());
  ASSERT_TRUE(relay_.desktop.WaitForEnded(1, kOnTheGoPatience));
  ASSERT_TRUE(OnTheGoEventually([&] { return app_->OnTheGo().PhoneLink().Inspect().done == nullptr; }));
  EXPECT_EQ(EventsNamed(phonelink::kOnTheGoStatus).size(), before);
  EXPECT_FALSE(app_->OnTheGo().PhoneLink().Status().Connected);
}

TEST_F(OnTheGoLinkTest, SavingTheAgentSettingsStartsAndStopsTheLink) {
  relay_.Accept();
  AgentConfig cfg = app_->Settings().GetAgentConfig();
  cfg.OnTheGoEnabled = true;
  ASSERT_TRUE(app_->Settings().SaveAgentConfig(cfg));
  ASSERT_TRUE(WaitConnected());
  cfg.OnTheGoEnabled = false;
  ASSERT_TRUE(app_->Settings().SaveAgentConfig(cfg));
  EXPECT_EQ(LogMessages().back(), "stopped");
  ASSERT_TRUE(relay_.desktop.WaitForEnded(1, kOnTheGoPatience));
  EXPECT_FALSE(app_->OnTheGo().PhoneLink().Status().Enabled);
  // The sign-in's token went to the service only: no line of the
  // application's log holds it.
  EXPECT_THAT(relay_.desktop.Connections()[0].handshake.target, ::testing::HasSubstr(std::string("token=") + kToken));
  for (const auto& l : shell_->Logs()) EXPECT_THAT(l.message, ::testing::Not(::testing::HasSubstr(kToken)));
}


class OnTheGoControlTest : public OnTheGoRig {
 protected:
  void SetUp() override {
    OnTheGoRig::SetUp();
    InstallThreadFactory();
  }
  // New threads get a recording runner and a session named after them.
  void InstallThreadFactory() {
    app_->Runtimes().createThreadRuntime =
        [this](const std::string& ws, const std::string& folder, const std::string&,
               const threadProfile& profile) -> base::Result<std::shared_ptr<threadRuntime>> {
      auto rt = std::make_shared<threadRuntime>();
      rt->threadID = fmt::format("thread-{}", ++made_);
      rt->workspaceID = ws;
      rt->workspacePath = folder;
      rt->profile = profile;
      rt->appContext = context::NewContext();
      rt->appContext->WithPersistedSessionID("sess-" + rt->threadID);
      rt->runner = std::make_shared<OnTheGoRunner>();
      std::lock_guard lock(madeMu_);
      profiles_.push_back(profile);
      return rt;
    };
  }
  base::Json Handle(const std::string& text) {
    std::string reply = app_->OnTheGo().PhoneLink().HandleMessage(text);
    if (reply.empty()) return nullptr;
    auto j = base::ParseJSON(reply);
    EXPECT_TRUE(j) << reply;
    return j ? *j : base::Json();
  }
  base::Json CreateTask(const std::string& params) {
    return Handle(R"({"jsonrpc":"2.0","id":"ct","method":"mobileControl.createTask","params":)" + params + "}");
  }
  std::string AddWorkspaceDir(const std::string& name) {
    const std::string dir = home_.Dir() + "/" + name;
    std::filesystem::create_directories(dir);
    auto ws = app_->Workspaces().AddWorkspace(dir);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().Message());
    return ws ? ws->ID : "";
  }
  std::vector<threadProfile> Profiles() {
    std::lock_guard lock(madeMu_);
    return profiles_;
  }

  int made_ = 0;
  std::mutex madeMu_;
  std::vector<threadProfile> profiles_;
};

// Requests travel phone -> service -> desktop and back; each row's reply,
// or none, in order (the requests are served one at a time).
TEST_F(OnTheGoControlTest, AnswersThePhonesMessages) {
  auto running = std::make_shared<OnTheGoRunner>();
  running->running = true;
  auto idle = std::make_shared<OnTheGoRunner>();
  AddSession("t-run", "sess-run", running);
  AddSession("t-idle", "sess-idle", idle);
  StartServing();
  ASSERT_TRUE(phone_.Connect(relay_, 0));

  struct Row {
    std::string request;
    std::string reply;  // "" for none
  };
  const Row rows[] = {
      {R"([1,2])", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})"},
      {R"(not json)", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"mobileControl.send"})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params"},"id":1})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"mobileControl.send","params":null})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"sessionId and message are required"},"id":2})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"  "})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"mobileControl.nope"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":4})"},
      {R"({"jsonrpc":"2.0","method":"mobileControl.nope"})", ""},
      {R"({"jsonrpc":"2.0","id":5,"method":"mobilecontrol.send","params":{"sessionId":"sess-idle","message":"x"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":5})"},
      {R"({"jsonrpc":"2.0","id":"r","result":{"ok":true}})", ""},
      {R"({"jsonrpc":"2.0","id":"e","error":{"code":1},"method":"mobileControl.send"})", ""},
      {R"({"jsonrpc":"2.0","id":6,"method":"mobileControl.send","params":{"sessionId":" sess-run ","message":" more "}})",
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":6})"},
      {R"({"jsonrpc":"2.0","id":{"n" : [1, 2]},"method":"mobileControl.send","params":{"SESSIONID":"sess-idle","Message":"go"}})",
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":{"n":[1,2]}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"mobileControl.send","params":{"sessionId":"sess-gone","message":"x"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"session is not available"},"id":8})"},
      {R"({"jsonrpc":"2.0","id":9.50,"method":"mobileControl.confirm","params":{"sessionId":"sess-run","accepted":true,"toolCallId":"call-2"}})",
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":9.50})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"mobileControl.confirm","params":{"sessionId":"sess-run","accepted":false}})",
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":10})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"mobileControl.confirm","params":{"accepted":true}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"sessionId is required"},"id":11})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"mobileControl.setMode","params":{"sessionId":"sess-run","mode":"bogus"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"unknown mode: bogus"},"id":12})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"mobileControl.setMode","params":{"sessionId":"sess-run","mode":"plan"}})",
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":13})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"mobileControl.setModel","params":{"sessionId":"sess-gone","model":"m"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"session is not available"},"id":14})"},
      {R"({"jsonrpc":"2.0","id":15,"method":"mobileControl.setMode","params":{"sessionId":5}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params"},"id":15})"},
      {R"({"jsonrpc":"2.0","id":"hello","method":"mobileControl.initialize","params":{}})",
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":"hello"})"},
  };
  std::vector<std::string> want;
  for (const auto& r : rows) {
    phone_.Send(r.request);
    if (!r.reply.empty()) want.push_back(r.reply);
  }
  phone_.Send(R"({"jsonrpc":"2.0","id":"last","method":"mobileControl.initialize"})");
  want.push_back(R"({"jsonrpc":"2.0","result":{"ok":true},"id":"last"})");
  ASSERT_TRUE(phone_.ReplyTo("last"));
  std::vector<std::string> got;
  for (const auto& raw : phone_.Raw()) {
    if (raw.find("\"method\"") == std::string::npos) got.push_back(raw);
  }
  EXPECT_EQ(got, want);

  // A running thread gets a nudge; an idle one a run and its event loop.
  EXPECT_THAT(running->Nudges(), ElementsAre("more"));
  EXPECT_THAT(running->StartsSeen(), IsEmpty());
  EXPECT_THAT(idle->StartsSeen(), ElementsAre("go|auto"));
  EXPECT_EQ(loopsStarted_.load(), 1);
  // The answer names the call it was given for; none answers the oldest.
  EXPECT_THAT(running->Confirmations(), ElementsAre(std::pair<bool, std::string>{true, "call-2"},
                                                    std::pair<bool, std::string>{false, ""}));
  EXPECT_THAT(running->Calls(), ElementsAre("SetMode:plan"));
}

TEST_F(OnTheGoControlTest, CreateTaskStartsAThreadWithTheDefaults) {
  const std::string a = AddWorkspaceDir("wa");
  const std::string b = AddWorkspaceDir("wb");
  ASSERT_TRUE(app_->Workspaces().SetActiveWorkspace(b));
  {
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.settings.Mode.clear();
    app_->desktopState.settings.SystemPromptID.clear();
    app_->desktopState.settings.ExperienceMode.clear();
    app_->desktopState.lastProfile = threadProfile{};
  }
  base::Json reply = CreateTask(R"({"prompt":"  fix the tests ","workspaceId":"nope","focus":false})");
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"], (base::Json{{"threadId", "thread-1"}, {"workspaceId", b}, {"status", "started"}}));
  ASSERT_EQ(Profiles().size(), 1u);
  EXPECT_EQ(Profiles()[0].Mode, "manual");
  EXPECT_EQ(Profiles()[0].SystemPromptID, "vexil");
  EXPECT_EQ(Profiles()[0].ExperienceMode, "developer");
  EXPECT_EQ(Profiles()[0].LaunchConfig.Location, "local");

  auto nudges = EventsNamed(events::kAgentEvent);
  ASSERT_EQ(nudges.size(), 1u);
  EXPECT_EQ(nudges[0].payload["type"], "nudge_inserted");
  EXPECT_EQ(nudges[0].payload["thread_id"], "thread-1");
  EXPECT_EQ(nudges[0].payload["workspace_id"], b);
  EXPECT_EQ(nudges[0].payload["nudge_message"], "fix the tests");
  EXPECT_EQ(nudges[0].payload["nudge_id"], "mobile-initial-thread-1");
  EXPECT_TRUE(EventsNamed("attention:open-thread").empty());

  // A named workspace is used, and the window is told to open the thread.
  reply = CreateTask(R"({"prompt":"second","workspace_id":")" + a + R"(","mode":"plan"})");
  EXPECT_EQ(reply["result"]["workspaceId"], a);
  EXPECT_EQ(Profiles().back().Mode, "plan");
  auto opened = EventsNamed("attention:open-thread");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].payload["thread_id"], reply["result"]["threadId"]);
}

TEST_F(OnTheGoControlTest, LaunchOptionsListWorkspacesWithAFolder) {
  const std::string a = AddWorkspaceDir("wa");
  base::Json reply = Handle(R"({"jsonrpc":"2.0","id":1,"method":"mobileControl.getLaunchOptions"})");
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  base::Json mine;
  for (const auto& w : reply["result"]["workspaces"]) {
    EXPECT_FALSE(w.value("path", "").empty()) << w.dump();
    if (w["id"] == a) mine = w;
  }
  EXPECT_EQ(mine, (base::Json{{"id", a}, {"name", "wa"}, {"path", home_.Dir() + "/wa"}}));
  EXPECT_EQ(reply["result"]["activeWorkspaceId"], a);
}

// The phone gets the created thread's events but not its window-only
// first message.
TEST_F(OnTheGoControlTest, CreatedTaskOverTheLink) {
  AddWorkspaceDir("wa");
  StartServing();
  ASSERT_TRUE(phone_.Connect(relay_, 0));
  phone_.Send(R"({"jsonrpc":"2.0","id":"ct","method":"mobileControl.createTask","params":{"prompt":"hi"}})");
  auto reply = phone_.ReplyTo("ct");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["status"], "started");
  phone_.Send(R"({"jsonrpc":"2.0","id":"last","method":"mobileControl.initialize"})");
  ASSERT_TRUE(phone_.ReplyTo("last"));
  for (const auto& raw : phone_.Raw()) EXPECT_EQ(raw.find("nudge_inserted"), std::string::npos) << raw;
  // The new thread's session reaches the service's session list.
  ASSERT_TRUE(OnTheGoEventually([&] {
    for (const auto& m : DesktopSent(0)) {
      if (m.value("method", "") == "mobileControl.updateSessions" &&
          m["params"]["sessionIds"] == base::Json::array({"sess-thread-1"})) {
        return true;
      }
    }
    return false;
  }));
}

class OnTheGoSessionsTest : public OnTheGoRig {
 protected:
  size_t Updates(size_t connection = 0) {
    size_t n = 0;
    for (const auto& m : DesktopSent(connection)) n += m.value("method", "") == "mobileControl.updateSessions";
    return n;
  }
  // Everything the desktop wrote up to and including the event carrying
  // marker has reached the relay.
  void Barrier(const std::shared_ptr<threadRuntime>& rt, const std::string& marker) {
    bridge::DesktopEvent ev;
    ev.Type = "text_delta";
    ev.TextDelta = marker;
    app_->OnTheGo().PublishRuntimeEvent(rt, ev);
    ASSERT_TRUE(OnTheGoEventually([&] {
      for (const auto& m : DesktopSent(0)) {
        if (m.value("method", "") == "text_delta" && m["params"]["text_delta"] == marker) return true;
      }
      return false;
    }));
  }
};

TEST_F(OnTheGoSessionsTest, AnnouncesTheSessionListWhenItChanges) {
  StartServing();
  auto sent = DesktopSent(0);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(base::DumpJSON(sent[0]),
            R"({"id":"desktop-initialize","jsonrpc":"2.0","method":"mobileControl.initialize",)"
            R"("params":{"role":"desktop","sessionIds":[],"source":"desktop"}})");
  EXPECT_EQ(sent[1]["method"], "mobileControl.updateSessions");
  EXPECT_EQ(sent[1]["id"], fmt::format("desktop-sessions-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                 clock_->Now().time_since_epoch())
                                                                 .count()));
  EXPECT_EQ(sent[1]["params"]["sessionIds"], base::Json::array());

  // A thread without a persisted session is not visible; its events are
  // dropped, and they run the check.
  auto rt = AddSession("t1", "");
  auto other = AddSession("t0", "sess-0");
  Barrier(other, "first");
  EXPECT_EQ(Updates(), 2u);  // t0 became visible with the first event
  bridge::DesktopEvent ev;
  ev.Type = "text_delta";
  ev.TextDelta = "unseen";
  app_->OnTheGo().PublishRuntimeEvent(rt, ev);
  rt->appContext->WithPersistedSessionID("sess-1");
  app_->OnTheGo().PublishRuntimeEvent(rt, ev);
  Barrier(other, "second");
  EXPECT_EQ(Updates(), 3u);
  auto all = DesktopSent(0);
  size_t unseen = 0;
  for (const auto& m : all) unseen += m.value("method", "") == "text_delta" && m["params"]["text_delta"] == "unseen";
  EXPECT_EQ(unseen, 1u);

  // Removing a thread announces once; an unchanged map never.
  ASSERT_TRUE(app_->Runtimes().ShutdownThreadAgent("t1"));
  app_->OnTheGo().NotifySessionsChangedIfNeeded();
  ASSERT_TRUE(app_->Runtimes().ShutdownThreadAgent("t-missing"));
  Barrier(other, "third");
  EXPECT_EQ(Updates(), 4u);
  (void)app_->Threads().DeleteThread("t0");
  app_->OnTheGo().NotifySessionsChangedIfNeeded();
  ASSERT_TRUE(OnTheGoEventually([&] { return Updates() == 5; }));
  auto again = AddSession("t2", "sess-2");
  Barrier(again, "fourth");
  // The delete's update and the one t2 brought.
  EXPECT_EQ(Updates(), 6u);
  auto last = DesktopSent(0);
  base::Json ids;
  for (const auto& m : last) {
    if (m.value("method", "") == "mobileControl.updateSessions") ids = m["params"]["sessionIds"];
  }
  EXPECT_EQ(ids, base::Json::array({"sess-2"}));
}

// The real local runtime on the loopback gateway: a send from the phone
// runs the engine, and its deltas come back to the phone.
TEST_F(OnTheGoSessionsTest, PhoneDrivesARealRun) {
  vorlan::testing::ResponsesFake fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; });
  ASSERT_TRUE(fake.Start().has_value());
  agent::testing::ScriptedReply("resp_1").Text("hello from the engine").PushTo(fake);
  const std::string folder = home_.Dir() + "/ws";
  std::filesystem::create_directories(folder);
  auto cfg = config::NewConfig();
  ASSERT_TRUE(cfg->Load());
  auto ctx = context::NewContext();
  ctx->WithSessionID("sess-real").WithPersistedSessionID("sess-real").WithCWD(folder).WithProjectRoot(folder);
  auto bus = std::make_shared<agent::EventBus>();
  auto a = agent::New(folder, cfg,
                      {agent::WithAppContext(ctx), agent::WithEventBus(bus), agent::WithBaseURL(fake.base_url()),
                       agent::WithSkipMCP(true)});
  agent::AgentTestPeer::QuietForTests(*a);
  auto inner = std::make_shared<bridge::AgentRunner>(a);
  inner->SetThreadID("t-real");
  inner->SetMode("auto");
  inner->SetSystemPromptID("vexil");
  auto rt = std::make_shared<threadRuntime>();
  rt->threadID = "t-real";
  rt->workspacePath = folder;
  rt->appContext = ctx;
  rt->runner = std::make_shared<localDesktopRunner>(inner);
  rt->profile.Mode = "auto";
  {
    std::unique_lock lock(app_->desktopState.mu);
    (*app_->desktopState.runtimes)["t-real"] = rt;
  }
  // The real event loop.
  app_->Runtimes().startEventLoopForRuntime = [this](const std::shared_ptr<threadRuntime>& r) {
    app_->RunEvents().startEventLoop(r);
  };
  StartServing();
  ASSERT_TRUE(phone_.Connect(relay_, 0));
  phone_.Send(R"({"jsonrpc":"2.0","id":"go","method":"mobileControl.send",)"
              R"("params":{"sessionId":"sess-real","message":"say hello"}})");
  auto reply = phone_.ReplyTo("go");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["ok"], true);
  std::string text;
  ASSERT_TRUE(OnTheGoEventually([&] {
    text.clear();
    for (const auto& raw : phone_.Raw()) {
      auto j = base::ParseJSON(raw);
      if (j && j->value("method", "") == "text_delta") {
        EXPECT_EQ((*j)["params"]["sessionId"], "sess-real");
        text += (*j)["params"].value("text_delta", "");
      }
    }
    return text == "hello from the engine";
  })) << text;
  EXPECT_GE(fake.Bodies().size(), 1u);
  // The window had every event first.
  EXPECT_FALSE(EventsNamed(events::kAgentEvent).empty());
  ASSERT_TRUE(OnTheGoEventually([&] { return !rt->runner->IsRunning(); }));
  app_->OnTheGo().StopListenerForShutdown();
  {
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.runtimes->erase("t-real");
  }
  app_->Runtimes().closeThreadRuntime(rt);
  a->Close();
}

}  // namespace
}  // namespace vorlan::desktop::app
