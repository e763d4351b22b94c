// Bodies that New calls but later work owns: sub-agent wiring and the run
// itself. Each does the least its callers rely on until its owner replaces
// it; none is reached by a model call, which fails with "model access not
// built".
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

}  // namespace vorlan::agent
