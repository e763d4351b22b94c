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

AppLifecycleHost AppWiring::lifecycleHost(App& app) {
  return AppLifecycleHost{
      .state = app.desktopState,
      .window = app.window_,
      .geometry = [&app]() -> MainWindowGeometry& { return *app.windowGeometry_; },
      .detached = [&app]() -> DetachedWindows& { return *app.detachedWindows_; },
      .safari = [&app]() -> safari::Operations& { return *app.safariOps_; },
      .updates = [&app]() -> updates::Updater& { return *app.updater_; },
      .voice = [&app]() -> voice::Voice& { return *app.voiceInput_; },
      .onTheGo = [&app]() -> OnTheGoLink& { return *app.onTheGo_; },
      .workflows = [&app]() -> Orchestration& { return *app.orchestration_; },
      .environments = [&app]() -> CloudEnvironments& { return *app.cloudEnvironments_; },
  };
}

AttentionHost AppWiring::attentionHost(App& app) {
  AttentionHost host;
  host.trace = [&app](std::string_view step) { app.lifecycle_.Trace(step); };
  host.log = [&app](std::string_view level, const std::string& message) {
    app.window_.Log(level, message);
  };
  host.emit = [&app](const std::string& name, const base::OrderedJson& payload) {
    app.window_.EmitEvent(name, payload);
  };
  host.focusMainWindow = [&app] { app.windowGeometry_->ShowAndFocus(); };
  host.go = [&app](std::function<void()> fn) { app.tasks.Go(std::move(fn)); };
  return host;
}

FileDropHost AppWiring::fileDropHost(App& app) {
  FileDropHost host;
  host.trace = [&app](std::string_view step) { app.lifecycle_.Trace(step); };
  host.log = [&app](std::string_view level, const std::string& message) {
    app.window_.Log(level, message);
  };
  host.emit = [&app](const std::string& name, const base::OrderedJson& payload) {
    app.window_.EmitEvent(name, payload);
  };
  host.ensureStateLoaded = [&app] { return app.desktopState.ensureLoaded(); };
  host.activeFolder = [&app] {
    std::shared_lock lock(app.desktopState.mu);
    std::string folder;
    for (const auto& w : app.desktopState.workspaces) {
      if (w.ID == app.desktopState.activeWorkspaceID) folder = base::TrimSpace(w.Path);
    }
    return folder.empty() ? base::TrimSpace(app.desktopState.root) : folder;
  };
  host.activeThreadAllowedFolders = [&app] {
    std::shared_ptr<context::AppContext> thread_ctx;
    {
      std::shared_lock lock(app.desktopState.mu);
      if (app.desktopState.runtimes) {
        if (auto f = app.desktopState.runtimes->find(app.desktopState.activeThreadID);
            f != app.desktopState.runtimes->end() && f->second) {
          thread_ctx = f->second->appContext;
        }
      }
    }
    return thread_ctx ? thread_ctx->SessionAllowedFolders() : std::vector<std::string>();
  };
  host.shell = [&app] { return app.window_.Shell(); };
  host.mainWindow = [&app] { return app.window_.MainWindow(); };
  return host;
}

WindowOutletsHost AppWiring::windowHost(App& app) {
  return WindowOutletsHost{
      .state = app.desktopState,
      .openBrowser =
          [&app](const std::string& url) {
            return app.openBrowser ? app.openBrowser(url) : openURLInBrowser(url);
          },
      .splitPaneLog =
          [&app](const std::string& line) {
            if (app.splitPaneLog)
              app.splitPaneLog(line);
            else
              splitPaneLogLine(line);
          },
  };
}

