// The agent's tools and the definition list built from them.
//
// ToolList holds the ordered tools, the cached base list of definitions and
// the disabled-name sets; the Agent record holds one. Tool families offer
// definitions through tools::Tool::Definitions; the first tool to offer a
// name owns it for the whole list, and nameless entries are never listed.
//
// Threads: none of its own. Every member is safe to call from any thread at
// once (turn loop, tool workers, the desktop, the external-agent bridge).
// toolsMu guards tools, the cache and the disabled sets. While the cache is
// rebuilt each tool's Definitions runs under the write lock, so a tool must
// not call back into this list from Definitions; the uncached lookups call
// the tools with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "agent/toolset/tool_definition.h"
#include "tools/tool.h"

namespace re2 {
class RE2;
}

namespace vorlan::agent {

class ToolList {
 public:
  // What the tool-set controls change. Update hands them out under the write
  // lock and drops the cache afterwards.
  struct Fields {
    std::vector<std::shared_ptr<tools::Tool>> tools;
    std::set<std::string> disabledTools;
    std::vector<std::shared_ptr<const re2::RE2>> userDisabledRegex;
  };

  ToolList() = default;
  explicit ToolList(std::vector<std::shared_ptr<tools::Tool>> tools);
  ToolList(const ToolList&) = delete;
  ToolList& operator=(const ToolList&) = delete;

  void Update(const std::function<void(Fields&)>& change);
  // Drops the cached base list; the next definitions() rebuilds it.
  void InvalidateDefinitions();
  std::vector<std::shared_ptr<tools::Tool>> Tools() const;

  // The cached base list less disabled names.
  std::vector<ToolDefinition> definitions();
  // Without the definitions whose name is disabled; nameless ones stay.
  std::vector<ToolDefinition> filterDisabledTools(const std::vector<ToolDefinition>& defs) const;
  // Enabled definitions, limited to names when any are given; uncached.
  std::vector<ToolDefinition> ToolDefinitions(const std::vector<std::string>& names = {}) const;
  // Every named definition, disabled or not, first offer of each name wins.
  std::vector<ToolDefinition> AllToolDefinitions() const;
  std::vector<std::string> AllToolNames() const;

  // In disabledTools, or matched somewhere in the name by a user pattern.
  bool isToolDisabled(const std::string& name) const;

  // (allowed, count, limit). No limit exists unless a caller set one.
  std::tuple<bool, int64_t, int64_t> checkToolCallLimit(const std::string& name);
  // Replaces the limits; safe beside checkToolCallLimit. Nothing in the
  // engine sets limits today.
  void SetToolCallLimits(std::map<std::string, int64_t> limits);
  // Forgets the calls counted so far (a run starts counting afresh).
  void ResetToolCallCounts();

 private:
  bool isToolDisabledLocked(const std::string& name) const;

  mutable std::shared_mutex toolsMu;
  // Guarded by toolsMu.
  Fields fields_;
  std::vector<ToolDefinition> cachedDefs;
  bool cachedDefsValid = false;

  // Guards toolCallLimits and toolCallCounts: a limit may be set while tool
  // workers check theirs.
  std::mutex toolCallCountMu;
  std::map<std::string, int64_t> toolCallLimits;  // guarded by toolCallCountMu
  std::map<std::string, int64_t> toolCallCounts;  // guarded by toolCallCountMu
};

}  // namespace vorlan::agent
