// The desktop application object. It holds the parts of a thread's run
// and hands them out (Runtimes(), Sending(), Threads(), Workspaces(),
// RunSettings(), Answers(), Checkpoints(), RunEvents(), Terminal(),
// Commands(), TaskDiff(), each in a header of its own and told what it
// needs of the rest through a host struct), and its own operations. The
// desktop state (desktop_state.h: settings, workspaces, the active thread,
// the runtime table and the active run's mirror) is desktopState, under
// its reader-writer lock desktopState.mu; the parts' fields said to be
// guarded by it (the analytics consumer of Lifecycle() among them) are the
// application's own.
//
// Thread safety: every public method may be called from any thread.
//
// Threads and locks, in short (each group's fields and each part's header
// say the rest):
//  - Local API handlers and bound operations run on the caller's thread,
//    concurrently. The emitters and the logger (Window(),
//    window_outlets.h) copy the shell under desktopState.mu held for
//    reading and call it after releasing it, so nothing calls the shell,
//    builds a runtime, calls a runner or emits while holding
//    desktopState.mu. The prompt sender's lock and
//    desktopConfigFileMu() (pages.h) are taken before desktopState.mu,
//    never while it is held. The other parts this object holds and hands
//    out (attention notices, dropped files, the main window's geometry, the
//    front end's events, model options, text prediction, the sign-in) own
//    their locks, each a leaf: no part calls its host while holding its
//    lock, so desktopState.mu, which the hosts take, never nests in one.
//    The parts of a thread's run (the terminal panel, the command palette
//    and the task diff among them) and the settings page, the theme mode
//    and the onboarding flag have no locks of their own and take
//    desktopState.mu for their look-ups and saves only. The packages below
//    the app (workflows, environments, the phone link, voice, updates, the
//    Safari bridge) own their locks and say in their main headers who runs
//    what; what they need of the app comes through their hosts, whose go
//    runs on this object's tasks.
//  - tasks (a base::TaskGroup, declared last so it goes first) owns the
//    tasks that outlive their call: auth refreshes, a sign-in's serving and
//    time-out tasks, the run event loop's relay tasks (one per runtime),
//    tool-block summaries, snapshot saves, and the packages' tasks
//    (build-log streams, the phone link's listener, the voice session's
//    reader, the update checks). ~App stops and joins them first; the
//    workflows' runs and cron task end before that, with Workflows().
//  - A runtime's streamMu hands a run started while the relay still
//    finishes the previous one to the same relay task (event_loop.h).
//  - The shut-down closes each runtime on a thread of its own and waits 3 s
//    for them all; the login-shell capture runs before other threads start,
//    since it sets the process environment (app_lifecycle.h).
//
// Where things are (each file's own comment says more):
//   start-up, shut-down   Lifecycle() app_lifecycle.h (app_lifecycle.cc,
//                         quick_prompt.cc; runtime/lifecycle.h below)
//   local API, bindings   envelope.h (the guarded route table), api_routes.cc
//                         over records/api_ops.h, api_app_ops.cc, bindings.h
//                         and thread_bindings.cc for the bridge's calls
//   sending, runtimes     prompt_sending.h (send.cc), thread_runtimes.h
//                         (thread_runtimes.cc: find, reopen, cancel,
//                         close; local_runtime.cc, remote_runtime.cc,
//                         launch_runtime.cc, branch_suggestion.cc), the
//                         runners in runtime/runners.h
//   a run's events        event_loop.h (event_loop.cc: relay to agent:event
//                         and agent:finished; tool_blocks.cc), run_answers.h
//                         (answers.cc)
//   threads               threads.h (threads.cc, timeline_load.cc,
//                         thread_metadata.cc), checkpoint_ops.h (undo, redo,
//                         diff), TaskDiff() task_diff.h
//   the desktop state     desktop_state.h (desktop_state.cc); what the
//                         window loads, Boot() window_bootstrap.h
//   workspaces, settings  workspaces.h, Settings() settings_ops.h,
//                         run_settings.h, Theme() theme_mode.h,
//                         Onboarding() onboarding.h, quick_prompt.cc
//   sign-in, account      Auth() auth.h over runtime/login_server.h,
//                         team_billing.cc
//   pages                 Terminal() terminal_page.h, Commands()
//                         command_palette.h
//   the other parts, each Attention() attention.h, Drops() file_drop.h,
//   with its own state    WindowGeometry() window_geometry.h,
//   and lock, built over  FrontendEventListeners() frontend_events.h,
//   a host                Models() model_options.h (and the team's model
//                         controls), MCP() mcp_page.h, LSP() lsp_page.h,
//                         Skills() skills_page.h, Predictions()
//                         text_prediction.h, Browser() browser_view.h,
//                         Detached() detached_windows.h
//   the window            Window() window_outlets.h (external_links.cc,
//                         split_pane_log.cc: the developer build's trace)
//   analytics             the consumer in desktop/analytics
//   the packages below    handed out as Workflows() (desktop/orchestration;
//                         orch_app.cc, orch_bindings.cc), Environments()
//                         (desktop/cloudenv; cloud_env_app.cc,
//                         cloud_env_bindings.cc), OnTheGo()
//                         (on_the_go_link.h over desktop/phonelink;
//                         app_phonelink.cc), Voice()
//                         (app_voice.cc), Updates() (app_updates.cc) and
//                         Safari() (app_safari.cc): each .cc the package's
//                         host
//   the parts' hosts      app_wiring.h (AppWiring, this object's friend),
//                         defined in app_parts.cc and app_outlets.h (the
//                         parts of a thread's run), part_hosts.cc (the
//                         others) and the packages' host files above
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
#include "desktop/app/app_lifecycle.h"
// The parts' headers come with app_wiring.h, which declares their hosts.
#include "desktop/app/app_wiring.h"
#include "desktop/app/checkpoint_ops.h"
#include "desktop/app/desktop_state.h"
#include "desktop/app/frontend_events.h"
#include "desktop/app/model_options.h"
#include "desktop/app/onboarding.h"
#include "desktop/bridge/mode.h"
#include "desktop/bridge/runner.h"
#include "desktop/records/answers.h"
#include "desktop/records/attention.h"
#include "desktop/records/desktop_ops.h"
#include "desktop/records/launch.h"
#include "desktop/records/orch_records.h"
#include "desktop/records/pages.h"
#include "desktop/records/reasoning.h"
#include "desktop/records/records.h"
#include "desktop/records/run_failures.h"
#include "desktop/records/timeline.h"
#include "desktop/records/window_geometry.h"
#include "desktop/shell/shell.h"
#include "tools/effects.h"

