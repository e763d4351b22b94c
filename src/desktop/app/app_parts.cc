// What the parts of a thread's run ask of the application object: the
// emitters and the logger, the runtimes they find or make, the sign-in,
// the configuration and the packages' hooks (the mobile link, the
// attention notices, analytics, the browser bridge) they use; and the
// interim bodies of the thread seams.
#include "agent/agent.h"
#include "agent/window/window_save_payload.h"
#include "config/config.h"
#include "context/context.h"
#include "desktop/analytics/analytics.h"
#include "desktop/app/app.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {

AppOutlets App::outlets() { return window_.Outlets(); }

RunAnswersHost App::answersHost() {
  return RunAnswersHost{
      .state = desktopState,
      .outlets = outlets(),
      .ensureActiveRuntime = [this] { return Runtimes().ensureRunnerRuntime(); },
      .ensureThreadRuntime =
          [this](const std::string& id) { return Runtimes().ensureThreadRuntime(id); },
      .persistSnapshot =
          [this](const std::shared_ptr<threadRuntime>& rt) {
            return Runtimes().persistRuntimeThreadSnapshot(rt);
          },
  };
}

RunEventLoopHost App::runEventsHost() {
  return RunEventLoopHost{
      .tasks = tasks,
      .outlets = outlets(),
      .publishToPhoneLink =
          [this](const std::shared_ptr<threadRuntime>& rt, const bridge::DesktopEvent& ev) {
            onTheGo_->PublishRuntimeEvent(rt, ev);
          },
      .attentionEvent = [this](const bridge::DesktopEvent& ev) { attention_->HandleEvent(ev); },
      .attentionRunFinished =
          [this](const std::string& thread_id, const std::string& error) {
            attention_->HandleRunFinished(thread_id, error);
          },
      .persistSnapshot =
          [this](const std::shared_ptr<threadRuntime>& rt) {
            return Runtimes().persistRuntimeThreadSnapshot(rt);
          },
      .splitPaneLog =
          [this](const std::string& line) {
            if (splitPaneLog) splitPaneLog(line);
          },
  };
}

ThreadRunSettingsHost App::runSettingsHost() {
  return ThreadRunSettingsHost{
      .state = desktopState,
      .configWithTeamControls = [this]() -> base::Result<std::shared_ptr<config::Config>> {
        auto cfg = loadFreshConfig();
        if (cfg) modelOptions_.ApplyTeamControls(cfg->get());
        return cfg;
      },
      .resolveOrchestrationAgent =
          [this](threadProfile& profile, const std::string& id) {
            return Runtimes().resolveOrchestrationAgent(profile, id);
          },
  };
}

WorkspaceListHost App::workspacesHost() {
  return WorkspaceListHost{
      .state = desktopState,
      .now = [this] { return nowUnix(); },
      .pickFolder = [this](const std::string& title,
                           const std::string& start) { return window_.OpenDirectoryDialog(title, start); },
      .closeRuntime =
          [this](const std::shared_ptr<threadRuntime>& rt) { Runtimes().closeThreadRuntime(rt); },
      .sessionsChanged = [this] { onTheGo_->NotifySessionsChangedIfNeeded(); },
  };
}

ThreadListHost App::threadsHost() {
  return ThreadListHost{
      .state = desktopState,
      .workspaces = workspaces_,
      .outlets = outlets(),
      .now = [this] { return nowUnix(); },
      .resolveOrchestrationAgent =
          [this](threadProfile& profile, const std::string& id) {
            return Runtimes().resolveOrchestrationAgent(profile, id);
          },
      .openThread =
          [this](const std::string& id) {
            return sending_.openThreadInner ? sending_.openThreadInner(id)
                                            : threads_.openThreadInnerImpl(id);
          },
      .closeRuntime =
          [this](const std::shared_ptr<threadRuntime>& rt) { Runtimes().closeThreadRuntime(rt); },
      .sessionsChanged = [this] { onTheGo_->NotifySessionsChangedIfNeeded(); },
      .retitleWindow =
          [this](const std::string& id, const std::string& title) {
            auto windowManager = detachedWindows_->manager;
            if (!windowManager) return;
            std::shared_ptr<shell::Shell> sh = window_.Shell();
            if (sh)
              windowManager->setTitle(
                  id, title, [sh](std::function<void()> fn) { sh->InvokeSync(std::move(fn)); });
          },
      .closeWindow = [this](const std::string& id) { detachedWindows_->CloseWindow(id); },
  };
}

