// Neighbours of the application's life whose own Parts come later. Each
// does the least its caller needs (and reports itself to lifecycleTrace, so
// the start-up and shut-down order can be checked): no workflow folders to
// make yet, no mobile link, no update checks, no geometry to save, no
// quick-prompt shortcut, no voice session, no thread store.
#include "desktop/app/app.h"

namespace vorlan::desktop::app {

base::Result<void> App::OrchEnsureDirectories() {
  trace("OrchEnsureDirectories:stub");
  return base::Ok();
}

void App::startOnTheGoListener() { trace("startOnTheGoListener"); }

void App::stopOnTheGoListenerWithWait(bool) { trace("stopOnTheGoListener"); }

void App::stopAllEnvironmentBuildLogs() { trace("stopAllEnvironmentBuildLogs"); }

void App::closeSafariAutomationForShutdown() { trace("closeSafariAutomationForShutdown"); }

void App::runStartupUpdateCheck() { trace("runStartupUpdateCheck"); }

void App::startPeriodicUpdateCheck() { trace("startPeriodicUpdateCheck"); }

void App::stopPeriodicUpdateCheck() { trace("stopPeriodicUpdateCheck"); }

void App::startMainWindowStateTracking() { trace("startMainWindowStateTracking"); }

void App::flushMainWindowState() { trace("flushMainWindowState"); }

void App::stopMainWindowStateTracking() { trace("stopMainWindowStateTracking"); }

base::Result<void> App::reloadQuickPromptHotkey() {
  trace("reloadQuickPromptHotkey");
  return base::Ok();
}

void App::registerRealtimeTranscriptionHooks() { trace("registerRealtimeTranscriptionHooks"); }

void App::registerFileDropHooks() { trace("registerFileDropHooks"); }

void App::StopRealtimeTranscription() { trace("StopRealtimeTranscription"); }

void App::SetAppActive(bool active) {
  trace("SetAppActive");
  std::lock_guard lock(attentionMu);
  appIsActive = active;
}

void App::AttachAttentionServices(std::shared_ptr<shell::DockBadgeService> dock,
                                  std::shared_ptr<shell::NotificationService> notifications) {
  trace("AttachAttentionServices");
  std::lock_guard lock(attentionMu);
  dockService = std::move(dock);
  notificationService = std::move(notifications);
}

void App::NotifySystemThemeChanged() { trace("NotifySystemThemeChanged"); }

void App::publishOnTheGoRuntimeEvent(const std::shared_ptr<threadRuntime>&, const bridge::StreamEvent&) {}

void App::handleAttentionEvent(const bridge::StreamEvent&) {}

void App::handleAttentionRunFinished(const std::string&, const std::string&) {}

std::vector<DesktopModelOption> App::GetAvailableModels() { return {}; }

}  // namespace vorlan::desktop::app
