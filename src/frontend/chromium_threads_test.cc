// The thread list, a thread's window of its own, the changes view and the
// command palette in Debian's chromium (testdata/scenarios_threads.mjs),
// against the real application: three saved threads written by the
// session store's own engine, two of one title, in a real git workspace.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "desktop/app/app.h"
#include "desktop/app/saved_session_test_support.h"
#include "frontend/chromium_fixture_test_support.h"
#include "frontend/testhost/test_host.h"
#include "testing/http_server.h"

namespace vorlan::frontend::threadstest {
namespace {

namespace fs = std::filesystem;

using chromiumtest::Spit;

// The ids scenarios_threads.mjs knows them by.
constexpr const char* kOlder = "desktop_fixbuild0001";
constexpr const char* kNewer = "desktop_fixbuild0002";
constexpr const char* kDocs = "desktop_writedocs003";

// Three saved threads of the fixture's workspace; the program adds no
// other project, as the real one does not.
class ThreadsChromium : public chromiumtest::FrontendChromium {
 protected:
  void SetUp() override {
    FrontendChromium::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // No model is asked for anything here.
    Save("VORLAN_DESKTOP_INFERENCE", "http://127.0.0.1:9");
    Spit(home_ / ".vorlan/config.toml", "[api]\nbase_url = \"" + account_.url() + "\"\n");
    prepare_ = [](desktop::app::App& app) { app.desktopState.addWorkingFolderOnFirstLoad = false; };

    // Three saved threads, an hour apart, two of one title; the newer of
    // those two holds a word, far into its message, that no title has.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Each run ends (90 s after its start) a whole number of hours ago.
    auto at = [&](int hours_ago) { return base::TimePoint(now - std::chrono::hours(hours_ago) - std::chrono::seconds(90)); };
    folders_[kOlder] = desktop::app::SaveSession(kOlder, workspace_.string(), "Fix the build", "the linker fails on main", at(3));
    // Its own run settings, none of them the desktop's defaults.
    ASSERT_TRUE(telemetry::sessionpersist::UpdateMetadata(folders_[kOlder], [](auto& m, const auto*) {
      m.Mode = "auto";
      m.ReasoningLevel = "high";
    }));
    folders_[kNewer] = desktop::app::SaveSession(
        kNewer, workspace_.string(), "Fix the build",
        "cmake cannot find fmt when the build folder is configured from scratch on a clean machine with nothing "
        "cached from before, and then it says xylophone in the middle of its long complaint about packages",
        at(2));
    folders_[kDocs] = desktop::app::SaveSession(kDocs, workspace_.string(), "Write docs", "explain the parser", at(1));
  }

  // The bound operations the page called, by name, with their arguments.
  std::vector<std::string> BoundCalls(const std::string& name) { return Dumped(Bodies("/__vorlan/call/" + name)); }
  std::vector<std::string> RouteBodies(const std::string& path) { return Dumped(Bodies(path)); }
  static std::vector<std::string> Dumped(const std::vector<base::Json>& list) {
    std::vector<std::string> out;
    for (const auto& j : list) out.push_back(j.dump());
    return out;
  }

