/*
 * Drives the desktop state through first load, repair, failure and retry, then through the rules
 * that fill the profile and follow the active thread. The file-based cases plant JSON in a private
 * data folder, build an App, call ensureLoaded and compare the fields in memory with what was
 * written back; some also run the child program on the same folder. The later cases set fields by
 * hand and call the methods ending in Locked directly, holding desktopState.mu themselves. The
 * environment and working folder belong to the whole process, so they must be in place before the
 * App is built and loaded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>

#include "desktop/app/app.h"
#include "desktop/runtime/fake_runner_test_support.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, just like an empty file. Binary mode keeps the
// bytes as they are, which the byte-for-byte comparisons need.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held but makes no parent folder, so callers create data_ first. The
// stream closes on return, so an App loading next sees the whole text.
void WriteAll(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A fresh data folder, HOME and working folder per test.
class StateLoadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is named but not created, so a first-load case also shows that the
    // application makes it. Cases that plant files create it themselves.
    data_ = base_ / "data";
    work_ = base_ / "work";
    // Must exist before the move below, since current_path throws on a missing folder.
    fs::create_directories(work_);
    fs::create_directories(base_ / "home");
    ::setenv("VORLAN_DESKTOP_DATA_DIR", data_.c_str(), 1);
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    // Kept before the move so that TearDown can go back.
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // folder by the time tmp_ goes away.
    fs::current_path(old_cwd_);
  }
  // Must stay above base_: members are initialised in declaration order, and base_ asks tmp_ for
  // its path.
  testing::TempDir tmp_{"desktop-state"};
  const fs::path base_ = tmp_.Path();
  fs::path data_, work_, old_cwd_;
};

TEST_F(StateLoadFixture, FirstLoadWritesDefaultsAndOneWorkspaceInFieldOrder) {
  auto app = NewApp({});
  ASSERT_TRUE(app->desktopState.ensureLoaded().has_value());
  std::string settings = ReadAll(data_ / "settings.json");
  std::string workspaces = ReadAll(data_ / "workspaces.json");
  EXPECT_NE(settings.back(), '\n');
  // python3 reads both and reports the keys in file order.
  std::string py = testing::Sh(
      "python3 -c 'import json,sys,collections\n"
      "s=json.load(open(sys.argv[1]),object_pairs_hook=collections.OrderedDict)\n"
      "w=json.load(open(sys.argv[2]),object_pairs_hook=collections.OrderedDict)\n"
      "print(\",\".join(s)); print(\",\".join(s[\"settings\"])); print(\",\".join(w)); print(\",\".join(w[\"workspaces\"][0]))\n"
      "print(s[\"settings\"][\"layout\"][\"left_sidebar_width\"], w[\"workspaces\"][0][\"path\"])' " +
      (data_ / "settings.json").string() + " " + (data_ / "workspaces.json").string()).out;
  // Both the set of keys and their order are fixed here, so a new saved field must be added to
  // this text. There is no "model" key on a first load, while the startup-model case shows a saved
  // model written back under that name.
  EXPECT_EQ(py,
            "version,settings\n"
            "mode,reasoning_effort,system_prompt_id,experience_mode,browser_tool_backend,theme_mode,"
            "quick_prompt_shortcut,auto_approve_tools,terminal_font_size,layout,main_window_state,"
            "onboarding_completed\n"
            "version,active_workspace_id,pending_launch_config,workspaces\n"
            "id,name,path,created_unix,last_used_unix\n"
            "280 " + work_.string() + "\n");
  {
    std::shared_lock lock(app->desktopState.mu);
    ASSERT_EQ(app->desktopState.workspaces.size(), 1u);
    EXPECT_EQ(app->desktopState.activeWorkspaceID, app->desktopState.workspaces[0].ID);
    EXPECT_EQ(app->desktopState.settings, defaultDesktopSettings());
    EXPECT_EQ(app->desktopState.root, work_.string());
    EXPECT_EQ(app->desktopState.lastProfile.ReasoningEffort, "medium");
  }
  // A second process, started in another working folder, loads the files
  // and writes them again (each file is replaced: a new inode), byte for byte.
  struct stat before_s {}, before_w {};
  ASSERT_EQ(::stat((data_ / "settings.json").c_str(), &before_s), 0);
  ASSERT_EQ(::stat((data_ / "workspaces.json").c_str(), &before_w), 0);
  fs::create_directories(base_ / "elsewhere");
  // The child gets the same data folder but another working folder, so a load that wrongly added
  // the current folder to a saved list would show up in the files.
  EXPECT_EQ(testing::Sh("cd '" + (base_ / "elsewhere").string() + "' && VORLAN_DESKTOP_DATA_DIR='" + data_.string() +
                       "' HOME='" + (base_ / "home").string() + "' '" + VORLAN_DESKTOP_STATE_CHILD + "'").out,
            "loaded\n");
  struct stat after_s {}, after_w {};
  ASSERT_EQ(::stat((data_ / "settings.json").c_str(), &after_s), 0);
  ASSERT_EQ(::stat((data_ / "workspaces.json").c_str(), &after_w), 0);
  // A rewrite in place would keep the inode number, so this tells replacing from rewriting even
  // when the bytes are equal.
  EXPECT_NE(after_s.st_ino, before_s.st_ino);
  EXPECT_NE(after_w.st_ino, before_w.st_ino);
  EXPECT_EQ(ReadAll(data_ / "settings.json"), settings);
  // Equal bytes also mean the child kept the saved ids and times and added no workspace for
  // "elsewhere".
  EXPECT_EQ(ReadAll(data_ / "workspaces.json"), workspaces);
}

TEST(NewAppObject, StartsWithItsTablesAndDefaultsBeforeAnyLoad) {
  // The null option must be skipped rather than called, and the option after it must still be
  // applied.
  auto app = NewApp({nullptr, [](App& a) { a.apiBaseURLOverride = "http://127.0.0.1:1"; }});
  ASSERT_TRUE(app->Detached().manager);
  EXPECT_TRUE(app->Detached().manager->windows.empty());
  ASSERT_TRUE(app->desktopState.runtimes);
  EXPECT_TRUE(app->desktopState.runtimes->empty());
  EXPECT_TRUE(app->Attention().AppActive());
  EXPECT_EQ(app->desktopState.mode, "manual");
  EXPECT_EQ(app->desktopState.systemPromptID, "vexil");
  EXPECT_EQ(app->desktopState.lastProfile.Mode, "manual");
  EXPECT_EQ(app->desktopState.lastProfile.ReasoningEffort, "medium");
  EXPECT_EQ(app->desktopState.lastProfile.LaunchConfig.Location, "local");
  // The defaults above come from construction alone; this flag turns true only through a load.
  EXPECT_FALSE(app->desktopState.loaded);
  EXPECT_FALSE(app->Window().IsQuitting());
  EXPECT_EQ(app->apiBaseURLOverride, "http://127.0.0.1:1");
  EXPECT_EQ(app->apiToken.size(), 64u);
  // The token belongs to one App object: a second one in the same process gets a different value.
  EXPECT_NE(NewApp({})->apiToken, app->apiToken);
}

// The last component of "/" is empty, so a name taken from it would be blank; the whole path
// serves as the name instead.
TEST_F(StateLoadFixture, RootWorkingFolderIsNamedSlash) {
  fs::current_path("/");
  // The comma expression creates the folder before the file is opened. An empty workspaces.json
  // must not fail the load, and the working folder still becomes the one workspace.
  WriteAll((fs::create_directories(data_), data_ / "workspaces.json"), "");
  auto app = NewApp({});
  ASSERT_TRUE(app->desktopState.ensureLoaded().has_value());
  std::shared_lock lock(app->desktopState.mu);
  ASSERT_EQ(app->desktopState.workspaces.size(), 1u);
  EXPECT_EQ(app->desktopState.workspaces[0].Name, "/");
  EXPECT_EQ(app->desktopState.workspaces[0].Path, "/");
}

TEST_F(StateLoadFixture, StartupModelReachesProfileAndRunnerButNotTheFile) {
  fs::create_directories(data_);
  WriteAll(data_ / "settings.json", R"({"settings": {"model": "saved-model"}})");
  // The flag is trimmed, so "  flag-model  " is kept as "flag-model"; the null option beside it is
  // skipped.
  auto app = NewApp({WithStartupModel("  flag-model  "), nullptr});
  EXPECT_EQ(app->desktopState.startupModel, "flag-model");
  ASSERT_TRUE(app->desktopState.ensureLoaded().has_value());
  EXPECT_NE(ReadAll(data_ / "settings.json").find("\"model\": \"saved-model\""), std::string::npos);
  // Nor does another process launched with the flag write it.
  EXPECT_EQ(testing::Sh("'" + std::string(VORLAN_DESKTOP_STATE_CHILD) + "' ' child-model '").out, "loaded\n");
  EXPECT_EQ(ReadAll(data_ / "settings.json").find("child-model"), std::string::npos);
  // Exclusive, because the steps below change the state and then call a method that expects the
  // lock to be held.
  std::unique_lock lock(app->desktopState.mu);
  EXPECT_EQ(app->desktopState.lastProfile.Model, "flag-model");
  EXPECT_EQ(app->desktopState.model, "flag-model");
  EXPECT_EQ(app->desktopState.settings.Model, "saved-model");
  // With a live runtime for the active thread the override reaches its
  // profile and its runner too.
  auto runner = std::make_shared<RecordingRunner>();
  auto rt = std::make_shared<threadRuntime>();
  rt->threadID = "desktop_abc";
  rt->runner = runner;
  // Differs from the flag, so the check after the call proves that the override replaced it.
  rt->profile.Model = "other";
  app->desktopState.activeThreadID = "desktop_abc";
  (*app->desktopState.runtimes)["desktop_abc"] = rt;
  app->desktopState.applyStartupModelOverrideLocked();
  EXPECT_EQ(rt->profile.Model, "flag-model");
  // Exactly one entry: the runner is told the model once.
  EXPECT_EQ(runner->Models(), std::vector<std::string>{"flag-model"});
  EXPECT_EQ(app->desktopState.runner, runner);
  EXPECT_EQ(app->desktopState.model, "flag-model");
}

TEST_F(StateLoadFixture, DamagedFileIsSetAsideAndActiveWorkspaceRepaired) {
  fs::create_directories(data_);
  const std::string truncated = R"({"version": 1, "active_workspace_id": "ws_x", "workspaces": [{"id": "ws_)";
  WriteAll(data_ / "workspaces.json", truncated);
  // Valid JSON with text where a number belongs. It counts as damaged just like the cut-off
  // workspaces file, so both kinds of damage are covered.
  WriteAll(data_ / "settings.json", R"({"settings": {"terminal_font_size": "nine"}})");
  auto app = NewApp({});
  ASSERT_TRUE(app->desktopState.ensureLoaded().has_value());
  int damaged = 0;
  for (const auto& e : fs::directory_iterator(data_)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("workspaces.json.damaged-")) {
      ++damaged;
      // The set-aside copy holds the original bytes, so nothing the user had is lost.
      EXPECT_EQ(ReadAll(e.path()), truncated);
    }
    if (name.starts_with("settings.json.damaged-")) ++damaged;
  }
  EXPECT_EQ(damaged, 2);
  std::shared_lock lock(app->desktopState.mu);
  ASSERT_EQ(app->desktopState.workspaces.size(), 1u);
  // The id "ws_x" went with the damaged file; the active id must name the newly made workspace.
  EXPECT_EQ(app->desktopState.activeWorkspaceID, app->desktopState.workspaces[0].ID);
}

TEST_F(StateLoadFixture, UnreadableFileFailsTheLoadAndWritesNothing) {
  // A folder at the file's name exists but cannot be read as a file. Unlike damaged content, this
  // is an error to report and not something to set aside.
  fs::create_directories(data_ / "settings.json");
  auto app = NewApp({});
  auto res = app->desktopState.ensureLoaded();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Message().starts_with("read " + (data_ / "settings.json").string()))
      << res.error().Message();
  // The failure must leave no half-saved state: the other file is not written either.
  EXPECT_FALSE(fs::exists(data_ / "workspaces.json"));
  {
    std::shared_lock lock(app->desktopState.mu);
    // Staying false is what lets the next call try again.
    EXPECT_FALSE(app->desktopState.loaded);
  }
  fs::remove(data_ / "settings.json");
  EXPECT_TRUE(app->desktopState.ensureLoaded().has_value());  // the next call retries
}

TEST_F(StateLoadFixture, MissingWorkspaceFolderStaysListedAsUnavailable) {
  fs::create_directories(data_);
  fs::create_directories(base_ / "kept");
  std::string gone = (base_ / "gone").string();
  // The first folder does not exist. The second path ends in a slash and its entry lacks
  // last_used_unix, so the load must also clean paths and accept a missing field.
  WriteAll(data_ / "workspaces.json",
           R"({"version":1,"active_workspace_id":"ws_t","active_thread_id":"desktop_t","workspaces":[)"
           R"({"id":"ws_g","name":"g","path":")" + gone + R"(","created_unix":5,"last_used_unix":9},)"
           R"({"id":"ws_k","name":"k","path":")" + (base_ / "kept").string() + R"(/","created_unix":5}]})");
  auto app = NewApp({});
  ASSERT_TRUE(app->desktopState.ensureLoaded().has_value());
  {
    std::shared_lock lock(app->desktopState.mu);
    ASSERT_EQ(app->desktopState.workspaces.size(), 2u);
    EXPECT_TRUE(app->desktopState.workspaces[0].Unavailable);
    EXPECT_EQ(app->desktopState.workspaces[1].Path, (base_ / "kept").string());
    // "ws_t" names no workspace: the first becomes active, the thread clears.
    EXPECT_EQ(app->desktopState.activeWorkspaceID, "ws_g");
    EXPECT_EQ(app->desktopState.activeThreadID, "");
  }
  std::string written = ReadAll(data_ / "workspaces.json");
  EXPECT_NE(written.find(gone), std::string::npos);
  // Unavailability is kept in memory only; the file keeps the path.
  EXPECT_EQ(written.find("unavailable"), std::string::npos);
}

// One row of the table below. The setup changes a new App, and the launch configuration in want is
// not compared, since the rows share one expected value.
struct ProfileCase {
  const char* name;
  std::function<void(App&)> setup;
  threadProfile want;  // Mode, Model, ReasoningEffort, SystemPromptID, ExperienceMode
};

TEST(DefaultProfile, EachFieldComesFromItsSource) {
  auto p = [](std::string mode, std::string model, std::string effort, std::string prompt, std::string exp) {
    threadProfile t;
    t.Mode = mode;
    t.Model = model;
    t.ReasoningEffort = effort;
    t.SystemPromptID = prompt;
    t.ExperienceMode = exp;
    return t;
  };
  const std::vector<ProfileCase> cases = {
      {"app values first",
       [](App& a) {
         a.desktopState.mode = "auto";
         a.desktopState.lastProfile.Model = " m ";
         a.desktopState.lastProfile.ReasoningEffort = "high";
         a.desktopState.lastProfile.SystemPromptID = " p ";
         a.desktopState.settings.ExperienceMode = "workflow";
       },
       p("auto", "m", "high", "p", "workflow")},
      {"settings fall-backs",
       [](App& a) {
         // A blank mode falls to the settings, where "Plan" becomes "plan". With the last profile
         // emptied, effort and prompt come from the settings too, while a blank experience mode in
         // the settings falls to the last profile.
         a.desktopState.mode = "";
         a.desktopState.settings.Mode = "Plan";
         a.desktopState.lastProfile = {};
         a.desktopState.settings.ReasoningEffort = "LOW";
         a.desktopState.settings.SystemPromptID = " s ";
         a.desktopState.settings.ExperienceMode = "";
         a.desktopState.lastProfile.ExperienceMode = "Workflow";
       },
       p("plan", "", "low", "s", "workflow")},
      {"built-in fall-backs",
       [](App& a) {
         a.desktopState.mode = "";
         // An unknown value such as "bad" is treated like a missing one and gives way to the
         // built-in default.
         a.desktopState.settings.Mode = "bad";
         a.desktopState.lastProfile = {};
         a.desktopState.settings.ReasoningEffort = "bad";
         a.desktopState.settings.SystemPromptID = "";
         a.desktopState.settings.ExperienceMode = "bad";
       },
       p("manual", "", "medium", "vexil", "developer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = NewApp({});
    app->desktopState.pendingLaunchConfig = {" WORKTREE ", "main", "b", "env"};
    c.setup(*app);
    std::shared_lock lock(app->desktopState.mu);
    threadProfile got = app->desktopState.defaultProfileLocked();
    EXPECT_EQ(got.Mode, c.want.Mode);
    EXPECT_EQ(got.Model, c.want.Model);
    EXPECT_EQ(got.ReasoningEffort, c.want.ReasoningEffort);
    EXPECT_EQ(got.SystemPromptID, c.want.SystemPromptID);
    EXPECT_EQ(got.ExperienceMode, c.want.ExperienceMode);
    // " WORKTREE " is trimmed and lowercased, and the last field, "env", is dropped for a
    // worktree. The remote configuration in the next test keeps its own.
    EXPECT_EQ(got.LaunchConfig, (DesktopLaunchConfig{"worktree", "main", "b", ""}));
  }
}

TEST(SyncActiveRuntime, RuntimeFieldsWithBlankFallbacksAndNoRuntimeBranches) {
  auto app = NewApp({});
  std::unique_lock lock(app->desktopState.mu);
  app->desktopState.workspaces = {{"ws_1", "one", " /one ", 1, 1, false, false}};
  app->desktopState.activeWorkspaceID = "ws_1";
  app->desktopState.lastProfile.Model = "default-model";
  app->desktopState.lastProfile.SystemPromptID = "default-prompt";
  app->desktopState.mode = "swarm";
  auto runner = std::make_shared<RecordingRunner>();
  auto rt = std::make_shared<threadRuntime>();
  rt->runner = runner;
  rt->workspacePath = " /wt ";
  rt->profile.Mode = " ";
  rt->profile.Model = "";
  rt->profile.SystemPromptID = " rt-prompt ";
  rt->profile.ReasoningEffort = "xhigh";
  rt->profile.LaunchConfig = {"Remote", "", " b ", "e"};
  (*app->desktopState.runtimes)["t1"] = rt;
  app->desktopState.activeThreadID = "t1";
  app->desktopState.syncActiveRuntimeLocked();
  EXPECT_EQ(app->desktopState.runner, runner);
  // The runtime's own folder, trimmed, wins over the active workspace's "/one".
  EXPECT_EQ(app->desktopState.root, "/wt");
  EXPECT_EQ(app->desktopState.mode, "swarm");            // blank mode: the default profile's
  EXPECT_EQ(app->desktopState.model, "default-model");   // blank model: the default profile's
  EXPECT_EQ(app->desktopState.systemPromptID, "rt-prompt");
  // Syncing also copies the runtime's effort into the settings.
  EXPECT_EQ(app->desktopState.settings.ReasoningEffort, "xhigh");
  EXPECT_EQ(app->desktopState.pendingLaunchConfig, (DesktopLaunchConfig{"remote", "", "b", "e"}));

  rt->profile.Model = " rt-model ";
  rt->profile.SystemPromptID = "";
  app->desktopState.syncActiveRuntimeLocked();
  EXPECT_EQ(app->desktopState.model, "rt-model");
  // The blank prompt falls back to the last profile, not to the "rt-prompt" that the first sync
  // left in the state.
  EXPECT_EQ(app->desktopState.systemPromptID, "default-prompt");

  // The thread loses its runtime: the active workspace's folder and the
  // default profile take over.
  app->desktopState.runtimes->erase("t1");
  app->desktopState.syncActiveRuntimeLocked();
  EXPECT_EQ(app->desktopState.runner, nullptr);
  EXPECT_EQ(app->desktopState.root, "/one");
  EXPECT_EQ(app->desktopState.model, "default-model");
  // No active workspace at all.
  app->desktopState.activeWorkspaceID = "ws_none";
  app->desktopState.syncActiveRuntimeLocked();
  // An active id that matches no workspace gives an empty root, not the folder synced before.
  EXPECT_EQ(app->desktopState.root, "");
}

}  // namespace
}  // namespace vorlan::desktop::app

namespace vorlan::desktop::app {
namespace {

TEST_F(StateLoadFixture, ConcurrentFirstCallsLoadOnce) {
  auto app = NewApp({});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (app->desktopState.ensureLoaded()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  std::shared_lock lock(app->desktopState.mu);
  // Eight successful calls must share one load; a second one running alongside could add the
  // working folder again.
  EXPECT_EQ(app->desktopState.workspaces.size(), 1u);
}

// With the working folder left out, a first start has no project until the
// user opens one; everything that reads the state still works.
TEST_F(StateLoadFixture, WithoutTheWorkingFolderAFirstLoadHasNoWorkspace) {
  auto app = NewApp({});
  // Must be set before the load, which is when the working folder would be added.
  app->desktopState.addWorkingFolderOnFirstLoad = false;
  ASSERT_TRUE(app->desktopState.ensureLoaded().has_value());
  {
    std::shared_lock lock(app->desktopState.mu);
    EXPECT_TRUE(app->desktopState.workspaces.empty());
    EXPECT_EQ(app->desktopState.activeWorkspaceID, "");
  }
  auto saved = base::Json::parse(ReadAll(data_ / "workspaces.json"));
  // An empty list is saved as null, not as [], so the loader must accept null; the second App
  // below reads it back.
  EXPECT_TRUE(saved["workspaces"].is_null()) << saved.dump();
  auto listed = app->Workspaces().ListWorkspaces();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  auto boot = app->Boot().Bootstrap();
  ASSERT_TRUE(boot.has_value()) << boot.error().Message();
  EXPECT_EQ(boot->ActiveWorkspaceID, "");
  // A later start with a saved empty list stays empty too.
  auto next = NewApp({});
  next->desktopState.addWorkingFolderOnFirstLoad = false;
  ASSERT_TRUE(next->desktopState.ensureLoaded().has_value());
  std::shared_lock lock(next->desktopState.mu);
  EXPECT_TRUE(next->desktopState.workspaces.empty());
}

}  // namespace
}  // namespace vorlan::desktop::app
