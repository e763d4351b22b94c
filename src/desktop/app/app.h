// The desktop application object. Every local API route and bound operation
// is a method of App. Its fields are grouped by the lock that guards them;
// stateMu (a reader-writer lock) guards the desktop state and the mirror of
// the active thread's run. Methods whose names end in Locked expect the
// caller to hold stateMu (for writing when they change anything).
//
// Thread safety: every public method may be called from any thread.
//
// Threads and locks, in short (each group's fields say the rest):
//  - Local API handlers and bound operations run on the caller's thread,
//    concurrently. The emitters and the logger copy the shell under stateMu
//    held for reading and call it after releasing it, so nothing calls the
//    shell, builds a runtime, calls a runner or emits while holding
//    stateMu. sendPromptMu and desktopConfigFileMu() (pages.h) are
//    taken before stateMu, never while it is held. The parts this object
//    holds and hands out (attention notices, dropped files, the main
//    window's geometry, the front end's events, model options, text
//    prediction) own their locks, each a leaf: no part calls its host
//    while holding its lock, so stateMu, which the hosts take, never nests
//    in one. The packages below the app (workflows, environments, the phone
//    link, voice, updates, the Safari bridge) own their locks and say in
//    their main headers who runs what; what they need of the app comes
//    through their hosts, whose go runs on this object's tasks.
//  - tasks (a base::TaskGroup, declared last so it goes first) owns the
//    tasks that outlive their call: auth refreshes, a sign-in's serving and
//    time-out tasks, the run event loop's relay tasks (one per runtime),
//    tool-block summaries, snapshot saves, and the packages' tasks
//    (build-log streams, the phone link's listener, the voice session's
//    reader, the update checks). ~App stops and joins them first; the
//    workflows' runs and cron task end before that, with orchestration.
//  - A runtime's streamMu hands a run started while the relay still
//    finishes the previous one to the same relay task, so every run gets
//    one relay and follows the previous agent:finished.
//  - ServiceShutdown closes each runtime on a task of its own and waits 3 s
//    for them all; the login-shell capture runs before other threads start,
//    since it sets the process environment.
//
// Where things are (each file's own comment says more):
//   start-up, shut-down   app_lifecycle.cc (runtime/lifecycle.h below)
//   local API, bindings   envelope.h (the guarded route table), api_routes.cc
//                         over records/api_ops.h, api_app_ops.cc, bindings.h
//                         and thread_bindings.cc for the bridge's calls
//   sending, runtimes     send.cc (SendPrompt, find, reopen, cancel, close),
//                         local_runtime.cc (the in-process agent of a thread),
//                         remote_runtime.cc, launch_runtime.cc, the runners
//                         in runtime/runners.h
//   a run's events        event_loop.cc (relay to agent:event and
//                         agent:finished), tool_blocks.cc, answers.cc
//   threads               threads.cc, timeline_load.cc, thread_metadata.cc,
//                         checkpoint_ops.cc (undo, redo, diff), task_diff.cc
//   workspaces, settings  workspaces.cc, settings_ops.cc, run_settings.cc,
//                         onboarding.cc, quick_prompt.cc
//   sign-in, account      auth.cc over runtime/login_server.h,
//                         team_billing.cc
//   pages                 terminal_page.cc, command_palette.cc
//   the parts, each with  Attention() attention.h, Drops() file_drop.h,
//   its own state and     WindowGeometry() window_geometry.h,
//   lock, built over a    FrontendEventListeners() frontend_events.h,
//   host (part_hosts.cc)  Models() model_options.h (and the team's model
//                         controls), MCP() mcp_page.h, LSP() lsp_page.h,
//                         Skills() skills_page.h, Predictions()
//                         text_prediction.h
//   the window            detached_windows.cc, browser_view.h,
//                         branch_suggestion.cc, external_links.cc,
//                         split_pane_log.cc (the developer build's trace)
//   analytics             the consumer in desktop/analytics
//   the packages below    handed out as Workflows() (desktop/orchestration;
//                         orch_app.cc, orch_bindings.cc), Environments()
//                         (desktop/cloudenv; cloud_env_app.cc,
//                         cloud_env_bindings.cc), PhoneLink()
//                         (desktop/phonelink; app_phonelink.cc), Voice()
//                         (app_voice.cc), Updates() (app_updates.cc) and
//                         Safari() (app_safari.cc): each .cc the package's
//                         host
// The records all of these read and write are in desktop/records.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "desktop/records/answers.h"
#include "desktop/records/desktop_ops.h"
#include "desktop/app/attention.h"
#include "desktop/app/auth.h"
#include "desktop/app/browser_view.h"
#include "desktop/app/detached_windows.h"
#include "desktop/app/file_drop.h"
#include "desktop/app/frontend_events.h"
#include "desktop/app/lsp_page.h"
#include "desktop/app/mcp_page.h"
#include "desktop/app/skills_page.h"
#include "desktop/app/text_prediction.h"
#include "desktop/app/model_options.h"
#include "desktop/app/window_geometry.h"
#include "desktop/records/attention.h"
#include "desktop/cloudenv/cloudenv.h"
#include "desktop/records/launch.h"
#include "desktop/records/orch_records.h"
#include "desktop/orchestration/orchestration.h"
#include "desktop/records/pages.h"
#include "desktop/phonelink/on_the_go.h"
#include "desktop/records/reasoning.h"
#include "desktop/records/records.h"
#include "desktop/records/run_failures.h"
#include "desktop/safari/safari_automation.h"
#include "desktop/bridge/runner.h"
#include "desktop/records/timeline.h"
#include "tools/effects.h"
#include "desktop/updates/updates.h"
#include "desktop/voice/voice.h"
#include "desktop/records/window_geometry.h"
#include "desktop/bridge/mode.h"
#include "desktop/shell/shell.h"

