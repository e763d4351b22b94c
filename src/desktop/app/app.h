// The desktop application object. Every local API route and bound operation
// is a method of App. Its fields are grouped by the lock that guards them;
// stateMu (a reader-writer lock) guards the desktop state and the mirror of
// the active thread's run. Methods whose names end in Locked expect the
// caller to hold stateMu (for writing when they change anything).
//
// Thread safety: every public method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/app/attention.h"
#include "desktop/app/launch.h"
#include "desktop/app/reasoning.h"
#include "desktop/app/records.h"
#include "desktop/app/runner.h"
#include "desktop/app/timeline.h"
#include "desktop/app/updates.h"
#include "desktop/app/window_geometry.h"
#include "desktop/bridge/mode.h"
#include "desktop/shell/shell.h"

namespace vorlan::base {
class Ticker;
}
namespace vorlan::config {
class Config;
}
namespace vorlan::context {
class AppContext;
}
namespace vorlan::agent {
struct WindowSavePayload;
class Agent;
}
namespace vorlan::vorlanauth {
struct VorlanAuthTokens;
}
namespace vorlan::checkpoint {
class Manager;
}
namespace vorlan::telemetry::sessionpersist {
class Engine;
struct Metadata;
}

namespace vorlan::desktop::shell {
class DockBadgeService;
class NotificationService;
}  // namespace vorlan::desktop::shell

namespace vorlan::desktop::app {

struct toolCallRecord;
struct toolBlockSummaryStore;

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

// The fields of an orchestration agent's definition the desktop reads.
struct OrchAgentRuntime {
  std::string model;
  std::string reasoning_effort;
  int max_turns = 0;
  int max_context_tokens = 0;
  std::string system_prompt;
};
struct OrchAgentDefinition {
  std::string id;
  std::string name;
  OrchAgentRuntime runtime;
};

// The tool guard an agent's guardrails describe.
std::function<std::pair<bool, std::string>(const std::string&, const base::Json&)> orchBuildGuardrailsCallback(
    const OrchAgentDefinition& def);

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
  std::mutex streamMu;  // guards streaming and pendingStarts
  bool streaming = false;
  // Starts the relay task is to serve after the current run; negative when
  // it has already served runs whose start call has not arrived yet.
  int pendingStarts = 0;
};

// The payload of "agent:finished".
struct agentFinishedEvent {
  std::string ThreadID;
  std::string WorkspaceID;  // omitted when empty
  std::string Error;        // omitted when empty: the run ended normally
  base::OrderedJson ToJSON() const;
};

// A one-shot stop or done signal between a task and its owner: Close()
// fires it, Receive() waits for it.
using Signal = base::Channel<bool>;

// A detached thread window.
struct detachedWindowEntry {
  std::shared_ptr<shell::Window> window;
  std::string threadID;
  std::string sessionID;  // the thread's id: a thread's session id is its id
};

// The table of detached thread windows; mu guards windows.
struct WindowManager {
  std::shared_mutex mu;
  std::map<std::string, detachedWindowEntry> windows;  // by thread id
};

// Parts of the application object whose code comes later; held by handle.
class desktopTelemetryConsumer;
class mainWindowTracker;
struct stagedUpdateInfo;
class safariAutomationManager;
class realtimeTranscriptionSession;
class environmentBuildLogStream;

// Tasks of the application object that may outlive the call that started
// them (the sign-in's serving and time-out tasks, background refreshes,
// server shut-downs). Stop wakes every sleeper; the owner then joins them.
class appTasks {
 public:
  ~appTasks() { StopAndJoin(); }
  void Go(std::function<void()> fn);
  // Sleeps d; false when the group is stopping first.
  bool Sleep(base::Duration d);
  void StopAndJoin();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;    // guarded by mu_
  std::vector<Task> tasks_;  // guarded by mu_
};

class App;
using AppOption = std::function<void(App&)>;

// The option that stores the trimmed model in startupModel.
AppOption WithStartupModel(std::string model);

class App {
 public:
  App();
  // Fires the workflow scheduler's stop signal and waits for its task.
  ~App();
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

