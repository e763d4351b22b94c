// Bodies that New calls but later work owns: model routing and the inference
// clients (model access), sub-agent wiring, result paging, nested tool calls and the run itself. Each does the least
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

}  // namespace

std::pair<std::string, std::optional<base::Error>> Agent::RunStreaming(const base::Context& ctx, const std::string&,
                                                                       const std::string&,
                                                                       const std::vector<std::string>&) {
  if (auto err = ctx.Err()) return {"", *err};
  if (authError) return {"", *authError};
  return {"", kModelAccessNotBuilt};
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

ToolResultPage Agent::GetToolResultPage(const std::string& callID, int64_t offset, int64_t limit) {
  std::shared_lock lock(toolResultStoreMu);
  auto it = toolResultStore.find(callID);
  if (it == toolResultStore.end()) return ToolResultPage{};
  const std::string& text = it->second;
  const int64_t total = static_cast<int64_t>(text.size());
  if (offset < 0) offset = 0;
  if (offset >= total) return ToolResultPage{"", total, true};
  int64_t end = std::min(offset + std::max<int64_t>(limit, 0), total);
  if (end < total) {
    size_t lf = text.rfind('\n', static_cast<size_t>(end - 1));
    if (lf != std::string::npos && static_cast<int64_t>(lf) > offset) end = static_cast<int64_t>(lf) + 1;
  }
  return ToolResultPage{text.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset)), total, true};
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
