/*
 * Pins down how per-role model overrides fall back to defaults and how they are printed, then
 * which findings and paths the remediation filters accept. The checks are plain calls on small
 * values, with no agent or bus behind them. The config cases build on one another, since the
 * worker override is changed midway.
 */
#include <gtest/gtest.h>

#include "agent/events/agent_policies.h"

namespace vorlan::agent {
namespace {

TEST(SwarmModelConfigTest, OverridesPerRole) {
  SwarmModelConfig cfg;
  // A blank model next to a real effort shows the two fields falling back separately.
  cfg.Worker = SwarmRoleModelOverride{"   ", "high"};
  EXPECT_EQ(SwarmModelConfig::ModelForRole(&cfg, "worker", "gpt-5"), "gpt-5");
  EXPECT_EQ(SwarmModelConfig::ReasoningForRole(&cfg, "worker", "low"), "high");
  // This role has no slot, so it gets the default even while the worker override is set.
  EXPECT_EQ(SwarmModelConfig::ModelForRole(&cfg, "task_owner", "gpt-5"), "gpt-5");
  cfg.Worker->Model = " m1 ";
  EXPECT_EQ(SwarmModelConfig::ModelForRole(&cfg, "worker", "gpt-5"), " m1 ");
  EXPECT_EQ(SwarmModelConfig::ModelForRole(nullptr, "worker", "gpt-5"), "gpt-5");

  EXPECT_EQ(SwarmModelConfig::Summary(nullptr), "all defaults");
  // The cast binds the temporary to a const reference so its address can be taken; it lives until
  // the full expression ends.
  EXPECT_EQ(SwarmModelConfig::Summary(&(const SwarmModelConfig&)SwarmModelConfig{}), "all defaults");
  SwarmModelConfig two;
  two.Orchestrator = SwarmRoleModelOverride{"", "low"};
  two.Worker = SwarmRoleModelOverride{"m1", ""};
  EXPECT_EQ(SwarmModelConfig::Summary(&two), "orch:default/low, worker:m1");
  EXPECT_FALSE(SwarmModelConfig::IsEmpty(&two));
  EXPECT_TRUE(SwarmModelConfig::IsEmpty(nullptr));

  EXPECT_EQ(SwarmModelConfig::RoleLabel(nullptr, "subplanner", "gpt-5"), "default (gpt-5)");
  EXPECT_EQ(SwarmModelConfig::RoleLabel(&two, "orchestrator", "gpt-5"), "gpt-5 [low]");
  EXPECT_EQ(SwarmModelConfig::RoleLabel(&two, "worker", "gpt-5"), "m1");
}

TEST(RemediationFiltersTest, FindingsAndArtifacts) {
  EXPECT_FALSE(shouldAutoRemediateFinding("", "Remove build artifact", "it is in the repo"));
  EXPECT_TRUE(shouldAutoRemediateFinding("cleaned up artifacts", "Broken link", "the footer link 404s"));
  // Mixed case proves the texts are lowercased before matching.
  EXPECT_FALSE(shouldAutoRemediateFinding("touched Tasks.JSON", "Broken link", "x"));
  EXPECT_FALSE(shouldAutoRemediateFinding("", "Stale compiled binary", "x"));
  struct Case {
    const char* path;
    bool want;
  } cases[] = {{"tasks.json", true}, {"sub/dir/tasks.json", true}, {" myserver ", true}, {"./myserver", true},
               {"app/myserver", false}, {"MyServer", false}, {"main.go", false}, {"", false}};
  // Streaming the path names the failing row.
  for (const Case& c : cases) EXPECT_EQ(shouldTreatAsRuntimeArtifact(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vorlan::agent
