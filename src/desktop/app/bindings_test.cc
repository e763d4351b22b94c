// The bound service: every exported operation of App is reachable from the
// window, and each binding hands its positional arguments to its operation
// in order and answers the operation's result in its JSON form.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/subprocess.h"
#include "desktop/app/app.h"
#include "desktop/app/bindings.h"
#include "desktop/app/envelope.h"
#include "desktop/app/saved_session_test_support.h"
#include "desktop/app/settings_test_support.h"
#include "projectstate/projectstate.h"
#include "suggestedtasks/suggestedtasks.h"
#include "testing/command.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- The exported operations of App and of the parts it hands out, read
// from their declarations ----

// The public methods of class `name` in the header `file` of this folder
// whose names begin with a capital letter, as the declaration lists them.
std::set<std::string> ExportedOperationsOf(const std::string& file, const std::string& name) {
  // A header that can't be opened gives an empty text, so the class search below fails and reports
  // it; there is no separate check of the stream. The path is joined to the test source folder, so
  // "../voice/voice.h" reaches a neighbouring folder.
  std::ifstream in(std::string(VORLAN_TEST_SOURCE_DIR) + "/" + file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The leading line break and the closing " {" tie the match to a definition at the start of a
  // line. A forward declaration ("class App;") or a definition with a base class before its brace
  // does not match.
  const size_t begin = text.find("\nclass " + name + " {");
  // The first "};" at the start of a line ends the class, so nested types must keep their closing
  // brace indented or the reading stops there. When begin is npos this search gives npos too.
  const size_t end = text.find("\n};", begin);
  // EXPECT records the failure and carries on, so the return below is what keeps substr from being
  // called with npos.
  EXPECT_NE(begin, std::string::npos) << file << " declares no class " << name;
  if (begin == std::string::npos || end == std::string::npos) return {};
  std::string body = text.substr(begin, end - begin);
  // Private sections end at the next public one, or at the class's end.
  static const std::regex priv(R"(\n private:[\s\S]*?(?=\n public:|$))");
  // Private sections go first, found by their label at one blank of indentation. What remains is
  // read as the class's exported surface, so a label indented differently would let private
  // methods through.
  body = std::regex_replace(body, priv, "");
  // Line comments must be gone before the declarations are matched: a remark such as "see
  // SendPrompt (above)" would otherwise count as a method. Block comments are not removed.
  body = std::regex_replace(body, std::regex("//[^\n]*"), "");
  // A declaration: a type (a name, a template's closing '>', '*' or '&'),
  // blanks, then the name and its parameter list.
  static const std::regex decl(R"(([A-Za-z0-9_>*&])\s+([A-Z][A-Za-z0-9]*)\s*\()");
  // A set folds overloads into one name, so two overloads of an operation need a single entry in
  // the tables below.
  std::set<std::string> names;
  // For "base::Result<void> SendPrompt(" the first group holds the '>' and the second
  // "SendPrompt". A method that begins with a small letter never matches, and a destructor doesn't
  // either, since '~' stands between the blank and the name.
  for (std::sregex_iterator it(body.begin(), body.end(), decl), done; it != done; ++it) {
    // The class's own constructor is no operation.
    if ((*it)[2].str() != name) names.insert((*it)[2].str());
  }
  return names;
}

// App's own exported methods; the parts it hands out are read below.
std::set<std::string> ExportedOperationsOfApp() { return ExportedOperationsOf("app.h", "App"); }

// Exported methods that are not operations of the front end, each with why.
const std::map<std::string, std::string>& NotFrontEndOperations() {
  // A name listed here is skipped by the reachability check but must still be declared on App, so
  // an entry left behind after a method is removed fails the test. The reasons are printed in that
  // failure.
  static const std::map<std::string, std::string> m = {
      {"AttachWindowRuntime", "the entry point hands the shell over"},
      {"DetachWindowRuntime", "the entry point lets the shell go after its loop"},
      {"RunEvents", "hands out the run event loop, which has no operation of the front end"},
  };
  return m;
}

// A part App hands out through an accessor: where it is declared, the name
// the window reaches each of its operations by, and its methods that are
// not operations of the front end, each with why. Every exported method of
// the part is in one of the two.
struct HandedOutPart {
  // Must be spelled as the method on the class that hands the part out, because the check looks it
  // up among that class's exported names.
  std::string accessor;
  // Relative to the test source folder, as ExportedOperationsOf joins it.
  std::string header;
  // The bare class name as it stands in the header; it is searched for literally, followed by "
  // {".
  std::string cls;
  // From the method's own name to the operation's name in the binding table or after "/api/" in a
  // route, for example "GetDefault" to "GetDefaultEnvironment". This map is consulted before
  // notFrontEnd.
  std::map<std::string, std::string> reachedAs;
  // From the method's name to the reason. A method added to the part and put in neither map fails
  // the test, so someone has to decide whether the window should reach it.
  std::map<std::string, std::string> notFrontEnd;
  // The accessor of the part that hands this one out; "" when App does.
  std::string via;
};

// Maps each method to prefix plus its own name: with "Safari", "Open" becomes "SafariOpen". An
// empty prefix maps each method to itself, for parts whose methods already carry the operation's
// name.
std::map<std::string, std::string> Prefixed(const std::string& prefix, std::initializer_list<const char*> ops) {
  std::map<std::string, std::string> m;
  for (const char* op : ops) m[op] = prefix + op;
  return m;
}

const std::vector<HandedOutPart>& HandedOutParts() {
  // Built once and kept for the whole run, which matters because the test below stores pointers to
  // its elements.
  static const std::vector<HandedOutPart> parts = {
      {"Workflows", "../orchestration/orchestration.h", "Orchestration",
       Prefixed("Orch", {"EnsureDirectories", "ListAgents", "GetAgent", "SaveAgent", "DeleteAgent", "ListWorkflows",
                         "GetWorkflow", "SaveWorkflow", "DeleteWorkflow", "ListRuns", "GetRun", "CreateRun",
                         "UpdateRun", "AppendAuditEntry", "ExecuteWorkflow", "QueryAuditLog", "GetDashboardStats"}),
       {{"UpdateRunOnDisk", "the executor's own steps"},
        {"FailInterruptedRuns", "start-up"},
        {"StartCronScheduler", "start-up"},
        {"SignalCronStop", "shut-down"},
        {"JoinCronScheduler", "shut-down"},
        {"CronTaskHeld", "shut-down asks it"},
        {"CheckCronTriggers", "the scheduler's own check"},
        {"StopAndJoin", "the destructor"}}},
      {"Environments", "../cloudenv/cloudenv.h", "CloudEnvironments",
       {{"List", "ListEnvironments"},
        {"GetDefault", "GetDefaultEnvironment"},
        {"SetDefault", "SetDefaultEnvironment"},
        {"GetDetails", "GetEnvironmentDetails"},
        {"GetSizeConfig", "GetEnvironmentSizeConfig"},
        {"SaveSizeConfig", "SaveEnvironmentSizeConfig"},
        {"Delete", "DeleteEnvironment"},
        {"QueueBuild", "QueueEnvironmentBuild"},
        {"StartBuildLogs", "StartEnvironmentBuildLogs"},
        {"StopBuildLogs", "StopEnvironmentBuildLogs"},
        {"GetAutoGenerateContext", "GetEnvironmentAutoGenerateContext"},
        {"StartAutoGenerate", "StartEnvironmentAutoGenerate"},
        {"CommitAndBuild", "CommitAndBuildEnvironment"}},
       {{"ResolveContext", "the operations' own look-up"},
        {"CancelBuildLogStreams", "shut-down"},
        {"BuildLogStreamCount", "a count for tests"}}},
      {"Safari", "../safari/safari_automation.h", "Operations",
       Prefixed("Safari", {"GetStatus", "Open", "Close", "Navigate", "Reload", "GoBack", "GetURL", "Evaluate", "Call"}),
       {{"CloseForShutdown", "shut-down"},
        {"Manager", "the agent's bridge"},
        {"CurrentManager", "the agent's bridge"},
        {"UseManager", "a seam for tests"}}},
      {"Updates", "../updates/updates.h", "Updater",
       {{"CheckForUpdate", "CheckForUpdate"},
        {"TriggerManualCheck", "TriggerManualUpdateCheck"},
        {"PerformUpdate", "PerformUpdate"},
        {"RestartApp", "RestartApp"}},
       {{"RunStartupCheck", "start-up"},
        {"StartPeriodicCheck", "start-up"},
        {"StopPeriodicCheck", "shut-down"},
        {"Staged", "the restart's own look-up"}}},
      {"Voice", "../voice/voice.h", "Voice",
       {{"TranscribePromptAudio", "TranscribePromptAudio"},
        {"StartRealtime", "StartRealtimeTranscription"},
        {"AppendRealtimeAudio", "AppendRealtimeTranscriptionAudio"},
        {"CommitRealtime", "CommitRealtimeTranscription"},
        {"StopRealtime", "StopRealtimeTranscription"},
        {"RelayURL", "RealtimeTranscriptionRelayURL"}},
       {{"RegisterHooks", "the window's attachment"},
        {"RemoveHooks", "shut-down"},
        {"StartRelay", "the window's attachment"},
        {"StopRelay", "shut-down"}}},
      {"PhoneLink", "../phonelink/on_the_go.h", "Link",
       {{"Status", "GetOnTheGoStatus"}},
       {{"Start", "start-up and the settings' switch"},
        {"Stop", "shut-down and the settings' switch"},
        {"Cancel", "the destructor"},
        {"AppendLog", "the link's own log"},
        {"HandleMessage", "the service's requests"},
        {"PublishEvent", "the run event loop"},
        {"NotifySessionsChangedIfNeeded", "the runtime table's changes"},
        {"Clock", "the link's clock"},
        {"Inspect", "a view for tests"}},
       "OnTheGo"},
      {"Window", "window_outlets.h", "WindowOutlets",
       Prefixed("", {"MarkQuitting", "IsQuitting", "LogFromFrontend", "DebugLogFromFrontend", "OpenExternalURL"}),
       {{"Attach", "the entry point hands the shell over"},
        {"Detach", "the entry point lets the shell go"},
        {"Shell", "the parts' hosts"},
        {"MainWindow", "the parts' hosts"},
        {"ShellAndMainWindow", "the browser view's host"},
        {"EmitEvent", "the parts and the packages' hosts"},
        {"EmitCallResult", "the parts and the packages' hosts"},
        {"CallResultsHeard", "the parts' outlets"},
        {"Log", "the parts, the packages' hosts and the program"},
        {"OpenDirectoryDialog", "the settings' and the workspaces' pickers"},
        {"Outlets", "the parts' hosts"}}},
      {"OnTheGo", "on_the_go_link.h", "OnTheGoLink", {},
       {{"StartListener", "start-up and the settings' switch"},
        {"StopListenerWithWait", "the stops below"},
        {"StopListener", "the settings' switch"},
        {"StopListenerForShutdown", "shut-down"},
        {"Cancel", "the destructor"},
        {"PublishRuntimeEvent", "the run event loop"},
        {"NotifySessionsChangedIfNeeded", "the runtime table's changes"}}},
      {"Attention", "attention.h", "AttentionNotices",
       {{"SetAppActive", "SetAppActive"},
        {"EnsureNotificationPermission", "RequestNotificationPermission"},
        {"FocusMainWindowThread", "FocusMainWindowThread"}},
       {{"AttachServices", "the entry point hands the badge and notification services over"},
        {"AttachAdapters", "a seam for tests"},
        {"HandleEvent", "the run event loop"},
        {"HandleRunFinished", "the run event loop"},
        {"AppActive", "a read for tests"},
        {"UnreadCount", "a read for tests"}}},
      {"Drops", "file_drop.h", "FileDrops",
       Prefixed("", {"SaveDroppedFile", "ReadDroppedImageAsDataURL", "PickDirectory", "PickAttachmentFiles"}),
       {{"RegisterHooks", "the window's attachment"},
        {"HandleDrop", "the main window's drop listener"},
        {"RememberHandedPath", "the drop and the pickers"}}},
      {"WindowGeometry", "window_geometry.h", "MainWindowGeometry", {},
       {{"Options", "the entry point builds the main window from it"},
        {"StartTracking", "the window's attachment"},
        {"Flush", "shut-down"},
        {"StopTracking", "shut-down"},
        {"EndTracking", "the destructor"},
        {"ShowAndFocus", "the attention notices and the detached windows"}}},
      {"FrontendEventListeners", "frontend_events.h", "FrontendEvents", {},
       {{"On", "voice input's listeners"},
        {"Dispatch", "the shell's on_frontend_event"},
        {"ListenerCount", "a read for tests"}}},
      {"Models", "model_options.h", "ModelOptions", Prefixed("", {"GetAvailableModels"}),
       {{"ApplyTeamControls", "the run settings and the launches"}}},
      {"LSP", "lsp_page.h", "LSPPage",
       Prefixed("", {"GetLSPStatus", "GetLSPRegistryInfo", "ListLSPPackages", "InstallLSPRegistry", "UpdateLSPRegistry",
                     "InstallLSPPackage", "UninstallLSPPackage", "UpdateLSPPackages", "ListLSPServerConfigs",
                     "SaveLSPServerConfig", "DeleteLSPServerConfig", "RestartLSPServers",
                     "GetDefaultLSPServerConfig"}),
       {}},
      {"MCP", "mcp_page.h", "MCPPage",
       Prefixed("", {"ListMCPServers", "SaveMCPServer", "ToggleMCPServer", "DeleteMCPServer", "ReloadMCPServers",
                     "StartMCPOAuthLogin", "ProbeMCPServerOAuth"}),
       {}},
      {"Skills", "skills_page.h", "SkillsPage", Prefixed("", {"ListSkills", "InstallSkill", "GetSuggestedTasks"}), {}},
      {"Predictions", "text_prediction.h", "TextPredictions",
       Prefixed("", {"GetTextPrediction", "ShowTextPrediction", "ResolveTextPrediction"}),
       {{"Snapshot", "a read for tests"}}},
      {"Auth", "auth.h", "SignIn", Prefixed("", {"GetAuthStatus", "StartLogin", "Logout", "CancelLogin", "SetInferenceKey"}),
       {{"Resolve", "the runtimes, the environments and the mobile link"},
        {"LoginInProgress", "a read of the sign-in's state"}}},
      {"Browser", "browser_view.h", "BrowserView",
       Prefixed("", {"InitBrowserView", "SetBrowserViewBounds", "SetBrowserViewURL", "ExecBrowserViewJS",
                     "BrowserViewGoBack", "GetBrowserViewURL", "DestroyBrowserView", "TakeBrowserViewSnapshot"}),
       {{"EnsureSafariViewReady", "the agent's browser bridge"},
        {"EnsureBrowserViewDefault", "the agent's browser bridge"}}},
      {"Answers", "run_answers.h", "RunAnswers",
       Prefixed("", {"SendToolConfirmation", "SendToolConfirmationForThread", "SendExternalAccessConfirmation",
                     "SendExternalAccessConfirmationForThread", "SendPlanModeConfirmation",
                     "SendPlanModeConfirmationForThread", "SendPlanAcceptance", "SendPlanAcceptanceForThread",
                     "SendQuestionnaireResponse", "SendQuestionnaireResponseForThread", "SendSecretResponse",
                     "SendSecretResponseForThread", "PopLastAssistantTurn", "PopLastAssistantTurnForThread",
                     "DropLastTurnForThread", "SetQueuedUserNudges", "SetQueuedUserNudgesForThread"}),
       {}},
      {"Checkpoints", "checkpoint_ops.h", "CheckpointOps",
       Prefixed("", {"UndoCheckpoint", "UndoCheckpointForThread", "GetCheckpointDiff", "GetCheckpointDiffForThread"}),
       {}},
      {"RunSettings", "run_settings.h", "ThreadRunSettings",
       Prefixed("", {"SetMode", "SetModel", "SetOrchestrationAgent", "SetReasoningEffort", "SetSystemPromptID",
                     "SetModeForThread", "SetModelForThread", "SetOrchestrationAgentForThread",
                     "SetReasoningEffortForThread", "SetSystemPromptIDForThread", "SetMultiPlan",
                     "SetMultiPlanForThread", "ToggleMultiPlan", "GetMultiPlanEnabled", "GetMultiPlanEnabledForThread",
                     "SetAutoAcceptPlans", "SetAutoAcceptPlansForThread", "GetAutoAcceptPlans",
                     "GetAutoAcceptPlansForThread"}),
       {}},
      {"Workspaces", "workspaces.h", "WorkspaceList",
       Prefixed("", {"ListWorkspaces", "AddWorkspace", "RemoveWorkspace", "SetActiveWorkspace", "SetWorkspace",
                     "ClearActiveWorkspace", "PickWorkspaceFolder", "IsGitRepo"}),
       {{"ListWorkspacesLocked", "its caller holds stateMu"}}},
      {"Threads", "threads.h", "ThreadList",
       Prefixed("", {"ListThreads", "OpenThread", "RenameThread", "DeleteThread", "NewThread", "SetActiveThread",
                     "ListSessions", "SearchThreads", "LoadThreadTimeline"}),
       {}},
      {"Runtimes", "thread_runtimes.h", "ThreadRuntimes",
       Prefixed("", {"CancelRun", "CancelRunForThread", "ShutdownThreadAgent", "GenerateBranchNameSuggestion",
                     "GetLaunchOptions"}),
       {}},
      {"Sending", "prompt_sending.h", "PromptSending", Prefixed("", {"SendPrompt"}), {}},
      {"Settings", "settings_ops.h", "SettingsPage",
       {{"GetAgentConfig", "GetAgentConfig"},
        {"SaveAgentConfig", "SaveAgentConfig"},
        {"SaveAgentConfigFields", "SaveAgentConfig"},
        {"GetSessionToolInventory", "GetSessionToolInventory"},
        {"GetDesktopSettings", "GetDesktopSettings"},
        {"SaveDesktopSettings", "SaveDesktopSettings"},
        {"PickLinkProjectFolder", "PickLinkProjectFolder"},
        {"LinkProject", "LinkProject"}},
       {}},
      {"Theme", "theme_mode.h", "WindowThemeMode",
       Prefixed("", {"SetThemeMode", "NotifySystemThemeChanged", "StartupWindowThemes"}), {}},
      {"Commands", "command_palette.h", "CommandPalette",
       Prefixed("", {"ListDesktopCommands", "ExecuteDesktopCommand"}), {}},
      {"TaskDiff", "task_diff.h", "TaskDiffOps",
       Prefixed("", {"GetTaskDiff", "GetTaskDiffForThread", "SearchMentionFiles"}), {}},
      {"Onboarding", "onboarding.h", "OnboardingFlag",
       Prefixed("", {"NeedsOnboarding", "CompleteOnboarding", "ResetOnboarding"}), {}},
      {"Terminal", "terminal_page.h", "TerminalPage",
       Prefixed("", {"WriteToTerminal", "ReadFromTerminal", "ResizeTerminal", "StartInteractiveTerminal",
                     "ToggleInteractiveTerminal", "ToggleInteractiveTerminalForThread", "ForceCompaction"}),
       {}},
      {"Boot", "window_bootstrap.h", "WindowBootstrap", Prefixed("", {"Initialize", "Bootstrap", "State"}), {}},
      {"Lifecycle", "app_lifecycle.h", "AppLifecycle", {},
       {{"ServiceStartup", "the shell's start-up hook"},
        {"ServiceShutdown", "the shell's shut-down hook"},
        {"Trace", "the parts' steps name themselves to the trace"}}},
      {"Detached", "detached_windows.h", "DetachedWindows",
       Prefixed("", {"DetachThread", "ReattachThread", "IsThreadDetached", "ListDetachedThreads"}),
       {{"CloseWindow", "a deleted thread's window"}}},
  };
  return parts;
}

// Collects the names the window can reach from the binding table and the routes, then walks the
// methods read from app.h. A plain method must be reachable under its own name, while an accessor
// leads into its part, where the part's two maps decide. The last loops go the other way and fail
// on entries whose method has gone.
TEST(BoundService, EveryExportedOperationOfAppIsBoundOrRouted) {
  auto app = NewApp({});
  std::set<std::string> reachable;
  // Just the names matter here; no operation is called, so the app needs no window or loaded
  // state.
  for (const auto& [name, op] : serviceBindings(*app)) reachable.insert(name);
  RouteTable routes;
  registerAppRoutes(*app, routes);
  for (const std::string& path : routes.Paths()) {
    // "/api/" is five characters long, so "/api/ListThreads" adds "ListThreads". Routes outside
    // that prefix are not operations and are passed over.
    if (path.starts_with("/api/")) reachable.insert(path.substr(5));
  }
  const std::set<std::string> exported = ExportedOperationsOfApp();
  // The parts by their accessor, each under the class that hands it out
  // ("" for App).
  std::map<std::string, std::map<std::string, const HandedOutPart*>> parts;
  // The loop variable has to stay a reference: the address stored is that of the element in the
  // static list, and a copy's address would dangle after each turn. Two parts with the same
  // accessor and giver would overwrite one another.
  for (const auto& part : HandedOutParts()) parts[part.via][part.accessor] = &part;
  // The reading itself: operations of several kinds are found, on App or
  // on the part that holds them.
  std::set<std::string> everywhere = exported;
  // Guards the reading against passing for lack of input: if the pattern stopped matching, the
  // loops further down would have nothing to check.
  for (const auto& part : HandedOutParts()) everywhere.merge(ExportedOperationsOf(part.header, part.cls));
  for (const char* known : {"SendPrompt", "RenameThread", "SetMultiPlanForThread", "GetAutoAcceptPlans",
                            "ServiceStartup", "GetAgent", "SendSecretResponseForThread"}) {
    // These are methods' own names as declared, not bound names: "GetAgent" is read from
    // Orchestration, though the window reaches it as "OrchGetAgent".
    EXPECT_TRUE(everywhere.contains(known)) << known << " not read from the headers";
  }
  // A part's operations, and those of the parts it hands out in turn.
  std::function<void(const std::string&, const HandedOutPart&)> checkPart = [&](const std::string& name,
                                                                               const HandedOutPart& p) {
    // Read afresh from the header at each visit, so ops holds what the class declares now and the
    // two maps are held against it.
    const std::set<std::string> ops = ExportedOperationsOf(p.header, p.cls);
    // One listed method must be found in the header, or an unreadable class would pass the loop
    // below unchecked. It is the first in map order, taken from notFrontEnd when nothing is
    // reached. A part needs at least one entry in one of the maps, since begin() of an empty map
    // can't be read.
    const std::string& probe = p.reachedAs.empty() ? p.notFrontEnd.begin()->first : p.reachedAs.begin()->first;
    EXPECT_TRUE(ops.contains(probe)) << p.cls << " not read from " << p.header;
    // The lookup adds an empty map for a part that hands nothing out. Adding to a std::map leaves
    // references to its other elements valid, so inner survives the nested calls of checkPart.
    const auto& inner = parts[p.accessor];
    for (const std::string& op : ops) {
      // Accessors are taken before the two maps are consulted, which is why OnTheGo lists no
      // "PhoneLink" in either: its entry with via "OnTheGo" covers it.
      if (auto part = inner.find(op); part != inner.end()) {
        // The path grows with the depth, so a failure in the nested part reads
        // "OnTheGo().PhoneLink().Status" and shows which accessors lead there.
        checkPart(name + "()." + op, *part->second);
        continue;
      }
      auto as = p.reachedAs.find(op);
      if (as == p.reachedAs.end()) {
        // A method without a bound name must be exempted by name. Having both maps miss it is the
        // case that catches a newly added method.
        EXPECT_TRUE(p.notFrontEnd.contains(op)) << name << "()." << op << " is neither bound nor routed";
        continue;
      }
      // The name looked up is the mapped one, not the method's: for Environments' "List" it is
      // "ListEnvironments". The message shows both.
      EXPECT_TRUE(reachable.contains(as->second)) << name << "()." << op << " (" << as->second
                                                  << ") is neither bound nor routed";
    }
    // Keeps the exemptions from outliving their methods: a renamed method fails once as unlisted
    // above and once here under its old name.
    for (const auto& [op, why] : p.notFrontEnd) {
      EXPECT_TRUE(ops.contains(op)) << name << "()." << op << " (" << why
                                    << ") is no longer exported: drop it from the list";
    }
    // The same check for nested parts: an accessor that is no longer declared would never be
    // visited by the loop over ops, so its part would drop out of the test in silence.
    for (const auto& [accessor, part] : inner) {
      EXPECT_TRUE(ops.contains(accessor)) << name << "()." << accessor
                                          << " is no longer handed out: drop it from the list";
    }
  };
  for (const std::string& name : exported) {
    if (name == "App" || NotFrontEndOperations().contains(name)) continue;
    // Parts filed under "" are those App hands out itself; the accessor is replaced by a check of
    // the part's methods and needs no binding of its own.
    if (auto part = parts[""].find(name); part != parts[""].end()) {
      checkPart(name, *part->second);
      continue;
    }
    // What is left are App's own operations, which have no map of other names and must be bound or
    // routed exactly as declared.
    EXPECT_TRUE(reachable.contains(name)) << name << " is neither bound nor routed";
  }
  for (const auto& [name, why] : NotFrontEndOperations()) {
    EXPECT_TRUE(exported.contains(name)) << name << " (" << why << ") is no longer exported: drop it from the list";
  }
  // Catches an accessor removed from App, whose part the loop over exported would no longer reach.
  for (const auto& [accessor, part] : parts[""]) {
    EXPECT_TRUE(exported.contains(accessor)) << accessor << " is no longer handed out: drop it from the list";
  }
}

// ---- Each binding through the table ----

// A runner that records every answer, terminal and plan call as text.
class AnswerRunner : public SettingsCallRunner {
 public:
  // Returns a copy made under the lock, so a caller can compare it at leisure while further calls
  // are being recorded.
  std::vector<std::string> Answers() {
    std::lock_guard l(mu_);
    return answers_;
  }
  // Booleans are written as "true" and "false". An empty id leaves the blank before it, so the
  // text for a call without an id ends in a space, and the expected texts below do too.
  void SendConfirmation(bool ok, const std::string& id) override { Add(fmt::format("SendConfirmation {} {}", ok, id)); }
  void SendExternalAccessConfirmation(bool ok, bool session, const std::vector<std::string>& paths,
                                      const std::string& id) override {
    // The brackets keep an empty list visible: no paths gives "[]", and "/a" with "/b" gives
    // "[/a,/b]".
    Add(fmt::format("SendExternalAccessConfirmation {} {} [{}] {}", ok, session, fmt::join(paths, ","), id));
  }
  void SendPlanModeConfirmation(bool ok) override { Add(fmt::format("SendPlanModeConfirmation {}", ok)); }
  void SendPlanAcceptance(bool ok, const std::string& feedback, bool clear) override {
    Add(fmt::format("SendPlanAcceptance {} {} {}", ok, feedback, clear));
  }
  // The second parameter is left out of the record, so a test can't tell from the text what was
  // passed there.
  void SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& answers, const std::string&) override {
    std::vector<std::string> parts;
    // The slash parts the chosen option from the typed one: question Q1 with option A and no own
    // input becomes "Q1=A/", and Q2 with just the input "mine" becomes "Q2=/mine".
    for (const auto& a : answers) parts.push_back(a.QuestionText + "=" + a.SelectedOption + "/" + a.CustomInput);
    Add(fmt::format("SendQuestionnaireResponse {}", fmt::join(parts, ";")));
  }
  bool PopLastAssistantTurn() override {
    Add("PopLastAssistantTurn");
    // True marks an answer that came from a runner; a thread without a runtime answers false, so
    // the tests can tell the two apart.
    return true;
  }
  // A fixed stream id, so that the toggle's whole JSON answer can be compared as text.
  base::Result<std::string> StartInteractiveTerminal() override { return std::string("term-7"); }
  base::Result<TerminalRead> ReadFromTerminal(const std::string& id) override {
    // The output repeats the id it was asked for, which shows in the snapshot that the stream just
    // started is the one being read.
    return TerminalRead{"$ " + id, false, 0};
  }

 private:
  // Takes the lock itself, so it must not be called with mu_ held: std::mutex is not recursive.
  void Add(std::string s) {
    std::lock_guard l(mu_);
    answers_.push_back(std::move(s));
  }
  // Guards answers_, which Add writes and Answers copies.
  std::mutex mu_;
  // In the order of the calls; the settings calls are not here but in the base class's Calls().
  std::vector<std::string> answers_;
};

