// The hosts of the titles, the system prompt and the terminal panel, the
// snapshots and the small controls of the record.
#include <algorithm>

#include "agent/agent.h"
#include "agent/attached_files.h"
#include "agent/events/secret_redaction.h"
#include "agent/session_title.h"
#include "agent/window/window_items.h"
#include "base/json.h"
#include "base/gostr.h"
#include "http/client.h"
#include "prompts/commit_naming.h"
#include "tools/capabilities.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {
// ---- read accessors ----

std::string Agent::TokenizerEncoding() const {
  if (!tokenizer) return "none";
  if (tokenizer->UseFallback() || tokenizer::EncodingForModel(choice.Model()).empty()) {
    return std::string(tokenizer::kFallbackEncodingName);
  }
  return tokenizer->EncodingName();
}

std::string Agent::InferenceBaseURL() const { return base::TrimSpace(settings.baseURL); }

std::string Agent::APIEndpoint() const {
  if (appContext) {
    std::string endpoint = base::TrimSpace(appContext->APIEndpoint());
    if (!endpoint.empty()) return endpoint;
  }
  return cfg ? cfg->APIBaseURL() : std::string();
}

// ---- title ----

SessionTitlesHost Agent::titlesHost() {
  return SessionTitlesHost{
      [this] { return sessionEvents.Bus(); },
      // A title task holds the agent: the generator's model call is its.
      [this]() -> std::shared_ptr<const void> { return weak_from_this().lock(); },
  };
}

RunObserversHost Agent::runObserversHost() {
  return RunObserversHost{
      window,
      tokenizer,
      [this] { return subagentControl.View(); },
      [this] {
        return ObserverSideAgentBase{seams,      workspaceRoots.Root(), cfg, appContext, settings.baseURL,
                                     httpClient, givenSecrets};
      },
      [this] { return settings.interactiveMode; },
  };
}

// ---- system prompt ----

SystemPromptHost Agent::promptHost() {
  return SystemPromptHost{[this] {
    PromptSession s;
    s.inPlanMode = planMode.Active();
    s.inferenceMode = settings.inferenceMode;
    s.model = choice.Model();
    s.experienceMode = choice.EffectiveExperienceMode();
    s.interactiveMode = settings.interactiveMode;
    s.trainingMode = settings.trainingMode;
    s.disableIntermediateUpdates = settings.disableIntermediateUpdates;
    s.visualizerEnabled = settings.visualizerEnabled;
    s.artifactEnabled = settings.artifactEnabled;
    s.root = workspaceRoots.Root();
    s.projectRoot = workspaceRoots.ProjectRootAsSet();
    s.appContext = appContext;
    s.cfg = cfg;
    s.nativeToolSearchEnabled = toolSets.NativeToolSearchEnabled();
    return s;
  }};
}

void Agent::UpdateRepoConfig(std::shared_ptr<repoconfig::Config> config) {
  repoConfig = std::move(config);
  std::vector<std::string> disabled;
  if (cfg && cfg->Properties && cfg->Properties->Agent.DisabledTools) disabled = *cfg->Properties->Agent.DisabledTools;
  toolSets.SetUserDisabledToolsFromConfig(std::move(disabled));
  if (const auto& lspManager = languageServers.Manager()) lspManager->UpdateRepoConfig(repoConfig);
}

// ---- snapshots ----

WindowSavePayload Agent::SnapshotWindowSavePayload() { return buildWindowSavePayload(turns); }

WindowSavePayload Agent::buildWindowSavePayload(int64_t turn) {
  const bool previousIDsInForce = statefulResponsesEnabled && !disablePreviousResponseID;
  WindowSavePayload p;
  p.Turn = turn;
  p.TurnsSinceCompaction = turns;
  p.Model = choice.Model();
  p.ModelSelectionID = choice.SelectionID();
  p.InPlanMode = planMode.Active();
  p.SystemPromptID = currentSystemPromptID;
  p.SessionTitle = givenSecrets->Redact(base::TrimSpace(titles.SessionTitle()));
  p.PlanContent = givenSecrets->Redact(planMode.Content());
  if (auto* plan = dynamic_cast<planmode::PlanStateTool*>(planMode.PlanningTool().get())) {
    p.CurrentPlanFile = plan->CurrentPlanFile();
  }
  if (previousIDsInForce) {
    p.PreviousResponseID = previousResponseID;
    p.ServerSyncedWindowSize = serverSyncedWindowSize;
  }
  p.PreviousResponseIDBeforeSnapshot = previousResponseIDBeforeSnapshot;
  p.LoadedToolNames = toolSets.LoadedToolNames();
  p.ContextTokens = conversation.ContextTokens();
  // A new list of the same shared items, but for the secrets a user gave.
  p.Window = redactRequestedSecrets(window, *givenSecrets);
  return p;
}

// ---- small controls ----

void Agent::SetSubmitter(const std::string& value) { settings.submitter = base::TrimSpace(value); }

void Agent::SetInferenceMode(const std::string& mode) {
  settings.inferenceMode = base::TrimSpace(mode);
  if (settings.inferenceMode == "swarm" && !settings.resilientMode) {
    settings.resilientMode = true;
    settings.resilienceConfig = DefaultResilienceConfig();
    models.Settings().rateLimit = ResilientRateLimitConfig();
  }
  subagentControl.SetToolMode(settings.inferenceMode);
}


base::Result<std::string> Agent::GetMemoryManagementURL(const std::string& projectID) {
  if (!httpClient) return base::Fail("http client not available");
  const std::string token = cfg && cfg->Properties ? base::TrimSpace(cfg->Properties->Auth.Token) : std::string();
  return http::GetMemoryManagementURL(settings.baseURL, token, projectID);
}

std::pair<std::string, std::optional<base::Error>> Agent::Run(const base::Context& ctx,
                                                              const std::string& systemPromptID,
                                                              const std::string& prompt,
                                                              const std::vector<std::string>& images) {
  return RunStreaming(ctx, systemPromptID, prompt, images);
}

// ---- terminal panel ----

TerminalPanelHost Agent::terminalHost() {
  return TerminalPanelHost{
      [this] { return terminalTool; },
      [this] { return sessionEvents.Bus(); },
      [this] { return appContext; },
      [this]() -> std::weak_ptr<const void> { return weak_from_this(); },
  };
}

// ---- todo status ----

std::string Agent::currentTodoStatus() {
  auto* todo = dynamic_cast<tools::TodoListTool*>(todoTool.get());
  if (!todo) return "";
  const base::Json list = todo->TodoListJSON();
  auto items = list.find("items");
  if (!list.is_object() || items == list.end() || !items->is_array() || items->empty()) return "";
  auto text = base::MarshalGo(list);
  return text ? *text : std::string();
}

}  // namespace vorlan::agent
