/*
 * Works out which tool definitions a request carries in full and which the model sees only in
 * reduced form until it loads them. For native tool search, the base list becomes a tool_search
 * entry, the always-loaded tools and namespace objects whose members are marked defer_loading. The
 * fallback keeps a flat list and swaps deferred function tools for stubs without parameters. Both
 * builders rely on isDeferredTool, so a change there moves a tool in both. Namespace members are
 * looked up in an index by name, which keeps their order independent of the order of the base
 * list.
 */
#include "agent/deferred_tools.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "agent/toolset/tool_folding.h"
#include "agent/toolset/tool_sets.h"
#include "base/gostr.h"
#include "base/json.h"

namespace vorlan::agent {
namespace {

std::string lowerTrim(std::string_view s) {
  std::string out = base::TrimSpace(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <size_t N>
std::vector<std::string_view> namesOf(const std::array<std::string_view, N>& table) {
  return std::vector<std::string_view>(table.begin(), table.end());
}

template <size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Gives null both for definitions of another kind and for a FunctionTool whose type is not
// "function", so callers need a single check.
const FunctionTool* asFunctionTool(const ToolDefinition& def) {
  const FunctionTool* f = def.As<FunctionTool>();
  return f && f->type == "function" ? f : nullptr;
}

ToolDefinitionsByName indexByName(const std::vector<ToolDefinition>& base) {
  ToolDefinitionsByName out;
  for (const auto& def : base) {
    std::string name = toolDefinitionName(def);
    // emplace does not overwrite, so the first definition of a repeated name wins. Definitions
    // without a name are left out.
    if (!name.empty()) out.emplace(std::move(name), def);
  }
  return out;
}

std::vector<ToolDefinition> sortedByName(std::vector<ToolDefinition> defs) {
  std::stable_sort(defs.begin(), defs.end(), [](const ToolDefinition& a, const ToolDefinition& b) {
    return toolDefinitionName(a) < toolDefinitionName(b);
  });
  return defs;
}

}  // namespace

std::string detectToolSearchProvider(std::string_view model) {
  const std::string m = lowerTrim(model);
  // The short names match either exactly or with a dash after them: "o1" and "o1-mini" count,
  // "o10" does not.
  if (m.starts_with("gpt-") || m.starts_with("chatgpt-") || m == "o1" || m == "o3" || m == "o4" ||
      m.starts_with("o1-") || m.starts_with("o3-") || m.starts_with("o4-")) {
    return "openai";
  }
  if (m.starts_with("claude-")) return "anthropic";
  return "other";
}

bool modelSupportsNativeToolSearch(std::string_view model) {
  const std::string m = lowerTrim(model);
  const std::string provider = detectToolSearchProvider(m);
  if (provider == "openai") {
    // Must come before the prefix test, which would otherwise accept this name. "gpt-5.5" matches
    // only as a whole, while "gpt-5.4-mini" passes by prefix.
    if (m == "gpt-5.4-nano") return false;
    if (m == "gpt-5.5") return true;
    return m.starts_with("gpt-5.4");
  }
  if (provider == "anthropic") {
    std::vector<std::string_view> parts;
    // The provider is "anthropic" only when the name starts with "claude-", so this substr cannot
    // go out of range. "claude-sonnet-4-5" splits into sonnet, 4, 5 and is accepted;
    // "claude-3-opus" splits into 3, opus and is refused, because the family has to come first.
    std::string_view rest = std::string_view(m).substr(std::string_view("claude-").size());
    for (;;) {
      size_t dash = rest.find('-');
      // When no dash is left, substr(0, npos) takes the whole remainder, so the last part is
      // stored before the loop ends.
      parts.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    return parts.size() >= 2 && (parts[0] == "sonnet" || parts[0] == "opus") && parts[1].starts_with("4");
  }
  return false;
}

bool isDeferredTool(std::string_view name) {
  // Folders are ruled out first, so a folder name that happens to match a prefix or table below is
  // still not deferred.
  if (isToolFolderName(name)) return false;
  return name.starts_with("mcp_") || name.starts_with("lsp_") || name.starts_with("os_") ||
         inTable(browserToolNames, name) || inTable(safariToolNames, name) || inTable(jupyterToolNames, name);
}

// Each row selects its members either by a list of names or by a prefix, never both. The row order
// is the order in which the namespaces appear in a request. MCP tools have no row here, as their
// namespaces depend on the servers present.
const std::vector<ToolNamespace>& toolNamespaces() {
  static const std::vector<ToolNamespace> kRows = {
      {"browser_automation",
       "Browser automation tools for web testing, scraping, and interaction. Includes tab management, navigation, "
       "form filling, clicking, screenshots, JavaScript evaluation, and page content inspection.",
       namesOf(browserToolNames), ""},
      {"safari",
       "Safari/WebContentsView automation tools for desktop-hosted browsing, DOM interaction, cookies, "
       "screenshots, JavaScript evaluation, and network inspection.",
       namesOf(safariToolNames), ""},
      {"jupyter",
       "Jupyter notebook manipulation tools. Read and edit notebook cells, connect to kernels, execute code cells, "
       "and restart kernels.",
       namesOf(jupyterToolNames), ""},
      {"os_interaction",
       "OS-level desktop automation tools. Take screenshots (with vision feedback), simulate keyboard and mouse "
       "input, manage windows, coordinate spaces, clipboard, and macOS accessibility tree interaction.",
       {}, "os_"},
      {"lsp",
       "Language Server Protocol tools. Code navigation, refactoring, symbol search, and language-aware operations "
       "via LSP.",
       {}, "lsp_"},
  };
  return kRows;
}

std::vector<ToolDefinition> collectNamespaceTools(const ToolNamespace& ns, const ToolDefinitionsByName& byName) {
  std::vector<ToolDefinition> out;
  // Listed names come out in table order, and those without a definition are skipped. The prefix
  // is not consulted for such a row.
  if (!ns.toolNames.empty()) {
    for (std::string_view name : ns.toolNames) {
      if (auto it = byName.find(std::string(name)); it != byName.end()) out.push_back(it->second);
    }
    return out;
  }
  // Every string starts with an empty prefix, so without this exit a row with neither names nor
  // prefix would collect all the tools.
  if (ns.prefix.empty()) return out;
  // byName is ordered by name already.
  for (const auto& [name, def] : byName) {
    if (name.starts_with(ns.prefix)) out.push_back(def);
  }
  return out;
}

// Assembles the JSON by hand with a fixed key order, so equal input gives equal text. A definition
// that has no name, cannot be encoded or is not an object is skipped without failing the
// namespace.
std::string buildNamespaceJSON(std::string_view name, std::string_view description,
                               const std::vector<ToolDefinition>& defs) {
  std::string entries;
  for (const auto& def : defs) {
    const std::string toolName = toolDefinitionName(def);
    if (toolName.empty()) continue;
    auto encoded = def.MarshalJSON();
    if (!encoded) continue;
    auto object = base::ParseOrderedJSON(*encoded);
    if (!object || !object->is_object()) continue;
    std::string entry = R"({"type":"function","name":)";
    base::AppendGoJSONString(entry, toolName);
    if (auto d = object->find("description"); d != object->end() && d->is_string() && !d->get<std::string>().empty()) {
      entry += R"(,"description":)";
      base::AppendGoJSONString(entry, d->get<std::string>());
    }
    if (auto p = object->find("parameters"); p != object->end()) {
      auto params = base::MarshalGo(*p);
      // The unfinished entry is a local string, so giving up here leaves nothing of this tool in
      // entries.
      if (!params) continue;
      entry += R"(,"parameters":)" + *params;
    }
    entry += R"(,"defer_loading":true})";
    // The comma depends on what has been written, not on the loop position, because earlier
    // definitions may have been skipped.
    if (!entries.empty()) entries += ',';
    entries += entry;
  }
  std::string out = R"({"description":)";
  base::AppendGoJSONString(out, description);
  out += R"(,"name":)";
  base::AppendGoJSONString(out, name);
  out += R"(,"tools":[)" + entries + R"(],"type":"namespace"})";
  return out;
}

// Returns the part between "mcp_" and the next underscore: "mcp_docs_search" gives "docs".
// "mcp_docs" has no second underscore and gives an empty string, which callers treat as not
// belonging to a server.
std::string mcpServerPrefix(std::string_view name) {
  if (!name.starts_with("mcp_")) return "";
  std::string_view rest = name.substr(4);
  size_t underscore = rest.find('_');
  if (underscore == std::string_view::npos) return "";
  return std::string(rest.substr(0, underscore));
}

std::vector<ToolDefinition> sortedMCPToolDefs(const ToolDefinitionsByName& byName) {
  std::vector<ToolDefinition> out;
  for (const auto& [name, def] : byName) {
    if (!mcpServerPrefix(name).empty()) out.push_back(def);
  }
  return sortedByName(std::move(out));
}

std::vector<std::string> buildMCPNamespaces(const ToolDefinitionsByName& byName) {
  std::map<std::string, std::vector<ToolDefinition>> byServer;
  // The definitions arrive sorted by name, so each server's group stays sorted, and the map puts
  // the servers themselves in order.
  for (const auto& def : sortedMCPToolDefs(byName)) byServer[mcpServerPrefix(toolDefinitionName(def))].push_back(def);
  std::vector<std::string> out;
  for (const auto& [server, defs] : byServer) {
    out.push_back(buildNamespaceJSON("mcp_" + server, "MCP tools for " + server, defs));
  }
  return out;
}

std::vector<ToolDefinition> deferredToolCatalogOf(const std::vector<ToolDefinition>& base) {
  std::vector<ToolDefinition> out;
  for (const auto& def : base) {
    const std::string name = toolDefinitionName(def);
    if (!name.empty() && !isToolFolderName(name) && isDeferredTool(name)) out.push_back(def);
  }
  return out;
}

bool hasDeferredTool(const std::vector<ToolDefinition>& base) {
  return std::any_of(base.begin(), base.end(), [](const ToolDefinition& def) {
    const std::string name = toolDefinitionName(def);
    return !name.empty() && !isToolFolderName(name) && isDeferredTool(name);
  });
}

std::vector<ToolDefinition> buildNativeToolSearchDefsOf(const std::vector<ToolDefinition>& base,
                                                        bool toolFoldersEnabled) {
  // With nothing to defer, the ordinary request list is used and no tool_search entry is added.
  // toolFoldersEnabled has an effect only on this path.
  if (!hasDeferredTool(base)) return toolDefinitionsForRequest(base, toolFoldersEnabled, "");
  const ToolDefinitionsByName byName = indexByName(base);
  std::vector<ToolDefinition> out;
  out.emplace_back(RawTool{R"({"type":"tool_search"})"});
  for (const auto& def : base) {
    if (isAlwaysLoadedToolName(toolDefinitionName(def))) out.push_back(def);
  }
  for (const auto& row : toolNamespaces()) {
    std::vector<ToolDefinition> members = collectNamespaceTools(row, byName);
    // A namespace without members is left out, so the model is not offered an empty group.
    if (!members.empty()) out.emplace_back(RawTool{buildNamespaceJSON(row.name, row.description, members)});
  }
  for (auto& ns : buildMCPNamespaces(byName)) out.emplace_back(RawTool{std::move(ns)});
  return out;
}

std::vector<ToolDefinition> buildLoadToolsFallbackDefsOf(const std::vector<ToolDefinition>& base) {
  std::vector<ToolDefinition> out;
  for (const auto& def : base) {
    const std::string name = toolDefinitionName(def);
    if (isToolFolderName(name)) continue;
    const FunctionTool* f = asFunctionTool(def);
    // A definition that is not a function tool passes through whole even if its name is a deferred
    // one, since a stub can only be made from a FunctionTool.
    if (!f || !isDeferredTool(name)) {
      out.push_back(def);
      continue;
    }
    FunctionTool stub;
    stub.name = f->name;
    stub.description = f->description;
    // An object schema with no properties keeps the stub well formed while leaving out the real
    // parameters. Name and description stay, so the model can still tell what the tool is for.
    stub.parameters = base::Json{{"type", "object"}, {"properties", base::Json::object()}};
    out.emplace_back(std::move(stub));
  }
  return out;
}

}  // namespace vorlan::agent
