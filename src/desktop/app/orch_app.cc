// The application's side of the workflows: its workflow operations, each
// forwarded to the workflows object, and what that object asks of the
// application: its log, the user's configuration, and a local runtime for
// each agent step in the active workspace (else the working folder),
// outside the runtime table.
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "desktop/app/app.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {

base::Result<void> App::OrchEnsureDirectories() { return orchestration->EnsureDirectories(); }
base::Result<OrchAgentDefinition> App::OrchGetAgent(const std::string& id) { return orchestration->GetAgent(id); }
base::Result<std::vector<OrchAgentIndexEntry>> App::OrchListAgents() { return orchestration->ListAgents(); }
base::Result<OrchAgentDefinition> App::OrchSaveAgent(OrchAgentDefinition def) {
  return orchestration->SaveAgent(std::move(def));
}
base::Result<void> App::OrchDeleteAgent(const std::string& id) { return orchestration->DeleteAgent(id); }
base::Result<std::vector<OrchWorkflowIndexEntry>> App::OrchListWorkflows() { return orchestration->ListWorkflows(); }
base::Result<OrchWorkflowDefinition> App::OrchGetWorkflow(const std::string& id) {
  return orchestration->GetWorkflow(id);
}
base::Result<OrchWorkflowDefinition> App::OrchSaveWorkflow(OrchWorkflowDefinition def) {
  return orchestration->SaveWorkflow(std::move(def));
}
base::Result<void> App::OrchDeleteWorkflow(const std::string& id) { return orchestration->DeleteWorkflow(id); }
base::Result<std::vector<OrchRunRecord>> App::OrchListRuns(const std::string& workflow_id) {
  return orchestration->ListRuns(workflow_id);
}
base::Result<OrchRunRecord> App::OrchGetRun(const std::string& id) { return orchestration->GetRun(id); }
base::Result<OrchRunRecord> App::OrchCreateRun(OrchRunRecord run) { return orchestration->CreateRun(std::move(run)); }
base::Result<OrchRunRecord> App::OrchUpdateRun(OrchRunRecord run) { return orchestration->UpdateRun(std::move(run)); }
base::Result<void> App::OrchAppendAuditEntry(OrchAuditEntry entry) {
  return orchestration->AppendAuditEntry(std::move(entry));
}
base::Result<OrchRunRecord> App::OrchExecuteWorkflow(const std::string& workflow_id, const std::string& trigger_kind) {
  return orchestration->ExecuteWorkflow(workflow_id, trigger_kind);
}
base::Result<std::vector<OrchAuditEntry>> App::OrchQueryAuditLog(const std::string& event_filter, int limit) {
  return orchestration->QueryAuditLog(event_filter, limit);
}
OrchDashboardStats App::OrchGetDashboardStats() { return orchestration->GetDashboardStats(); }

OrchestrationHost App::orchestrationHost() {
  OrchestrationHost host;
  host.log = [this](std::string_view level, const std::string& message) { logWithLevel(level, message); };
  host.userConfig = [this] { return freshAgentConfig(); };
  host.agentRuntime = [this](const orchAgentSettings& step) -> base::Result<orchAgentRuntime> {
    threadProfile profile;
    profile.Mode = step.Mode;
    profile.Model = step.Model;
    profile.ReasoningEffort = step.ReasoningEffort;
    profile.SystemPromptID = step.SystemPromptID;
    profile.SystemPromptOverride = step.SystemPromptOverride;
    profile.MaxTurns = step.MaxTurns;
    profile.MaxContextTokens = step.MaxContextTokens;
    profile.BeforeToolExec = step.BeforeToolExec;
    std::string workspace_id;
    std::string folder;
    {
      std::shared_lock lock(desktopState.mu);
      workspace_id = desktopState.activeWorkspaceID;
      for (const auto& w : desktopState.workspaces) {
        if (w.ID == desktopState.activeWorkspaceID) {
          folder = w.Path;
          break;
        }
      }
    }
    if (folder.empty()) {
      std::error_code ec;
      folder = std::filesystem::current_path(ec).string();
    }
    auto built = runtimes().newLocalThreadRuntime(workspace_id, folder, folder, std::move(profile));
    if (!built) return std::unexpected(built.error());
    orchAgentRuntime out;
    if (!*built) return out;
    std::shared_ptr<threadRuntime> rt = *built;
    out.runner = rt->runner;
    // The step's session files closed, its resources let go.
    out.release = [rt] {
      if (rt->sessionPersist) rt->sessionPersist->Close();
      if (rt->cleanup) (void)rt->cleanup();
    };
    return out;
  };
  return host;
}

}  // namespace vorlan::desktop::app