// The fixture for calling operations the way the window does: by name, through callBound, with
// JSON in and JSON text out. Runtimes are put straight into the desktop state with recording
// runners, so a test can see both the answer and what the thread was told.
class BoundRig : public SettingsRig {
 protected:
  void SetUp() override {
    // Has to come first, since the next line already dereferences app_.
    SettingsRig::SetUp();
    table_ = serviceBindings(*app_);
    // The helpers and tests reach into desktopState directly, for its runtimes and workspaces, so
    // it is loaded before they run. A failed ASSERT in SetUp keeps the test's body from running.
    ASSERT_TRUE(app_->desktopState.ensureLoaded());
  }
  // The call's answer as JSON text, or "error: <text>".
  std::string Call(const std::string& name, const base::Json& args) {
    // The answer is JSON text, so an operation that returns nothing reads "null" and a text would
    // come back in quotes. Expected values must be written that way.
    auto got = callBound(table_, name, args);
    return got ? got->dump() : "error: " + got.error().Message();
  }
  // A runtime for id whose runner records what it is told.
  std::shared_ptr<AnswerRunner> Runtime(const std::string& id, const std::string& folder = "") {
    auto rt = std::make_shared<threadRuntime>();
    rt->threadID = id;
    // The default folder is just a path here and is not created; a test that needs it on disk
    // makes it itself.
    rt->workspacePath = folder.empty() ? home_.Dir() + "/ws" : folder;
    // Starting values unlike the ones the settings cases ask for ("plan", "gpt-other"), so that
    // each of those calls is a real change.
    rt->profile.Mode = "manual";
    rt->profile.Model = "gpt-start";
    auto runner = std::make_shared<AnswerRunner>();
    rt->runner = runner;
    // Exclusive, because the map is written. The lock is taken after the runtime is filled in, so
    // another thread never finds it half set. A second runtime under the same id replaces the
    // first.
    std::unique_lock lock(app_->desktopState.mu);
    (*app_->desktopState.runtimes)[id] = rt;
    return runner;
  }
  // The runners of two threads, "desktop_active", which is the active one,
  // and "desktop_named".
  std::pair<std::shared_ptr<AnswerRunner>, std::shared_ptr<AnswerRunner>> ActiveAndNamed() {
    auto active = Runtime("desktop_active");
    auto named = Runtime("desktop_named");
    // Made active after both runtimes are in the table; the tests rely on "desktop_named" staying
    // inactive to tell the two forms of an operation apart.
    Activate("desktop_active");
    return {active, named};
  }
  // The call results emitted under name, in order, as JSON text.
  std::vector<std::string> CallResults(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : shell_->Events()) {
      // A call result carries its operation's name as call_id. The empty default makes an event
      // without one compare unequal instead of failing.
      if (e.name == events::kCallResult && e.payload.value("call_id", "") == name) out.push_back(e.payload.dump());
    }
    return out;
  }

  // Built once per test from app_ in SetUp; Call looks the operation up here.
  std::map<std::string, BoundOperation> table_;
};

