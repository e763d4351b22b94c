// Threads, thread metadata and workspaces over a home of sessions written
// by the session store itself, with real git for worktrees.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "agentfs/agentfs.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/utf8.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/runtime/fake_runner_test_support.h"
#include "desktop/app/saved_session_test_support.h"
#include "desktop/records/timeline.h"
#include "desktop/shell/recording_shell.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "telemetry/sessionpersist/test_support.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
namespace sp = telemetry::sessionpersist;
using namespace std::chrono_literals;

// A runner whose running flag the test sets.
class StoreRunner : public RecordingRunner {
 public:
  // Reads an atomic, so a test can turn the runner on or off between two calls into the app
  // without saving or rebuilding anything.
  bool IsRunning() override { return running.load(); }
  std::atomic<bool> running{false};
};

// Binary mode keeps the bytes as they are on disk, which matters to tests that cut or reparse the
// text. A file that cannot be opened reads as an empty string, so callers that parse the result
// assert on the parse.
std::string StoreReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs git through the shell with its output dropped. Only dir is quoted here; args goes in as
// written, so a caller quotes paths inside it. The ASSERT ends this helper, not the calling test,
// which carries on with the failure recorded.
void StoreGit(const std::string& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A session's folder is found from its id and its start together. Runtime and EngineSave share
// this start by default, so a desktop save and an engine save of one id meet in the same folder.
constexpr base::TimePoint kStoreStart = kSavedSessionStart;

// Gives each test its own temporary home, data folder and two project folders, with an App built
// over them and a shell that records its events and dialogs. Tests save sessions through the store
// (EngineSave) or through the app (Runtime, then persistThreadMetadataImpl) and read them back
// with IndexOf or the app's listings.
class ThreadStoreRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied before setenv replaces it, because the pointer getenv returns may
    // not stay valid after the change.
    saved_data_ = std::getenv("VORLAN_DESKTOP_DATA_DIR") ? std::getenv("VORLAN_DESKTOP_DATA_DIR") : "";
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_.Dir() + "/data").c_str(), 1);
    repo_ = home_.Dir() + "/repo";
    other_ = home_.Dir() + "/other";
    fs::create_directories(repo_);
    fs::create_directories(other_);
    old_cwd_ = fs::current_path();
    // The process works inside repo_ from here on, so code that falls back to the current folder
    // lands in the temporary home. This is process-wide state, which TearDown has to put back.
    fs::current_path(repo_);
    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
  }
  void TearDown() override {
    // The app goes first, while the data folder variable and the working folder still point into
    // the temporary home; anything it does on closing then stays there.
    app_.reset();
    fs::current_path(old_cwd_);
    // Unset and set-but-empty were both stored as an empty string, and both end as unset.
    if (saved_data_.empty()) ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
    else ::setenv("VORLAN_DESKTOP_DATA_DIR", saved_data_.c_str(), 1);
  }

  // One session saved by the session store's engine: a user message and an
  // assistant answer, started at start.
  std::string EngineSave(const std::string& id, const std::string& cwd, const std::string& title,
                         const std::string& user_text, base::TimePoint start = kStoreStart,
                         std::vector<agent::WindowItem> extra = {}) {
    return SaveSession(id, cwd, title, user_text, start, std::move(extra));
  }

  // Builds a runtime by hand, with a context, a profile and a fake runner. It is not entered in
  // the app's table: a test that needs a live thread puts it there under stateMu.
  std::shared_ptr<threadRuntime> Runtime(const std::string& id, const std::string& path, const std::string& root) {
    auto rt = std::make_shared<threadRuntime>();
    rt->threadID = id;
    rt->workspacePath = path;
    rt->workspaceRoot = root;
    rt->appContext = context::NewContext();
    rt->appContext->WithSessionID(id).WithStartTime(kStoreStart).WithCWD(path);
    rt->profile.Mode = "agent";
    // The blanks are deliberate: saves and listings are expected to give "gpt-profile", so the
    // trimming is tested wherever this model is read back.
    rt->profile.Model = " gpt-profile ";
    rt->profile.ReasoningEffort = "high";
    rt->profile.SystemPromptID = "vexil";
    // The member points at the runner of the latest Runtime call only. A test that builds two
    // runtimes and then sets runner_->running drives the second one.
    runner_ = std::make_shared<StoreRunner>();
    rt->runner = runner_;
    return rt;
  }

  // Lists the sessions anew on each call, so it sees the latest save. A failed listing and an
  // unknown id both give nullopt; tests that dereference the result directly rely on an earlier
  // save of that id.
  std::optional<sp::IndexEntry> IndexOf(const std::string& id) {
    auto list = sp::ListSessions();
    if (!list) return std::nullopt;
    for (auto& e : list->Entries) {
      if (e.SessionID == id) return e;
    }
    return std::nullopt;
  }

  // Declared first, so destroyed last: the temporary home outlives the app, the shell and the
  // runner below it.
  sp::testing::TempHome home_;
  std::string saved_data_;
  fs::path old_cwd_;
  std::string repo_, other_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
  std::shared_ptr<StoreRunner> runner_;
};

// ---- thread metadata ----