namespace vorlan::analytics {
struct ClientOptions;
}
namespace vorlan::config {
class Config;
struct MCPServerConfig;
struct RuntimeTeamControls;
}
namespace vorlan::context {
class AppContext;
}
namespace vorlan::agent {
struct WindowSavePayload;
class Agent;
}
namespace vorlan::mcp {
struct OAuthFlow;
}
namespace vorlan::lsp::mason {
class Mason;
}
namespace vorlan {
namespace mason = lsp::mason;
}
namespace vorlan::skills {
struct InstalledSkill;
}
namespace vorlan::suggestedtasks {
struct Generation;
struct GenerateOptions;
}
namespace vorlan::projectstate {
struct SuggestedTask;
}
namespace vorlan::repoconfig {
struct Config;
}
namespace vorlan::http {
struct TeamBillingUsageResponse;
}
namespace vorlan::vorlanauth {
struct VorlanAuthTokens;
}
namespace vorlan::checkpoint {
class Manager;
}
namespace vorlan::remote {
struct RemoteInit;
}
namespace vorlan::envfiles {
struct EnvironmentDefaults;
}
namespace vorlan::context {
class SafariBridge;
}
namespace vorlan::telemetry::sessionpersist {
class Engine;
struct Metadata;
}

namespace vorlan::desktop::webcontentsview {
class WebContentsView;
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
  // Tool guard installed in the agent: (tool name, arguments, what the tool
  // declares it does) -> allowed, reason. Absent when not set.
  std::function<std::pair<bool, std::string>(const std::string&, const base::Json&, const tools::ToolEffects&)>
      BeforeToolExec;
};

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
  std::weak_ptr<agent::Agent> localAgent;  // the local runner's agent; none for a remote runtime
  threadProfile profile;
  std::string terminalStream;
  desktopReasoningState reasoningState;
  std::function<base::Result<void>()> cleanup;
  std::mutex streamMu;  // guards streaming, pendingStarts and sentPrompt
  bool streaming = false;
  // Starts the relay task is to serve after the current run; negative when
  // it has already served runs whose start call has not arrived yet.
  int pendingStarts = 0;
  // The prompt a send starts the next run with and the conversation as it
  // found it, taken by that run's relay (a run without it came from no
  // prompt of the user's).
  struct sentPromptRun {
    std::string prompt;
    windowMark before;
  };
  std::optional<sentPromptRun> sentPrompt;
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

// Parts of the application object defined in files of their own; held by
// handle.
class DesktopTelemetryConsumer;

