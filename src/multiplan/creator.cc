// Plan-only children of a parent agent.
#include <atomic>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/events/event_bus.h"
#include "agent/window/tool_pairing.h"
#include "agent/window/window_save_payload.h"
#include "base/gostr.h"
#include "context/context.h"
#include "multiplan/internal.h"
#include "multiplan/multiplan.h"

namespace vorlan::multiplan {

namespace {

// Numbers the children's bus subscriptions for the life of the process.
std::atomic<int64_t> forwardCounter{0};

// The agent as a plan runner.
class agentPlanRunner final : public PlanRunner {
 public:
  explicit agentPlanRunner(agent::AgentPtr a) : agent_(std::move(a)) {}
  ~agentPlanRunner() override { agent_->Close(); }
  std::pair<std::string, std::optional<base::Error>> RunStreaming(const base::Context& ctx,
                                                                  const std::string& systemPromptID,
                                                                  const std::string& prompt,
                                                                  const std::vector<std::string>& images) override {
    return agent_->RunStreaming(ctx, systemPromptID, prompt, images);
  }

 private:
  agent::AgentPtr agent_;
};

}  // namespace

base::Result<PlanRunnerPtr> DefaultAgentCreator::CreatePlanAgent(const ModelInfo& model, const std::string& planFile,
                                                                 const std::string& agentID) {
  if (!Parent) return std::unexpected(base::Error("default agent creator requires a non-nil parent agent"));
  const agent::Agent& parent = *Parent;
  const std::string baseURL = base::TrimSpace(parent.InferenceBaseURL());
  debugLogf("CreatePlanAgent START agentID={} model={} planFile={}", agentID, model.ID, planFile);
  debugLogf("CreatePlanAgent parent root={} baseURL={}", parent.Roots().Root(), baseURL);

  std::vector<agent::Option> options = {
      agent::WithModel(model.ID),           agent::WithBaseURL(baseURL),
      agent::WithFilesystem(parent.Filesystem()), agent::WithInteractiveMode(false),
      agent::WithAutoAccept(true),          agent::WithPlanOnly(true),
      agent::WithMaxTurns(1200),
  };
  if (auto app = parent.AppContext()) options.push_back(agent::WithAppContext(app->ForkSubthread("multiplan_" + agentID)));
  // The children run every call unasked; for a parent that asks first they
  // get no shell and no interactive terminal.
  if (parent.Executor().RequiresConfirmation()) options.push_back(agent::WithDisableTerminal(true));
  agent::AgentPtr child = agent::New(parent.Roots().Root(), parent.Config(), std::move(options));
  if (!child) return std::unexpected(base::Error("create plan agent"));

  child->Executor().SetRequireConfirmation(false);
  child->SetInferenceMode("plan");
  child->Choice().SetReasoningEffortOverride("high");
  child->Prompt().SetForceOpenAIModelFlag(true);

  debugLogf("CreatePlanAgent setting plan file agentID={} planFile={}", agentID, planFile);
  child->Plan().SetCurrentPlanFile(planFile);
  debugLogf("CreatePlanAgent entering plan mode agentID={}", agentID);
  child->Plan().ActivateTools();

  if (ParentSnapshot && !ParentSnapshot->Window.empty()) {
    agent::WindowSavePayload p;
    p.Turn = ParentSnapshot->Turn;
    p.TurnsSinceCompaction = ParentSnapshot->TurnsSinceCompaction;
    p.SystemPromptID = ParentSnapshot->SystemPromptID;
    p.SessionTitle = ParentSnapshot->SessionTitle;
    // A call the parent is still running has no output yet; the child
    // leaves it out rather than reading it as one cut off.
    p.Window = agent::dropUnmatchedToolCalls(ParentSnapshot->Window);
    p.InPlanMode = true;
    child->History().LoadConversation(&p);
    debugLogf("CreatePlanAgent loaded parent snapshot agentID={} windowLen={}", agentID, p.Window.size());
    child->Plan().SetCurrentPlanFile(planFile);
    child->Plan().ActivateTools();
  }

  child->Subagents().Enable("plan");
  debugLogf("CreatePlanAgent subagent tools enabled agentID={}", agentID);
  debugLogf("CreatePlanAgent inPlanMode={} currentPlanFile={}", child->Plan().Active(),
            child->Plan().CurrentPlanFile());

  if (auto persist = parent.Subagents().PersistFunc()) {
    child->Subagents().SetPersistFunc(persist);
    (void)persist(child->Events().Bus());
    debugLogf("CreatePlanAgent persistence wired agentID={}", agentID);
  } else {
    debugLogf("CreatePlanAgent WARNING no persist func on parent agentID={}", agentID);
  }

  if (OnAgentEvent) {
    if (auto bus = child->Events().Bus()) {
      const int64_t n = forwardCounter.fetch_add(1) + 1;
      AgentEventCallback forward = OnAgentEvent;
      (void)bus->Subscribe(fmt::format("multiplan-{}-{}", agentID, n),
                           [forward, agentID](const base::Context&, const agent::Event& ev) {
                             if (ev.Kind != agent::kEventStream) return;
                             forward(agentID, ev.StreamEvent());
                           });
    }
    debugLogf("CreatePlanAgent event forwarding wired agentID={}", agentID);
  }
  if (Prepare) Prepare(*child);
  debugLogf("CreatePlanAgent DONE agentID={} model={}", agentID, model.ID);
  return PlanRunnerPtr(std::make_shared<agentPlanRunner>(std::move(child)));
}

}  // namespace vorlan::multiplan