TEST_F(ThreadStoreRig, MetadataReadsBackThroughTheStoreAndSurvivesTheEnginesNextSave) {
  // The test never creates this folder. Saving a thread's metadata needs only the path, and the
  // root beside it names the project the worktree belongs to.
  const std::string wt = home_.Dir() + "/wt-feat";
  auto rt = Runtime("desktop_meta00001", wt, repo_);
  rt->profile.LaunchConfig = {"worktree", "main", "feat/x", ""};
  rt->profile.OrchestrationAgentID = " agent-1 ";
  rt->launchRuntimeID = " ";
  app_->persistThreadMetadataImpl(rt, nullptr);

  // The folder is worked out from the id and the start rather than taken from the index, so the
  // later comparison with the entry's Path is a check of its own.
  const std::string dir = agentfs::CliSessionDir(rt->threadID, kStoreStart);
  auto m = sp::LoadMetadata(dir);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Title, "Untitled thread");
  EXPECT_EQ(m->CWD, wt);
  EXPECT_EQ(m->WorkspaceRoot, repo_);
  EXPECT_EQ(m->Model, "gpt-profile");
  EXPECT_EQ(m->SystemPromptID, "vexil");
  EXPECT_EQ(m->OrchestrationAgentID, "agent-1");
  EXPECT_EQ((std::vector<std::string>{m->Mode, m->ReasoningLevel, m->LaunchLocation, m->LaunchBaseBranch,
                                      m->LaunchBranch}),
            (std::vector<std::string>{"agent", "high", "worktree", "main", "feat/x"}));
  ASSERT_TRUE(m->TimeStarted.has_value());
  EXPECT_EQ(m->TimeStarted->At, kStoreStart);
  // The start lies in the past, so even the first save of an idle thread has a positive duration.
  EXPECT_GT(m->DurationSeconds, 0);
  EXPECT_FALSE(m->Duration.empty());
  auto e = IndexOf(rt->threadID);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Title, "Untitled thread");
  EXPECT_EQ(e->CWD, wt);
  // The index entry's branch is the launch branch "feat/x", not the base branch "main".
  EXPECT_EQ(e->Branch, "feat/x");
  EXPECT_EQ(e->Path, dir);
  EXPECT_EQ(e->Date, sp::LocalTime(kStoreStart).At == kStoreStart ? e->Date : "");
  EXPECT_FALSE(e->Date.empty());

  // Another writer's token counts stay through the desktop's save ...
  ASSERT_TRUE(sp::UpdateMetadata(dir, [](sp::Metadata& mm, const sp::Metadata*) { mm.PromptTokens = 77; }));
  // ... and the engine's save keeps the launch keys.
  EngineSave(rt->threadID, wt, "Engine title", "hello");
  auto after_engine = sp::LoadMetadata(dir);
  ASSERT_TRUE(after_engine.has_value());
  EXPECT_EQ(after_engine->LaunchLocation, "worktree");
  EXPECT_EQ(after_engine->LaunchBranch, "feat/x");
  EXPECT_EQ(after_engine->WorkspaceRoot, repo_);
  EXPECT_EQ(after_engine->OrchestrationAgentID, "agent-1");
  // Set again so that the desktop save below starts from a known count, whatever the engine's save
  // wrote in between.
  ASSERT_TRUE(sp::UpdateMetadata(dir, [](sp::Metadata& mm, const sp::Metadata*) { mm.PromptTokens = 77; }));
  // A snapshot's title and model win over the runtime's own: the title is trimmed to "From the
  // snapshot", and "gpt-snap" replaces the profile's "gpt-profile". Without a snapshot, as in the
  // first save, the title falls back to "Untitled thread".
  agent::WindowSavePayload snap;
  snap.SessionTitle = "  From the snapshot ";
  snap.Model = "gpt-snap";
  app_->persistThreadMetadataImpl(rt, &snap);
  auto after_desktop = sp::LoadMetadata(dir);
  ASSERT_TRUE(after_desktop.has_value());
  EXPECT_EQ(after_desktop->PromptTokens, 77);
  EXPECT_EQ(after_desktop->Title, "From the snapshot");
  EXPECT_EQ(after_desktop->Model, "gpt-snap");
  // No runtime context: nothing is written.
  auto bare = Runtime("desktop_meta00002", wt, repo_);
  bare->appContext = nullptr;
  app_->persistThreadMetadataImpl(bare, nullptr);
  EXPECT_FALSE(IndexOf("desktop_meta00002").has_value());
}

// The index's end and the metadata's: an idle save (a snapshot, a close,
// the quit) keeps both, a running thread's moves both.
TEST_F(ThreadStoreRig, AnIdleSaveKeepsTheEndTimeAndARunningOneMovesIt) {
  auto rt = Runtime("desktop_end000001", repo_, repo_);
  app_->persistThreadMetadataImpl(rt, nullptr);
  // The save above has to come first: the callback dereferences the current entry, which exists
  // only once the thread has been saved.
  ASSERT_TRUE(sp::UpdateIndexEntry(rt->threadID, [](const sp::IndexEntry* e) {
    sp::IndexEntry out = *e;
    // 1000 seconds after the epoch is far before the present, so a save that moved the end to the
    // current time would show at once.
    out.EndUnix = 1000;
    // Nothing in the runtime supplies this name. Finding it after the next save shows that the
    // save edits the stored entry instead of writing a new one in its place.
    out.Submitter = "alice";
    return out;
  }));
  const std::string dir = IndexOf(rt->threadID)->Path;
  const base::TimePoint stored_end{std::chrono::seconds(1000)};
  ASSERT_TRUE(sp::UpdateMetadata(dir, [&](sp::Metadata& m, const sp::Metadata*) {
    m.TimeEnded = sp::LocalTime(stored_end);
    // A duration set by hand, so that a save which counted it again up to the present would not
    // give 7.
    m.DurationSeconds = 7;
  }));
  app_->persistThreadMetadataImpl(rt, nullptr);
  EXPECT_EQ(IndexOf(rt->threadID)->EndUnix, 1000);
  EXPECT_EQ(IndexOf(rt->threadID)->Submitter, "alice");
  auto meta = sp::LoadMetadata(dir);
  ASSERT_TRUE(meta && meta->TimeEnded);
  EXPECT_EQ(meta->TimeEnded->At, stored_end);
  EXPECT_EQ(meta->DurationSeconds, 7);
  // Only this flag differs from the previous save, so the moved end times below can come from
  // nothing but the runner's state.
  runner_->running = true;
  app_->persistThreadMetadataImpl(rt, nullptr);
  EXPECT_GT(IndexOf(rt->threadID)->EndUnix, 1000);
  meta = sp::LoadMetadata(dir);
  ASSERT_TRUE(meta && meta->TimeEnded);
  EXPECT_GT(meta->TimeEnded->At, stored_end);
}

