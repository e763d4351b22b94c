// The application's side of the cloud environments: its environment
// operations, each forwarded to the environments object, and what that
// object asks of the application: the workspace a call names, the four
// configuration hooks (which the mobile link uses too), call results and
// build-log events for the window, its tasks, git, and the local thread
// auto-generate runs in.
#include <mutex>
#include <shared_mutex>

#include "base/gostr.h"
#include "config/config.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/records/api_ops.h"
#include "desktop/records/desktop_ops.h"

namespace vorlan::desktop::app {

// ---- The operations ----

base::Result<DesktopEnvironmentListResult> App::ListEnvironments(const std::string& workspace_id) {
  return cloudEnvironments->List(workspace_id);
}
base::Result<DesktopEnvironmentDefaultResult> App::GetDefaultEnvironment(const std::string& workspace_id) {
  return cloudEnvironments->GetDefault(workspace_id);
}
base::Result<DesktopEnvironmentDefaultResult> App::SetDefaultEnvironment(const std::string& workspace_id,
                                                                         const std::string& tag) {
  return cloudEnvironments->SetDefault(workspace_id, tag);
}
base::Result<DesktopEnvironmentDetails> App::GetEnvironmentDetails(const std::string& workspace_id,
                                                                   const std::string& tag) {
  return cloudEnvironments->GetDetails(workspace_id, tag);
}
base::Result<DesktopEnvironmentSizeConfigResult> App::GetEnvironmentSizeConfig(const std::string& workspace_id,
                                                                               const std::string& tag) {
  return cloudEnvironments->GetSizeConfig(workspace_id, tag);
}
base::Result<DesktopEnvironmentSizeConfigResult> App::SaveEnvironmentSizeConfig(const std::string& workspace_id,
                                                                                const std::string& tag,
                                                                                const std::string& size) {
  return cloudEnvironments->SaveSizeConfig(workspace_id, tag, size);
}
base::Result<DesktopEnvironmentDeleteResult> App::DeleteEnvironment(const std::string& workspace_id,
                                                                    const std::string& tag,
                                                                    std::optional<bool> delete_remote,
                                                                    std::optional<bool> delete_local) {
  return cloudEnvironments->Delete(workspace_id, tag, delete_remote, delete_local);
}
base::Result<DesktopEnvironmentBuildResult> App::QueueEnvironmentBuild(const std::string& workspace_id,
                                                                       const EnvironmentBuildRequest& req) {
  return cloudEnvironments->QueueBuild(workspace_id, req);
}
base::Result<DesktopEnvironmentBuildLogStreamStart> App::StartEnvironmentBuildLogs(const std::string& workspace_id,
                                                                                   const std::string& tag) {
  return cloudEnvironments->StartBuildLogs(workspace_id, tag);
}
base::Result<void> App::StopEnvironmentBuildLogs(const std::string& stream_id) {
  return cloudEnvironments->StopBuildLogs(stream_id);
}
base::Result<DesktopEnvironmentAutoGenerateContext> App::GetEnvironmentAutoGenerateContext(
    const std::string& workspace_id) {
  return cloudEnvironments->GetAutoGenerateContext(workspace_id);
}
base::Result<DesktopEnvironmentAutoGenerateResult> App::StartEnvironmentAutoGenerate(
    const std::string& workspace_id, const std::string& tag, const std::string& secrets_text,
    const std::string& custom_instructions) {
  return cloudEnvironments->StartAutoGenerate(workspace_id, tag, secrets_text, custom_instructions);
}
base::Result<DesktopEnvironmentCommitAndBuildResult> App::CommitAndBuildEnvironment(
    const std::string& workspace_id, const EnvironmentCommitAndBuildRequest& req) {
  return cloudEnvironments->CommitAndBuild(workspace_id, req);
}

// ---- The four hooks ----

std::shared_ptr<config::Config> App::desktopConfig() {
  if (configFactory) {
    if (auto cfg = configFactory()) return cfg;
  }
  auto cfg = config::NewConfig();
  (void)cfg->Load();
  return cfg;
}

App::ResolvedAuth App::desktopResolveAuthStatus(std::shared_ptr<config::Config> cfg, bool refresh) {
  return resolveAuthStatus(std::move(cfg), refresh);
}

desktopProjectInfo App::desktopDetectProject(const std::string& folder, const config::Config* cfg,
                                             const DesktopAuthStatus* status, const std::string& token) {
  return detectDesktopProject(folder, cfg, status, token);
}

std::string App::desktopAPIBaseURL(const config::Config* cfg) {
  if (std::string o = base::TrimSpace(apiBaseURLOverride); !o.empty()) return o;
  if (!cfg) return "";
  if (cfg->Properties) {
    if (std::string b = base::TrimSpace(cfg->Properties->API.BaseURL); !b.empty()) return b;
  }
  return base::TrimSpace(cfg->APIBaseURL());
}

void App::stopAllEnvironmentBuildLogs() {
  trace("stopAllEnvironmentBuildLogs");
  cloudEnvironments->CancelBuildLogStreams();
}

namespace {

// Starts the auto-generate thread: a new local thread in the workspace, its
// runtime given the thread's run settings (under desktopState.mu held for writing,
// released before the runner's setters are called) and provided secrets,
// then the prompt sent.
base::Result<std::string> startAutoGenerateThread(App& app, const cloudEnvAutoGenerateThread& t) {
  DesktopLaunchConfig local_launch{"local", "", "", ""};
  if (auto r = app.threads().NewThread(t.workspaceID, &local_launch); !r)
    return std::unexpected(r.error());
  if (auto r = app.runtimes().ensureRunner(); !r) return std::unexpected(r.error());
  std::string thread_id;
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(app.desktopState.mu);
    thread_id = base::TrimSpace(app.desktopState.activeThreadID);
    if (app.desktopState.runtimes) {
      if (auto it = app.desktopState.runtimes->find(thread_id); it != app.desktopState.runtimes->end()) rt = it->second;
    }
  }
  if (!rt || !rt->runner) return base::Fail("no active thread runtime");
  {
    std::unique_lock lock(app.desktopState.mu);
    rt->profile.Mode = t.mode;
    rt->profile.ReasoningEffort = t.reasoningEffort;
    rt->profile.SystemPromptID = t.systemPromptID;
    rt->profile.Model = t.model;
    rt->profile.LaunchConfig = DesktopLaunchConfig{"local", "", "", ""};
  }
  rt->runner->SetMode(t.mode);
  rt->runner->SetReasoningEffort(t.reasoningEffort);
  rt->runner->SetSystemPromptID(t.systemPromptID);
  rt->runner->SetModel(t.model);
  if (!t.secrets.empty() && rt->appContext) rt->appContext->WithProvidedSecrets(t.secrets);
  DesktopPromptLaunchSettings ls;
  ls.Mode = t.mode;
  ls.Model = t.model;
  ls.ReasoningEffort = t.reasoningEffort;
  ls.SystemPromptID = t.systemPromptID;
  auto sent = app.sending().SendPrompt(t.prompt, {}, {}, thread_id, t.workspaceID, &ls);
  if (!sent.result) return std::unexpected(sent.result.error());
  return thread_id;
}

}  // namespace