namespace vorlan::config {
class Config;
}
namespace vorlan::agent {
class Agent;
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
namespace vorlan::envfiles {
struct EnvironmentDefaults;
}
namespace vorlan::context {
class SafariBridge;
}

namespace vorlan::desktop::app {

// A one-shot stop or done signal between a task and its owner: Close()
// fires it, Receive() waits for it.
using Signal = base::Channel<bool>;

// Tasks of the application object that may outlive the call that started
// them (the sign-in's serving and time-out tasks, background refreshes,
// server shut-downs). Stop wakes every sleeper; the owner then joins them.
using appTasks = base::TaskGroup;

class App;
using AppOption = std::function<void(App&)>;

// The option that stores the trimmed model in desktopState.startupModel.
AppOption WithStartupModel(std::string model);

class App {
 public:
  App();
  // Fires the workflow scheduler's stop signal and waits for its task.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Under desktopState.mu (write) keeps the shell and its main window. From then on
  // events reach the front end.
  void AttachWindowRuntime(std::shared_ptr<shell::Shell> shell, std::shared_ptr<shell::Window> main_window);
  // After the shell's loop has ended: lets go of the shell and the main
  // window, whose hooks hold this object, so both can be destroyed (and this
  // object's tasks joined) before the process exits.
  void DetachWindowRuntime();