// Each save changes the one shared index. If two writers read the same old index and both wrote it
// back, one entry would be lost, so 20 desktop and 20 engine saves under distinct ids must leave
// exactly 40.
TEST_F(ThreadStoreRig, ParallelDesktopAndEngineSavesKeepEveryEntry) {
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    // The runtime is built on the test's own thread, since Runtime also assigns runner_. The
    // worker gets its own shared_ptr, and the engine worker copies i, because the loop moves on
    // before either has run.
    auto rt = Runtime(fmt::format("desktop_par{:06}", i), repo_, repo_);
    threads.emplace_back([this, rt] { app_->persistThreadMetadataImpl(rt, nullptr); });
    threads.emplace_back([this, i] { EngineSave(fmt::format("engine_par{:06}", i), repo_, "E", "hi"); });
  }
  for (auto& t : threads) t.join();
  auto list = sp::ListSessions();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Entries.size(), size_t(2 * kEach));
}

TEST_F(ThreadStoreRig, ATruncatedIndexIsRebuiltAndAFolderInItsPlaceIsLeftAlone) {
  for (int i = 0; i < 3; ++i) EngineSave(fmt::format("engine_tr{:06}", i), repo_, "E", "hi");
  const std::string index = home_.Index();
  std::string text = StoreReadText(index);
  // Half of the JSON text is left, which no longer parses. The stream is a temporary that closes
  // at the end of the statement, so the damaged bytes are on disk before the next save.
  std::ofstream(index, std::ios::trunc) << text.substr(0, text.size() / 2);
  auto rt = Runtime("desktop_tr000001", repo_, repo_);
  app_->persistThreadMetadataImpl(rt, nullptr);
  auto list = sp::ListSessions();
  ASSERT_TRUE(list.has_value());
  // The three engine sessions come back although their index was cut, and the desktop's new thread
  // is the fourth.
  EXPECT_EQ(list->Entries.size(), 4u);
  // The damaged index must not simply be overwritten: a copy has to remain under a name that
  // begins with "sessions.json.damaged-".
  bool kept_aside = false;
  for (auto& f : fs::directory_iterator(home_.Vorlan())) {
    kept_aside |= f.path().filename().string().starts_with("sessions.json.damaged-");
  }
  EXPECT_TRUE(kept_aside);

  // Now a folder stands where the index file belongs. The save must neither replace it nor write
  // anything into it.
  fs::remove(index);
  fs::create_directories(index);
  app_->persistThreadMetadataImpl(Runtime("desktop_tr000002", repo_, repo_), nullptr);
  EXPECT_TRUE(fs::is_directory(index));
  EXPECT_TRUE(fs::is_empty(index));
}

// Three threads of one title in two projects, in an index another writer
// left unsorted, two of them last active in the same second.
TEST_F(ThreadStoreRig, ThreadsListMostRecentFirstTheSameOnEveryStartAndReadApart) {
  // Saved sessions last 90 seconds, so thread c ends at start + 2h + 90s. Thread b starts an hour
  // earlier, and its end is raised below to that same second, which makes the tie.
  EngineSave("desktop_look_a", repo_, "Fix the build", "a", kStoreStart);
  EngineSave("desktop_look_b", other_, "Fix the build", "b", kStoreStart + 1h);
  EngineSave("desktop_look_c", repo_, "Fix the build", "c", kStoreStart + 2h);
  auto index = base::ParseJSON(StoreReadText(home_.Index()));
  ASSERT_TRUE(index && (*index)["sessions"].is_array());
  auto& sessions = (*index)["sessions"];
  std::reverse(sessions.begin(), sessions.end());
  // Dividing a duration by 1s gives a plain count of whole seconds, the form in which the index
  // stores its times.
  for (auto& e : sessions) {
    if (e["session_id"] == "desktop_look_b") e["end_unix"] = (kStoreStart + 2h + 90s).time_since_epoch() / 1s;
  }
  // Written straight to the file, not through the store, so that the entries stay in the reversed
  // order until the app reads them.
  std::ofstream(home_.Index(), std::ios::trunc) << index->dump();
  ASSERT_TRUE(app_->AddWorkspace(repo_).has_value());
  ASSERT_TRUE(app_->AddWorkspace(other_).has_value());

  // Gives the listed ids in order. A failed listing is recorded as a failure and yields an empty
  // list, so the comparison fails too instead of the test crashing on a missing value.
  auto order = [&] {
    auto rows = app_->ListThreads("__all__", 0, 0);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> ids;
    for (const auto& r : rows.value_or(std::vector<ThreadEntry>{})) ids.push_back(r.SessionID);
    return ids;
  };
  // Thread b comes before c although their ends are equal; a has the oldest end and comes last.
  const std::vector<std::string> want = {"desktop_look_b", "desktop_look_c", "desktop_look_a"};
  EXPECT_EQ(order(), want);
  // NewApp runs before the old app is released by the assignment, so the two exist side by side
  // for a moment over the same home. The recording shell is shared by both.
  app_ = NewApp({});
  app_->AttachWindowRuntime(shell_, nullptr);
  EXPECT_EQ(order(), want) << "a fresh start lists them the same way";

  auto rows = app_->ListThreads("__all__", 0, 0);
  ASSERT_TRUE(rows.has_value());
  std::map<std::string, ThreadEntry> by_id;
  for (const auto& r : *rows) by_id[r.SessionID] = r;
  // The start is reported separately from the end that sorts the rows; with three equal titles, it
  // and the workspace name are what tell them apart.
  EXPECT_EQ(by_id["desktop_look_a"].StartedUnix, kStoreStart.time_since_epoch() / 1s);
  EXPECT_EQ(by_id["desktop_look_c"].StartedUnix, (kStoreStart + 2h).time_since_epoch() / 1s);
  EXPECT_EQ(by_id["desktop_look_a"].WorkspaceName, "repo");
  EXPECT_EQ(by_id["desktop_look_b"].WorkspaceName, "other");
  EXPECT_EQ(by_id["desktop_look_b"].WorkspaceID, "__all__") << "the row's workspace id is the listing's";
  const auto json = ToJSON(by_id["desktop_look_b"]);
  EXPECT_EQ(json["workspace_name"], "other");
  EXPECT_EQ(json["started_unix"], (kStoreStart + 1h).time_since_epoch() / 1s);
  EXPECT_EQ(json["end_unix"], (kStoreStart + 2h + 90s).time_since_epoch() / 1s);

  // A search names the workspace too.
  auto hits = app_->SearchThreads("fix the", "__all__");
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].SessionID, "desktop_look_b");
  EXPECT_EQ((*hits)[0].WorkspaceName, "other");
}

