// The application object's destructor and its start-up and shut-down
// steps (AppLifecycle, app_lifecycle.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/window/window_save_payload.h"
#include "base/gostr.h"
#include "config/config.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/analytics/analytics.h"
#include "desktop/app/envelope.h"
#include "desktop/runtime/lifecycle.h"
#include "lsp/mason.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {
namespace {

// Closes a runtime that has left the table: the runner's run is cancelled,
// the session engine closed, the cleanup run (its error ignored). Touches
// only the runtime, so it may outlive the application object.
void CloseRuntimeParts(const std::shared_ptr<threadRuntime>& rt) {
  if (!rt) return;
  // The conversation is saved first, as closeThreadRuntime does (not while
  // a run goes: its window belongs to the turn loop, whose engine saves it).
  if (rt->runner && rt->sessionPersist && !rt->runner->IsRunning()) {
    if (auto snap = rt->runner->SnapshotConversation()) {
      rt->sessionPersist->PersistNow(std::make_shared<const agent::WindowSavePayload>(std::move(*snap)));
    }
  }
  if (rt->runner) rt->runner->Cancel();
  if (rt->sessionPersist) rt->sessionPersist->Close();
  if (rt->cleanup) (void)rt->cleanup();
}

}  // namespace

App::~App() {
  // The geometry and update tasks and the relay call back into the object;
  // end them first.
  windowGeometry_->EndTracking();
  voiceInput_->StopRelay();
  updater_->StopPeriodicCheck();
  cloudEnvironments_->CancelBuildLogStreams();
  // The mobile link's listener runs on tasks; end it before the join.
  onTheGo_->Cancel();
  tasks.StopAndJoin();
  // The workflow runs may still start tasks; the group's own destructor
  // joins those.
  orchestration_->StopAndJoin();
}

base::Result<void> AppLifecycle::ServiceStartup(const base::Context& given) {
  Trace("resolveUserShellEnvironment");
  resolveUserShellEnvironment();
  // The language-server bin folder goes in front of PATH now, before the
  // runtimes' threads start, so no installer's Setup has to change it later.
  if (auto path = mason::PrependToPath(mason::DefaultInstallRoot() + "/bin"); !path) {
    host_.window.Log("warn", fmt::format("[desktop] {}", path.error().Message()));
  }
  ctx = std::make_shared<const base::Context>(given);
  Trace("ensureStateLoaded");
  if (auto loaded = host_.state.ensureLoaded(); !loaded) {
    host_.window.Log("error",
                     fmt::format("desktop state init failed: {}", loaded.error().Message()));
  }
  Orchestration& workflows = host_.workflows();
  Trace("OrchEnsureDirectories");
  if (auto dirs = workflows.EnsureDirectories(); !dirs) {
    host_.window.Log("warn",
                     fmt::format("[desktop] orchestration dirs: {}", dirs.error().Message()));
  }
  Trace("orchFailInterruptedRuns");
  workflows.FailInterruptedRuns();
  // The workflow scheduler: checks the cron triggers at once, then at the
  // start of every minute, until its stop signal closes.
  Trace("startOrchCronScheduler");
  workflows.StartCronScheduler();

  auto cfg = config::NewConfig();
  (void)cfg->Load();
  auto runtime_ctx = context::NewContext();
  runtime_ctx->WithCurrentUser(context::CurrentUser{cfg->Properties->Auth.UserId, cfg->Properties->Auth.TeamID,
                                                    cfg->Properties->Auth.TeamName, ""});
  Trace("NewDesktopTelemetryConsumer");
  {
    auto consumer = NewDesktopTelemetryConsumer(cfg.get(), runtime_ctx, std::string(kAppVersion), telemetryClientSetup);
    std::unique_lock lock(host_.state.mu);
    telemetryConsumer = std::move(consumer);
  }
  if (cfg->OnTheGoEnabled()) host_.onTheGo().StartListener();
  updates::Updater& updater = host_.updates();
  Trace("runStartupUpdateCheck");
  updater.RunStartupCheck();
  Trace("startPeriodicUpdateCheck");
  updater.StartPeriodicCheck();
  return base::Ok();
}

