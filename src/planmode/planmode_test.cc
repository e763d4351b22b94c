#include "planmode/planmode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>

#include "tools/stubs/stubs.h"

namespace vorlan::planmode {
namespace {

using tools::Json;

std::shared_ptr<tools::Tool> named(const char* family, std::vector<std::string> names) {
  return std::make_shared<tools::stubs::PlainFamily>(family, std::move(names));
}

TEST(PlanModeToolList, DropsTheExcludedFamiliesAndEndsWithThePlanningTool) {
  auto files = named("files", {"read_file"});
  auto edits = named("code2", {"edit"});
  auto shell = named("shell", {"run"});
  auto question = std::make_shared<StandInQuestionTool>();
  auto planning = std::make_shared<StandInPlanningTool>();
  PlanModeToolsInput in;
  in.defaultTools = {files, planning, edits, shell};
  in.excluded = [&](const std::shared_ptr<tools::Tool>& t) { return t == edits; };
  in.questionnaireTool = question;
  in.planningTool = planning;

  in.interactive = true;
  EXPECT_THAT(FilterToolsForPlanMode(in),
              ::testing::ElementsAre(files, shell, std::shared_ptr<tools::Tool>(question),
                                     std::shared_ptr<tools::Tool>(planning)));
  in.interactive = false;
  EXPECT_THAT(FilterToolsForPlanMode(in),
              ::testing::ElementsAre(files, shell, std::shared_ptr<tools::Tool>(planning)));
}

TEST(PlanFilesContextText, CurrentAndPreviousFiles) {
  EXPECT_EQ(PlanFilesContext("", {}), "");
  EXPECT_EQ(PlanFilesContext("", {"/p/one.md"}), "\n[Previous plan files from this conversation:\n  - /p/one.md]");
  EXPECT_EQ(PlanFilesContext("/p/two.md", {"/p/one.md", "/p/two.md"}),
            "[Current plan file: /p/two.md]\n[Previous plan files from this conversation:\n  - /p/one.md]");
  EXPECT_EQ(PlanFilesContext("/p/two.md", {"/p/two.md"}), "[Current plan file: /p/two.md]");
}

TEST(PlanArtifactRecord, KeyPathAndMetadata) {
  // sha256("") and sha256("abc").
  EXPECT_EQ(PresentedPlanArtifactKey("  /p/plan.md ", ""),
            "/p/plan.md:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(PresentedPlanArtifactKey("/p", "abc"),
            "/p:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SyntheticPlanFilePath(" "), "");
  EXPECT_EQ(SyntheticPlanFilePath("/s/plans"), "/s/plans/implementation-plan.md");
  const context::ExportedArtifact a = PlanArtifact("/s/plan.md", " # Plan\n");
  EXPECT_EQ(a.Filename, "plan.md");
  EXPECT_EQ(a.SourcePath, "/s/plan.md");
  EXPECT_EQ(a.Content, " # Plan\n");
  EXPECT_EQ(std::any_cast<std::string>(a.Metadata.at("artifactKind")), "plan");
  EXPECT_EQ(std::any_cast<std::string>(a.Metadata.at("format")), "markdown");
  EXPECT_TRUE(a.MimeType.empty() && a.Title.empty() && a.ToolCallID.empty());
}

TEST(StandInPlanningToolCalls, EnterAndExitThroughTheCallbacks) {
  StandInPlanningTool tool;
  std::vector<std::string> seen;
  bool enter = false;
  ExitAnswer exit;
  PlanModeCallbacks cb;
  cb.OnEnterRequested = [&](const base::Context&, bool ask) -> base::Result<bool> {
    seen.push_back(ask ? "enter ask" : "enter");
    return enter;
  };
  cb.OnExitRequested = [&](const base::Context&, const std::string& plan) -> base::Result<ExitAnswer> {
    seen.push_back("exit " + plan);
    return exit;
  };
  cb.OnPlanUpdated = [&](const std::string& plan) { seen.push_back("updated " + plan); };
  tool.SetPlanModeCallbacks(cb);

  EXPECT_EQ((*tool.Exec("enter_plan_mode", Json::object()))["message"], kUserDeclinedPlanMode);
  enter = true;
  EXPECT_EQ((*tool.Exec("enter_plan_mode", Json{{"ask_for_confirmation", false}}))["success"], true);
  tool.SetInPlanMode(true);
  EXPECT_EQ((*tool.Exec("enter_plan_mode", Json::object()))["message"], kAlreadyInPlanMode);
  EXPECT_EQ((*tool.Exec("edit_plan", Json::object()))["success"], false);

  tool.SetPlanText("# Plan");
  auto rejected = tool.Exec("exit_plan_mode", Json::object());
  EXPECT_EQ((*rejected)["message"], kPlanNotApproved);
  EXPECT_TRUE(tool.PlanRejected()) << "blank feedback marks the plan rejected";
  tool.SetPlanRejected(false);
  exit = {false, "shorter"};
  EXPECT_EQ((*tool.Exec("exit_plan_mode", Json::object()))["feedback"], "shorter");
  EXPECT_FALSE(tool.PlanRejected());
  exit = {true, ""};
  EXPECT_EQ((*tool.Exec("exit_plan_mode", Json::object()))["message"], kPlanApproved);
  EXPECT_THAT(seen, ::testing::ElementsAre("enter ask", "enter", "updated # Plan", "exit # Plan", "exit # Plan",
                                           "exit # Plan"));
}

TEST(StandInQuestionToolCalls, QuestionsGoToTheCallbackWithTheCallID) {
  StandInQuestionTool tool;
  EXPECT_EQ(tool.Exec("ask_user_question", Json::object()).error().Message(), "questionnaire callback not configured");
  std::string gotID;
  std::vector<QuestionnaireItem> got;
  tool.SetQuestionnaireCallbacks({[&](const base::Context&, const std::string& id,
                                      const std::vector<QuestionnaireItem>& qs)
                                      -> base::Result<std::vector<QuestionnaireResult>> {
    gotID = id;
    got = qs;
    return std::vector<QuestionnaireResult>{{"Which?", "B", {}, "", false}};
  }});
  const Json args = Json::parse(
      R"({"questions":[{"header":"H","text":"Which?","options":[{"label":"A","description":"a"},{"label":"B"}],"multi_select":true}]})");
  auto r = tool.ExecWithMetadata("ask_user_question", args, {"call_9"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(gotID, "call_9");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header, "H");
  EXPECT_TRUE(got[0].MultiSelect);
  ASSERT_EQ(got[0].Options.size(), 2u);
  EXPECT_EQ(got[0].Options[0].Description, "a");
  EXPECT_EQ(r->dump(), R"({"answers":[{"custom_input":"","question_text":"Which?","selected_option":"B"}],"success":true})");
  EXPECT_EQ(tool.Exec("ask_user_question", Json{{"questions", Json::array()}}).error().Message(),
            "at least one question is required");
}

}  // namespace
}  // namespace vorlan::planmode
