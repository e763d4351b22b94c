/*
 * Checks how "$name" is found in a prompt and what is appended for it, plus the shortening of
 * skill paths. The tests that apply invocations write real SKILL.md files into a temporary tree,
 * because the body is read from disk only when a skill is invoked. Expected prompts are compared
 * in full, so a change to the appendix wording or its blank lines has to be made here too.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "skills/skills.h"
#include "skills/test_tree.h"

namespace vorlan::skills {
namespace {

// The rows mark where a name ends: at a digit, a full stop, a second dollar or a non-ASCII byte,
// such as the two UTF-8 bytes after "snake_case_name". A dollar followed by a digit, a dash or a
// space starts no name, but one in the middle of a word does, as in "a$b".
TEST(ExtractInvokedSkillNamesTest, DollarNamesInOrderOfFirstAppearance) {
  struct Case {
    std::string prompt;
    std::vector<std::string> want;
  } cases[] = {
      {"use $review and $review-fast.", {"review", "review-fast"}},
      {"$review, $review. $review", {"review"}},
      {"$$review", {}},
      {"$$$review", {"review"}},
      {"$pdf2docx", {"pdf"}},
      {"$1 $-x $ $", {}},
      {"a$b", {"b"}},
      {"$Review and $review", {"Review", "review"}},
      {"$snake_case_name\xc3\xa9", {"snake_case_name"}},
      {"no dollar at all", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractInvokedSkillNames(c.prompt), c.want) << c.prompt;
  }
}

class InvokeT : public ::testing::Test {
 protected:
  // Writes the skill file and returns the matching record, as if discovery had found it. The
  // record does not hold the body, so the file has to stay in place until the invocation.
  Skill write(const std::string& dir, const std::string& name, const std::string& body) {
    tree_.Skill(dir, name, "about " + name, body);
    return {name, "about " + name, tree_.Path(dir), tree_.Path(dir + "/SKILL.md"), "REPO", {}};
  }
  testing::TestTree tree_;
};

// Of the two skills called lint only the repo one, listed first, is used. "$Lint" matches neither
// because of its capital, and it adds nothing and raises no error. The body's outer spaces and
// newlines are trimmed.
TEST_F(InvokeT, TheFirstSkillOfANameIsAppendedAndThePromptKeptAsWritten) {
  std::vector<Skill> skills = {write("repo/lint", "lint", "\n  Run the linter.  \n"),
                               write("user/lint", "lint", "The user's lint."),
                               write("repo/review", "review", "Review carefully.")};
  InvocationOutcome got = ApplyInvocations("please $lint then $review; $Lint is nothing", skills);
  ASSERT_FALSE(got.Err);
  ASSERT_EQ(got.Result.Applied.size(), 2u);
  EXPECT_EQ(got.Result.Prompt,
            "please $lint then $review; $Lint is nothing"
            "\n\n[Invoked Skills]\n"
            "The user invoked one or more skills using $<skill-name>. Follow their instructions.\n"
            "\n## $lint\nPath: " + tree_.Path("repo/lint") + "\nDescription: about lint\n\nRun the linter.\n"
            "\n## $review\nPath: " + tree_.Path("repo/review") + "\nDescription: about review\n\nReview carefully.");
}

// Covers three ways to invoke nothing: no dollar, a name without a skill, and an escaped dollar
// before a name that does exist.
TEST_F(InvokeT, NothingInvokedLeavesThePromptAlone) {
  std::vector<Skill> skills = {write("repo/lint", "lint", "x")};
  for (const char* prompt : {"no skills here", "$unknown only", "$$lint"}) {
    InvocationOutcome got = ApplyInvocations(prompt, skills);
    EXPECT_FALSE(got.Err);
    EXPECT_EQ(got.Result.Prompt, prompt);
    EXPECT_TRUE(got.Result.Applied.empty());
  }
}

TEST_F(InvokeT, ASkillFileDeletedAfterDiscoveryReturnsTheErrorAndThePrompt) {
  std::vector<Skill> skills = {write("repo/a", "a", "A."), write("repo/gone", "gone", "G.")};
  // Removed only after the record was made, so the path in it now points at nothing.
  std::remove(skills[1].SkillMDPath.c_str());
  InvocationOutcome got = ApplyInvocations("$a $gone", skills);
  ASSERT_TRUE(got.Err);
  EXPECT_NE(got.Err->Message().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(got.Result.Prompt, "$a $gone");
  // "$a" comes first and was loaded before "$gone" failed, so it is still listed although the
  // prompt was not extended.
  EXPECT_EQ(got.Result.Applied.size(), 1u);
}

// The body is only white space and trims to nothing, and the newlines that would surround it are
// removed as well.
TEST(BuildInvokedSkillsAppendixTest, AnEmptyBodyEndsWithTheDescriptionLine) {
  Skill s{"empty", "nothing inside", "/skills/empty", "/skills/empty/SKILL.md", "USER", {}};
  EXPECT_EQ(BuildInvokedSkillsAppendix({{s, "  \n"}}),
            "\n\n[Invoked Skills]\nThe user invoked one or more skills using $<skill-name>. "
            "Follow their instructions.\n\n## $empty\nPath: /skills/empty\nDescription: nothing inside");
  EXPECT_EQ(BuildInvokedSkillsAppendix({}), "");
}

// Both arguments are trimmed before the comparison, and a trailing slash on the base makes no
// difference. A relative dir cannot be placed against an absolute base and comes back as it was.
TEST(RelativeSkillDirTest, InsideTheBaseOrUnchanged) {
  struct Case {
    const char* base;
    const char* dir;
    const char* want;
  } cases[] = {
      {"/work/ws", "/work/ws/.agents/skills/x", ".agents/skills/x"},
      {"/work/ws/", "/work/ws", "."},
      {" /work/ws ", " /home/me/.vorlan/skills/x ", "/home/me/.vorlan/skills/x"},
      {"", "/work/ws/x", "/work/ws/x"},
      {"/work/ws", "", ""},
      // A first name starting with two dots reads as outside, as it always has.
      {"/work/ws", "/work/ws/..x/y", "/work/ws/..x/y"},
      {"/work/ws", "relative/x", "relative/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelativeSkillDir(c.base, c.dir), c.want) << c.base << " " << c.dir;
  }
}

}  // namespace
}  // namespace vorlan::skills
