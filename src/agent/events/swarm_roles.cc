// The swarm's per-role model overrides and the QA remediation filters.
#include <fmt/format.h>

#include "agent/events/agent_policies.h"
#include "agent/events/startup_hooks.h"
#include "base/gostr.h"

namespace vorlan::agent {
namespace {

// Gives a pointer into cfg, valid only while cfg lives and the slot stays set. A null cfg, an
// unset slot and an unknown role all come back as nullptr, so callers need one check. Role names
// match exactly, case included.
const SwarmRoleModelOverride* overrideFor(const SwarmModelConfig* cfg, std::string_view role) {
  if (cfg == nullptr) return nullptr;
  const std::optional<SwarmRoleModelOverride>* slot = role == "orchestrator" ? &cfg->Orchestrator
                                                      : role == "subplanner" ? &cfg->Subplanner
                                                      : role == "worker"     ? &cfg->Worker
                                                                             : nullptr;
  return slot != nullptr && slot->has_value() ? &**slot : nullptr;
}

// An override without a model still shows its effort: {"", "low"} gives "default/low", while
// {"m1", ""} gives just "m1".
std::string roleOverrideSummary(const std::optional<SwarmRoleModelOverride>& o) {
  if (!o) return "default";
  std::string model = o->Model.empty() ? "default" : o->Model;
  if (!o->ReasoningEffort.empty()) return fmt::format("{}/{}", model, o->ReasoningEffort);
  return model;
}

bool contains(std::string_view s, std::string_view word) { return s.find(word) != std::string_view::npos; }

}  // namespace

std::string SwarmModelConfig::ModelForRole(const SwarmModelConfig* cfg, std::string_view role,
                                           const std::string& def) {
  const SwarmRoleModelOverride* o = overrideFor(cfg, role);
  // Trimming only decides whether the model counts as set; the stored text is returned untouched,
  // so "   " falls back to def but " m1 " comes back with its spaces.
  if (o != nullptr && !base::TrimSpace(o->Model).empty()) return o->Model;
  return def;
}

std::string SwarmModelConfig::ReasoningForRole(const SwarmModelConfig* cfg, std::string_view role,
                                               const std::string& def) {
  const SwarmRoleModelOverride* o = overrideFor(cfg, role);
  // Checked apart from the model, so an override holding only an effort changes the reasoning and
  // leaves the model at its default.
  if (o != nullptr && !o->ReasoningEffort.empty()) return o->ReasoningEffort;
  return def;
}

// Looks at whether overrides are present, not at what they hold: a set override with two empty
// strings makes the config non-empty.
bool SwarmModelConfig::IsEmpty(const SwarmModelConfig* cfg) {
  return cfg == nullptr || (!cfg->Orchestrator && !cfg->Subplanner && !cfg->Worker);
}

std::string SwarmModelConfig::Summary(const SwarmModelConfig* cfg) {
  // Also covers a null cfg, which the calls below would otherwise dereference.
  if (IsEmpty(cfg)) return "all defaults";
  std::string out;
  auto part = [&](const char* key, const std::optional<SwarmRoleModelOverride>& o) {
    if (!o) return;
    // The separator depends on text already written, not on position, so a skipped role leaves no
    // stray comma: with no subplanner the result reads "orch:default/low, worker:m1".
    if (!out.empty()) out += ", ";
    out += fmt::format("{}:{}", key, roleOverrideSummary(o));
  };
  part("orch", cfg->Orchestrator);
  part("subplan", cfg->Subplanner);
  part("worker", cfg->Worker);
  return out;
}

std::string SwarmModelConfig::RoleLabel(const SwarmModelConfig* cfg, std::string_view role, const std::string& def) {
  const SwarmRoleModelOverride* o = overrideFor(cfg, role);
  // The parentheses mark a role with no override at all; an override that lacks a model shows def
  // bare, as in "gpt-5 [low]".
  if (o == nullptr) return fmt::format("default ({})", def);
  std::string model = o->Model.empty() ? def : o->Model;
  if (!o->ReasoningEffort.empty()) return fmt::format("{} [{}]", model, o->ReasoningEffort);
  return model;
}

bool shouldAutoRemediateFinding(std::string_view summary, std::string_view title, std::string_view description) {
  const std::string s = base::ToLowerASCII(summary), t = base::ToLowerASCII(title),
                    d = base::ToLowerASCII(description);
  for (const std::string* text : {&s, &t, &d}) {
    // One of these phrases in any of the three texts, in any letter case, rules the finding out.
    for (std::string_view stop : {"tasks.json", "built binary", "compiled binary"}) {
      if (contains(*text, stop)) return false;
    }
  }
  // The summary is left out of this test on purpose of scope: "cleaned up artifacts" there does
  // not block a finding whose title and description never mention artifacts.
  return !contains(t, "artifact") && !contains(d, "artifact");
}

bool shouldTreatAsRuntimeArtifact(std::string_view path) {
  const std::string trimmed = base::TrimSpace(path);
  const std::string name = base::PathBase(trimmed);
  // A listed file name matches in any directory, so "sub/dir/tasks.json" is accepted before the
  // stricter rules below.
  if (isRuntimeArtifactFileName(name)) return true;
  // What remains is a guess by shape: a lowercase name without a dot, such as "myserver".
  // "main.go" fails on the dot and "MyServer" on the case comparison.
  if (name.empty() || name == "." || name == "/" || contains(name, ".") || base::ToLowerASCII(name) != name) {
    return false;
  }
  const std::string dir = base::PathDir(trimmed);
  // The guess holds only at the top level: "./myserver" passes, "app/myserver" does not.
  return dir == "." || dir.empty();
}

}  // namespace vorlan::agent