// ---- the fixture home ----

class ThreadFixtureRig : public ThreadStoreRig {
 protected:
  // Adds 19 sessions to the base rig: 12 in the repository, 4 in the other folder, 1 worktree
  // thread and 2 with unusable metadata. The tests below count on these totals, so a session added
  // here changes their expected numbers.
  void SetUp() override {
    ThreadStoreRig::SetUp();
    // Sessions in the repository, in another folder, a worktree thread, one
    // whose metadata is missing and one whose metadata is damaged.
    for (int i = 0; i < 12; ++i) {
      // Even threads sit in the repository itself, odd ones in its "sub" folder. Thread i starts i
      // hours after kStoreStart, and since the start is part of finding a session's folder, a test
      // that looks up thread 8 must add 8 hours.
      EngineSave(fmt::format("desktop_repo{:05}", i), repo_ + (i % 2 ? "/sub" : ""), fmt::format("Repo thread {}", i),
                 "Hello there", kStoreStart + std::chrono::hours(i));
    }
    for (int i = 0; i < 4; ++i) {
      EngineSave(fmt::format("desktop_other{:04}", i), other_, fmt::format("Other thread {}", i), "Hi",
                 kStoreStart + std::chrono::hours(100 + i));
    }
    const std::string wt = home_.Dir() + "/wt-1";
    // Saved by the desktop rather than the engine. Its folder lies outside the repository, so only
    // its workspace root ties it to that project.
    auto rt = Runtime("desktop_wt0000001", wt, repo_);
    rt->profile.LaunchConfig = {"worktree", "main", "feat/wt", ""};
    app_->persistThreadMetadataImpl(rt, nullptr);
    // EngineSave returns the session's folder. Removing the metadata afterwards leaves the index
    // entry in place, so the session must still be listed.
    fs::remove(EngineSave("desktop_nometa001", repo_, "No metadata", "x") + "/metadata.toml");
    // The text is not valid TOML, so reading this metadata fails, where in the previous case there
    // is no file to read.
    std::ofstream(EngineSave("desktop_badmeta01", repo_, "Bad metadata", "x") + "/metadata.toml") << "= = =";
    // Only the repository becomes a workspace; the other folder's threads belong to none until a
    // test opens or adds it.
    auto ws = app_->AddWorkspace(repo_);
    ASSERT_TRUE(ws.has_value());
    repo_ws_ = ws->ID;
  }
  // A set drops duplicates, so comparing its size with an expected count also catches a session
  // listed twice.
  std::set<std::string> Ids(const std::vector<ThreadEntry>& rows) {
    std::set<std::string> out;
    for (auto& r : rows) out.insert(r.SessionID);
    return out;
  }
  std::string repo_ws_;
};

TEST_F(ThreadFixtureRig, ListingFiltersByFolderOrRootAndPages) {
  auto rows = app_->ListThreads(repo_ws_, 0, 0);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  auto ids = Ids(*rows);
  EXPECT_EQ(ids.size(), 15u);  // 12 repo threads, the worktree thread, two with unreadable metadata
  EXPECT_TRUE(ids.contains("desktop_wt0000001"));
  EXPECT_FALSE(ids.contains("desktop_other0000"));
  for (auto& r : *rows) {
    EXPECT_EQ(r.WorkspaceID, repo_ws_);
    if (r.SessionID == "desktop_wt0000001") {
      EXPECT_EQ(r.CWD, repo_);  // the root replaces the worktree folder
      EXPECT_EQ(r.Branch, "feat/wt");
      EXPECT_EQ(r.LaunchConfig.Location, "worktree");
    }
    // Thread 3 has an odd number, so its folder is repo_/sub: a subfolder counts as part of the
    // workspace. EngineSave was given no launch, and the row reports "local".
    if (r.SessionID == "desktop_repo00003") {
      EXPECT_EQ(r.Model, "gpt-test");
      EXPECT_EQ(r.LaunchConfig.Location, "local");
      EXPECT_EQ(r.DurationSec, 90);
    }
  }
  // Unknown workspace id: every session, each with that id.
  auto all = app_->ListThreads("ws_nowhere", 0, 0);
  ASSERT_TRUE(all.has_value());
  // The repository's 15 and the other folder's 4.
  EXPECT_EQ(all->size(), 19u);
  for (auto& r : *all) EXPECT_EQ(r.WorkspaceID, "ws_nowhere");
  // Paging keeps the index order.
  auto page = app_->ListThreads("ws_nowhere", 5, 3);
  ASSERT_EQ(page->size(), 5u);
  EXPECT_EQ((*page)[0].SessionID, (*all)[3].SessionID);
  // An offset past the last row is an empty page, not an error.
  EXPECT_TRUE(app_->ListThreads("ws_nowhere", 5, 100)->empty());
  // A negative limit means no limit: 19 rows less the 17 skipped leaves 2.
  EXPECT_EQ(app_->ListThreads("ws_nowhere", -1, 17)->size(), 2u);
  // The route reads a number given as text and cuts a fractional one.
  RouteTable table;
  registerAppRoutes(*app_, table);
  ApiRequest req;
  req.method = "POST";
  req.path = "/api/ListThreads";
  // "10" is read as 10 and 5.7 is cut to 5, so the answer holds rows 5 to 14 of the full list,
  // which the first and last checks compare.
  req.body = R"({"workspaceID": "ws_nowhere", "limit": "10", "offset": 5.7})";
  ApiResponse resp;
  table.Serve(req, resp);
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto listed = base::ParseJSON(resp.body);
  ASSERT_TRUE(listed && listed->is_array()) << resp.body;
  ASSERT_EQ(listed->size(), 10u);
  EXPECT_EQ((*listed)[0]["session_id"], (*all)[5].SessionID);
  EXPECT_EQ((*listed)[9]["session_id"], (*all)[14].SessionID);
  // The call result carries the list.
  bool announced = false;
  // The default "" lets events without a call_id pass through the loop without a match.
  for (auto& e : shell_->Events()) announced |= e.payload.value("call_id", "") == "ListThreads";
  EXPECT_TRUE(announced);
}

