// Routing of the model-access layer: which client serves a model, the model
// switch with its selection, the id on the wire, the first-response limit,
// the experience mode and the swarm overrides.
#include <cctype>

#include "agent/agent.h"
#include "agent/agent_routing.h"
#include "agent/request_tags.h"
#include "agent/events/stream_emit.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "copilot/copilot.h"
#include "openai/openai.h"
#include "tools/capabilities.h"

namespace vorlan::agent {
namespace {

std::string lowerTrim(std::string_view s) {
  std::string out = base::TrimSpace(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFoldTrimmed(std::string_view a, std::string_view b) { return lowerTrim(a) == lowerTrim(b); }

void tellModel(const ToolPtr& tool, const std::string& model) {
  if (auto* aware = dynamic_cast<tools::ModelAwareTool*>(tool.get())) aware->SetModelID(model);
}

}  // namespace

bool isVexilStriderModel(std::string_view model) {
  const std::string m = lowerTrim(model);
  return m == "vexil-strider" || m == "vorlan-vexil-strider";
}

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

// ---- routing ----

std::pair<std::string, std::string> canonicalModelSelection(std::string_view model, std::string_view selectionID) {
  std::string m = config::CanonicalModelValue(selectionID, model);
  if (m.empty()) m = base::TrimSpace(model);
  std::string s = config::CanonicalModelSelectionID(selectionID, model);
  if (s.empty()) s = config::CanonicalModelSelectionID("", m);
  return {m, s};
}

bool Agent::usesCurrentModelSelection(const std::string& m) const { return equalFoldTrimmed(m, model); }

bool Agent::shouldUseCodexDirectForModel(const std::string& m) const {
  if (!cfg) return false;
  if (usesCurrentModelSelection(m)) return config::IsChatGPTSelectionID(modelSelectionID);
  return config::ShouldUseOpenAIOAuth(cfg.get()) && openai::IsCodexDirectModel(m);
}

std::shared_ptr<ResponsesClient> Agent::clientForModel(const std::string& m) const {
  if (codexClient && cfg && shouldUseCodexDirectForModel(m)) return codexClient;
  if (copilotClient && copilot::IsCopilotDirectModel(m)) return copilotClient;
  return defaultClient;
}

void Agent::refreshModelRouting() {
  statefulResponsesEnabled = statefulResponsesOverride.has_value()
                                 ? *statefulResponsesOverride
                                 : config::IsVorlanManagedSelectionID(modelSelectionID);
  disablePreviousResponseID = !statefulResponsesEnabled;
}

bool Agent::canUseServerConversationStateForSelectionID(const std::string& selectionID) const {
  if (!config::IsVorlanManagedSelectionID(lowerTrim(selectionID))) return false;
  return appContext && appContext->APISessionsEnabled();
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
  firstResponseTimeout = effectiveFirstResponseTimeout();

  tokenizer = tokenizer::Tokenizer::New(model);
  maxContextTokens = static_cast<int64_t>(tokenizer::GetContextWindowSize(model));

  for (const ToolPtr* tool : {&code2Tool, &planningTool, &multistepTool}) {
    if (*tool) tellModel(*tool, model);
  }
  // Definitions may be model-specific (edit formats), and tool listings are
  // read from other tasks.
  tools.InvalidateDefinitions();

  if (planFileManager) {
    auto manager = makePlanFileManager();
    planFileManager = manager;
    if (auto* aware = dynamic_cast<tools::PlanFileManagerAwareTool*>(planningTool.get())) {
      aware->SetPlanFileManager(manager);
    }
  }
}

void Agent::SetModel(const std::string& m) {
  setModelSelection(m, "");
  std::shared_ptr<agent::EventBus> bus = EventBus();
  StreamPublisher to{bus.get(), appContext.get(), nullptr};
  ContextAccounting acc{&window, currentInstructions, toolDefinitionTokens, tokenizer.get(), maxContextTokens};
  emitContextWindowUpdated(to, acc);
}

// ---- model id on the wire ----

std::string Agent::providerRequestModelID(const std::string& m) const {
  const std::string selection = usesCurrentModelSelection(m) ? modelSelectionID : std::string();
  if (auto entry = config::ModelOptionForSelection(selection, m)) {
    std::string id = base::TrimSpace(entry->ProviderModelID);
    if (!id.empty()) return id;
    id = base::TrimSpace(entry->Value);
    if (!id.empty()) return id;
  }
  std::string alias = config::ProviderModelIDForAlias(m);
  return alias.empty() ? m : alias;
}

std::string Agent::requestModelID(const std::string& m) const {
  if (trainingMode && !trainingInferenceModel.empty() && usesCurrentModelSelection(m)) return trainingInferenceModel;
  auto client = clientForModel(m);
  if (client && (client == codexClient || client == copilotClient)) return providerRequestModelID(m);
  return m;
}

// ---- limits, modes and overrides ----

base::Duration Agent::effectiveFirstResponseTimeout() const {
  const base::Duration b = baseFirstResponseTimeout;
  if (isVexilStriderModel(model) && b < std::chrono::seconds(720)) return std::chrono::seconds(720);
  if (lowerTrim(model).starts_with("gemini")) return 2 * b;
  return b;
}

void Agent::SetExperienceMode(const std::string& mode) { experienceMode = normalizeExperienceMode(mode); }

std::string Agent::EffectiveExperienceMode() const { return normalizeExperienceMode(experienceMode); }

void Agent::SetSwarmModelConfig(std::shared_ptr<agent::SwarmModelConfig> config) {
  swarmModelConfig = std::move(config);
}

std::shared_ptr<agent::SwarmModelConfig> Agent::SwarmModelConfig() const { return swarmModelConfig; }

}  // namespace vorlan::agent