base::Result<void> AppLifecycle::ServiceShutdown() {
  Trace("MarkQuitting");
  host_.window.MarkQuitting();
  host_.onTheGo().StopListenerForShutdown();
  Orchestration& workflows = host_.workflows();
  if (workflows.CronTaskHeld()) {
    Trace("stopOrchCronScheduler");
    workflows.SignalCronStop();
  }
  MainWindowGeometry& geometry = host_.geometry();
  geometry.Flush();
  geometry.StopTracking();
  Trace("stopPeriodicUpdateCheck");
  host_.updates().StopPeriodicCheck();
  Trace("stopAllEnvironmentBuildLogs");
  host_.environments().CancelBuildLogStreams();
  voice::Voice& voice = host_.voice();
  Trace("StopRealtimeTranscription");
  voice.StopRealtime();
  voice.StopRelay();
  closeSafariAutomationForShutdown();
  Trace("voiceRealtimeHooks");
  voice.RemoveHooks();
  if (auto windowManager = host_.detached().manager) {
    Trace("forgetDetachedWindows");
    windowManager->clearAll();
  }
  std::vector<std::shared_ptr<threadRuntime>> taken;
  {
    std::unique_lock lock(host_.state.mu);
    if (host_.state.runtimes) {
      for (auto& [id, rt] : *host_.state.runtimes) taken.push_back(rt);
    }
    host_.state.runtimes.emplace();
    host_.state.runner.reset();
    host_.state.sessionPersist.reset();
  }
  Trace("closeThreadRuntimesForShutdown");
  closeThreadRuntimesForShutdown(taken);
  // The session's end goes out before the process does (at most 2 s).
  std::shared_ptr<DesktopTelemetryConsumer> consumer;
  {
    std::shared_lock lock(host_.state.mu);
    consumer = telemetryConsumer;
  }
  if (consumer) {
    Trace("closeTelemetryConsumer");
    consumer->Close(telemetryCloseLimit);
  }
  workflows.JoinCronScheduler();
  return base::Ok();
}

void AppLifecycle::closeThreadRuntimesForShutdown(
    const std::vector<std::shared_ptr<threadRuntime>>& list) {
  if (list.empty()) return;
  // Each runtime closes on a task of its own; the tasks own what they touch
  // (the runtime and the shared count), so a task still closing after the
  // limit is let go while the process ends.
  struct Group {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto group = std::make_shared<Group>();
  for (const auto& rt : list) {
    if (!rt) continue;
    {
      std::lock_guard lock(group->mu);
      ++group->left;
    }
    std::thread([group, rt] {
      CloseRuntimeParts(rt);
      std::lock_guard lock(group->mu);
      if (--group->left == 0) group->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(group->mu);
  if (!group->cv.wait_for(lock, shutdownCloseLimit, [&] { return group->left == 0; })) {
    lock.unlock();
    host_.window.Log(
        "warn", fmt::format("[desktop-ui] shutdown: timed out closing {} runtime(s)", list.size()));
  }
}

void AppLifecycle::quitApplication() {
  host_.window.MarkQuitting();
  std::shared_ptr<shell::Shell> sh = host_.window.Shell();
  if (sh) sh->InvokeSync([sh] { sh->Quit(); });
}

void AppLifecycle::registerRealtimeTranscriptionHooks() {
  Trace("registerRealtimeTranscriptionHooks");
  host_.voice().RegisterHooks();
}

void AppLifecycle::closeSafariAutomationForShutdown() {
  Trace("closeSafariAutomationForShutdown");
  if (auto r = host_.safari().CloseForShutdown(); !r) {
    host_.window.Log("warn", fmt::format("[desktop-ui] safari automation shutdown failed: {}",
                                         r.error().Message()));
  }
}

}  // namespace vorlan::desktop::app
