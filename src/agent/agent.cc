#include "agent/agent.h"

#include "config/catalogue.h"
#include "llog/llog.h"
#include "tools/capabilities.h"

namespace vorlan::agent {

namespace {
constexpr base::Duration kToolWorkersCloseWait = std::chrono::seconds(5);
}  // namespace

Agent::~Agent() {
  closing.second();
  languageServers.Join();
}

std::pair<std::string, std::optional<base::Error>> Agent::RunWithTimeout(const std::string& systemPromptID,
                                                                         const std::string& prompt,
                                                                         const std::vector<std::string>& images,
                                                                         base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto result = RunStreaming(ctx, systemPromptID, prompt, images);
  cancel();
  return result;
}

void Agent::Close() {
  closing.second();
  models.Close();
  for (const ToolPtr& tool : {terminalTool, interactiveTerminalTool, duplicateTool, ToolPtr(mcpServers.Tool())}) {
    if (auto* closable = dynamic_cast<tools::ClosableTool*>(tool.get())) closable->Close();
  }
  if (runObservers.Registry()) runObservers.Registry()->StopInactivityMonitor();
  // The trajectory's totals are written once, when the agent is done.
  if (auto closed = trajectoryRecording.Close(); !closed) llog::Print("trajectory: close failed: " + closed.error().Message());
  // Workers of a cancelled batch see the run's context end and stop soon
  // after; none may go on running tools once the agent is closed.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kToolWorkersCloseWait);
  if (!executor.WaitWorkers(ctx)) {
    llog::Print(fmt::format("agent: closed with tool workers still running after {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(kToolWorkersCloseWait).count()));
  }
  if (!WaitBackgroundTasks(ctx)) {
    llog::Print(fmt::format("agent: closed with background tasks still running after {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(kToolWorkersCloseWait).count()));
  }
  cancel();
  // The language servers' set stops building once closing is cancelled.
  languageServers.Join();
}

bool Agent::WaitBackgroundTasks(const base::Context& ctx) {
  const bool remembered = memory.Wait(ctx);
  return titles.WaitSessionTitle(ctx) && remembered;
}

void Agent::SetInteractiveMode(bool on) {
  // The workspace-server question reads the switch from another task.
  if (on == std::atomic_ref<bool>(settings.interactiveMode).exchange(on)) return;
  std::vector<std::pair<ToolPtr, bool>> changes = {{requestSecretsTool, on},
                                                   {planMode.PlanningTool(), planMode.PlanningToolWanted()}};
  ToolSets::ActiveFilter planFilter;
  if (planMode.Active()) {
    planFilter = [this](const std::vector<ToolPtr>& defaults) { return AgentWiring::planModeTools(*this, defaults); };
  }
  toolSets.SetDefaultPresence(changes, planFilter);
}

}  // namespace vorlan::agent
