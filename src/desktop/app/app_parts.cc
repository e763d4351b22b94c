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

AppOutlets AppWiring::outlets(App& app) { return app.window_.Outlets(); }

RunAnswersHost AppWiring::answersHost(App& app) {
  return RunAnswersHost{
      .state = app.desktopState,
      .outlets = outlets(app),
      .ensureActiveRuntime = [&app] { return app.Runtimes().ensureRunnerRuntime(); },
      .ensureThreadRuntime =
          [&app](const std::string& id) { return app.Runtimes().ensureThreadRuntime(id); },
      .persistSnapshot =
          [&app](const std::shared_ptr<threadRuntime>& rt) {
            return app.Runtimes().persistRuntimeThreadSnapshot(rt);
          },
  };
}

RunEventLoopHost AppWiring::runEventsHost(App& app) {
  return RunEventLoopHost{
      .tasks = app.tasks,
      .outlets = outlets(app),
      .publishToPhoneLink =
          [&app](const std::shared_ptr<threadRuntime>& rt, const bridge::DesktopEvent& ev) {
            app.onTheGo_->PublishRuntimeEvent(rt, ev);
          },
      .attentionEvent = [&app](const bridge::DesktopEvent& ev) { app.attention_->HandleEvent(ev); },
      .attentionRunFinished =
          [&app](const std::string& thread_id, const std::string& error) {
            app.attention_->HandleRunFinished(thread_id, error);
          },
      .persistSnapshot =
          [&app](const std::shared_ptr<threadRuntime>& rt) {
            return app.Runtimes().persistRuntimeThreadSnapshot(rt);
          },
      .splitPaneLog =
          [&app](const std::string& line) {
            if (app.splitPaneLog) app.splitPaneLog(line);
          },
  };
}

ThreadRunSettingsHost AppWiring::runSettingsHost(App& app) {
  return ThreadRunSettingsHost{
      .state = app.desktopState,
      .configWithTeamControls = [&app]() -> base::Result<std::shared_ptr<config::Config>> {
        auto cfg = loadFreshConfig();
        if (cfg) app.modelOptions_.ApplyTeamControls(cfg->get());
        return cfg;
      },
      .resolveOrchestrationAgent =
          [&app](threadProfile& profile, const std::string& id) {
            return app.Runtimes().resolveOrchestrationAgent(profile, id);
          },
  };
}

WorkspaceListHost AppWiring::workspacesHost(App& app) {
  return WorkspaceListHost{
      .state = app.desktopState,
      .now = [&app] { return app.nowUnix(); },
      .pickFolder =
          [&app](const std::string& title, const std::string& start) {
            return app.window_.OpenDirectoryDialog(title, start);
          },
      .closeRuntime =
          [&app](const std::shared_ptr<threadRuntime>& rt) {
            app.Runtimes().closeThreadRuntime(rt);
          },
      .sessionsChanged = [&app] { app.onTheGo_->NotifySessionsChangedIfNeeded(); },
  };
}

ThreadListHost AppWiring::threadsHost(App& app) {
  return ThreadListHost{
      .state = app.desktopState,
      .workspaces = app.workspaces_,
      .outlets = outlets(app),
      .now = [&app] { return app.nowUnix(); },
      .resolveOrchestrationAgent =
          [&app](threadProfile& profile, const std::string& id) {
            return app.Runtimes().resolveOrchestrationAgent(profile, id);
          },
      .openThread =
          [&app](const std::string& id) {
            return app.sending_.openThreadInner ? app.sending_.openThreadInner(id)
                                                : app.threads_.openThreadInnerImpl(id);
          },
      .closeRuntime =
          [&app](const std::shared_ptr<threadRuntime>& rt) {
            app.Runtimes().closeThreadRuntime(rt);
          },
      .sessionsChanged = [&app] { app.onTheGo_->NotifySessionsChangedIfNeeded(); },
      .retitleWindow =
          [&app](const std::string& id, const std::string& title) {
            auto windowManager = app.detachedWindows_->manager;
            if (!windowManager) return;
            std::shared_ptr<shell::Shell> sh = app.window_.Shell();
            if (sh)
              windowManager->setTitle(
                  id, title, [sh](std::function<void()> fn) { sh->InvokeSync(std::move(fn)); });
          },
      .closeWindow = [&app](const std::string& id) { app.detachedWindows_->CloseWindow(id); },
  };
}

