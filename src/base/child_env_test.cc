/*
 * Checks how a child's environment is built and how credentials are taken out of this process's
 * own. The merge tests pass literal lists and compare the result in order; the later tests change
 * the real environment and unset variables they added. Taking credentials works once per process,
 * so the last test leaves the store filled for whatever runs after it.
 */
#include "base/child_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace vorlan::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Contains;

TEST(ChildEnvTest, DropsCredentialsAndLetsAdditionsReplaceInheritedNames) {
  // VORLAN_AUTH_ alone already matches the credential prefix, while VORLAN_AUTHOR lacks the final
  // underscore and stays. TERM leaves its inherited place and reappears among the additions.
  std::vector<std::string> base = {"PATH=/usr/bin",       "VORLAN_AUTH_TOKEN=secret",
                                   "TERM=dumb",           "VORLAN_AUTH_=x",
                                   "VORLAN_AUTHOR=keeps", "HOME=/home/u"};
  EXPECT_THAT(MergeChildEnvironment(base, {"TERM=xterm-256color", "CI=true"}),
              ElementsAre("PATH=/usr/bin", "VORLAN_AUTHOR=keeps", "HOME=/home/u",
                          "TERM=xterm-256color", "CI=true"));
}

TEST(ChildEnvTest, LastAdditionOfANameWins) {
  // The last B is at index 2, so B=1 at index 0 is skipped and A=2 comes first.
  EXPECT_THAT(MergeChildEnvironment({"A=1"}, {"B=1", "A=2", "B=2"}), ElementsAre("A=2", "B=2"));
  EXPECT_THAT(MergeChildEnvironment({}, {}), IsEmpty());
}

TEST(ChildEnvTest, EmptyValueAndBareNamesCountAsNames) {
  // ODD has no =, so the whole entry is its name and ODD=1 replaces it. PS1= replaces the
  // inherited value with an empty one.
  EXPECT_THAT(MergeChildEnvironment({"PS1=$ ", "ODD"}, {"PS1=", "ODD=1"}),
              ElementsAre("PS1=", "ODD=1"));
}

TEST(ChildEnvTest, ProcessEnvironmentLosesItsCredentials) {
  ::setenv("VORLAN_AUTH_CHILD_ENV_TEST", "secret", 1);
  ::setenv("CHILD_ENV_TEST_KEEP", "1", 1);
  std::vector<std::string> env = ChildEnvironment({"EXTRA=1"});
  ::unsetenv("VORLAN_AUTH_CHILD_ENV_TEST");
  ::unsetenv("CHILD_ENV_TEST_KEEP");
  EXPECT_THAT(env, Not(Contains("VORLAN_AUTH_CHILD_ENV_TEST=secret")));
  EXPECT_THAT(env, Contains("CHILD_ENV_TEST_KEEP=1"));
  EXPECT_EQ(env.back(), "EXTRA=1");
}

// The desktop's start: the credentials leave the environment (so nothing
// started from `environ` gets them) and stay readable to the program.
TEST(ChildEnvTest, TakenCredentialsLeaveTheEnvironmentAndStayReadable) {
  ::setenv("VORLAN_AUTH_TAKE_TEST", "sentinel-taken", 1);
  ::setenv("VORLAN_AUTH_TAKE_EMPTY", "", 1);
  ::setenv("TAKE_TEST_KEEP", "1", 1);
  // Nothing has been taken yet, so this value comes from the environment.
  EXPECT_EQ(CredentialVariable("VORLAN_AUTH_TAKE_TEST"), "sentinel-taken");
  TakeCredentialVariables();
  EXPECT_EQ(::getenv("VORLAN_AUTH_TAKE_TEST"), nullptr);
  // The variable must be gone, not just blank: getenv would return an empty string for a blanked
  // one.
  EXPECT_EQ(::getenv("VORLAN_AUTH_TAKE_EMPTY"), nullptr);
  EXPECT_STREQ(::getenv("TAKE_TEST_KEEP"), "1");
  EXPECT_EQ(CredentialVariable("VORLAN_AUTH_TAKE_TEST"), "sentinel-taken");
  // A variable taken with an empty value stays distinct from one never set, which gives nullopt.
  EXPECT_EQ(CredentialVariable("VORLAN_AUTH_TAKE_EMPTY"), "");
  EXPECT_EQ(CredentialVariable("VORLAN_AUTH_NEVER_SET"), std::nullopt);
  // Set again later, a variable is the environment's, not the program's:
  // the store was taken once.
  ::setenv("VORLAN_AUTH_TAKE_TEST", "later", 1);
  TakeCredentialVariables();
  EXPECT_EQ(CredentialVariable("VORLAN_AUTH_TAKE_TEST"), "sentinel-taken");
  // The second take returned early and left the later value in the environment, so it is removed
  // here.
  for (const char* name : {"VORLAN_AUTH_TAKE_TEST", "TAKE_TEST_KEEP"}) ::unsetenv(name);
}

}  // namespace
}  // namespace vorlan::base
