/*
 * Serves the folder tools from one static table. The definitions, the name check and the call all
 * read the same rows, so a new row is listed, accepted and runnable at once. A call changes no
 * tool list itself: it hands the row's group name to the callback and reports what was asked for.
 */
#include <fmt/format.h>

#include "tools/definition.h"
#include "tools/toolfolders/toolfolders.h"

namespace vorlan::tools::toolfolders {

const std::vector<Group>& Groups() {
  static const std::vector<Group> kGroups = {
      {"show_browser_tools", "browser", "browser automation"},
      {"show_safari_tools", "safari", "Safari/WebContentsView automation"},
      {"show_os_tools", "os", "OS interaction"},
      {"show_jupyter_tools", "jupyter", "notebook and Jupyter"},
      {"show_mcp_tools", "mcp", "MCP"},
      {"show_lsp_tools", "lsp", "LSP"},
  };
  return kGroups;
}

namespace {

// The pointer leads into the static table and so stays valid; null means the name is no folder
// tool.
const Group* groupOf(const std::string& tool) {
  for (const Group& g : Groups()) {
    if (tool == g.tool) return &g;
  }
  return nullptr;
}

}  // namespace

Tool::Tool(SetExpandedGroupFunc setExpandedGroup)
    : setExpandedGroup_(std::move(setExpandedGroup)) {}

std::shared_ptr<Tool> New(SetExpandedGroupFunc setExpandedGroup) {
  return std::make_shared<Tool>(std::move(setExpandedGroup));
}

std::vector<ToolDefinition> Tool::Definitions() {
  std::vector<ToolDefinition> out;
  for (const Group& g : Groups()) {
    out.push_back(DefineTool(
        g.tool,
        fmt::format("Temporarily expand {} tools for the next turn only. After that turn they "
                    "collapse back into this folder tool.",
                    g.phrase),
        ObjectSchema(Json::object(), Json::array()), true));
  }
  return out;
}

bool Tool::Has(const std::string& name) { return groupOf(name) != nullptr; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> Tool::Exec(const std::string& name, Json) {
  const Group* g = groupOf(name);
  if (g == nullptr) return base::Fail("unknown tool: {}", name);
  // Calling an empty std::function throws, so it is tested first. The answer below does not depend
  // on whether a callback ran.
  if (setExpandedGroup_) setExpandedGroup_(g->group);
  return Json{{"status", "ok"}, {"expanded_group", g->group}, {"scope", "next_turn_only"}};
}

}  // namespace vorlan::tools::toolfolders