MainWindowGeometryHost AppWiring::windowGeometryHost(App& app) {
  MainWindowGeometryHost host;
  host.trace = [&app](std::string_view step) { app.lifecycle_.Trace(step); };
  host.log = [&app](std::string_view level, const std::string& message) {
    app.window_.Log(level, message);
  };
  host.ensureStateLoaded = [&app] { return app.desktopState.ensureLoaded(); };
  host.hasMainWindow = [&app] { return app.window_.MainWindow() != nullptr; };
  host.quitting = [&app] { return app.window_.IsQuitting(); };
  host.saved = [&app] {
    std::shared_lock lock(app.desktopState.mu);
    return app.desktopState.settings.MainWindowState;
  };
  host.update =
      [&app](const std::function<bool(DesktopMainWindowState&)>& change) -> base::Result<void> {
    std::unique_lock lock(app.desktopState.mu);
    if (!change(app.desktopState.settings.MainWindowState)) return base::Ok();
    return app.desktopState.saveSettingsLocked();
  };
  return host;
}

SettingsPageHost AppWiring::settingsHost(App& app) {
  return SettingsPageHost{
      .state = app.desktopState,
      .outlets = outlets(app),
      .configFactory = [&app]() -> std::shared_ptr<config::Config> {
        return app.configFactory ? app.configFactory() : nullptr;
      },
      .inferenceBaseURL = [](const config::Config* cfg) { return desktopInferenceBaseURL(cfg); },
      .setPhoneLinkListening =
          [&app](bool on) {
            if (on) {
              app.onTheGo_->StartListener();
            } else {
              app.onTheGo_->StopListener();
            }
          },
      .reloadQuickPromptHotkey = [&app] { return app.lifecycle_.reloadQuickPromptHotkey(); },
      .openDirectoryDialog =
          [&app](const std::string& title, const std::string& start) {
            return app.window_.OpenDirectoryDialog(title, start);
          },
  };
}

WindowThemeModeHost AppWiring::themeHost(App& app) {
  return WindowThemeModeHost{
      .state = app.desktopState,
      .outlets = outlets(app),
      .trace = [&app](std::string_view step) { app.lifecycle_.Trace(step); },
      .systemIsDark =
          [&app] {
            std::shared_ptr<shell::Shell> sh = app.window_.Shell();
            return sh && sh->IsDarkMode();
          },
  };
}

std::string AppWiring::activeWorkspacePath(App& app) {
  std::shared_lock lock(app.desktopState.mu);
  for (const auto& w : app.desktopState.workspaces) {
    if (w.ID == app.desktopState.activeWorkspaceID) return w.Path;
  }
  return "";
}

LSPPageHost AppWiring::lspPageHost(App& app) {
  LSPPageHost host;
  host.activeRunner = [&app]() -> std::shared_ptr<desktopRunner> {
    std::shared_lock lock(app.desktopState.mu);
    if (!app.desktopState.runtimes) return nullptr;
    auto it = app.desktopState.runtimes->find(app.desktopState.activeThreadID);
    return it != app.desktopState.runtimes->end() && it->second ? it->second->runner : nullptr;
  };
  host.activeWorkspacePath = [&app] { return activeWorkspacePath(app); };
  return host;
}

MCPPageHost AppWiring::mcpPageHost(App& app) {
  MCPPageHost host;
  host.runners = [&app] {
    std::vector<std::shared_ptr<desktopRunner>> out;
    std::shared_lock lock(app.desktopState.mu);
    if (!app.desktopState.runtimes) return out;
    for (const auto& [id, rt] : *app.desktopState.runtimes) {
      if (rt && rt->runner) out.push_back(rt->runner);
    }
    return out;
  };
  host.emit = [&app](const std::string& name, const base::OrderedJson& payload) {
    app.window_.EmitEvent(name, payload);
  };
  host.openBrowser = browserLauncher(app);
  return host;
}

SkillsPageHost AppWiring::skillsPageHost(App& app) {
  SkillsPageHost host;
  host.ensureStateLoaded = [&app] { return app.desktopState.ensureLoaded(); };
  host.skillsFolder = [&app] { return app.Workspaces().skillsCWD(); };
  host.activeWorkspacePath = [&app] { return activeWorkspacePath(app); };
  host.emit = [&app](const std::string& name, const base::OrderedJson& payload) {
    app.window_.EmitEvent(name, payload);
  };
  host.go = [&app](std::function<void()> fn) { app.tasks.Go(std::move(fn)); };
  host.stopping = [&app]() -> const base::Context& { return app.tasks.Stopping(); };
  host.inferenceBaseURL = [](const config::Config* cfg) { return desktopInferenceBaseURL(cfg); };
  return host;
}

