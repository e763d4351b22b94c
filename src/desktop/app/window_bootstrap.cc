// What the window reads when it loads: its run settings and the bootstrap
// record.
#include "desktop/app/window_bootstrap.h"

#include <mutex>
#include <shared_mutex>

#include "base/gostr.h"
#include "config/config.h"
#include "desktop/app/model_options.h"
#include "desktop/app/threads.h"

namespace vorlan::desktop::app {
namespace {

// The model of config.toml, which a run whose profile names none runs with.
std::string ConfiguredAgentModel() {
  auto cfg = config::NewConfig();
  (void)cfg->Load();
  return base::TrimSpace(cfg->AgentModel());
}

const WorkspaceEntry* FindWorkspace(const std::vector<WorkspaceEntry>& list,
                                    const std::string& id) {
  for (const auto& w : list) {
    if (w.ID == id) return &w;
  }
  return nullptr;
}

}  // namespace

base::Result<AppState> WindowBootstrap::Initialize() {
  if (auto loaded = host_.state.ensureLoaded(); !loaded) return std::unexpected(loaded.error());
  return State();
}

AppState WindowBootstrap::State() {
  AppState st;
  {
    std::shared_lock lock(host_.state.mu);
    st.Mode = host_.state.mode;
    st.Model = host_.state.model;
    st.SystemPromptID = host_.state.systemPromptID;
    st.ReasoningEffort = host_.state.settings.ReasoningEffort;
    st.ExperienceMode = host_.state.settings.ExperienceMode;
    st.WorkingDir = host_.state.root;
    st.LaunchConfig = normalizeLaunchConfig(host_.state.pendingLaunchConfig);
    std::shared_ptr<threadRuntime> rt;
    if (host_.state.runtimes) {
      if (auto it = host_.state.runtimes->find(host_.state.activeThreadID);
          it != host_.state.runtimes->end())
        rt = it->second;
    }
    if (rt) {
      st.Mode = rt->profile.Mode;
      st.Model = base::TrimSpace(rt->profile.Model);
      st.SystemPromptID = base::TrimSpace(rt->profile.SystemPromptID);
      st.ReasoningEffort = rt->profile.ReasoningEffort;
      st.ExperienceMode = base::TrimSpace(rt->profile.ExperienceMode);
      st.WorkingDir = base::TrimSpace(rt->workspacePath);
      st.LaunchConfig = normalizeLaunchConfig(rt->profile.LaunchConfig);
      st.OrchestrationAgentID = base::TrimSpace(rt->profile.OrchestrationAgentID);
      st.OrchestrationAgentName = base::TrimSpace(rt->profile.OrchestrationAgentName);
    } else {
      auto fill = [](std::string& field, const std::string& from) {
        if (base::TrimSpace(field).empty()) field = from;
      };
      fill(st.SystemPromptID, host_.state.lastProfile.SystemPromptID);
      fill(st.Model, host_.state.lastProfile.Model);
      fill(st.ReasoningEffort, host_.state.lastProfile.ReasoningEffort);
      fill(st.ExperienceMode, host_.state.lastProfile.ExperienceMode);
      if (base::TrimSpace(st.WorkingDir).empty()) {
        if (const WorkspaceEntry* w =
                FindWorkspace(host_.state.workspaces, host_.state.activeWorkspaceID))
          st.WorkingDir = w->Path;
      }
      st.OrchestrationAgentID = base::TrimSpace(host_.state.settings.OrchestrationAgentID);
      st.OrchestrationAgentName = base::TrimSpace(host_.state.settings.OrchestrationAgentName);
    }
    st.ActiveWorkspaceID = host_.state.activeWorkspaceID;
    if (const WorkspaceEntry* w =
            FindWorkspace(host_.state.workspaces, host_.state.activeWorkspaceID))
      st.ActiveWorkspaceDir = w->Path;
    st.ActiveThreadID = host_.state.activeThreadID;
  }
  // A profile that names no model runs with the configured one: that is the
  // model a window shows and sends for it.
  if (base::TrimSpace(st.Model).empty()) st.Model = ConfiguredAgentModel();
  host_.outlets.emitCallResult("State", ToJSON(st), nullptr);
  return st;
}

base::Result<DesktopBootstrap> WindowBootstrap::Bootstrap() {
  base::Result<DesktopBootstrap> out = [&]() -> base::Result<DesktopBootstrap> {
    if (auto init = Initialize(); !init) return std::unexpected(init.error());
    return buildBootstrap();
  }();
  if (out) {
    host_.outlets.emitCallResult("Bootstrap", ToJSON(*out), nullptr);
  } else {
    host_.outlets.emitCallResult("Bootstrap", nullptr, &out.error());
  }
  return out;
}

base::Result<DesktopBootstrap> WindowBootstrap::buildBootstrap() {
  DesktopBootstrap boot;
  {
    std::shared_lock lock(host_.state.mu);
    boot.ActiveWorkspaceID = host_.state.activeWorkspaceID;
    boot.ActiveThreadID = host_.state.activeThreadID;
    boot.PendingLaunchConfig = normalizeLaunchConfig(host_.state.pendingLaunchConfig);
    boot.Settings = host_.state.settings;
    std::string launch = base::TrimSpace(host_.state.startupModel);
    if (!launch.empty()) {
      boot.Settings.Model = launch;
    } else if (base::TrimSpace(host_.state.settings.Model).empty()) {
      boot.Settings.Model = ConfiguredAgentModel();
    }
    boot.Workspaces = host_.state.workspaces;
  }
  auto threads = host_.threads.ListThreads(boot.ActiveWorkspaceID, 30, 0);
  if (threads) boot.Threads = std::move(*threads);
  boot.ModelOptions = host_.models.GetAvailableModels();
  boot.State = State();
  return boot;
}

}  // namespace vorlan::desktop::app
