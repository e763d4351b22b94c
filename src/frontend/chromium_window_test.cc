// The window around the conversation in Debian's chromium
// (testdata/scenarios_page_window.mjs) against the real application: a
// project removed from its row's menu and from the palette, refused while a
// run goes on in it, and the palette's attachment commands answered by the
// prompt box's picker.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/catalogue.h"
#include "desktop/app/app.h"
#include "frontend/chromium_fixture_test_support.h"
#include "suggestedtasks/suggestedtasks.h"
#include "testing/eventually.h"
#include "testing/one_pixel_png.h"

namespace vorlan::frontend::windowtest {
namespace {

namespace fs = std::filesystem;
using chromiumtest::PickerShell;
using chromiumtest::Spit;
using testhost::EventLog;

class WindowChromium : public chromiumtest::FrontendChromium {
 protected:
  void Start(const std::string& script) {
    make_shell_ = [](std::shared_ptr<EventLog> events) { return std::make_shared<PickerShell>(std::move(events)); };
    // The fixture is the only project, as for a person who opened one; the
    // model's turns are the thread's alone (no suggested tasks are made).
    prepare_ = [](desktop::app::App& app) {
      app.addWorkingFolderOnFirstLoad = false;
      app.Skills().suggestedTasksGenerator = [](const base::Context*, std::string_view, std::shared_ptr<config::Config>,
                                       const suggestedtasks::GenerateOptions&)
          -> base::Result<suggestedtasks::Generation> { return base::Fail("no suggestions in this test"); };
    };
    StartGateway(script);
    StartProgram();
  }
  PickerShell& Picker() { return static_cast<PickerShell&>(*program_->shell); }
};

TEST_F(WindowChromium, AProjectIsRemovedFromItsMenuAndThePaletteButNotWhileARunGoesOn) {
  // The model never answers, however often the engine asks again.
  Start(R"({"turns": [{"fault": "hang"}, {"fault": "hang"}, {"fault": "hang"}, {"fault": "hang"}]})");
  base::Json r = Drive("removeProject");
  // The first removal was the application's refusal; the second went through.
  std::vector<std::string> answers;
  for (const auto& c : program_->host->Calls()) {
    if (c.path == "/api/RemoveWorkspace") answers.push_back(std::to_string(c.status) + " " + c.reply);
  }
  ASSERT_EQ(answers.size(), 2u) << ::testing::PrintToString(answers);
  EXPECT_NE(answers[0].find("cannot remove workspace while agent is running in this workspace"), std::string::npos)
      << answers[0];
  EXPECT_TRUE(answers[1].starts_with("200")) << answers[1];
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["menu"], base::Json::array({"Remove from list…"}));
  // Compaction is offered only with a thread to compact.
  EXPECT_EQ(r["compactWithoutThread"], 0);
  EXPECT_EQ(r["compactWithThread"], 1);
  EXPECT_EQ(r["menuClosed"], 0);
  EXPECT_EQ(r["question"], "Remove “fixture” from the list? Its folder and its threads stay on this computer.");
  EXPECT_EQ(r["questionFocus"], "cancel-remove-project");
  EXPECT_EQ(r["refusal"], "A run is going in this project. Stop it, then remove the project.");
  EXPECT_EQ(r["stillListed"], 1);
  EXPECT_EQ(r["runGoesOn"], true);
  EXPECT_EQ(r["paletteFocus"], "cancel-remove-project");
  EXPECT_EQ(r["status"], "fixture was removed from the list; its folder and threads stay on this computer.");
  EXPECT_EQ(r["title"], "No thread open");
  EXPECT_EQ(r["listed"], 0);
  // The application's list is empty; the folder and the thread's session
  // are still on disk.
  auto projects = program_->app->ListWorkspaces();
  ASSERT_TRUE(projects.has_value());
  EXPECT_TRUE(projects->empty());
  EXPECT_TRUE(fs::exists(workspace_ / "notes.txt"));
  auto threads = program_->app->ListThreads("__all__", 50, 0);
  ASSERT_TRUE(threads.has_value());
  EXPECT_EQ(threads->size(), 1u);
}

TEST_F(WindowChromium, ThePalettesAttachCommandsOpenThePromptBoxsPicker) {
  Spit(workspace_ / "shot.png", vorlan::testing::kOnePixelPNG);
  Start(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  Picker().SetFiles({(workspace_ / "notes.txt").string(), (workspace_ / "shot.png").string()});
  base::Json r = Drive("paletteAttach");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["afterAddFile"], base::Json::array({"notes.txt", "shot.png"})) << r.dump(2);
  EXPECT_EQ(r["focusAfter"], "prompt");
  // The one picked again is not attached twice.
  EXPECT_EQ(r["afterUploadImage"], base::Json::array({"shot.png", "notes.txt"})) << r.dump(2);
  EXPECT_EQ(r["status"].get<std::string>().find("not available"), std::string::npos) << r.dump(2);
  EXPECT_EQ(Picker().Titles().size(), 2u);
  EXPECT_EQ(r["afterLast"], "open-folder");
  EXPECT_EQ(r["beforeFirst"], "open-task-diff");
}

// Every entry of the palette, run from the thread's view and from each
// management page, does what its label says (testdata/scenarios_page_palette.mjs):
// Home and a thread show the conversation whatever page was open, the
// terminal and the attach commands bring the thread's view back with what
// they opened, and Cancel Current Run with nothing running says so and
// stays. The two plan switches are checked with the prompt box they change.
// One case per page it starts from, each with its own program: the walks
// are independent, and one case for all of them took minutes under a
// sanitizer.
class WindowPaletteChromium : public WindowChromium, public ::testing::WithParamInterface<const char*> {};

TEST_P(WindowPaletteChromium, EveryPaletteEntryDoesWhatItSaysFromThePage) {
  const std::string from = GetParam();
  std::string turns;
  for (int i = 0; i < 40; ++i) turns += std::string(i ? "," : "") + R"({"output": [{"type": "message", "text": "Done."}]})";
  Start(R"({"turns": [)" + turns + "]}");
  Picker().SetFiles({(workspace_ / "notes.txt").string()});
  base::Json setup = Drive("paletteSetup");
  ASSERT_TRUE(setup.value("ok", false)) << setup.dump(2);
  base::Json r = Drive("paletteFrom" + from);
  ASSERT_TRUE(r.value("ok", false)) << from << ": " << r.dump(2);
  EXPECT_GE(r["results"].size(), 30u) << from;
  for (const auto& e : r["results"]) EXPECT_TRUE(e.value("ok", false)) << "from " << from << ": " << e.dump();
  EXPECT_EQ(r["uncovered"], base::Json::parse(R"(["tools-multiplan", "tools-auto-approve-plan"])")) << from;
}

INSTANTIATE_TEST_SUITE_P(FromEachPage, WindowPaletteChromium,
                         ::testing::Values("Thread", "Settings", "Mcp", "Skills", "Lsp", "Orchestration", "Environments"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// The sidebar and the status bar tell the open thread: no Jump to latest
// over a short thread (after a long one was scrolled up), no line of an
// earlier action after a run, a row clicked or Ctrl+` pressed on a page
// shows the thread, a first click at a row's end opens it (the row keeps
// its size under the pointer), and the open project is no boxed field.
TEST_F(WindowChromium, TheSidebarAndStatusBarTellTheOpenThread) {
  std::string turns;
  for (int i = 0; i < 20; ++i) turns += std::string(i ? "," : "") + R"({"output": [{"type": "message", "text": "Done."}]})";
  Start(R"({"turns": [)" + turns + "]}");
  base::Json r = Drive("sidebarAndStatus");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["jumpOverShort"], 0) << r.dump(2);
  EXPECT_EQ(r["statusAfterRun"], "") << r.dump(2);
  EXPECT_EQ(r["rowFromPage"], base::Json::parse(R"({"page": "", "users": 1})")) << r.dump(2);
  EXPECT_EQ(r["rowEndClick"], base::Json::parse(R"({"opened": true, "renaming": false, "deleting": false})")) << r.dump(2);
  EXPECT_EQ(r["project"]["border"], "rgba(0, 0, 0, 0)") << r.dump(2);
  EXPECT_EQ(r["project"]["background"], "rgba(0, 0, 0, 0)") << r.dump(2);
}

// The check every scenario's saved states pass, over a page that holds one of
// each fault it looks for and a near miss beside each: only the faults are
// reported.
TEST_F(WindowChromium, TheLayoutCheckFindsEachFaultOfItsFixtureAndNothingElse) {
  Start(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  base::Json r = Drive("layoutFixture");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["found"], base::Json::array({
                            "clipped: button#cut “Cut off” by div#clipper “Cut off”",
                            "overlap: button#first “First” and button#second “Second”",
                            "text overflows its box: “This sentence runs far past its narrow b” in div#spill “This "
                            "sentence runs far past its narrow b”",
                            "text cut short: “A title cut short with no way to read it” in div#short “A title cut short with no way to read it”",
                            "over a title: button#over “Over” and “A heading of some length” in h3#heading “A heading of some length”",
                        }))
      << r["found"].dump(1);
  // Asked about one element, it speaks of that element's inside only.
  EXPECT_EQ(r["foundInside"], base::Json::array({"overlap: button#first “First” and button#second “Second”"}))
      << r["foundInside"].dump(1);
}

// The prompt box's model list at both sizes, and the model it picks written
// into a config.toml kept by hand: its two keys change, no other byte.
TEST_F(WindowChromium, ThePromptBoxsModelListFitsTheWindowAndWritesOnlyTheModelsKeys) {
  Start(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  const std::string kept = "# my own settings\n[api]\nbase_url = \"" + account_.url() +
                           "\"   # the test's account\n\n[inference]\nmax_turns = 30\n";
  Spit(home_ / ".vorlan/config.toml", kept);
  base::Json r = Drive("modelList");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  for (const char* size : {"1024", "1600"}) {
    const auto& l = r["lists"][size];
    EXPECT_EQ(l["opensUp"], true) << size << " " << l.dump();
    EXPECT_EQ(l["inWindow"], true) << size << " " << l.dump();
    EXPECT_GT(l["options"].get<int>(), 10) << l.dump();
  }
  EXPECT_EQ(r["lists"]["1024"]["scrolls"], true) << "more models than the room above";
  // The effort's list is one of the page's own too: every effort, max among
  // them, inside the window at each size.
  for (const char* size : {"1024", "1600"}) {
    const auto& l = r["efforts"][size];
    EXPECT_EQ(l["opensUp"], true) << size << " " << l.dump();
    EXPECT_EQ(l["inWindow"], true) << size << " " << l.dump();
    EXPECT_EQ(l["options"], base::Json::parse(R"(["none", "low", "medium", "high", "xhigh", "max"])")) << l.dump();
  }
  EXPECT_EQ(r["focusAfter"], "run-model");
  const std::string model = r["after"];
  ASSERT_NE(model, r["before"].get<std::string>());
  EXPECT_EQ(chromiumtest::Slurp(home_ / ".vorlan/config.toml"),
            "# my own settings\n[api]\nbase_url = \"" + account_.url() + "\"   # the test's account\n\n[inference]\nmax_turns = 30\n" +
                "model = \"" + model + "\"\nmodel_selection_id = \"" + config::CanonicalModelSelectionID("", model) + "\"\n");
}

TEST_F(WindowChromium, TheFirstStartShowsWhatAPersonCanDoAndNoControlThatCannotAct) {
  Start(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  base::Json r = Drive("firstStart");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["before"], base::Json::parse(R"({"text": "Start hereThe agent works in a project folder: open one, then say what you want done.Open folder…",
                                               "changes": 0, "compact": 0})"))
      << r.dump(2);
  EXPECT_EQ(r["after"]["tasks"], base::Json::parse(R"(["Explain this project", "Find a bug", "Add a test"])"));
  EXPECT_EQ(r["after"]["note"], "Once this project has threads, the model suggests tasks from them, and again only when one changes.");
  EXPECT_EQ(r["after"]["changes"], 1) << "a project's folder has changes to show";
  EXPECT_EQ(r["after"]["compact"], 0) << "no thread to compact";
  EXPECT_TRUE(r["prompt"].get<std::string>().starts_with("Read this project and explain")) << r.dump(2);
  EXPECT_EQ(r["focus"], "prompt");
  // The start asks the model nothing. The example the person chose is a
  // draft in the prompt box, which the ghost-text prediction may ask about
  // once its pause has passed: that is the only request there may be.
  for (const auto& req : gateway_->Log()) {
    EXPECT_NE(req.body.dump().find("Read this project and explain"), std::string::npos)
        << "asked of the model at the first start: " << req.answer << " " << req.body.dump().substr(0, 400);
  }
}

TEST_F(WindowChromium, PagesFitTheWindowAtEachSize) {
  Start(R"({"turns": [{"output": [{"type": "message", "text": "Hello."}]}]})");
  base::Json r = Drive("pagesFit");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  for (const char* w : {"1024", "1100", "1600"}) {
    EXPECT_EQ(r["panel"][w]["coversPrompt"], false) << w << " " << r["panel"].dump();
    EXPECT_GE(r["panel"][w]["promptWidth"].get<int>(), 300) << w;
    for (const auto& b : r["buttons"][w]) {
      EXPECT_EQ(b["whole"], true) << w << " " << b.dump();
      EXPECT_EQ(b["lines"], 1) << w << " " << b.dump();
    }
  }
  EXPECT_EQ(r["env"]["signed-in"]["note"],
            "No cloud project is linked to this project: only its local definitions are shown, and builds wait for a link.");
  EXPECT_EQ(r["env"]["signed-out"]["note"],
            "You are signed out: only this project's local definitions are shown, and builds wait until you sign in.");
  // The empty state is not squeezed into the list's column.
  EXPECT_GE(r["env"]["signed-in"]["emptyWidth1024"].get<int>(), 500) << r["env"].dump();
  EXPECT_GE(r["env"]["signed-in"]["emptyWidth1600"].get<int>(), 600) << r["env"].dump();
}

TEST_F(WindowChromium, F6MovesBetweenTheWindowsPartsAndReachesTheHeaderFromTheThreadList) {
  Start(R"({"turns": [{"output": [{"type": "message", "text": "Hello."}]}]})");
  base::Json r = Drive("regions");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  std::vector<std::string> parts;
  for (const auto& w : r["walk"]) {
    parts.push_back(w["part"]);
    EXPECT_EQ(w["ring"], true) << w.dump();
  }
  // From the prompt box round the window and back to it.
  EXPECT_EQ(parts, (std::vector<std::string>{"sidebar", "thread-head", "run", "prompt-form", "sidebar"})) << r["walk"].dump();
  EXPECT_EQ(r["fromThreadList"]["part"], "thread-head") << r.dump(2);
  EXPECT_EQ(r["fromThreadList"]["id"], "toggle-sidebar");
  EXPECT_EQ(r["fromThreadList"]["ring"], true);
  EXPECT_EQ(r["back"]["part"], "sidebar");
}

// Where a person puts the focus the moment a view is drawn, it stays, and
// what they type goes there: closing a page gives the focus back to where
// it was only if nobody moved it since, and a new form's first field takes
// it only then. Were those deferred moves to take the focus a frame later,
// the keys would go to the sidebar's button (Enter opening the page again)
// and a new workflow's step into its name.
TEST_F(WindowChromium, AFocusPutWhereTheViewIsDrawnStaysThereAndTakesTheKeys) {
  Start(R"({"turns": [{"output": [{"type": "message", "text": "Hello."}]}]})");
  base::Json r = Drive("focusPutFirst");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  struct Want {
    const char* name;
    const char* focused;
  };
  for (const Want& w : {Want{"back", "prompt"}, Want{"newWorkflow", "workflow-step-0"}}) {
    const base::Json& c = r["cases"][w.name];
    EXPECT_EQ(c["absent"], true) << w.name << ": the element was there before the step, " << c.dump();
    EXPECT_EQ(c["focused"], w.focused) << w.name << " " << c.dump();
    EXPECT_EQ(c["typed"], "say hello") << w.name << " " << c.dump();
  }
  EXPECT_EQ(r["cases"]["back"]["ran"], 1) << r.dump(2);
  EXPECT_TRUE(AnyContains(UserTexts(), "say hello")) << ::testing::PrintToString(UserTexts());
}

// The side calls about old threads (a summary of the project's threads,
// then tasks suggested from it) are made at a start only when a thread
// changed since the last time; a failed attempt counts, so it is not made
// again at every start. The real generator against the scripted gateway.
class QuietStartChromium : public WindowChromium {
 protected:
  void StartWithTheRealGenerator() {
    make_shell_ = [](std::shared_ptr<EventLog> events) { return std::make_shared<PickerShell>(std::move(events)); };
    prepare_ = [](desktop::app::App& app) { app.addWorkingFolderOnFirstLoad = false; };
    StartProgram();
  }
  // The end of the start's refresh of the suggested tasks: its state.
  std::string RefreshEnded() {
    std::string state;
    EXPECT_TRUE(vorlan::testing::Eventually([&] {
      for (const auto& line : program_->events->All()) {
        auto e = base::Json::parse(line, nullptr, false);
        if (!e.is_object() || e.value("name", "") != "suggested_tasks:updated") continue;
        const std::string s = e["payload"].value("state", "");
        if (s != "working") state = s;
      }
      return !state.empty();
    }));
    return state;
  }
  // What the gateway was asked since `from`, one line a request.
  std::vector<std::string> AskedSince(size_t from) {
    std::vector<std::string> out;
    const auto log = gateway_->Log();
    for (size_t i = from; i < log.size(); ++i) {
      const std::string instructions = log[i].body.is_object() ? log[i].body.value("instructions", "") : "";
      out.push_back(log[i].answer + ": " + instructions.substr(0, 40));
    }
    return out;
  }
};

TEST_F(QuietStartChromium, AStartWithOldThreadsAndNothingNewAsksTheModelNothing) {
  StartGateway(R"({"turns": [
    {"output": [{"type": "message", "text": "One."}]},
    {"output": [{"type": "message", "text": "Two."}]},
    {"output": [{"type": "message", "text": "The user had the agent say one and two."}]},
    {"output": [{"type": "message", "text": "No ideas today."}]},
    {"output": [{"type": "message", "text": "Three."}]},
    {"output": [{"type": "message", "text": "The user had the agent say one, two and three."}]},
    {"output": [{"type": "message", "text": "[{\"title\": \"Say four\", \"prompt\": \"Say four, then five.\", \"icon\": \"zap\"}]"}]}
  ]})");
  StartWithTheRealGenerator();
  base::Json made = Drive("twoThreads");
  ASSERT_TRUE(made.value("ok", false)) << made.dump(2);
  ASSERT_EQ(made["threads"].size(), 2u) << made.dump(2);
  // The first start had no thread to summarise.
  EXPECT_EQ(RefreshEnded(), "unchanged");

  // The next start: both threads are new since the last summary. The
  // answer is no list of tasks: the attempt fails, and counts.
  size_t from = gateway_->Log().size();
  StartWithTheRealGenerator();
  base::Json second = Drive("quietStart");
  ASSERT_TRUE(second.value("ok", false)) << second.dump(2);
  EXPECT_EQ(RefreshEnded(), "failed");
  EXPECT_EQ(AskedSince(from), (std::vector<std::string>{"turn 3: You summarise a finished conversation be",
                                                        "turn 4: You suggest follow-up tasks that a user "}));

  // Nothing new: no model request at all.
  from = gateway_->Log().size();
  StartWithTheRealGenerator();
  base::Json quiet = Drive("quietStart");
  ASSERT_TRUE(quiet.value("ok", false)) << quiet.dump(2);
  EXPECT_EQ(RefreshEnded(), "unchanged");
  EXPECT_EQ(AskedSince(from), std::vector<std::string>{});
  EXPECT_EQ(quiet["threads"].size(), 2u);

  // A thread goes on: the start after that asks again, and the empty
  // thread shows what came of it.
  base::Json more = Drive("oneMoreRun");
  ASSERT_TRUE(more.value("ok", false)) << more.dump(2);
  from = gateway_->Log().size();
  StartWithTheRealGenerator();
  base::Json asked = Drive("suggestedAfterAChange");
  ASSERT_TRUE(asked.value("ok", false)) << asked.dump(2);
  EXPECT_EQ(RefreshEnded(), "ready");
  EXPECT_EQ(AskedSince(from), (std::vector<std::string>{"turn 6: You summarise a finished conversation be",
                                                        "turn 7: You suggest follow-up tasks that a user "}));
  EXPECT_EQ(asked["tasks"], base::Json::array({"Say four"})) << asked.dump(2);
  EXPECT_EQ(asked["note"], "Suggested by the model from this project's recent threads; asked again only when one of them changes.");
  EXPECT_EQ(gateway_->Problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlan::frontend::windowtest