  std::map<std::string, std::string> folders_;
};

std::vector<std::string> Strings(const base::Json& list, const char* key = nullptr) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(key ? v.value(key, "") : v.get<std::string>());
  return out;
}

TEST_F(ThreadsChromium, TheListSearchRenameDeleteARunsDotANoticeAndTheThreadsOwnWindow) {
  StartProgram();
  base::Json r = Drive("threads");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  // Newest first; the two of one title read apart by when they ran.
  EXPECT_EQ(Strings(r["rows"], "id"), (std::vector<std::string>{kDocs, kNewer, kOlder})) << r.dump(2);
  EXPECT_EQ(Strings(r["rows"], "title"), (std::vector<std::string>{"Write docs", "Fix the build", "Fix the build"}));
  EXPECT_EQ(Strings(r["rows"], "meta"),
            (std::vector<std::string>{"1 h ago · fixture", "2 h ago · fixture", "3 h ago · fixture"}))
      << r.dump(2);

  // A word only in a message: the thread, with the text around the match.
  ASSERT_EQ(r["messageHit"].size(), 1u) << r.dump(2);
  EXPECT_EQ(r["messageHit"][0]["id"], kNewer);
  const std::string snippet = r["messageHit"][0].value("snippet", "");
  EXPECT_TRUE(snippet.starts_with("…")) << snippet;
  EXPECT_NE(snippet.find("it says xylophone in the middle"), std::string::npos) << snippet;
  EXPECT_EQ(r["messageHit"][0]["marks"], base::Json::array({"xylophone"}));
  EXPECT_EQ(Strings(r["titleHits"], "id"), (std::vector<std::string>{kNewer, kOlder})) << r.dump(2);
  EXPECT_EQ(r["titleHits"][0]["marks"], base::Json::array({"Fix the"}));
  EXPECT_EQ(r["noMatch"], "No thread matches “nothing-has-this”.");
  EXPECT_EQ(BoundCalls("SearchThreads").back(), R"(["nothing-has-this","__all__"])");

  // The notice's thread is open and current.
  EXPECT_EQ(r["afterNotice"], base::Json::parse(R"({"title": "Write docs", "user": ["explain the parser"], "current": "true"})"))
      << r.dump(2);

  // Rename: the application's refusal of a blank title, shown; Escape
  // keeps the old one and gives the row back its focus; the trimmed new
  // title is stored.
  EXPECT_EQ(r["emptyRename"], "title cannot be empty");
  EXPECT_EQ(r["afterEscape"], base::Json::parse(std::string(R"({"title": "Write docs", "focused": ")") + kDocs + "\"}"));
  EXPECT_EQ(r["renamed"], base::Json::parse(R"({"row": "Write the docs", "head": "Write the docs"})")) << r.dump(2);
  auto listed = program_->app->Threads().ListThreads("__all__", 50, 0);
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, std::string> titles;
  for (const auto& t : *listed) titles[t.SessionID] = t.Title;
  EXPECT_EQ(titles[kDocs], "Write the docs");

  // Delete: the question names the thread and starts on Cancel; the
  // cancelled one stays; only the confirmed one is deleted, on disk too.
  EXPECT_EQ(r["deleteQuestion"], "Delete “Fix the build” in fixture? Its conversation is removed from this computer.");
  EXPECT_EQ(r["deleteFocus"], "cancel-delete");
  EXPECT_EQ(r["afterCancel"], base::Json::array({kDocs, kNewer, kOlder}));
  EXPECT_EQ(r["deleteError"], base::Json::array());
  EXPECT_EQ(r["afterDelete"], base::Json::array({kDocs, kOlder}));
  EXPECT_EQ(BoundCalls("DeleteThread"), (std::vector<std::string>{std::string("[\"") + kNewer + "\"]"}));
  EXPECT_FALSE(fs::exists(folders_[kNewer])) << folders_[kNewer];
  EXPECT_TRUE(fs::exists(folders_[kOlder]));
  EXPECT_EQ(titles.count(kNewer), 0u);

  EXPECT_EQ(r["staleNotice"], base::Json::array({std::string("session not found: ") + kNewer})) << r.dump(2);
  EXPECT_NE(r["runningRow"].value("cls", "").find("running"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["runningRow"]["desc"], "running");

  // Detaching needs the window shell, which the test host has not.
  EXPECT_EQ(r["detachError"], "desktop runtime unavailable");
  EXPECT_EQ(BoundCalls("DetachThread"), (std::vector<std::string>{std::string("[\"") + kOlder + "\",0,0,\"system\"]"}));
  // While out, the main window shows no second conversation or prompt box.
  EXPECT_EQ(r["detached"]["prompt"], 0);
  EXPECT_EQ(r["detached"]["run"], 0);
  EXPECT_TRUE(r["detached"].value("meta", "").ends_with(" · in its own window")) << r.dump(2);
  EXPECT_EQ(r["reattached"], base::Json::parse(R"({"user": ["the linker fails on main"], "here": 0})")) << r.dump(2);

  // The thread's own page: its conversation and prompt box only, in the
  // theme it was opened with; going back asks the application.
  EXPECT_EQ(r["ownWindow"], base::Json::parse(R"({"title": "Fix the build", "user": ["the linker fails on main"], "sidebar": 0,
                                                  "statusBar": 0, "prompt": 1, "focused": "prompt", "dark": true})"))
      << r.dump(2);
  EXPECT_EQ(r["ownError"], base::Json::array());
  EXPECT_EQ(r["ownViolations"], base::Json::array());
  // A thread's window, which has no terminal panel, never fetches the emulator.
  EXPECT_EQ(r["ownEmulatorFetched"], false) << r.dump(2);
  EXPECT_EQ(BoundCalls("ReattachThread"), (std::vector<std::string>{std::string("[\"") + kOlder + "\"]"}));
  EXPECT_EQ(BoundCalls("CancelRunForThread"), (std::vector<std::string>{std::string("[\"") + kOlder + "\"]"}));
  EXPECT_EQ(RouteBodies("/api/CancelRun"), std::vector<std::string>{});
  const std::string older = std::string("\"") + kOlder + "\"";
  EXPECT_EQ(BoundCalls("GetCheckpointDiffForThread"), (std::vector<std::string>{"[" + older + ",\"cp_own\"]"}));
  EXPECT_EQ(BoundCalls("UndoCheckpointForThread"), (std::vector<std::string>{"[" + older + ",\"cp_own\"]"}));
  // The thread's own run settings, shown and changed by name.
  EXPECT_EQ(r["ownSettings"], base::Json::parse(R"({"model": "gpt-test", "mode": "auto", "effort": "high"})")) << r.dump(2);
  EXPECT_EQ(BoundCalls("SetModeForThread"), (std::vector<std::string>{"[" + older + ",\"plan\"]"}));
  EXPECT_EQ(BoundCalls("SetReasoningEffortForThread"), (std::vector<std::string>{"[" + older + ",\"low\"]"}));
  EXPECT_EQ(BoundCalls("SetModelForThread"),
            (std::vector<std::string>{"[" + older + "," + base::Json(r["ownModelPicked"]).dump() + "]"}));
  // Both windows read the plan switches of the thread each shows, by name.
  for (const char* getter : {"GetMultiPlanEnabledForThread", "GetAutoAcceptPlansForThread"}) {
    const auto calls = BoundCalls(getter);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "[" + older + "]"), calls.end()) << getter;
    for (const auto& c : calls) {
      EXPECT_TRUE(c == "[" + older + "]" || c == "[\"" + std::string(kDocs) + "\"]" || c == "[\"" + std::string(kNewer) + "\"]")
          << getter << " " << c;
    }
  }
  // The main window was on another thread all the while; nothing reached
  // its thread.
  for (const char* main_form : {"/api/UndoCheckpoint", "/api/SetMode", "/api/SetModel", "/api/SetReasoningEffort", "/api/CancelRun"}) {
    EXPECT_EQ(RouteBodies(main_form), std::vector<std::string>{}) << main_form;
  }
  // It read the thread without opening it: the last thread opened is
  // the one the main window opened.
  EXPECT_EQ(program_->app->Boot().State().ActiveThreadID, kDocs);
}

