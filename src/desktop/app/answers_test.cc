// Answers to a running agent, queued messages and checkpoint undo and diff,
// against real local runtimes (the real agent on the scripted gateway) in
// real git repositories.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/agent_testing.h"
#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/events/event_bus.h"
#include "agent/nudges.h"
#include "agent/testing/scripted_model.h"
#include "base/context.h"
#include "base/subprocess.h"
#include "checkpoint/manager.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/bindings.h"
#include "desktop/app/git_test_support.h"
#include "desktop/bridge/desktop_event.h"
#include "desktop/shell/recording_shell.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "testing/http_server.h"
#include "testing/responses_fake.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
namespace ast = vorlan::agent::testing;
using namespace std::chrono_literals;

// What these tests do to the agents the app builds, through the agent's
// own doors.
struct AnsAccess {
  static void prepare(agent::Agent& a) { agent::AgentTestPeer::QuietForTests(a); }
  // Empties the queue of user nudges; their ids in order.
  static std::vector<std::string> drainNudges(agent::Agent& a) {
    // Each flush takes one message off the queue, so the queue is empty afterwards and a second
    // drain returns nothing.
    std::vector<std::string> ids;
    while (auto n = a.Nudges().FlushQueuedUserNudge()) ids.push_back(n->ID);
    return ids;
  }
};

