// The application's side of the workflows: what the workflows object asks
// of the application: its log, the user's configuration, and a local
// runtime for each agent step in the active workspace (else the working
// folder), outside the runtime table.
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "desktop/app/app.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {

OrchestrationHost AppWiring::orchestrationHost(App& app) {
  OrchestrationHost host;
  host.log = [&app](std::string_view level, const std::string& message) {
    app.window_.Log(level, message);
  };
  host.userConfig = [&app] { return app.settings_.freshAgentConfig(); };
  host.agentRuntime = [&app](const orchAgentSettings& step) -> base::Result<orchAgentRuntime> {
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
      std::shared_lock lock(app.desktopState.mu);
      workspace_id = app.desktopState.activeWorkspaceID;
      for (const auto& w : app.desktopState.workspaces) {
        if (w.ID == app.desktopState.activeWorkspaceID) {
          folder = w.Path;
          break;
        }
      }
    }
    if (folder.empty()) {
      std::error_code ec;
      folder = std::filesystem::current_path(ec).string();
    }
    auto built =
        app.Runtimes().newLocalThreadRuntime(workspace_id, folder, folder, std::move(profile));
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