  // ---- Start-up and shut-down (app_lifecycle.h): the shell's hooks and
  // their steps in order, quitting, the step trace and the analytics
  // consumer (the mobile link's start and stop are OnTheGo()'s) ----
  AppLifecycle& Lifecycle() { return lifecycle_; }

  // ---- The window's outlets (window_outlets.h): the shell and the main
  // window AttachWindowRuntime hands over, the quitting flag, under
  // desktopState.mu, and the emitters, the logger, the folder dialog and
  // external links over them ----
  WindowOutlets& Window() { return window_; }
  // Main-window geometry (window_geometry.h): the window's options, the
  // tracking task and its pending save, under the part's own lock.
  MainWindowGeometry& WindowGeometry() { return *windowGeometry_; }
  // Detached thread windows (detached_windows.h): the table has its own
  // lock.
  DetachedWindows& Detached() { return *detachedWindows_; }
  // Events the front end emits (frontend_events.h): the shell's
  // on_frontend_event dispatches them; voice input listens.
  FrontendEvents& FrontendEventListeners() { return frontendEvents_; }
  // What the window reads when it loads: its run settings and the
  // bootstrap record (window_bootstrap.h).
  WindowBootstrap& Boot() { return boot_; }

  // ---- The parts of a thread's run, each with its own header: the
  // thread runtimes (thread_runtimes.h), prompt sending (prompt_sending.h),
  // the terminal panel with compaction (terminal_page.h), the command
  // palette (command_palette.h) and the task diff with the composer's
  // mention search (task_diff.h) over the others ----
  RunAnswers& Answers() { return answers_; }
  CheckpointOps& Checkpoints() { return checkpoints_; }
  RunEventLoop& RunEvents() { return runEvents_; }
  ThreadRunSettings& RunSettings() { return runSettings_; }
  WorkspaceList& Workspaces() { return workspaces_; }
  ThreadList& Threads() { return threads_; }
  ThreadRuntimes& Runtimes() { return runtimes_; }
  PromptSending& Sending() { return sending_; }
  TerminalPage& Terminal() { return terminal_; }
  CommandPalette& Commands() { return commands_; }
  TaskDiffOps& TaskDiff() { return taskDiff_; }

  // ---- The other parts, each with its own state and lock ----
  // The browser view (browser_view.h): the front end's eight operations
  // over the process-wide manager and its lock.
  BrowserView& Browser() { return *browserView_; }
  // Sign-in (auth.h): the account status, the browser sign-in and its
  // waiting state.
  SignIn& Auth() { return *signIn_; }
  // Model options and team controls (model_options.h), with the last good
  // controls.
  ModelOptions& Models() { return modelOptions_; }
  // Attention notices (attention.h): the badge, the notifications and the
  // click that brings a thread back.
  AttentionNotices& Attention() { return *attention_; }
  // Dropped and picked files (file_drop.h), with the paths handed over in
  // this run.
  FileDrops& Drops() { return *fileDrops_; }
  // Management pages: MCP servers (mcp_page.h); language servers
  // (lsp_page.h: the active thread's manager, else a stand-alone installer
  // for one call, and the active workspace's project configuration);
  // skills and suggested tasks (skills_page.h).
  MCPPage& MCP() { return *mcpPage_; }
  LSPPage& LSP() { return *lspPage_; }
  SkillsPage& Skills() { return *skillsPage_; }
  // Text prediction (text_prediction.h), its tables under the part's own
  // lock.
  TextPredictions& Predictions() { return *textPredictions_; }

  // ---- Settings: the settings page (settings_ops.h) with the agent and
  // desktop settings, the tool inventory, linked projects and the
  // configuration the other parts are given; the theme mode
  // (theme_mode.h); the first start's onboarding flag (onboarding.h). None
  // has a lock of its own. ----
  SettingsPage& Settings() { return settings_; }
  WindowThemeMode& Theme() { return theme_; }
  OnboardingFlag& Onboarding() { return onboarding_; }

