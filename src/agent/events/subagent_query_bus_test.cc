// A query to a running sub-agent reaches the agent's event bus even when the
// sub-agent cannot take it: the manager's "subagent_query" event, forwarded
// onto a real EventBus the way the parent agent forwards its sub-agents'
// events.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/events/event_bus.h"
#include "tools/subagent/fake_runner.h"
#include "tools/subagent/test_bench.h"

namespace vorlan::agent {
namespace {

// Starts one sub-agent whose runner refuses nudges and one whose runner takes them, queries both,
// and expects the recorder to hold both queries in the order they were made.
TEST(SubagentQueryOnTheBus, ARefusedQueryIsStillPublished) {
  EventBus bus;
  std::mutex mu;
  std::vector<std::string> queries;
  bus.Subscribe("recorder", [&](const base::Context&, const Event& ev) {
    if (ev.Kind != kEventSubagentQuery) return;
    // The handler and the final check both touch queries, so each takes mu.
    std::lock_guard lock(mu);
    queries.push_back(ev.SubagentQuery().AgentID + ": " + ev.SubagentQuery().Message);
  });

  tools::subagent::testing::Bench b;
  b.mgr->SetEventCallback([&](const tools::subagent::SubagentEvent& e) {
    // The other event types raised by the manager are dropped here, so the bus carries nothing but
    // queries from this callback.
    if (e.Type == kEventSubagentQuery) bus.EmitSubagentQuery(base::Context::Background(), e.AgentID, e.Message);
  });
  auto deaf = b.add({tools::subagent::testing::Attempt{"", "", false, true}});
  auto listening = b.add<tools::subagent::testing::NudgingFakeRunner>({tools::subagent::testing::Attempt{"", "", false, true}});
  auto browser = b.mgr->StartSubagent(b.ctx, "browse", "browser", true, false, {}, "", "");
  // The refusal under test is the one for a running sub-agent, so the query has to wait until the
  // runner is under way.
  ASSERT_TRUE(deaf->WaitRunning());
  auto worker = b.mgr->StartSubagent(b.ctx, "build", "general", true, false, {}, "", "");
  ASSERT_TRUE(listening->WaitRunning());

  auto refused = b.mgr->QuerySubagent(b.ctx, browser.AgentID, "are you there?");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "subagent " + browser.AgentID + " is running but does not support nudging");
  ASSERT_TRUE(b.mgr->QuerySubagent(b.ctx, worker.AgentID, "use the new schema\nplease"));
  {
    std::lock_guard lock(mu);
    // Comparing whole vectors also catches a duplicate or a swapped order, and shows the newline
    // in the message arriving unchanged. There is no wait before it: both events must have been
    // delivered by the time QuerySubagent returns.
    EXPECT_EQ(queries, (std::vector<std::string>{browser.AgentID + ": are you there?",
                                                 worker.AgentID + ": use the new schema\nplease"}));
  }
  b.mgr->KillAllSubagents();
  deaf->Release();
  listening->Release();
  ASSERT_TRUE(b.waitTerminal(browser.AgentID));
  ASSERT_TRUE(b.waitTerminal(worker.AgentID));
}

}  // namespace
}  // namespace vorlan::agent
