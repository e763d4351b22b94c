/*
 * Checks what a model switch renews in an agent and what it leaves alone, with model requests
 * going to a fake gateway. Tests plant values or recording tools in the agent through the Routing
 * accessors, switch the model, and compare what is there afterwards. The order matters: planted
 * state must be in place before the switch under test, and after any switch that only prepares it.
 * The last test covers the experience mode and the swarm model overrides, which are set through
 * the same model choice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/agent_routing.h"
#include "agent/agent_routing_testing.h"
#include "agent/agent_test_home.h"
#include "agent/events/stream_event.h"
#include "tools/capabilities.h"
#include "tools/testing/families.h"

namespace vorlan::agent {
namespace {

// A planning family that records the model and plan-file manager it is given.
class RecordingPlanningTool final : public tools::testing::Family,
                                    public tools::ModelAwareTool,
                                    public tools::PlanFileManagerAwareTool {
 public:
  RecordingPlanningTool() : Family("planning", tools::testing::kPlanningToolNames) {}
  // Keeps only the latest model, which is enough to show that a switch reached the tool.
  void SetModelID(std::string model) override { gotModel = std::move(model); }
  void SetPlanFileManager(std::shared_ptr<planmode::PlanFileManager> m) override { manager = std::move(m); }
  std::string gotModel;
  std::shared_ptr<planmode::PlanFileManager> manager;
};

// A model-aware tool that is not told about plan-file managers, used for the slots beside the
// planning tool.
class ModelTool final : public tools::testing::Family, public tools::ModelAwareTool {
 public:
  explicit ModelTool(std::string name) : Family(name, {name}) {}
  void SetModelID(std::string model) override { gotModel = std::move(model); }
  std::string gotModel;
};

int CountContextWindowEvents(const std::vector<StreamEvent>& events) {
  int n = 0;
  // The comparison adds one for a match and zero otherwise.
  for (const auto& e : events) n += e.Type == kStreamEventContextWindowUpdated;
  return n;
}

struct RouteBusRecorder {
  std::mutex mu;
  std::vector<StreamEvent> events;
  void Attach(Agent& a) {
    a.Events().Bus()->Subscribe("routing-test", [this](const base::Context&, const Event& ev) {
      // Other kinds are dropped first because StreamEvent() is read only for stream events.
      if (ev.Kind != "stream") return;
      std::lock_guard lock(mu);
      events.push_back(ev.StreamEvent());
    });
  }
};

AgentPtr GatewayAgent(const FakeHome& home, RouteFakes& fakes, std::vector<Option> more = {}) {
  // Written before the home is loaded and the agent is built, so both find the token in place.
  home.AuthJSON(R"({"token": "tok-gw"})");
  std::vector<Option> opts = {WithBaseURL(fakes.gateway.base_url())};
  opts.insert(opts.end(), more.begin(), more.end());
  return New(home.Workspace(), home.Load(), opts);
}

// ---- switching ----

TEST(ModelSwitching, SetModelToTheCurrentModelOnlyEmitsTheEvent) {
  RouteFakes fakes;
  FakeHome home;
  auto app = context::NewContext();
  auto agent = GatewayAgent(home, fakes, {WithAppContext(app), WithModel("gpt-5.4")});
  RouteBusRecorder bus;
  bus.Attach(*agent);
  // Values a real switch would clear, planted so that their survival shows that no switch took
  // place.
  Routing::previousResponseID(*agent) = "resp_kept";
  Routing::serverSyncedWindowSize(*agent) = 7;
  auto tok = Routing::tokenizer(*agent);
  const std::string selection = Routing::modelSelectionID(*agent);

  // Trims to the current model. Chain, selection and tokenizer stay untouched, yet one context
  // window event still goes out, so listeners get the limits again.
  agent->Choice().SetModel(" gpt-5.4 ");
  EXPECT_EQ(Routing::modelSelectionID(*agent), selection);
  EXPECT_EQ(Routing::previousResponseID(*agent), "resp_kept");
  EXPECT_EQ(Routing::serverSyncedWindowSize(*agent), 7);
  EXPECT_EQ(Routing::tokenizer(*agent), tok);
  std::lock_guard lock(bus.mu);
  ASSERT_EQ(CountContextWindowEvents(bus.events), 1);
  EXPECT_EQ(bus.events.back().MaxContextTokens, Routing::maxContextTokens(*agent));
}

TEST(ModelSwitching, ServerSideChainKeptOnlyBetweenManagedSelectionsOfASession) {
  struct Case {
    const char* name;
    bool withContext;
    bool apiSessions;
    std::string to;
    bool kept;
  };
  // The chain survives only when both selections start with \"vorlan:\", an app context exists and
  // API sessions are on. Each row after the first breaks exactly one of these conditions and
  // expects an empty id and size 0 in place of resp_9 and 4.
  const std::vector<Case> cases = {
      {"managed to managed", true, true, "vorlan:claude-sonnet-4-6-1m", true},
      {"managed to subscription", true, true, "chatgpt:gpt-5.4", false},
      {"api sessions off", true, false, "vorlan:claude-sonnet-4-6-1m", false},
      {"no app context", false, true, "vorlan:claude-sonnet-4-6-1m", false},
  };
  for (const Case& c : cases) {
    RouteFakes fakes;
    FakeHome home;
    std::vector<Option> opts;
    if (c.withContext) {
      auto app = context::NewContext();
      app->WithAPISessionsEnabled(c.apiSessions);
      opts.push_back(WithAppContext(app));
    }
    auto agent = GatewayAgent(home, fakes, opts);
    // Puts the agent on a managed selection first, so that every row starts from the same side.
    Routing::setModelSelection(*agent, "gpt-5.4", "vorlan:gpt-5.4");
    ASSERT_EQ(Routing::modelSelectionID(*agent), "vorlan:gpt-5.4") << c.name;
    // Planted after the preparing switch, which could itself have dropped the chain.
    Routing::previousResponseID(*agent) = "resp_9";
    Routing::serverSyncedWindowSize(*agent) = 4;

    // With an empty model name, the selection id alone decides what to switch to.
    Routing::setModelSelection(*agent, "", c.to);
    EXPECT_EQ(Routing::modelSelectionID(*agent), c.to) << c.name;
    EXPECT_EQ(Routing::previousResponseID(*agent), c.kept ? "resp_9" : "") << c.name;
    EXPECT_EQ(Routing::serverSyncedWindowSize(*agent), c.kept ? 4 : 0) << c.name;
    // Depends on the target alone, not on whether the chain was kept: the rows without API
    // sessions or app context lose the chain but stay stateful.
    EXPECT_EQ(Routing::statefulResponsesEnabled(*agent), c.to.starts_with("vorlan:")) << c.name;
  }
}

TEST(ModelSwitching, SwitchRenewsLimitsTokenizerToolsAndPlanFileManager) {
  RouteFakes fakes;
  FakeHome home;
  auto app = context::NewContext();
  auto agent = GatewayAgent(home, fakes, {WithAppContext(app), WithModel("gpt-5.4")});
  auto planning = std::make_shared<RecordingPlanningTool>();
  auto code = std::make_shared<ModelTool>("code2");
  auto script = std::make_shared<ModelTool>("multistep");
  // The switch tells the tools in these three slots directly, so the fakes need not be in a tool
  // list.
  Routing::planningTool(*agent) = planning;
  Routing::code2Tool(*agent) = code;
  Routing::multistepTool(*agent) = script;
  Routing::currentInstructions(*agent) = "be brief";
  // Held until the end of the test, so the new manager cannot have the old one's address and pass
  // for unchanged.
  auto oldManager = Routing::planFileManager(*agent);
  ASSERT_NE(oldManager, nullptr);
  auto oldTokenizer = Routing::tokenizer(*agent);

  Routing::setModelSelection(*agent, "gemini-3.1-pro", "");
  const std::string m = Routing::model(*agent);
  EXPECT_EQ(m, "gemini-3.1-pro");
  // The first-response limit is renewed along with the model; this is the value expected for the
  // model chosen above.
  EXPECT_EQ(Routing::firstResponseTimeout(*agent), std::chrono::seconds(20));
  EXPECT_NE(Routing::tokenizer(*agent), oldTokenizer);
  EXPECT_EQ(Routing::maxContextTokens(*agent), static_cast<int64_t>(tokenizer::GetContextWindowSize(m)));
  EXPECT_EQ(planning->gotModel, m);
  EXPECT_EQ(code->gotModel, m);
  EXPECT_EQ(script->gotModel, m);

  auto manager = std::dynamic_pointer_cast<RoutedPlanFileManager>(Routing::planFileManager(*agent));
  ASSERT_NE(manager, nullptr);
  EXPECT_NE(manager, oldManager);
  // The planning tool must receive the very manager the agent now holds, or the two would track
  // plan files separately.
  EXPECT_EQ(planning->manager, manager);
  EXPECT_EQ(manager->Model(), m);
  EXPECT_EQ(manager->Root(), home.Workspace());
  EXPECT_EQ(manager->AppContext(), app);
  EXPECT_TRUE(manager->PlanFiles().empty());
  // The providers answer at the time of use.
  EXPECT_EQ(manager->Client(), Routing::defaultClient(*agent));
  EXPECT_EQ(manager->Instructions(), "be brief");
  // Changed after the manager was built, so the next line passes only if the provider reads the
  // instructions at each call.
  Routing::currentInstructions(*agent) = "changed";
  EXPECT_EQ(manager->Instructions(), "changed");
  EXPECT_TRUE(manager->UsePriorityServiceTier());
  // The reply is queued before the request so that the gateway has something to answer with.
  fakes.gateway.Push(testing::ResponsesStream("resp_n").Created().Completed());
  SendThrough(*manager->Client(), m, manager->RequestOptions());
  // The tag header shows that the manager's request options reached the wire and mark the request
  // as plan naming.
  EXPECT_EQ(fakes.gateway.Requests().back().Header("Vorlan-Tags"),
            "mode:manual,submitter:human,feature:plan_naming");
}

TEST(ModelSwitching, EmptyModelChangesNothing) {
  RouteFakes fakes;
  FakeHome home;
  auto agent = GatewayAgent(home, fakes, {WithModel("gpt-5.4")});
  const std::string before = Routing::modelSelectionID(*agent);
  // The blank name trims to nothing and no selection is given, so there is no target and the call
  // is ignored.
  Routing::setModelSelection(*agent, "  ", "");
  EXPECT_EQ(Routing::model(*agent), "gpt-5.4");
  EXPECT_EQ(Routing::modelSelectionID(*agent), before);
}

// ---- modes and overrides ----

TEST(ModelRouting, ExperienceModeAndSwarmOverrides) {
  RouteFakes fakes;
  FakeHome home;
  auto agent = GatewayAgent(home, fakes);
  // Trimmed and lowercased to \"workflow\"; an unknown mode, as in the next call, falls back to
  // \"developer\".
  agent->Choice().SetExperienceMode(" WorkFlow ");
  EXPECT_EQ(agent->Choice().EffectiveExperienceMode(), "workflow");
  agent->Choice().SetExperienceMode("anything");
  EXPECT_EQ(agent->Choice().EffectiveExperienceMode(), "developer");

  EXPECT_EQ(agent->Choice().SwarmModelConfig(), nullptr);
  auto swarm = std::make_shared<agent::SwarmModelConfig>();
  // Only the worker role is set, so the orchestrator must still read as having no override.
  swarm->Worker = SwarmRoleModelOverride{"gpt-5.4-mini", "low"};
  agent->Choice().SetSwarmModelConfig(swarm);
  ASSERT_NE(agent->Choice().SwarmModelConfig(), nullptr);
  EXPECT_EQ(agent->Choice().SwarmModelConfig()->Worker->Model, "gpt-5.4-mini");
  EXPECT_FALSE(agent->Choice().SwarmModelConfig()->Orchestrator.has_value());
  // Null removes the overrides again instead of being ignored.
  agent->Choice().SetSwarmModelConfig(nullptr);
  EXPECT_EQ(agent->Choice().SwarmModelConfig(), nullptr);
}

}  // namespace
}  // namespace vorlan::agent