// A file that is missing reads as "", the same as an empty one, so tests that care about the
// difference ask fs::exists.
std::string AnsRead(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct BusSeen {
  std::string kind, origin;
  bool operator==(const BusSeen&) const = default;
};

// A signed-in temp home, a repository with one commit, the gateway on a
// loopback fake; every agent built is watched for events of origin "ui".
class AnswersRig : public ::testing::Test {
 protected:
  // The order matters: both servers must be listening before their addresses go into the
  // environment and the config file, and all of that must be in place before the application is
  // made.
  void SetUp() override {
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_.Dir() + "/data").c_str(), 1);
    const char* inference = std::getenv("VORLAN_DESKTOP_INFERENCE");
    // Copied into a string because setenv below may invalidate the pointer from getenv. An unset
    // variable is kept apart from an empty one, so TearDown can restore either.
    savedInference_ = inference ? std::optional<std::string>(inference) : std::nullopt;
    ASSERT_TRUE(gateway_.Start().has_value());
    ASSERT_TRUE(account_.Start().has_value());
    ::setenv("VORLAN_DESKTOP_INFERENCE", gateway_.base_url().c_str(), 1);
    home_.AuthJSON(R"({"token": "tok-local", "user_id": "u1", "team_id": "t1"})");
    Config("");
    repo_ = home_.Workspace() + "/repo";
    fs::create_directories(repo_);
    TestGit(repo_, {"init", "-q", "-b", "main"});
    // Keeps files under .vorlan/ out of git's status, which the undo test expects to be empty.
    home_.Write(repo_ + "/.gitignore", ".vorlan/\n");
    home_.Write(repo_ + "/base.txt", "base\n");
    TestGit(repo_, {"add", "-A"});
    TestGit(repo_, {"commit", "-qm", "init"});

    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
    app_->Runtimes().localAgentOptions.push_back(agent::WithSkipMCP(true));
    // Runs for each agent this application builds. It remembers the latest agent and listens on
    // its bus, so a test can look at the queue and at the answers that arrived.
    app_->Runtimes().localAgentPrepare = [this](agent::Agent& a) {
      AnsAccess::prepare(a);
      {
        std::lock_guard l(mu_);
        lastAgent_ = &a;
      }
      auto bus = a.Events().Bus();
      if (!bus) return;
      bus->Subscribe("answers-test", [this](const base::Context&, const agent::Event& ev) {
        // The agent's own events travel on the same bus; without this filter they would mix with
        // the answers the tests count.
        if (ev.Origin != agent::kOriginUI) return;
        // Events may arrive on an agent's thread while the test's thread reads or clears the list.
        std::lock_guard l(mu_);
        seen_.push_back({ev.Kind, ev.Origin});
      });
    };
    // The stored state is loaded first, since the tests then add runtimes and workspaces to it by
    // hand.
    ASSERT_TRUE(app_->desktopState.ensureLoaded().has_value());
  }
  void TearDown() override {
    // Runtimes are closed while the application that closes them still exists, and before the
    // fixture's members go away: the bus callback points back at this object.
    for (auto& rt : built_) app_->Runtimes().closeThreadRuntime(rt);
    built_.clear();
    app_.reset();
    if (savedInference_) ::setenv("VORLAN_DESKTOP_INFERENCE", savedInference_->c_str(), 1);
    else ::unsetenv("VORLAN_DESKTOP_INFERENCE");
    ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
  }
  // Writes the whole file anew, so a later call replaces the earlier settings. The extra text
  // follows the [api] table and must open a table of its own, or its keys would land in [api].
  void Config(const std::string& extra) { home_.ConfigToml("[api]\nbase_url = \"" + account_.url() + "\"\n" + extra); }

  // A local runtime for the repository, registered and made active.
  std::shared_ptr<threadRuntime> Open(const std::string& folder = "") {
    // Only the folder can differ from the repository; without one the runtime works in the
    // repository itself.
    auto rt = app_->Runtimes().newLocalThreadRuntime("ws_repo", folder.empty() ? repo_ : folder,
                                                     repo_, {});
    EXPECT_TRUE(rt.has_value()) << (rt ? "" : rt.error().Message());
    if (!rt) return nullptr;
    built_.push_back(*rt);
    std::unique_lock lock(app_->desktopState.mu);
    // The map of runtimes is optional and may not exist yet, so it is created before the first
    // entry.
    if (!app_->desktopState.runtimes) app_->desktopState.runtimes.emplace();
    (*app_->desktopState.runtimes)[(*rt)->threadID] = *rt;
    app_->desktopState.activeThreadID = (*rt)->threadID;
    // Both the active thread and the active runner are set: the answer methods without a thread
    // read the runner, while the queue method reads the thread id.
    app_->desktopState.runner = (*rt)->runner;
    return *rt;
  }
  // Takes the runtime out of the lookups before closing it, so later calls find no live runtime
  // and must use the saved session. The active thread id is left as it is; a test that wants none
  // clears it.
  void Forget(const std::shared_ptr<threadRuntime>& rt) {
    {
      std::unique_lock lock(app_->desktopState.mu);
      app_->desktopState.runtimes->erase(rt->threadID);
      if (app_->desktopState.runner == rt->runner) app_->desktopState.runner = nullptr;
    }
    app_->Runtimes().closeThreadRuntime(rt);
    built_.erase(std::remove(built_.begin(), built_.end(), rt), built_.end());
  }
  std::vector<bridge::DesktopEvent> Drain(const std::shared_ptr<threadRuntime>& rt) {
    std::vector<bridge::DesktopEvent> out;
    while (true) {
      auto ev = rt->runner->WaitForEvent();
      // The outer value is missing on an error, the inner one when the run has ended. Both stop
      // the loop, so an error is not reported here; the caller notices it by the events that are
      // lacking.
      if (!ev || !ev->has_value()) break;
      out.push_back(**ev);
    }
    return out;
  }
  // One run that applies patch and then answers; the id of the checkpoint it
  // made, "" when none.
  std::string PatchRun(const std::shared_ptr<threadRuntime>& rt, const std::string& tag, const std::string& patch,
                       const std::string& answer) {
    // A run asks the gateway twice: the first reply calls the tool, the second answers once the
    // tool's result is back. Both are queued before Start so that neither request finds the queue
    // empty.
    ast::ScriptedReply("resp_" + tag + "1").CustomToolCall("call_" + tag, "apply_patch", patch).PushTo(gateway_);
    ast::ScriptedReply("resp_" + tag + "2").Text(answer).PushTo(gateway_);
    EXPECT_TRUE(rt->runner->Start("change " + tag, {}, "manual").has_value());
    auto events = Drain(rt);
    // The commit titler asks the gateway too; it is done (unanswered)
    // before the next run's replies are queued.
    if (rt->checkpointMgr) rt->checkpointMgr->WaitForAmend();
    for (const auto& ev : events) {
      if (ev.Type == "checkpoint_created") return ev.CheckpointID;
    }
    return "";
  }
  // One run that adds notes.txt; its checkpoint's id.
  std::string EditRun(const std::shared_ptr<threadRuntime>& rt) {
    // The patch adds one line in one file, which is where the 1 in the later line counts comes
    // from.
    std::string id = PatchRun(rt, "patch", "*** Begin Patch\n*** Add File: notes.txt\n+hello\n*** End Patch\n",
                              "Added notes.txt.");
    // Does not stop the test by itself; the empty id returned makes the caller's own assertion do
    // that.
    if (id.empty()) ADD_FAILURE() << "no checkpoint_created";
    return id;
  }
  std::vector<nlohmann::json> WindowEvents(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : shell_->Events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<BusSeen> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  void ClearSeen() {
    std::lock_guard l(mu_);
    seen_.clear();
  }

  agent::FakeHome home_;
  testing::ResponsesFake gateway_{[](const std::string&) {}};
  testing::HttpServer account_;
  std::optional<std::string> savedInference_;
  std::string repo_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
  std::vector<std::shared_ptr<threadRuntime>> built_;
  std::mutex mu_;
  std::vector<BusSeen> seen_;
  agent::Agent* lastAgent_ = nullptr;  // owned by the last runtime built
};

