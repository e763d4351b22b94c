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
  host.log = [this](std::string_view level, const std::string& message) { window_.Log(level, message); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { window_.EmitEvent(name, payload); };
  host.focusMainWindow = [this] { windowGeometry_->ShowAndFocus(); };
  host.go = [this](std::function<void()> fn) { tasks.Go(std::move(fn)); };
  return host;
}

FileDropHost App::fileDropHost() {
  FileDropHost host;
  host.trace = [this](std::string_view step) { trace(step); };
  host.log = [this](std::string_view level, const std::string& message) { window_.Log(level, message); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { window_.EmitEvent(name, payload); };
  host.ensureStateLoaded = [this] { return desktopState.ensureLoaded(); };
  host.activeFolder = [this] {
    std::shared_lock lock(desktopState.mu);
    std::string folder;
    for (const auto& w : desktopState.workspaces) {
      if (w.ID == desktopState.activeWorkspaceID) folder = base::TrimSpace(w.Path);
    }
    return folder.empty() ? base::TrimSpace(desktopState.root) : folder;
  };
  host.activeThreadAllowedFolders = [this] {
    std::shared_ptr<context::AppContext> thread_ctx;
    {
      std::shared_lock lock(desktopState.mu);
      if (desktopState.runtimes) {
        if (auto f = desktopState.runtimes->find(desktopState.activeThreadID); f != desktopState.runtimes->end() && f->second) {
          thread_ctx = f->second->appContext;
        }
      }
    }
    return thread_ctx ? thread_ctx->SessionAllowedFolders() : std::vector<std::string>();
  };
  host.shell = [this] { return window_.Shell(); };
  host.mainWindow = [this] { return window_.MainWindow(); };
  return host;
}

WindowOutletsHost App::windowHost() {
  return WindowOutletsHost{
      .state = desktopState,
      .openBrowser = [this](const std::string& url) { return openBrowser ? openBrowser(url) : openURLInBrowser(url); },
      .splitPaneLog =
          [this](const std::string& line) {
            if (splitPaneLog) splitPaneLog(line);
            else splitPaneLogLine(line);
          },
  };
}

MainWindowGeometryHost App::windowGeometryHost() {
  MainWindowGeometryHost host;
  host.trace = [this](std::string_view step) { trace(step); };
  host.log = [this](std::string_view level, const std::string& message) { window_.Log(level, message); };
  host.ensureStateLoaded = [this] { return desktopState.ensureLoaded(); };
  host.hasMainWindow = [this] { return window_.MainWindow() != nullptr; };
  host.quitting = [this] { return window_.IsQuitting(); };
  host.saved = [this] {
    std::shared_lock lock(desktopState.mu);
    return desktopState.settings.MainWindowState;
  };
  host.update = [this](const std::function<bool(DesktopMainWindowState&)>& change) -> base::Result<void> {
    std::unique_lock lock(desktopState.mu);
    if (!change(desktopState.settings.MainWindowState)) return base::Ok();
    return desktopState.saveSettingsLocked();
  };
  return host;
}

SettingsPageHost App::settingsHost() {
  return SettingsPageHost{
      .state = desktopState,
      .outlets = outlets(),
      .configFactory = [this]() -> std::shared_ptr<config::Config> {
        return configFactory ? configFactory() : nullptr;
      },
      .inferenceBaseURL = [](const config::Config* cfg) { return desktopInferenceBaseURL(cfg); },
      .setPhoneLinkListening =
          [this](bool on) {
            if (on) {
              onTheGo_->StartListener();
            } else {
              onTheGo_->StopListener();
            }
          },
      .reloadQuickPromptHotkey = [this] { return reloadQuickPromptHotkey(); },
      .openDirectoryDialog = [this](const std::string& title,
                                    const std::string& start) { return window_.OpenDirectoryDialog(title, start); },
  };
}

WindowThemeModeHost App::themeHost() {
  return WindowThemeModeHost{
      .state = desktopState,
      .outlets = outlets(),
      .trace = [this](std::string_view step) { trace(step); },
      .systemIsDark =
          [this] {
            std::shared_ptr<shell::Shell> sh = window_.Shell();
            return sh && sh->IsDarkMode();
          },
  };
}

std::string App::activeWorkspacePath() {
  std::shared_lock lock(desktopState.mu);
  for (const auto& w : desktopState.workspaces) {
    if (w.ID == desktopState.activeWorkspaceID) return w.Path;
  }
  return "";
}

LSPPageHost App::lspPageHost() {
  LSPPageHost host;
  host.activeRunner = [this]() -> std::shared_ptr<desktopRunner> {
    std::shared_lock lock(desktopState.mu);
    if (!desktopState.runtimes) return nullptr;
    auto it = desktopState.runtimes->find(desktopState.activeThreadID);
    return it != desktopState.runtimes->end() && it->second ? it->second->runner : nullptr;
  };
  host.activeWorkspacePath = [this] { return activeWorkspacePath(); };
  return host;
}

MCPPageHost App::mcpPageHost() {
  MCPPageHost host;
  host.runners = [this] {
    std::vector<std::shared_ptr<desktopRunner>> out;
    std::shared_lock lock(desktopState.mu);
    if (!desktopState.runtimes) return out;
    for (const auto& [id, rt] : *desktopState.runtimes) {
      if (rt && rt->runner) out.push_back(rt->runner);
    }
    return out;
  };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { window_.EmitEvent(name, payload); };
  host.openBrowser = browserLauncher(*this);
  return host;
}

SkillsPageHost App::skillsPageHost() {
  SkillsPageHost host;
  host.ensureStateLoaded = [this] { return desktopState.ensureLoaded(); };
  host.skillsFolder = [this] { return Workspaces().skillsCWD(); };
  host.activeWorkspacePath = [this] { return activeWorkspacePath(); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { window_.EmitEvent(name, payload); };
  host.go = [this](std::function<void()> fn) { tasks.Go(std::move(fn)); };
  host.stopping = [this]() -> const base::Context& { return tasks.Stopping(); };
  host.inferenceBaseURL = [](const config::Config* cfg) { return desktopInferenceBaseURL(cfg); };
  return host;
}

TextPredictionHost App::textPredictionHost() {
  TextPredictionHost host;
  host.config = [this] { return settings_.freshAgentConfig(); };
  host.signIn = [this](std::shared_ptr<config::Config> cfg) {
    ResolvedAuth auth = signIn_->Resolve(std::move(cfg), true);
    return std::pair{std::move(auth.status), std::move(auth.token)};
  };
  host.run = [this](const std::string& thread_id) {
    std::shared_lock lock(desktopState.mu);
    std::shared_ptr<threadRuntime> rt;
    if (desktopState.runtimes) {
      auto find = [&](const std::string& id) -> std::shared_ptr<threadRuntime> {
        if (id.empty()) return nullptr;
        auto it = desktopState.runtimes->find(id);
        return it == desktopState.runtimes->end() ? nullptr : it->second;
      };
      rt = find(thread_id);
      if (!rt) rt = find(base::TrimSpace(desktopState.activeThreadID));
    }
    return TextPredictionHost::Run{rt ? std::string(rt->profile.Mode) : std::string(desktopState.mode),
                                   rt ? rt->runner : nullptr};
  };
  host.telemetry = [this] {
    std::shared_lock lock(desktopState.mu);
    return telemetryConsumer;
  };
  host.inferenceBaseURL = [](const config::Config* cfg) { return desktopInferenceBaseURL(cfg); };
  return host;
}

SignInHost App::signInHost() {
  SignInHost host;
  host.log = [this](std::string_view level, const std::string& message) { window_.Log(level, message); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { window_.EmitEvent(name, payload); };
  host.callResult = [this](const std::string& op, const base::OrderedJson& result, const base::Error* err) {
    window_.EmitCallResult(op, result, err);
  };
  host.go = [this](std::function<void()> fn) { tasks.Go(std::move(fn)); };
  host.sleep = [this](base::Duration d) { return tasks.Sleep(d); };
  host.openBrowser = browserLauncher(*this);
  return host;
}

BrowserViewHost App::browserViewHost() {
  BrowserViewHost host;
  host.ui = [this] { return window_.ShellAndMainWindow(); };
  host.go = [this](std::function<void()> fn) { tasks.Go(std::move(fn)); };
  return host;
}

DetachedWindowsHost App::detachedWindowsHost() {
  DetachedWindowsHost host;
  host.log = [this](std::string_view level, const std::string& message) { window_.Log(level, message); };
  host.emit = [this](const std::string& name, const base::OrderedJson& payload) { window_.EmitEvent(name, payload); };
  host.shell = [this] { return window_.Shell(); };
  host.threadTitle = [this](const std::string& id) {
    // The newest threads of every workspace.
    constexpr int kDetachedThreadLookup = 200;
    if (auto rows = Threads().listThreadsInner("__all__", kDetachedThreadLookup, 0); rows) {
      for (const auto& row : *rows) {
        if (row.SessionID != id) continue;
        return base::TrimSpace(row.Title).empty() ? std::string() : row.Title;
      }
    }
    return std::string();
  };
  host.themeMode = [this] { return theme_.currentThemeMode(); };
  host.focusMainWindow = [this] { windowGeometry_->ShowAndFocus(); };
  return host;
}

}  // namespace vorlan::desktop::app
