// Neighbours of the application's life whose own Parts come later. Each
// does the least its caller needs (and reports itself to lifecycleTrace, so
// the start-up and shut-down order can be checked): no workflow folders to
// make yet, no mobile link, no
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

base::Result<void> App::reloadQuickPromptHotkey() {
  trace("reloadQuickPromptHotkey");
  return base::Ok();
}

void App::registerRealtimeTranscriptionHooks() { trace("registerRealtimeTranscriptionHooks"); }

void App::registerFileDropHooks() { trace("registerFileDropHooks"); }

void App::StopRealtimeTranscription() { trace("StopRealtimeTranscription"); }

void App::NotifySystemThemeChanged() { trace("NotifySystemThemeChanged"); }

void App::publishOnTheGoRuntimeEvent(const std::shared_ptr<threadRuntime>&, const bridge::StreamEvent&) {}

std::vector<DesktopModelOption> App::GetAvailableModels() { return {}; }

}  // namespace vorlan::desktop::app
