// The agent's tool sets: which tools the next request offers.
//
// ToolSets owns the tool list (agent/toolset/tool_list.h: the active tools,
// the union of disabled names, the user's patterns and the definition
// cache), the default list the active one is rebuilt from, the three source
// sets of disabled names (the user's from the configuration, the transient
// ones callers set, the ones plan mode adds), the names the model loaded
// through tool search, the tool folders' pending group, the one-turn switch
// that sends a request without tools, and the deferred tools' catalogue and
// the inventory built from the list (agent/deferred_tools.h has the pure
// parts; the name tables are agent/toolset/tool_sets.h's). The Agent holds
// one and hands it out (Agent::Tools()); plan mode, the MCP reload, the
// re-rooting and the sub-agent wiring change the lists through it.
//
// Locks: mu_ guards the default list and the three source sets; it is taken
// before the tool list's own toolsMu (which ToolList::Update takes inside),
// never after. loadedMu_ guards the loaded names and is never held with
// mu_. The plan-mode filter handed to the list operations runs under mu_,
// so it must not call back into this part. The tool folders keep their own
// lock. Nothing here starts a thread; every operation is safe from any task,
// though changing the lists beside a turn that reads them gives that turn
// either list.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/toolset/tool_definition.h"
#include "agent/toolset/tool_folding.h"
#include "agent/toolset/tool_inventory.h"
#include "agent/toolset/tool_list.h"
#include "tools/tool.h"

namespace vorlan::agent {

struct ToolSetsTestAccess;

class ToolSets {
 public:
  using ToolPtr = std::shared_ptr<tools::Tool>;
  // Plan mode's active list made from the default list.
  using ActiveFilter = std::function<std::vector<ToolPtr>(const std::vector<ToolPtr>& defaults)>;

  ToolSets();
  ToolSets(const ToolSets&) = delete;
  ToolSets& operator=(const ToolSets&) = delete;

  // The active list, its disabled names and definitions (its own lock).
  ToolList& List() { return list_; }
  const ToolList& List() const { return list_; }

  // ---- disabled names ----
  // Names are trimmed and blank ones skipped; every change rebuilds the
  // disabled union and drops the definition cache. Entries with "*" are
  // whole-name patterns (a pattern that does not compile is dropped).
  void SetUserDisabledToolsFromConfig(std::vector<std::string> names);
  void SetDisabledTools(const std::vector<std::string>& names);
  void AddDisabledTool(const std::vector<std::string>& names);
  // Without a transient set nothing at all happens.
  void RemoveDisabledTool(const std::vector<std::string>& names);
  void ClearDisabledTools();

  // ---- the default and the active list ----
  std::vector<ToolPtr> DefaultTools() const;
  // The families New built, in order; the active list is left alone.
  void SetDefaultTools(std::vector<ToolPtr> list);
  // The active list set to the default list, after replacement (when given)
  // has replaced the default list.
  void ActivateDefaults(const std::optional<std::vector<ToolPtr>>& replacement = std::nullopt);
  // Appends to both lists; must not run while a turn reads the lists.
  void AddTools(const std::vector<ToolPtr>& added);
  // The active list alone gains tool (appended) or loses it.
  void AddActive(const ToolPtr& tool);
  void RemoveActive(const ToolPtr& tool);
  // Each (tool, present) pair put into the default list (appended when
  // missing) or taken out of it, null tools skipped; then the active list
  // rebuilt: planFilter(defaults) when a filter is given, else the defaults.
  void SetDefaultPresence(const std::vector<std::pair<ToolPtr, bool>>& changes, const ActiveFilter& planFilter);
  // Plan mode's lists: the active list from planFilter, and planDisabled
  // added to the transient names (and remembered, for the restore).
  void EnterPlanModeTools(const ActiveFilter& planFilter, const std::set<std::string>& planDisabled);
  // The names plan mode added out again, and the default list active.
  void RestoreDefaultTools();
  // Every default entry match accepts replaced by next; the active list's
  // too when inActive.
  void ReplaceTools(const std::function<bool(const ToolPtr&)>& match, const ToolPtr& next, bool inActive);
  // old (when not null and not next) out of both lists, next into both
  // (appended when missing).
  void SwapTool(const ToolPtr& old, const ToolPtr& next);
  // Runs make under the lists' lock when current is null, the tool it
  // answers appended to the default list; then the tool (old or new)
  // appended to the active list when missing and inActive. Answers the tool.
  ToolPtr EnsureTool(const ToolPtr& current, const std::function<ToolPtr()>& make, bool inActive);