TEST_F(AnswersRig, UndoRevertsThenReappliesAndFindsTrimmedIds) {
  // Lets the patch run without waiting for an approval that nothing in this test would give. It is
  // written before Open, which builds the agent.
  Config("[config]\nauto_accept = true\n");
  auto rt = Open();
  ASSERT_TRUE(rt);
  const std::string id = EditRun(rt);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(fs::exists(repo_ + "/notes.txt"));

  // The spaces are part of the test: the id must be trimmed for the lookup, and the result must
  // carry it without them.
  auto first = app_->Checkpoints().UndoCheckpoint(" " + id + " ");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->CheckpointID, id);
  EXPECT_TRUE(first->Reverted);
  EXPECT_FALSE(fs::exists(repo_ + "/notes.txt"));
  // The same call toggles. The checkpoint is already undone, so this one applies it again and
  // reports Reverted as false.
  auto second = app_->Checkpoints().UndoCheckpointForThread(rt->threadID, id);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(second->Reverted);
  EXPECT_EQ(AnsRead(repo_ + "/notes.txt"), "hello\n");
  // Nothing is left uncommitted once the change has been undone and reapplied.
  EXPECT_EQ(TestGit(repo_, {"status", "--porcelain"}), "");

  auto events = WindowEvents("agent:event");
  std::vector<nlohmann::json> undo_events;
  for (const auto& e : events) {
    const std::string t = e.value("type", "");
    // The run's own events go to the window under the same name, so only the two undo types are
    // kept.
    if (t == "checkpoint_reverted" || t == "checkpoint_reapplied") undo_events.push_back(e);
  }
  ASSERT_EQ(undo_events.size(), 2u);
  // Compares the whole payload, so a missing or an additional key fails as well.
  EXPECT_EQ(undo_events[0], (nlohmann::json{{"type", "checkpoint_reverted"},
                                            {"workspace_id", "ws_repo"},
                                            {"thread_id", rt->threadID},
                                            {"checkpoint_id", id}}));
  EXPECT_EQ(undo_events[1].value("type", ""), "checkpoint_reapplied");

  // Failures, each with its call result.
  struct Case {
    std::string thread, checkpoint, want;
  } cases[] = {
      {rt->threadID, id + "2", "checkpoint not found: " + id + "2"},
      {rt->threadID, "  ", "checkpoint id is required"},
      {"unknown_thread", id, "session data not found for thread: unknown_thread"},
  };
  // The first case appends "2" to a real id, so a lookup by prefix would wrongly succeed. The
  // second shows that a blank id is refused as missing, the third that an unknown thread does not
  // fall back to the open one.
  for (const auto& c : cases) {
    auto r = app_->Checkpoints().UndoCheckpointForThread(c.thread, c.checkpoint);
    ASSERT_FALSE(r.has_value()) << c.checkpoint;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  int failed_results = 0;
  for (const auto& e : WindowEvents("shell:call-result")) {
    // The successful undo by thread above also used this call id, but without an error, so the
    // three failed cases alone are counted.
    if (e.value("call_id", "") == "UndoCheckpointForThread" && e.contains("error")) ++failed_results;
  }
  EXPECT_EQ(failed_results, 3);
}

// The thread forms as the window calls them: the thread first, then the
// checkpoint.
TEST_F(AnswersRig, TheBoundThreadFormsDiffAndUndoACheckpoint) {
  Config("[config]\nauto_accept = true\n");
  auto rt = Open();
  ASSERT_TRUE(rt);
  const std::string id = EditRun(rt);
  ASSERT_FALSE(id.empty());
  auto table = serviceBindings(*app_);
  // The arguments are positional, as the window sends them. The padded checkpoint id shows that
  // the bound form trims too.
  auto diff = callBound(table, "GetCheckpointDiffForThread", base::Json{rt->threadID, " " + id + " "});
  ASSERT_TRUE(diff.has_value()) << diff.error().Message();
  EXPECT_EQ(diff->value("checkpoint_id", ""), id);
  EXPECT_EQ((*diff)["files"], base::OrderedJson::parse(R"(["notes.txt"])"));
  EXPECT_EQ(diff->value("lines_added", 0), 1);
  EXPECT_NE(diff->value("patch", "").find("+hello"), std::string::npos);
  auto undo = callBound(table, "UndoCheckpointForThread", base::Json{rt->threadID, id});
  ASSERT_TRUE(undo.has_value()) << undo.error().Message();
  // Compares the text and not the parsed value, which also fixes the order of the keys.
  EXPECT_EQ(undo->dump(), fmt::format(R"({{"checkpoint_id":"{}","reverted":true}})", id));
  EXPECT_FALSE(fs::exists(repo_ + "/notes.txt"));
}

