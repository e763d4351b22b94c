// What each part of the application object asks of it: the hosts the parts
// are built with. Each host's functions call back into this object's own
// emitters, log, tasks and state; none is called while a part's lock is
// held.
#include <mutex>
#include <shared_mutex>

#include "base/gostr.h"
#include "config/config.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/runtime/lifecycle.h"

namespace vorlan::desktop::app {
namespace {

// The browser launcher the parts are given: the application's seam when it
// is set, else the system's.
std::function<base::Result<void>(const std::string&)> browserLauncher(App& app) {
  return [&app](const std::string& url) { return app.openBrowser ? app.openBrowser(url) : openURLInBrowser(url); };
}

}  // namespace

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

std::string App::activeWorkspacePath() {
  std::shared_lock lock(stateMu);
  for (const auto& w : workspaces) {
    if (w.ID == activeWorkspaceID) return w.Path;
  }
  return "";
}

LSPPageHost App::lspPageHost() {
  LSPPageHost host;
  host.activeRunner = [this]() -> std::shared_ptr<desktopRunner> {
    std::shared_lock lock(stateMu);
    if (!runtimes) return nullptr;
    auto it = runtimes->find(activeThreadID);
    return it != runtimes->end() && it->second ? it->second->runner : nullptr;
  };
  host.activeWorkspacePath = [this] { return activeWorkspacePath(); };
  return host;
}

MCPPageHost App::mcpPageHost() {
  MCPPageHost host;
  host.runners = [this] {
    std::vector<std::shared_ptr<desktopRunner>> out;
    std::shared_lock lock(stateMu);
    if (!runtimes) return out;
    for (const auto& [id, rt] : *runtimes) {
      if (rt && rt->runner) out.push_back(rt->runner);
    }
    return out;
  };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { emitEvent(name, payload); };
  host.openBrowser = browserLauncher(*this);
  return host;
}

SkillsPageHost App::skillsPageHost() {
  SkillsPageHost host;
  host.ensureStateLoaded = [this] { return ensureStateLoaded(); };
  host.skillsFolder = [this] { return skillsCWD(); };
  host.activeWorkspacePath = [this] { return activeWorkspacePath(); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { emitEvent(name, payload); };
  host.go = [this](std::function<void()> fn) { tasks.Go(std::move(fn)); };
  host.stopping = [this]() -> const base::Context& { return tasks.Stopping(); };
  host.inferenceBaseURL = [](const config::Config* cfg) { return desktopInferenceBaseURL(cfg); };
  return host;
}

TextPredictionHost App::textPredictionHost() {
  TextPredictionHost host;
  host.config = [this] { return freshAgentConfig(); };
  host.signIn = [this](std::shared_ptr<config::Config> cfg) {
    ResolvedAuth auth = signIn_->Resolve(std::move(cfg), true);
    return std::pair{std::move(auth.status), std::move(auth.token)};
  };
  host.run = [this](const std::string& thread_id) {
    std::shared_lock lock(stateMu);
    std::shared_ptr<threadRuntime> rt;
    if (runtimes) {
      auto find = [&](const std::string& id) -> std::shared_ptr<threadRuntime> {
        if (id.empty()) return nullptr;
        auto it = runtimes->find(id);
        return it == runtimes->end() ? nullptr : it->second;
      };
      rt = find(thread_id);
      if (!rt) rt = find(base::TrimSpace(activeThreadID));
    }
    return TextPredictionHost::Run{rt ? std::string(rt->profile.Mode) : std::string(mode),
                                   rt ? rt->runner : nullptr};
  };
  host.telemetry = [this] {
    std::shared_lock lock(stateMu);
    return telemetryConsumer;
  };
  host.inferenceBaseURL = [](const config::Config* cfg) { return desktopInferenceBaseURL(cfg); };
  return host;
}

SignInHost App::signInHost() {
  SignInHost host;
  host.log = [this](std::string_view level, const std::string& message) { logWithLevel(level, message); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { emitEvent(name, payload); };
  host.callResult = [this](const std::string& op, const base::OrderedJson& result, const base::Error* err) {
    emitCallResult(op, result, err);
  };
  host.go = [this](std::function<void()> fn) { tasks.Go(std::move(fn)); };
  host.sleep = [this](base::Duration d) { return tasks.Sleep(d); };
  host.openBrowser = browserLauncher(*this);
  return host;
}

BrowserViewHost App::browserViewHost() {
  BrowserViewHost host;
  host.ui = [this] {
    std::shared_lock lock(stateMu);
    return std::pair{shellApp, mainWindow};
  };
  host.go = [this](std::function<void()> fn) { tasks.Go(std::move(fn)); };
  return host;
}

DetachedWindowsHost App::detachedWindowsHost() {
  DetachedWindowsHost host;
  host.log = [this](std::string_view level, const std::string& message) { logWithLevel(level, message); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { emitEvent(name, payload); };
  host.shell = [this] {
    std::shared_lock lock(stateMu);
    return shellApp;
  };
  host.threadTitle = [this](const std::string& id) {
    // The newest threads of every workspace.
    constexpr int kDetachedThreadLookup = 200;
    if (auto rows = listThreadsInner("__all__", kDetachedThreadLookup, 0); rows) {
      for (const auto& row : *rows) {
        if (row.SessionID != id) continue;
        return base::TrimSpace(row.Title).empty() ? std::string() : row.Title;
      }
    }
    return std::string();
  };
  host.themeMode = [this] { return currentThemeMode(); };
  host.focusMainWindow = [this] { windowGeometry_->ShowAndFocus(); };
  return host;
}

}  // namespace vorlan::desktop::app