  // ---- Start-up, bootstrap, quitting and shut-down (app_lifecycle.cc) ----
  // The shell's start-up hook: login-shell environment, context, state,
  // workflow folders and scheduler, analytics, mobile link, update checks.
  // Every step logs and goes on; never fails.
  base::Result<void> ServiceStartup(const base::Context& ctx);
  // The shell's shut-down hook; runtimes get 3 s to close. Never fails.
  base::Result<void> ServiceShutdown();
  base::Result<AppState> Initialize();
  // Emits the call result "Bootstrap" on every way out.
  base::Result<DesktopBootstrap> Bootstrap();
  base::Result<DesktopBootstrap> buildBootstrap();
  // The run settings the window shows; emits the call result "State".
  AppState State();
  // MarkQuitting, then the shell application is destroyed on its UI thread.
  void quitApplication();
  // Closes runtimes that have left the table, each on a task of its own,
  // waiting at most 3 s for all of them.
  void closeThreadRuntimesForShutdown(const std::vector<std::shared_ptr<threadRuntime>>& list);

  // ---- Neighbours whose Parts come later (app_stubs.cc): each does the
  // least its caller needs and reports itself to lifecycleTrace. ----
  base::Result<void> OrchEnsureDirectories();
  void startOnTheGoListener();
  void stopOnTheGoListenerWithWait(bool wait);
  void stopAllEnvironmentBuildLogs();
  void closeSafariAutomationForShutdown();
  base::Result<void> reloadQuickPromptHotkey();
  void registerRealtimeTranscriptionHooks();
  void registerFileDropHooks();
  void StopRealtimeTranscription();
  void NotifySystemThemeChanged();
  // The mobile link of a run's events; does nothing yet.
  void publishOnTheGoRuntimeEvent(const std::shared_ptr<threadRuntime>& rt, const bridge::StreamEvent& ev);
  base::Result<std::vector<ThreadEntry>> ListThreads(const std::string& workspace_id, int limit, int offset);
  std::vector<DesktopModelOption> GetAvailableModels();
  // Test seam: told the name of each start-up, shut-down and stub step as
  // it runs. Set before the shell starts; read without a lock.
  std::function<void(std::string_view step)> lifecycleTrace;

  // Test seam: routes added to every table APIBridgeMiddleware builds, after
  // the application's own (one on the same path replaces it). Set before
  // the middleware is built.
  std::map<std::string, std::function<void(const shell::Request&, shell::Response&)>> testRoutes;

  // The clock used for creation and last-use times (Unix seconds).
  std::function<int64_t()> nowUnix;

  // ---- The browser view (browser_view.cc): the front end's eight
  // operations, each serialised by the process-wide manager's lock; without
  // a view all but InitBrowserView do nothing ("" where text is answered).
  // Never called on the UI thread. ----
  void InitBrowserView(int x, int y, int width, int height, const std::string& url);
  void SetBrowserViewBounds(int x, int y, int width, int height);
  void SetBrowserViewURL(const std::string& url);
  void ExecBrowserViewJS(const std::string& script);
  void BrowserViewGoBack();
  std::string GetBrowserViewURL();
  void DestroyBrowserView();
  std::string TakeBrowserViewSnapshot();
  // A browser view for the agent's bridge: the current one, or a new one
  // on about:blank in the main window.
  base::Result<void> ensureSafariViewReady();

  // ---- Local API envelope and window events (envelope.cc) ----
  // Emits one window event; skipped for a blank name, before the shell is
  // attached and once quitting.
  void emitEvent(const std::string& name, const base::OrderedJson& payload);
  // "shell:call-result" {"call_id", "result", "error" only on failure}.
  void emitCallResult(const std::string& op, const base::OrderedJson& result, const base::Error* err);
  // "warn" and "error" (exactly) log at those levels, anything else at
  // info; without a shell the line goes to standard error.
  void logWithLevel(std::string_view level, const std::string& message);
  void LogFromFrontend(std::string_view level, std::string_view message);
  std::string currentThemeMode();
  std::pair<shell::WindowTheme, std::string> StartupWindowThemes();
  base::Result<std::string> openDirectoryDialog(const std::string& title, const std::string& start_folder);

