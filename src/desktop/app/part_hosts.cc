// What each part of the application object asks of it: the hosts the parts
// are built with. Each host's functions call back into this object's own
// emitters, log, tasks and state; none is called while a part's lock is
// held.
#include <mutex>
#include <shared_mutex>

#include "base/gostr.h"
#include "context/context.h"
#include "desktop/app/app.h"

namespace vorlan::desktop::app {

AttentionHost App::attentionHost() {
  AttentionHost host;
  host.trace = [this](std::string_view step) { trace(step); };
  host.log = [this](std::string_view level, const std::string& message) { logWithLevel(level, message); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { emitEvent(name, payload); };
  host.focusMainWindow = [this] { windowGeometry_->ShowAndFocus(); };
  host.go = [this](std::function<void()> fn) { tasks.Go(std::move(fn)); };
  return host;
}

FileDropHost App::fileDropHost() {
  FileDropHost host;
  host.trace = [this](std::string_view step) { trace(step); };
  host.log = [this](std::string_view level, const std::string& message) { logWithLevel(level, message); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { emitEvent(name, payload); };
  host.ensureStateLoaded = [this] { return ensureStateLoaded(); };
  host.activeFolder = [this] {
    std::shared_lock lock(stateMu);
    std::string folder;
    for (const auto& w : workspaces) {
      if (w.ID == activeWorkspaceID) folder = base::TrimSpace(w.Path);
    }
    return folder.empty() ? base::TrimSpace(root) : folder;
  };
  host.activeThreadAllowedFolders = [this] {
    std::shared_ptr<context::AppContext> thread_ctx;
    {
      std::shared_lock lock(stateMu);
      if (runtimes) {
        if (auto f = runtimes->find(activeThreadID); f != runtimes->end() && f->second) {
          thread_ctx = f->second->appContext;
        }
      }
    }
    return thread_ctx ? thread_ctx->SessionAllowedFolders() : std::vector<std::string>();
  };
  host.shell = [this] {
    std::shared_lock lock(stateMu);
    return shellApp;
  };
  host.mainWindow = [this] {
    std::shared_lock lock(stateMu);
    return mainWindow;
  };
  return host;
}

MainWindowGeometryHost App::windowGeometryHost() {
  MainWindowGeometryHost host;
  host.trace = [this](std::string_view step) { trace(step); };
  host.log = [this](std::string_view level, const std::string& message) { logWithLevel(level, message); };
  host.ensureStateLoaded = [this] { return ensureStateLoaded(); };
  host.hasMainWindow = [this] {
    std::shared_lock lock(stateMu);
    return mainWindow != nullptr;
  };
  host.quitting = [this] { return IsQuitting(); };
  host.saved = [this] {
    std::shared_lock lock(stateMu);
    return settings.MainWindowState;
  };
  host.update = [this](const std::function<bool(DesktopMainWindowState&)>& change) -> base::Result<void> {
    std::unique_lock lock(stateMu);
    if (!change(settings.MainWindowState)) return base::Ok();
    return saveSettingsLocked();
  };
  return host;
}

}  // namespace vorlan::desktop::app