TEST_F(AnswersRig, TheSavedSessionServesAClosedThreadAndNeverTheActiveWorkspace) {
  Config("[config]\nauto_accept = true\n");
  auto rt = Open();
  ASSERT_TRUE(rt);
  const std::string id = EditRun(rt);
  ASSERT_FALSE(id.empty());
  const std::string thread = rt->threadID;
  // Taken while the runtime is live, to be compared at the end with the patch that the saved
  // session gives.
  const std::string patch_live = [&] {
    auto d = app_->Checkpoints().GetCheckpointDiff(id);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? d->Patch : "";
  }();
  EXPECT_NE(patch_live.find("+hello"), std::string::npos);
  Forget(rt);

  // Another workspace is active: it holds a notes.txt of its own.
  const std::string other = home_.Workspace() + "/other";
  fs::create_directories(other);
  // Has the same name and content as the file in the repository, so an undo run in the active
  // workspace could remove it; the check after the undo would show that.
  home_.Write(other + "/notes.txt", "hello\n");
  {
    std::unique_lock lock(app_->desktopState.mu);
    WorkspaceEntry w;
    w.ID = "ws_other";
    w.Path = other;
    app_->desktopState.workspaces.push_back(w);
    app_->desktopState.activeWorkspaceID = "ws_other";
    // With no active thread the form without a thread id has nothing to work on, which the "no
    // active thread" check below relies on.
    app_->desktopState.activeThreadID = "";
  }
  // The reopened thread's timeline says whether the checkpoint is undone
  // now, so its card offers Undo or Redo after a restart.
  auto undoneOnTimeline = [&]() -> std::optional<bool> {
    // Loads the timeline anew on each call, so it sees the latest undo state. No value means a
    // failed load or no such item, which equals neither true nor false, so the comparisons fail
    // instead of passing by chance.
    auto items = app_->Threads().LoadThreadTimeline(thread);
    EXPECT_TRUE(items.has_value()) << items.error().Message();
    if (!items) return std::nullopt;
    for (const auto& i : *items) {
      if (i.CheckpointID == id) return i.CheckpointReverted;
    }
    return std::nullopt;
  };
  EXPECT_EQ(undoneOnTimeline(), false);
  auto undone = app_->Checkpoints().UndoCheckpointForThread(thread, id);
  ASSERT_TRUE(undone.has_value()) << undone.error().Message();
  EXPECT_TRUE(undone->Reverted);
  EXPECT_FALSE(fs::exists(repo_ + "/notes.txt"));
  EXPECT_EQ(AnsRead(other + "/notes.txt"), "hello\n");
  EXPECT_EQ(undoneOnTimeline(), true);
  // The runtime is still closed, so the toggle back has to work from the state kept with the
  // session.
  auto redone = app_->Checkpoints().UndoCheckpointForThread(thread, id);
  ASSERT_TRUE(redone.has_value()) << redone.error().Message();
  EXPECT_TRUE(fs::exists(repo_ + "/notes.txt"));
  EXPECT_EQ(undoneOnTimeline(), false);

  // No thread given and none active.
  auto none = app_->Checkpoints().UndoCheckpoint(id);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no active thread");

  // The commit vanishes: the saved session still has the stored patch.
  TestGit(repo_, {"reset", "-q", "--hard", "HEAD~1"});
  // The reflog still refers to a commit the branch has left, and git keeps what is referred to. It
  // is emptied first, so that the pruning after it can delete the commit for good.
  TestGit(repo_, {"reflog", "expire", "--expire=now", "--all"});
  TestGit(repo_, {"gc", "-q", "--prune=now"});
  auto diff = app_->Checkpoints().GetCheckpointDiffForThread(thread, id);
  ASSERT_TRUE(diff.has_value()) << diff.error().Message();
  // Must equal the live patch exactly, though git can no longer produce it.
  EXPECT_EQ(diff->Patch, patch_live);
  EXPECT_EQ(diff->Files, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(diff->LinesAdded, 1);
}

// Three runs: an edit, a run that only talks, another edit. Reopened by a
// fresh application, the timeline puts each checkpoint on the message that
// closed the run that made it, and both can still be diffed and undone.
TEST_F(AnswersRig, AReopenedThreadsTimelineCarriesEachRunsCheckpoint) {
  Config("[config]\nauto_accept = true\n");
  auto rt = Open();
  ASSERT_TRUE(rt);
  const std::string first = EditRun(rt);
  ASSERT_FALSE(first.empty());
  // One plain reply without a tool call, so this run makes no checkpoint. It stands between the
  // two edits to show that the second checkpoint is not put on the wrong message.
  ast::ScriptedReply("resp_t1").Text("Nothing to change.").PushTo(gateway_);
  ASSERT_TRUE(rt->runner->Start("just look", {}, "manual").has_value());
  Drain(rt);
  const std::string second =
      PatchRun(rt, "more", "*** Begin Patch\n*** Add File: more.txt\n+more\n+lines\n*** End Patch\n", "Added more.txt.");
  ASSERT_FALSE(second.empty());
  const std::string thread = rt->threadID;
  Forget(rt);

  // A fresh application on the same home has no live runtimes and must rebuild the timeline from
  // disk. It also lacks the options and the hook that SetUp gave the first one.
  app_ = NewApp({});
  app_->AttachWindowRuntime(shell_, nullptr);
  auto items = app_->Threads().LoadThreadTimeline(thread);
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  std::vector<std::pair<std::string, ThreadTimelineItem>> marked;  // closing text, item
  for (const auto& item : *items) {
    if (!item.CheckpointID.empty()) marked.emplace_back(item.Text, item);
  }
  // Two of the three runs changed files. On failure the first item is printed to help find out
  // why.
  ASSERT_EQ(marked.size(), 2u) << ToJSON((*items)[0]).dump();
  EXPECT_EQ(marked[0].first, "Added notes.txt.");
  EXPECT_EQ(marked[0].second.CheckpointID, first);
  EXPECT_EQ(marked[0].second.CheckpointFiles, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(marked[0].second.CheckpointLinesAdded, 1);
  EXPECT_EQ(marked[1].first, "Added more.txt.");
  EXPECT_EQ(marked[1].second.CheckpointID, second);
  EXPECT_EQ(marked[1].second.CheckpointFiles, std::vector<std::string>{"more.txt"});
  // The second patch adds the lines "more" and "lines", hence 2.
  EXPECT_EQ(marked[1].second.CheckpointLinesAdded, 2);
  EXPECT_EQ(marked[1].second.Kind, "message");
  EXPECT_EQ(marked[1].second.Role, "assistant");
  // The window reads the same names as in the live event.
  const auto json = ToJSON(marked[1].second);
  EXPECT_EQ(json["checkpoint_id"], second);
  EXPECT_EQ(json["checkpoint_files"], base::OrderedJson::array({"more.txt"}));
  EXPECT_EQ(json["checkpoint_lines_added"], 2);

  auto diff = app_->Checkpoints().GetCheckpointDiffForThread(thread, marked[1].second.CheckpointID);
  ASSERT_TRUE(diff.has_value()) << diff.error().Message();
  EXPECT_NE(diff->Patch.find("+more"), std::string::npos);
  // Undoes the older checkpoint although a later run followed it; the later run's file must stay
  // as it was.
  auto undone = app_->Checkpoints().UndoCheckpointForThread(thread, marked[0].second.CheckpointID);
  ASSERT_TRUE(undone.has_value()) << undone.error().Message();
  EXPECT_TRUE(undone->Reverted);
  EXPECT_FALSE(fs::exists(repo_ + "/notes.txt"));
  EXPECT_EQ(AnsRead(repo_ + "/more.txt"), "more\nlines\n");

  // The thread continued in the reopened application keeps its session: a
  // checkpoint made now is among the thread's own after the next start.
  app_->Runtimes().localAgentOptions.push_back(agent::WithSkipMCP(true));
  // The new application needs its own hook. This one neither watches the bus nor records the
  // agent, so lastAgent_ is not updated from here on.
  app_->Runtimes().localAgentPrepare = [](agent::Agent& a) { AnsAccess::prepare(a); };
  ASSERT_TRUE(app_->Threads().OpenThread(thread).has_value());
  auto reopened = app_->Runtimes().ensureRunnerRuntime();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  rt = *reopened;
  // Registered by hand because Open did not make it; otherwise TearDown would not close it if the
  // test stopped early.
  built_.push_back(rt);
  const std::string third =
      PatchRun(rt, "later", "*** Begin Patch\n*** Add File: later.txt\n+later\n*** End Patch\n", "Added later.txt.");
  ASSERT_FALSE(third.empty());
  Forget(rt);

  app_ = NewApp({});
  app_->AttachWindowRuntime(shell_, nullptr);
  items = app_->Threads().LoadThreadTimeline(thread);
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  std::vector<std::string> ids, notes;
  for (const auto& item : *items) {
    if (item.CheckpointID.empty()) continue;
    // Items that tell of an undo carry the checkpoint's id too. They are split off by kind, so
    // that ids holds just the messages that closed a run.
    if (item.Kind.starts_with("checkpoint_")) {
      notes.push_back(item.Kind + " " + item.CheckpointID);
    } else {
      ids.push_back(item.CheckpointID);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{first, second, third}));
  // The undo between the runs is drawn where it happened.
  EXPECT_EQ(notes, std::vector<std::string>{"checkpoint_reverted " + first});
  auto later = app_->Checkpoints().UndoCheckpointForThread(thread, third);
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  EXPECT_FALSE(fs::exists(repo_ + "/later.txt"));
}

TEST_F(AnswersRig, ALiveRuntimeGivesGitsErrorForAVanishedCommit) {
  Config("[config]\nauto_accept = true\n");
  auto rt = Open();
  ASSERT_TRUE(rt);
  const std::string id = EditRun(rt);
  ASSERT_FALSE(id.empty());
  std::string hash;
  // The hash is looked up while the commit exists, because the error expected below must name it.
  for (const auto& c : rt->checkpointMgr->ListCheckpoints()) {
    if (c.ID == id) hash = c.CommitHash;
  }
  ASSERT_FALSE(hash.empty());
  TestGit(repo_, {"reset", "-q", "--hard", "HEAD~1"});
  TestGit(repo_, {"reflog", "expire", "--expire=now", "--all"});
  TestGit(repo_, {"gc", "-q", "--prune=now"});
  auto diff = app_->Checkpoints().GetCheckpointDiff(id);
  ASSERT_FALSE(diff.has_value());
  EXPECT_NE(diff.error().Message().find(hash), std::string::npos) << diff.error().Message();
  // Git ends with status 128 on a fatal error such as an unknown object. A live runtime passes
  // that error on, where the closed thread above is served the stored patch.
  EXPECT_NE(diff.error().Message().find(": exit status 128"), std::string::npos) << diff.error().Message();

  // Git would read a commit argument with a leading dash as an option, and --output makes it write
  // its result to a file. The call has to fail instead.
  auto refused = gitShowCommitPatch(repo_, "--output=/tmp/x");
  ASSERT_FALSE(refused.has_value());
  // The file may exist for other reasons, so only one that holds diff text counts as written by
  // this call.
  EXPECT_FALSE(fs::exists("/tmp/x") && AnsRead("/tmp/x").find("diff") != std::string::npos);
}

TEST_F(AnswersRig, NoFolderForTheThreadIsAnErrorNotTheActiveWorkspace) {
  // A session entry with no working folder and no live runtime.
  const std::string thread = "desktop_nofolder0001";
  const std::string dir = home_.vorlanDir() + "/sessions/2026-01-01/" + thread;
  fs::create_directories(dir);
  telemetry::sessionpersist::IndexEntry e;
  e.SessionID = thread;
  // The folder exists and the index knows the session, so the lookup of the thread succeeds; what
  // is lacking is the working folder.
  e.Path = dir;
  e.Date = "2026-01-01";
  // The callback ignores the entry already there, if there is one, and puts this one in its place.
  ASSERT_TRUE(telemetry::sessionpersist::UpdateIndexEntry(thread, [&](const auto*) { return e; }).has_value());
  {
    std::unique_lock lock(app_->desktopState.mu);
    WorkspaceEntry w;
    w.ID = "ws_repo";
    w.Path = repo_;
    app_->desktopState.workspaces.push_back(w);
    // Gives the calls a usable repository to fall back on by mistake; the expected error shows
    // that they do not take it.
    app_->desktopState.activeWorkspaceID = "ws_repo";
  }
  // Undo and diff return different types, so each branch copies out its error and the message is
  // compared once for both.
  for (bool undo : {true, false}) {
    base::Error err("");
    if (undo) {
      auto r = app_->Checkpoints().UndoCheckpointForThread(thread, "cp_1");
      ASSERT_FALSE(r.has_value());
      err = r.error();
    } else {
      auto r = app_->Checkpoints().GetCheckpointDiffForThread(thread, "cp_1");
      ASSERT_FALSE(r.has_value());
      err = r.error();
    }
    EXPECT_EQ(err.Message(), "workspace path unavailable for checkpoint");
  }
}

TEST_F(AnswersRig, UndoIsRefusedWhileTheThreadsAgentRuns) {
  Config("[config]\nauto_accept = true\n");
  auto rt = Open();
  ASSERT_TRUE(rt);
  const std::string id = EditRun(rt);
  ASSERT_FALSE(id.empty());
  ast::ScriptGate gate;
  // The reply stops after "thinking" until the gate opens, so the run is certain to be in progress
  // during the checks, without any timed wait.
  ast::ScriptedReply("resp_h1").Text("thinking").Gate(gate).Text(" more").PushTo(gateway_);
  ASSERT_TRUE(rt->runner->Start("hold", {}, "manual").has_value());
  bool held = false;
  while (!held) {
    auto ev = rt->runner->WaitForEvent();
    // Stops the test if the run ends or fails before the expected text, where the loop would
    // otherwise wait for an event that never comes.
    ASSERT_TRUE(ev.has_value() && ev->has_value());
    held = (*ev)->TextDelta == "thinking";
  }
  auto r = app_->Checkpoints().UndoCheckpointForThread(rt->threadID, id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "cannot undo a checkpoint while the agent is running");
  // The refused undo must not have touched the file.
  EXPECT_EQ(AnsRead(repo_ + "/notes.txt"), "hello\n");
  EXPECT_TRUE(app_->Checkpoints()
                  .GetCheckpointDiffForThread(rt->threadID, id)
                  .has_value());  // the diff stays allowed
  EXPECT_FALSE(app_->Answers().PopLastAssistantTurnForThread(rt->threadID));
  // The run must be let go and drained before the undo is tried again, which then succeeds.
  gate.Open();
  Drain(rt);
  EXPECT_TRUE(app_->Checkpoints().UndoCheckpoint(id).has_value());
  EXPECT_FALSE(fs::exists(repo_ + "/notes.txt"));
}

// Every answer in both forms reaches the agent's bus as a "ui" event; an
// unknown thread's answer reaches nothing.
TEST_F(AnswersRig, EveryAnswerInBothFormsReachesTheBus) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  const std::string t = rt->threadID;
  struct Case {
    std::string kind;
    // One function covers both forms: a null thread calls the form for the active thread, any
    // other the form that names one.
    std::function<void(App&, const std::string* thread)> send;
  } cases[] = {
      {agent::kEventConfirmation,
       [](App& a, const std::string* th) {
         th ? a.Answers().SendToolConfirmationForThread(*th, true)
            : a.Answers().SendToolConfirmation(true);
       }},
      {agent::kEventExternalAccess,
       [](App& a, const std::string* th) {
         th ? a.Answers().SendExternalAccessConfirmationForThread(*th, true, false, {"/x"})
            : a.Answers().SendExternalAccessConfirmation(true, false, {"/x"});
       }},
      {agent::kEventPlanConfirm,
       [](App& a, const std::string* th) {
         th ? a.Answers().SendPlanModeConfirmationForThread(*th, true)
            : a.Answers().SendPlanModeConfirmation(true);
       }},
      {agent::kEventPlanAccept,
       [](App& a, const std::string* th) {
         th ? a.Answers().SendPlanAcceptanceForThread(*th, false, "no", false)
            : a.Answers().SendPlanAcceptance(false, "no", false);
       }},
      {agent::kEventQuestionnaire,
       [](App& a, const std::string* th) {
         std::vector<QuestionnaireResult> qs{{"Q?", "A", ""}};
         th ? a.Answers().SendQuestionnaireResponseForThread(*th, qs)
            : a.Answers().SendQuestionnaireResponse(qs);
       }},
      {agent::kEventSecretResponse,
       [](App& a, const std::string* th) {
         std::map<std::string, std::string> sec{{"K", "v"}};
         th ? a.Answers().SendSecretResponseForThread(*th, "call_s", sec, false)
            : a.Answers().SendSecretResponse("call_s", sec, false);
       }},
  };
  // The padding shows that the thread forms trim the id before looking it up.
  const std::string padded = "  " + t + " ";
  const std::string unknown = "desktop_unknown";
  for (const auto& c : cases) {
    // The cast gives the list one element type; a bare nullptr beside a string pointer would not
    // compile here.
    for (const std::string* th : {static_cast<const std::string*>(nullptr), &padded}) {
      ClearSeen();
      c.send(*app_, th);
      ASSERT_TRUE(Eventually([&] { return !Seen().empty(); }, 5s)) << c.kind;
      // The list was cleared just before the send, so exactly one event of the right kind is
      // required; an answer delivered twice fails as well.
      EXPECT_EQ(Seen(), (std::vector<BusSeen>{{c.kind, "ui"}})) << c.kind;
    }
    ClearSeen();
    // The bus delivers on the sender's thread: had the answer reached a bus,
    // it would be seen by the time the send returns.
    c.send(*app_, &unknown);
    EXPECT_TRUE(Seen().empty()) << c.kind;
  }
}

TEST_F(AnswersRig, AConfirmationRunsOnlyItsOwnCallAndPopWaitsForTheRun) {
  auto rt = Open();  // manual mode: the shell call waits for its approval
  ASSERT_TRUE(rt);
  const std::string marker = repo_ + "/ran.txt";
  // The command leaves a file behind, so the test can tell from outside the agent whether the call
  // ran.
  ast::ScriptedReply("resp_c1").FunctionCall("call_1", "shell", R"({"command":"touch ran.txt"})").PushTo(gateway_);
  ast::ScriptedReply("resp_c2").Text("done").PushTo(gateway_);
  ASSERT_TRUE(rt->runner->Start("run it", {}, "manual").has_value());
  bool asked = false;
  std::string callID;
  std::vector<std::string> results;
  while (true) {
    auto r = rt->runner->WaitForEvent();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (!*r) break;
    // The id is set when the confirmation is asked for, which comes before the result, so only
    // this call's results are collected.
    if ((*r)->Type == "tool_result" && (*r)->ToolCallID == callID) results.push_back((*r)->ToolResult);
    if ((*r)->Type != "tool_confirmation_needed") continue;
    asked = true;
    callID = (*r)->ToolCallID;
    // The stray answers are refusals: had the gate taken either, the call
    // would be refused and never run, which the end of the run shows without
    // any waiting here. The bus hands an answer to the gate before the send
    // returns, so by now both have been turned away or taken.
    app_->Answers().SendToolConfirmation(false, "call_other");
    // The call id is right but the thread is not, while the line above has the right runner and a
    // wrong call id. Either mistake alone must keep the refusal away from the waiting call.
    app_->Answers().SendToolConfirmationForThread("desktop_unknown", false, (*r)->ToolCallID);
    EXPECT_FALSE(app_->Answers().PopLastAssistantTurn());
    EXPECT_FALSE(app_->Answers().PopLastAssistantTurnForThread(rt->threadID));
    // The command must not have run yet, as its approval is still outstanding.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(rt->runner->IsRunning());
    app_->Answers().SendToolConfirmationForThread(rt->threadID, true, (*r)->ToolCallID);
  }
  EXPECT_TRUE(asked);
  // Exactly one result: the command was carried out once, and no stray answer added a result of
  // its own.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(fs::exists(marker)) << results[0];
  // The same call that was refused during the run succeeds once the run has ended.
  EXPECT_TRUE(app_->Answers().PopLastAssistantTurn());
  EXPECT_FALSE(app_->Answers().PopLastAssistantTurnForThread("desktop_unknown"));
}

TEST_F(AnswersRig, QueuedNudgesAreTrimmedListTheirFilesAndOpenOnlyTheFiles) {
  auto rt = Open();
  ASSERT_TRUE(rt);
  struct Case {
    QueuedNudge in;
    std::optional<agent::QueuedNudge> want;
  } cases[] = {
      {{" n1 ", " word ", {}, {"/a/b.txt", "  "}}, agent::QueuedNudge{"n1", "word\n\nAttached files:\n- /a/b.txt", {}}},
      {{"n2", "", {}, {" /c/d.txt ", "rel/e.txt"}},
       agent::QueuedNudge{"n2", "Attached files:\n- /c/d.txt\n- rel/e.txt", {}}},
      {{"n3", "  ", {" img.png "}, {}}, agent::QueuedNudge{"n3", "", {" img.png "}}},
      {{"n4", " \t", {}, {" "}}, std::nullopt},
      {{"n5", "plain", {}, {"/"}}, agent::QueuedNudge{"n5", "plain\n\nAttached files:\n- /", {}}},
  };
  // Every case goes in, but only those with an expected result are listed in want. The blank n4 is
  // thus absent, and the two lists line up by index.
  std::vector<QueuedNudge> in;
  std::vector<agent::QueuedNudge> want;
  for (const auto& c : cases) {
    in.push_back(c.in);
    if (c.want) want.push_back(*c.want);
  }
  auto got = app_->Answers().convertQueuedNudges(rt, in);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ID, want[i].ID);
    EXPECT_EQ(got[i].Message, want[i].Message);
    // Image entries are passed on as they are: n3 keeps the spaces around its image, while ids,
    // texts and paths are trimmed.
    EXPECT_EQ(got[i].Images, want[i].Images);
  }
  auto allowed = rt->appContext->SessionAllowedFolders();
  auto has = [&](const std::string& p) { return std::find(allowed.begin(), allowed.end(), p) != allowed.end(); };
  EXPECT_TRUE(has("/a/b.txt"));
  EXPECT_TRUE(has("/c/d.txt"));
  // The relative path was opened below the workspace, though the message still names it as
  // "rel/e.txt".
  EXPECT_TRUE(has(repo_ + "/rel/e.txt"));
  // Opening the parent folders would give the agent the sibling files too. The root given by n5
  // must not be opened either, although its message lists it.
  EXPECT_FALSE(has("/a"));
  EXPECT_FALSE(has("/c"));
  EXPECT_FALSE(has("/"));

  // The active form replaces the agent's queue; an unknown thread is left alone.
  app_->Answers().SetQueuedUserNudges(in);
  app_->Answers().SetQueuedUserNudgesForThread("desktop_unknown", {});
  // The four ids show two things: the blank n4 was dropped, and the empty list sent to the unknown
  // thread did not clear this queue. Draining empties it for the next check.
  EXPECT_EQ(AnsAccess::drainNudges(*lastAgent_), (std::vector<std::string>{"n1", "n2", "n3", "n5"}));
  app_->Answers().SetQueuedUserNudgesForThread(" " + rt->threadID, in);
  // The empty list replaces the four messages just queued, so the drain finds nothing.
  app_->Answers().SetQueuedUserNudgesForThread(rt->threadID, {});
  EXPECT_TRUE(AnsAccess::drainNudges(*lastAgent_).empty());
}