// Sends answers to a thread that is not the active one and checks three things for each: the JSON
// answer, the exact call the runner got, and that it got just one. The active thread's silence
// shows that the id, not the active thread, picks the runner.
TEST_F(BoundRig, AnswersReachTheNamedThreadsRunnerAndNoOther) {
  auto [active, named] = ActiveAndNamed();
  struct Case {
    const char* op;
    // The braces make a JSON array of positional arguments. It may stop short: {"desktop_named",
    // false} leaves out the call id, which arrives as an empty text, and a missing path list
    // arrives as "[]". Blanks around the thread id are trimmed, as the first case shows.
    base::Json args;
    const char* answer;  // the call's JSON answer
    std::string told;    // what the named thread's runner heard
  } cases[] = {
      {"SendToolConfirmationForThread", {" desktop_named ", true, "call_1"}, "null", "SendConfirmation true call_1"},
      {"SendToolConfirmationForThread", {"desktop_named", false}, "null", "SendConfirmation false "},
      {"SendExternalAccessConfirmationForThread",
       {"desktop_named", true, false, {"/a", "/b"}, "call_2"},
       "null",
       "SendExternalAccessConfirmation true false [/a,/b] call_2"},
      {"SendExternalAccessConfirmationForThread",
       {"desktop_named", false, true},
       "null",
       "SendExternalAccessConfirmation false true [] "},
      {"SendPlanModeConfirmationForThread", {"desktop_named", true}, "null", "SendPlanModeConfirmation true"},
      {"SendPlanAcceptanceForThread",
       {"desktop_named", false, "split it", true},
       "null",
       "SendPlanAcceptance false split it true"},
      {"SendQuestionnaireResponseForThread",
       {"desktop_named",
        base::Json::parse(R"([{"question_text": "Q1", "selected_option": "A"},
                              {"question_text": "Q2", "custom_input": "mine"}])")},
       "null",
       "SendQuestionnaireResponse Q1=A/;Q2=/mine"},
      {"PopLastAssistantTurnForThread", {"desktop_named"}, "true", "PopLastAssistantTurn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The runner is shared by the cases and keeps its whole record, so each case is judged by
    // growth: before + 1 entries, the last being its own.
    const size_t before = named->Answers().size();
    EXPECT_EQ(Call(c.op, c.args), c.answer);
    auto heard = named->Answers();
    // ASSERT rather than EXPECT, since back() on an empty list is undefined.
    ASSERT_EQ(heard.size(), before + 1);
    EXPECT_EQ(heard.back(), c.told);
  }
  EXPECT_TRUE(active->Answers().empty()) << "the active thread was answered";
  // A thread without a runtime: nothing happens, nothing fails.
  EXPECT_EQ(Call("SendPlanModeConfirmationForThread", {"desktop_gone", true}), "null");
  // False, where the recording runner would have said true: there was no runner to ask.
  EXPECT_EQ(Call("PopLastAssistantTurnForThread", {"desktop_gone"}), "false");
  // One entry per case and no more, so neither call for "desktop_gone" fell through to the named
  // thread.
  EXPECT_EQ(named->Answers().size(), std::size(cases));
}

// Runs the setting operations in their named and active forms, then reads the switches back. The
// cases build on one another and their order counts.
TEST_F(BoundRig, RunSettingsOfANamedThreadAndThePlanSwitches) {
  agents_["reviewer"].name = "Reviewer";
  // Choosing this agent is expected to reach the runner as a change of model, so its model is the
  // text the agent cases look for.
  agents_["reviewer"].runtime.model = "gpt-review";
  auto [active, named] = ActiveAndNamed();
  struct Case {
    const char* op;
    base::Json args;
    // The runner that should hear the call; the other one of the pair must hear nothing.
    std::shared_ptr<AnswerRunner> runner;
    // The values as the runner gets them, after tidying: " PLAN " arrives as "plan", "HIGH" as
    // "high", and an empty prompt id as "vexil".
    std::vector<std::string> told;  // the settings calls it heard
  } cases[] = {
      {"SetModeForThread", {"desktop_named", " PLAN "}, named, {"SetMode:plan"}},
      {"SetModelForThread", {"desktop_named", "gpt-other"}, named, {"SetModel:gpt-other"}},
      {"SetOrchestrationAgentForThread", {"desktop_named", "reviewer"}, named, {"SetModel:gpt-review"}},
      {"SetReasoningEffortForThread", {"desktop_named", "HIGH"}, named, {"SetReasoningEffort:high"}},
      {"SetSystemPromptIDForThread", {"desktop_named", ""}, named, {"SetSystemPromptID:vexil"}},
      {"SetMultiPlanForThread", {"desktop_named", true}, named, {"SetMultiPlanEnabled:true"}},
      {"SetAutoAcceptPlansForThread", {"desktop_named", true}, named, {"SetAutoAcceptPlans:true"}},
      {"SetOrchestrationAgent", {"reviewer"}, active, {"SetModel:gpt-review"}},
      {"SetMultiPlan", {true}, active, {"SetMultiPlanEnabled:true"}},
      {"ToggleMultiPlan", base::Json::array(), active, {"SetMultiPlanEnabled:false"}},
      {"SetAutoAcceptPlans", {true}, active, {"SetAutoAcceptPlans:true"}},
  };
  // ToggleMultiPlan expects false because the case before it switched the active thread's
  // multi-plan on. Moving or dropping that case changes the expected value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Both records are emptied first, so what is compared afterwards belongs to this case alone.
    active->ClearCalls();
    named->ClearCalls();
    EXPECT_EQ(Call(c.op, c.args), "null");
    EXPECT_EQ(c.runner->Calls(), c.told);
    EXPECT_TRUE((c.runner == active ? named : active)->Calls().empty());
  }
  // The cases leave the active thread with multi-plan off, after the toggle, and auto-accept on.
  EXPECT_EQ(Call("GetMultiPlanEnabled", base::Json::array()), "false");
  EXPECT_EQ(Call("GetAutoAcceptPlans", base::Json::array()), "true");
  // A named thread's switches are its own runner's, not the active one's.
  EXPECT_EQ(Call("GetMultiPlanEnabledForThread", {"desktop_named"}), "true");
  // Changed on the runner itself, not through an operation, so the next line shows that the getter
  // asks the runner. The active thread's switch, read after it, is still on.
  named->SetAutoAcceptPlans(false);
  EXPECT_EQ(Call("GetAutoAcceptPlansForThread", {"desktop_named"}), "false");
  EXPECT_EQ(Call("GetAutoAcceptPlans", base::Json::array()), "true");
  // The named thread is not the active one: the saved settings kept theirs.
  EXPECT_NE(SavedSettings().value("mode", ""), "plan");
  // The operation's own refusals come back whole.
  EXPECT_EQ(Call("SetModeForThread", {"desktop_named", "sideways"}), "error: unknown mode: sideways");
  // Each layer puts its own words before the cause, and the binding passes the whole chain on; the
  // text is compared to its end.
  EXPECT_EQ(Call("SetOrchestrationAgentForThread", {"desktop_named", "nobody"}),
            "error: orchestration agent \"nobody\" not found: agent \"nobody\" not found: no such agent");
}