  // ---- per-request switches ----
  void ForceNoToolsNextTurn() { forceNoToolsOnce_ = true; }
  // Whether the next request goes without tools; the switch is cleared.
  bool ConsumeForceNoTools() { return forceNoToolsOnce_.exchange(false); }
  void SetNativeToolSearchEnabled(bool on) { nativeToolSearch_ = on; }
  bool NativeToolSearchEnabled() const { return nativeToolSearch_; }
  // The tool-search family (load_tools or the native search's catalogue
  // tool); null when none was built.
  void SetToolSearchTool(ToolPtr tool) { toolSearchTool_ = std::move(tool); }
  const ToolPtr& ToolSearchTool() const { return toolSearchTool_; }
  bool ToolFoldersEnabled() const { return folders_->Enabled(); }
  void SetExpandedToolGroupForNextTurn(const std::string& group) { folders_->setExpandedToolGroupForNextTurn(group); }
  // The MCP tools changed since the model last heard: set by a reload,
  // taken by the next turn that uses the load_tools form for model.
  void MarkMCPToolsChanged() { pendingMCPNudge_ = true; }
  bool TakeMCPToolsChanged(const std::string& model);

  // ---- deferred tools and tool search ----
  // The deferred definitions among the base list (the tool-search catalogue).
  std::vector<ToolDefinition> DeferredToolCatalog() const;
  // Native tool search is on but model has none: the load_tools form.
  bool UsesLoadToolsFallback(const std::string& model) const;
  // The definitions a request for model carries: the native search form,
  // the load_tools form, the folded form or the plain list. The request
  // takes the tool folders' expanded group; the preview only looks at it.
  std::vector<ToolDefinition> RequestDefinitions(const std::string& model);
  std::vector<ToolDefinition> PreviewDefinitions(const std::string& model);
  void AddLoadedToolNames(const std::vector<std::string>& names);
  // Sorted; empty when no set exists.
  std::vector<std::string> LoadedToolNames() const;
  // An empty set in place of whatever was loaded.
  void ResetLoadedToolNames();
  // The loaded "mcp_" names.
  std::set<std::string> LoadedMCPToolNames() const;
  // The loaded "mcp_" names of previous that current no longer has, out.
  void ForgetLoadedMCPTools(const std::set<std::string>& previous, const std::set<std::string>& current);
  // A saved session's loaded names: an empty list resets the set, else the
  // set holds the names FilterToKnownTools keeps.
  void RestoreLoadedToolNames(const std::vector<std::string>& saved);
  // The "mcp_" names and those some tool of the list offers.
  std::set<std::string> FilterToKnownTools(const std::vector<std::string>& names) const;

  // ---- the tool inventory ----
  // The tools the next request for model offers, deferred ones marked. The
  // lists are read under their own locks; nothing is consumed.
  std::vector<ToolInventoryEntry> Inventory(const std::string& model);
  // The names the next request's tool list carries, nameless entries left out.
  std::vector<std::string> Names(const std::string& model);

 private:
  friend struct ToolSetsTestAccess;

  std::vector<ToolDefinition> requestDefinitions(const std::string& model, bool consumeExpanded);
  std::vector<ToolInventoryEntry> nativeInventory();
  std::vector<ToolInventoryEntry> loadToolsFallbackInventory();
  // The disabled union of the source sets into the list; mu_ held for
  // writing. patterns replaces the user's patterns when given.
  void rebuildDisabledLocked(const std::vector<std::shared_ptr<const re2::RE2>>* patterns);
  // The active list from the defaults (or planFilter of them); mu_ held.
  void activateLocked(const ActiveFilter& planFilter);

  ToolList list_;
  mutable std::shared_mutex mu_;
  std::vector<ToolPtr> defaults_;            // guarded by mu_
  std::set<std::string> transientDisabled_;  // guarded by mu_
  std::set<std::string> userDisabled_;       // guarded by mu_
  std::set<std::string> planModeDisabled_;   // guarded by mu_
  mutable std::mutex loadedMu_;
  std::optional<std::set<std::string>> loaded_;  // guarded by loadedMu_
  std::atomic<bool> forceNoToolsOnce_{false};
  std::atomic<bool> nativeToolSearch_{false};
  std::atomic<bool> pendingMCPNudge_{false};
  // Set while New builds the families, read afterwards.
  ToolPtr toolSearchTool_;
  // Its own lock for the pending group; replaced only by tests, before use.
  std::unique_ptr<ToolFolders> folders_;
};

}  // namespace vorlan::agent
