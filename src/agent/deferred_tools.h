// Deferred tools: the large tool families kept out of a request until the
// model asks for them, either through the provider's own tool search
// (native) or through the load_tools tool (fallback).
//
// The free functions here are pure and safe from any thread. The tool sets
// (agent/tool_sets.h) hold the other side: the request dispatcher, the
// catalogue and the loaded-name set.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/toolset/tool_definition.h"

namespace vorlan::agent {

// "openai", "anthropic" or "other", from the lower-cased, trimmed model.
std::string detectToolSearchProvider(std::string_view model);
bool modelSupportsNativeToolSearch(std::string_view model);
// "mcp_", "lsp_" and "os_" names and the browser, Safari and notebook
// families; the show tools never.
bool isDeferredTool(std::string_view name);

// One namespace of a native tool-search request: either a fixed list of
// names (kept in that order) or a name prefix (sorted by name).
struct ToolNamespace {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> toolNames;
  std::string_view prefix;
};
const std::vector<ToolNamespace>& toolNamespaces();

using ToolDefinitionsByName = std::map<std::string, ToolDefinition>;

std::vector<ToolDefinition> collectNamespaceTools(const ToolNamespace& ns, const ToolDefinitionsByName& byName);
// {"description","name","tools","type":"namespace"} with each tool as
// {"type":"function","name","description","parameters","defer_loading":true}.
std::string buildNamespaceJSON(std::string_view name, std::string_view description,
                               const std::vector<ToolDefinition>& defs);
// One "mcp_<server>" namespace per server, servers in byte order.
std::vector<std::string> buildMCPNamespaces(const ToolDefinitionsByName& byName);
// The text between "mcp_" and the next "_"; "" when there is none.
std::string mcpServerPrefix(std::string_view name);
std::vector<ToolDefinition> sortedMCPToolDefs(const ToolDefinitionsByName& byName);

// The list parts of the dispatcher, over a base list; the tool sets call
// these with their cached definitions.
std::vector<ToolDefinition> deferredToolCatalogOf(const std::vector<ToolDefinition>& base);
// Whether deferredToolCatalogOf(base) would hold anything.
bool hasDeferredTool(const std::vector<ToolDefinition>& base);
std::vector<ToolDefinition> buildNativeToolSearchDefsOf(const std::vector<ToolDefinition>& base,
                                                        bool toolFoldersEnabled);
std::vector<ToolDefinition> buildLoadToolsFallbackDefsOf(const std::vector<ToolDefinition>& base);

}  // namespace vorlan::agent