// A thread owns its state, whichever window shows it: one set of run
// settings, answers and prompts that name it, its own draft, and the
// palette's plan switches are the prompt box's.
TEST_F(ThreadsChromium, AThreadOwnsItsSettingsAnswersPromptsAndDraftInEveryWindow) {
  StartProgram();
  base::Json r = Drive("threadState");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  const std::string older = kOlder;
  // The thread's own settings (its metadata's), the same in both windows.
  EXPECT_EQ(r["mainSettings"]["mode"], "auto") << r.dump(2);
  EXPECT_EQ(r["mainSettings"]["effort"], "high");
  EXPECT_EQ(r["mainSettings"], r["ownSettings"]) << r.dump(2);
  // What its window set is what the main window shows for it.
  base::Json changed = r["ownSettings"];
  changed["mode"] = "plan";
  EXPECT_EQ(r["mainAfterOwn"], changed) << r.dump(2);
  // Its window's answer named it, and no answer went by the routes that
  // act on the application's open thread.
  EXPECT_EQ(BoundCalls("SendToolConfirmationForThread"), (std::vector<std::string>{"[\"" + older + "\",true,\"own_q1\"]"}));
  EXPECT_EQ(RouteBodies("/api/SendToolConfirmation"), std::vector<std::string>{});
  // Its window's prompt named it and left the main window's thread open.
  std::vector<std::string> sent_to;
  for (const auto& b : Bodies("/api/SendPrompt")) sent_to.push_back(b.value("threadID", "") + ": " + b.value("prompt", ""));
  ASSERT_EQ(sent_to.size(), 2u) << ::testing::PrintToString(sent_to);
  EXPECT_EQ(sent_to[0], older + ": sent from its own window");
  EXPECT_EQ(r["afterOwnSend"], base::Json::parse(R"({"active": ")" + std::string(kDocs) +
                                                 R"(", "mainTitle": "Write docs", "mainUser": ["explain the parser"]})"))
      << r.dump(2);
  // Each thread's draft came back with it, and only with it.
  EXPECT_EQ(r["drafts"], base::Json::parse(R"({"docsOnOpen": "", "olderBack": "half a thought for the build",
                                              "docsBack": "notes for the docs"})"))
      << r.dump(2);
  // The palette turned the box's switches, and the prompt sent them.
  EXPECT_EQ(r["switches"]["multiPlan"], true) << r.dump(2);
  EXPECT_EQ(r["switches"]["autoAccept"], true);
  EXPECT_EQ(r["switchesAfterSend"], base::Json::parse(R"({"multiPlan": true, "autoAccept": true})"));
  const base::Json last = Bodies("/api/SendPrompt").back();
  EXPECT_EQ(last["threadID"], older);
  EXPECT_EQ(last["launchSettings"]["multi_plan_enabled"], true) << last.dump(2);
  EXPECT_EQ(last["launchSettings"]["auto_approve_plan"], true);
  EXPECT_EQ(last["launchSettings"]["mode"], "plan");
}

