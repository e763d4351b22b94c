// The tool inventory of the tool sets, in its three forms: the plain list of the
// next request's tools, the native tool-search form (the always-loaded tools,
// then every namespace and MCP tool marked deferred) and the load_tools
// form (the deferred tools marked preloaded). Each is built from the base
// list under the tool list's own lock and returned as a new list; nothing
// of the sets changes, and the pending tool group is only peeked.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent/deferred_tools.h"
#include "agent/tool_sets.h"
#include "agent/toolset/tool_folding.h"
#include "agent/toolset/tool_inventory.h"
#include "agent/toolset/tool_sets.h"

namespace vorlan::agent {

base::OrderedJson ToolInventoryEntry::ToJSON() const {
  base::OrderedJson out = base::OrderedJson::object();
  out["name"] = Name;
  if (Deferred) out["deferred"] = true;
  if (Preloaded) out["preloaded"] = true;
  return out;
}

namespace {

// Entries whose flag is clear first, then by name in byte order.
void sortInventory(std::vector<ToolInventoryEntry>& list, bool ToolInventoryEntry::*flag) {
  std::stable_sort(list.begin(), list.end(), [flag](const ToolInventoryEntry& a, const ToolInventoryEntry& b) {
    if (a.*flag != b.*flag) return !(a.*flag);
    return a.Name < b.Name;
  });
}

}  // namespace

std::vector<ToolInventoryEntry> ToolSets::Inventory(const std::string& forModel) {
  if (nativeToolSearch_) {
    return modelSupportsNativeToolSearch(forModel) ? nativeInventory() : loadToolsFallbackInventory();
  }
  std::vector<ToolInventoryEntry> out;
  for (const ToolDefinition& def : PreviewDefinitions(forModel)) {
    std::string name = toolDefinitionName(def);
    if (!name.empty()) out.push_back({std::move(name)});
  }
  return out;
}

std::vector<ToolInventoryEntry> ToolSets::nativeInventory() {
  const std::vector<ToolDefinition> base = list_.definitions();
  ToolDefinitionsByName byName;
  for (const ToolDefinition& def : base) {
    std::string name = toolDefinitionName(def);
    if (!name.empty()) byName.emplace(std::move(name), def);
  }

  std::vector<ToolInventoryEntry> out;
  std::set<std::string> listed;
  auto add = [&](const std::string& name, bool deferred) {
    if (name.empty() || !listed.insert(name).second) return;
    out.push_back({name, deferred});
  };
  for (const ToolDefinition& def : base) {
    const std::string name = toolDefinitionName(def);
    if (!isToolFolderName(name) && isAlwaysLoadedToolName(name)) add(name, false);
  }
  for (const ToolNamespace& row : toolNamespaces()) {
    std::vector<std::string> names;
    for (const ToolDefinition& def : collectNamespaceTools(row, byName)) names.push_back(toolDefinitionName(def));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) add(name, true);
  }
  for (const ToolDefinition& def : sortedMCPToolDefs(byName)) add(toolDefinitionName(def), true);
  sortInventory(out, &ToolInventoryEntry::Deferred);
  return out;
}

std::vector<ToolInventoryEntry> ToolSets::loadToolsFallbackInventory() {
  const std::vector<ToolDefinition> base = list_.definitions();
  std::vector<ToolInventoryEntry> out;
  std::set<std::string> listed;
  for (const ToolDefinition& def : base) {
    std::string name = toolDefinitionName(def);
    if (name.empty() || isToolFolderName(name) || isDeferredTool(name)) continue;
    if (listed.insert(name).second) out.push_back({std::move(name)});
  }
  for (const ToolDefinition& def : base) {
    std::string name = toolDefinitionName(def);
    if (name.empty() || isToolFolderName(name) || !isDeferredTool(name)) continue;
    if (listed.insert(name).second) out.push_back({std::move(name), false, true});
  }
  sortInventory(out, &ToolInventoryEntry::Preloaded);
  return out;
}

std::vector<std::string> ToolSets::Names(const std::string& model) {
  std::vector<std::string> out;
  for (const ToolDefinition& def : PreviewDefinitions(model)) {
    std::string name = toolDefinitionName(def);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace vorlan::agent
