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

// Tools that do not implement ModelAwareTool are passed over, since the cast yields null for them,
// as it does for an empty pointer.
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
  // An empty provider must leave the client provider empty too. Wrapped regardless, it would look
  // set and throw when called.
  if (clientProvider) {
    client = [clientProvider = std::move(clientProvider)]() -> std::shared_ptr<const responses::Client> {
      return clientProvider();
    };
  }
  auto manager = tools::planning::NewPlanFileManager(std::move(client), std::move(model), std::move(appContext),
                                                     std::move(fs), std::move(root));
  // Empty providers are not handed on, so the manager sees only callbacks that can be called.
  if (requestOptionsProvider) manager->SetRequestOptionsProvider(std::move(requestOptionsProvider));
  if (instructionsProvider) manager->SetInstructionsProvider(std::move(instructionsProvider));
  if (usePriorityServiceTier) manager->SetUsePriorityServiceTierProvider(std::move(usePriorityServiceTier));
  return manager;
}

// ---- what follows the model choice ----

ModelChoiceHost AgentWiring::modelChoiceHost(Agent& a) {
  // The callbacks capture the agent by reference and read its fields when called, so later changes
  // show; the host must not outlive the agent.
  ModelChoiceHost h{a.models, a.conversation.window(), a.authError};
  h.configuration = [&a] { return a.cfg.get(); };
  h.appContext = [&a] { return a.appContext; };
  h.planModeActive = [&a] { return a.planMode.Active(); };
  h.skipInference = [&a] { return a.settings.skipInference; };
  h.parallelToolCallsDisabled = [&a] { return a.settings.disableParallelToolCalls; };
  h.modelSwitched = [&a](bool keepServerConversation) {
    if (!keepServerConversation) {
      // Id and synced size are dropped together, so that no size remains that belongs to an
      // abandoned chain.
      a.conversation.previousResponseID().clear();
      a.conversation.serverSyncedWindowSize() = 0;
    }
    a.models.FollowModel();

    // The choice must already hold the new model when this callback runs, because everything below
    // is derived from it.
    const std::string& model = a.choice.Model();
    // contextWindowChanged reads this tokenizer and the limit below, so an event sent before this
    // point would carry the old values.
    a.tokenizer = tokenizer::Tokenizer::New(model);
    a.settings.maxContextTokens = static_cast<int64_t>(tokenizer::GetContextWindowSize(model));

    // as_const gives the pointers one common type, which the braced list needs in order to be
    // looped over.
    for (const ToolPtr* tool :
         {&std::as_const(a.code2Tool), &a.planMode.PlanningTool(), &std::as_const(a.multistepTool)}) {
      if (*tool) tellModel(*tool, model);
    }
    // Definitions may be model-specific (edit formats), and tool listings are
    // read from other tasks.
    a.toolSets.List().InvalidateDefinitions();

    // Rebuilt only if there is one already; a switch does not create a manager for an agent
    // without it.
    if (a.planMode.PlanFileManager()) a.planMode.SetPlanFileManager(makePlanFileManager(a));
  };
  h.statefulRouting = [&a](bool stateful) {
    a.conversation.statefulResponsesEnabled() = stateful;
    // Kept as the exact opposite of the flag above, so the two cannot disagree.
    a.conversation.disablePreviousResponseID() = !a.conversation.statefulResponsesEnabled();
  };
  h.contextWindowChanged = [&a] {
    // A copy of the shared pointer keeps the bus alive while the publisher holds it as a raw
    // pointer.
    std::shared_ptr<agent::EventBus> bus = a.Events().Bus();
    StreamPublisher to{bus.get(), a.appContext.get(), nullptr};
    ContextAccounting acc{&a.conversation.window(), a.conversation.currentInstructions(), a.toolDefinitionTokens,
                          a.tokenizer.get(), a.settings.maxContextTokens};
    emitContextWindowUpdated(to, acc);
  };
  h.promptOverridden = [&a] { return !a.systemPrompt.Override().empty(); };
  h.baseSystemPromptID = [&a] { return a.conversation.baseSystemPromptID(); };
  h.useSystemPrompt = [&a](const std::string& id) -> base::Result<void> {
    // Rendered before anything is assigned: on failure the prompt id and the instructions both
    // keep their old values and still match each other.
    auto rendered = prompts::Render(id, a.systemPrompt.systemPromptArgs());
    if (!rendered) return base::Fail(rendered.error());
    a.conversation.currentSystemPromptID() = id;
    a.conversation.currentInstructions() = a.systemPrompt.systemPromptWithExtra(*rendered);
    return {};
  };
  h.publish = [&a](StreamEvent ev) { a.Events().Publish(std::move(ev)); };
  return h;
}

}  // namespace vorlan::agent