TEST_F(ThreadFixtureRig, ALiveRuntimeListsAnActiveAgentAndFollowsItsRunner) {
  // The id is that of a session already saved by the fixture, so the row must combine the stored
  // entry with the live runtime.
  auto rt = Runtime("desktop_repo00004", repo_, repo_);
  rt->workspaceID = repo_ws_;
  {
    // The block ends the hold on the state before the app is called again; table changes need the
    // exclusive form of the lock.
    std::unique_lock lock(app_->stateMu);
    (*app_->runtimes)[rt->threadID] = rt;
  }
  // Lists again on every call, so each check sees the runner's state at that moment. A missing row
  // gives a default entry, which fails the first check on HasActiveAgent.
  auto find = [&] {
    auto rows = app_->ListThreads(repo_ws_, 0, 0);
    for (auto& r : *rows) {
      if (r.SessionID == rt->threadID) return r;
    }
    return ThreadEntry{};
  };
  EXPECT_TRUE(find().HasActiveAgent);
  EXPECT_FALSE(find().IsRunning);
  // The live profile's model, trimmed, takes the place of the "gpt-test" in the saved metadata.
  EXPECT_EQ(find().Model, "gpt-profile");
  runner_->running = true;
  EXPECT_TRUE(find().IsRunning);
  // A running thread keeps its workspace.
  EXPECT_EQ(app_->RemoveWorkspace(repo_ws_).error().Message(),
            "cannot remove workspace while agent is running in this workspace");
  // The refused removal leaves the workspace in the list.
  EXPECT_EQ(app_->ListWorkspaces()->size(), 1u);
}

TEST_F(ThreadFixtureRig, OpeningAppliesTheSavedSettingsAndADeletedFolderChangesNothing) {
  // Another agent's override, limits and guard in the default profile.
  {
    // All these values must be gone after the open, since the thread opened below was saved
    // without an agent. Left behind, the guard would refuse each tool call and the limits would
    // cut another thread's runs short.
    std::unique_lock lock(app_->stateMu);
    app_->lastProfile.OrchestrationAgentID = "reviewer";
    app_->lastProfile.OrchestrationAgentName = "Reviewer";
    app_->lastProfile.SystemPromptOverride = "Only review.";
    app_->lastProfile.MaxTurns = 3;
    app_->lastProfile.MaxContextTokens = 1000;
    app_->lastProfile.BeforeToolExec = [](const std::string&, const base::Json&, const tools::ToolEffects&) {
      return std::pair<bool, std::string>(false, "no");
    };
  }
  ASSERT_TRUE(app_->OpenThread("desktop_other0001").has_value());
  {
    std::shared_lock lock(app_->stateMu);
    EXPECT_EQ(app_->activeThreadID, "desktop_other0001");
    // The opened thread's folder becomes the root although it was never added as a workspace.
    EXPECT_EQ(app_->root, other_);
    EXPECT_TRUE(app_->lastProfile.OrchestrationAgentID.empty());
    EXPECT_TRUE(app_->lastProfile.OrchestrationAgentName.empty());
    EXPECT_TRUE(app_->lastProfile.SystemPromptOverride.empty());
    EXPECT_EQ(app_->lastProfile.MaxTurns, 0);
    EXPECT_EQ(app_->lastProfile.MaxContextTokens, 0);
    EXPECT_FALSE(app_->lastProfile.BeforeToolExec);
    EXPECT_EQ(app_->lastProfile.ReasoningEffort, "medium");  // none recorded
    EXPECT_EQ(app_->lastProfile.Model, "gpt-test");
    EXPECT_EQ(app_->settings.Model, "gpt-test");
  }
  // The folder of a thread is gone: opening fails and nothing moves.
  std::string ws_before, thread_before;
  {
    // Taken after the successful open, so the state to be kept is that of desktop_other0001, not
    // an empty one.
    std::shared_lock lock(app_->stateMu);
    ws_before = app_->activeWorkspaceID;
    thread_before = app_->activeThreadID;
  }
  // Thread 1 has an odd number, so this is its folder. Its saved session stays, which makes the
  // missing folder the only reason for the open to fail.
  fs::remove_all(repo_ + "/sub");
  auto r = app_->OpenThread("desktop_repo00001");
  ASSERT_FALSE(r.has_value());
  {
    std::shared_lock lock(app_->stateMu);
    EXPECT_EQ(app_->activeWorkspaceID, ws_before);
    EXPECT_EQ(app_->activeThreadID, thread_before);
  }
  EXPECT_EQ(app_->OpenThread("desktop_unknown01").error().Message(), "session not found: desktop_unknown01");
  EXPECT_EQ(app_->OpenThread("  ").error().Message(), "session id is required");
}