  // ---- Sign-in (auth.cc, login_server.cc) ----
  // The account status from a fresh configuration (no refresh); a task then
  // resolves again with a refresh and emits "auth:changed" when that status
  // is authenticated. Emits the call result "GetAuthStatus".
  base::Result<DesktopAuthStatus> GetAuthStatus();
  // Starts a browser sign-in through a one-shot callback server on
  // 127.0.0.1 (see auth.cc).
  base::Result<DesktopAuthStatus> StartLogin();
  // Clears the account fields of the configuration, removes auth.json and
  // auth.openai.json, emits an empty status. Emits the call result "Logout".
  base::Result<void> Logout();
  // The account status and the access token: configuration, then
  // auth.json, then (with refresh) a renewal. A null cfg is replaced by a
  // freshly loaded one. Never fails.
  struct ResolvedAuth {
    DesktopAuthStatus status;
    std::string token;
  };
  ResolvedAuth resolveAuthStatus(std::shared_ptr<config::Config> cfg, bool refresh);
  void setAuthLoginInProgress(bool on);
  // "auth:changed" with the whole status; nothing for none.
  void emitAuthChanged(const DesktopAuthStatus* status);
  // Seams of the sign-in: the browser launcher (openURLInBrowser by
  // default) and how long a sign-in waits for its callback (300 s).
  std::function<base::Result<void>(const std::string& url)> openBrowser;
  base::Duration loginTimeout = std::chrono::seconds(300);

  // ---- Thread runtimes and prompt sending (send.cc) ----
  // A prompt for a thread (empty id: the draft of the active workspace)
  // becomes a run, or a nudge of the running one. The thread id comes back
  // also with a failure: empty before a thread was resolved, else the
  // resolved one.
  struct SendPromptResult {
    std::string threadID;
    base::Result<void> result = base::Ok();
  };
  SendPromptResult SendPrompt(const std::string& prompt, const std::vector<std::string>& images,
                                       const std::vector<std::string>& file_paths, const std::string& thread_id,
                                       const std::string& workspace_id,
                                       const DesktopPromptLaunchSettings* launch_settings);
  base::Result<void> resolvePromptTarget(const std::string& thread_id, const std::string& workspace_id);
  // Makes sure the active thread has a runtime with a runner.
  base::Result<void> ensureRunner();
  // ensureRunner's work; the runtime it found or made for the active thread.
  base::Result<std::shared_ptr<threadRuntime>> ensureRunnerRuntime();
  void persistRuntimeThreadSnapshot(const std::shared_ptr<threadRuntime>& rt);
  void CancelRun();
  void CancelRunForThread(const std::string& thread_id);
  // Emits the call result "ShutdownThreadAgent".
  base::Result<void> ShutdownThreadAgent(const std::string& thread_id);
  // Closes a runtime that has left the table (never under stateMu).
  void closeThreadRuntime(const std::shared_ptr<threadRuntime>& rt);

  // ---- Local thread runtime (local_runtime.cc) ----
  // An in-process agent for the folder (blank: the active workspace's, else
  // the current folder), signed in, with the profile's run settings; not
  // registered.
  base::Result<std::shared_ptr<threadRuntime>> newLocalThreadRuntime(const std::string& workspace_id,
                                                                     const std::string& workspace_path,
                                                                     const std::string& workspace_root,
                                                                     threadProfile profile);
  // Applies an orchestration agent to the profile; its model, trimmed. An
  // id that could name a file outside the agents folder is refused before
  // anything is read.
  base::Result<std::string> resolveOrchestrationAgent(threadProfile& profile, const std::string& agent_id);
  // The agent definition of the workflow store ("agent %q not found: %w").
  base::Result<OrchAgentDefinition> OrchGetAgent(const std::string& id);
  // The workflow store's reader of agent definitions, under orchMu held for
  // reading; unset until that store has code (every id is then not found).
  std::function<base::Result<OrchAgentDefinition>(const std::string& id)> orchAgentReader;
  // How long a local runtime waits for the sign-in refresh.
  base::Duration localAuthRefreshLimit = std::chrono::seconds(8);
  // Test seams: options appended after the local agent's own, and a hook
  // that sees the agent right after it is built.
  std::vector<std::function<void(agent::Agent&)>> localAgentOptions;
  std::function<void(agent::Agent&)> localAgentPrepare;