  // ---- The packages below the app, each owning its locks and tasks and
  // built over its host (app_wiring.h) ----
  // The Safari operations (desktop/safari; app_safari.cc): the bridge
  // manager, driving the browser view through the automation bridge, for
  // the agent's bridge and the local API.
  safari::Operations& Safari() { return *safariOps_; }
  // Updates (desktop/updates; app_updates.cc): the checks' ticker, the
  // offered address and the staged update.
  updates::Updater& Updates() { return *updater_; }
  // Voice (desktop/voice; app_voice.cc): the realtime session, its
  // window-event listeners and the relay.
  voice::Voice& Voice() { return *voiceInput_; }
  // Cloud environments (desktop/cloudenv; cloud_env_app.cc): their
  // definitions and build-log registry, for the window and the local API.
  CloudEnvironments& Environments() { return *cloudEnvironments_; }
  // Workflows (desktop/orchestration; orch_app.cc): their store, runs and
  // cron task, for the window and the local API.
  Orchestration& Workflows() { return *orchestration_; }
  // Mobile remote control (on_the_go_link.h over desktop/phonelink;
  // app_phonelink.cc is the desktop the link drives): the part owns the
  // link, which owns the listener, its connection, the status and the
  // session list the service was told.
  OnTheGoLink& OnTheGo() { return *onTheGo_; }

  // The account service's address for cfg (cloud_env_app.cc; the mobile
  // link asks it too): apiBaseURLOverride when set, else the configured or
  // built-in one.
  std::string desktopAPIBaseURL(const config::Config* cfg);
  // The team's billing (team_billing.cc; records in desktop_ops.h): none
  // without a team; emits its call result.
  base::Result<std::shared_ptr<const http::TeamBillingUsageResponse>> GetTeamBillingUsage();

  // ---- Seams and overrides: unset by default, set before the shell
  // starts ----
  // Routes added to every table APIBridgeMiddleware builds, after the
  // application's own (one on the same path replaces it). Set before the
  // middleware is built.
  std::map<std::string, std::function<void(const shell::Request&, shell::Response&)>> testRoutes;
  // The clock used for creation and last-use times (Unix seconds).
  std::function<int64_t()> nowUnix;
  // The browser launcher of the sign-in, the MCP page's sign-in and
  // external links (openURLInBrowser when unset).
  std::function<base::Result<void>(const std::string& url)> openBrowser;
  // The split-pane trace of sends and runs (splitPaneLogLine when unset by
  // a test).
  std::function<void(const std::string& line)> splitPaneLog;
  // What the restart's quitting does (Lifecycle().quitApplication when
  // unset).
  std::function<void()> updateQuit;
  // What the auto-generate route calls (StartEnvironmentAutoGenerate when
  // unset); replaceable before the routes serve.
  std::function<base::Result<DesktopEnvironmentAutoGenerateResult>(const std::string&, const std::string&,
                                                                   const std::string&, const std::string&)>
      environmentAutoGenerateOp;
  // When set they replace the configuration loader, the sign-in resolver
  // (the saved sign-in, or none when signed out), the project detector and
  // the account-service address of the environment operations.
  std::function<std::shared_ptr<config::Config>()> configFactory;
  std::function<base::Result<std::shared_ptr<const vorlanauth::VorlanAuthTokens>>()> authResolver;
  std::function<base::Result<std::string>(const std::string& folder)> projectDetector;
  std::string apiBaseURLOverride;

  // The per-launch local API token (hex of 32 random bytes); never written,
  // logged or put in a URL. Set by NewApp.
  std::string apiToken;