TEST(DesktopAnswerRecords, CodecKeys) {
  QueuedNudge n{"i", "m", {}, {"/p"}};
  // The empty image list is left out of the JSON, while the file list, which has an entry, is
  // written.
  EXPECT_EQ(ToJSON(n).dump(), R"({"id":"i","message":"m","file_paths":["/p"]})");
  QueuedNudge back;
  // A record without "file_paths" must still be read, since the writer leaves out empty lists.
  ASSERT_TRUE(FromJSON(base::Json::parse(R"({"id":"i","message":"m","images":["x"]})"), &back).has_value());
  EXPECT_EQ(back.Images, std::vector<std::string>{"x"});
  // Empty files and a count of 0 are left out, while 2 removed lines are written. A reader must
  // take a missing count as zero.
  EXPECT_EQ(ToJSON(CheckpointDiffResult{"c", {}, "p", 0, 2}).dump(), R"({"checkpoint_id":"c","patch":"p","lines_removed":2})");
  // Here false is written out, so the window can tell a reapplied checkpoint from a missing
  // answer.
  EXPECT_EQ(ToJSON(CheckpointUndoResult{"c", false}).dump(), R"({"checkpoint_id":"c","reverted":false})");
  EXPECT_EQ(ToJSON(QuestionnaireResult{"q", "o", ""}).dump(),
            R"({"question_text":"q","selected_option":"o","custom_input":""})");
}

}  // namespace
}  // namespace vorlan::desktop::app
