/*
 * Exercises the desktop's local thread runtimes end to end, with temporary git repositories and
 * loopback servers in place of the model gateway and the account service. The rig signs in a
 * temporary home, prepares a repository and builds the application; a test then scripts gateway
 * replies, builds or reopens a runtime, and checks what reached the agent, the disk, git or the
 * recorded window events. Configuration and replies have to be in place before the runtime is
 * built or the run started. The process environment is shared state, saved and put back around
 * each use. Runtimes still open at the end of a test belong in the rig's list, which teardown
 * closes before the application goes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/agent_testing.h"
#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/testing/scripted_model.h"
#include "agentfs/agentfs.h"
#include "base/context.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "config/config.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/git_test_support.h"
#include "desktop/runtime/runners.h"
#include "desktop/bridge/agent_runner.h"
#include "desktop/shell/recording_shell.h"
#include "projectstate/projectstate.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "testing/http_server.h"
#include "testing/responses_fake.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
namespace st = vorlan::agent::testing;
using namespace std::chrono_literals;

// Used both in the scripted answer and in the check on the git log, so the two cannot drift apart.
constexpr const char* kFakeCommitTitle = "feat: add the notes file";

// The title and body travel as JSON inside a JSON string: the inner object is dumped into the text
// field, so whoever reads the answer has to parse twice.
testing::Reply CommitNameReply() {
  const base::Json text = {{"title", kFakeCommitTitle}, {"body", ""}};
  return testing::Reply::Json(
      200, {{"id", "resp_commit"},
            {"object", "response"},
            {"status", "completed"},
            {"model", "title"},
            {"output",
             {{{"type", "message"},
               {"id", "msg_commit"},
               {"role", "assistant"},
               {"status", "completed"},
               {"content", {{{"type", "output_text"}, {"text", text.dump()}, {"annotations", base::Json::array()}}}}}}}});
}

// A temp home signed in, a repository with a bare origin, its
// configuration (project id, agent model, an extra-context file), agents.md
// and a project state with a linked project; the gateway and the account
// service on loopback servers.
class LocalRuntimeRig : public ::testing::Test {
 protected:
  // The order matters: each server must be running before its URL is written to the environment or
  // the configuration, and the repository must be complete before the application is built on top
  // of it.
  void SetUp() override {
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_.Dir() + "/data").c_str(), 1);
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv changes the same variable.
    const char* inference = std::getenv("VORLAN_DESKTOP_INFERENCE");
    savedInference_ = inference ? std::optional<std::string>(inference) : std::nullopt;
    ASSERT_TRUE(gateway_.Start().has_value());
    ASSERT_TRUE(account_.Start().has_value());
    ::setenv("VORLAN_DESKTOP_INFERENCE", gateway_.base_url().c_str(), 1);
    home_.AuthJSON(R"({"token": "tok-local", "user_id": "u1", "team_id": "t1", "team_name": "Team", "team_slug": "acme"})");
    // Reads the account server's URL, so it has to come after that server has started.
    Config("");

    repo_ = home_.Workspace() + "/repo";
    fs::create_directories(repo_);
    TestGit(repo_, {"init", "-q", "-b", "main"});
    home_.Write(repo_ + "/.vorlan.toml",
                "[project]\nid = \"proj-1\"\n[agent]\nmodel = \"repo-model\"\nextra_context = \"extra.md\"\n");
    home_.Write(repo_ + "/extra.md", "Repository notes: use tabs.\n");
    home_.Write(repo_ + "/agents.md", "Project rule: run make test.\n");
    // Ignoring .vorlan/ before the add keeps anything under that folder out of commits made with
    // "add -A", those of the rig included.
    home_.Write(repo_ + "/.gitignore", ".vorlan/\n");
    TestGit(repo_, {"add", "-A"});
    TestGit(repo_, {"commit", "-qm", "init"});
    // Cloned after the commit, so the bare origin already holds "init" on main when it is added as
    // the remote.
    TestGit(home_.Workspace(), {"clone", "-q", "--bare", repo_, home_.Workspace() + "/origin.git"});
    TestGit(repo_, {"remote", "add", "origin", home_.Workspace() + "/origin.git"});
    // Saved after the commit and the clone, so the linked project is part of neither.
    projectstate::ProjectState ps;
    ps.LinkedProjects = {home_.Workspace() + "/linked"};
    ASSERT_TRUE(projectstate::Save(repo_, ps).has_value());

    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
    app_->Runtimes().localAgentOptions.push_back(agent::WithSkipMCP(true));
    // Runs on the agents the runtimes build and notes their settings, which tests could not
    // otherwise see. It holds a pointer to the rig, and a later agent overwrites what an earlier
    // one left.
    app_->Runtimes().localAgentPrepare = [this](agent::Agent& a) {
      agent::AgentTestPeer::QuietForTests(a);
      std::lock_guard l(mu_);
      autoAccept_ = a.Executor().AutoAccept();
      lastAgentModel_ = a.Choice().Model();
    };
  }
  // Closing goes through the application's own runtimes object, so it must happen while the
  // application still exists. The rig's references are dropped next, and the environment is
  // restored last.
  void TearDown() override {
    for (auto& rt : built_) app_->Runtimes().closeThreadRuntime(rt);
    built_.clear();
    app_.reset();
    // A variable that was unset before the test is unset again rather than left as an empty
    // string.
    if (savedInference_) ::setenv("VORLAN_DESKTOP_INFERENCE", savedInference_->c_str(), 1);
    else ::unsetenv("VORLAN_DESKTOP_INFERENCE");
    ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
  }
  // The extra text lands right after the [api] table, so it must open with a table header of its
  // own. For example, "[config]\nauto_accept = true\n" starts a new table, while a bare key would
  // become part of [api].
  void Config(const std::string& extra) {
    home_.ConfigToml("[api]\nbase_url = \"" + account_.url() + "\"\n" + extra);
  }
  // An empty folder means the repository itself; the workspace root is the repository in either
  // case. A failure is recorded without stopping the test and gives null, so callers assert on the
  // result before using it. Tests that expect a failure call the factory directly.
  std::shared_ptr<threadRuntime> Build(threadProfile profile = {}, std::string folder = "") {
    auto rt = app_->Runtimes().newLocalThreadRuntime("ws_1", folder.empty() ? repo_ : folder, repo_,
                                                     std::move(profile));
    EXPECT_TRUE(rt.has_value()) << (rt ? "" : rt.error().Message());
    if (!rt) return nullptr;
    built_.push_back(*rt);
    return *rt;
  }
  // Takes the lock because the prepare hook writes the same string.
  std::string LastAgentModel() {
    std::lock_guard l(mu_);
    return lastAgentModel_;
  }
  // Drains the runner until its run ends; the event types in order.
  std::vector<std::string> Drain(const std::shared_ptr<threadRuntime>& rt) {
    std::vector<std::string> types;
    while (true) {
      auto ev = rt->runner->WaitForEvent();
      // Stops both when nothing comes back and when what comes back holds no event. The loop has
      // no time limit of its own, so a run that does not end would hang the test.
      if (!ev || !ev->has_value()) break;
      types.push_back((*ev)->Type);
    }
    return types;
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto& l : shell_->Logs()) {
      if (l.level == shell::LogLevel::kWarning) out.push_back(l.message);
    }
    return out;
  }

  agent::FakeHome home_;
  testing::ResponsesFake gateway_{[](const std::string&) {}};
  testing::HttpServer account_;
  // Empty when the variable was not set at all, which differs from being set to an empty string.
  std::optional<std::string> savedInference_;
  std::string repo_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
  // Runtimes that teardown has to close. One that a test closes itself must stay out, or it would
  // be closed twice.
  std::vector<std::shared_ptr<threadRuntime>> built_;
  // Guards autoAccept_ and lastAgentModel_, the two values the prepare hook writes.
  std::mutex mu_;
  bool autoAccept_ = false;
  std::string lastAgentModel_;
};

TEST_F(LocalRuntimeRig, ARepositoryRuntimeCarriesItsContextAndRenamesItsCheckpoint) {
  // The application already exists at this point, so the test relies on the configuration being
  // read when the runtime is built.
  Config("[config]\nauto_accept = true\n");
  auto rt = Build();
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->threadID.rfind("desktop_", 0), 0u);
  // The prefix "desktop_" takes 8 characters, which leaves 12 for the part that follows.
  EXPECT_EQ(rt->threadID.size(), 20u);
  EXPECT_EQ(rt->workspaceID, "ws_1");
  EXPECT_EQ(rt->workspacePath, repo_);
  EXPECT_EQ(rt->workspaceRoot, repo_);
  EXPECT_TRUE(rt->launchRuntimeID.empty());
  ASSERT_TRUE(rt->appContext);
  EXPECT_EQ(rt->appContext->Origin(), "desktop");
  EXPECT_EQ(rt->appContext->SessionID(), rt->threadID);
  EXPECT_EQ(rt->appContext->ProjectID(), "proj-1");
  EXPECT_EQ(rt->appContext->CurrentUser().ID, "u1");
  // The stored sign-in has team_slug "acme", yet the context's user is expected to have an empty
  // slug.
  EXPECT_EQ(rt->appContext->CurrentUser().TeamSlug, "");
  EXPECT_EQ(rt->appContext->LinkedProjects(), std::vector<std::string>{home_.Workspace() + "/linked"});
  EXPECT_TRUE(rt->appContext->APISessionsEnabled());
  // The browser tools reach the application's Safari operations (no view here).
  ASSERT_TRUE(rt->appContext->SafariBridge());
  auto safari = rt->appContext->SafariBridge()->GetStatus();
  ASSERT_TRUE(safari.has_value()) << safari.error().Message();
  EXPECT_EQ(*safari, base::Json({{"open", false}}));
  ASSERT_TRUE(rt->checkpointMgr);
  // The profile was passed in without a model, so this one comes from the repository's
  // .vorlan.toml.
  EXPECT_EQ(rt->profile.Model, "repo-model");
  EXPECT_TRUE(rt->runner->GetAutoAcceptPlans());
  {
    std::lock_guard l(mu_);
    EXPECT_TRUE(autoAccept_);
  }

  // An edit run: the patch needs no confirmation (auto_accept), the run's
  // checkpoint commit is renamed by the commit-name answer.
  gateway_.server().Route("POST", "/v1/responses").Push(CommitNameReply(), [](const testing::Request& r) {
    // The commit-name request goes to the same endpoint as the agent's own turns, so the body is
    // what tells them apart. Without this test the title could be handed out as an answer to the
    // agent.
    return r.body.find("commit_name") != std::string::npos;
  });
  // Two replies make one run: the first asks for the patch, and the second is the text the model
  // gives once it has the tool's output.
  st::ScriptedReply("resp_1")
      .CustomToolCall("call_patch", "apply_patch", "*** Begin Patch\n*** Add File: notes.txt\n+hello\n*** End Patch\n")
      .PushTo(gateway_);
  st::ScriptedReply("resp_2").Text("Added notes.txt.").PushTo(gateway_);
  ASSERT_TRUE(rt->runner->Start("add a notes file", {}, "manual").has_value());
  auto types = Drain(rt);
  EXPECT_NE(std::find(types.begin(), types.end(), "checkpoint_created"), types.end());
  EXPECT_TRUE(fs::exists(repo_ + "/notes.txt"));
  // Polled, since the new title may reach the commit only after the run's last event has been
  // drained.
  EXPECT_TRUE(Eventually([&] { return TestGit(repo_, {"log", "-1", "--format=%s"}) == kFakeCommitTitle; }))
      << TestGit(repo_, {"log", "-3", "--format=%s"});

  auto bodies = gateway_.Bodies();
  ASSERT_FALSE(bodies.empty());
  // The first request the gateway received is the agent's opening turn, whose instructions carry
  // the context. The extra_context file is expected before agents.md, each under a heading with
  // its full path.
  const std::string instructions = bodies[0].value("instructions", "");
  EXPECT_NE(instructions.find("[Extra context from multiple sources]\n## Context: " + repo_ + "/extra.md\n"
                              "Repository notes: use tabs.\n\n\n## Context: " + repo_ + "/agents.md\n"
                              "Project rule: run make test."),
            std::string::npos)
      << instructions.substr(instructions.size() > 800 ? instructions.size() - 800 : 0);
}

// The plain folder has no git repository, project file or project state of its own, so what the
// runtime reports must come from defaults.
TEST_F(LocalRuntimeRig, EmptySettingsGiveTheDefaultsAndAgentCommitsOffMeansNoManager) {
  Config("[config]\nagent_commits = false\ncheckpointing = true\n");
  const std::string plain = home_.Workspace() + "/plain";
  fs::create_directories(plain);
  auto rt = Build({}, plain);
  ASSERT_TRUE(rt);
  // Checkpointing is switched on in the configuration, yet turning agent commits off is enough to
  // leave the runtime without a manager.
  EXPECT_FALSE(rt->checkpointMgr);
  EXPECT_EQ(rt->profile.Mode, "manual");
  EXPECT_EQ(rt->profile.ReasoningEffort, "medium");
  EXPECT_EQ(rt->profile.SystemPromptID, "vexil");
  EXPECT_EQ(rt->profile.ExperienceMode, "developer");
  EXPECT_EQ(rt->profile.LaunchConfig.Location, "local");
  EXPECT_EQ(rt->appContext->ProjectID(), "");
  // The workspace root passed in is still the repository, which does have a linked project. The
  // empty list shows that the folder decides, not the root.
  EXPECT_TRUE(rt->appContext->LinkedProjects().empty());
  EXPECT_FALSE(rt->runner->GetAutoAcceptPlans());
  // The runtime gives only a weak reference to its agent, so it is locked and checked before use.
  auto agent = rt->localAgent.lock();
  ASSERT_TRUE(agent);
  // A substring match covers any tool with interactive_terminal in its name, not just the one that
  // starts a terminal.
  for (const auto& name : agent::AgentTestPeer(agent).ToolNames()) {
    EXPECT_EQ(name.find("interactive_terminal"), std::string::npos) << name;
  }
  std::lock_guard l(mu_);
  EXPECT_FALSE(autoAccept_);
}

// The configuration's switches reach the thread's agent: the tmux terminals
// are offered, and a run in trajectory mode is recorded step by step in the
// session's folder.
TEST_F(LocalRuntimeRig, ConfigurationSwitchesOfferTmuxTerminalsAndRecordTheTrajectory) {
  Config("[config]\ntmux_interactive_terminal = true\ntrajectory_mode = true\n");
  auto rt = Build();
  ASSERT_TRUE(rt);
  auto agent = rt->localAgent.lock();
  ASSERT_TRUE(agent);
  const auto names = agent::AgentTestPeer(agent).ToolNames();
  // An exact count also catches the tool being registered twice.
  EXPECT_EQ(std::count(names.begin(), names.end(), "start_interactive_terminal"), 1);
  st::ScriptedReply("resp_traj").TextDeltas({"All ", "done."}).PushTo(gateway_);
  // Drives the agent directly instead of through the runner, so the result arrives as a return
  // value and there are no events to drain.
  auto [text, err] = agent->RunStreaming(base::Context::Background(), rt->profile.SystemPromptID, "sum it up", {});
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "All done.");
  // The folder is derived from both the session id and the start time, so both must be taken from
  // the context the run used.
  const std::string file =
      agentfs::Join({agentfs::CliSessionDir(rt->appContext->SessionID(), rt->appContext->StartTime()), "trajectory.json"});
  std::ifstream in(file);
  std::stringstream body;
  body << in.rdbuf();
  auto doc = base::ParseJSON(body.str());
  ASSERT_TRUE(doc) << file;
  const base::Json& steps = (*doc)["steps"];
  // One step for the prompt and one for the answer: the two streamed pieces "All " and "done." are
  // recorded as a single message.
  ASSERT_EQ(steps.size(), 2u) << doc->dump(2);
  EXPECT_EQ(steps[0]["source"], "user");
  EXPECT_EQ(steps[0]["message"], "sum it up");
  EXPECT_EQ(steps[1]["source"], "agent");
  EXPECT_EQ(steps[1]["message"], "All done.");
}

TEST_F(LocalRuntimeRig, NoTokenFails) {
  fs::remove(home_.vorlanDir() + "/auth.json");
  // Calls the factory directly because Build would record the expected error as a test failure.
  auto rt = app_->Runtimes().newLocalThreadRuntime("ws_1", repo_, repo_, {});
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().Message(), "missing auth token: run vor login first");
}

TEST_F(LocalRuntimeRig, AStalledRefreshFallsBackToTheStoredTokenAfterTheLimit) {
  EXPECT_EQ(app_->Runtimes().localAuthRefreshLimit, std::chrono::seconds(8));
  // The token client gives up on its own after 4 s, so the wait is shortened
  // below that to reach the fallback while the refresh still hangs.
  app_->Runtimes().localAuthRefreshLimit = 1500ms;
  home_.AuthJSON(
      R"({"token": "tok-stored", "refresh_token": "r1", "expiry": "2020-01-01T00:00:00Z", "user_id": "u1"})");
  // The 9 s delay is longer than both the 1.5 s limit and the token client's 4 s, so the reply
  // cannot arrive before either runs out.
  account_.Route("POST", "/auth/cli-refresh").Always(testing::Reply::Text(500, "slow").WithDelay(9s));
  auto start = std::chrono::steady_clock::now();
  auto rt = Build();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(rt);
  // The bound sits 100 ms below the limit to leave room for timer differences. There is no upper
  // bound, since a loaded machine may take longer.
  EXPECT_GE(took, 1400ms);
  EXPECT_EQ(rt->appContext->AuthToken(), "tok-stored");
  // Shows that a refresh was really attempted, and that the stored token was not simply used at
  // once.
  EXPECT_TRUE(account_.WaitForRequests(1, 30s));
  // The warning is the limit's own: a refresh that ended first, the token
  // client's 4 s give-up included, would have been taken without it.
  auto warnings = Warnings();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "auth refresh timed out; falling back to local token state"),
            warnings.end());
}

TEST_F(LocalRuntimeRig, OrchestrationAgentsFromTheStoreAndIdsThatNeverReachIt) {
  std::vector<std::string> asked;
  // Stands in for the agent store and notes each id it is asked for, so the test can tell an id
  // rejected beforehand from one that was looked up and not found.
  app_->Workflows().agentReader = [&](const std::string& id) -> base::Result<OrchAgentDefinition> {
    asked.push_back(id);
    if (id != "a1") return base::Fail("open {}.yaml: no such file or directory", id);
    OrchAgentDefinition def;
    def.id = "a1";
    // The spaces are deliberate: the resolved name below is expected without them.
    def.name = " Reviewer ";
    def.runtime.model = "orch-model";
    def.runtime.max_turns = 20;
    def.runtime.system_prompt = "You review code.";
    def.runtime.reasoning_effort = "High";
    return def;
  };
  threadProfile p;
  p.Model = "orch:a1";
  p.ReasoningEffort = "low";
  auto rt = Build(p);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->profile.Model, "orch-model");
  // Read from the agent itself, which shows that the model went further than the profile.
  EXPECT_EQ(LastAgentModel(), "orch-model");
  EXPECT_EQ(rt->profile.ReasoningEffort, "low");  // "High" is not one of the efforts
  // Choosing the agent through the model field borrows only its model. Its id and system prompt
  // stay out of the profile, unlike in the direct resolve below.
  EXPECT_TRUE(rt->profile.OrchestrationAgentID.empty());
  EXPECT_TRUE(rt->profile.SystemPromptOverride.empty());
  EXPECT_EQ(asked, std::vector<std::string>{"a1"});

  threadProfile resolved;
  // The reader accepts only the exact id "a1", so success with spaces around it means they were
  // trimmed first.
  auto model = app_->Runtimes().resolveOrchestrationAgent(resolved, " a1 ");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*model, "orch-model");
  EXPECT_EQ(resolved.OrchestrationAgentName, "Reviewer");
  EXPECT_EQ(resolved.MaxTurns, 20);
  EXPECT_EQ(resolved.SystemPromptOverride, "You review code.");
  // "High" is dropped here as well, and as this profile had no effort of its own the field stays
  // empty.
  EXPECT_TRUE(resolved.ReasoningEffort.empty());
  EXPECT_TRUE(resolved.BeforeToolExec);

  // Cleared so that the check after the loop counts only lookups made for the bad ids.
  asked.clear();
  // The explicit length of 3 keeps the zero byte and the "b" after it. Built from the plain
  // literal, the string would end at the zero byte and become "a", a different case.
  for (const std::string& bad : std::vector<std::string>{"../x", "a/b", "..", std::string("a\0b", 3), "a\\b", "."}) {
    threadProfile q;
    auto r = app_->Runtimes().resolveOrchestrationAgent(q, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Message().find("not found: invalid agent id"), std::string::npos) << r.error().Message();
    EXPECT_TRUE(q.OrchestrationAgentID.empty());

    threadProfile via_model;
    via_model.Model = "orch:" + bad;
    // A bad id is an error when resolved directly, but as a model it does not stop the build: the
    // runtime takes the repository's model instead.
    auto fallback = Build(via_model);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->profile.Model, "repo-model") << bad;  // option 4's fallback
  }
  EXPECT_TRUE(asked.empty());

  // This id is well formed, so it does reach the reader, and the reader's own error is expected at
  // the end of the message.
  auto missing = app_->Runtimes().resolveOrchestrationAgent(resolved, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "orchestration agent \"nope\" not found: agent \"nope\" not found: open nope.yaml: no such file or directory");
}

// Does not use the rig, so it saves and restores the variable itself.
TEST(DesktopInferenceBaseURLTest, EnvironmentThenConfigurationThenBuiltIn) {
  const char* saved = std::getenv("VORLAN_DESKTOP_INFERENCE");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  config::Config cfg;
  cfg.Properties->Inference.BaseURL = " http://cfg ";
  ::setenv("VORLAN_DESKTOP_INFERENCE", " http://x ", 1);
  EXPECT_EQ(desktopInferenceBaseURL(&cfg), "http://x");
  ::setenv("VORLAN_DESKTOP_INFERENCE", "  ", 1);
  // A value made only of spaces counts as unset, so the configured address is used, again without
  // its spaces.
  EXPECT_EQ(desktopInferenceBaseURL(&cfg), "http://cfg");
  // The variable is still blank here and there is no configuration, which leaves the built-in
  // address. Only its presence is checked.
  EXPECT_FALSE(desktopInferenceBaseURL(nullptr).empty());
  if (keep) ::setenv("VORLAN_DESKTOP_INFERENCE", keep->c_str(), 1);
  else ::unsetenv("VORLAN_DESKTOP_INFERENCE");
}

// Worktree launches: the task workspace under the project's data folder.
TEST_F(LocalRuntimeRig, WorktreeRuntimesMakeRegisteredWorktreesAndRemoveThemOnFailure) {
  threadProfile p;
  // No branch is given, so one is made from the title passed to createThreadRuntime.
  p.LaunchConfig = DesktopLaunchConfig{"worktree", "", "", ""};
  auto rt = app_->Runtimes().createThreadRuntime("ws_1", repo_, "Fix the login bug!", p);
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  built_.push_back(*rt);
  const std::string branch = (*rt)->profile.LaunchConfig.Branch;
  ASSERT_EQ(branch.rfind("vorlan/fix-the-login-bug-", 0), 0u) << branch;
  // "Fix the login bug!" becomes "fix-the-login-bug": lower case, hyphens for spaces and no
  // punctuation. A hyphen and six more characters follow.
  ASSERT_EQ(branch.size(), std::string("vorlan/fix-the-login-bug-").size() + 6);
  const std::string name = "desktop-" + sanitizeBranchForWorktree(branch);
  const std::string expected_dir = agentfs::ProjectDir(repo_) + "/worktrees/" + name;
  EXPECT_EQ((*rt)->workspacePath, expected_dir);
  // The thread works in the worktree, but its root remains the repository it was made from.
  EXPECT_EQ((*rt)->workspaceRoot, repo_);
  EXPECT_EQ((*rt)->appContext->CWD(), expected_dir);
  auto list = TestGit(repo_, {"worktree", "list", "--porcelain"});
  EXPECT_NE(list.find("worktree " + expected_dir), std::string::npos) << list;
  EXPECT_NE(list.find("branch refs/heads/" + branch), std::string::npos) << list;

  // The same branch again gets "-2" (and checks out a branch of its own name
  // only when it is free: here the branch is taken, so it fails and the
  // second worktree is removed again).
  EXPECT_EQ(uniqueDesktopWorktreeName(repo_, branch), name + "-2");

  // A runtime that cannot be built removes its worktree.
  fs::remove(home_.vorlanDir() + "/auth.json");
  threadProfile q;
  q.LaunchConfig = DesktopLaunchConfig{"worktree", "main", "vorlan/doomed", ""};
  auto failed = app_->Runtimes().createThreadRuntime("ws_1", repo_, "", q);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "missing auth token: run vor login first");
  list = TestGit(repo_, {"worktree", "list", "--porcelain"});
  // Both git's list and the disk are checked, because deleting the folder alone would leave the
  // worktree registered with git.
  EXPECT_EQ(list.find("desktop-vorlan-doomed"), std::string::npos) << list;
  EXPECT_FALSE(fs::exists(agentfs::ProjectDir(repo_) + "/worktrees/desktop-vorlan-doomed"));

  auto remote = app_->Runtimes().createThreadRuntime(
      "ws_1", repo_, "", threadProfile{.LaunchConfig = {"remote", "", "", "x"}});
  ASSERT_FALSE(remote.has_value());
  // The sign-in file is still gone from the step above, so a remote launch stops at the same token
  // check.
  EXPECT_EQ(remote.error().Message(), "missing auth token: run vor login first");
}

TEST_F(LocalRuntimeRig, ReopeningAWorktreeThreadUsesItsFolderAndLoadsItsConversation) {
  threadProfile p;
  p.LaunchConfig = DesktopLaunchConfig{"worktree", "", "vorlan/reopen-me", ""};
  auto first = app_->Runtimes().createThreadRuntime("ws_1", repo_, "", p);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The folder and thread id are copied now because the reopen below needs them after this runtime
  // is closed.
  const std::string folder = (*first)->workspacePath;
  const std::string thread = (*first)->threadID;
  st::ScriptedReply("resp_1").Text("remembered answer").PushTo(gateway_);
  ASSERT_TRUE((*first)->runner->Start("remember this", {}, "manual").has_value());
  Drain(*first);
  // Closed by hand to play the part of an earlier session, which is why it was not added to
  // built_.
  app_->Runtimes().closeThreadRuntime(*first);

  telemetry::sessionpersist::Metadata meta;
  // The spaces around the path must be trimmed on reopening, or the folder comparison below would
  // fail.
  meta.CWD = " " + folder + " ";
  meta.LaunchLocation = "worktree";
  meta.LaunchBranch = "vorlan/reopen-me";
  threadProfile again;
  again.LaunchConfig = launchConfigFromMetadata(&meta);
  auto rt = app_->Runtimes().reopenThreadRuntime("ws_1", repo_, thread, meta, again);
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  built_.push_back(*rt);
  EXPECT_EQ((*rt)->threadID, thread);
  EXPECT_EQ((*rt)->workspacePath, folder);
  EXPECT_EQ((*rt)->workspaceRoot, repo_);
  auto snap = (*rt)->runner->SnapshotConversation();
  ASSERT_TRUE(snap.has_value());
  // Nothing is started on the reopened runtime, so a turn count of at least 1 can only come from
  // the saved conversation.
  EXPECT_GE(snap->Turn, 1);
}

}  // namespace
}  // namespace vorlan::desktop::app

namespace vorlan::desktop::app {
namespace {

// The seams filled: a draft send builds a real local runtime for the active
// workspace and the relay brings its run to the window.
TEST_F(LocalRuntimeRig, ASendBuildsALocalRuntimeAndRelaysItsRun) {
  // Done before the workspace is put in by hand, so that loading the state does not come after the
  // edit.
  ASSERT_TRUE(app_->desktopState.ensureLoaded().has_value());
  {
    std::unique_lock lock(app_->desktopState.mu);
    WorkspaceEntry w;
    w.ID = "ws_repo";
    w.Path = repo_;
    app_->desktopState.workspaces.push_back(w);
    app_->desktopState.activeWorkspaceID = "ws_repo";
  }
  st::ScriptedReply("resp_1").TextDeltas({"Hello ", "there."}).PushTo(gateway_);
  auto sent = app_->Sending().SendPrompt("say hello", {}, {}, "", "", nullptr);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().Message();
  // The run's events are relayed while the test goes on, so it looks for the final event
  // repeatedly instead of reading the list once.
  auto finished = [&] {
    for (const auto& e : shell_->Events()) {
      if (e.name == "agent:finished") return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(finished));
  {
    std::shared_lock lock(app_->desktopState.mu);
    auto it = app_->desktopState.runtimes->find(sent.threadID);
    ASSERT_NE(it, app_->desktopState.runtimes->end());
    // The application built this runtime, not the rig, so it is added here for teardown to close.
    built_.push_back(it->second);
    EXPECT_EQ(it->second->workspacePath, repo_);
  }
  std::string text;
  bool after_finished = false;
  for (const auto& e : shell_->Events()) {
    if (e.name == "agent:finished") {
      EXPECT_EQ(e.payload["thread_id"], sent.threadID);
      EXPECT_EQ(e.payload["workspace_id"], "ws_repo");
      EXPECT_FALSE(e.payload.contains("error"));
      after_finished = true;
    } else if (e.name == "agent:event") {
      // Events are read in recorded order, so this fails if part of the run reaches the window
      // after its end was announced.
      EXPECT_FALSE(after_finished);
      EXPECT_EQ(e.payload["thread_id"], sent.threadID);
      // Only the text pieces are joined: "Hello " and "there." give "Hello there.", which also
      // proves their order.
      if (e.payload.value("type", "") == "text_delta") text += e.payload.value("text_delta", "");
    }
  }
  EXPECT_EQ(text, "Hello there.");
}

}  // namespace
}  // namespace vorlan::desktop::app

namespace vorlan::desktop::app {
namespace {

TEST_F(LocalRuntimeRig, ReopeningALocalThreadResetsTheSessionToItsIdAndLoadsTheConversation) {
  auto first = app_->Runtimes().createThreadRuntime("ws_1", repo_, "", threadProfile{});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string thread = (*first)->threadID;
  st::ScriptedReply("resp_1").Text("local answer").PushTo(gateway_);
  ASSERT_TRUE((*first)->runner->Start("hello", {}, "manual").has_value());
  Drain(*first);
  // Closed before reopening so that the same thread id is not open in two runtimes at once; it is
  // not in built_ either.
  app_->Runtimes().closeThreadRuntime(*first);

  telemetry::sessionpersist::Metadata meta;
  meta.CWD = repo_;
  meta.LaunchLocation = "local";
  auto rt = app_->Runtimes().reopenThreadRuntime("ws_1", repo_, thread, meta, threadProfile{});
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  built_.push_back(*rt);
  EXPECT_EQ((*rt)->threadID, thread);
  EXPECT_EQ((*rt)->appContext->SessionID(), thread);  // the runner's reset
  EXPECT_EQ((*rt)->workspacePath, repo_);
  auto snap = (*rt)->runner->SnapshotConversation();
  ASSERT_TRUE(snap.has_value());
  // The reopened runtime has run nothing itself, so the turn was loaded from the first one's
  // conversation.
  EXPECT_GE(snap->Turn, 1);
}

}  // namespace
}  // namespace vorlan::desktop::app

namespace vorlan::desktop::app {
namespace {

// A workflow's agent step through the real local runtime: the gateway's
// model asks for a blocked file, the step's guard refuses it, and the model
// is told so in the call's output before it answers.
TEST_F(LocalRuntimeRig, AWorkflowAgentStepRunsLocallyAndItsGuardRefusesABlockedPath) {
  ASSERT_TRUE(app_->desktopState.ensureLoaded().has_value());
  {
    std::unique_lock lock(app_->desktopState.mu);
    WorkspaceEntry ws;
    ws.ID = "ws_1";
    ws.Name = "repo";
    ws.Path = repo_;
    app_->desktopState.workspaces.push_back(ws);
    app_->desktopState.activeWorkspaceID = "ws_1";
  }
  OrchAgentDefinition agent;
  agent.name = "Careful";
  // The entry names a folder, and the model below asks for a file inside it. The rig creates no
  // such file, so a plain read error would not match the expected policy message.
  agent.guardrails.blocked_paths = {"secret/"};
  auto saved = app_->Workflows().SaveAgent(agent);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  OrchWorkflowDefinition wf;
  wf.name = "Guarded";
  // The node refers to the agent by the id that saving returned, so the agent has to be saved
  // before the workflow.
  wf.nodes = {{"A", "agent", {}, {{"label", "read the keys"}, {"agent_ref", saved->id}}}};
  auto stored = app_->Workflows().SaveWorkflow(wf);
  ASSERT_TRUE(stored.has_value());

  st::ScriptedReply("resp_1")
      .FunctionCall("call_read", "read_file", R"({"path":"secret/keys.txt"})")
      .Usage(11, 4)
      .PushTo(gateway_);
  st::ScriptedReply("resp_2").Text("The keys are off limits.").Usage(20, 6).PushTo(gateway_);
  auto run = app_->Workflows().ExecuteWorkflow(stored->id, "manual");
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  // The execute call can return while the run is still going. The run is read again by id
  // afterwards, because the value returned at the start need not show the outcome.
  ASSERT_TRUE(app_->Workflows().runs.WaitIdle(std::chrono::seconds(60)));
  auto done = app_->Workflows().GetRun(run->id);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, "completed") << done->error << " / " << done->node_executions[0].error;
  EXPECT_EQ(done->node_executions[0].output_summary, "The keys are off limits.");

  // Without this flag the test would pass even if no request carried the call's output, since the
  // check inside the loop would not be reached.
  bool refused = false;
  for (const auto& body : gateway_.Bodies()) {
    if (!body.contains("input")) continue;
    for (const auto& item : body["input"]) {
      if (item.value("type", "") != "function_call_output" || item.value("call_id", "") != "call_read") continue;
      // The output is itself JSON held in a string, so it is parsed a second time before the
      // comparison.
      const auto out = base::Json::parse(item.value("output", "{}"));
      EXPECT_EQ(out.dump(), R"({"message":"Path \"secret/keys.txt\" is blocked by agent policy","status":"blocked"})");
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "the model never saw the refusal";
  const auto first = gateway_.Bodies().front();
  // The node's label, "read the keys", becomes the task text in the first request to the model.
  EXPECT_NE(first.dump().find("Execute the following workflow task: read the keys"), std::string::npos);
}

}  // namespace
}  // namespace vorlan::desktop::app