  // The parts below are declared in the order they are made and used:
  // each is built over the fields before it, and they go in the reverse
  // order, tasks first.
 private:
  AppLifecycle lifecycle_{AppWiring::lifecycleHost(*this)};
  const std::unique_ptr<BrowserView> browserView_{std::make_unique<BrowserView>(AppWiring::browserViewHost(*this))};
  const std::unique_ptr<safari::Operations> safariOps_{AppWiring::newSafariOps(*this)};
  const std::unique_ptr<SignIn> signIn_{std::make_unique<SignIn>(AppWiring::signInHost(*this))};
  ModelOptions modelOptions_;
  WindowOutlets window_{AppWiring::windowHost(*this)};
  const std::unique_ptr<MainWindowGeometry> windowGeometry_{
      std::make_unique<MainWindowGeometry>(AppWiring::windowGeometryHost(*this))};

 public:
  // ---- The desktop state (desktop_state.h) and its lock, desktopState.mu ----
  DesktopState desktopState{[this] { return nowUnix(); }};

 private:
  // The parts of a thread's run; declared before tasks, whose tasks use
  // them.
  RunAnswers answers_{AppWiring::answersHost(*this)};
  CheckpointOps checkpoints_{desktopState, AppWiring::outlets(*this)};
  RunEventLoop runEvents_{AppWiring::runEventsHost(*this)};
  ThreadRunSettings runSettings_{AppWiring::runSettingsHost(*this)};
  WorkspaceList workspaces_{AppWiring::workspacesHost(*this)};
  ThreadList threads_{AppWiring::threadsHost(*this)};
  ThreadRuntimes runtimes_{AppWiring::runtimesHost(*this)};
  PromptSending sending_{AppWiring::sendingHost(*this)};
  TerminalPage terminal_{AppWiring::terminalHost(*this)};
  CommandPalette commands_{AppWiring::commandsHost(*this)};
  TaskDiffOps taskDiff_{AppWiring::taskDiffHost(*this)};
  WindowBootstrap boot_{AppWiring::bootHost(*this)};

  const std::unique_ptr<DetachedWindows> detachedWindows_{
      std::make_unique<DetachedWindows>(AppWiring::detachedWindowsHost(*this))};
  const std::unique_ptr<updates::Updater> updater_{AppWiring::newUpdater(*this)};
  const std::unique_ptr<AttentionNotices> attention_{std::make_unique<AttentionNotices>(AppWiring::attentionHost(*this))};
  FrontendEvents frontendEvents_;
  const std::unique_ptr<voice::Voice> voiceInput_{AppWiring::newVoiceInput(*this)};
  const std::unique_ptr<FileDrops> fileDrops_{std::make_unique<FileDrops>(AppWiring::fileDropHost(*this))};
  // Made by the constructor, never null; their build-log streams run on
  // tasks, which the destructor joins after cancelling them.
  std::unique_ptr<CloudEnvironments> cloudEnvironments_;
  const std::unique_ptr<OnTheGoLink> onTheGo_{std::make_unique<OnTheGoLink>(AppWiring::onTheGoHost(*this))};
  const std::unique_ptr<MCPPage> mcpPage_{std::make_unique<MCPPage>(AppWiring::mcpPageHost(*this))};
  const std::unique_ptr<LSPPage> lspPage_{std::make_unique<LSPPage>(AppWiring::lspPageHost(*this))};
  const std::unique_ptr<SkillsPage> skillsPage_{std::make_unique<SkillsPage>(AppWiring::skillsPageHost(*this))};
  SettingsPage settings_{AppWiring::settingsHost(*this)};
  WindowThemeMode theme_{AppWiring::themeHost(*this)};
  OnboardingFlag onboarding_{OnboardingHost{desktopState}};
  const std::unique_ptr<TextPredictions> textPredictions_{
      std::make_unique<TextPredictions>(AppWiring::textPredictionHost(*this))};
  // The workflows (made by the constructor, never null): the store, the
  // executor's runs and the cron scheduler. The destructor ends the
  // scheduler and the runs before any field they use goes.
  std::unique_ptr<Orchestration> orchestration_;

  // The parts' hosts (app_wiring.h) are made from the fields above.
  friend struct AppWiring;

 public:
  // Declared last: destroyed first, so its tasks end before the fields
  // they use go.
  appTasks tasks;
};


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
