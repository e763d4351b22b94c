// How the application object is wired: the host each part is built with,
// made from the application object's own fields. The application object
// names this struct its friend and calls these in its fields' initialisers,
// in the order the fields are declared (the workflows' and the
// environments' in its constructor's body); nothing else calls them.
//
// Each host's callbacks capture the application object by reference and
// reach its emitters, log, tasks and state when they run, never while a
// part's lock is held (each part's header says what it calls when). The
// definitions sit beside the part they serve: app_parts.cc (the parts of a
// thread's run), part_hosts.cc (the other parts), orch_app.cc,
// cloud_env_app.cc, app_phonelink.cc, app_updates.cc, app_voice.cc and
// app_safari.cc (the packages below the app).
#pragma once

#include <memory>
#include <string>

#include "desktop/app/app_lifecycle.h"
#include "desktop/app/app_outlets.h"
#include "desktop/app/attention.h"
#include "desktop/app/auth.h"
#include "desktop/app/browser_view.h"
#include "desktop/app/command_palette.h"
#include "desktop/app/detached_windows.h"
#include "desktop/app/event_loop.h"
#include "desktop/app/file_drop.h"
#include "desktop/app/lsp_page.h"
#include "desktop/app/mcp_page.h"
#include "desktop/app/on_the_go_link.h"
#include "desktop/app/prompt_sending.h"
#include "desktop/app/run_answers.h"
#include "desktop/app/run_settings.h"
#include "desktop/app/settings_ops.h"
#include "desktop/app/skills_page.h"
#include "desktop/app/task_diff.h"
#include "desktop/app/terminal_page.h"
#include "desktop/app/text_prediction.h"
#include "desktop/app/theme_mode.h"
#include "desktop/app/thread_runtimes.h"
#include "desktop/app/threads.h"
#include "desktop/app/window_bootstrap.h"
#include "desktop/app/window_geometry.h"
#include "desktop/app/window_outlets.h"
#include "desktop/app/workspaces.h"
#include "desktop/cloudenv/cloudenv.h"
#include "desktop/orchestration/orchestration.h"
#include "desktop/safari/safari_automation.h"
#include "desktop/updates/updates.h"
#include "desktop/voice/voice.h"

namespace vorlan::desktop::app {

class App;

struct AppWiring {
  // Start-up and shut-down (part_hosts.cc).
  static AppLifecycleHost lifecycleHost(App& app);

  // The window and its outlets (part_hosts.cc; the outlets, app_parts.cc).
  static WindowOutletsHost windowHost(App& app);
  static AppOutlets outlets(App& app);
  static MainWindowGeometryHost windowGeometryHost(App& app);

  // The parts of a thread's run (app_parts.cc).
  static RunAnswersHost answersHost(App& app);
  static RunEventLoopHost runEventsHost(App& app);
  static ThreadRunSettingsHost runSettingsHost(App& app);
  static WorkspaceListHost workspacesHost(App& app);
  static ThreadListHost threadsHost(App& app);
  static ThreadRuntimesHost runtimesHost(App& app);
  static PromptSendingHost sendingHost(App& app);
  static TerminalPageHost terminalHost(App& app);
  static CommandPaletteHost commandsHost(App& app);
  static TaskDiffHost taskDiffHost(App& app);
  static WindowBootstrapHost bootHost(App& app);

  // The other parts, each with its own state and lock (part_hosts.cc).
  static BrowserViewHost browserViewHost(App& app);
  static SignInHost signInHost(App& app);
  static DetachedWindowsHost detachedWindowsHost(App& app);
  static AttentionHost attentionHost(App& app);
  static FileDropHost fileDropHost(App& app);
  static MCPPageHost mcpPageHost(App& app);
  static LSPPageHost lspPageHost(App& app);
  static SkillsPageHost skillsPageHost(App& app);
  static SettingsPageHost settingsHost(App& app);
  static WindowThemeModeHost themeHost(App& app);
  static TextPredictionHost textPredictionHost(App& app);
  // The active workspace's folder, or "" (the LSP, skills and task-diff
  // hosts ask it).
  static std::string activeWorkspacePath(App& app);

  // The packages below the app, each built over its host.
  static std::unique_ptr<safari::Operations> newSafariOps(App& app);  // app_safari.cc
  static std::unique_ptr<updates::Updater> newUpdater(App& app);      // app_updates.cc
  static std::unique_ptr<voice::Voice> newVoiceInput(App& app);       // app_voice.cc
  static OnTheGoLinkHost onTheGoHost(App& app);                       // app_phonelink.cc
  static OrchestrationHost orchestrationHost(App& app);               // orch_app.cc
  static CloudEnvHost cloudEnvHost(App& app);                         // cloud_env_app.cc
};

}  // namespace vorlan::desktop::app
