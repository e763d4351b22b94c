#include "desktop/records/timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/planning/planning.h"

namespace vorlan::desktop::app {
namespace {

ThreadTimelineItem Call(const std::string& id, const std::string& name) { return {id, "tool_call", "assistant", "", "", "", name, id}; }
ThreadTimelineItem Result(const std::string& id, const std::string& text) {
  return {id + "-out", "tool_result", "tool", text, "", "", "", id};
}

// Each edit's plan and an accepted plan's end follow their results; a plan
// sent back for changes, another tool's text that reads like the plan
// tool's, and an acceptance with no edit left in the window (it takes the
// saved plan) are told apart; every added item keeps its result's index.
TEST(PlanMoments, EditsAndAnAcceptanceAreDrawnAfterTheirResultsOnly) {
  const std::string edited = std::string(tools::planning::kPlanEdited) + "\n\nCurrent plan:\n# Plan\n\n1. Read\n";
  std::vector<ThreadTimelineItem> items = {
      Call("e1", "edit_plan"),      Result("e1", edited),
      Call("x1", "exit_plan_mode"), Result("x1", std::string(tools::planning::kPlanNotApproved) + "\n\nmore tests"),
      Call("s1", "shell"),          Result("s1", std::string(tools::planning::kPlanApproved)),
      Call("x2", "exit_plan_mode"), Result("x2", std::string(tools::planning::kPlanApproved)),
  };
  std::vector<size_t> from = {0, 1, 2, 3, 4, 5, 6, 7};
  placePlanMoments(items, from, "saved plan");
  std::vector<std::string> kinds;
  for (const auto& i : items) kinds.push_back(i.Kind + (i.PlanContent.empty() ? "" : ": " + i.PlanContent));
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_call", "tool_result", "plan_updated: # Plan\n\n1. Read", "tool_call", "tool_result",
                                             "tool_call", "tool_result", "tool_call", "tool_result",
                                             "plan_mode_exited: # Plan\n\n1. Read"}));
  EXPECT_EQ(from, (std::vector<size_t>{0, 1, 1, 2, 3, 4, 5, 6, 7, 7}));

  std::vector<ThreadTimelineItem> later = {Call("x3", "exit_plan_mode"), Result("x3", std::string(tools::planning::kPlanApproved))};
  std::vector<size_t> none;
  placePlanMoments(later, none, "  saved plan\n");
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[2].Kind, "plan_mode_exited");
  EXPECT_EQ(later[2].PlanContent, "saved plan");
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vorlan::desktop::app
