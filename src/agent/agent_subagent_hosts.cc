// What the swarm node, the sub-agent control and the user requests read of
// the agent: their hosts, each a few reads of fields the agent owns.
#include "agent/agent.h"
#include "base/gostr.h"
#include "config/catalogue.h"

namespace vorlan::agent {

SwarmNodeHost Agent::swarmNodeHost() {
  SwarmNodeHost h;
  h.editedFiles = [this] { return checkpoints.EditedFiles(); };
  h.eventBus = [this] { return sessionEvents.Bus(); };
  h.appContext = [this] { return appContext; };
  h.inferenceMode = [this] { return settings.inferenceMode; };
  h.subagentFactory = [this] { return subagentControl.Factory(); };
  return h;
}

SubagentControlHost Agent::subagentControlHost() {
  SubagentControlHost h;
  h.owner = [this] { return std::weak_ptr<const void>(weak_from_this()); };
  h.newFactory = [this]() -> std::shared_ptr<SubagentRunnerFactory> {
    if (!seams || !seams->subagents.newFactory) return nullptr;
    return seams->subagents.newFactory(weak_from_this());
  };
  h.newQADispatcher = [this](const SubagentControlHost::CoreManager& manager) -> std::shared_ptr<QADispatcher> {
    return seams->subagents.qaDispatcher ? seams->subagents.qaDispatcher(manager, sessionEvents.Bus()) : nullptr;
  };
  h.newTools = [this](const SubagentControlHost::CoreManager& manager, const std::string& mode) -> ToolPtr {
    return seams->subagents.tools ? seams->subagents.tools(manager, mode) : nullptr;
  };
  h.newBrowserDelegation = [this](const SubagentControlHost::CoreManager& manager) -> ToolPtr {
    if (settings.browserBackend != "browseruse" || !seams->subagents.browserDelegation) return nullptr;
    auto app = appContext;
    auto config = cfg;
    return seams->subagents.browserDelegation(app, manager, [app, config]() -> std::string {
      if (app && !base::TrimSpace(app->BrowserCDPURL()).empty()) return app->BrowserCDPURL();
      return base::TrimSpace(config::BrowserCDPURL(config.get()));
    });
  };
  h.root = [this] { return workspaceRoots.Root(); };
  h.resilientMode = [this] { return settings.resilientMode; };
  h.addTools = [this](const std::vector<ToolPtr>& added) { toolSets.AddTools(added); };
  h.removeActiveTool = [this](const ToolPtr& tool) { toolSets.RemoveActive(tool); };
  h.setNudgeDrain = [this](std::function<std::vector<std::string>()> drain) {
    nudges.SetSubagentNudgeDrain(std::move(drain));
  };
  h.queueNudge = [this](std::string message) { nudges.QueueNudge(std::move(message)); };
  h.eventBus = [this] { return sessionEvents.Bus(); };
  h.node = &swarmNode;
  return h;
}

UserRequestsHost Agent::userRequestsHost() {
  UserRequestsHost h;
  h.eventBus = [this] { return sessionEvents.Bus(); };
  h.publish = [this](StreamEvent ev) { sessionEvents.Publish(std::move(ev)); };
  h.busContext = [this] { return sessionEvents.BusContext(); };
  h.root = [this] { return workspaceRoots.Root(); };
  h.projectRoot = [this] { return workspaceRoots.ProjectRootAsSet(); };
  h.givenSecrets = [this] { return givenSecrets; };
  return h;
}

}  // namespace vorlan::agent
