// Bodies that New calls but later work owns: sub-agent wiring. Each does
// the least its callers rely on until its owner replaces it.
#include <algorithm>
#include <cctype>

#include "agent/agent.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "tools/capabilities.h"

namespace vorlan::agent {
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

}  // namespace vorlan::agent
