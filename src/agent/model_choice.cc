// The model choice: the switch with its selection, the stateful route it
// asks for, the experience mode, the swarm overrides, the reasoning effort
// in force and the helper model of the prompt budget.
#include "agent/model_choice.h"

#include "agent/system_prompt.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

// Both halves fall back: an unknown model is kept as typed, only trimmed, and a missing selection
// id is looked up again from the resulting model alone. The model comes back empty only when the
// input was blank too, which SetModelSelection takes as nothing to do.
std::pair<std::string, std::string> canonicalModelSelection(std::string_view model, std::string_view selectionID) {
  std::string m = config::CanonicalModelValue(selectionID, model);
  if (m.empty()) m = base::TrimSpace(model);
  std::string s = config::CanonicalModelSelectionID(selectionID, model);
  if (s.empty()) s = config::CanonicalModelSelectionID("", m);
  return {m, s};
}

// ---- model and selection ----

void ModelChoice::Start(std::string model, std::string selectionID) {
  model_ = std::move(model);
  selectionID_ = std::move(selectionID);
}

void ModelChoice::RefreshRouting() {
  // An override set to false still wins over a managed selection, because presence is tested and
  // not the value.
  host_.statefulRouting(statefulOverride_.has_value() ? *statefulOverride_
                                                      : config::IsVorlanManagedSelectionID(selectionID_));
}

void ModelChoice::SetModelSelection(const std::string& requested, const std::string& selectionID) {
  auto [m, s] = canonicalModelSelection(requested, selectionID);
  if (m.empty() || (m == model_ && s == selectionID_)) return;

  // Must be computed before selectionID_ is overwritten, as it needs both the old and the new
  // selection; one that does not allow a server conversation is enough to drop the chain.
  const bool keep = host_.models.ServerConversationAllowed(selectionID_) && host_.models.ServerConversationAllowed(s);
  model_ = m;
  selectionID_ = s;
  // The fields are already set here because the routing reads selectionID_, and the host hears of
  // the switch last.
  RefreshRouting();
  host_.modelSwitched(keep);
}

void ModelChoice::SetModel(const std::string& m) {
  SetModelSelection(m, "");
  host_.contextWindowChanged();
}

base::Result<void> ModelChoice::ReloadAuthClients() {
  if (!host_.configuration() || host_.skipInference()) return base::Ok();
  return host_.models.ReloadSubscriptionClients();
}

std::string ModelChoice::ModelForTokenBudget(int64_t budget) const {
  std::vector<std::string> candidates;
  if (const config::Config* cfg = host_.configuration()) {
    for (const std::string& helper : {cfg->MicroModel(), cfg->SmallModel()}) {
      std::string trimmed = base::TrimSpace(helper);
      if (!trimmed.empty()) candidates.push_back(std::move(trimmed));
    }
  }
  candidates.push_back(model_);
  // Asks for 30% headroom over the budget: 100000 tokens need a window of at least 130000.
  // Candidates are tried in list order, micro, small, then the current model, and the first that
  // fits wins, without comparing sizes.
  const auto required = static_cast<int64_t>(static_cast<double>(budget) * 1.3);
  for (const std::string& candidate : candidates) {
    if (static_cast<int64_t>(tokenizer::GetContextWindowSize(candidate)) >= required) return candidate;
  }
  return model_;
}

// ---- modes and overrides ----

void ModelChoice::SetExperienceMode(const std::string& mode) { experienceMode_ = normalizeExperienceMode(mode); }

bool ModelChoice::ParallelToolCalls() const {
  // A model without a catalogue entry is not held back here; an unset host callback below likewise
  // counts as not disabled.
  if (auto entry = config::ModelOptionForSelection(model_, model_); entry && !entry->ParallelToolCalls) return false;
  return !(host_.parallelToolCallsDisabled && host_.parallelToolCallsDisabled());
}

// Normalized on reading as well, since the field is empty until a mode is set.
std::string ModelChoice::EffectiveExperienceMode() const { return normalizeExperienceMode(experienceMode_); }

void ModelChoice::SetSwarmModelConfig(std::shared_ptr<agent::SwarmModelConfig> config) {
  swarmModelConfig_ = std::move(config);
}

// ---- reasoning effort ----

void ModelChoice::SetReasoningEffort(const context::ReasoningEffort& effort) {
  if (context::AppContextPtr app = host_.appContext()) app->WithReasoningEffort(effort);
}

void ModelChoice::SetReasoningEffortOverride(const context::ReasoningEffort& effort) {
  reasoningEffortOverride_ = effort;
}

context::ReasoningEffort ModelChoice::EffectiveReasoningEffort() const {
  if (!reasoningEffortOverride_.empty()) return reasoningEffortOverride_;
  context::AppContextPtr app = host_.appContext();
  // An explicit session choice outranks plan mode: with "low" chosen, plan mode still yields
  // "low", not "xhigh".
  if (app && app->HasReasoningEffort()) return app->ReasoningEffort();
  if (host_.planModeActive()) return "xhigh";
  if (config::SupportsAdaptiveReasoning(model_)) return "adaptive";
  return "medium";
}

}  // namespace vorlan::agent
