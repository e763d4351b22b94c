// The tool sets: the disabled names, the two lists and the loaded names of
// tool search. mu_ (the source sets and the default list) is always taken
// before the tool list's own lock, which ToolList::Update takes inside.
#include "agent/tool_sets.h"

#include <algorithm>

#include <re2/re2.h>

#include "agent/deferred_tools.h"
#include "base/gostr.h"

namespace vorlan::agent {
namespace {

using ToolPtr = ToolSets::ToolPtr;

// Order and duplicates survive here; the callers' sets fold duplicates later. Dropping blanks
// keeps an empty string out of the disabled names.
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
  // QuoteMeta turns each star into a backslash and a star, which the loop then swaps for ".*". So
  // "mcp_*" is quoted as "mcp_\*" and comes out as "^mcp_.*$".
  const std::string quoted = RE2::QuoteMeta(entry);
  std::string out = "^";
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '*') {
      out += ".*";
      ++i;
    } else if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      // An escape pair is copied whole, so its second character can't be taken for the start of
      // another escape. The entry "\*" is quoted as "\\\*": the first pair stays a literal
      // backslash and the second becomes ".*".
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
  if (!tool) return;
  if (present) {
    // Tools are compared by pointer, so two objects with the same tool name count as different
    // tools.
    if (std::find(list.begin(), list.end(), tool) == list.end()) list.push_back(tool);
  } else {
    std::erase(list, tool);
  }
}

}  // namespace

ToolSets::ToolSets() : folders_(std::make_unique<ToolFolders>(false)) {}

// The union is built before Update, so the tool list's lock covers little more than a move. Plan
// mode's names need no step of their own because they are kept in the transient set as well. A
// null patterns leaves the list's current patterns in force.
void ToolSets::rebuildDisabledLocked(const std::vector<std::shared_ptr<const re2::RE2>>* patterns) {
  std::set<std::string> all = userDisabled_;
  all.insert(transientDisabled_.begin(), transientDisabled_.end());
  list_.Update([&](ToolList::Fields& f) {
    f.disabledTools = std::move(all);
    if (patterns) f.userDisabledRegex = *patterns;
  });
}

void ToolSets::activateLocked(const ActiveFilter& planFilter) {
  std::vector<ToolPtr> active = planFilter ? planFilter(defaults_) : defaults_;
  list_.Update([&](ToolList::Fields& f) { f.tools = std::move(active); });
}

// Both halves are replaced together: names without a star go to the exact set, the others become
// patterns. An empty list therefore clears the user's names and patterns alike. Patterns are
// compiled before mu_ is taken, so readers don't wait for that.
void ToolSets::SetUserDisabledToolsFromConfig(std::vector<std::string> names) {
  std::set<std::string> exact;
  std::vector<std::shared_ptr<const re2::RE2>> patterns;
  RE2::Options opts;
  // A pattern that fails to compile is skipped below, so RE2 is kept from logging it.
  opts.set_log_errors(false);
  for (const auto& entry : trimmedNames(names)) {
    if (entry.find('*') == std::string::npos) {
      exact.insert(entry);
      continue;
    }
    auto re = std::make_shared<const RE2>(wildcardPatternToRegex(entry), opts);
    if (re->ok()) patterns.push_back(std::move(re));
  }
  std::unique_lock lock(mu_);
  userDisabled_ = std::move(exact);
  rebuildDisabledLocked(&patterns);
}

void ToolSets::SetDisabledTools(const std::vector<std::string>& names) {
  std::vector<std::string> kept = trimmedNames(names);
  std::unique_lock lock(mu_);
  // Replaces the whole transient set; the user's configured names stay disabled because the
  // rebuild merges them in again.
  transientDisabled_ = std::set<std::string>(kept.begin(), kept.end());
  rebuildDisabledLocked(nullptr);
}

