// The agent as its tool execution's host: what the executor reads of the
// session and of the other parts, read when the executor needs it.
#include "agent/agent.h"

#include <atomic>

#include "tools/capabilities.h"

namespace vorlan::agent {

// Builds the table of callbacks through which tool execution reads the agent and acts on it.
// Values are fetched at each call, so a root or mode changed after wiring is seen the next time;
// only the tool list is bound once, by pointer. The callbacks hold a plain reference, so they must
// not run after the agent is gone.
ToolExecutorHost AgentWiring::toolExecutorHost(Agent& a) {
  ToolExecutorHost h;
  h.tools = &a.toolSets.List();
  // Asked for at call time because weak_from_this() is empty until a shared_ptr owns the agent.
  h.owner = [&a] { return std::weak_ptr<const void>(a.weak_from_this()); };
  h.bus = [&a] { return a.Events().Bus(); };
  h.busContext = [&a] { return a.Events().BusContext(); };
  h.appContext = [&a] { return a.appContext; };
  h.root = [&a] { return a.Roots().Root(); };
  h.fs = [&a] { return a.fs; };
  h.inferenceMode = [&a] { return a.settings.inferenceMode; };
  h.turn = [&a] { return a.turns; };
  h.tokenizer = [&a] { return a.tokenizer; };
  h.givenSecrets = [&a] { return a.givenSecrets; };
  // The setting is a plain bool, so any concurrent write must go through an atomic_ref too.
  h.interactive = [&a] { return std::atomic_ref<bool>(a.settings.interactiveMode).load(); };
  h.inPlanMode = [&a] { return a.planMode.Active(); };
  h.checkpointStore = [&a] { return a.checkpoints.Store(); };
  h.lspManager = [&a] { return a.languageServers.Manager(); };
  h.hasTodoList = [&a] { return a.todo.HasItems(); };
  h.duplicateTool = [&a] { return a.duplicateTool; };
  h.disableTools = [&a](const std::vector<std::string>& names) { a.toolSets.AddDisabledTool(names); };
  h.queueNudge = [&a](std::string message) { a.nudges.QueueNudge(std::move(message)); };
  h.nudgeInterrupts = [&a] { return a.nudges.InterruptProvider(); };
  h.subagentsWired = [&a] { return a.subagentControl.View() != nullptr; };
  h.interimCheckIns = [&a](const base::Context& ctx, WaitGroup& wg, const std::vector<ToolCall>& batch) {
    a.interimCheckins.Wait(ctx, wg, batch);
  };
  return h;
}

}  // namespace vorlan::agent
