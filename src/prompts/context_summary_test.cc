#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ContextSummaryPrompt, CarriesItsSectionsInOrder) {
  auto text = Render("contextSummary");
  ASSERT_TRUE(text) << text.error().Message();
  size_t at = 0;
  for (const char* heading : {"## Goal", "## Important context", "## Open questions", "## Immediate next step"}) {
    // Each search starts where the previous heading was found, so a heading that occurs only
    // earlier in the text fails the test.
    size_t found = text->find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found;
  }
  EXPECT_THAT(*text, HasSubstr("- None."));
  EXPECT_THAT(*text, HasSubstr("At most 8 bullets"));
}

TEST(ContextSummaryShortPrompt, GoalAndTodoBlock) {
  base::OrderedJson both = {{"originalGoal", "ship the parser"}, {"todoStatus", "[1] lexer: done"}};
  auto full = Render("contextSummaryShort", both);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_THAT(*full, HasSubstr("The user's original goal: ship the parser\n"));
  EXPECT_THAT(*full, HasSubstr("todo list"));
  EXPECT_THAT(*full, HasSubstr("[1] lexer: done"));
  for (const char* heading : {"## What was summarised", "## Key context preserved", "## Next steps"}) {
    EXPECT_THAT(*full, HasSubstr(heading));
  }

  base::OrderedJson noTodo = {{"originalGoal", ""}};
  auto bare = Render("contextSummaryShort", noTodo);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_THAT(*bare, HasSubstr("The user's original goal: \n"));
  EXPECT_THAT(*bare, Not(HasSubstr("todo list")));

  auto unset = Render("contextSummaryShort");
  ASSERT_TRUE(unset) << unset.error().Message();
  EXPECT_THAT(*unset, Not(HasSubstr("todo list")));
}

}  // namespace
}  // namespace vorlan::prompts
