/*
 * Pins down the plan-mode rules on plain tool families and literal texts, then checks that Build
 * returns working planning and question tools. Tool lists are compared by pointer, so both the
 * objects and their order must match.
 */
#include "planmode/planmode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>

#include "tools/planning/planning.h"
#include "tools/testing/families.h"

namespace vorlan::planmode {
namespace {

using tools::Json;

// Each call makes a new object, so two families with equal names would still count as different
// tools.
std::shared_ptr<tools::Tool> named(const char* family, std::vector<std::string> names) {
  return std::make_shared<tools::testing::PlainFamily>(family, std::move(names));
}

TEST(PlanModeToolList, DropsTheExcludedFamiliesAndEndsWithThePlanningTool) {
  auto files = named("files", {"read_file"});
  auto edits = named("code2", {"edit"});
  auto shell = named("shell", {"run"});
  auto question = named("questionnaire", {"ask_user_question"});
  auto planning = named("planning", {"enter_plan_mode"});
  PlanModeToolsInput in;
  // The planning tool sits second here on purpose: it must be lifted out and appear once, at the
  // end.
  in.defaultTools = {files, planning, edits, shell};
  in.excluded = [&](const std::shared_ptr<tools::Tool>& t) { return t == edits; };
  in.questionnaireTool = question;
  in.planningTool = planning;

  in.interactive = true;
  EXPECT_THAT(FilterToolsForPlanMode(in),
              ::testing::ElementsAre(files, shell, std::shared_ptr<tools::Tool>(question),
                                     std::shared_ptr<tools::Tool>(planning)));
  // Without a user to answer, the question tool is missing altogether instead of moving elsewhere.
  in.interactive = false;
  EXPECT_THAT(FilterToolsForPlanMode(in),
              ::testing::ElementsAre(files, shell, std::shared_ptr<tools::Tool>(planning)));
}

TEST(PlanFilesContextText, CurrentAndPreviousFiles) {
  EXPECT_EQ(PlanFilesContext("", {}), "");
  EXPECT_EQ(PlanFilesContext("", {"/p/one.md"}), "\n[Previous plan files from this conversation:\n  - /p/one.md]");
  // two.md is the current plan, so it is left out of the earlier ones even though the list holds
  // it.
  EXPECT_EQ(PlanFilesContext("/p/two.md", {"/p/one.md", "/p/two.md"}),
            "[Current plan file: /p/two.md]\n[Previous plan files from this conversation:\n  - /p/one.md]");
  // Once the current file is dropped nothing remains, and the second block disappears with its
  // heading.
  EXPECT_EQ(PlanFilesContext("/p/two.md", {"/p/two.md"}), "[Current plan file: /p/two.md]");
}

TEST(PlanArtifactRecord, KeyPathAndMetadata) {
  // sha256("") and sha256("abc").
  EXPECT_EQ(PresentedPlanArtifactKey("  /p/plan.md ", ""),
            "/p/plan.md:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Only the path is trimmed for the key; the plan is hashed exactly as given.
  EXPECT_EQ(PresentedPlanArtifactKey("/p", "abc"),
            "/p:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SyntheticPlanFilePath(" "), "");
  EXPECT_EQ(SyntheticPlanFilePath("/s/plans"), "/s/plans/implementation-plan.md");
  const context::ExportedArtifact a = PlanArtifact("/s/plan.md", " # Plan\n");
  EXPECT_EQ(a.Filename, "plan.md");
  EXPECT_EQ(a.SourcePath, "/s/plan.md");
  // The leading blank and the final line break must survive in the stored content.
  EXPECT_EQ(a.Content, " # Plan\n");
  // The cast throws unless the value was stored as std::string, so this checks its type as well as
  // its text.
  EXPECT_EQ(std::any_cast<std::string>(a.Metadata.at("artifactKind")), "plan");
  EXPECT_EQ(std::any_cast<std::string>(a.Metadata.at("format")), "markdown");
  EXPECT_TRUE(a.MimeType.empty() && a.Title.empty() && a.ToolCallID.empty());
}

TEST(PlanModeParts, BuildMakesTheRealToolsForTheModel) {
  auto app = context::NewContext();
  Parts parts = Build(Args{"gpt-5", app, base::NewMemMapFs(), "/w"});
  EXPECT_EQ(parts.planFileManager, nullptr) << "the agent makes its own over its model route";
  // Parts exposes only the base type. The ASSERT that follows guards the ModelID call from a null
  // pointer.
  auto* planning = dynamic_cast<tools::planning::Tool*>(parts.planningTool.get());
  ASSERT_NE(planning, nullptr);
  EXPECT_EQ(planning->ModelID(), "gpt-5");
  // The agent installs its callbacks through these interfaces, so both tools must implement them.
  EXPECT_NE(dynamic_cast<PlanModeCallbackTool*>(parts.planningTool.get()), nullptr);
  EXPECT_NE(dynamic_cast<QuestionnaireCallbackTool*>(parts.questionnaireTool.get()), nullptr);
  EXPECT_TRUE(parts.questionnaireTool->Has("ask_user_question"));
}

}  // namespace
}  // namespace vorlan::planmode