TEST_F(BoundRig, WorkspacesLaunchOptionsOnboardingAndTheFrontEndsTrace) {
  const std::string repo = home_.Dir() + "/repo";
  fs::create_directories(repo);
  ASSERT_TRUE(testing::RunArgv({"git", "init", "-q", "-b", "main", repo}).ok());
  const std::string plain = home_.Dir() + "/plain";
  fs::create_directories(plain);

  EXPECT_EQ(Call("IsGitRepo", {repo}), "true");
  EXPECT_EQ(Call("IsGitRepo", {plain}), "false");
  EXPECT_EQ(Call("IsGitRepo", base::Json::array()), "false");
  EXPECT_EQ(Call("SetWorkspace", {" " + repo + " "}), "null");
  // Filled under the lock and compared after it is released, so the lock is not held over the
  // calls that follow.
  std::string active_path;
  {
    std::shared_lock lock(app_->desktopState.mu);
    for (const auto& w : app_->desktopState.workspaces) {
      // activeWorkspaceID names an entry of the list, so the path has to be looked up by id. It
      // stays empty if no entry matches, which the comparison below would catch.
      if (w.ID == app_->desktopState.activeWorkspaceID) active_path = w.Path;
    }
  }
  EXPECT_EQ(active_path, repo);
  auto options = base::Json::parse(Call("GetLaunchOptions", {""}));
  // The default is the opposite of the expected value, so a missing key fails as well as a wrong
  // one.
  EXPECT_EQ(options.value("remote_available", true), false);
  EXPECT_EQ(CallResults("GetLaunchOptions").size(), 1u);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before SetWorkspace looks at it.
  std::ofstream(plain + "/file.txt") << "x";
  EXPECT_EQ(Call("SetWorkspace", {plain + "/file.txt"}),
            "error: workspace path must be a directory: " + plain + "/file.txt");
  EXPECT_EQ(Call("ClearActiveWorkspace", base::Json::array()), "null");
  {
    std::shared_lock lock(app_->desktopState.mu);
    EXPECT_EQ(app_->desktopState.activeWorkspaceID, "");
  }
  // No workspace is active any more: the options are empty, not none.
  EXPECT_EQ(Call("GetLaunchOptions", base::Json::array()), R"({"remote_available":false})");

  EXPECT_EQ(Call("NeedsOnboarding", base::Json::array()), "true");
  // Set through the part itself; the binding is then read back, which shows that both work on the
  // same flag.
  ASSERT_TRUE(app_->Onboarding().CompleteOnboarding());
  EXPECT_EQ(Call("NeedsOnboarding", base::Json::array()), "false");
  EXPECT_EQ(Call("ResetOnboarding", base::Json::array()), "null");
  EXPECT_EQ(Call("NeedsOnboarding", base::Json::array()), "true");
  // The default of true means the reset has to be written down as false; a key that was merely
  // removed would fail here.
  EXPECT_EQ(SavedSettings().value("onboarding_completed", true), false);

  std::vector<std::string> traced;
  // Takes the place of the trace's sink, so the line can be compared as it would be written, with
  // the prefix that marks it as the front end's.
  app_->splitPaneLog = [&](const std::string& line) { traced.push_back(line); };
  EXPECT_EQ(Call("DebugLogFromFrontend", {"pane moved"}), "null");
  EXPECT_EQ(traced, std::vector<std::string>{"[frontend] pane moved"});
}