TEST_F(ThreadFixtureRig, OpeningResolvesTheSavedAgentAndRefusesAnUnsafeId) {
  // This reader answers any id with the same agent. For the refused id the name must stay empty;
  // had the reader been asked, the name would be "Planner", so the check shows that the refusal
  // comes before the read.
  app_->Workflows().agentReader = [](const std::string& id) -> base::Result<OrchAgentDefinition> {
    OrchAgentDefinition d;
    d.id = id;
    d.name = "Planner";
    d.runtime.system_prompt = "Plan only.";
    d.runtime.max_turns = 7;
    return d;
  };
  for (const auto& [id, agent] : std::vector<std::pair<std::string, std::string>>{
           {"desktop_repo00008", "planner"}, {"desktop_repo00010", "../../outside"}}) {
    // The hours repeat the starts the fixture gave threads 8 and 10; another start would point to
    // a different folder.
    const std::string dir = agentfs::CliSessionDir(id, kStoreStart + std::chrono::hours(id == "desktop_repo00008" ? 8 : 10));
    ASSERT_TRUE(sp::UpdateMetadata(dir, [&](sp::Metadata& m, const sp::Metadata*) { m.OrchestrationAgentID = agent; }));
    {
      // Put back for each thread, so the second pass shows that a refused id clears the previous
      // agent's settings as well.
      std::unique_lock lock(app_->stateMu);
      app_->lastProfile.SystemPromptOverride = "Another agent's prompt";
      app_->lastProfile.MaxTurns = 2;
    }
    // The open succeeds for both ids: a refused agent is left out of the profile and does not stop
    // the thread from opening.
    ASSERT_TRUE(app_->OpenThread(id).has_value()) << id;
    // Held to the end of this pass and released before the next one takes the lock exclusively.
    std::shared_lock lock(app_->stateMu);
    if (agent == "planner") {
      EXPECT_EQ(app_->lastProfile.OrchestrationAgentName, "Planner");
      EXPECT_EQ(app_->lastProfile.SystemPromptOverride, "Plan only.");
      EXPECT_EQ(app_->lastProfile.MaxTurns, 7);
    } else {
      EXPECT_TRUE(app_->lastProfile.OrchestrationAgentName.empty());
      EXPECT_TRUE(app_->lastProfile.SystemPromptOverride.empty());
      EXPECT_EQ(app_->lastProfile.MaxTurns, 0);
    }
  }
}

TEST_F(ThreadFixtureRig, RenameDeleteNewAndSwitch) {
  // Both the id and the title are trimmed: the blanks around the id must not keep the session from
  // being found.
  auto renamed = app_->RenameThread(" desktop_repo00002 ", "  Fresh name ");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->Title, "Fresh name");
  EXPECT_EQ(renamed->WorkspaceID, "__all__");
  EXPECT_EQ(renamed->Model, "gpt-test");
  EXPECT_EQ(app_->RenameThread("x", " ").error().Message(), "title cannot be empty");

  ASSERT_TRUE(app_->SetActiveThread("desktop_nobody").has_value());  // not checked against the index
  ASSERT_TRUE(app_->SetActiveThread("desktop_repo00005").has_value());
  // Deleting a thread that is not active leaves the active one alone; deleting the active one,
  // further down, clears it.
  ASSERT_TRUE(app_->DeleteThread("desktop_repo00006").has_value());
  {
    std::shared_lock lock(app_->stateMu);
    EXPECT_EQ(app_->activeThreadID, "desktop_repo00005");
  }
  ASSERT_TRUE(app_->DeleteThread("desktop_repo00005").has_value());
  {
    std::shared_lock lock(app_->stateMu);
    EXPECT_TRUE(app_->activeThreadID.empty());
  }
  EXPECT_FALSE(IndexOf("desktop_repo00005").has_value());

  // With no active workspace and no id given, NewThread makes a scratch workspace of its own. The
  // list then holds two: the fixture's repository and the new one, whose folder is named by its
  // id.
  ASSERT_TRUE(app_->ClearActiveWorkspace().has_value());
  ASSERT_TRUE(app_->NewThread("", nullptr).has_value());
  auto list = app_->ListWorkspaces();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  const WorkspaceEntry& scratch = list->back();
  EXPECT_EQ(scratch.Name, "Conversation");
  EXPECT_TRUE(scratch.Stateless);
  EXPECT_EQ(scratch.Path, agentfs::VorlanHome() + "/stateless/" + scratch.ID);
  EXPECT_TRUE(fs::is_directory(scratch.Path));
  // Held until the test body returns. TearDown runs after that, so the app is not destroyed under
  // the lock.
  std::shared_lock lock(app_->stateMu);
  EXPECT_EQ(app_->activeWorkspaceID, scratch.ID);
  EXPECT_EQ(app_->pendingLaunchConfig.Location, "local");
  EXPECT_FALSE(app_->threadSwitching);
}

TEST_F(ThreadFixtureRig, RenamingAThreadBeyondTheNewestTwoHundredGivesABareRow) {
  // 200 newer index entries push the fixture's sessions out of the listing.
  for (int i = 0; i < 200; ++i) {
    // These entries exist in the index only, without session folders. Their ends, from 4000000000
    // up, lie beyond those of the fixture's sessions, so they fill the newest 200 places.
    ASSERT_TRUE(sp::UpdateIndexEntry(fmt::format("desktop_new{:06}", i), [i](const sp::IndexEntry*) {
      sp::IndexEntry e;
      e.SessionID = fmt::format("desktop_new{:06}", i);
      e.CWD = "/elsewhere";
      e.EndUnix = 4000000000 + i;
      return e;
    }));
  }
  // The row carries only the id and the new title, since the listing that would supply the rest
  // does not reach this session. The rename itself still goes through to the metadata on disk.
  auto renamed = app_->RenameThread("desktop_repo00000", "Old one");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->SessionID, "desktop_repo00000");
  EXPECT_EQ(renamed->Title, "Old one");
  EXPECT_TRUE(renamed->WorkspaceID.empty());
  EXPECT_TRUE(renamed->Model.empty());
  EXPECT_EQ(sp::LoadMetadata(agentfs::CliSessionDir("desktop_repo00000", kStoreStart))->Title, "Old one");
}

