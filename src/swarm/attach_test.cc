// The test attachment over a real agent: the agent's swarm identity and its
// final orchestrator gate answer from the engine and its QA service.
#include "swarm/attach_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_test_home.h"
#include "agent/defaults/defaults.h"
#include "agent/subagent/subagent_runner.h"
#include "agent/testing/scripted_model.h"
#include "swarm/swarm_testing.h"

namespace vorlan::swarm {
namespace {

using testing::AttachForTesting;
using ::testing::HasSubstr;
using testing::ResultWith;

// A real agent in swarm mode over a temporary home, with an engine that is not yet attached, so a
// test can prepare things first. Members are destroyed in reverse order, so the home outlives the
// agent that was built from it.
struct SwarmAgent {
  agent::FakeHome home;
  agent::AgentPtr agent;
  std::shared_ptr<SwarmEngine> engine = SwarmEngine::New(swarmtopology::Budget{4, 50, 8, 16});

  explicit SwarmAgent(std::vector<agent::Option> extra = {}) {
    home.AuthJSON(R"({"token": "tok"})");
    std::vector<agent::Option> opts = {agent::WithSkipMCP(true), agent::WithBaseURL("http://127.0.0.1:9/v1")};
    for (auto& o : extra) opts.push_back(std::move(o));
    agent = agent::New(home.Workspace(), home.Load(), std::move(opts));
    agent->SetInferenceMode("swarm");
    agent->Subagents().Enable("swarm");
  }
  // The engine stops first, which ends its monitor thread while the agent still exists. Sub-agents
  // are killed before the agent that owns them closes.
  ~SwarmAgent() {
    engine->Stop();
    agent->Subagents().KillAll();
    agent->Close();
  }
};

TEST(SwarmAttachTest, ADepthOneChildIsATaskOwnerAndThePrimaryTheOrchestrator) {
  SwarmAgent s;
  // The role is checked before and after attaching: it must be the same with and without an
  // engine.
  EXPECT_EQ(s.agent->Node().Role(), "orchestrator");
  AttachForTesting(*s.agent, s.engine, base::Context::Background());
  EXPECT_EQ(s.agent->Subagents().Factory()->AttachedSwarmEngine(), s.engine);
  EXPECT_EQ(s.agent->Node().Role(), "orchestrator");

  // The primary's manager announces a sub-agent on the primary bus.
  s.agent->Events().Bus()->EmitSubagentStarted(base::Context::Background(), "sub-1", "build it", "running", "call-1",
                                               "general", "Build");
  // Reading the depth right after the emit relies on the listener having run before the emit
  // returned. The root is at depth 0, so its child is at 1.
  EXPECT_EQ(s.engine->NodeDepth("sub-1"), 1);
  auto made = s.agent->Subagents().Factory()->NewRunner(base::Context::Background(), "build it", "general", false, {});
  ASSERT_TRUE(made.has_value());
  auto runner = std::dynamic_pointer_cast<agent::subagentRunner>(*made);
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->SystemPromptOverride(), "subplanner");  // promoted as a task owner
  // The runner has to know its node ID before the role is asked for. In the tree, sub-1 is a task
  // owner although its type is "general", because its parent is the root.
  runner->SetAgentNodeID("sub-1");
  EXPECT_EQ(runner->Child()->Node().Role(), "task_owner");

  // The child registers its bus; what its own sub-agents do reaches the tree.
  runner->RegisterTopology("sub-1");
  runner->Child()->Events().Bus()->EmitSubagentStarted(base::Context::Background(), "sub-2", "a part", "running", "",
                                                       "general", "");
  // Same type as sub-1, but a parent at depth 1 instead of 0 makes this one a worker. Its parent
  // is the ID the bus was registered under.
  EXPECT_EQ(s.engine->NodeRole("sub-2"), "worker");
  EXPECT_EQ(s.engine->NodeParentID("sub-2"), "sub-1");
  runner->Close();
}

// Checks that an agent with open QA findings is sent back to work when it tries to finish.
TEST(SwarmAttachTest, TheFinalGateWaitsForPendingRemediation) {
  SwarmAgent s({agent::WithMaxTurns(2)});
  auto qa = std::make_shared<QAService>(std::make_shared<agent::EventBus>());
  // These findings enter the register before the engine is attached, so no state callback is set
  // yet and the node is not told of them. The counts below come from the register itself.
  qa->EnqueueFindings("sub-1", "edited a.go", ResultWith({{"f1", "high", "Crash"}, {"f2", "medium", "Leak"}}));
  AttachForTesting(*s.agent, s.engine, base::Context::Background(), qa);
  EXPECT_EQ(s.agent->Node().PendingQARemediation(), 2);
  EXPECT_TRUE(s.agent->Node().HasBlockingQARemediation());
  // The QA node shows the register once it changes.
  auto [qaNode, found] = s.engine->Tree()->GetNode(s.engine->QAServiceNodeID());
  ASSERT_TRUE(found);
  // An "info" finding does not raise the pending count, which stays at 2, but it does trigger the
  // callback that brings the node up to date.
  qa->EnqueueFindings("sub-1", "edited a.go", ResultWith({{"f3", "info", "Note"}}));
  EXPECT_EQ(qaNode->GetStatusText(), "remediation pending: 2");
  EXPECT_EQ(qaNode->Status(), "running");

  agent::testing::ScriptedModel model;
  // Both replies try to finish. The first is held back by the gate, so a second request follows,
  // and that request must carry the reminder.
  model.Then(std::move(agent::testing::ScriptedReply("resp_1").Text("Done.")));
  model.Then(std::move(agent::testing::ScriptedReply("resp_2").Text("Done.")));
  model.InstallOn(*s.agent);
  auto [text, err] = s.agent->RunStreaming(base::Context::Background(), "vexil", "build the feature", {});
  model.DiscardRemaining();
  // Stops the test here if there was no second call, since the next line reads the call at index
  // 1.
  ASSERT_GE(model.CallCount(), 2u) << text << " / " << (err ? err->Message() : "no error");
  const std::string second = model.Calls()[1].body.dump();
  EXPECT_THAT(second, HasSubstr("Do not finish yet. QA remediation work is still in progress (2 pending item(s)). "
                                "Wait for remediation workers to complete before final QA and completion."));
}

}  // namespace
}  // namespace vorlan::swarm