// Suggested tasks come from the project's saved state, and a refresh asks a generator that this
// test replaces with one that fails. The second half follows the mention search through no
// workspace, a blank query and a hit.
TEST_F(BoundRig, SuggestedTasksAndMentions) {
  const std::string ws = home_.Dir() + "/project";
  fs::create_directories(ws + "/src");
  std::ofstream(ws + "/src/widget.cc") << "int x;\n";
  projectstate::ProjectState ps;
  // Padded on purpose: the answer below must have the blanks trimmed from all three fields.
  ps.SuggestedTasks = {{" Fix the widget ", " fix it ", " wrench "}};
  ASSERT_TRUE(projectstate::Save(ws, ps).has_value());
  // A thread of the project, so that a refresh has something new to ask
  // about.
  SaveSession("desktop_widget", ws, "Widget", "make the widget");
  // The generator may run on another thread than the test, so the list of paths is shared under
  // this mutex and the condition variable tells the test when it has grown.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> generated_for;
  app_->Skills().suggestedTasksGenerator = [&](const base::Context*, std::string_view path, std::shared_ptr<config::Config>,
                                      const suggestedtasks::GenerateOptions&)
      -> base::Result<suggestedtasks::Generation> {
    std::lock_guard l(mu);
    // Stored as a string of its own; the view need not outlive the call.
    generated_for.emplace_back(path);
    cv.notify_all();
    // A failed generation must not cost the project its saved tasks: the refreshing call still
    // answers the same list.
    return base::Fail("offline");
  };
  const std::string want = R"([{"title":"Fix the widget","prompt":"fix it","icon":"wrench"}])";
  EXPECT_EQ(Call("GetSuggestedTasks", {ws, false}), want);
  EXPECT_EQ(Call("GetSuggestedTasks", {ws, true}), want);
  {
    std::unique_lock l(mu);
    // The predicate is checked before waiting, so a generator that ran before this point is not
    // missed. The time limit just bounds a failure.
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return !generated_for.empty(); }));
    // One entry after two calls: the first passed false and asked for no refresh.
    EXPECT_EQ(generated_for, std::vector<std::string>{ws});
  }
  EXPECT_EQ(Call("GetSuggestedTasks", {ws, "yes"}), "error: GetSuggestedTasks: argument 2 must be a boolean");

  // Mentions search the active workspace; a blank query answers null.
  ASSERT_TRUE(app_->Workspaces().ClearActiveWorkspace());
  EXPECT_EQ(Call("SearchMentionFiles", {"widget"}), "null") << "no workspace is active";
  ASSERT_TRUE(app_->Workspaces().SetWorkspace(ws));
  EXPECT_EQ(Call("SearchMentionFiles", {"  "}), "null");
  auto found = base::Json::parse(Call("SearchMentionFiles", {"widget"}));
  ASSERT_TRUE(found.is_array());
  // Searched for in the answer's text, so the check doesn't depend on the names of the fields.
  EXPECT_NE(found.dump().find("widget.cc"), std::string::npos) << found.dump();
}