  // ---- Launch configuration and worktrees (launch_runtime.cc) ----
  // The launch options of a workspace (blank id: the active one); emits the
  // call result "GetLaunchOptions". Fails only when the state cannot load.
  base::Result<std::optional<DesktopLaunchOptions>> GetLaunchOptions(const std::string& workspace_id);
  DesktopLaunchOptions discoverLaunchOptions(const std::string& folder);
  // The seams' bodies: a new runtime for the profile's launch, a worktree
  // runtime, and the reopening of a saved thread.
  base::Result<std::shared_ptr<threadRuntime>> createThreadRuntimeImpl(const std::string& workspace_id,
                                                                       const std::string& folder,
                                                                       const std::string& prompt,
                                                                       threadProfile profile);
  base::Result<std::shared_ptr<threadRuntime>> createWorktreeRuntime(const std::string& workspace_id,
                                                                     const std::string& folder,
                                                                     const std::string& prompt, threadProfile profile);
  base::Result<std::shared_ptr<threadRuntime>> reopenThreadRuntimeImpl(
      const std::string& workspace_id, const std::string& folder, const std::string& thread_id,
      const telemetry::sessionpersist::Metadata& meta, threadProfile profile);
  // Remote runtimes have no code yet: "remote threads are not built yet".
  base::Result<std::shared_ptr<threadRuntime>> newRemoteThreadRuntime(const std::string& workspace_id,
                                                                      const std::string& folder,
                                                                      const std::string& root,
                                                                      const std::string& remote_runtime_id,
                                                                      const threadProfile& profile);

  // ---- Thread metadata (thread_metadata.cc) ----
  // The thread's metadata.toml record and index entry; nothing without a
  // runtime context; failures are silent.
  void persistThreadMetadataImpl(const std::shared_ptr<threadRuntime>& rt, const agent::WindowSavePayload* snap);

  // ---- Workspaces (workspaces.cc) ----
  std::vector<WorkspaceEntry> ListWorkspacesLocked() const { return workspaces; }
  base::Result<std::vector<WorkspaceEntry>> ListWorkspaces();
  base::Result<WorkspaceEntry> AddWorkspace(const std::string& path);
  base::Result<void> RemoveWorkspace(const std::string& workspace_id);
  base::Result<void> SetActiveWorkspace(const std::string& workspace_id);
  base::Result<void> SetWorkspace(const std::string& path);
  base::Result<void> ClearActiveWorkspace();
  base::Result<std::string> PickWorkspaceFolder();
  bool IsGitRepo(const std::string& path);
  base::Result<WorkspaceEntry> ensureWorkspaceForPath(const std::string& path);
  // Caller holds stateMu for writing; nothing is saved.
  base::Result<WorkspaceEntry> ensureStatelessWorkspaceLocked();
  std::string skillsCWD();

  // ---- Threads (threads.cc) ----
  base::Result<std::vector<ThreadEntry>> listThreadsInner(const std::string& workspace_id, int limit, int offset);
  base::Result<void> openThreadInnerImpl(const std::string& session_id);
  base::Result<void> OpenThread(const std::string& session_id);
  base::Result<ThreadEntry> RenameThread(const std::string& session_id, const std::string& title);
  base::Result<void> DeleteThread(const std::string& session_id);
  base::Result<void> NewThread(const std::string& workspace_id, const DesktopLaunchConfig* launch);
  base::Result<void> SetActiveThread(const std::string& session_id);
  base::Result<std::vector<SessionEntry>> ListSessions(int limit, int offset);
  base::Result<std::vector<ThreadEntry>> SearchThreads(const std::string& query, const std::string& workspace_id);

  // ---- Run event loop (event_loop.cc) ----
  // Starts the runtime's relay task unless one runs (then the run is handed
  // to it); nothing for an absent runtime or runner.
  void startEventLoop(const std::shared_ptr<threadRuntime>& rt);
  // One run: every event to the window, then the snapshot and
  // "agent:finished".
  void relayOneRun(const std::shared_ptr<threadRuntime>& rt);
  // One flushed tool block's label (tool_blocks.cc); run on a task of its
  // own, never fails (every failure is logged and drops the label).
  void generateToolBlockSummary(const std::shared_ptr<threadRuntime>& rt, const std::string& block_id,
                                std::vector<toolCallRecord> records,
                                const std::shared_ptr<toolBlockSummaryStore>& store);
  // How long a tool-block summary call may take.
  base::Duration toolBlockSummaryLimit = std::chrono::seconds(15);

