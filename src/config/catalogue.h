// The model catalogue: the fixed list of models a user can choose, grouped by
// the route that serves them (managed gateway, ChatGPT subscription, Claude
// subscription, Copilot), and the rules every other package uses to talk
// about models: canonical forms of a choice, aliases of old names, the team's
// disabled models and capability predicates.
//
// Every function is pure; each call builds fresh lists, so callers may change
// what they receive. Safe on any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::config {

class Config;

// One catalogue entry.
struct ModelOption {
  std::string ID;               // selection id: route prefix, ":", name ("vorlan:gpt-5.4")
  std::string Label;            // display name
  std::string BadgeLabel;       // optional badge ("New")
  std::string Provider;         // shown beside the label
  std::string Value;            // the model value the engine and the configuration use
  std::string ProviderModelID;  // sent to the provider; empty means Value
  std::string SystemPromptID;   // empty means the agent's default
  std::string ServiceTier;      // empty in every entry of this catalogue
  bool IsChatGPTModel = false;
  bool IsCopilotModel = false;
  bool IsClaudeMaxModel = false;
  bool ParallelToolCalls = false;
  std::string CreditMultiplier;  // "1x", "0.25-2x"; empty when not shown

  bool operator==(const ModelOption&) const = default;
};

// The account team's model policy, fetched at run time and never persisted.
struct RuntimeTeamControls {
  bool CLIAllowed = false;
  std::set<std::string> DisabledModelValues;  // each trimmed, none blank

  // Trims each value and drops blank ones.
  static RuntimeTeamControls Make(bool cli_allowed, const std::vector<std::string>& disabled);

  bool operator==(const RuntimeTeamControls&) const = default;
};

std::vector<ModelOption> VorlanModels();     // 21 managed entries
std::vector<ModelOption> OpenAIModels();     // 6 ChatGPT-subscription entries
std::vector<ModelOption> ClaudeMaxModels();  // 3 Claude-subscription entries
std::vector<ModelOption> CopilotModels();    // 23 Copilot entries

// The four lists joined (managed, ChatGPT, Claude, Copilot); with a Config
// carrying team controls, entries whose Value is disabled are removed.
std::vector<ModelOption> AvailableModels(const Config* cfg = nullptr);

// The entry for a selection id and a model; the first rule that matches wins.
std::optional<ModelOption> ModelOptionForSelection(std::string_view selection_id,
                                                   std::string_view model);

std::string CanonicalModelSelectionID(std::string_view selection_id, std::string_view model);
std::string CanonicalModelValue(std::string_view selection_id, std::string_view model);
std::string CanonicalModelInput(std::string_view selection_id, std::string_view model);

bool IsVorlanManagedSelectionID(std::string_view selection_id);
bool IsChatGPTSelectionID(std::string_view selection_id);
bool IsCopilotSelectionID(std::string_view selection_id);
bool IsClaudeMaxSelectionID(std::string_view selection_id);

std::string ProviderModelIDForAlias(std::string_view model);
std::string ServiceTierForSelection(std::string_view selection_id, std::string_view model);
std::string SystemPromptIDForSelection(std::string_view selection_id, std::string_view model);

bool SupportsXHighReasoning(std::string_view model);
bool IsGeminiModel(std::string_view model);
bool SupportsGeminiReasoningEffort(std::string_view model);
bool SupportsAdaptiveReasoning(std::string_view model);
bool SupportsEncryptedReasoningContent(std::string_view model);
bool SupportsParallelToolCalls(std::string_view model);

// Old and alternative names: trimmed; a known alias (any case) becomes its
// model value, anything else keeps its case.
std::string normalizeModelAlias(std::string_view model);
std::string normalizeModelSelectionID(std::string_view selection_id);
std::string normalizeProviderModelIDAlias(std::string_view model);

// The team-controls test; false without a Config or without controls.
bool IsModelDisabled(const Config* cfg, std::string_view model);

}  // namespace vorlan::config