// A thread whose metadata names no model runs with the configured one: its
// own window shows that model, not a blank, with the mode and effort the
// main window shows for it, and its prompt sends them.
TEST_F(ThreadsChromium, AThreadThatNamesNoModelShowsAndSendsTheSameSettingsInBothWindows) {
  ASSERT_TRUE(telemetry::sessionpersist::UpdateMetadata(folders_[kNewer], [](auto& m, const auto*) { m.Model = ""; }));
  StartProgram();
  base::Json r = Drive("unnamedModel");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  // config.toml names none: the built-in model.
  EXPECT_EQ(r["main"], base::Json::parse(R"({"shown": "GPT 5.4\u25be", "model": "gpt-5.4", "mode": "manual", "effort": "medium"})"))
      << r.dump(2);
  EXPECT_EQ(r["own"], r["main"]) << r.dump(2);
  const std::vector<base::Json> sent = Bodies("/api/SendPrompt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["threadID"], kNewer) << sent[0].dump(2);
  EXPECT_EQ(sent[0]["launchSettings"]["model"], "gpt-5.4") << sent[0].dump(2);
  EXPECT_EQ(sent[0]["launchSettings"]["mode"], r["main"]["mode"]);
  EXPECT_EQ(sent[0]["launchSettings"]["reasoning_effort"], r["main"]["effort"]);
}

// A new thread names the model, mode and effort its first prompt runs
// with: the model the application runs a thread without a choice of its
// own, not a blank; after a thread of other settings was open, the
// settings the application now holds, which the prompt sends.
TEST_F(ThreadsChromium, ANewThreadShowsTheRunSettingsItsFirstPromptRunsWith) {
  StartProgram();
  base::Json r = Drive("newThreadSettings");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  // At start, the configured model (config.toml names none: the built-in
  // one) in force with the desktop's mode and effort.
  const base::Json boot = base::Json::parse(R"({
    "picker": {"model": "GPT 5.4\u25be", "value": "gpt-5.4", "mode": "manual", "effort": "medium"},
    "bar": {"model": "GPT 5.4", "mode": "manual", "effort": "effort: medium"}})");
  EXPECT_EQ(r["boot"], boot) << r.dump(2);
  // A new thread runs with the same.
  EXPECT_EQ(r["fresh"], boot) << r.dump(2);
  // After the older thread (auto, high, its own model) was open, a new
  // thread shows what the application now holds, which its prompt sends.
  EXPECT_EQ(r["freshAfterOlder"], r["older"]) << r.dump(2);
  EXPECT_EQ(r["older"]["bar"]["mode"], "auto");
  const std::vector<base::Json> sent = Bodies("/api/SendPrompt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["threadID"], "") << sent[0].dump(2);
  EXPECT_EQ(sent[0]["launchSettings"]["model"], r["older"]["picker"]["value"]) << sent[0].dump(2);
  EXPECT_EQ(sent[0]["launchSettings"]["mode"], "auto");
  EXPECT_EQ(sent[0]["launchSettings"]["reasoning_effort"], "high");
}

TEST_F(ThreadsChromium, ThePaletteFiltersRunsCommandsOpensAThreadAndSaysWhenACommandFails) {
  StartProgram();
  base::Json r = Drive("palette");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  const base::Json& o = r["opened"];
  EXPECT_EQ(o["focused"], "palette-input");
  // The application's entries in its order: the fixed ones, the models,
  // the recent threads of the project, each group under its heading.
  const std::vector<std::string> ids = Strings(o["ids"]);
  ASSERT_GT(ids.size(), 31u) << o.dump(2);
  const std::vector<std::string> fixed(ids.begin(), ids.begin() + 30);
  EXPECT_EQ(fixed.front(), "nav-home");
  EXPECT_EQ(fixed.back(), "composer-upload-image");
  for (size_t i = 30; i + 3 < ids.size(); ++i) EXPECT_TRUE(ids[i].starts_with("model-")) << ids[i];
  EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()),
            (std::vector<std::string>{std::string("thread-") + kDocs, std::string("thread-") + kNewer,
                                      std::string("thread-") + kOlder}));
  EXPECT_EQ(o["recent"], base::Json::parse(R"(["Write docs", "Fix the build", "Fix the build"])"));
  std::vector<std::string> headings = Strings(o["headings"]);
  EXPECT_EQ(headings, (std::vector<std::string>{"Navigation", "Mode", "Reasoning", "Tools", "Appearance", "Composer", "Model",
                                                "Recent Threads"}))
      << o.dump(2);
  std::set<std::string> active;
  for (const auto& a : o["active"]) active.insert(a.get<std::string>());
  EXPECT_TRUE(active.count("mode-manual") && active.count("reasoning-medium")) << o.dump(2);

  // Letters of "Effort: high" in order; Enter runs it in the
  // application, and the status bar shows the effort now in force.
  EXPECT_EQ(r["filtered"][0], "reasoning-high") << r.dump(2);
  EXPECT_EQ(r["activeDescendant"], "cmd-reasoning-high");
  EXPECT_EQ(r["afterEffort"], base::Json::parse(R"({"status": "Effort set to high", "focused": "prompt"})")) << r.dump(2);
  EXPECT_EQ(r["openedThread"]["title"], "Write docs");
  EXPECT_EQ(r["openedThread"]["user"], base::Json::array({"explain the parser"}));
  // The thread shown is the answer; the status line names no session id.
  EXPECT_EQ(r["openedThread"]["status"], "");
  EXPECT_EQ(r["noMatch"], "No command matches “nothing is called this”.");
  // A command that cannot act now (Compact with no thread) keeps the
  // palette open with the application's reason, and nothing is run.
  EXPECT_EQ(r["failed"], base::Json::parse(R"({"error": "No active thread", "stillOpen": 1, "focused": "palette-input"})"))
      << r.dump(2);
  EXPECT_EQ(RouteBodies("/api/ExecuteDesktopCommand"),
            (std::vector<std::string>{R"({"args":"","id":"reasoning-high"})",
                                      std::string(R"({"args":")") + kDocs + R"(","id":"thread-)" + kDocs + "\"}",
                                      R"({"args":"","id":"theme-dark"})"}));
  EXPECT_EQ(RouteBodies("/api/SetThemeMode"), (std::vector<std::string>{R"({"mode":"dark"})"}));
}