  // Seams to the Parts that build and watch runtimes. Each is set by NewApp
  // to its interim body and may be replaced before the first send.
  //   createThreadRuntime: workspace id, folder, prompt, profile.
  //   reopenThreadRuntime: workspace id, folder, thread id, metadata, profile.
  std::function<base::Result<std::shared_ptr<threadRuntime>>(const std::string&, const std::string&,
                                                             const std::string&, const threadProfile&)>
      createThreadRuntime;
  std::function<base::Result<std::shared_ptr<threadRuntime>>(
      const std::string&, const std::string&, const std::string&, const telemetry::sessionpersist::Metadata&,
      const threadProfile&)>
      reopenThreadRuntime;
  std::function<std::string(const std::string& prompt)> desktopGenerateBranchName;
  std::function<void(const std::shared_ptr<threadRuntime>&)> startEventLoopForRuntime;
  std::function<void(const std::shared_ptr<threadRuntime>&, const agent::WindowSavePayload*)> persistThreadMetadata;
  std::function<base::Result<void>(const std::string& thread_id)> openThreadInner;
  // Called with stateMu held for writing.
  std::function<base::Result<void>(threadProfile&, const DesktopPromptLaunchSettings*)>
      applyPromptLaunchSettingsToProfile;
  std::function<base::Result<void>(const std::shared_ptr<threadRuntime>&, const DesktopPromptLaunchSettings*)>
      applyPromptLaunchSettingsToRuntime;
  std::function<void(const std::string& line)> splitPaneLog;
  std::function<void()> notifyOnTheGoSessionsChangedIfNeeded;

  // ---- Window shell: ctx is written once by the start-up hook; shellApp
  // and mainWindow are written once by AttachWindowRuntime under stateMu;
  // readers (the emitters and the logger included) copy them under stateMu
  // held for reading. ----
  std::shared_ptr<const base::Context> ctx;
  std::shared_ptr<shell::Shell> shellApp;
  std::shared_ptr<shell::Window> mainWindow;

  // ---- Main-window geometry (window_geometry.cc) ----
  // The main window's options from the saved geometry clamped onto screens.
  MainWindowOptionsResult MainWindowOptions(const std::vector<geometryScreen>& screens, const std::string& title,
                                            shell::WindowTheme windows_theme, const std::string& mac_appearance,
                                            bool frameless);
  // Tracking runs from AttachWindowRuntime to shut-down; starting it again
  // replaces the earlier one.
  void startMainWindowStateTracking();
  void scheduleMainWindowStatePersist();
  void persistMainWindowStateNow();
  // Writes a change still waiting for its save (also once quitting).
  void flushMainWindowState();
  void stopMainWindowStateTracking();
  void endMainWindowStateTracking();  // stop's work, not traced
  // How the application reaches the main window's geometry; set before
  // AttachWindowRuntime (program.cc binds them to the shell's window).
  struct mainWindowHooks {
    // The window's bounds and flags, or none without a window; called
    // outside every lock.
    std::function<std::optional<mainWindowSnapshot>()> query;
    // Calls changed on every move, resize, maximise, un-maximise and
    // restore; returns the listeners' removal functions.
    std::function<std::vector<std::function<void()>>(std::function<void()> changed)> subscribe;
    // Shows the window and gives it focus.
    std::function<void()> showAndFocus;
  };
  mainWindowHooks mainWindowOps;
  base::Duration mainWindowSaveDelay = std::chrono::milliseconds(250);
  base::Duration mainWindowStopLimit = std::chrono::seconds(3);

  // ---- guarded by mainWindowStateMu (never held while stateMu is taken) ----
  std::mutex mainWindowStateMu;
  std::shared_ptr<mainWindowTracker> mainWindowStateTracker;  // the task and its pending save
  std::vector<std::function<void()>> mainWindowStateUnsubscribers;

