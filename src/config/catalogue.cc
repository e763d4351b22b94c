// Lookups, canonical forms, aliases, team controls and capability tests over
// the lists of catalogue_lists.cc.
#include "config/catalogue.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/gostr.h"
#include "config/config.h"
#include "config/text.h"

namespace vorlan::config {
namespace {

using base::TrimSpace;

constexpr std::string_view kAutoSelectionID = "vorlan:auto";

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kModelAliases = {{
    {"codex", "gpt-5.3-codex"},
    {"glm-5", "glm-5.1"},
    {"minimax-m2.5", "minimax-m2.7"},
    {"claude-opus-4.6", "claude-opus-4-6"},
    {"claude-opus-4.7", "claude-opus-4-7"},
    {"claude-sonnet-4.6", "claude-sonnet-4-6"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kSelectionAliases = {{
    {"vorlan:glm-5", "vorlan:glm-5.1"},
    {"vorlan:minimax-m2.5", "vorlan:minimax-m2.7"},
}};

constexpr std::array<std::string_view, 11> kXHighReasoning = {
    "gpt-5.5",
    "gpt-5.4",
    "gpt-5.4-1m",
    "gpt-5.4-mini",
    "gpt-5.3-codex",
    "gpt-5.3-codex-spark",
    "gpt-5.2-codex",
    "copilot-gpt-5.1-codex",
    "copilot-gpt-5.1-codex-max",
    "copilot-gpt-5.2-codex",
    "copilot-gpt-5.3-codex",
};

template <size_t N>
std::string ApplyAlias(std::string_view text,
                       const std::array<std::pair<std::string_view, std::string_view>, N>& table) {
  std::string trimmed = TrimSpace(text);
  const std::string lower = ToLower(trimmed);
  for (const auto& [alias, target] : table) {
    if (lower == alias) return std::string(target);
  }
  return trimmed;
}

std::optional<ModelOption> AutoEntry() {
  for (ModelOption& m : VorlanModels()) {
    if (EqualFold(TrimSpace(m.ID), kAutoSelectionID)) return std::move(m);
  }
  return std::nullopt;
}

std::optional<ModelOption> FindByID(const std::vector<ModelOption>& list, std::string_view id) {
  for (const ModelOption& m : list) {
    if (EqualFold(TrimSpace(m.ID), id)) return m;
  }
  return std::nullopt;
}

bool HasPrefixFolded(std::string_view selection_id, std::string_view prefix) {
  return TrimLower(selection_id).starts_with(prefix);
}

// The text the Gemini tests look at: the provider id of the entry when there
// is one, lower-cased, without a leading "models/".
std::string GeminiProviderText(std::string_view model) {
  std::string text;
  if (auto m = ModelOptionForSelection(model, model)) {
    text = TrimSpace(m->ProviderModelID);
    if (text.empty()) text = m->Value;
  } else {
    text = TrimSpace(model);
  }
  text = TrimLower(text);
  if (text.starts_with("models/")) text.erase(0, 7);
  return text;
}

}  // namespace

RuntimeTeamControls RuntimeTeamControls::Make(bool cli_allowed,
                                              const std::vector<std::string>& disabled) {
  RuntimeTeamControls c;
  c.CLIAllowed = cli_allowed;
  for (const std::string& v : disabled) {
    std::string t = TrimSpace(v);
    if (!t.empty()) c.DisabledModelValues.insert(std::move(t));
  }
  return c;
}

std::string normalizeModelAlias(std::string_view model) { return ApplyAlias(model, kModelAliases); }

std::string normalizeModelSelectionID(std::string_view selection_id) {
  return ApplyAlias(selection_id, kSelectionAliases);
}

std::string normalizeProviderModelIDAlias(std::string_view model) {
  std::string trimmed = TrimSpace(model);
  if (ToLower(trimmed) == "gpt-5.4-priority") return "gpt-5.4";
  return trimmed;
}

std::vector<ModelOption> AvailableModels(const Config* cfg) {
  std::vector<ModelOption> all = VorlanModels();
  for (auto* list : {OpenAIModels, ClaudeMaxModels, CopilotModels}) {
    std::vector<ModelOption> more = list();
    all.insert(all.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  if (cfg == nullptr || !cfg->runtimeTeamControls()) return all;
  std::erase_if(all, [&](const ModelOption& m) { return IsModelDisabled(cfg, m.Value); });
  return all;
}

std::optional<ModelOption> ModelOptionForSelection(std::string_view selection_id,
                                                   std::string_view model) {
  const std::string selection = normalizeModelSelectionID(selection_id);
  if (EqualFold(selection, kAutoSelectionID)) return AutoEntry();
  const std::string selection_model = normalizeModelSelectionID(model);
  if (EqualFold(selection_model, kAutoSelectionID)) return AutoEntry();

  const std::vector<ModelOption> available = AvailableModels();
  // A selection id given in place of the model.
  if (selection.empty()) {
    if (auto m = FindByID(available, selection_model)) return m;
  }
  const std::string value = normalizeModelAlias(selection_model);
  if (!selection.empty()) {
    if (auto m = FindByID(available, selection)) return m;
  }
  // Exact on purpose: the list order makes a bare value shared by several
  // routes resolve to the managed entry.
  if (!value.empty()) {
    for (const ModelOption& m : available) {
      if (m.Value == value) return m;
    }
  }
  return std::nullopt;
}

std::string CanonicalModelSelectionID(std::string_view selection_id, std::string_view model) {
  if (auto m = ModelOptionForSelection(selection_id, model)) {
    std::string id = TrimSpace(m->ID);
    if (!id.empty()) return id;
  }
  return normalizeModelAlias(model);
}

std::string CanonicalModelValue(std::string_view selection_id, std::string_view model) {
  if (auto m = ModelOptionForSelection(selection_id, model)) {
    std::string value = TrimSpace(m->Value);
    if (!value.empty()) return value;
  }
  return normalizeModelAlias(model);
}

std::string CanonicalModelInput(std::string_view selection_id, std::string_view model) {
  if (!IsBlank(selection_id)) {
    if (std::string id = CanonicalModelSelectionID(selection_id, model); !id.empty()) return id;
  }
  if (auto m = ModelOptionForSelection("", model)) {
    std::string id = TrimSpace(m->ID);
    if (!id.empty() && EqualFold(id, TrimSpace(model))) return id;
  }
  if (std::string v = CanonicalModelValue("", model); !v.empty()) return v;
  if (std::string id = CanonicalModelSelectionID(selection_id, model); !id.empty()) return id;
  return CanonicalModelValue(selection_id, model);
}

bool IsVorlanManagedSelectionID(std::string_view s) { return HasPrefixFolded(s, "vorlan:"); }
bool IsChatGPTSelectionID(std::string_view s) { return HasPrefixFolded(s, "chatgpt:"); }
bool IsCopilotSelectionID(std::string_view s) { return HasPrefixFolded(s, "copilot:"); }
bool IsClaudeMaxSelectionID(std::string_view s) { return HasPrefixFolded(s, "claudemax:"); }

std::string ProviderModelIDForAlias(std::string_view model) {
  const std::string value = normalizeModelAlias(normalizeProviderModelIDAlias(model));
  if (value.empty()) return "";
  for (const ModelOption& m : AvailableModels()) {
    if (!EqualFold(m.Value, value)) continue;
    std::string id = TrimSpace(m.ProviderModelID);
    return id.empty() ? m.Value : id;
  }
  return value;
}

std::string ServiceTierForSelection(std::string_view selection_id, std::string_view model) {
  auto m = ModelOptionForSelection(selection_id, model);
  return m ? TrimSpace(m->ServiceTier) : "";
}

std::string SystemPromptIDForSelection(std::string_view selection_id, std::string_view model) {
  auto m = ModelOptionForSelection(selection_id, model);
  return m ? TrimSpace(m->SystemPromptID) : "";
}

bool SupportsXHighReasoning(std::string_view model) {
  if (IsBlank(model)) return false;
  auto m = ModelOptionForSelection(model, model);
  const std::string text = ToLower(normalizeModelAlias(m ? m->Value : TrimSpace(model)));
  return std::find(kXHighReasoning.begin(), kXHighReasoning.end(), text) != kXHighReasoning.end();
}

bool IsGeminiModel(std::string_view model) {
  if (IsBlank(model)) return false;
  return GeminiProviderText(model).starts_with("gemini-");
}

bool SupportsGeminiReasoningEffort(std::string_view model) {
  if (IsBlank(model)) return false;
  const std::string text = GeminiProviderText(model);
  if (text == "gemini-3-flash-preview") return false;
  return text.starts_with("gemini-2.5") || text.starts_with("gemini-3");
}

bool SupportsAdaptiveReasoning(std::string_view model) {
  const std::string m = ToLower(normalizeModelAlias(TrimLower(model)));
  if (m.empty() || m.find("copilot-") != std::string::npos) return false;
  for (std::string_view needle : {"claude-sonnet-4-6", "claude-sonnet-4.6", "claude-opus-4-6",
                                  "claude-opus-4.6", "claude-opus-4-7", "claude-opus-4.7"}) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool SupportsEncryptedReasoningContent(std::string_view model) {
  const std::string m = ToLower(normalizeModelAlias(TrimLower(model)));
  if (m.empty() || m.starts_with("copilot-") || m.starts_with("copilot:")) return false;
  for (std::string_view needle : {"gpt-", "codex", "claude-sonnet-4", "claude-opus-4"}) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool SupportsParallelToolCalls(std::string_view model) {
  auto m = ModelOptionForSelection(model, model);
  return !m || m->ParallelToolCalls;
}

bool IsModelDisabled(const Config* cfg, std::string_view model) {
  if (cfg == nullptr || !cfg->runtimeTeamControls()) return false;
  const std::string value = normalizeModelAlias(model);
  return !value.empty() && cfg->runtimeTeamControls()->DisabledModelValues.contains(value);
}

bool Config::IsModelDisabled(std::string_view model) const {
  return config::IsModelDisabled(this, model);
}

std::string Config::resolveAllowedModel(std::string_view model, std::string_view fallback) const {
  std::string value = normalizeModelAlias(model);
  if (!value.empty() && !IsModelDisabled(value)) return value;
  std::string alt = normalizeModelAlias(fallback);
  if (!alt.empty() && !IsModelDisabled(alt)) return alt;
  for (const ModelOption& m : VorlanModels()) {
    if (!IsModelDisabled(m.Value)) return m.Value;
  }
  return alt;
}

}  // namespace vorlan::config