TEST_F(ThreadFixtureRig, SavedSessionsCarryTheirMetadata) {
  auto rows = app_->ListSessions(3, 0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  auto all = app_->ListSessions(0, 0);
  for (auto& s : *all) {
    if (s.SessionID == "desktop_repo00007") {
      EXPECT_EQ(s.Model, "gpt-test");
      EXPECT_EQ(s.DurationSec, 90);
    }
    // A session without metadata keeps its row with an empty model. The total of 19 below includes
    // it and the one with damaged metadata.
    if (s.SessionID == "desktop_nometa001") EXPECT_TRUE(s.Model.empty());
  }
  EXPECT_EQ(all->size(), 19u);
}

TEST_F(ThreadFixtureRig, SearchPutsTitleHitsFirstAndCutsSnippetsOnCharacters) {
  const std::string filler(300, 'x');
  // The 200 characters before the match and 300 or so after it make the snippet lose text at both
  // ends, hence the ellipsis on each side.
  EngineSave("desktop_msg000001", repo_, "Unrelated", std::string(200, 'a') + " the zebra appears " + filler);
  EngineSave("desktop_ttl000001", repo_, "A zebra title", "nothing");
  auto hits = app_->SearchThreads(" ZEBRA ", "__all__");
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  // A hit in the title ranks above one in a message.
  EXPECT_EQ((*hits)[0].SessionID, "desktop_ttl000001");
  EXPECT_EQ((*hits)[1].SessionID, "desktop_msg000001");
  const std::string& snip = (*hits)[1].Snippet;
  EXPECT_TRUE(snip.starts_with("…")) << snip;
  EXPECT_NE(snip.find("zebra"), std::string::npos);
  EXPECT_TRUE(snip.ends_with("…"));
  // A blank query finds nothing rather than everything.
  EXPECT_TRUE(app_->SearchThreads("  ", "")->empty());

  // Case changes that change lengths: the match and the cut stay on characters.
  const std::string turkish = std::string(20, ' ') + "İİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİİ İstanbul is far";
  EngineSave("desktop_utf000001", other_, "u1", "Die STRASSE " + std::string(150, 'y') + " ende");
  EngineSave("desktop_utf000002", other_, "u2", turkish + std::string(200, 'z'));
  EngineSave("desktop_utf000003", other_, "u3", std::string(130, 'q') + " Maß und Straße " + std::string(200, 'w'));
  // The sign takes three bytes and its folded "k" one, so every later position shifts by two.
  EngineSave("desktop_utf000004", other_, "u4", "Measured in \u212Aelvin today");  // the Kelvin sign folds to "k"
  // Each row holds the query, the text the snippet must contain in the message's own spelling, and
  // the session expected to be found.
  for (const auto& [query, expect, id] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"strasse", "STRASSE", "desktop_utf000001"},
                                                                      {"İstanbul", "İstanbul", "desktop_utf000002"},
                                                                      {"ß", "ß", "desktop_utf000003"},
                                                                      {"KELVIN", "\u212Aelvin", "desktop_utf000004"}}) {
    auto got = app_->SearchThreads(query, "__all__");
    ASSERT_TRUE(got.has_value()) << query;
    bool found = false;
    for (auto& t : *got) {
      // Other sessions may match too and are passed over; the flag fails the case when the
      // expected one is absent.
      if (t.SessionID != id) continue;
      found = true;
      EXPECT_TRUE(base::ValidUTF8(t.Snippet)) << query;
      EXPECT_NE(t.Snippet.find(expect), std::string::npos) << query << ": " << t.Snippet;
    }
    EXPECT_TRUE(found) << query;
  }
}

TEST_F(ThreadFixtureRig, SearchReturnsAtMostFifty) {
  // Together with the fixture's 19 this makes 59 sessions.
  for (int i = 0; i < 40; ++i) {
    EngineSave(fmt::format("desktop_many{:05}", i), other_, "Many", "needle");
  }
  auto got = app_->SearchThreads("thread", "__all__");  // 16 titles and "Untitled thread"
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 17u);
  // All 59 sessions contain an "e" in their titles, so the 50 rows come from the cap and not from
  // a lack of matches.
  auto capped = app_->SearchThreads("e", "__all__");
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->size(), 50u);
}

// ---- workspaces ----

TEST_F(ThreadStoreRig, WorkspacesAddActivateAndRemove) {
  auto a = app_->AddWorkspace(repo_);
  ASSERT_TRUE(a.has_value());
  // The trailing slash names the same folder, so the existing workspace comes back instead of a
  // second one.
  auto again = app_->AddWorkspace(repo_ + "/");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, a->ID);
  std::ofstream(repo_ + "/file.txt") << "x";
  EXPECT_EQ(app_->AddWorkspace(repo_ + "/file.txt").error().Message(),
            "workspace path must be a directory: " + repo_ + "/file.txt");
  EXPECT_EQ(app_->AddWorkspace("  ").error().Message(), "workspace path is required");
  // Puts the second workspace's last use well after the first's, so the order does not depend on
  // both being added within the same second.
  app_->nowUnix = [] { return int64_t(4000000000); };
  auto b = app_->AddWorkspace(other_);
  ASSERT_TRUE(b.has_value());
  auto list = app_->ListWorkspaces();
  size_t repo_count = 0;
  for (auto& w : *list) repo_count += w.Path == repo_;
  EXPECT_EQ(repo_count, 1u);
  EXPECT_EQ(list->front().ID, b->ID);  // the newest use first

  // A thread is made active first so that the switch of workspace has something to clear.
  ASSERT_TRUE(app_->SetActiveThread("desktop_x").has_value());
  ASSERT_TRUE(app_->SetActiveWorkspace(b->ID).has_value());
  {
    std::shared_lock lock(app_->stateMu);
    EXPECT_TRUE(app_->activeThreadID.empty());
    EXPECT_EQ(app_->root, other_);
  }
  EXPECT_EQ(app_->SetActiveWorkspace(" ").error().Message(), "workspace id is required");
  EXPECT_EQ(app_->SetActiveWorkspace("ws_none").error().Message(), "workspace not found: ws_none");
  EXPECT_EQ(app_->RemoveWorkspace("ws_none").error().Message(), "workspace not found: ws_none");

  // An idle runtime of the removed workspace is closed.
  auto rt = Runtime("desktop_idle00001", other_, other_);
  rt->workspaceID = b->ID;
  std::atomic<int> closed{0};
  // Counts the closes. The counter is captured by reference and lives on the test's stack, and the
  // removal below must have run this by the time it returns.
  rt->cleanup = [&closed]() -> base::Result<void> {
    closed.fetch_add(1);
    return base::Ok();
  };
  {
    std::unique_lock lock(app_->stateMu);
    (*app_->runtimes)[rt->threadID] = rt;
  }
  ASSERT_TRUE(app_->RemoveWorkspace(b->ID).has_value());
  EXPECT_EQ(closed.load(), 1);
  {
    std::shared_lock lock(app_->stateMu);
    // Removing the active workspace makes the remaining one active.
    EXPECT_EQ(app_->activeWorkspaceID, a->ID);
    EXPECT_FALSE(app_->runtimes->contains(rt->threadID));
  }
  ASSERT_TRUE(app_->RemoveWorkspace(a->ID).has_value());
  EXPECT_TRUE(app_->ListWorkspaces()->empty());
  auto file = base::ParseJSON(StoreReadText(desktopWorkspaceStorePath()));
  ASSERT_TRUE(file.has_value());
  // An empty array would fail here: once the last workspace is gone, the stored list reads as
  // null.
  EXPECT_TRUE((*file)["workspaces"].is_null());
  std::shared_lock lock(app_->stateMu);
  EXPECT_TRUE(app_->activeWorkspaceID.empty());
}