// Follows two saved sessions through renaming, searching and deleting. The first also has a
// runtime, because deleting a thread must drop it from the runtime table as well as from the saved
// sessions.
TEST_F(BoundRig, ThreadsAreRenamedSearchedAndDeleted) {
  const std::string cwd = home_.Dir() + "/ws";
  fs::create_directories(cwd);
  SaveSession("desktop_first0001", cwd, "Fix the login page", "the login form drops the password");
  SaveSession("desktop_second001", cwd, "Tidy the build", "nothing about forms");
  Runtime("desktop_first0001");

  // Both the id and the title are trimmed, so a title of blanks counts as empty and is refused
  // further down.
  auto renamed = base::Json::parse(Call("RenameThread", {" desktop_first0001 ", "  Login page fixed "}));
  EXPECT_EQ(renamed.value("session_id", ""), "desktop_first0001");
  EXPECT_EQ(renamed.value("title", ""), "Login page fixed");
  EXPECT_EQ(Call("RenameThread", {"desktop_first0001", " "}), "error: title cannot be empty");

  // The case of the query doesn't matter: "PASSWORD" finds "password" in the first session. The
  // second session doesn't hold the word, hence one hit.
  auto hits = base::Json::parse(Call("SearchThreads", {"PASSWORD", "__all__"}));
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0].value("session_id", ""), "desktop_first0001");
  EXPECT_NE(hits[0].value("snippet", "").find("password"), std::string::npos);
  // A blank query answers an empty list, unlike SearchMentionFiles, which answers null.
  EXPECT_EQ(Call("SearchThreads", {"  ", ""}), "[]");
  // Two calls, two results: the blank query emits one too.
  EXPECT_EQ(CallResults("SearchThreads").size(), 2u);

  EXPECT_EQ(Call("DeleteThread", {" desktop_first0001 "}), "null");
  {
    std::shared_lock lock(app_->desktopState.mu);
    EXPECT_FALSE(app_->desktopState.runtimes->contains("desktop_first0001"));
  }
  // Both sessions held "the" in their text, so a single hit shows that the deleted one is gone
  // from the search.
  auto left = base::Json::parse(Call("SearchThreads", {"the", "__all__"}));
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(left[0].value("session_id", ""), "desktop_second001");
  // A missing argument is taken as an empty text, so the refusal is the operation's own and not
  // one about the argument's kind.
  EXPECT_EQ(Call("DeleteThread", base::Json::array()), "error: session id is required");
}

