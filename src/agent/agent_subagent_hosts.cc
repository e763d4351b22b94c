// What the swarm node, the sub-agent control and the user requests read of
// the agent: their hosts, each a few reads of fields the agent owns.
#include "agent/agent.h"
#include "base/gostr.h"
#include "config/catalogue.h"

namespace vorlan::agent {

// Each function captures the agent by reference and reads the field when called, so the node sees
// later changes, such as a new inference mode. In return, the host must not be called after the
// agent is gone.
SwarmNodeHost AgentWiring::swarmNodeHost(Agent& a) {
  SwarmNodeHost h;
  h.editedFiles = [&a] { return a.checkpoints.EditedFiles(); };
  h.eventBus = [&a] { return a.Events().Bus(); };
  h.appContext = [&a] { return a.appContext; };
  h.inferenceMode = [&a] { return a.settings.inferenceMode; };
  h.subagentFactory = [&a] { return a.subagentControl.Factory(); };
  return h;
}

SubagentControlHost AgentWiring::subagentControlHost(Agent& a) {
  SubagentControlHost h;
  // The weak pointer is taken at the call, not while the host is built: before a shared_ptr owns
  // the agent, weak_from_this would give an empty one.
  h.owner = [&a] { return std::weak_ptr<const void>(a.weak_from_this()); };
  h.newFactory = [&a]() -> std::shared_ptr<SubagentRunnerFactory> {
    if (!a.seams || !a.seams->subagents.newFactory) return nullptr;
    return a.seams->subagents.newFactory(a.weak_from_this());
  };
  h.newQADispatcher = [&a](const SubagentControlHost::CoreManager& manager) -> std::shared_ptr<QADispatcher> {
    return a.seams->subagents.qaDispatcher ? a.seams->subagents.qaDispatcher(manager, a.Events().Bus()) : nullptr;
  };
  h.newTools = [&a](const SubagentControlHost::CoreManager& manager, const std::string& mode) -> ToolPtr {
    return a.seams->subagents.tools ? a.seams->subagents.tools(manager, mode) : nullptr;
  };
  h.newBrowserDelegation = [&a](const SubagentControlHost::CoreManager& manager) -> ToolPtr {
    // A null tool means no delegation: the backend has to be exactly "browseruse" and the seam has
    // to be set.
    if (a.settings.browserBackend != "browseruse" || !a.seams->subagents.browserDelegation) return nullptr;
    auto app = a.appContext;
    auto config = a.cfg;
    // This callback may be kept by the tool, so it holds its own pointers to the app context and
    // the configuration instead of the agent reference.
    return a.seams->subagents.browserDelegation(app, manager, [app, config]() -> std::string {
      // The app context's URL wins over the configured one. One made only of spaces counts as
      // unset and falls through to the configuration.
      if (app && !base::TrimSpace(app->BrowserCDPURL()).empty()) return app->BrowserCDPURL();
      return base::TrimSpace(config::BrowserCDPURL(config.get()));
    });
  };
  h.root = [&a] { return a.Roots().Root(); };
  h.resilientMode = [&a] { return a.settings.resilientMode; };
  h.addTools = [&a](const std::vector<ToolPtr>& added) { a.toolSets.AddTools(added); };
  h.removeActiveTool = [&a](const ToolPtr& tool) { a.toolSets.RemoveActive(tool); };
  h.setNudgeDrain = [&a](std::function<std::vector<std::string>()> drain) {
    a.nudges.SetSubagentNudgeDrain(std::move(drain));
  };
  h.queueNudge = [&a](std::string message) { a.nudges.QueueNudge(std::move(message)); };
  h.eventBus = [&a] { return a.Events().Bus(); };
  // A plain pointer into the agent, valid only as long as the agent lives.
  h.node = &a.swarmNode;
  return h;
}

// As with the other hosts, nothing is copied at this point: the bus, the roots and the secrets are
// looked up in the agent on each call.
UserRequestsHost AgentWiring::userRequestsHost(Agent& a) {
  UserRequestsHost h;
  h.eventBus = [&a] { return a.Events().Bus(); };
  h.publish = [&a](StreamEvent ev) { a.Events().Publish(std::move(ev)); };
  h.busContext = [&a] { return a.Events().BusContext(); };
  h.root = [&a] { return a.Roots().Root(); };
  h.projectRoot = [&a] { return a.Roots().ProjectRootAsSet(); };
  h.givenSecrets = [&a] { return a.givenSecrets; };
  return h;
}

}  // namespace vorlan::agent