TextPredictionHost AppWiring::textPredictionHost(App& app) {
  TextPredictionHost host;
  host.config = [&app] { return app.settings_.freshAgentConfig(); };
  host.signIn = [&app](std::shared_ptr<config::Config> cfg) {
    ResolvedAuth auth = app.signIn_->Resolve(std::move(cfg), true);
    return std::pair{std::move(auth.status), std::move(auth.token)};
  };
  host.run = [&app](const std::string& thread_id) {
    std::shared_lock lock(app.desktopState.mu);
    std::shared_ptr<threadRuntime> rt;
    if (app.desktopState.runtimes) {
      auto find = [&](const std::string& id) -> std::shared_ptr<threadRuntime> {
        if (id.empty()) return nullptr;
        auto it = app.desktopState.runtimes->find(id);
        return it == app.desktopState.runtimes->end() ? nullptr : it->second;
      };
      rt = find(thread_id);
      if (!rt) rt = find(base::TrimSpace(app.desktopState.activeThreadID));
    }
    return TextPredictionHost::Run{
        rt ? std::string(rt->profile.Mode) : std::string(app.desktopState.mode),
        rt ? rt->runner : nullptr};
  };
  host.telemetry = [&app] {
    std::shared_lock lock(app.desktopState.mu);
    return app.lifecycle_.telemetryConsumer;
  };
  host.inferenceBaseURL = [](const config::Config* cfg) { return desktopInferenceBaseURL(cfg); };
  return host;
}

SignInHost AppWiring::signInHost(App& app) {
  SignInHost host;
  host.log = [&app](std::string_view level, const std::string& message) {
    app.window_.Log(level, message);
  };
  host.emit = [&app](const std::string& name, const base::OrderedJson& payload) {
    app.window_.EmitEvent(name, payload);
  };
  host.callResult = [&app](const std::string& op, const base::OrderedJson& result,
                           const base::Error* err) { app.window_.EmitCallResult(op, result, err); };
  host.go = [&app](std::function<void()> fn) { app.tasks.Go(std::move(fn)); };
  host.sleep = [&app](base::Duration d) { return app.tasks.Sleep(d); };
  host.openBrowser = browserLauncher(app);
  return host;
}

BrowserViewHost AppWiring::browserViewHost(App& app) {
  BrowserViewHost host;
  host.ui = [&app] { return app.window_.ShellAndMainWindow(); };
  host.go = [&app](std::function<void()> fn) { app.tasks.Go(std::move(fn)); };
  return host;
}

DetachedWindowsHost AppWiring::detachedWindowsHost(App& app) {
  DetachedWindowsHost host;
  host.log = [&app](std::string_view level, const std::string& message) {
    app.window_.Log(level, message);
  };
  host.emit = [&app](const std::string& name, const base::OrderedJson& payload) {
    app.window_.EmitEvent(name, payload);
  };
  host.shell = [&app] { return app.window_.Shell(); };
  host.threadTitle = [&app](const std::string& id) {
    // The newest threads of every workspace.
    constexpr int kDetachedThreadLookup = 200;
    if (auto rows = app.Threads().listThreadsInner("__all__", kDetachedThreadLookup, 0); rows) {
      for (const auto& row : *rows) {
        if (row.SessionID != id) continue;
        return base::TrimSpace(row.Title).empty() ? std::string() : row.Title;
      }
    }
    return std::string();
  };
  host.themeMode = [&app] { return app.theme_.currentThemeMode(); };
  host.focusMainWindow = [&app] { app.windowGeometry_->ShowAndFocus(); };
  return host;
}

}  // namespace vorlan::desktop::app