ThreadRuntimesHost AppWiring::runtimesHost(App& app) {
  return ThreadRuntimesHost{
      .state = app.desktopState,
      .workspaces = app.workspaces_,
      .outlets = outlets(app),
      .tasks = app.tasks,
      .userConfig = [&app] { return app.settings_.freshAgentConfig(); },
      .applyBrowserSettings =
          [&app](config::Config* cfg) { app.settings_.applyDesktopBrowserSettings(cfg); },
      .signIn =
          [&app](std::shared_ptr<config::Config> cfg, bool refresh) {
            ResolvedAuth got = app.signIn_->Resolve(std::move(cfg), refresh);
            return runtimeSignIn{std::move(got.status), std::move(got.token)};
          },
      .linkedProject = [&app](const std::string& folder, const config::Config* cfg,
                              const DesktopAuthStatus* status,
                              const std::string& token) -> std::string {
        if (app.projectDetector) {
          auto p = app.projectDetector(folder);
          return p ? base::TrimSpace(*p) : std::string();
        }
        return base::TrimSpace(detectDesktopProject(folder, cfg, status, token).ProjectID);
      },
      .apiBaseURL = [&app](const config::Config* cfg) { return app.desktopAPIBaseURL(cfg); },
      .safariBridge = [&app] { return newDesktopSafariBridge(app); },
      .watchAgent =
          [&app](agent::Agent& a) {
            std::unique_lock lock(app.desktopState.mu);
            if (app.lifecycle_.telemetryConsumer)
              app.lifecycle_.telemetryUnsubscrs.push_back(
                  app.lifecycle_.telemetryConsumer->SubscribeToAgent(a.Events().Bus()));
          },
      .sessionsChanged = [&app] { app.onTheGo_->NotifySessionsChangedIfNeeded(); },
      .orchAgent = [&app](const std::string& id) { return app.orchestration_->GetAgent(id); },
  };
}

PromptSendingHost AppWiring::sendingHost(App& app) {
  return PromptSendingHost{
      .state = app.desktopState,
      .runtimes = app.runtimes_,
      .outlets = outlets(app),
      .splitPaneLog =
          [&app](const std::string& line) {
            if (app.splitPaneLog) app.splitPaneLog(line);
          },
  };
}

TerminalPageHost AppWiring::terminalHost(App& app) {
  return TerminalPageHost{
      .state = app.desktopState,
      .outlets = outlets(app),
      .ensureRunner = [&app] { return app.Runtimes().ensureRunner(); },
  };
}

CommandPaletteHost AppWiring::commandsHost(App& app) {
  return CommandPaletteHost{
      .state = app.desktopState,
      .models = app.modelOptions_,
      .threads = app.threads_,
      .runSettings = app.runSettings_,
      .runtimes = app.runtimes_,
      .terminal = app.terminal_,
      .appState = [&app] { return app.boot_.State(); },
  };
}

TaskDiffHost AppWiring::taskDiffHost(App& app) {
  return TaskDiffHost{
      .state = app.desktopState,
      .outlets = outlets(app),
      .activeWorkspacePath = [&app] { return activeWorkspacePath(app); },
  };
}

WindowBootstrapHost AppWiring::bootHost(App& app) {
  return WindowBootstrapHost{
      .state = app.desktopState,
      .outlets = outlets(app),
      .threads = app.threads_,
      .models = app.modelOptions_,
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