// Tasks of the application object that may outlive the call that started
// them (the sign-in's serving and time-out tasks, background refreshes,
// server shut-downs). Stop wakes every sleeper; the owner then joins them.
using appTasks = base::TaskGroup;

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
  // After the shell's loop has ended: lets go of the shell and the main
  // window, whose hooks hold this object, so both can be destroyed (and this
  // object's tasks joined) before the process exits.
  void DetachWindowRuntime();

  void MarkQuitting();
  bool IsQuitting();

  // Loads settings.json and workspaces.json once per process (see
  // state_load.cc); every call until one succeeds tries again.
  base::Result<void> ensureStateLoaded();
  // Whether a first load with no saved workspace makes the process's working
  // folder one (the active one). The desktop program turns it off: a user's
  // projects are the folders the user opened, not wherever the program was
  // launched from.
  bool addWorkingFolderOnFirstLoad = true;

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

  // ---- Steps of start-up and shut-down that report themselves to
  // lifecycleTrace (the quick-prompt reload, in quick_prompt.cc, too); the
  // mobile link's start and stop are in app_phonelink.cc. ----
  void startOnTheGoListener();
  void stopOnTheGoListenerWithWait(bool wait);
  base::Result<void> reloadQuickPromptHotkey();
  void registerRealtimeTranscriptionHooks();
  // Hands one event the window got to the mobile link; never waits.
  void publishOnTheGoRuntimeEvent(const std::shared_ptr<threadRuntime>& rt, const bridge::DesktopEvent& ev);
  base::Result<std::vector<ThreadEntry>> ListThreads(const std::string& workspace_id, int limit, int offset);
  // Test seam: told the name of each start-up, shut-down and stub step as
  // it runs. Set before the shell starts; read without a lock.
  std::function<void(std::string_view step)> lifecycleTrace;

  // Test seam: routes added to every table APIBridgeMiddleware builds, after
  // the application's own (one on the same path replaces it). Set before
  // the middleware is built.
  std::map<std::string, std::function<void(const shell::Request&, shell::Response&)>> testRoutes;

  // The clock used for creation and last-use times (Unix seconds).
  std::function<int64_t()> nowUnix;

  // ---- The browser view (browser_view.h): the front end's eight
  // operations over the process-wide manager and its lock ----
  BrowserView& Browser() { return *browserView_; }

 private:
  BrowserViewHost browserViewHost();
  const std::unique_ptr<BrowserView> browserView_{std::make_unique<BrowserView>(browserViewHost())};

 public:
  // ---- The Safari operations (desktop/safari; app_safari.cc is their
  // host): safariOps owns the bridge manager with its own lock and drives
  // the browser view through the automation bridge, for the agent's bridge
  // and the local API ----
  safari::Operations& Safari() { return *safariOps; }
  // The stop sequence's step: closes the bridge when it was ever made (a
  // failure is logged at warn); the view stays.
  void closeSafariAutomationForShutdown();
  // The operations over this object's browser view.
  std::unique_ptr<safari::Operations> newSafariOps();
  const std::unique_ptr<safari::Operations> safariOps{newSafariOps()};

  // ---- Local API envelope and window events (envelope.cc) ----
  // Emits one window event; skipped for a blank name, before the shell is
  // attached and once quitting.
  void emitEvent(const std::string& name, const base::OrderedJson& payload);
  // "shell:call-result" {"call_id", "result", "error" only on failure}.
  void emitCallResult(const std::string& op, const base::OrderedJson& result, const base::Error* err);
  // Whether a call result emitted now reaches a window (a shell is attached
  // and the program is not quitting): a large result is built only then.
  bool callResultsHeard() const;
  // "warn" and "error" (exactly) log at those levels, anything else at
  // info; without a shell the line goes to standard error.
  void logWithLevel(std::string_view level, const std::string& message);
  void LogFromFrontend(std::string_view level, std::string_view message);
  std::string currentThemeMode();
  std::pair<shell::WindowTheme, std::string> StartupWindowThemes();
  base::Result<std::string> openDirectoryDialog(const std::string& title, const std::string& start_folder);

  // ---- Sign-in (auth.h): the account status, the browser sign-in and
  // its waiting state under the part's own lock ----
  SignIn& Auth() { return *signIn_; }
  // The browser launcher of the sign-in, the MCP page's sign-in and
  // external links (openURLInBrowser when unset).
  std::function<base::Result<void>(const std::string& url)> openBrowser;

 private:
  SignInHost signInHost();
  const std::unique_ptr<SignIn> signIn_{std::make_unique<SignIn>(signInHost())};

 public:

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
  // A run just started in folder: when other threads run there too, the
  // window is told so (type "folder_shared", the others' ids), and offers
  // its worktree launch.
  void tellOfThreadsSharingTheFolder(const std::shared_ptr<threadRuntime>& rt, const std::string& thread_id,
                                     const std::string& folder);
  base::Result<void> resolvePromptTarget(const std::string& thread_id, const std::string& workspace_id);
  // Makes sure the active thread has a runtime with a runner.
  base::Result<void> ensureRunner();
  // ensureRunner's work; the runtime it found or made for the active thread.
  base::Result<std::shared_ptr<threadRuntime>> ensureRunnerRuntime();
  // The runtime of a named saved thread, found or made without opening the
  // thread: the active thread, the defaults for new threads and the active
  // project stay as they are.
  base::Result<std::shared_ptr<threadRuntime>> ensureThreadRuntime(const std::string& thread_id);
  // Both forms' making of a runtime; activate: it is the active thread's.
  base::Result<std::shared_ptr<threadRuntime>> buildThreadRuntime(const std::string& ws_id, const std::string& ws_path,
                                                                  const std::string& thread, threadProfile profile,
                                                                  const DesktopLaunchConfig& pending, bool activate);
  // The conversation as it was saved; none while the runner runs or when it
  // has no local agent.
  std::optional<windowMark> persistRuntimeThreadSnapshot(const std::shared_ptr<threadRuntime>& rt);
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
  // A runtime made for a saved thread takes that thread's session after
  // ResetSession: the start its folder is named by (so the session store and
  // the metadata keep writing that folder, and the listing keeps its start)
  // and checkpoints on that folder (so those made now are found with the
  // earlier ones after a restart). Nothing for a thread not saved yet.
  void adoptSavedSession(const std::shared_ptr<threadRuntime>& rt, const std::string& thread_id);
  base::Result<std::shared_ptr<threadRuntime>> newLocalThreadRuntime(const std::string& workspace_id,
                                                                     const std::string& workspace_path,
                                                                     const std::string& workspace_root,
                                                                     threadProfile profile);
  // The folder an agent runs in: the given one (trimmed), else the active
  // workspace's, else the current folder ("getwd: …" when that fails);
  // absolute and clean.
  base::Result<std::string> resolveAgentFolder(const std::string& given);
  // A configuration of the user's own (configFactory's when set), loaded;
  // a load failure leaves the defaults.
  std::shared_ptr<config::Config> freshAgentConfig();
  // Applies an orchestration agent to the profile; its model, trimmed. An
  // id that could name a file outside the agents folder is refused before
  // anything is read.
  base::Result<std::string> resolveOrchestrationAgent(threadProfile& profile, const std::string& agent_id);
  // The agent definition of the workflow store ("agent %q not found: %w").
  base::Result<OrchAgentDefinition> OrchGetAgent(const std::string& id);
  // How long a local runtime waits for the sign-in refresh.
  base::Duration localAuthRefreshLimit = std::chrono::seconds(8);
  // Test seams: options appended after the local agent's own, and a hook
  // that sees the agent right after it is built.
  std::vector<std::function<void(agent::Agent&)>> localAgentOptions;
  std::function<void(agent::Agent&)> localAgentPrepare;

  // ---- Branch-name suggestion (branch_suggestion.cc) ----
  // A branch name for the task a prompt describes, asked of a one-shot
  // agent for the folder (blank: the active workspace, else the working
  // folder) signed in as the user; the local task branch when there is no
  // sign-in or no answer. Fails only when the desktop state cannot load.
  // Emits the call result "GenerateBranchNameSuggestion" on every return.
  base::Result<std::string> GenerateBranchNameSuggestion(const std::string& folder, const std::string& prompt);
  // How long the agent's branch-naming call may take.
  base::Duration branchNameSuggestionLimit = std::chrono::seconds(15);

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
  // A thread run in a cloud environment (remote_runtime.cc): signed in,
  // the folder's project detected, the environment created when none is
  // given (within remoteEnvironmentCreateLimit), the remote-runtime client
  // wrapped as the desktop runner. Not registered.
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

  // ---- Thread timelines (timeline_load.cc) ----
  // The saved thread as timeline items; emits the call result
  // "LoadThreadTimeline" on every return.
  base::Result<std::vector<ThreadTimelineItem>> LoadThreadTimeline(const std::string& session_id);
  base::Result<std::vector<ThreadTimelineItem>> loadThreadTimelineInner(const std::string& session_id);

  // ---- Application settings (settings_ops.cc) ----
  // A fresh read of config.toml: each value as it is in force (the
  // environment's, else the file's, else the default) and in `sources`
  // where it comes from. The defaults when the file cannot be read.
  AgentConfig GetAgentConfig();
  // Writes only what differs from the values in force: config.toml first (a
  // file that exists but does not load fails before anything is written),
  // then the mobile link, settings.json and the active runner, which is told
  // only of changed values.
  base::Result<void> SaveAgentConfig(const AgentConfig& in);
  // The same with the fields of a JSON record; absent ones keep the values
  // in force, so a page may send only what the user changed. A field of the
  // wrong type fails before anything is written.
  base::Result<void> SaveAgentConfigFields(const base::Json& fields);
  // Both saves: fill turns the values in force into the record to save.
  base::Result<void> saveAgentConfigOver(const std::function<base::Result<void>(AgentConfig&)>& fill);
  // The desktop's browser settings into cfg's browser table (in memory).
  void applyDesktopBrowserSettings(config::Config* cfg);
  base::Result<std::vector<DesktopToolInventoryEntry>> GetSessionToolInventory();
  base::Result<DesktopSettings> GetDesktopSettings();
  base::Result<void> SaveDesktopSettings(const DesktopSettings& in);
  base::Result<std::string> PickLinkProjectFolder();
  base::Result<std::string> LinkProject(const std::string& path, bool permanent);

  // ---- Model options and team controls (model_options.h), with the last
  // good controls under the part's own lock ----
  ModelOptions& Models() { return modelOptions_; }

 private:
  ModelOptions modelOptions_;

 public:
  // ---- Run settings of threads (run_settings.cc) ----
  base::Result<void> SetMode(const std::string& mode);
  base::Result<void> SetModel(const std::string& model);
  base::Result<void> SetOrchestrationAgent(const std::string& agent_id);
  base::Result<void> SetReasoningEffort(const std::string& effort);
  base::Result<void> SetSystemPromptID(const std::string& id);
  base::Result<void> SetModeForThread(const std::string& thread_id, const std::string& mode);
  base::Result<void> SetModelForThread(const std::string& thread_id, const std::string& model);
  base::Result<void> SetOrchestrationAgentForThread(const std::string& thread_id, const std::string& agent_id);
  base::Result<void> SetReasoningEffortForThread(const std::string& thread_id, const std::string& effort);
  base::Result<void> SetSystemPromptIDForThread(const std::string& thread_id, const std::string& id);
  base::Result<void> SetMultiPlan(bool on);
  base::Result<void> SetMultiPlanForThread(const std::string& thread_id, bool on);
  base::Result<void> ToggleMultiPlan();
  bool GetMultiPlanEnabled();
  bool GetMultiPlanEnabledForThread(const std::string& thread_id);
  base::Result<void> SetAutoAcceptPlans(bool on);
  base::Result<void> SetAutoAcceptPlansForThread(const std::string& thread_id, bool on);
  bool GetAutoAcceptPlans();
  bool GetAutoAcceptPlansForThread(const std::string& thread_id);
  bool isMultiPlanActiveForCurrentThread();
  bool isAutoApprovePlanActiveForCurrentThread();
  // Whether the active thread's runner has a run going.
  bool activeThreadRunning();
  // The seams' bodies. locked: the caller holds stateMu (the experience
  // mode is then read under its hold).
  base::Result<void> applyPromptLaunchSettingsToProfileImpl(threadProfile& profile,
                                                            const DesktopPromptLaunchSettings* ls, bool locked);
  base::Result<void> applyPromptLaunchSettingsToRuntimeImpl(const std::shared_ptr<threadRuntime>& rt,
                                                            const DesktopPromptLaunchSettings* ls);
  base::Result<void> SetThemeMode(const std::string& mode);
  // Called by the shell when the system's appearance changes.
  void NotifySystemThemeChanged();

  // ---- Answers to the run and queued messages (answers.cc) ----
  // The plain forms answer the active thread's runner, the ForThread forms
  // the runner of the named thread's runtime; without one, nothing
  // happens. stateMu is held for the lookup only. The confirmations name
  // the tool call they answer (empty: the oldest waiting one).
  void SendToolConfirmation(bool approved, const std::string& tool_call_id = "");
  void SendToolConfirmationForThread(const std::string& thread_id, bool approved,
                                     const std::string& tool_call_id = "");
  void SendExternalAccessConfirmation(bool confirmed, bool allow_for_session, const std::vector<std::string>& paths,
                                      const std::string& tool_call_id = "");
  void SendExternalAccessConfirmationForThread(const std::string& thread_id, bool confirmed, bool allow_for_session,
                                               const std::vector<std::string>& paths,
                                               const std::string& tool_call_id = "");
  void SendPlanModeConfirmation(bool confirmed);
  void SendPlanModeConfirmationForThread(const std::string& thread_id, bool confirmed);
  void SendPlanAcceptance(bool accepted, const std::string& feedback, bool clear_window);
  void SendPlanAcceptanceForThread(const std::string& thread_id, bool accepted, const std::string& feedback,
                                   bool clear_window);
  void SendQuestionnaireResponse(const std::vector<QuestionnaireResult>& answers);
  void SendQuestionnaireResponseForThread(const std::string& thread_id,
                                          const std::vector<QuestionnaireResult>& answers);
  void SendSecretResponse(const std::string& tool_call_id, const std::map<std::string, std::string>& secrets,
                          bool cancelled);
  void SendSecretResponseForThread(const std::string& thread_id, const std::string& tool_call_id,
                                   const std::map<std::string, std::string>& secrets, bool cancelled);
  // False without a runner or while it runs.
  bool PopLastAssistantTurn();
  bool PopLastAssistantTurnForThread(const std::string& thread_id);
  // Takes the thread's latest turn out, its prompt with it, so that the
  // same prompt sent again replaces it (Retry of a failed turn, Regenerate
  // of an answer): a failed turn whose prompt the engine already took back
  // out leaves the conversation as it is. False without a local runner,
  // while it runs, or with no turn to take.
  bool DropLastTurnForThread(const std::string& thread_id);
  // Replaces the thread's queue; the plain form looks the active thread up
  // in runtimes.
  void SetQueuedUserNudges(const std::vector<QueuedNudge>& nudges);
  void SetQueuedUserNudgesForThread(const std::string& thread_id, const std::vector<QueuedNudge>& nudges);
  // The window's queue as the agent's: messages trimmed, attached files
  // listed under the message and each opened to the runtime's context.
  std::vector<agent::QueuedNudge> convertQueuedNudges(const std::shared_ptr<threadRuntime>& rt,
                                                      const std::vector<QueuedNudge>& nudges);
  std::shared_ptr<desktopRunner> activeRunnerForAnswer();
  std::shared_ptr<desktopRunner> threadRunnerForAnswer(const std::string& thread_id);

  // How long creating a cloud environment may take.
  base::Duration remoteEnvironmentCreateLimit = std::chrono::seconds(120);
  // Test seam: told the start data of each remote-runtime client made.
  std::function<void(const remote::RemoteInit&)> remoteRunnerCreated;

  // ---- Checkpoint undo and diff (checkpoint_ops.cc) ----
  // Each emits its call result on every way out. Undo reverts the
  // checkpoint, or re-applies it when it is reverted; it is refused while
  // the thread's agent runs.
  base::Result<CheckpointUndoResult> UndoCheckpoint(const std::string& checkpoint_id);
  base::Result<CheckpointUndoResult> UndoCheckpointForThread(const std::string& thread_id,
                                                             const std::string& checkpoint_id);
  base::Result<CheckpointDiffResult> GetCheckpointDiff(const std::string& checkpoint_id);
  base::Result<CheckpointDiffResult> GetCheckpointDiffForThread(const std::string& thread_id,
                                                                const std::string& checkpoint_id);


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

  // ---- Window shell: ctx is written once by the start-up hook; shellApp
  // and mainWindow are written once by AttachWindowRuntime under stateMu;
  // readers (the emitters and the logger included) copy them under stateMu
  // held for reading. ----
  std::shared_ptr<const base::Context> ctx;
  std::shared_ptr<shell::Shell> shellApp;
  std::shared_ptr<shell::Window> mainWindow;

  // ---- Main-window geometry (window_geometry.h): the window's options,
  // the tracking task and its pending save, under the part's own lock ----
  MainWindowGeometry& WindowGeometry() { return *windowGeometry_; }

 private:
  MainWindowGeometryHost windowGeometryHost();
  const std::unique_ptr<MainWindowGeometry> windowGeometry_{
      std::make_unique<MainWindowGeometry>(windowGeometryHost())};

 public:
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
  bool quitting = false;
  std::optional<std::map<std::string, std::shared_ptr<threadRuntime>>> runtimes;

  // ---- Prompt sending: serialises sends that create a new thread ----
  std::mutex sendPromptMu;

  // ---- Detached thread windows (detached_windows.h): the table has its
  // own lock ----
  DetachedWindows& Detached() { return *detachedWindows_; }

 private:
  DetachedWindowsHost detachedWindowsHost();
  const std::unique_ptr<DetachedWindows> detachedWindows_{
      std::make_unique<DetachedWindows>(detachedWindowsHost())};

 public:

  // ---- Product analytics (analytics.cc): the consumer is set at start-up
  // under stateMu; each local runtime adds its removal function under
  // stateMu (write). Shut-down closes the consumer after the runtimes. ----
  std::shared_ptr<DesktopTelemetryConsumer> telemetryConsumer;
  std::vector<std::function<void()>> telemetryUnsubscrs;
  // Test seam: adjusts the analytics client's settings (address, limits).
  std::function<void(analytics::ClientOptions&)> telemetryClientSetup;
  base::Duration telemetryCloseLimit = std::chrono::seconds(2);
  // How long the shut-down waits for the thread runtimes to close; one still
  // closing then is let go while the process ends. Tests that go on in the
  // same process after a shut-down wait for them all.
  base::Duration shutdownCloseLimit = std::chrono::seconds(3);

  // ---- Updates (desktop/updates; app_updates.cc is its host): updater
  // owns the checks' ticker, the offered address and the staged update with
  // their locks ----
  updates::Updater& Updates() { return *updater; }
  // Test seam: what the restart's quitting does (quitApplication when unset).
  std::function<void()> updateQuit;
  // The updater over this object's configuration, events, log and tasks.
  std::unique_ptr<updates::Updater> newUpdater();
  const std::unique_ptr<updates::Updater> updater{newUpdater()};

  // ---- Attention notices (attention.h): the badge, the notifications and
  // the click that brings a thread back; their lock is the part's own ----
  AttentionNotices& Attention() { return *attention_; }
 private:
  AttentionHost attentionHost();
  const std::unique_ptr<AttentionNotices> attention_{std::make_unique<AttentionNotices>(attentionHost())};

 public:

  // ---- Events the front end emits (frontend_events.h): the shell's
  // on_frontend_event dispatches them; voice input listens ----
  FrontendEvents& FrontendEventListeners() { return frontendEvents_; }

 private:
  FrontendEvents frontendEvents_;

 public:
  // ---- Voice (desktop/voice; app_voice.cc is its host): voiceInput owns
  // the realtime session, its window-event listeners and the relay with
  // their lock ----
  voice::Voice& Voice() { return *voiceInput; }
  // Voice over this object's configuration, events, log, tasks and the
  // front end's events.
  std::unique_ptr<voice::Voice> newVoiceInput();
  const std::unique_ptr<voice::Voice> voiceInput{newVoiceInput()};

  // ---- Dropped and picked files (file_drop.h), with the paths handed
  // over in this run under the part's own lock ----
  FileDrops& Drops() { return *fileDrops_; }

 private:
  FileDropHost fileDropHost();
  const std::unique_ptr<FileDrops> fileDrops_{std::make_unique<FileDrops>(fileDropHost())};

 public:

  // ---- Cloud environments (desktop/cloudenv, which owns their lock and
  // build-log registry; cloud_env_app.cc is its host), handed out to the
  // window and the local API ----
  CloudEnvironments& Environments() { return *cloudEnvironments; }
  // The account service's address for cfg (cloud_env_app.cc; the mobile
  // link asks it too): apiBaseURLOverride when set, else the configured or
  // built-in one.
  std::string desktopAPIBaseURL(const config::Config* cfg);
  // What the auto-generate route calls (StartEnvironmentAutoGenerate when
  // unset); replaceable before the routes serve.
  std::function<base::Result<DesktopEnvironmentAutoGenerateResult>(const std::string&, const std::string&,
                                                                   const std::string&, const std::string&)>
      environmentAutoGenerateOp;
  // The environments (made by the constructor, never null); their build-log
  // streams run on tasks, which the destructor joins after cancelling them.
  std::unique_ptr<CloudEnvironments> cloudEnvironments;

  // ---- Workflows (desktop/orchestration, which owns their lock, runs and
  // cron task; orch_app.cc is its host), handed out to the window and the
  // local API ----
  Orchestration& Workflows() { return *orchestration; }

  // ---- Mobile remote control (desktop/phonelink; app_phonelink.cc):
  // phoneLink owns the listener, its connection, the status and the session
  // list the service was told, with their lock; this object is its desktop
  // (phoneLinkDesktop), which takes stateMu only while the link's lock is
  // free. startOnTheGoListener, the stops and publishOnTheGoRuntimeEvent
  // are above. ----
  void stopOnTheGoListener() { stopOnTheGoListenerWithWait(true); }
  void stopOnTheGoListenerForShutdown() { stopOnTheGoListenerWithWait(false); }
  bool onTheGoEnabledFromConfig();
  phonelink::Link& PhoneLink() { return *phoneLink; }
  // Announces the session list when the visible map changed; called after
  // a runtime is made, reopened, persisted, shut down or removed.
  void notifyOnTheGoSessionsChangedIfNeeded();
  std::unique_ptr<phonelink::Desktop> newPhoneLinkDesktop();
  const std::unique_ptr<phonelink::Desktop> phoneLinkDesktop{newPhoneLinkDesktop()};
  const std::unique_ptr<phonelink::Link> phoneLink{std::make_unique<phonelink::Link>(*phoneLinkDesktop)};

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

  // ---- Management pages: MCP servers (mcp_page.cc), language servers
  // (lsp_page.cc), skills and suggested tasks (skills_page.cc) and the
  // terminal panel (terminal_page.cc) ----
  // MCP servers (mcp_page.h).
  MCPPage& MCP() { return *mcpPage_; }

 private:
  MCPPageHost mcpPageHost();
  const std::unique_ptr<MCPPage> mcpPage_{std::make_unique<MCPPage>(mcpPageHost())};

 public:

  // Language servers (lsp_page.h): the active thread's manager, else a
  // stand-alone installer for one call; the project configuration of the
  // active workspace.
  LSPPage& LSP() { return *lspPage_; }
  // The active workspace's folder, or "".
  std::string activeWorkspacePath();

 private:
  LSPPageHost lspPageHost();
  const std::unique_ptr<LSPPage> lspPage_{std::make_unique<LSPPage>(lspPageHost())};

 public:

  // Skills and suggested tasks (skills_page.h).
  SkillsPage& Skills() { return *skillsPage_; }

 private:
  SkillsPageHost skillsPageHost();
  const std::unique_ptr<SkillsPage> skillsPage_{std::make_unique<SkillsPage>(skillsPageHost())};

 public:

  std::shared_ptr<threadRuntime> runtimeForTerminalStream(const std::string& stream_id);
  base::Result<std::shared_ptr<desktopRunner>> terminalRunnerFor(const std::string& stream_id);
  base::Result<void> WriteToTerminal(const std::string& stream_id, std::string_view data);
  base::Result<TerminalSnapshot> ReadFromTerminal(const std::string& stream_id);
  base::Result<void> ResizeTerminal(const std::string& stream_id, int cols, int rows);
  // The id is not recorded: later calls for it go to the current runner.
  base::Result<std::string> StartInteractiveTerminal();
  // The panel's shell of a thread, started on first use and never closed
  // here; both emit their call result.
  base::Result<TerminalToggleResult> ToggleInteractiveTerminal();
  base::Result<TerminalToggleResult> ToggleInteractiveTerminalForThread(const std::string& thread_id);
  base::Result<TerminalToggleResult> toggleInteractiveTerminalForThread(const std::string& thread_id);
  base::Result<CompactionResult> ForceCompaction();

  // ---- The command palette (command_palette.cc), text prediction, the
  // task diff and mention search (task_diff.cc), the team's billing
  // (team_billing.cc), onboarding (onboarding.cc), external links
  // (external_links.cc) and the front end's debug lines (split_pane_log.cc);
  // records in desktop_ops.h ----
  base::Result<std::vector<DesktopCommandSpec>> ListDesktopCommands();
  base::Result<DesktopCommandResult> ExecuteDesktopCommand(const std::string& command_id, const std::string& argument);
  // Text prediction (text_prediction.h), its tables under the part's own
  // lock.
  TextPredictions& Predictions() { return *textPredictions_; }

 private:
  TextPredictionHost textPredictionHost();
  const std::unique_ptr<TextPredictions> textPredictions_{
      std::make_unique<TextPredictions>(textPredictionHost())};

 public:
  // Both emit their call result on every return.
  base::Result<TaskDiffResult> GetTaskDiff();
  base::Result<TaskDiffResult> GetTaskDiffForThread(const std::string& thread_id);
  base::Result<TaskDiffResult> taskDiffFor(const std::string& thread_id, bool named);
  // Null for a blank query or a workspace without a path.
  std::optional<std::vector<std::string>> SearchMentionFiles(const std::string& query);
  base::Duration mentionSearchLimit = std::chrono::seconds(2);
  // None without a team; emits its call result.
  base::Result<std::shared_ptr<const http::TeamBillingUsageResponse>> GetTeamBillingUsage();
  bool NeedsOnboarding();
  base::Result<void> CompleteOnboarding();
  base::Result<void> ResetOnboarding();
  base::Result<void> setOnboardingCompleted(bool done);
  // Opens http(s) addresses with a host and mailto addresses only; emits
  // its call result.
  base::Result<void> OpenExternalURL(const std::string& address);
  void DebugLogFromFrontend(const std::string& message);

  // The workflows (made by the constructor, never null): the store, the
  // executor's runs and the cron scheduler. The destructor ends the
  // scheduler and the runs before any field they use goes.
  std::unique_ptr<Orchestration> orchestration;

  // Declared last: destroyed first, so its tasks end before the fields
  // they use go.
  appTasks tasks;

 private:
  base::Result<void> loadStateLocked();
  // What the workflows ask of this object (orch_app.cc).
  OrchestrationHost orchestrationHost();
  // What the environments ask of this object (cloud_env_app.cc).
  CloudEnvHost cloudEnvHost();
  void trace(std::string_view step) {
    if (lifecycleTrace) lifecycleTrace(step);
  }
};