ThreadRuntimesHost App::runtimesHost() {
  return ThreadRuntimesHost{
      .state = desktopState,
      .workspaces = workspaces_,
      .outlets = outlets(),
      .tasks = tasks,
      .userConfig = [this] { return settings_.freshAgentConfig(); },
      .applyBrowserSettings = [this](config::Config* cfg) { settings_.applyDesktopBrowserSettings(cfg); },
      .signIn =
          [this](std::shared_ptr<config::Config> cfg, bool refresh) {
            ResolvedAuth got = signIn_->Resolve(std::move(cfg), refresh);
            return runtimeSignIn{std::move(got.status), std::move(got.token)};
          },
      .linkedProject = [this](const std::string& folder, const config::Config* cfg,
                              const DesktopAuthStatus* status,
                              const std::string& token) -> std::string {
        if (projectDetector) {
          auto p = projectDetector(folder);
          return p ? base::TrimSpace(*p) : std::string();
        }
        return base::TrimSpace(detectDesktopProject(folder, cfg, status, token).ProjectID);
      },
      .apiBaseURL = [this](const config::Config* cfg) { return desktopAPIBaseURL(cfg); },
      .safariBridge = [this] { return newDesktopSafariBridge(*this); },
      .watchAgent =
          [this](agent::Agent& a) {
            std::unique_lock lock(desktopState.mu);
            if (telemetryConsumer)
              telemetryUnsubscrs.push_back(telemetryConsumer->SubscribeToAgent(a.Events().Bus()));
          },
      .sessionsChanged = [this] { onTheGo_->NotifySessionsChangedIfNeeded(); },
      .orchAgent = [this](const std::string& id) { return orchestration->GetAgent(id); },
  };
}

PromptSendingHost App::sendingHost() {
  return PromptSendingHost{
      .state = desktopState,
      .runtimes = runtimes_,
      .outlets = outlets(),
      .splitPaneLog =
          [this](const std::string& line) {
            if (splitPaneLog) splitPaneLog(line);
          },
  };
}

TerminalPageHost App::terminalHost() {
  return TerminalPageHost{
      .state = desktopState,
      .outlets = outlets(),
      .ensureRunner = [this] { return Runtimes().ensureRunner(); },
  };
}

CommandPaletteHost App::commandsHost() {
  return CommandPaletteHost{
      .state = desktopState,
      .models = modelOptions_,
      .threads = threads_,
      .runSettings = runSettings_,
      .runtimes = runtimes_,
      .terminal = terminal_,
      .appState = [this] { return State(); },
  };
}

TaskDiffHost App::taskDiffHost() {
  return TaskDiffHost{
      .state = desktopState,
      .outlets = outlets(),
      .activeWorkspacePath = [this] { return activeWorkspacePath(); },
  };
}

void installInterimThreadSeams(App& app) {
  App* a = &app;
  ThreadRuntimes& rts = app.Runtimes();
  rts.createThreadRuntime = [a](const std::string& ws, const std::string& folder,
                                const std::string& prompt, const threadProfile& profile) {
    return a->Runtimes().createThreadRuntimeImpl(ws, folder, prompt, profile);
  };
  rts.reopenThreadRuntime =
      [a](const std::string& ws, const std::string& folder, const std::string& thread,
          const telemetry::sessionpersist::Metadata& meta, const threadProfile& profile) {
        return a->Runtimes().reopenThreadRuntimeImpl(ws, folder, thread, meta, profile);
      };
  rts.desktopGenerateBranchName = [](const std::string& prompt) {
    return app::desktopGenerateBranchName(prompt);
  };
  rts.startEventLoopForRuntime = [a](const std::shared_ptr<threadRuntime>& rt) {
    a->RunEvents().startEventLoop(rt);
  };
  rts.persistThreadMetadata = [a](const std::shared_ptr<threadRuntime>& rt,
                                  const agent::WindowSavePayload* snap) {
    a->Threads().persistThreadMetadataImpl(rt, snap);
  };
  PromptSending& send = app.Sending();
  send.openThreadInner = [a](const std::string& id) {
    return a->Threads().openThreadInnerImpl(id);
  };
  send.applyPromptLaunchSettingsToProfile = [a](threadProfile& p,
                                                const DesktopPromptLaunchSettings* ls) {
    return a->RunSettings().applyPromptLaunchSettingsToProfileImpl(p, ls, true);
  };
  send.applyPromptLaunchSettingsToRuntime = [a](const std::shared_ptr<threadRuntime>& rt,
                                                const DesktopPromptLaunchSettings* ls) {
    return a->RunSettings().applyPromptLaunchSettingsToRuntimeImpl(rt, ls);
  };
  app.splitPaneLog = [](const std::string& line) { splitPaneLogLine(line); };
}

}  // namespace vorlan::desktop::app