  // ---- Active run mirror: guarded by stateMu ----
  std::shared_ptr<desktopRunner> runner;
  bridge::Mode mode;
  std::string root;
  std::string systemPromptID;
  std::string model;
  std::string startupModel;
  std::shared_ptr<telemetry::sessionpersist::Engine> sessionPersist;
  threadProfile lastProfile;

  // ---- Desktop state: guarded by stateMu ----
  mutable std::shared_mutex stateMu;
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

  // ---- Detached windows: the table has its own lock ----
  std::shared_ptr<WindowManager> windowManager;

  // ---- Product analytics: set at start-up ----
  std::shared_ptr<desktopTelemetryConsumer> telemetryConsumer;
  std::vector<std::function<void()>> telemetryUnsubscrs;

  // ---- Updates (updates.cc, update_install.cc) ----
  base::Result<UpdateCheckResult> CheckForUpdate();
  void TriggerManualUpdateCheck();
  base::Result<UpdateInstallResult> PerformUpdate(const std::string& download_url);
  base::Result<void> RestartApp();
  void runStartupUpdateCheck();
  void startPeriodicUpdateCheck();
  void stopPeriodicUpdateCheck();
  std::string resolveUpdateBaseURL();
  void emitUpdateProgress(const UpdateProgress& p);
  base::Result<void> applyStagedUpdateAndRestart(const stagedUpdateInfo& staged);
  // Test seams: the account base for checks (replaces the configuration's
  // when set), the delays, the executable to replace (the running one when
  // unset) and what quitting does (quitApplication when unset).
  std::function<std::string()> updateBaseURLResolver;
  base::Duration startupUpdateDelay = std::chrono::seconds(3);
  base::Duration periodicUpdateInterval = std::chrono::minutes(30);
  base::Duration updateProgressInterval = std::chrono::milliseconds(100);
  std::function<base::Result<std::string>()> updateExecutablePath;
  std::function<void()> updateQuit;

  // ---- guarded by updateTickerMu ----
  std::mutex updateTickerMu;
  std::shared_ptr<base::Ticker> updateTicker;
  // ---- guarded by stagedUpdateMu ----
  std::mutex stagedUpdateMu;
  std::shared_ptr<stagedUpdateInfo> stagedUpdate;
  // The download address of the newest check's answer; only it is fetched.
  std::string offeredDownloadURL;

  // ---- Browser automation: the manager has its own lock ----
  std::shared_ptr<safariAutomationManager> safariAutomation;

  // ---- Attention notices (attention.cc) ----
  // Keeps the badge and notification services (either may be missing) and
  // registers the click listener once.
  void AttachAttentionServices(std::shared_ptr<shell::DockBadgeService> dock,
                               std::shared_ptr<shell::NotificationService> notifications);
  void attachAttentionAdapters(std::shared_ptr<attentionBadge> badge, std::shared_ptr<attentionNotifier> notifier);
  // Becoming active clears the count, the badge and a pending request.
  void SetAppActive(bool active);
  // Called by the run event loop after it emitted the event / the end.
  void handleAttentionEvent(const bridge::StreamEvent& ev);
  void handleAttentionRunFinished(const std::string& thread_id, const std::string& error);
  void raiseAttention(const std::string& kind, const std::string& thread_id, const std::string& message);
  void sendAttentionNotification(const std::shared_ptr<attentionNotifier>& notifier, const std::string& thread_id,
                                 const std::string& title, const std::string& subtitle, const std::string& body,
                                 const std::string& kind);
  bool ensureNotificationAuthorization(const std::shared_ptr<attentionNotifier>& notifier);
  bool EnsureNotificationPermission();
  void handleNotificationResponse(const attentionResponse& r);
  std::string lookupThreadTitle(const std::string& thread_id);
  void focusMainWindow();
  void FocusMainWindowThread(const std::string& thread_id);

  // ---- guarded by attentionMu ----
  std::mutex attentionMu;
  std::shared_ptr<attentionBadge> dockService;
  std::shared_ptr<attentionNotifier> notificationService;
  bool appIsActive = false;
  int unreadAttentionCount = 0;
  int userAttentionRequestID = 0;
  bool notificationPermissionResolved = false;
  bool notificationPermissionGranted = false;
  bool notificationPermissionInFlight = false;
  bool notificationResponseRegistered = false;