void ToolSets::AddDisabledTool(const std::vector<std::string>& names) {
  std::vector<std::string> kept = trimmedNames(names);
  std::unique_lock lock(mu_);
  transientDisabled_.insert(kept.begin(), kept.end());
  rebuildDisabledLocked(nullptr);
}

void ToolSets::RemoveDisabledTool(const std::vector<std::string>& names) {
  std::vector<std::string> kept = trimmedNames(names);
  std::unique_lock lock(mu_);
  // An empty transient set is the absent one.
  if (transientDisabled_.empty()) return;
  // Touches the transient set alone. With user names {a} and transient names {a, b}, removing both
  // a and b still leaves a disabled.
  for (const auto& name : kept) transientDisabled_.erase(name);
  rebuildDisabledLocked(nullptr);
}

void ToolSets::ClearDisabledTools() {
  std::unique_lock lock(mu_);
  transientDisabled_.clear();
  rebuildDisabledLocked(nullptr);
}

std::vector<ToolSets::ToolPtr> ToolSets::DefaultTools() const {
  // A shared lock is enough for the copy, and the caller can then walk its own vector without any
  // lock. The tools themselves are still shared.
  std::shared_lock lock(mu_);
  return defaults_;
}

void ToolSets::SetDefaultTools(std::vector<ToolPtr> list) {
  std::unique_lock lock(mu_);
  defaults_ = std::move(list);
}

void ToolSets::ActivateDefaults(const std::optional<std::vector<ToolPtr>>& replacement) {
  std::unique_lock lock(mu_);
  // An empty vector is still a replacement and empties both lists; nullopt keeps the current
  // defaults.
  if (replacement) defaults_ = *replacement;
  activateLocked(nullptr);
}

void ToolSets::AddTools(const std::vector<ToolPtr>& added) {
  std::unique_lock lock(mu_);
  // No duplicate check is made, unlike in SwapTool: a tool that is already present is listed
  // twice.
  defaults_.insert(defaults_.end(), added.begin(), added.end());
  list_.Update([&](ToolList::Fields& f) { f.tools.insert(f.tools.end(), added.begin(), added.end()); });
}

// The default list doesn't learn of the tool, so the next rebuild from the defaults drops it
// again.
void ToolSets::AddActive(const ToolPtr& tool) {
  std::unique_lock lock(mu_);
  list_.Update([&](ToolList::Fields& f) { f.tools.push_back(tool); });
}

// Lasts until the next rebuild from the defaults, which brings the tool back if it is still among
// them.
void ToolSets::RemoveActive(const ToolPtr& tool) {
  std::unique_lock lock(mu_);
  list_.Update([&](ToolList::Fields& f) { std::erase(f.tools, tool); });
}

void ToolSets::SetDefaultPresence(const std::vector<std::pair<ToolPtr, bool>>& changes,
                                  const ActiveFilter& planFilter) {
  std::unique_lock lock(mu_);
  // Pairs are applied in order, so for a repeated tool the last one decides. The active list is
  // rebuilt once, after all of them.
  for (const auto& [tool, present] : changes) setPresence(defaults_, tool, present);
  activateLocked(planFilter);
}

void ToolSets::EnterPlanModeTools(const ActiveFilter& planFilter, const std::set<std::string>& planDisabled) {
  std::unique_lock lock(mu_);
  // The filter runs before any set is changed, so if it throws, the sets and the list stay as they
  // were.
  std::vector<ToolPtr> active = planFilter ? planFilter(defaults_) : defaults_;
  planModeDisabled_ = planDisabled;
  transientDisabled_.insert(planModeDisabled_.begin(), planModeDisabled_.end());
  std::set<std::string> disabled = userDisabled_;
  disabled.insert(transientDisabled_.begin(), transientDisabled_.end());
  // Tools and disabled names go in through one Update, so no reader sees the plan-mode tools
  // beside the old disabled names. Calling activateLocked and rebuildDisabledLocked in turn would
  // open that gap.
  list_.Update([&](ToolList::Fields& f) {
    f.tools = std::move(active);
    f.disabledTools = std::move(disabled);
  });
}

