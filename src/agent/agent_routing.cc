// What a switch of the model choice (model_choice.h) renews in the rest of
// the agent: the stateful chain and switches, the tokenizer and limits, the
// tools that know the model, the plan-file manager, the instructions. Which
// client serves a model is model access's (agent/model/routing.cc).
#include "agent/agent.h"
#include "agent/agent_routing.h"
#include "agent/events/stream_emit.h"
#include "base/gostr.h"
#include "prompts/prompts.h"
#include "tools/capabilities.h"

namespace vorlan::agent {
namespace {

void tellModel(const ToolPtr& tool, const std::string& model) {
  if (auto* aware = dynamic_cast<tools::ModelAwareTool*>(tool.get())) aware->SetModelID(model);
}

}  // namespace

// ---- plan-file manager ----

std::shared_ptr<RoutedPlanFileManager> NewPlanFileManager(PlanClientProvider clientProvider, std::string model,
                                                          context::AppContextPtr appContext, base::FileSystemPtr fs,
                                                          std::string root,
                                                          PlanRequestOptionsProvider requestOptionsProvider,
                                                          PlanInstructionsProvider instructionsProvider,
                                                          PlanPriorityTierProvider usePriorityServiceTier) {
  tools::planning::ClientProvider client;
  if (clientProvider) {
    client = [clientProvider = std::move(clientProvider)]() -> std::shared_ptr<const responses::Client> {
      return clientProvider();
    };
  }
  auto manager = tools::planning::NewPlanFileManager(std::move(client), std::move(model), std::move(appContext),
                                                     std::move(fs), std::move(root));
  if (requestOptionsProvider) manager->SetRequestOptionsProvider(std::move(requestOptionsProvider));
  if (instructionsProvider) manager->SetInstructionsProvider(std::move(instructionsProvider));
  if (usePriorityServiceTier) manager->SetUsePriorityServiceTierProvider(std::move(usePriorityServiceTier));
  return manager;
}

// ---- what follows the model choice ----

ModelChoiceHost Agent::modelChoiceHost() {
  ModelChoiceHost h{models, window, authError};
  h.configuration = [this] { return cfg.get(); };
  h.appContext = [this] { return appContext; };
  h.planModeActive = [this] { return planMode.Active(); };
  h.skipInference = [this] { return settings.skipInference; };
  h.modelSwitched = [this](bool keepServerConversation) {
    if (!keepServerConversation) {
      previousResponseID.clear();
      serverSyncedWindowSize = 0;
    }
    models.FollowModel();

    const std::string& model = choice.Model();
    tokenizer = tokenizer::Tokenizer::New(model);
    settings.maxContextTokens = static_cast<int64_t>(tokenizer::GetContextWindowSize(model));

    for (const ToolPtr* tool : {&std::as_const(code2Tool), &planMode.PlanningTool(), &std::as_const(multistepTool)}) {
      if (*tool) tellModel(*tool, model);
    }
    // Definitions may be model-specific (edit formats), and tool listings are
    // read from other tasks.
    toolSets.List().InvalidateDefinitions();

    if (planMode.PlanFileManager()) planMode.SetPlanFileManager(makePlanFileManager());
  };
  h.statefulRouting = [this](bool stateful) {
    statefulResponsesEnabled = stateful;
    disablePreviousResponseID = !statefulResponsesEnabled;
  };
  h.contextWindowChanged = [this] {
    std::shared_ptr<agent::EventBus> bus = sessionEvents.Bus();
    StreamPublisher to{bus.get(), appContext.get(), nullptr};
    ContextAccounting acc{&window, currentInstructions, toolDefinitionTokens, tokenizer.get(),
                          settings.maxContextTokens};
    emitContextWindowUpdated(to, acc);
  };
  h.promptOverridden = [this] { return !systemPrompt.Override().empty(); };
  h.baseSystemPromptID = [this] { return baseSystemPromptID; };
  h.useSystemPrompt = [this](const std::string& id) -> base::Result<void> {
    auto rendered = prompts::Render(id, systemPrompt.systemPromptArgs());
    if (!rendered) return base::Fail(rendered.error());
    currentSystemPromptID = id;
    currentInstructions = systemPrompt.systemPromptWithExtra(*rendered);
    return {};
  };
  h.publish = [this](StreamEvent ev) { sessionEvents.Publish(std::move(ev)); };
  return h;
}

}  // namespace vorlan::agent
