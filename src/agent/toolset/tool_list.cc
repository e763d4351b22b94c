/*
 * Builds definition lists from the ordered tools, decides which names are disabled and counts
 * limited calls. Listing goes through collect; definitions() caches its result unfiltered and
 * removes disabled names from a copy on the way out, while the other lookups collect afresh. Tool
 * state and call counters sit behind separate mutexes. Neither is recursive, so code already
 * holding toolsMu must use isToolDisabledLocked.
 */
#include "agent/toolset/tool_list.h"

#include <re2/re2.h>

#include <unordered_set>

#include "base/gostr.h"

namespace vorlan::agent {
namespace {

// Walks tools in order, keeping the first named offer of each name that keep
// accepts.
template <typename Keep>
std::vector<ToolDefinition> collect(const std::vector<std::shared_ptr<tools::Tool>>& tools, Keep keep) {
  std::vector<ToolDefinition> out;
  std::unordered_set<std::string> taken;
  for (const auto& tool : tools) {
    if (!tool) continue;
    for (auto& def : tool->Definitions()) {
      // Names are compared trimmed, but the definition keeps its own spelling. This copy also
      // stays valid when def.name is moved away below.
      std::string name = base::TrimSpace(def.name);
      if (name.empty() || taken.contains(name) || !keep(name)) continue;
      taken.insert(name);
      if (def.type == "custom") {
        out.emplace_back(CustomTool{std::move(def.name), std::move(def.description), std::move(def.format),
                                    def.defer_loading});
      } else {
        out.emplace_back(std::move(def));
      }
    }
  }
  return out;
}

}  // namespace

ToolList::ToolList(std::vector<std::shared_ptr<tools::Tool>> tools) { fields_.tools = std::move(tools); }

void ToolList::Update(const std::function<void(Fields&)>& change) {
  std::unique_lock lock(toolsMu);
  // The change runs under the exclusive lock, so it must not call members that take toolsMu.
  change(fields_);
  cachedDefsValid = false;
}

void ToolList::InvalidateDefinitions() {
  std::unique_lock lock(toolsMu);
  cachedDefsValid = false;
}

std::vector<std::shared_ptr<tools::Tool>> ToolList::Tools() const {
  std::shared_lock lock(toolsMu);
  return fields_.tools;
}

std::vector<ToolDefinition> ToolList::definitions() {
  std::vector<ToolDefinition> base;
  bool hit = false;
  {
    std::shared_lock lock(toolsMu);
    if (cachedDefsValid) {
      base = cachedDefs;
      hit = true;
    }
  }
  if (!hit) {
    std::unique_lock lock(toolsMu);
    // Another caller may have rebuilt it between the two locks.
    if (!cachedDefsValid) {
      cachedDefs = collect(fields_.tools, [](const std::string&) { return true; });
      cachedDefsValid = true;
    }
    base = cachedDefs;
  }
  // Both locks are released by now, as filterDisabledTools takes toolsMu itself. It may see
  // disabled names newer than the base copied above.
  return filterDisabledTools(base);
}

std::vector<ToolDefinition> ToolList::filterDisabledTools(const std::vector<ToolDefinition>& defs) const {
  std::shared_lock lock(toolsMu);
  std::vector<ToolDefinition> out;
  out.reserve(defs.size());
  for (const auto& def : defs) {
    std::string name = toolDefinitionName(def);
    if (!name.empty() && isToolDisabledLocked(name)) continue;
    out.push_back(def);
  }
  return out;
}

std::vector<ToolDefinition> ToolList::ToolDefinitions(const std::vector<std::string>& names) const {
  std::unordered_set<std::string> wanted;
  for (const auto& n : names) {
    std::string t = base::TrimSpace(n);
    if (!t.empty()) wanted.insert(std::move(t));
  }
  // Names were given but all were blank. Without this return the empty set would read as "no
  // limit" and list every enabled tool.
  if (!names.empty() && wanted.empty()) return {};
  // The snapshot shares ownership, so a tool that Update drops meanwhile stays alive until the
  // walk ends.
  auto tools = Tools();
  return collect(tools, [&](const std::string& name) {
    return (wanted.empty() || wanted.contains(name)) && !isToolDisabled(name);
  });
}

std::vector<ToolDefinition> ToolList::AllToolDefinitions() const {
  return collect(Tools(), [](const std::string&) { return true; });
}

std::vector<std::string> ToolList::AllToolNames() const {
  std::vector<std::string> out;
  for (const auto& def : AllToolDefinitions()) out.push_back(toolDefinitionName(def));
  return out;
}

bool ToolList::isToolDisabled(const std::string& name) const {
  std::shared_lock lock(toolsMu);
  return isToolDisabledLocked(name);
}

bool ToolList::isToolDisabledLocked(const std::string& name) const {
  if (fields_.disabledTools.contains(name)) return true;
  for (const auto& re : fields_.userDisabledRegex) {
    if (re && re2::RE2::PartialMatch(name, *re)) return true;
  }
  return false;
}

std::tuple<bool, int64_t, int64_t> ToolList::checkToolCallLimit(const std::string& name) {
  std::lock_guard lock(toolCallCountMu);
  auto it = toolCallLimits.find(name);
  if (it == toolCallLimits.end()) return {true, 0, 0};
  const int64_t limit = it->second;
  int64_t& count = toolCallCounts[name];
  // A refused call is not counted: with limit 2, three calls leave counts 1, 2 and 2. A limit of 0
  // refuses the first call.
  if (count < limit) {
    ++count;
    return {true, count, limit};
  }
  return {false, count, limit};
}

void ToolList::SetToolCallLimits(std::map<std::string, int64_t> limits) {
  std::lock_guard lock(toolCallCountMu);
  // Counts survive a change of limits: after two calls, a new limit of 3 allows one more.
  toolCallLimits = std::move(limits);
}

void ToolList::ResetToolCallCounts() {
  std::lock_guard lock(toolCallCountMu);
  toolCallCounts.clear();
}

}  // namespace vorlan::agent