void ToolSets::RestoreDefaultTools() {
  std::unique_lock lock(mu_);
  // Must run before planModeDisabled_ is cleared, as that set records what to take out. A second
  // call finds it empty and just activates the defaults again.
  for (const std::string& name : planModeDisabled_) transientDisabled_.erase(name);
  planModeDisabled_.clear();
  std::set<std::string> disabled = userDisabled_;
  disabled.insert(transientDisabled_.begin(), transientDisabled_.end());
  std::vector<ToolPtr> active = defaults_;
  list_.Update([&](ToolList::Fields& f) {
    f.tools = std::move(active);
    f.disabledTools = std::move(disabled);
  });
}

// match runs under mu_, and for the active list inside Update too, so it must not call back into
// the sets or the list. Entries are replaced in place: two matches leave next in the list twice.
void ToolSets::ReplaceTools(const std::function<bool(const ToolPtr&)>& match, const ToolPtr& next, bool inActive) {
  std::unique_lock lock(mu_);
  std::replace_if(defaults_.begin(), defaults_.end(), match, next);
  if (!inActive) return;
  // The tool list drops its definition cache on every update.
  list_.Update([&](ToolList::Fields& f) { std::replace_if(f.tools.begin(), f.tools.end(), match, next); });
}

void ToolSets::SwapTool(const ToolPtr& old, const ToolPtr& next) {
  std::unique_lock lock(mu_);
  // When old is next, erasing it would move the tool to the end, so it is left in place. Otherwise
  // next doesn't inherit old's position: [a, old, b] becomes [a, b, next].
  if (old && old != next) std::erase(defaults_, old);
  if (std::find(defaults_.begin(), defaults_.end(), next) == defaults_.end()) defaults_.push_back(next);
  list_.Update([&](ToolList::Fields& f) {
    if (old && old != next) std::erase(f.tools, old);
    if (std::find(f.tools.begin(), f.tools.end(), next) == f.tools.end()) f.tools.push_back(next);
  });
}

ToolSets::ToolPtr ToolSets::EnsureTool(const ToolPtr& current, const std::function<ToolPtr()>& make, bool inActive) {
  std::unique_lock lock(mu_);
  ToolPtr tool = current;
  if (!tool) {
    // make must not call a method that takes mu_, which is already held here and isn't recursive.
    // If it returns null, neither list changes and the caller gets null.
    tool = make();
    if (tool) defaults_.push_back(tool);
  }
  if (tool && inActive) {
    // The check and the append are two separate steps on the list; mu_, held across both, stops
    // another EnsureTool from appending the same tool in between.
    const std::vector<ToolPtr> active = list_.Tools();
    if (std::find(active.begin(), active.end(), tool) == active.end()) {
      list_.Update([&](ToolList::Fields& f) { f.tools.push_back(tool); });
    }
  }
  return tool;
}

bool ToolSets::TakeMCPToolsChanged(const std::string& model) {
  // The model is checked before the mark is cleared, so a turn in another form leaves it for a
  // later turn that can use it.
  if (!pendingMCPNudge_.load() || !UsesLoadToolsFallback(model)) return false;
  pendingMCPNudge_.store(false);
  return true;
}

// ---- deferred tools and tool search ----

// The base list is cached inside the tool list, which guards itself, so
// reading it does not change what the sets are.
static std::vector<ToolDefinition> baseDefinitions(const ToolList& tools) {
  return const_cast<ToolList&>(tools).definitions();
}

std::vector<ToolDefinition> ToolSets::DeferredToolCatalog() const { return deferredToolCatalogOf(baseDefinitions(list_)); }

bool ToolSets::UsesLoadToolsFallback(const std::string& model) const {
  return nativeToolSearch_ && !modelSupportsNativeToolSearch(model);
}