CloudEnvHost App::cloudEnvHost() {
  CloudEnvHost host;
  host.workspace = [this](const std::string& id) -> base::Result<cloudEnvWorkspace> {
    if (auto r = desktopState.ensureLoaded(); !r) return std::unexpected(r.error());
    cloudEnvWorkspace out;
    out.id = base::TrimSpace(id);
    std::shared_lock lock(desktopState.mu);
    if (out.id.empty()) out.id = desktopState.activeWorkspaceID;
    for (const auto& w : desktopState.workspaces) {
      if (w.ID == out.id) {
        out.path = w.Path;
        break;
      }
    }
    return out;
  };
  host.config = [this] { return desktopConfig(); };
  host.signIn = [this](std::shared_ptr<config::Config> cfg) {
    ResolvedAuth auth = desktopResolveAuthStatus(std::move(cfg), false);
    return cloudEnvSignIn{std::move(auth.status), std::move(auth.token)};
  };
  host.detectProject = [this](const std::string& folder, const config::Config* cfg, const DesktopAuthStatus* status,
                              const std::string& token) { return desktopDetectProject(folder, cfg, status, token); };
  host.apiBaseURL = [this](const config::Config* cfg) { return desktopAPIBaseURL(cfg); };
  host.callResult = [this](const char* op, const base::OrderedJson& result, const base::Error* err) {
    emitCallResult(op, result, err);
  };
  host.buildLog = [this](const DesktopEnvironmentBuildLogEvent& ev) {
    emitEvent(events::kEnvironmentBuildLog, ToJSON(ev));
  };
  host.go = [this](std::function<void()> task) { tasks.Go(std::move(task)); };
  host.git = [](const std::string& folder, const std::vector<std::string>& args) { return runGitCmd(folder, args); };
  host.startAutoGenerateThread = [this](const cloudEnvAutoGenerateThread& t) {
    return startAutoGenerateThread(*this, t);
  };
  return host;
}

}  // namespace vorlan::desktop::app
