// The application's side of the cloud environments: what the environments
// object asks of the application: the workspace a call names, the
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

// ---- The account service's address (the mobile link asks it too) ----

std::string App::desktopAPIBaseURL(const config::Config* cfg) {
  if (std::string o = base::TrimSpace(apiBaseURLOverride); !o.empty()) return o;
  if (!cfg) return "";
  if (cfg->Properties) {
    if (std::string b = base::TrimSpace(cfg->Properties->API.BaseURL); !b.empty()) return b;
  }
  return base::TrimSpace(cfg->APIBaseURL());
}

namespace {

// Starts the auto-generate thread: a new local thread in the workspace, its
// runtime given the thread's run settings (under desktopState.mu held for writing,
// released before the runner's setters are called) and provided secrets,
// then the prompt sent.
base::Result<std::string> startAutoGenerateThread(App& app, const cloudEnvAutoGenerateThread& t) {
  DesktopLaunchConfig local_launch{"local", "", "", ""};
  if (auto r = app.Threads().NewThread(t.workspaceID, &local_launch); !r)
    return std::unexpected(r.error());
  if (auto r = app.Runtimes().ensureRunner(); !r) return std::unexpected(r.error());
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
  auto sent = app.Sending().SendPrompt(t.prompt, {}, {}, thread_id, t.workspaceID, &ls);
  if (!sent.result) return std::unexpected(sent.result.error());
  return thread_id;
}

}  // namespace

CloudEnvHost AppWiring::cloudEnvHost(App& app) {
  CloudEnvHost host;
  host.workspace = [&app](const std::string& id) -> base::Result<cloudEnvWorkspace> {
    if (auto r = app.desktopState.ensureLoaded(); !r) return std::unexpected(r.error());
    cloudEnvWorkspace out;
    out.id = base::TrimSpace(id);
    std::shared_lock lock(app.desktopState.mu);
    if (out.id.empty()) out.id = app.desktopState.activeWorkspaceID;
    for (const auto& w : app.desktopState.workspaces) {
      if (w.ID == out.id) {
        out.path = w.Path;
        break;
      }
    }
    return out;
  };
  host.config = [&app] { return app.settings_.freshAgentConfig(); };
  host.signIn = [&app](std::shared_ptr<config::Config> cfg) {
    ResolvedAuth auth = app.signIn_->Resolve(std::move(cfg), false);
    return cloudEnvSignIn{std::move(auth.status), std::move(auth.token)};
  };
  host.detectProject = [](const std::string& folder, const config::Config* cfg, const DesktopAuthStatus* status,
                          const std::string& token) { return detectDesktopProject(folder, cfg, status, token); };
  host.apiBaseURL = [&app](const config::Config* cfg) { return app.desktopAPIBaseURL(cfg); };
  host.callResult = [&app](const char* op, const base::OrderedJson& result,
                           const base::Error* err) { app.window_.EmitCallResult(op, result, err); };
  host.buildLog = [&app](const DesktopEnvironmentBuildLogEvent& ev) {
    app.window_.EmitEvent(events::kEnvironmentBuildLog, ToJSON(ev));
  };
  host.go = [&app](std::function<void()> task) { app.tasks.Go(std::move(task)); };
  host.git = [](const std::string& folder, const std::vector<std::string>& args) { return runGitCmd(folder, args); };
  host.startAutoGenerateThread = [&app](const cloudEnvAutoGenerateThread& t) {
    return startAutoGenerateThread(app, t);
  };
  return host;
}

}  // namespace vorlan::desktop::app
