// Tool-set control: the user's and the system's disabled names, the
// interactive switch, tools added later and the per-request switches.
// toolSetsMu (the record's source sets and defaultTools) is always taken
// before the tool list's own lock, which ToolList::Update takes inside.
#include <algorithm>

#include <re2/re2.h>

#include "agent/agent.h"
#include "base/gostr.h"
#include "config/catalogue.h"

namespace vorlan::agent {
namespace {

// Names that are blank after trimming are dropped, so an empty string never reaches a disabled
// set. Order and duplicates survive here; the sets built from the result fold duplicates.
std::vector<std::string> trimmedNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string t = base::TrimSpace(name);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// A "*" entry as a whole-name pattern: everything literal except the stars.
std::string wildcardPatternToRegex(const std::string& entry) {
  // QuoteMeta escapes the star as well, so the loop looks for a backslash followed by a star. The
  // entry "a.b*" is quoted to "a\.b\*" and comes out as "^a\.b.*$".
  const std::string quoted = RE2::QuoteMeta(entry);
  std::string out = "^";
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '*') {
      out += ".*";
      ++i;
    } else if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      out += quoted[i];
      out += quoted[++i];
    } else {
      out += quoted[i];
    }
  }
  out += "$";
  return out;
}

// Present: appended when missing. Absent: every entry removed, the rest kept
// in order.
void setPresence(std::vector<ToolPtr>& list, const ToolPtr& tool, bool present) {
  // A null tool is ignored, so the list never gains an empty entry.
  if (!tool) return;
  if (present) {
    if (std::find(list.begin(), list.end(), tool) == list.end()) list.push_back(tool);
  } else {
    std::erase(list, tool);
  }
}

// Called with toolSetsMu held for writing; the tool list's update drops the
// definition cache.
void rebuildDisabledUnionLocked(ToolList& tools, const std::set<std::string>& user,
                                const std::set<std::string>& transient,
                                const std::vector<std::shared_ptr<const re2::RE2>>* patterns) {
  // The union is rebuilt from both source sets each time, so neither set has to remember what the
  // other one added.
  std::set<std::string> all = user;
  all.insert(transient.begin(), transient.end());
  tools.Update([&](ToolList::Fields& f) {
    f.disabledTools = std::move(all);
    // A null pointer keeps the patterns already stored; an empty vector would replace them with
    // none.
    if (patterns) f.userDisabledRegex = *patterns;
  });
}

}  // namespace

void Agent::SetUserDisabledToolsFromConfig(std::vector<std::string> names) {
  std::set<std::string> exact;
  std::vector<std::shared_ptr<const re2::RE2>> patterns;
  RE2::Options opts;
  // RE2 logs patterns it cannot compile by default; a bad entry is dropped quietly here instead.
  opts.set_log_errors(false);
  for (const auto& entry : trimmedNames(names)) {
    if (entry.find('*') == std::string::npos) {
      exact.insert(entry);
      continue;
    }
    auto re = std::make_shared<const RE2>(wildcardPatternToRegex(entry), opts);
    if (re->ok()) patterns.push_back(std::move(re));
  }
  // Trimming and compiling are finished before the lock is taken, so it is held only for the swap
  // and the rebuild.
  std::unique_lock lock(toolSetsMu);
  userDisabledTools = std::move(exact);
  rebuildDisabledUnionLocked(tools, userDisabledTools, transientDisabledTools, &patterns);
}

// Replaces the transient names only. With the user's set {a} and transient {b}, setting {c} leaves
// {a, c} disabled.
void Agent::SetDisabledTools(const std::vector<std::string>& names) {
  std::vector<std::string> kept = trimmedNames(names);
  std::unique_lock lock(toolSetsMu);
  transientDisabledTools = std::set<std::string>(kept.begin(), kept.end());
  rebuildDisabledUnionLocked(tools, userDisabledTools, transientDisabledTools, nullptr);
}

void Agent::AddDisabledTool(const std::vector<std::string>& names) {
  std::vector<std::string> kept = trimmedNames(names);
  std::unique_lock lock(toolSetsMu);
  transientDisabledTools.insert(kept.begin(), kept.end());
  rebuildDisabledUnionLocked(tools, userDisabledTools, transientDisabledTools, nullptr);
}

void Agent::addTransientDisabledTools(const std::vector<std::string>& names) { AddDisabledTool(names); }

// Only the transient set shrinks. A name the user's configuration also lists, or one of its
// patterns matches, stays in the disabled data.
void Agent::RemoveDisabledTool(const std::vector<std::string>& names) {
  std::vector<std::string> kept = trimmedNames(names);
  std::unique_lock lock(toolSetsMu);
  // An empty transient set is the absent one.
  if (transientDisabledTools.empty()) return;
  for (const auto& name : kept) transientDisabledTools.erase(name);
  rebuildDisabledUnionLocked(tools, userDisabledTools, transientDisabledTools, nullptr);
}

void Agent::ClearDisabledTools() {
  std::unique_lock lock(toolSetsMu);
  transientDisabledTools.clear();
  rebuildDisabledUnionLocked(tools, userDisabledTools, transientDisabledTools, nullptr);
}

void Agent::SetInteractiveMode(bool on) {
  std::unique_lock lock(toolSetsMu);
  // An unchanged switch leaves the published tool list alone.
  if (on == interactiveMode) return;
  interactiveMode = on;
  setPresence(defaultTools, requestSecretsTool, interactiveMode);
  setPresence(defaultTools, planMode.PlanningTool(), planMode.PlanningToolWanted());
  // In plan mode the published list comes from planMode's selection, while defaultTools has still
  // been updated above, ready for when that list is published again.
  std::vector<ToolPtr> active = planMode.Active() ? planModeToolsLocked() : defaultTools;
  tools.Update([&](ToolList::Fields& f) { f.tools = std::move(active); });
}

// The tools go into both lists: the live one for immediate use, and defaultTools so that a later
// SetInteractiveMode, which republishes from it, does not lose them.
void Agent::AddTools(const std::vector<ToolPtr>& added) {
  std::unique_lock lock(toolSetsMu);
  defaultTools.insert(defaultTools.end(), added.begin(), added.end());
  tools.Update([&](ToolList::Fields& f) { f.tools.insert(f.tools.end(), added.begin(), added.end()); });
}

void Agent::SetNativeToolSearchEnabled(bool on) { nativeToolSearchEnabled = on; }

bool Agent::parallelToolCallsEnabled() const {
  // The model's entry can only veto. A model without an entry is decided by the agent's own switch
  // below.
  if (auto entry = config::ModelOptionForSelection(model, model); entry && !entry->ParallelToolCalls) return false;
  return !disableParallelToolCalls;
}

}  // namespace vorlan::agent
