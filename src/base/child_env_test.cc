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
  std::vector<std::string> base = {"PATH=/usr/bin",       "VORLAN_AUTH_TOKEN=secret",
                                   "TERM=dumb",           "VORLAN_AUTH_=x",
                                   "VORLAN_AUTHOR=keeps", "HOME=/home/u"};
  EXPECT_THAT(MergeChildEnvironment(base, {"TERM=xterm-256color", "CI=true"}),
              ElementsAre("PATH=/usr/bin", "VORLAN_AUTHOR=keeps", "HOME=/home/u",
                          "TERM=xterm-256color", "CI=true"));
}

TEST(ChildEnvTest, LastAdditionOfANameWins) {
  EXPECT_THAT(MergeChildEnvironment({"A=1"}, {"B=1", "A=2", "B=2"}), ElementsAre("A=2", "B=2"));
  EXPECT_THAT(MergeChildEnvironment({}, {}), IsEmpty());
}

TEST(ChildEnvTest, EmptyValueAndBareNamesCountAsNames) {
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

}  // namespace
}  // namespace vorlan::base
