// What the parts of a thread's run ask of the application object: the
// emitters and the logger, the runtimes they find or make, and the
// packages' hooks (the mobile link, the attention notices) they tell.
#include "config/config.h"
#include "desktop/app/app.h"

namespace vorlan::desktop::app {

AppOutlets App::outlets() {
  AppOutlets o;
  o.emitEvent = [this](const std::string& name, const base::OrderedJson& payload) {
    emitEvent(name, payload);
  };
  o.emitCallResult = [this](const std::string& op, const base::OrderedJson& result,
                            const base::Error* err) { emitCallResult(op, result, err); };
  o.callResultsHeard = [this] { return callResultsHeard(); };
  o.log = [this](std::string_view level, const std::string& message) {
    logWithLevel(level, message);
  };
  return o;
}

RunAnswersHost App::answersHost() {
  return RunAnswersHost{
      .state = desktopState,
      .outlets = outlets(),
      .ensureActiveRuntime = [this] { return ensureRunnerRuntime(); },
      .ensureThreadRuntime = [this](const std::string& id) { return ensureThreadRuntime(id); },
      .persistSnapshot =
          [this](const std::shared_ptr<threadRuntime>& rt) {
            return persistRuntimeThreadSnapshot(rt);
          },
  };
}

RunEventLoopHost App::runEventsHost() {
  return RunEventLoopHost{
      .tasks = tasks,
      .outlets = outlets(),
      .publishToPhoneLink =
          [this](const std::shared_ptr<threadRuntime>& rt, const bridge::StreamEvent& ev) {
            publishOnTheGoRuntimeEvent(rt, ev);
          },
      .attentionEvent = [this](const bridge::StreamEvent& ev) { handleAttentionEvent(ev); },
      .attentionRunFinished =
          [this](const std::string& thread_id, const std::string& error) {
            handleAttentionRunFinished(thread_id, error);
          },
      .persistSnapshot =
          [this](const std::shared_ptr<threadRuntime>& rt) {
            return persistRuntimeThreadSnapshot(rt);
          },
      .splitPaneLog =
          [this](const std::string& line) {
            if (splitPaneLog) splitPaneLog(line);
          },
  };
}

RunSettingsHost App::runSettingsHost() {
  return RunSettingsHost{
      .state = desktopState,
      .configWithTeamControls = [this]() -> base::Result<std::shared_ptr<config::Config>> {
        auto cfg = loadFreshConfig();
        if (cfg) applyRuntimeTeamControls(cfg->get());
        return cfg;
      },
      .resolveOrchestrationAgent =
          [this](threadProfile& profile, const std::string& id) {
            return resolveOrchestrationAgent(profile, id);
          },
  };
}

WorkspacesHost App::workspacesHost() {
  return WorkspacesHost{
      .state = desktopState,
      .now = [this] { return nowUnix(); },
      .pickFolder = [this](const std::string& title,
                           const std::string& start) { return openDirectoryDialog(title, start); },
      .closeRuntime = [this](const std::shared_ptr<threadRuntime>& rt) { closeThreadRuntime(rt); },
      .sessionsChanged = [this] { notifyOnTheGoSessionsChangedIfNeeded(); },
  };
}

ThreadsHost App::threadsHost() {
  return ThreadsHost{
      .state = desktopState,
      .workspaces = workspaces_,
      .outlets = outlets(),
      .now = [this] { return nowUnix(); },
      .resolveOrchestrationAgent =
          [this](threadProfile& profile, const std::string& id) {
            return resolveOrchestrationAgent(profile, id);
          },
      .openThread =
          [this](const std::string& id) {
            return openThreadInner ? openThreadInner(id) : threads_.openThreadInnerImpl(id);
          },
      .closeRuntime = [this](const std::shared_ptr<threadRuntime>& rt) { closeThreadRuntime(rt); },
      .sessionsChanged = [this] { notifyOnTheGoSessionsChangedIfNeeded(); },
      .retitleWindow =
          [this](const std::string& id, const std::string& title) {
            if (!windowManager) return;
            std::shared_ptr<shell::Shell> sh;
            {
              std::shared_lock lock(desktopState.mu);
              sh = shellApp;
            }
            if (sh)
              windowManager->setTitle(
                  id, title, [sh](std::function<void()> fn) { sh->InvokeSync(std::move(fn)); });
          },
      .closeWindow = [this](const std::string& id) { closeDetachedWindow(id); },
  };
}

}  // namespace vorlan::desktop::app
