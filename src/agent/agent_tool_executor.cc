// The agent as its tool execution's host: what the executor reads of the
// session and of the other parts, read when the executor needs it.
#include "agent/agent.h"

#include <atomic>

#include "tools/capabilities.h"

namespace vorlan::agent {

ToolExecutorHost Agent::toolExecutorHost() {
  ToolExecutorHost h;
  h.tools = &toolSets.List();
  h.owner = [this] { return std::weak_ptr<const void>(weak_from_this()); };
  h.bus = [this] { return sessionEvents.Bus(); };
  h.busContext = [this] { return sessionEvents.BusContext(); };
  h.appContext = [this] { return appContext; };
  h.root = [this] { return workspaceRoots.Root(); };
  h.fs = [this] { return fs; };
  h.inferenceMode = [this] { return settings.inferenceMode; };
  h.turn = [this] { return turns; };
  h.tokenizer = [this] { return tokenizer; };
  h.givenSecrets = [this] { return givenSecrets; };
  h.interactive = [this] { return std::atomic_ref<bool>(settings.interactiveMode).load(); };
  h.inPlanMode = [this] { return planMode.Active(); };
  h.checkpointStore = [this] { return checkpoints.Store(); };
  h.lspManager = [this] { return languageServers.Manager(); };
  h.hasTodoList = [this] { return hasTodoList(); };
  h.duplicateTool = [this] { return duplicateTool; };
  h.disableTools = [this](const std::vector<std::string>& names) { toolSets.AddDisabledTool(names); };
  h.queueNudge = [this](std::string message) { nudges.QueueNudge(std::move(message)); };
  h.nudgeInterrupts = [this] { return nudges.InterruptProvider(); };
  h.subagentsWired = [this] { return subagentControl.View() != nullptr; };
  h.interimCheckIns = [this](const base::Context& ctx, WaitGroup& wg, const std::vector<ToolCall>& batch) {
    runInterimWait(ctx, wg, batch);
  };
  return h;
}

bool Agent::hasTodoList() const {
  auto* todo = dynamic_cast<tools::TodoListTool*>(todoTool.get());
  if (todo == nullptr) return false;
  const base::Json list = todo->TodoListJSON();
  auto it = list.is_object() ? list.find("items") : list.end();
  return list.is_object() && it != list.end() && it->is_array() && !it->empty();
}

std::optional<bool> Agent::awaitWorkspaceServer(const base::Context& ctx, const lsp::WorkspaceServer& server) {
  if (!std::atomic_ref<bool>(settings.interactiveMode).load()) return std::nullopt;
  return executor.AskWorkspaceServer(ctx, server);
}

}  // namespace vorlan::agent
