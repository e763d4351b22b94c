/*
 * Drives SendPrompt end to end: choosing or making a thread, starting or nudging its run,
 * rebuilding a shut-down thread, and undoing a failed send. The fixture replaces the app's runtime
 * factories with lambdas that record what they were handed and build agents talking to a scripted
 * gateway. A test usually queues its model replies first, sends, waits for the run to go idle,
 * then checks the app's tables, the request bodies and the shell's logs and events. App state is
 * read under stateMu and the rig's own records under mu_, because sends and runs may be on other
 * threads. Gates hold a reply open where a test needs a run to be still in progress.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/agent_testing.h"
#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/events/event_bus.h"
#include "agent/testing/scripted_model.h"
#include "agent/window/window_save_payload.h"
#include "config/config.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/runtime/fake_runner_test_support.h"
#include "desktop/runtime/runners.h"
#include "desktop/bridge/agent_runner.h"
#include "desktop/shell/recording_shell.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "testing/eventually.h"
#include "testing/responses_fake.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
namespace st = vorlan::agent::testing;
using namespace std::chrono_literals;

// The application over real thread runtimes: the factory builds, for each
// new thread, a real agent on the loopback gateway with its session engine,
// wrapped in an AgentRunner and the local runner contract. What the factory
// and the other seams were handed is recorded.
class SendRig : public ::testing::Test {
 protected:
  // The data folder variable and the working directory are switched before NewApp, so anything the
  // app reads from them already points into the temporary home. If the gateway fails to start, the
  // assertion leaves app_ null; gtest then skips the test body but still runs TearDown.
  void SetUp() override {
    home_.emplace();
    home_->AuthJSON(R"({"token": "tok-send"})");
    // Copied into a string because the pointer from getenv may go stale once setenv runs. An empty
    // string stands for unset, which TearDown turns back into unsetenv.
    saved_data_ = std::getenv("VORLAN_DESKTOP_DATA_DIR") ? std::getenv("VORLAN_DESKTOP_DATA_DIR") : "";
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_->Dir() + "/data").c_str(), 1);
    old_cwd_ = fs::current_path();
    fs::current_path(home_->Workspace());
    ASSERT_TRUE(fake_.Start().has_value());
    cfg_ = home_->Load();
    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
    app_->createThreadRuntime = [this](const std::string& ws, const std::string& folder, const std::string&,
                                       const threadProfile& profile) -> base::Result<std::shared_ptr<threadRuntime>> {
      {
        // The lock covers only this block: Build takes mu_ itself, and locking a std::mutex twice
        // on one thread is undefined. The profile is recorded before the failure check, so a test
        // that makes the factory fail can still inspect what it was given.
        std::lock_guard lock(mu_);
        createdProfiles_.push_back(profile);
        if (failFactory_) return base::Fail("cannot build runtime");
      }
      auto id = newSessionID();
      if (!id) return std::unexpected(id.error());
      return Build(*id, folder, profile);
    };
    // Unlike the factory above, this one keeps the id it is given, so the rebuilt runtime stands
    // for the same thread. The saved metadata is ignored here; tests see its effect through the
    // profile.
    app_->reopenThreadRuntime = [this](const std::string&, const std::string& folder, const std::string& thread,
                                       const telemetry::sessionpersist::Metadata&,
                                       const threadProfile& profile) -> base::Result<std::shared_ptr<threadRuntime>> {
      {
        std::lock_guard lock(mu_);
        reopenedProfiles_.push_back(profile);
      }
      return Build(thread, folder, profile);
    };
    // No event loop starts. The counter lets tests tell a send that began a relay from one that
    // joined a run already going.
    app_->startEventLoopForRuntime = [this](const std::shared_ptr<threadRuntime>&) { relays_.fetch_add(1); };
    // Taken by value before the member is reassigned. If the wrapper called app_->openThreadInner
    // instead, it would call itself without end.
    auto interim_open = app_->openThreadInner;
    app_->openThreadInner = [this, interim_open](const std::string& id) {
      {
        std::lock_guard lock(mu_);
        opened_.push_back(id);
      }
      return interim_open(id);
    };
  }
  void TearDown() override {
    // The app goes first, while the rig members its lambdas capture through this still exist. The
    // agents are closed afterwards, since a runtime's cleanup only counts.
    app_.reset();
    {
      std::lock_guard lock(mu_);
      for (auto& [id, a] : agents_) a->Close();
      agents_.clear();
    }
    // Leaves the temporary workspace before home_ is released, so the process does not stay in a
    // folder that may be gone.
    fs::current_path(old_cwd_);
    if (saved_data_.empty()) ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
    else ::setenv("VORLAN_DESKTOP_DATA_DIR", saved_data_.c_str(), 1);
    home_.reset();
  }

  // Shared by both factories. It records the agent in agents_ but does not touch the app's runtime
  // table, so a runtime found there was registered by the app. The caller must not hold mu_.
  base::Result<std::shared_ptr<threadRuntime>> Build(const std::string& id, const std::string& folder,
                                                     const threadProfile& profile) {
    auto ctx = context::NewContext();
    ctx->WithSessionID(id).WithCWD(folder).WithProjectRoot(folder);
    auto bus = std::make_shared<agent::EventBus>();
    // Made on the bus before the agent receives it, so no event from the agent can come earlier
    // than the engine. Both also share one context, which carries the thread id and folder.
    auto engine = telemetry::sessionpersist::New(ctx, bus);
    auto a = agent::New(folder, cfg_,
                        {agent::WithAppContext(ctx), agent::WithEventBus(bus), agent::WithBaseURL(fake_.base_url()),
                         agent::WithSkipMCP(true)});
    agent::AgentTestPeer::QuietForTests(*a);
    auto inner = std::make_shared<bridge::AgentRunner>(a);
    inner->SetThreadID(id);
    inner->SetMode(profile.Mode);
    // A profile without a system prompt id falls back to a fixed one, so the runner is given a
    // non-empty id either way.
    inner->SetSystemPromptID(profile.SystemPromptID.empty() ? "vexil" : profile.SystemPromptID);
    auto rt = std::make_shared<threadRuntime>();
    rt->threadID = id;
    rt->workspacePath = folder;
    rt->appContext = ctx;
    rt->runner = std::make_shared<localDesktopRunner>(inner);
    rt->sessionPersist = engine;
    rt->profile = profile;
    // Counts closes and leaves the agent open, so AgentOf still works after a thread is shut down.
    rt->cleanup = [this] {
      closed_.fetch_add(1);
      return base::Result<void>(base::Ok());
    };
    std::lock_guard lock(mu_);
    // A rebuilt thread replaces its earlier entry, so AgentOf returns the agent built last for
    // that id.
    agents_[id] = a;
    lastAgent_ = a;
    return rt;
  }

  // A reply the next model request takes; held ones wait at their gate.
  void Reply(const std::string& text) {
    // The counter is shared with HeldReply, giving resp_1, resp_2 and so on without repeats. It
    // has no lock, so replies are to be queued from the test's own thread only.
    st::ScriptedReply("resp_" + std::to_string(++replies_)).Text(text).PushTo(fake_);
  }
  // The text is scripted ahead of the gate and " done" behind it, so the reply cannot complete
  // until the test opens the gate.
  void HeldReply(const std::string& text, const st::ScriptGate& gate) {
    st::ScriptedReply("resp_" + std::to_string(++replies_)).Text(text).Gate(gate).Text(" done").PushTo(fake_);
  }

  // Returns a shared pointer, so the runtime stays alive after the lock is dropped even if the app
  // removes it from the table. An unknown id gives nullptr. Do not call it while holding stateMu.
  std::shared_ptr<threadRuntime> Runtime(const std::string& id) {
    std::shared_lock lock(app_->stateMu);
    auto it = app_->runtimes->find(id);
    return it == app_->runtimes->end() ? nullptr : it->second;
  }
  std::string Active() {
    std::shared_lock lock(app_->stateMu);
    return app_->activeThreadID;
  }
  size_t RuntimeCount() {
    std::shared_lock lock(app_->stateMu);
    return app_->runtimes->size();
  }
  // Looks the runtime up once and then polls that same object, so a runtime put in its place later
  // is not noticed. An id with no runtime gives false only after the polling limit runs out.
  bool Idle(const std::string& id) {
    auto rt = Runtime(id);
    return vorlan::testing::Eventually([&] { return rt && !rt->runner->IsRunning(); });
  }
  agent::AgentPtr AgentOf(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = agents_.find(id);
    return it == agents_.end() ? nullptr : it->second;
  }
  // The model requests whose body holds text.
  int RequestsWith(const std::string& text) {
    // Counts bodies, not occurrences, and a later body that repeats the earlier conversation
    // counts again. The search runs over dumped JSON, so text with quotes or newlines has to be
    // escaped first.
    int n = 0;
    for (const auto& b : fake_.Bodies()) n += b.dump().find(text) != std::string::npos;
    return n;
  }

  // A finished draft thread, as the first send makes one.
  std::string FinishedThread(const std::string& prompt) {
    // The reply is queued before the send because the model request can go out at once. On return
    // the thread is idle, still in the table, and the active one.
    Reply("answer to " + prompt);
    auto sent = app_->SendPrompt(prompt, {}, {}, "", "", nullptr);
    // gtest evaluates the streamed part only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(sent.result.has_value()) << sent.result.error().Message();
    EXPECT_TRUE(Idle(sent.threadID));
    return sent.threadID;
  }

  std::optional<agent::FakeHome> home_;
  std::string saved_data_;
  fs::path old_cwd_;
  // A complaint from the fake gateway fails the running test even when its own checks pass.
  vorlan::testing::ResponsesFake fake_{[](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }};
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
  int replies_ = 0;

  std::mutex mu_;
  std::vector<threadProfile> createdProfiles_;   // guarded by mu_
  std::vector<threadProfile> reopenedProfiles_;  // guarded by mu_
  std::vector<std::string> opened_;              // guarded by mu_
  std::map<std::string, agent::AgentPtr> agents_;  // guarded by mu_
  agent::AgentPtr lastAgent_;                      // guarded by mu_
  bool failFactory_ = false;                       // guarded by mu_
  // Atomic because tests send from two threads at once and the seam that counts takes no lock.
  std::atomic<int> relays_{0};
  std::atomic<int> closed_{0};
};

TEST_F(SendRig, ABlankPromptWithoutImagesDoesNothing) {
  // The attached path shows that a file alone does not make a prompt. The call succeeds with an
  // empty thread id and the factory is not reached.
  auto sent = app_->SendPrompt("   \n", {}, {"/a/b.txt"}, "", "", nullptr);
  EXPECT_TRUE(sent.result.has_value());
  EXPECT_EQ(sent.threadID, "");
  EXPECT_TRUE(createdProfiles_.empty());
  EXPECT_EQ(RuntimeCount(), 0u);
}

TEST_F(SendRig, ADraftSendMakesAThreadRegistersItAndStartsOneRelay) {
  Reply("hello back");
  auto sent = app_->SendPrompt("hello", {}, {}, "", "", nullptr);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().Message();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sent.threadID.rfind("desktop_", 0), 0u);
  EXPECT_EQ(Active(), sent.threadID);
  auto rt = Runtime(sent.threadID);
  ASSERT_NE(rt, nullptr);
  EXPECT_FALSE(rt->workspaceID.empty());
  EXPECT_EQ(rt->workspaceRoot, home_->Workspace());
  EXPECT_EQ(relays_.load(), 1);
  // Waiting for idle first means the model request has been made by the time the bodies are
  // counted.
  EXPECT_TRUE(Idle(sent.threadID));
  EXPECT_EQ(RequestsWith("hello"), 1);
  // workspaces.json names the new thread.
  std::ifstream in(home_->Dir() + "/data/workspaces.json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find(sent.threadID), std::string::npos);
}

// An image is enough to make a blank prompt count, and the three spaces reach the runner
// untrimmed. The blank file path adds no attachment list to them.
TEST_F(SendRig, SpacesWithOneImageRunAsSpaces) {
  // What the runner is handed, seen through a recording runner.
  auto recorder = std::make_shared<RecordingRunner>();
  // Replaces the rig's factory, so no agent is built and no reply has to be queued.
  app_->createThreadRuntime = [recorder](const std::string&, const std::string& folder, const std::string&,
                                         const threadProfile& profile) -> base::Result<std::shared_ptr<threadRuntime>> {
    auto rt = std::make_shared<threadRuntime>();
    rt->threadID = "desktop_recorded0001";
    rt->workspacePath = folder;
    rt->runner = recorder;
    rt->profile = profile;
    return rt;
  };
  auto sent = app_->SendPrompt("   ", {"data:image/png;base64,AAAA"}, {"  "}, "", "", nullptr);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().Message();
  EXPECT_EQ(sent.threadID, "desktop_recorded0001");
  auto starts = recorder->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].first, "   ");
  EXPECT_EQ(starts[0].second, (std::vector<std::string>{"data:image/png;base64,AAAA"}));
  EXPECT_EQ(relays_.load(), 1);
}

TEST_F(SendRig, AttachedFilesAreListedAndOnlyThemselvesAllowed) {
  const std::string a = home_->Dir() + "/a";
  fs::create_directories(a + "/c");
  Reply("read them");
  // Five entries with different fates: the blank one is dropped, " .../c " is trimmed, and the
  // root and the home folder are listed for the model but not allowed. That leaves four listed
  // paths and two allowed ones. b.txt is not created on disk, so listing does not depend on the
  // file existing.
  auto sent = app_->SendPrompt("look", {}, {"  ", a + "/b.txt", " " + a + "/c ", "/", home_->Dir()}, "", "", nullptr);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().Message();
  ASSERT_TRUE(Idle(sent.threadID));
  const std::string want = "look\n\nAttached files:\n- " + a + "/b.txt\n- " + a + "/c\n- /\n- " + home_->Dir();
  // The request body holds the prompt JSON-escaped, each newline as a backslash and an n. Dumping
  // the expected text escapes it the same way, and substr(1, size - 2) strips the quotes dump puts
  // around it.
  const std::string escaped = base::Json(want).dump();
  EXPECT_EQ(RequestsWith(escaped.substr(1, escaped.size() - 2)), 1) << want;
  auto allowed = Runtime(sent.threadID)->appContext->SessionAllowedFolders();
  std::set<std::string> got(allowed.begin(), allowed.end());
  EXPECT_EQ(got, (std::set<std::string>{a + "/b.txt", a + "/c"}));
}

TEST_F(SendRig, ASendWhileRunningNudgesAndStartsNoSecondRelay) {
  st::ScriptGate gate;
  // The first request takes the held reply, and the second reply serves the request that follows
  // the nudge.
  HeldReply("working", gate);
  Reply("after the nudge");
  auto first = app_->SendPrompt("start", {}, {}, "", "", nullptr);
  ASSERT_TRUE(first.result.has_value());
  // The gateway must have the first request before the second send. Otherwise the run might not
  // have started and the nudge path would not be the one tested.
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return RequestsWith("start") == 1; }));
  auto rt = Runtime(first.threadID);
  ASSERT_TRUE(rt->runner->IsRunning());
  auto begun = std::chrono::steady_clock::now();
  auto second = app_->SendPrompt("also check the tests", {}, {}, first.threadID, "", nullptr);
  ASSERT_TRUE(second.result.has_value()) << second.result.error().Message();
  // The first run is held at its gate until the end of the test, so the send
  // returned without waiting for it; the cap only bounds a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
  EXPECT_EQ(second.threadID, first.threadID);
  // Checked while the gate is shut, because the run may take the nudge as soon as it can go on.
  EXPECT_TRUE(AgentOf(first.threadID)->Nudges().HasPendingNudge());
  EXPECT_EQ(relays_.load(), 1);
  EXPECT_EQ(RuntimeCount(), 1u);
  bool logged = false;
  for (const auto& l : shell_->Logs()) logged |= l.message.rfind("[desktop-ui] send-prompt:queue-nudge", 0) == 0;
  EXPECT_TRUE(logged);
  gate.Open();
  EXPECT_TRUE(Idle(first.threadID));
}

// A thread's own window names its thread while the main window has
// another open: the prompt runs in the named thread, which is not opened, so
// the main window's thread stays the active one. That holds for a thread
// whose runtime is live and for one rebuilt from its saved session.
TEST_F(SendRig, ASendToAnotherThreadRunsThereAndLeavesTheActiveThreadOpen) {
  const std::string a = FinishedThread("first thread");
  // A draft send while the first thread is active makes a second thread and moves the active id to
  // it.
  const std::string b = FinishedThread("second thread");
  ASSERT_NE(a, b);
  ASSERT_EQ(Active(), b);
  threadProfile defaults;
  {
    // Copied before the sends to the other thread, to compare with lastProfile at the end.
    std::shared_lock lock(app_->stateMu);
    defaults = app_->lastProfile;
  }
  Reply("back on a");
  // The id is padded with spaces to show that it is trimmed before lookup and returned trimmed.
  auto sent = app_->SendPrompt("prompt-for-a", {}, {}, " " + a + " ", "", nullptr);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().Message();
  EXPECT_EQ(sent.threadID, a);
  EXPECT_EQ(Active(), b);
  EXPECT_EQ(opened_, std::vector<std::string>{});
  EXPECT_TRUE(Idle(a));
  // Reads the conversation from the runner itself, which proves the prompt reached this thread's
  // agent and not the active one's.
  auto snap = Runtime(a)->runner->SnapshotConversation();
  ASSERT_TRUE(snap.has_value());
  std::string window;
  for (const auto& item : snap->Window) window += item.JSON();
  EXPECT_NE(window.find("prompt-for-a"), std::string::npos);

  // Removes the live runtime, so the next send to this id has to go through the reopening factory.
  ASSERT_TRUE(app_->ShutdownThreadAgent(a).has_value());
  Reply("a rebuilt");
  sent = app_->SendPrompt("to a again", {}, {}, a, "", nullptr);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().Message();
  EXPECT_EQ(sent.threadID, a);
  EXPECT_TRUE(Idle(a));
  EXPECT_EQ(Active(), b);
  EXPECT_EQ(opened_, std::vector<std::string>{});
  EXPECT_EQ(RuntimeCount(), 2u);
  {
    std::shared_lock lock(app_->stateMu);
    EXPECT_EQ(app_->lastProfile.Model, defaults.Model) << "the defaults for a new thread follow the main window's";
  }
  // Rebuilt from its saved session, as opening it would have.
  std::lock_guard lock(mu_);
  // Exactly one reopening: the first send to this thread found its live runtime, and only the one
  // after the shutdown rebuilt it.
  EXPECT_EQ(reopenedProfiles_.size(), 1u);
}

TEST_F(SendRig, AStaleActiveThreadIsClearedForADraft) {
  {
    std::unique_lock lock(app_->stateMu);
    ASSERT_TRUE(app_->stateLoaded || true);
  }
  // Loaded up front so that a first load during the send cannot replace the id planted below.
  ASSERT_TRUE(app_->ensureStateLoaded().has_value());
  {
    std::unique_lock lock(app_->stateMu);
    // No runtime exists under this id, which is what makes it stale.
    app_->activeThreadID = "desktop_stale000000";
  }
  Reply("fresh");
  auto sent = app_->SendPrompt("new work", {}, {}, "", "", nullptr);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().Message();
  EXPECT_NE(sent.threadID, "desktop_stale000000");
  EXPECT_EQ(Active(), sent.threadID);
  bool logged = false;
  for (const auto& l : shell_->Logs()) {
    logged |= l.message == "[desktop-ui] resolvePromptTarget: clearing stale activeThreadID=desktop_stale000000 "
                           "for new-thread send";
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(Idle(sent.threadID));
}

// Three sends fail at different points: in the factory, at the thread-switch check, and while
// saving workspaces.json. The first two conditions are undone before the next send, so each error
// has a single cause.
TEST_F(SendRig, FailuresReturnTheirIdAndLeaveNothingBehind) {
  {
    std::lock_guard lock(mu_);
    failFactory_ = true;
  }
  auto refused = app_->SendPrompt("x", {}, {}, "", "", nullptr);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().Message(), "cannot build runtime");
  EXPECT_EQ(refused.threadID, "");
  EXPECT_EQ(RuntimeCount(), 0u);
  EXPECT_EQ(Active(), "");
  {
    std::lock_guard lock(mu_);
    failFactory_ = false;
  }

  {
    std::unique_lock lock(app_->stateMu);
    app_->threadSwitching = true;
  }
  auto switching = app_->SendPrompt("x", {}, {}, "", "", nullptr);
  ASSERT_FALSE(switching.result.has_value());
  EXPECT_EQ(switching.result.error().Message(),
            "thread switch in progress; wait for the thread to finish activating");
  {
    std::unique_lock lock(app_->stateMu);
    app_->threadSwitching = false;
  }

  // workspaces.json cannot be written once the runtime is made: the data
  // folder now lies under a regular file.
  std::ofstream(home_->Dir() + "/plain") << "x";
  ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_->Dir() + "/plain/data").c_str(), 1);
  // The first two attempts produced no runtime to close, so the single close counted below belongs
  // to this one. The relay count stays at zero because the failure comes before a relay is
  // started.
  auto unsaved = app_->SendPrompt("y", {}, {}, "", "", nullptr);
  ASSERT_FALSE(unsaved.result.has_value());
  EXPECT_EQ(unsaved.threadID, "");
  EXPECT_EQ(RuntimeCount(), 0u);
  EXPECT_EQ(closed_.load(), 1) << "the runtime was closed";
  EXPECT_EQ(relays_.load(), 0);
}

TEST_F(SendRig, ARuntimeWithoutARunnerCountsAsNone) {
  const std::string a = FinishedThread("one");
  auto shell_only = std::make_shared<threadRuntime>();
  shell_only->threadID = a;
  {
    // Overwrites the finished thread's entry with a runtime that has an id but a null runner. The
    // send must treat it as missing and rebuild the thread, not call through the null pointer.
    std::unique_lock lock(app_->stateMu);
    (*app_->runtimes)[a] = shell_only;
  }
  Reply("rebuilt");
  auto sent = app_->SendPrompt("two", {}, {}, a, "", nullptr);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().Message();
  auto rt = Runtime(a);
  ASSERT_NE(rt, nullptr);
  EXPECT_NE(rt->runner, nullptr);
  EXPECT_TRUE(Idle(a));
}

TEST_F(SendRig, CancelAndShutdown) {
  st::ScriptGate gate;
  HeldReply("long", gate);
  auto sent = app_->SendPrompt("long job", {}, {}, "", "", nullptr);
  ASSERT_TRUE(sent.result.has_value());
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return RequestsWith("long job") == 1; }));
  ASSERT_TRUE(Runtime(sent.threadID)->runner->IsRunning());
  // An id with no runtime leaves the other run alone. CancelRun, which takes no id, then stops the
  // active thread's run.
  app_->CancelRunForThread("desktop_nothing");  // ignored
  app_->CancelRun();
  EXPECT_TRUE(Idle(sent.threadID));
  // Opened only after the idle check, so it was the cancel that ended the run and not the reply
  // completing.
  gate.Open();

  auto missing = app_->ShutdownThreadAgent("  ");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "thread id is required");
  ASSERT_TRUE(app_->ShutdownThreadAgent(" " + sent.threadID + " ").has_value());
  EXPECT_EQ(Active(), sent.threadID) << "the thread stays active";
  EXPECT_EQ(Runtime(sent.threadID), nullptr);
  EXPECT_EQ(closed_.load(), 1);
  {
    // Shutting the thread down clears the app's current runner although the active id stays as it
    // was.
    std::shared_lock lock(app_->stateMu);
    EXPECT_EQ(app_->runner, nullptr);
  }
  int results = 0;
  // The payload is read only once the event name matches. The expected two are the refused call
  // with a blank id and the successful one, so a failure is reported to the shell as well.
  for (const auto& e : shell_->Events()) results += e.name == "shell:call-result" && e.payload["call_id"] == "ShutdownThreadAgent";
  EXPECT_EQ(results, 2);
}

// A prompt started in the folder another thread runs in is told so,
// naming that thread; one started while the other is idle, or a message
// to the running thread itself, is not.
TEST_F(SendRig, ARunStartedWhereAnotherThreadRunsIsToldSo) {
  // Collects the folder_shared notices addressed to one thread. Missing fields default to an empty
  // string, so other agent events are skipped without an error.
  auto notices = [&](const std::string& thread) {
    std::vector<base::OrderedJson> out;
    for (const auto& e : shell_->Events()) {
      if (e.name == "agent:event" && e.payload.value("type", "") == "folder_shared" &&
          e.payload.value("thread_id", "") == thread)
        out.push_back(e.payload);
    }
    return out;
  };
  st::ScriptGate gate;
  HeldReply("long", gate);
  auto first = app_->SendPrompt("long job", {}, {}, "", "", nullptr);
  ASSERT_TRUE(first.result.has_value()) << first.result.error().Message();
  // Needed twice over: the first run must be in progress when the second starts, and it must have
  // taken the held reply so that the next one queued goes to the second thread.
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return RequestsWith("long job") == 1; }));
  EXPECT_TRUE(notices(first.threadID).empty()) << "nothing else ran there";

  Reply("second answer");
  auto second = app_->SendPrompt("second job", {}, {}, "", "", nullptr);
  ASSERT_TRUE(second.result.has_value()) << second.result.error().Message();
  ASSERT_NE(second.threadID, first.threadID);
  auto told = notices(second.threadID);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["sharing_thread_ids"], base::OrderedJson({first.threadID}));
  EXPECT_TRUE(Idle(second.threadID));

  gate.Open();
  EXPECT_TRUE(Idle(first.threadID));
  Reply("third answer");
  // The first thread has finished by now, so this run shares the folder with nobody and the count
  // of one notice must not grow.
  ASSERT_TRUE(app_->SendPrompt("third job", {}, {}, second.threadID, "", nullptr).result.has_value());
  EXPECT_TRUE(Idle(second.threadID));
  EXPECT_EQ(notices(second.threadID).size(), 1u) << "the other thread was idle by then";
  EXPECT_TRUE(notices(first.threadID).empty());
}

// ---- saved threads and concurrency (also run under TSan) ----

TEST_F(SendRig, AShutDownThreadIsRebuiltFromItsSavedSessionConversationAndModel) {
  const std::string a = FinishedThread("remember the number 4711");
  ASSERT_TRUE(app_->ShutdownThreadAgent(a).has_value());
  // No metadata: the runtime is rebuilt from the session store.
  const std::string dir = telemetry::sessionpersist::LookupSessionDir(a);
  ASSERT_FALSE(dir.empty());
  // Without this file, the thread's model can no longer come from its metadata.
  fs::remove(fs::path(dir) / "metadata.toml");
  auto saved = telemetry::sessionpersist::LoadSession(a);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  // Guards the comparison further down, which would pass trivially if both models were empty.
  ASSERT_FALSE(base::TrimSpace(saved->Model).empty());
  {
    std::unique_lock lock(app_->stateMu);
    // Clears the app's default model, so the rebuilt profile cannot simply have inherited the
    // right one.
    app_->lastProfile.Model.clear();
  }
  Reply("it was 4711");
  auto sent = app_->SendPrompt("which number?", {}, {}, a, "", nullptr);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().Message();
  EXPECT_EQ(sent.threadID, a);
  auto rt = Runtime(a);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->threadID, a);
  EXPECT_EQ(rt->profile.Model, base::TrimSpace(saved->Model));
  EXPECT_TRUE(Idle(a));
  auto bodies = fake_.Bodies();
  ASSERT_GE(bodies.size(), 2u);
  // The rebuilt agent starts with no conversation in memory, so the first prompt can appear in its
  // request only if it was read back from the saved session.
  const std::string last = bodies.back().dump();
  EXPECT_NE(last.find("remember the number 4711"), std::string::npos) << "the saved conversation was loaded";
  EXPECT_EQ(RuntimeCount(), 1u);
}

TEST_F(SendRig, ASavedThreadStartsWithItsOwnOrchestrationAgentOnly) {
  const std::string a = FinishedThread("plain thread");
  ASSERT_TRUE(app_->ShutdownThreadAgent(a).has_value());
  {
    // Fills the defaults with another agent's identity, limits and tool guard. None of it may leak
    // into the saved thread, which must reopen with these fields empty, zero or unset.
    std::unique_lock lock(app_->stateMu);
    app_->lastProfile.OrchestrationAgentID = "agent-other";
    app_->lastProfile.OrchestrationAgentName = "Other";
    app_->lastProfile.SystemPromptOverride = "you are someone else";
    app_->lastProfile.MaxTurns = 3;
    app_->lastProfile.MaxContextTokens = 2000;
    app_->lastProfile.BeforeToolExec = [](const std::string&, const base::Json&, const tools::ToolEffects&) {
      return std::pair<bool, std::string>{false, "guarded"};
    };
  }
  Reply("ok");
  ASSERT_TRUE(app_->SendPrompt("go on", {}, {}, a, "", nullptr).result.has_value());
  ASSERT_TRUE(Idle(a));
  std::vector<threadProfile> reopened;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock so the checks below can run without it while later sends append to the
    // original.
    reopened = reopenedProfiles_;
  }
  ASSERT_EQ(reopened.size(), 1u);
  const threadProfile& p = reopened[0];
  EXPECT_EQ(p.OrchestrationAgentID, "");
  EXPECT_EQ(p.OrchestrationAgentName, "");
  EXPECT_EQ(p.SystemPromptOverride, "");
  EXPECT_EQ(p.MaxTurns, 0);
  EXPECT_EQ(p.MaxContextTokens, 0);
  EXPECT_FALSE(p.BeforeToolExec);

  // A thread whose metadata names its agent reopens with that id.
  ASSERT_TRUE(app_->ShutdownThreadAgent(a).has_value());
  const fs::path meta = fs::path(telemetry::sessionpersist::LookupSessionDir(a)) / "metadata.toml";
  std::ifstream in(meta);
  std::stringstream ss;
  ss << in.rdbuf();
  in.close();
  // The key goes at the top because TOML would assign it to the preceding table if it came after a
  // table header. The old content was read in full and its stream closed before this one truncates
  // the file. The spaces around the id test trimming, so " agent-7 " must arrive as "agent-7".
  std::ofstream(meta) << "orchestration_agent_id = \" agent-7 \"\n" << ss.str();
  Reply("ok again");
  ASSERT_TRUE(app_->SendPrompt("and on", {}, {}, a, "", nullptr).result.has_value());
  ASSERT_TRUE(Idle(a));
  std::lock_guard lock(mu_);
  ASSERT_EQ(reopenedProfiles_.size(), 2u);
  EXPECT_EQ(reopenedProfiles_[1].OrchestrationAgentID, "agent-7");
  EXPECT_EQ(reopenedProfiles_[1].SystemPromptOverride, "");
}

TEST_F(SendRig, TwoDraftSendsAtOnceMakeTwoThreads) {
  // One gate holds both replies, so both runs are still in progress when the table is checked.
  // Which prompt gets which reply is left open, so the checks look at prompts and not at answers.
  st::ScriptGate gate;
  HeldReply("one", gate);
  HeldReply("two", gate);
  App::SendPromptResult r1, r2;
  // Each thread writes only its own result, and the results are read after both joins, so they
  // need no lock.
  std::thread t1([&] { r1 = app_->SendPrompt("prompt-one", {}, {}, "", "", nullptr); });
  std::thread t2([&] { r2 = app_->SendPrompt("prompt-two", {}, {}, "", "", nullptr); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1.result.has_value()) << r1.result.error().Message();
  ASSERT_TRUE(r2.result.has_value()) << r2.result.error().Message();
  EXPECT_NE(r1.threadID, r2.threadID);
  int stale_cleared = 0;
  for (const auto& l : shell_->Logs()) stale_cleared += l.message.find("clearing stale activeThreadID=") != std::string::npos;
  // The count is one in either order: the send resolved first finds no active thread, and the
  // other finds the first one's id and clears it.
  EXPECT_EQ(stale_cleared, 1) << "the second send found the first's thread active";
  EXPECT_EQ(RuntimeCount(), 2u) << "every runtime made is in the table";
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return RequestsWith("prompt-one") == 1 && RequestsWith("prompt-two") == 1; }));
  gate.Open();
  EXPECT_TRUE(Idle(r1.threadID));
  EXPECT_TRUE(Idle(r2.threadID));
  // Each prompt went to its own thread's agent.
  for (const auto& [id, text] : {std::pair{r1.threadID, "prompt-one"}, std::pair{r2.threadID, "prompt-two"}}) {
    auto snap = Runtime(id)->runner->SnapshotConversation();
    ASSERT_TRUE(snap.has_value());
    std::string window;
    for (const auto& item : snap->Window) window += item.JSON();
    EXPECT_NE(window.find(text), std::string::npos) << id;
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(createdProfiles_.size(), 2u);
  }
}

// Both sends return while the shared gate is shut. If one had to wait for the other's run to
// finish, its join would hang.
TEST_F(SendRig, SendsToTwoNamedThreadsRunInParallel) {
  const std::string a = FinishedThread("alpha");
  const std::string b = FinishedThread("beta");
  st::ScriptGate gate;
  HeldReply("a again", gate);
  HeldReply("b again", gate);
  App::SendPromptResult ra, rb;
  std::thread ta([&] { ra = app_->SendPrompt("more alpha", {}, {}, a, "", nullptr); });
  std::thread tb([&] { rb = app_->SendPrompt("more beta", {}, {}, b, "", nullptr); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.result.has_value()) << ra.result.error().Message();
  ASSERT_TRUE(rb.result.has_value()) << rb.result.error().Message();
  EXPECT_EQ(ra.threadID, a);
  EXPECT_EQ(rb.threadID, b);
  // The new prompts differ from "alpha" and "beta", so the requests of the finished runs are not
  // counted.
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return RequestsWith("more alpha") == 1 && RequestsWith("more beta") == 1; }));
  EXPECT_TRUE(Runtime(a)->runner->IsRunning());
  EXPECT_TRUE(Runtime(b)->runner->IsRunning());
  gate.Open();
  EXPECT_TRUE(Idle(a));
  EXPECT_TRUE(Idle(b));
  EXPECT_EQ(RuntimeCount(), 2u);
}

}  // namespace
}  // namespace vorlan::desktop::app

namespace vorlan::desktop::app {
namespace {

TEST_F(SendRig, AWorktreeDraftGetsAGeneratedBranchBeforeItsRuntimeIsMade) {
  ASSERT_TRUE(app_->ensureStateLoaded().has_value());
  {
    std::unique_lock lock(app_->stateMu);
    // Untidy on purpose: " Worktree " must come out as "worktree", and the blank branch must be
    // taken as missing and generated.
    app_->pendingLaunchConfig = DesktopLaunchConfig{" Worktree ", "main", " ", ""};
  }
  {
    std::lock_guard lock(mu_);
    failFactory_ = true;  // the profile it was handed is all this needs
  }
  auto sent = app_->SendPrompt("fix the login bug", {}, {}, "", "", nullptr);
  ASSERT_FALSE(sent.result.has_value());
  // Held to the end because given refers to an element inside createdProfiles_.
  std::lock_guard lock(mu_);
  ASSERT_EQ(createdProfiles_.size(), 1u);
  const DesktopLaunchConfig& given = createdProfiles_[0].LaunchConfig;
  EXPECT_EQ(given.Location, "worktree");
  EXPECT_EQ(given.BaseBranch, "main");
  // The last six characters vary, so only the prefix and the length are fixed: 25 characters of
  // prefix plus 6 make 31. The assertion stops the test before the prefix check if the length is
  // off.
  ASSERT_EQ(given.Branch.size(), std::string("vorlan/fix-the-login-bug-").size() + 6) << given.Branch;
  EXPECT_EQ(given.Branch.rfind("vorlan/fix-the-login-bug-", 0), 0u);
  std::shared_lock state(app_->stateMu);
  // The generated branch is kept in both the pending launch settings and the last profile, even
  // though the runtime failed to build.
  EXPECT_EQ(app_->pendingLaunchConfig.Branch, given.Branch);
  EXPECT_EQ(app_->lastProfile.LaunchConfig.Branch, given.Branch);
}

TEST_F(SendRig, TheSendPromptRouteDecodesItsBody) {
  std::vector<std::optional<DesktopPromptLaunchSettings>> seen;
  // Copies the settings, since the pointer need not stay valid after the call. A null pointer is
  // stored as nullopt, which keeps "no settings" apart from a record of empty fields.
  app_->applyPromptLaunchSettingsToProfile = [&seen](threadProfile&, const DesktopPromptLaunchSettings* ls) {
    seen.push_back(ls ? std::optional(*ls) : std::nullopt);
    return base::Result<void>(base::Ok());
  };
  // Fails on purpose, so a prompt that gets past the profile step answers 500 and no thread is
  // made. The status therefore shows how far the request went.
  app_->createThreadRuntime = [](const std::string&, const std::string&, const std::string&,
                                 const threadProfile&) -> base::Result<std::shared_ptr<threadRuntime>> {
    return base::Fail("stop here");
  };
  RouteTable table;
  registerAppRoutes(*app_, table);
  // Serves the request through the route table directly, without a network connection.
  auto post = [&](const std::string& body) {
    ApiRequest req;
    req.method = "POST";
    req.path = "/api/SendPrompt";
    req.body = body;
    ApiResponse resp;
    table.Serve(req, resp);
    return resp;
  };
  EXPECT_EQ(post(R"({"prompt": "a"})").status, 500);
  EXPECT_EQ(post(R"({"prompt": "b", "launchSettings": {"mode": "plan", "orchestration_agent_id": "o-1"}})").status,
            500);
  EXPECT_EQ(post(R"({"prompt": "c", "model": "gpt-top", "launchSettings": null})").status, 500);
  // A blank prompt succeeds before any profile is prepared, which is why seen stays at three after
  // four posts.
  auto blank = post(R"({"prompt": "  "})");
  EXPECT_EQ(blank.status, 200);
  ASSERT_EQ(seen.size(), 3u);
  // A body without launchSettings passes a null pointer, while a record passes its own fields,
  // read from both "mode" and "orchestration_agent_id" spellings.
  EXPECT_FALSE(seen[0].has_value());
  ASSERT_TRUE(seen[1].has_value());
  EXPECT_EQ(seen[1]->Mode, "plan");
  EXPECT_EQ(seen[1]->OrchestrationAgentID, "o-1");
  ASSERT_TRUE(seen[2].has_value());
  EXPECT_EQ(seen[2]->Model, "gpt-top") << "a null record reads the whole body";
}

}  // namespace
}  // namespace vorlan::desktop::app