TEST_F(BoundRig, TaskDiffCheckpointsAndTheTerminalOfANamedThread) {
  const std::string repo = home_.Dir() + "/repo";
  fs::create_directories(repo);
  // An ASSERT inside the lambda leaves the lambda and not the test: the failure is recorded, but
  // the steps after a failed git command still run.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = testing::RunArgv(args, {.dir = repo});
    ASSERT_TRUE(r.ok()) << r.Describe();
  };
  git({"init", "-q", "-b", "main"});
  std::ofstream(repo + "/a.txt") << "one\n";
  git({"add", "-A"});
  git({"commit", "-qm", "init"});
  // The first line is committed and the second is not, so the diff has one added line in one
  // modified file.
  std::ofstream(repo + "/a.txt") << "one\ntwo\n";
  // The thread's folder is the repository itself; the diff is taken there, though no workspace was
  // made active.
  Runtime("desktop_named", repo);

  auto diff = base::Json::parse(Call("GetTaskDiffForThread", {" desktop_named "}));
  EXPECT_EQ(diff.value("lines_added", 0), 1);
  ASSERT_EQ(diff["files"].size(), 1u) << diff.dump();
  EXPECT_EQ(diff["files"][0].value("path", ""), "a.txt");
  EXPECT_EQ(diff["files"][0].value("change_type", ""), "M");
  // The recording runner supplies both halves: StartInteractiveTerminal gives "term-7", and
  // reading that stream gives the snapshot "$ term-7".
  EXPECT_EQ(Call("ToggleInteractiveTerminalForThread", {"desktop_named"}),
            R"({"open":true,"stream_id":"term-7","snapshot":{"output":"$ term-7","completed":false,"exit_code":0}})");
  EXPECT_EQ(CallResults("ToggleInteractiveTerminalForThread").size(), 1u);

  // The active form: the same thread once it is the active one.
  Activate("desktop_named");
  // Compared as parsed values with the named form's answer, so the two forms must agree in
  // content.
  EXPECT_EQ(base::Json::parse(Call("GetTaskDiff", base::Json::array())), diff);
  // Still one: the active form reports under its own name, not under that of the named form it
  // matches.
  EXPECT_EQ(CallResults("GetTaskDiffForThread").size(), 1u);
  EXPECT_EQ(CallResults("GetTaskDiff").size(), 1u);

  // The checkpoint operations take the thread first, then the checkpoint.
  EXPECT_EQ(Call("UndoCheckpointForThread", {"desktop_named", " "}), "error: checkpoint id is required");
  EXPECT_EQ(Call("GetCheckpointDiffForThread", {"desktop_unsaved", "cp_1"}),
            "error: session data not found for thread: desktop_unsaved");
  // The call was refused, yet its result was emitted: a front end that waits for the event hears
  // of failures too.
  EXPECT_EQ(CallResults("UndoCheckpointForThread").size(), 1u);

}