// The base list is read once a request: the search's check and its build
// share one copy.
std::vector<ToolDefinition> ToolSets::requestDefinitions(const std::string& model, bool consumeExpanded) {
  std::optional<std::vector<ToolDefinition>> base;
  if (nativeToolSearch_ && modelSupportsNativeToolSearch(model)) {
    base = baseDefinitions(list_);
    // With no deferred tool among the definitions the native form is skipped, and the request
    // falls through to the folded or plain form. The plain form then reuses the copy read above.
    if (hasDeferredTool(*base)) return buildNativeToolSearchDefsOf(*base, folders_->Enabled());
  }
  if (UsesLoadToolsFallback(model)) return buildLoadToolsFallbackDefsOf(base ? *base : baseDefinitions(list_));
  if (folders_->Enabled()) {
    // The pending group is consumed on this path alone, so a request sent in a search form leaves
    // it waiting.
    return folders_->toolDefinitionsForRequest(list_, consumeExpanded ? folders_->consumeExpandedToolGroupForNextTurn()
                                                                       : folders_->peekExpandedToolGroupForNextTurn());
  }
  return toolDefinitionsForRequest(base ? *base : baseDefinitions(list_), false, "");
}

std::vector<ToolDefinition> ToolSets::RequestDefinitions(const std::string& model) {
  return requestDefinitions(model, true);
}

std::vector<ToolDefinition> ToolSets::PreviewDefinitions(const std::string& model) {
  return requestDefinitions(model, false);
}

void ToolSets::AddLoadedToolNames(const std::vector<std::string>& names) {
  std::lock_guard lock(loadedMu_);
  if (!loaded_) loaded_.emplace();
  loaded_->insert(names.begin(), names.end());
}

std::vector<std::string> ToolSets::LoadedToolNames() const {
  std::lock_guard lock(loadedMu_);
  if (!loaded_) return {};
  return std::vector<std::string>(loaded_->begin(), loaded_->end());
}

void ToolSets::ResetLoadedToolNames() {
  std::lock_guard lock(loadedMu_);
  loaded_.emplace();
}

std::set<std::string> ToolSets::LoadedMCPToolNames() const {
  std::lock_guard lock(loadedMu_);
  std::set<std::string> out;
  if (!loaded_) return out;
  for (const auto& name : *loaded_) {
    if (name.starts_with("mcp_")) out.insert(name);
  }
  return out;
}

void ToolSets::ForgetLoadedMCPTools(const std::set<std::string>& previous, const std::set<std::string>& current) {
  std::lock_guard lock(loadedMu_);
  if (!loaded_) return;
  for (const auto& name : previous) {
    // Names outside previous are left alone. With previous {mcp_a, mcp_b}, current {mcp_b} and
    // loaded {mcp_a, mcp_b, x}, the result is {mcp_b, x}.
    if (!current.contains(name)) loaded_->erase(name);
  }
}

void ToolSets::RestoreLoadedToolNames(const std::vector<std::string>& saved) {
  if (saved.empty()) {
    ResetLoadedToolNames();
    return;
  }
  // Filtering reads the tool list under that list's own lock, so it is done before loadedMu_ is
  // taken and the two don't nest. If no saved name passes, the loaded set ends up empty.
  std::set<std::string> kept = FilterToKnownTools(saved);
  std::lock_guard lock(loadedMu_);
  loaded_ = std::move(kept);
}

std::set<std::string> ToolSets::FilterToKnownTools(const std::vector<std::string>& names) const {
  std::set<std::string> known;
  for (const auto& def : list_.AllToolDefinitions()) known.insert(toolDefinitionName(def));
  std::set<std::string> out;
  for (const auto& name : names) {
    // An "mcp_" name is kept even when no listed tool offers it at the moment; any other name
    // needs a match in the list.
    if (name.starts_with("mcp_") || known.contains(name)) out.insert(name);
  }
  return out;
}

}  // namespace vorlan::agent
