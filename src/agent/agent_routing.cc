// The model switch with its selection (what it renews beside model access:
// the stateful chain, the tokenizer and limits, the tools that know the
// model, the plan-file manager), the experience mode and the swarm
// overrides. Which client serves a model is model access's
// (agent/model/routing.cc).
#include "agent/agent.h"
#include "agent/agent_routing.h"
#include "agent/events/stream_emit.h"
#include "base/gostr.h"
#include "config/catalogue.h"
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

// ---- the model switch ----

std::pair<std::string, std::string> canonicalModelSelection(std::string_view model, std::string_view selectionID) {
  std::string m = config::CanonicalModelValue(selectionID, model);
  if (m.empty()) m = base::TrimSpace(model);
  std::string s = config::CanonicalModelSelectionID(selectionID, model);
  if (s.empty()) s = config::CanonicalModelSelectionID("", m);
  return {m, s};
}

void Agent::refreshModelRouting() {
  statefulResponsesEnabled = statefulResponsesOverride.has_value()
                                 ? *statefulResponsesOverride
                                 : config::IsVorlanManagedSelectionID(modelSelectionID);
  disablePreviousResponseID = !statefulResponsesEnabled;
}

void Agent::setModelSelection(const std::string& requested, const std::string& selectionID) {
  auto [m, s] = canonicalModelSelection(requested, selectionID);
  if (m.empty() || (m == model && s == modelSelectionID)) return;

  const bool keep =
      canUseServerConversationStateForSelectionID(modelSelectionID) && canUseServerConversationStateForSelectionID(s);
  model = m;
  modelSelectionID = s;
  refreshModelRouting();
  if (!keep) {
    previousResponseID.clear();
    serverSyncedWindowSize = 0;
  }
  models.FollowModel();

  tokenizer = tokenizer::Tokenizer::New(model);
  maxContextTokens = static_cast<int64_t>(tokenizer::GetContextWindowSize(model));

  for (const ToolPtr* tool : {&std::as_const(code2Tool), &planMode.PlanningTool(), &std::as_const(multistepTool)}) {
    if (*tool) tellModel(*tool, model);
  }
  // Definitions may be model-specific (edit formats), and tool listings are
  // read from other tasks.
  toolSets.List().InvalidateDefinitions();

  if (planMode.PlanFileManager()) planMode.SetPlanFileManager(makePlanFileManager());
}

void Agent::SetModel(const std::string& m) {
  setModelSelection(m, "");
  std::shared_ptr<agent::EventBus> bus = EventBus();
  StreamPublisher to{bus.get(), appContext.get(), nullptr};
  ContextAccounting acc{&window, currentInstructions, toolDefinitionTokens, tokenizer.get(), maxContextTokens};
  emitContextWindowUpdated(to, acc);
}

// ---- modes and overrides ----

void Agent::SetExperienceMode(const std::string& mode) { experienceMode = normalizeExperienceMode(mode); }

std::string Agent::EffectiveExperienceMode() const { return normalizeExperienceMode(experienceMode); }

void Agent::SetSwarmModelConfig(std::shared_ptr<agent::SwarmModelConfig> config) {
  swarmModelConfig = std::move(config);
}

std::shared_ptr<agent::SwarmModelConfig> Agent::SwarmModelConfig() const { return swarmModelConfig; }

}  // namespace vorlan::agent
