// The desktop application object. Every local API route and bound operation
// is a method of App. Its fields are grouped by the lock that guards them;
// stateMu (a reader-writer lock) guards the desktop state and the mirror of
// the active thread's run. Methods whose names end in Locked expect the
// caller to hold stateMu (for writing when they change anything).
//
// Thread safety: every public method may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/app/records.h"
#include "desktop/app/runner.h"
#include "desktop/bridge/mode.h"
#include "desktop/shell/shell.h"

namespace vorlan::context {
class AppContext;
}
namespace vorlan::checkpoint {
class Manager;
}
namespace vorlan::telemetry::sessionpersist {
class Engine;
}

namespace vorlan::desktop::app {

// The run settings of one thread; also the application's default profile.
struct threadProfile {
  bridge::Mode Mode;
  std::string Model;  // "orch:<id>" names an orchestration agent
  std::string OrchestrationAgentID;
  std::string OrchestrationAgentName;
  std::string ReasoningEffort;
  std::string SystemPromptID;
  std::string ExperienceMode;
  DesktopLaunchConfig LaunchConfig;
  int MaxTurns = 0;
  int MaxContextTokens = 0;
  std::string SystemPromptOverride;
  // Tool guard installed in the agent: (tool name, arguments) -> allowed,
  // reason. Absent when not set.
  std::function<std::pair<bool, std::string>(const std::string&, const base::Json&)> BeforeToolExec;
};

// The reasoning presentation state of a thread's current run; filled in by
// the reasoning presentation code.
struct desktopReasoningState {};

// One thread's live run. A runtime whose runner is absent counts as none.
struct threadRuntime {
  std::string threadID;
  std::string workspaceID;
  std::string workspacePath;
  std::string workspaceRoot;
  std::string launchRuntimeID;
  std::shared_ptr<context::AppContext> appContext;
  std::shared_ptr<desktopRunner> runner;
  std::shared_ptr<telemetry::sessionpersist::Engine> sessionPersist;
  std::shared_ptr<checkpoint::Manager> checkpointMgr;
  threadProfile profile;
  std::string terminalStream;
  desktopReasoningState reasoningState;
  std::function<base::Result<void>()> cleanup;
  std::mutex streamMu;  // guards streaming
  bool streaming = false;
};

class App;
using AppOption = std::function<void(App&)>;

// The option that stores the trimmed model in startupModel.
AppOption WithStartupModel(std::string model);

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Under stateMu (write) keeps the shell and its main window. From then on
  // events reach the front end.
  void AttachWindowRuntime(std::shared_ptr<shell::Shell> shell, std::shared_ptr<shell::Window> main_window);

  void MarkQuitting();
  bool IsQuitting();

  // Loads settings.json and workspaces.json once per process (see
  // state_load.cc); every call until one succeeds tries again.
  base::Result<void> ensureStateLoaded();

  // ---- callers hold stateMu ----
  void applyStartupModelOverrideLocked();
  bool hasWorkspaceLocked(std::string_view id) const;
  base::Result<void> saveWorkspaceStateLocked();
  base::Result<void> saveSettingsLocked();
  threadProfile defaultProfileLocked() const;
  void syncActiveRuntimeLocked();

  // The clock used for creation and last-use times (Unix seconds).
  std::function<int64_t()> nowUnix;

  // ---- Local API envelope and window events (envelope.cc) ----
  // Emits one window event; skipped for a blank name, before the shell is
  // attached and once quitting.
  void emitEvent(const std::string& name, const base::Json& payload);
  // "shell:call-result" {"call_id", "result", "error" only on failure}.
  void emitCallResult(const std::string& op, const base::Json& result, const base::Error* err);
  // "warn" and "error" (exactly) log at those levels, anything else at
  // info; without a shell the line goes to standard error.
  void logWithLevel(std::string_view level, const std::string& message);
  void LogFromFrontend(std::string_view level, std::string_view message);
  std::string currentThemeMode();
  std::pair<shell::WindowTheme, std::string> StartupWindowThemes();
  base::Result<std::string> openDirectoryDialog(const std::string& title, const std::string& start_folder);

  // ---- Window shell: shellApp and mainWindow are written once by
  // AttachWindowRuntime under stateMu; readers (the emitters and the logger
  // included) copy them under stateMu held for reading. ----
  std::shared_ptr<const base::Context> ctx;
  std::shared_ptr<shell::Shell> shellApp;
  std::shared_ptr<shell::Window> mainWindow;

  // ---- Main-window geometry: guarded by mainWindowStateMu ----
  std::mutex mainWindowStateMu;
  std::vector<std::function<void()>> mainWindowStateUnsubscribers;

  // ---- Active run mirror and desktop state: guarded by stateMu ----
  mutable std::shared_mutex stateMu;
  std::shared_ptr<desktopRunner> runner;
  bridge::Mode mode;
  std::string root;
  std::string systemPromptID;
  std::string model;
  std::string startupModel;
  std::shared_ptr<telemetry::sessionpersist::Engine> sessionPersist;
  threadProfile lastProfile;
  bool stateLoaded = false;
  DesktopSettings settings;
  std::vector<WorkspaceEntry> workspaces;
  std::string activeWorkspaceID;
  std::string activeThreadID;
  DesktopLaunchConfig pendingLaunchConfig;
  bool threadSwitching = false;
  bool authLoginInProgress = false;
  bool quitting = false;
  std::optional<std::map<std::string, std::shared_ptr<threadRuntime>>> runtimes;
  std::map<std::string, std::string> textPredictionCandidates;
  std::map<std::string, std::string> textPredictionShown;

  // ---- Prompt sending: serialises sends that create a new thread ----
  std::mutex sendPromptMu;

  // ---- Updates, attention, voice, quick prompt, build logs, workflows and
  // the mobile link: each group has its own mutex; their fields arrive with
  // the code that uses them. ----
  std::mutex updateTickerMu;
  std::mutex stagedUpdateMu;
  std::mutex attentionMu;
  std::mutex voiceRealtimeMu;
  std::vector<std::function<void()>> voiceRealtimeHooks;  // guarded by voiceRealtimeMu
  std::mutex quickPromptMu;
  std::mutex environmentBuildLogMu;
  std::shared_mutex orchMu;
  std::mutex onTheGoMu;

  // The per-launch local API token (hex of 32 random bytes); never written,
  // logged or put in a URL. Set by NewApp.
  std::string apiToken;

 private:
  base::Result<void> loadStateLocked();
};

// Builds the application object: built-in settings, the options applied in
// order (absent ones skipped), an empty runtime table, a fresh API token.
std::unique_ptr<App> NewApp(const std::vector<AppOption>& options);

}  // namespace vorlan::desktop::app