// A saved thread's launch: the local launch without metadata, else the
// normal form of its launch fields.
DesktopLaunchConfig launchConfigFromMetadata(const telemetry::sessionpersist::Metadata* meta);
// The metadata's trimmed workspace root when set, else the trimmed fallback.
std::string workspaceRootFromMetadata(const telemetry::sessionpersist::Metadata* meta, const std::string& fallback);

// The inference gateway every desktop caller uses: VORLAN_DESKTOP_INFERENCE
// trimmed, else the configuration's inference address, else the built-in
// one.
std::string desktopInferenceBaseURL(const config::Config* cfg);
// The client the desktop's checkpoint commits name as their co-author.
inline constexpr const char* kDesktopCheckpointClient = "Vorlan Desktop";
// The checkpoint commit titler of a local agent (held weakly): the request
// and the response in, a title or "" out, at most 10 s.
std::function<std::string(const std::string&, const std::string&)> desktopCommitNamer(
    const std::shared_ptr<agent::Agent>& a);

// The environment tag a remote launch asks for: the requested one, else the
// folder's default, else "default" ("default" in any case is "default").
std::string desktopResolveRemoteLaunchEnvironmentTag(const envfiles::EnvironmentDefaults* defaults,
                                                     const std::string& requested);
// The browser tools' bridge every runtime context gets (app_safari.cc).
std::shared_ptr<context::SafariBridge> newDesktopSafariBridge(App& app);
// A desktop agent's extra context: the repository configuration's extra
// context (when repo is given) and the folder's nearest agents
// instructions, joined under "## Context: <source>" headings when both are
// there ("multiple sources"). Empty text when neither is.
struct desktopExtraContext {
  std::string text;
  std::string source;
};
desktopExtraContext joinDesktopExtraContext(const std::string& folder, const repoconfig::Config* repo);


// Sets the thread-runtime seams of app to their interim bodies (NewApp
// does this before the options run).
void installInterimThreadSeams(App& app);

// Builds the application object: built-in settings, an empty detached-window
// table, empty runtime and prediction tables, the application active, a
// fresh API token; then the options applied in order (absent ones skipped).
std::unique_ptr<App> NewApp(const std::vector<AppOption>& options);

}  // namespace vorlan::desktop::app
