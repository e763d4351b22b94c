/*
 * Drives the skills page of a whole application object whose active workspace is a folder in the
 * rig's home. Installs go to a scripted installer that records its arguments; refreshes go to a
 * scripted task generator, or, in the last rig, to the real one with a loopback gateway behind it.
 * A refresh runs on another task, so the tests wait for its "suggested_tasks:updated" events
 * before they read the project state file back. The state and the sessions must be on disk before
 * a refresh is asked for, because it compares the stored last end with the sessions' ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/events/event_bus.h"
#include "base/clock.h"
#include "context/context.h"
#include "desktop/records/pages.h"
#include "desktop/app/settings_test_support.h"
#include "projectstate/projectstate.h"
#include "skills/install.h"
#include "suggestedtasks/suggestedtasks.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "testing/eventually.h"
#include "testing/responses_fake.h"

namespace vorlan::desktop::app {
namespace {

using namespace std::chrono_literals;

// One call the installer received, kept as strings because the views it is given need not outlive
// the call.
struct InstallCall {
  std::string command, folder, scope;
};

// Puts a scripted installer in the page's seam, so no command is ever run. A test sets progress_
// and fail_ before it calls InstallSkill and reads what was passed on from calls_.
class SkillsPageRig : public SettingsRig {
 protected:
  void SetUp() override {
    SettingsRig::SetUp();
    ws_ = home_.Dir() + "/ws";
    std::filesystem::create_directories(ws_);
    // The state is loaded once, so this has to come before the workspace is added; a first load
    // afterwards could replace the entry.
    ASSERT_TRUE(app_->ensureStateLoaded());
    {
      // Both fields change under one exclusive hold, so no reader under the lock meets an active
      // ID without its workspace.
      std::unique_lock lock(app_->stateMu);
      WorkspaceEntry w;
      w.ID = "ws_1";
      w.Path = ws_;
      app_->workspaces.push_back(w);
      app_->activeWorkspaceID = "ws_1";
    }
    app_->Skills().installer = [this](const base::Context&, std::string_view command, std::string_view folder,
                                   std::string_view scope, const std::function<void(std::string_view)>& progress)
        -> base::Result<std::vector<skills::InstalledSkill>> {
      calls_.push_back({std::string(command), std::string(folder), std::string(scope)});
      // Progress goes out before the failure, which lets a test check that the lines survive in a
      // failed result.
      for (const auto& line : progress_) progress(line);
      if (fail_) return base::Fail("multiple skills found; specify --skill or enable auto-yes");
      // The padding is there to be removed: the page reports "pdf" and "/s/pdf".
      return std::vector<skills::InstalledSkill>{{" pdf ", " /s/pdf "}};
    };
  }
  // A saved session of the workspace that ended at `end`.
  void WriteSession(const std::string& id, int64_t end) {
    auto ctx = context::NewContext();
    // The start lies 60 seconds before the end and the engine's clock stands still at the end, so
    // an end of 150 gives a session from 90 to 150.
    ctx->WithSessionID(id).WithStartTime(base::TimePoint(std::chrono::seconds(end - 60))).WithCWD(ws_);
    auto engine = telemetry::sessionpersist::New(
        ctx, std::make_shared<agent::EventBus>(),
        std::make_shared<base::FakeClock>(base::TimePoint(std::chrono::seconds(end))));
    // Both messages carry the id, so a session's text can be recognised in a request to the model.
    agent::WindowSavePayload p;
    p.Window = {agent::WindowItem::Verbatim(R"({"role":"user","content":"Work of )" + id + "\"}"),
                agent::WindowItem::Verbatim(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Finished )" +
                                            id + "\"}]}")};
    // Nothing is published on this new bus, so the session reaches the disk through this direct
    // call.
    engine->PersistNow(agent::Share(std::move(p)));
    engine->Close();
  }
  std::string ws_;
  std::vector<InstallCall> calls_;
  std::vector<std::string> progress_;
  bool fail_ = false;
};

// The scope is trimmed and matched in any letter case. A custom scope brings its own folder after
// the colon: "Custom:/x" works in /x and is reported as custom, but the installer is told local.
TEST_F(SkillsPageRig, InstallScopesDecideTheFolderAndTheScopePassed) {
  struct Case {
    std::string scope;
    std::string error;       // empty: installs
    std::string reported;    // the result's scope
    std::string folder;      // where the installer works
    std::string passed;      // the scope it is given
  };
  for (const auto& c : std::vector<Case>{
           {"", "", "local", "", "local"},
           {"LOCAL", "", "local", "", "local"},
           {" global ", "", "global", "", "global"},
           {"project", "", "project", "", "project"},
           {"Custom:/x", "", "custom", "/x", "local"},
           {"custom:", "custom scope requires a path", "", "", ""},
           {"team", "unknown install scope: team", "", "", ""},
       }) {
    // Cleared for each case, so the counts below concern this case's call alone.
    calls_.clear();
    auto [r, err] = app_->Skills().InstallSkill(" npx skills add owner/repo -g ", c.scope);
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.scope;
      EXPECT_EQ(err->Message(), c.error);
      // A refusal leaves even the scope and folder empty, and the status_lines key is absent
      // rather than an empty list.
      EXPECT_EQ(ToJSON(r).dump(), R"({"installed":[],"scope":"","cwd":""})");
      EXPECT_TRUE(calls_.empty()) << c.scope;
      continue;
    }
    ASSERT_FALSE(err) << c.scope << ": " << err->Message();
    // An empty folder in the table means the active workspace's, whose path is only known at run
    // time.
    const std::string folder = c.folder.empty() ? ws_ : c.folder;
    EXPECT_EQ(r.Scope, c.reported);
    EXPECT_EQ(r.CWD, folder);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].command, "npx skills add owner/repo -g");
    EXPECT_EQ(calls_[0].folder, folder);
    EXPECT_EQ(calls_[0].scope, c.passed);
  }
  // The empty scope is valid by itself (the first case installs with it), so the error can only
  // come from the blank command.
  auto [none, blank] = app_->Skills().InstallSkill("  ", "");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Message(), "install command is required");
  // This relies on the table's last case being a refused one, which leaves calls_ cleared; with an
  // installing case last, its call would still be here.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SkillsPageRig, InstallReportsTrimmedProgressAndTheInstalledSkills) {
  // Four lines go in and two come out: each is trimmed, and the ones with nothing left are
  // dropped.
  progress_ = {" Resolved scope: local ", "", "   ", "Copying pdf...\n"};
  auto [r, err] = app_->Skills().InstallSkill("x", "");
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(r.StatusLines, (std::vector<std::string>{"Resolved scope: local", "Copying pdf..."}));
  ASSERT_EQ(r.Installed.size(), 1u);
  EXPECT_EQ(r.Installed[0].Name, "pdf");
  EXPECT_EQ(r.Installed[0].Dir, "/s/pdf");
  EXPECT_EQ(ToJSON(r).dump(),
            R"({"installed":[{"name":"pdf","dir":"/s/pdf"}],"status_lines":["Resolved scope: local","Copying pdf..."],"scope":"local","cwd":")" +
                ws_ + R"("})");

  // A failing installer: its error, with the lines it gave before failing,
  // the scope and the folder, and nothing installed.
  fail_ = true;
  progress_ = {" Cloning owner/repo ", "Found 2 skills"};
  // The path after the colon is trimmed too, so the folder becomes "/x".
  auto [failed, why] = app_->Skills().InstallSkill("x", "Custom: /x ");
  ASSERT_TRUE(why);
  EXPECT_EQ(why->Message(), "multiple skills found; specify --skill or enable auto-yes");
  EXPECT_EQ(ToJSON(failed).dump(),
            R"({"installed":[],"status_lines":["Cloning owner/repo","Found 2 skills"],"scope":"custom","cwd":"/x"})");
}

TEST_F(SkillsPageRig, SkillsOfTheWorkspaceAreListedWithTheirFolders) {
  SettingsWriteFile(ws_ + "/.vorlan.toml", "is_topmost_config = true\n");
  const std::string dir = ws_ + "/.vorlan/skills/notes";
  SettingsWriteFile(dir + "/SKILL.md", "---\nname: notes\ndescription: Takes notes.\n---\nWrite notes.\n");
  auto list = app_->Skills().ListSkills();
  ASSERT_TRUE(list.has_value());
  // Other skills may be listed as well, so the entry is looked up by name. The pointer refers into
  // list, which stays unchanged to the end of the test.
  const DesktopSkillEntry* found = nullptr;
  for (const auto& e : *list) {
    if (e.Name == "notes") found = &e;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Scope, "REPO");
  EXPECT_EQ(found->Description, "Takes notes.");
  EXPECT_EQ(found->RelativeDir, ".vorlan/skills/notes");
}

// Numbered titles show by their position which tasks a trimmed list has lost: Task(3) is "t3" with
// the prompt "p3".
projectstate::SuggestedTask Task(int i) { return {"t" + std::to_string(i), "p" + std::to_string(i), "sparkles"}; }

// The announcements of the refreshes, as states in order.
std::vector<std::string> UpdateStates(const std::vector<shell::RecordingShell::Event>& events, const std::string& ws) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name != "suggested_tasks:updated") continue;
    // An expectation and not an assertion, since a fatal one cannot be used in a function that
    // returns a value.
    EXPECT_EQ(e.payload["workspace_path"], ws);
    out.push_back(e.payload.value("state", ""));
  }
  return out;
}

// Refreshes with a scripted generator. The times tell the outcomes apart: tests store a last end
// of 100 and the session ends at 150, so there is something new to look at; a skipped generation
// reports 150 and a full one 200.
class SuggestedTasksRig : public SkillsPageRig {
 protected:
  void SetUp() override {
    SkillsPageRig::SetUp();
    // A thread that ended after the last generation (100).
    WriteSession("s-1", 150);
  }
  std::vector<std::string> States() { return UpdateStates(shell_->Events(), ws_); }
  void Script(bool skipped, int count, std::chrono::milliseconds delay = 0ms, bool fail = false) {
    // The parameters are captured by copy because the refresh calls this on another thread,
    // possibly after Script has returned.
    app_->Skills().suggestedTasksGenerator = [=, this](const base::Context* ctx, std::string_view path,
                                              std::shared_ptr<config::Config> cfg,
                                              const suggestedtasks::GenerateOptions& opts)
        -> base::Result<suggestedtasks::Generation> {
      // The generator must be given a context with a deadline, so that its model calls cannot run
      // without limit.
      EXPECT_TRUE(ctx && ctx->Deadline());
      EXPECT_EQ(path, ws_);
      EXPECT_TRUE(cfg);
      // This is the stored last end, so a test that uses Script has to save 100 first.
      EXPECT_EQ(opts.since, 100);
      EXPECT_TRUE(opts.model.empty());
      seenPrevious_ = opts.previous.size();
      std::this_thread::sleep_for(delay);
      // Counted before the failure branch, so failed attempts are included.
      ++generated_;
      if (fail) return base::Fail("empty response");
      suggestedtasks::Generation g;
      g.Skipped = skipped;
      // Numbering from 100 keeps new tasks apart from stored ones: a count of 5 gives t100 to
      // t104.
      for (int i = 0; i < count; ++i) g.Tasks.push_back(Task(100 + i));
      g.LatestEndUnix = skipped ? 150 : 200;
      g.GeneratedAt = base::TimePoint(std::chrono::seconds(1700000000));
      return g;
    };
  }
  // Atomic because the refresh's thread writes them and the test's thread reads them.
  std::atomic<size_t> seenPrevious_{0};
  std::atomic<int> generated_{0};
};

TEST_F(SuggestedTasksRig, ARefreshKeepsTheNewest24PreviousTasksAndAnnouncesItself) {
  projectstate::ProjectState ps;
  ps.SuggestedTasks = {{" Fix bug ", " fix it ", " bug "}};
  ps.SuggestedTasksLastEndUnix = 100;
  for (int i = 0; i < 22; ++i) ps.PreviousSuggestedTasks.push_back(Task(i));
  ASSERT_TRUE(projectstate::Save(ws_, ps).has_value());
  // The delay keeps the generator busy for a while, so the answer below has to come from the
  // stored list and not from the refresh.
  Script(false, 5, 100ms);
  // An empty path stands for the active workspace.
  auto now = app_->Skills().GetSuggestedTasks("", true);
  // Answered at once with the stored list, trimmed.
  EXPECT_EQ(now, (std::vector<DesktopSuggestedTask>{{"Fix bug", "fix it", "bug"}}));
  // The refresh saves before it announces the end, so after the second event the file holds the
  // new tasks.
  vorlan::testing::Eventually([&] { return States().size() == 2; });
  EXPECT_EQ(States(), (std::vector<std::string>{"working", "ready"}));
  EXPECT_EQ(seenPrevious_.load(), 22u);
  auto saved = projectstate::Load(ws_);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->SuggestedTasks.size(), 5u);
  EXPECT_EQ(saved->SuggestedTasksLastEndUnix, 200);
  // 22 previous and 5 new tasks make 27, so the three oldest, t0 to t2, are dropped. That puts t3
  // first, t21 at 21 - 3 = 18 and t104 last.
  ASSERT_EQ(saved->PreviousSuggestedTasks.size(), 24u);
  EXPECT_EQ(saved->PreviousSuggestedTasks.front().Title, "t3");
  EXPECT_EQ(saved->PreviousSuggestedTasks[18].Title, "t21");
  EXPECT_EQ(saved->PreviousSuggestedTasks.back().Title, "t104");
  EXPECT_EQ(app_->Skills().GetSuggestedTasks(ws_, false).size(), 5u);
}

TEST_F(SuggestedTasksRig, ASkippedOrFailedRefreshKeepsTheTasksAndIsNotTriedAgainUntilAThreadChanges) {
  // Both outcomes must leave the same state behind; only the announced word differs.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed" : "skipped");
    projectstate::ProjectState ps;
    ps.SuggestedTasksLastEndUnix = 100;
    ps.SuggestedTasks = {Task(1)};
    ASSERT_TRUE(projectstate::Save(ws_, ps).has_value());
    generated_ = 0;
    // A skipped generation still carries three tasks here, and none of them may replace the stored
    // one.
    Script(!fail, 3, 0ms, fail);
    // Events pile up over both rounds, so they are counted from here. The first round leaves three
    // (working, ready, unchanged), and the second therefore waits for five and then six.
    const size_t seen = States().size();
    EXPECT_EQ(app_->Skills().GetSuggestedTasks(ws_, true).size(), 1u);
    vorlan::testing::Eventually([&] { return States().size() == seen + 2; });
    EXPECT_EQ(States().back(), fail ? "failed" : "ready");
    // A failed generator returns no latest end, so in that round the 150 has to come from the
    // page's own look at the sessions.
    auto kept = projectstate::Load(ws_);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->SuggestedTasks.size(), 1u);
    // What it saw is kept: the same threads are not sent again.
    EXPECT_EQ(kept->SuggestedTasksLastEndUnix, 150);
    EXPECT_EQ(app_->Skills().GetSuggestedTasks(ws_, true).size(), 1u);
    // A refresh with nothing new announces one event only, without "working" before it, and does
    // not reach the generator.
    vorlan::testing::Eventually([&] { return States().size() == seen + 3; });
    EXPECT_EQ(States().back(), "unchanged");
    EXPECT_EQ(generated_.load(), 1);
  }

  {
    std::unique_lock lock(app_->stateMu);
    app_->activeWorkspaceID.clear();
  }
  const size_t seen = States().size();
  // A blank path falls back to the active workspace, and there is none now.
  EXPECT_TRUE(app_->Skills().GetSuggestedTasks("  ", true).empty());
  // An event that should not come cannot be waited for; joining the tasks ensures that a refresh
  // started by mistake would have ended before the count.
  app_->tasks.StopAndJoin();
  EXPECT_EQ(States().size(), seen) << "no project, no refresh";
  EXPECT_EQ(generated_.load(), 1);
}

// The application's end does not wait out a refresh's model calls: their
// context ends with it, and the refresh cut short records nothing, so the
// next start asks again.
TEST_F(SuggestedTasksRig, TheApplicationsEndCutsARefreshShortAndRecordsNothing) {
  projectstate::ProjectState ps;
  ps.SuggestedTasksLastEndUnix = 100;
  ps.SuggestedTasks = {Task(1)};
  ASSERT_TRUE(projectstate::Save(ws_, ps).has_value());
  // With an hour's limit the deadline cannot be what ends the wait below.
  app_->Skills().suggestedTasksLimit = std::chrono::hours(1);
  std::promise<void> asking;
  std::atomic<bool> cutShort{false};
  // The locals are captured by reference, which holds because StopAndJoin ends the refresh before
  // they go out of scope.
  app_->Skills().suggestedTasksGenerator = [&](const base::Context* ctx, std::string_view, std::shared_ptr<config::Config>,
                                      const suggestedtasks::GenerateOptions&)
      -> base::Result<suggestedtasks::Generation> {
    asking.set_value();
    cutShort = ctx->WaitFor(vorlan::testing::kHangLimit);
    return base::Fail("context canceled");
  };
  EXPECT_EQ(app_->Skills().GetSuggestedTasks(ws_, true).size(), 1u);
  // Stopping sooner could end the refresh before it reached the generator, and cutShort would then
  // stay false.
  asking.get_future().wait();
  app_->tasks.StopAndJoin();
  EXPECT_TRUE(cutShort.load()) << "the model call ran its course after the application's end";
  EXPECT_EQ(States(), (std::vector<std::string>{"working"}));
  auto kept = projectstate::Load(ws_);
  ASSERT_TRUE(kept.has_value());
  // An ordinary failure would have moved this to 150; left at 100, the session still counts as new
  // at the next start.
  EXPECT_EQ(kept->SuggestedTasksLastEndUnix, 100);
  EXPECT_EQ(kept->SuggestedTasks.size(), 1u);
}

// The refresh with the real generator: saved sessions of the workspace, the
// configuration's small model on a loopback gateway answering the summary
// and the task runs.
class GeneratedTasksRig : public SkillsPageRig {
 protected:
  static constexpr int64_t kEnd = 1760000000;

  void SetUp() override {
    SkillsPageRig::SetUp();
    ASSERT_TRUE(gateway_.Start().has_value());
    SettingsWriteFile(home_.Vorlan() + "/auth.json", R"({"token": "tok-tasks", "user_id": "u1"})");
    // The gateway's address is known only once it has started, so the configuration is written
    // after that.
    SettingsWriteFile(ConfigPath(), "[inference]\nbase_url = \"" + gateway_.base_url() +
                                        "\"\nsmall_model = \"small-desk\"\n");
    // The newest session ends at kEnd.
    WriteSession("s-old", kEnd - 500);
    // Against a stored last end of kEnd - 100 this session alone is new, since s-old ended 400
    // seconds before that.
    WriteSession("s-new", kEnd);
  }
  void TearDown() override {
    // A refresh may still be talking to gateway_, a member of this class, so it is joined before
    // anything is taken down.
    app_->tasks.StopAndJoin();
    SkillsPageRig::TearDown();
  }
  // Queues one reply. The gateway hands them out in order, so the summary's has to be pushed
  // before the tasks'.
  void Answer(const std::string& id, const std::string& text) {
    testing::ResponsesStream s(id);
    s.Created().Message(0, "msg_" + id, {text}).Completed();
    gateway_.Push(s);
  }
  // Every request the gateway had; none names a session (the generator's
  // runs are no threads).
  std::vector<base::Json> RunBodies() const {
    std::vector<base::Json> out;
    for (const auto& r : gateway_.Requests()) {
      EXPECT_EQ(r.Header("Vorlan-Tags").find("feature:session_naming"), std::string::npos);
      // A body that does not parse becomes a discarded value instead of throwing.
      out.push_back(base::Json::parse(r.body, nullptr, false));
    }
    return out;
  }
  std::vector<std::string> States() { return UpdateStates(shell_->Events(), ws_); }

  testing::ResponsesFake gateway_{[](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }};
};

TEST_F(GeneratedTasksRig, NewSessionsGiveNewTasksAndTheNewest24PreviousAreKept) {
  projectstate::ProjectState ps;
  ps.SuggestedTasks = {{" Old ", " old task ", " x "}};
  ps.SuggestedTasksLastEndUnix = kEnd - 100;
  for (int i = 0; i < 22; ++i) ps.PreviousSuggestedTasks.push_back(Task(i));
  ASSERT_TRUE(projectstate::Save(ws_, ps).has_value());
  Answer("resp_sum", "DONE: Finished s-new.");
  // Four tasks are offered and only three are kept; only the first names an icon.
  Answer("resp_tasks", R"([{"title":"Alpha module","prompt":"Write the alpha module","icon":"wrench"},
    {"title":"Beta service","prompt":"Build the beta service"},{"title":"Gamma cache","prompt":"Tune the gamma cache"},
    {"title":"Delta lexer","prompt":"Port the delta lexer"}])");

  EXPECT_EQ(app_->Skills().GetSuggestedTasks(ws_, true), (std::vector<DesktopSuggestedTask>{{"Old", "old task", "x"}}));
  vorlan::testing::Eventually([&] { return States().size() == 2; });
  EXPECT_EQ(States(), (std::vector<std::string>{"working", "ready"}));

  auto bodies = RunBodies();
  // One summary and one task run: s-old ended before the stored last end and gets no summary of
  // its own.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["model"], "small-desk");
  EXPECT_NE(bodies[0]["input"].dump().find("Work of s-new"), std::string::npos);
  EXPECT_NE(bodies[1]["input"].dump().find("- t21: p21"), std::string::npos) << "the previous tasks are passed on";

  // Three new tasks (the generator's own count) on 22 previous: 25, so the
  // oldest one goes.
  auto saved = projectstate::Load(ws_);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->SuggestedTasks.size(), 3u);
  EXPECT_EQ(saved->SuggestedTasks[0].Title, "Alpha module");
  EXPECT_EQ(saved->SuggestedTasksLastEndUnix, kEnd);
  EXPECT_NE(saved->SuggestedTasksGeneratedAt, base::TimePoint{});
  // With t0 gone, t21 sits at 20 and the three new tasks at 21 to 23.
  ASSERT_EQ(saved->PreviousSuggestedTasks.size(), 24u);
  EXPECT_EQ(saved->PreviousSuggestedTasks.front().Title, "t1");
  EXPECT_EQ(saved->PreviousSuggestedTasks[20].Title, "t21");
  EXPECT_EQ(saved->PreviousSuggestedTasks.back().Title, "Gamma cache");
  auto listed = app_->Skills().GetSuggestedTasks(ws_, false);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].Icon, "wrench");
}

TEST_F(GeneratedTasksRig, NothingNewSinceTheLastEndWritesNothing) {
  projectstate::ProjectState ps;
  ps.SuggestedTasks = {Task(1)};
  ps.SuggestedTasksLastEndUnix = kEnd;
  ASSERT_TRUE(projectstate::Save(ws_, ps).has_value());
  // The file's whole text is kept for comparison, so a change to any field would show, not only
  // one to the tasks.
  const std::string before = SettingsReadFile(projectstate::StatePath(ws_));
  EXPECT_EQ(app_->Skills().GetSuggestedTasks(ws_, true).size(), 1u);
  app_->tasks.StopAndJoin();
  EXPECT_TRUE(gateway_.Requests().empty());
  EXPECT_EQ(States(), std::vector<std::string>{"unchanged"});
  EXPECT_EQ(SettingsReadFile(projectstate::StatePath(ws_)), before);
}

}  // namespace
}  // namespace vorlan::desktop::app