TEST_F(ThreadStoreRig, TheFolderDialogAndGitChecks) {
  ASSERT_TRUE(app_->SetWorkspace(repo_).has_value());
  // A blank answer counts as no choice: the current folder is returned and no workspace is added.
  shell_->SetDialogAnswer(std::string("  "));
  auto picked = app_->PickWorkspaceFolder();
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, repo_);
  EXPECT_EQ(app_->ListWorkspaces()->size(), 1u);
  ASSERT_EQ(shell_->Dialogs().size(), 1u);
  EXPECT_EQ(shell_->Dialogs()[0].title, "Select Workspace Folder");
  shell_->SetDialogAnswer(other_);
  EXPECT_EQ(*app_->PickWorkspaceFolder(), other_);
  EXPECT_EQ(app_->ListWorkspaces()->size(), 2u);
  // The folder used for skills follows the newly picked workspace.
  EXPECT_EQ(app_->skillsCWD(), other_);

  EXPECT_FALSE(app_->IsGitRepo(" "));
  EXPECT_FALSE(app_->IsGitRepo(repo_));
  StoreGit(repo_, "init -q");
  // git needs a commit to check out before it can add a worktree; --allow-empty makes one without
  // any files.
  StoreGit(repo_, "commit -q --allow-empty -m init");
  const std::string wt = home_.Dir() + "/linked";
  StoreGit(repo_, "worktree add -q '" + wt + "'");
  EXPECT_TRUE(app_->IsGitRepo(repo_));
  // A linked worktree has a .git file where a main checkout has a folder, so IsGitRepo has to
  // accept both.
  EXPECT_TRUE(fs::is_regular_file(wt + "/.git"));
  EXPECT_TRUE(app_->IsGitRepo(wt));
}

// ---- the window as a timeline ----

TEST(ThreadTimeline, WindowItemsBecomeTimelineItems) {
  // Wraps the JSON text as it stands, which is how an item that is not JSON at all can be put into
  // the window below.
  auto item = [](const char* json) { return agent::WindowItem::Verbatim(json); };
  agent::WindowSavePayload p;
  // Fourteen items, of which 0, 3, 4, 5, 6, 9 and 12 give a row. Dropped are the message with only
  // an image (1), the hidden one (2), the reply and summary after the compaction notice (7, 8),
  // the lone summary and compaction item (10, 11) and the text that is not JSON (13).
  p.Window = {
      item(R"({"role":"user","content":[{"type":"input_text","text":" one "},{"type":"input_image","image_url":"x"},{"type":"input_text","text":"two"}]})"),
      item(R"({"role":"user","content":[{"type":"input_image","image_url":"x"}]})"),
      item(R"({"id":"hid","role":"user","content":"hidden","metadata":{"vorlan:display":" NONE "}})"),
      item(R"({"type":"function_call","name":" grep ","call_id":"c1","arguments":" {} "})"),
      item(R"({"type":"function_call_output","call_id":"c1","output":""})"),
      item(R"({"type":"custom_tool_call","name":"patch","call_id":"c2","input":"*** Begin","arguments":"ignored"})"),
      item(R"({"role":"user","content":"[Context Compaction Notice] trimmed"})"),
      item(R"({"role":"assistant","content":"Understood. Going on"})"),
      item(R"({"role":"user","content":"[COMPACTION_SUMMARY_INTERNAL] s"})"),
      item(R"({"role":"assistant","content":"after"})"),
      item(R"({"role":"user","content":"[COMPACTION_SUMMARY_INTERNAL] lone"})"),
      item(R"({"type":"compaction","encrypted_content":"e"})"),
      item(R"({"role":"user","content":"read these\n\nAttached files:\n- /w/a.txt\n- /w/b c.txt"})"),
      item("not json"),
  };
  // Receives, for each row produced, the window index it came from; the numbers in the row ids are
  // the same indexes.
  std::vector<size_t> from;
  auto got = windowPayloadToTimeline(&p, 0, &from);
  std::vector<std::string> shape;
  // Joins the fields into one string per row, so a mismatch prints whole rows. An empty tool
  // output shows as "[tool output]", and for the custom call the input is used, not the arguments.
  for (auto& t : got) shape.push_back(t.ID + "|" + t.Kind + "|" + t.Role + "|" + t.Text + "|" + t.ToolName + "|" + t.Arguments);
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "history-0|message|user|one\ntwo||",
                       "history-3|tool_call|assistant||grep|{}",
                       "history-4|tool_result|tool|[tool output]||",
                       "history-5|tool_call|assistant||patch|*** Begin",
                       "history-6|compaction|system|Automatically compacting context||",
                       "history-9|message|assistant|after||",
                       "history-12|message|user|read these||",
                   }));
  // Where each came from, for what is placed between them afterwards.
  EXPECT_EQ(from, (std::vector<size_t>{0, 3, 4, 5, 6, 9, 12}));
  // A user's attached files are beside the words, not in them.
  EXPECT_EQ(got.back().AttachedFiles, (std::vector<std::string>{"/w/a.txt", "/w/b c.txt"}));
  // The newest-count form keeps the window's indexes.
  auto tail = windowPayloadToTimeline(&p, 5);
  // The newest five items are 9 to 13, and only 9 and 12 give rows. The ids still count from the
  // start of the window, so a row keeps its id however many items are asked for.
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].ID, "history-9");
  EXPECT_TRUE(windowPayloadToTimeline(nullptr, 0).empty());
}

}  // namespace
}  // namespace vorlan::desktop::app