TEST_F(ThreadsChromium, TheChangesViewListsEachFileWithItsDiff) {
  Spit(workspace_ / "notes.txt", "omega <b>x</b>\n");
  Spit(workspace_ / "added.txt", "one\ntwo\nthree\n");
  StartProgram();
  base::Json r = Drive("taskDiff");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["files"], base::Json::parse(R"([
      {"change": "M", "path": "notes.txt", "counts": "+1 −1", "lines": ["del -alpha", "add +omega <b>x</b>"]},
      {"change": "A", "path": "added.txt", "counts": "+3 −0", "lines": ["add +one", "add +two", "add +three"]}])"))
      << r.dump(2);
  EXPECT_EQ(r["totals"], "2 files · +4 −1");
  EXPECT_EQ(r["markup"], 0);
  EXPECT_EQ(r["focusAfter"], "prompt");
  EXPECT_EQ(BoundCalls("GetTaskDiffForThread"), (std::vector<std::string>{R"([""])"}));
}

TEST_F(ThreadsChromium, TheChangesViewOfAFolderThatIsNoRepositorySaysSo) {
  fs::remove_all(workspace_ / ".git");
  StartProgram();
  base::Json r = Drive("taskDiffError");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_TRUE(r.value("error", "").starts_with("The changes could not be read: git diff --no-color --no-ext-diff HEAD: exit status "))
      << r.dump(2);
}

TEST_F(ThreadsChromium, ThreadsAreSwitchedByKeyboardAlone) {
  StartProgram();
  base::Json r = Drive("threadKeys");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  ASSERT_FALSE(r["tabPath"].empty());
  EXPECT_EQ(r["tabPath"].back(), kDocs) << r.dump(2);
  EXPECT_EQ(r["afterDown"], kNewer);
  EXPECT_EQ(r["first"]["title"], "Fix the build");
  EXPECT_EQ(r["first"]["current"], kNewer);
  EXPECT_EQ(r["first"]["user"].size(), 1u);
  EXPECT_EQ(r["afterUp"], kDocs);
  EXPECT_EQ(r["second"], base::Json::parse(std::string(R"({"title": "Write docs", "current": ")") + kDocs +
                                           R"(", "focused": "prompt"})"))
      << r.dump(2);
}

}  // namespace
}  // namespace vorlan::frontend::threadstest
