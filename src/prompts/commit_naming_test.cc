/*
 * Renders the checkpoint commit-name instructions and checks their required phrases and the place
 * of the optional custom instruction.
 */
#include "prompts/commit_naming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlan::prompts {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CommitNaming, CarriesTheRulesAndOutputKeys) {
  auto text = createCommitNameFromConversation::Render();
  ASSERT_TRUE(text) << text.error().Message();
  for (const char* must : {"Conventional Commits", "chore", "fix", "feat", "200 characters",
                           "\"I\"", "Do not mention the user", "this commit", "testing",
                           "never invent", "\"title\" and \"body\""}) {
    EXPECT_THAT(*text, HasSubstr(must));
  }
}

TEST(CommitNaming, CustomInstructionOnlyWhenSetAndLast) {
  auto plain = createCommitNameFromConversation::Render({});
  auto custom = createCommitNameFromConversation::Render({"Use the scope \"ui\"."});
  auto viaMap = createCommitNameFromConversation::RenderMap(nullptr);
  ASSERT_TRUE(plain && custom && viaMap);
  EXPECT_EQ(*plain, *viaMap);
  EXPECT_THAT(*plain, Not(HasSubstr("scope \"ui\"")));
  EXPECT_THAT(*plain, Not(HasSubstr("None")));
  // Renders are not trimmed, so trailing newlines are removed before checking that the custom
  // instruction comes last.
  std::string trimmed = *custom;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  EXPECT_THAT(trimmed, ::testing::EndsWith("Use the scope \"ui\"."));
  // Up to plain's last character both renders must agree, so a custom instruction may only add
  // text at the end. That last character is left out because the custom render may continue
  // differently from there.
  EXPECT_EQ(custom->substr(0, plain->size() - 1), plain->substr(0, plain->size() - 1));
}

}  // namespace
}  // namespace vorlan::prompts