  // ---- Voice: guarded by voiceRealtimeMu ----
  std::mutex voiceRealtimeMu;
  std::shared_ptr<realtimeTranscriptionSession> voiceRealtimeSession;
  std::vector<std::function<void()>> voiceRealtimeHooks;

  // ---- Quick prompt: guarded by quickPromptMu ----
  std::mutex quickPromptMu;
  std::shared_ptr<shell::Window> quickPromptWindow;

  // ---- Environment build logs: guarded by environmentBuildLogMu ----
  std::mutex environmentBuildLogMu;
  std::map<std::string, std::shared_ptr<environmentBuildLogStream>> environmentBuildLogs;

  // ---- Workflows: orchMu guards the workflow files; the stop signal is
  // set once by the start-up hook ----
  std::shared_mutex orchMu;
  std::shared_ptr<Signal> orchCronStopCh;
  std::thread orchCronTask;  // started by the start-up hook, joined at shut-down

  // ---- Mobile remote control: guarded by onTheGoMu ----
  std::mutex onTheGoMu;
  base::CancelFunc onTheGoCancel;
  bool onTheGoRunning = false;
  bool onTheGoConnected = false;
  std::string onTheGoLastError;
  std::string onTheGoLastEvent;
  std::vector<std::string> onTheGoLogs;
  int64_t onTheGoConnectedAt = 0;  // Unix milliseconds; 0 while not connected
  std::function<void()> onTheGoStatusUpdate;
  std::shared_ptr<Signal> onTheGoUpdateCh;
  std::shared_ptr<Signal> onTheGoEventCh;
  std::shared_ptr<Signal> onTheGoDoneCh;
  std::map<std::string, std::string> onTheGoKnownPersistedSessions;

  // ---- Overrides: unset by default; when set they replace the
  // configuration loader, the sign-in resolver, the project detector and
  // the account-service address of the environment operations ----
  std::function<std::shared_ptr<config::Config>()> configFactory;
  // The saved sign-in, or none when signed out.
  std::function<base::Result<std::shared_ptr<const vorlanauth::VorlanAuthTokens>>()> authResolver;
  std::function<base::Result<std::string>(const std::string& folder)> projectDetector;
  std::string apiBaseURLOverride;

  // The per-launch local API token (hex of 32 random bytes); never written,
  // logged or put in a URL. Set by NewApp.
  std::string apiToken;

  // Declared last: destroyed first, so its tasks end before the fields
  // they use go.
  appTasks tasks;

 private:
  base::Result<void> loadStateLocked();
  void trace(std::string_view step) {
    if (lifecycleTrace) lifecycleTrace(step);
  }
};

// The page the sign-in's callback server answers with: title and message
// trimmed and escaped ("Login" and "You can now return to Vorlan Desktop."
// when blank), one card, no script; blue for success, red for failure.
std::string loginResultHTML(const std::string& title, const std::string& message, bool success);

// A saved thread's launch: the local launch without metadata, else the
// normal form of its launch fields.
DesktopLaunchConfig launchConfigFromMetadata(const telemetry::sessionpersist::Metadata* meta);
// The metadata's trimmed workspace root when set, else the trimmed fallback.
std::string workspaceRootFromMetadata(const telemetry::sessionpersist::Metadata* meta, const std::string& fallback);

// The inference gateway every desktop caller uses: VORLAN_DESKTOP_INFERENCE
// trimmed, else the configuration's inference address, else the built-in
// one.
std::string desktopInferenceBaseURL(const config::Config* cfg);
// The checkpoint commit titler of a local agent (held weakly): the request
// and the response in, a title or "" out, at most 10 s.
std::function<std::string(const std::string&, const std::string&)> desktopCommitNamer(
    const std::shared_ptr<agent::Agent>& a);

// Sets the thread-runtime seams of app to their interim bodies (NewApp
// does this before the options run).
void installInterimThreadSeams(App& app);

// Builds the application object: built-in settings, an empty detached-window
// table, empty runtime and prediction tables, the application active, a
// fresh API token; then the options applied in order (absent ones skipped).
std::unique_ptr<App> NewApp(const std::vector<AppOption>& options);

}  // namespace vorlan::desktop::app
