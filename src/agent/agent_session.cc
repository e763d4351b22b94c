// The hosts of the observers, the titles, the system prompt and the
// terminal panel, and the small controls of the record.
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
  // A missing tokenizer gives "none", which differs from the fallback's name reported below when
  // one exists but has no real encoding.
  if (!tokenizer) return "none";
  // The model is asked as well as the tokenizer, so a model without a known encoding reports the
  // fallback name whatever the tokenizer itself would say.
  if (tokenizer->UseFallback() || tokenizer::EncodingForModel(choice.Model()).empty()) {
    return std::string(tokenizer::kFallbackEncodingName);
  }
  return tokenizer->EncodingName();
}

std::string Agent::InferenceBaseURL() const { return base::TrimSpace(settings.baseURL); }

std::string Agent::APIEndpoint() const {
  // The app context wins only with a non-blank endpoint: "   " trims to nothing and the config's
  // base URL is used. Without a config the result is empty.
  if (appContext) {
    std::string endpoint = base::TrimSpace(appContext->APIEndpoint());
    if (!endpoint.empty()) return endpoint;
  }
  return cfg ? cfg->APIBaseURL() : std::string();
}

// ---- title ----

SessionTitlesHost AgentWiring::titlesHost(Agent& a) {
  // The lambdas hold the agent by reference and look things up at each call, so the host must not
  // be used after the agent is gone.
  return SessionTitlesHost{
      [&a] { return a.Events().Bus(); },
      // A title task holds the agent: the generator's model call is its.
      [&a]() -> std::shared_ptr<const void> { return a.weak_from_this().lock(); },
  };
}

RunObserversHost AgentWiring::runObserversHost(Agent& a) {
  // The window and the tokenizer are taken when the host is made; the lambdas read the agent at
  // each call and so see later changes.
  return RunObserversHost{
      a.conversation.window(),
      a.tokenizer,
      [&a] { return a.subagentControl.View(); },
      [&a] {
        return ObserverSideAgentBase{a.seams, a.Roots().Root(), a.cfg, a.appContext, a.settings.baseURL, a.httpClient,
                                     a.givenSecrets};
      },
      [&a] { return a.settings.interactiveMode; },
  };
}

// ---- system prompt ----

SystemPromptHost AgentWiring::promptHost(Agent& a) {
  // A new session record is filled at each call, so a mode, model or root changed between two
  // prompts shows up in the next one.
  return SystemPromptHost{[&a] {
    PromptSession s;
    s.inPlanMode = a.planMode.Active();
    s.inferenceMode = a.settings.inferenceMode;
    s.model = a.choice.Model();
    s.experienceMode = a.choice.EffectiveExperienceMode();
    s.interactiveMode = a.settings.interactiveMode;
    s.trainingMode = a.settings.trainingMode;
    s.disableIntermediateUpdates = a.settings.disableIntermediateUpdates;
    s.visualizerEnabled = a.settings.visualizerEnabled;
    s.artifactEnabled = a.settings.artifactEnabled;
    s.root = a.Roots().Root();
    s.projectRoot = a.Roots().ProjectRootAsSet();
    s.appContext = a.appContext;
    s.cfg = a.cfg;
    s.nativeToolSearchEnabled = a.toolSets.NativeToolSearchEnabled();
    return s;
  }};
}

void Agent::UpdateRepoConfig(std::shared_ptr<repoconfig::Config> config) {
  // The argument is moved from here, so the language servers below must be given the member. The
  // disabled tools come from cfg, not from this argument; without such a setting an empty list is
  // passed.
  repoConfig = std::move(config);
  std::vector<std::string> disabled;
  if (cfg && cfg->Properties && cfg->Properties->Agent.DisabledTools) disabled = *cfg->Properties->Agent.DisabledTools;
  toolSets.SetUserDisabledToolsFromConfig(std::move(disabled));
  if (const auto& lspManager = languageServers.Manager()) lspManager->UpdateRepoConfig(repoConfig);
}

// ---- small controls ----

void Agent::SetSubmitter(const std::string& value) { settings.submitter = base::TrimSpace(value); }

void Agent::SetInferenceMode(const std::string& mode) {
  settings.inferenceMode = base::TrimSpace(mode);
  // Swarm installs the resilient policies only while resilience is off, so limits tuned afterwards
  // survive a second switch to swarm. Leaving swarm does not take them back.
  if (settings.inferenceMode == "swarm" && !settings.resilientMode) {
    settings.resilientMode = true;
    settings.resilienceConfig = DefaultResilienceConfig();
    models.Settings().rateLimit = ResilientRateLimitConfig();
  }
  // Runs on each call, even for an unchanged mode, and passes the trimmed text.
  subagentControl.SetToolMode(settings.inferenceMode);
}


base::Result<std::string> Agent::GetMemoryManagementURL(const std::string& projectID) {
  // Only a missing client fails here; a missing token goes on as an empty string.
  if (!httpClient) return base::Fail("http client not available");
  const std::string token = cfg && cfg->Properties ? base::TrimSpace(cfg->Properties->Auth.Token) : std::string();
  return http::GetMemoryManagementURL(settings.baseURL, token, projectID);
}

// ---- terminal panel ----

TerminalPanelHost AgentWiring::terminalHost(Agent& a) {
  // Unlike the titles host, this one gives out a weak pointer, so the panel's hold does not keep
  // the agent alive.
  return TerminalPanelHost{
      [&a] { return a.terminalTool; },
      [&a] { return a.Events().Bus(); },
      [&a] { return a.appContext; },
      [&a]() -> std::weak_ptr<const void> { return a.weak_from_this(); },
  };
}

// ---- todo list ----

std::optional<base::Json> TodoState::items() const {
  auto* todo = dynamic_cast<tools::TodoListTool*>(tool_.get());
  if (!todo) return std::nullopt;
  base::Json list = todo->TodoListJSON();
  // An answer that is not an object is mapped to end(), so one test below covers it together with
  // a missing, non-array or empty "items". The whole object is returned, not just the array.
  auto it = list.is_object() ? list.find("items") : list.end();
  if (it == list.end() || !it->is_array() || it->empty()) return std::nullopt;
  return list;
}

std::string TodoState::StatusJSON() const {
  auto list = items();
  if (!list) return "";
  // A list that cannot be encoded gives the same empty string as no list.
  auto text = base::MarshalGo(*list);
  return text ? *text : std::string();
}

}  // namespace vorlan::agent
