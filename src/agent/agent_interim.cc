// Bodies that New calls but later work owns: model routing and the inference
// clients (model access), the tool-set and MCP controls, sub-agent wiring,
// result paging, nested tool calls and the run itself. Each does the least
// its callers rely on until its owner replaces it; none is reached by a
// model call, which fails with "model access not built".
#include <algorithm>
#include <cctype>

#include "agent/agent.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "tools/capabilities.h"

namespace vorlan::agent {
namespace {

const base::Error kModelAccessNotBuilt("model access not built");

void rebuildDisabledUnion(ToolList& tools, const std::set<std::string>& user, const std::set<std::string>& transient) {
  std::set<std::string> all = user;
  all.insert(transient.begin(), transient.end());
  tools.Update([&](ToolList::Fields& f) { f.disabledTools = std::move(all); });
}

}  // namespace

std::pair<std::string, std::optional<base::Error>> Agent::RunStreaming(const base::Context& ctx, const std::string&,
                                                                       const std::string&,
                                                                       const std::vector<std::string>&) {
  if (auto err = ctx.Err()) return {"", *err};
  if (authError) return {"", *authError};
  return {"", kModelAccessNotBuilt};
}

// Keeps the list; exact names are taken out of the offered tools, patterns
// wait for the tool-set controls.
void Agent::SetUserDisabledToolsFromConfig(std::vector<std::string> names) {
  std::unique_lock lock(toolSetsMu);
  userDisabledTools.clear();
  for (const auto& name : names) {
    std::string trimmed = base::TrimSpace(name);
    if (!trimmed.empty() && trimmed.find('*') == std::string::npos) userDisabledTools.insert(trimmed);
  }
  rebuildDisabledUnion(tools, userDisabledTools, transientDisabledTools);
}

void Agent::addTransientDisabledTools(const std::vector<std::string>& names) {
  std::unique_lock lock(toolSetsMu);
  transientDisabledTools.insert(names.begin(), names.end());
  rebuildDisabledUnion(tools, userDisabledTools, transientDisabledTools);
}

// Reloads the MCP tool with the configured servers; the tool lists are left
// to the MCP controls.
base::Result<void> Agent::ReloadMCPServers(const base::Context& ctx) {
  if (!mcpTool) return base::Ok();
  config::MCPServerMap servers;
  if (cfg && cfg->Properties && cfg->Properties->MCP.Servers) servers = *cfg->Properties->MCP.Servers;
  return mcpTool->Reload(ctx, servers);
}

void Agent::EnableSubagentTools(const std::string& mode) {
  if (subagentTool) {
    if (auto* m = dynamic_cast<tools::SubagentModeTool*>(subagentTool.get())) m->SetMode(mode);
    return;
  }
  if (!seams || !seams->subagents.tools) return;
  subagentTool = seams->subagents.tools(mode);
  if (browserBackend == "browseruse" && seams->subagents.browserDelegation) {
    auto app = appContext;
    auto config = cfg;
    browserDelegationTool = seams->subagents.browserDelegation(app, [app, config]() -> std::string {
      if (app && !base::TrimSpace(app->BrowserCDPURL()).empty()) return app->BrowserCDPURL();
      return base::TrimSpace(config::BrowserCDPURL(config.get()));
    });
  }
  std::unique_lock lock(toolSetsMu);
  std::vector<ToolPtr> added;
  for (const ToolPtr& t : {subagentTool, browserDelegationTool}) {
    if (t) added.push_back(t);
  }
  defaultTools.insert(defaultTools.end(), added.begin(), added.end());
  tools.Update([&](ToolList::Fields& f) { f.tools.insert(f.tools.end(), added.begin(), added.end()); });
}

std::vector<ToolDefinition> Agent::multistepToolDefinitions() const {
  std::vector<ToolDefinition> out;
  for (auto& def : tools.ToolDefinitions()) {
    std::string name = toolDefinitionName(def);
    if (name == "tool_multistep_scripting" || name == "tool_run_multitool_script" ||
        name == "tool_edit_multitool_script") {
      continue;
    }
    out.push_back(std::move(def));
  }
  return out;
}

base::Result<tools::Json> Agent::execMultistepToolCall(const base::Context&, const std::string& name,
                                                       const tools::Json&) {
  return base::Fail("tool dispatch not built: {}", name);
}

std::vector<ToolDefinition> Agent::deferredToolCatalog() const { return {}; }

bool Agent::awaitPermissionRetry(const std::string&, const std::string&) { return false; }

}  // namespace vorlan::agent
