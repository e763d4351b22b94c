// Tool folding: large tool families travel as one small show tool each
// until the model asks for the family.
//
// The group tables are the engine's single copy of the browser, Safari and
// notebook family names; the tool-set controls and the deferred-tool lists
// read them from here. ToolFolders holds the pending expansion that a show
// tool arms; its three operations are atomic under toolFoldersMu and safe
// from any thread (show tools run on tool workers, consumption on the turn
// loop, previews on desktop request threads).
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/toolset/tool_definition.h"
#include "agent/toolset/tool_list.h"

namespace vorlan::agent {

extern const std::array<std::string_view, 22> browserToolNames;
extern const std::array<std::string_view, 43> safariToolNames;
extern const std::array<std::string_view, 5> jupyterToolNames;

// The six show tools, in group order: os, lsp, mcp, safari, browser, jupyter.
extern const std::array<std::string_view, 6> toolFolderNames;

// "os", "mcp", "lsp", "browser", "safari" or "jupyter"; "" for an ungrouped
// name.
std::string_view toolGroupOf(std::string_view name);
bool isToolFolderName(std::string_view name);
bool shouldIncludeToolInCollapsedDefs(std::string_view name);
bool shouldIncludeToolInExpandedDefs(std::string_view name, std::string_view group);

// The request's list from a base list: expanded for a non-empty group,
// collapsed for the empty one, and without the show tools when folders are
// off (the group is then ignored). Nameless entries are dropped.
std::vector<ToolDefinition> toolDefinitionsForRequest(const std::vector<ToolDefinition>& base,
                                                      bool toolFoldersEnabled, std::string_view group);

class ToolFolders {
 public:
  explicit ToolFolders(bool enabled = false) : toolFoldersEnabled(enabled) {}

  bool Enabled() const { return toolFoldersEnabled; }

  // Arms the group with one skip: the request right after the show call
  // stays collapsed, the one after that is expanded.
  void setExpandedToolGroupForNextTurn(const std::string& group);
  // Once per request: uses up the skip first, then hands the group out and
  // disarms.
  std::string consumeExpandedToolGroupForNextTurn();
  // The armed group whatever the skip count; changes nothing.
  std::string peekExpandedToolGroupForNextTurn() const;

  // The base list of tools shaped for one request.
  std::vector<ToolDefinition> toolDefinitionsForRequest(ToolList& tools, std::string_view group) const;

 private:
  const bool toolFoldersEnabled;
  mutable std::mutex toolFoldersMu;
  // Guarded by toolFoldersMu.
  std::string pendingToolFolder;
  int pendingToolFolderSkips = 0;
};

}  // namespace vorlan::agent
