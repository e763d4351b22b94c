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
#include "desktop/app/app.h"
#include "frontend/chromium_fixture_test_support.h"
#include "suggestedtasks/suggestedtasks.h"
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
      app.suggestedTasksGenerator = [](const base::Context*, std::string_view, std::shared_ptr<config::Config>,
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

}  // namespace
}  // namespace vorlan::frontend::windowtest