// Wrong arguments must be stopped before the operation, so the runner's silence counts as much as
// the messages. Kinds are not converted: neither "yes" nor 1 passes for a boolean.
TEST_F(BoundRig, ArgumentsOfTheWrongKindFailBeforeTheOperationRuns) {
  auto named = Runtime("desktop_named");
  struct Case {
    const char* op;
    base::Json args;
    // Positions are counted from 1 with the thread id as the first, so the value after it is
    // argument 2. This is the beginning of the message, which lets one case stop at "argument 2: "
    // where the details follow.
    const char* want;
  } cases[] = {
      {"SendToolConfirmationForThread", {"desktop_named", "yes"}, "SendToolConfirmationForThread: argument 2 must be a boolean"},
      {"SendExternalAccessConfirmationForThread",
       {"desktop_named", true, true, "/a"},
       "SendExternalAccessConfirmationForThread: argument 4 must be a list of texts"},
      {"SendQuestionnaireResponseForThread",
       {"desktop_named", {1, 2}},
       "SendQuestionnaireResponseForThread: argument 2 must be a list of objects"},
      {"SendQuestionnaireResponseForThread",
       {"desktop_named", base::Json::parse(R"([{"question_text": 7}])")},
       "SendQuestionnaireResponseForThread: argument 2: "},
      {"PopLastAssistantTurnForThread", {7}, "PopLastAssistantTurnForThread: argument 1 must be a text"},
      {"SetMultiPlanForThread", {"desktop_named", 1}, "SetMultiPlanForThread: argument 2 must be a boolean"},
      {"RenameThread", {"desktop_named", false}, "RenameThread: argument 2 must be a text"},
      {"SetWorkspace", {base::Json::object()}, "SetWorkspace: argument 1 must be a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string got = Call(c.op, c.args);
    // rfind with position 0 can match at the very start alone, so this tests for a prefix.
    EXPECT_EQ(got.rfind(std::string("error: ") + c.want, 0), 0u) << got;
  }
  // Answers and settings calls are recorded apart, so both records have to be empty.
  EXPECT_TRUE(named->Answers().empty());
  EXPECT_TRUE(named->Calls().empty());
}

}  // namespace
}  // namespace vorlan::desktop::app
