// The operations the local API's routes call: one method per route, with
// the arguments the route reads from its body in the order the operation
// takes them, and the result already shaped as the JSON the route answers.
// The application's implementation (appAPIOperations) forwards to App; the
// contract test drives the same routes against a recording fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/records/answers.h"
#include "desktop/records/codec.h"
#include "desktop/records/pages.h"
#include "desktop/records/records.h"
#include "desktop/shell/shell.h"

namespace vorlan::desktop::app {

// App and RouteTable are only used as reference parameters below, so naming them is enough and
// users of this header don't pull in their definitions.
class App;
class RouteTable;

// ---- Request records of the cloud-environment routes ----
struct EnvironmentBuildRequest {
  // The strings share one type, so swapping two in a positional initialiser still compiles.
  // EnvironmentCommitAndBuildRequest has EnvironmentSize in fourth place, where this record has
  // SecretsText.
  std::string Tag, BaseImage, DockerfileContent, SecretsText;
  std::vector<std::string> DeleteSecretKeys;
  std::string SecretsEnvFilePath;
  // The decoder leaves a field as it was on a type mismatch, so this initialiser is what makes the
  // result a definite false instead of an indeterminate value.
  bool FollowLogs = false;
};
// Declares ToJSON and FromJSON beside the record, where argument-dependent lookup finds them from
// templates such as RecordArg and EncodeRecord. The macro ends without a semicolon, so the one
// here is required.
VORLAN_DESKTOP_CODEC_DECL(EnvironmentBuildRequest);

struct EnvironmentDeleteRequest {
  std::string Tag;
  // Each flag has three states: not sent, true and false. Testing the optional itself only tells
  // whether a value was sent, so an optional holding false still passes a plain if; read the value
  // after that check.
  std::optional<bool> DeleteRemote, DeleteLocal;
};
VORLAN_DESKTOP_CODEC_DECL(EnvironmentDeleteRequest);

struct EnvironmentSizeRequest {
  std::string Tag, EnvironmentSize;
};
VORLAN_DESKTOP_CODEC_DECL(EnvironmentSizeRequest);

struct EnvironmentAutoGenerateRequest {
  std::string Tag, SecretsText, CustomInstructions;
};
VORLAN_DESKTOP_CODEC_DECL(EnvironmentAutoGenerateRequest);

struct EnvironmentCommitAndBuildRequest {
  std::string Tag, BaseImage, DockerfileContent, EnvironmentSize;
  bool MarkAsDefault = false;
  std::string SecretsText;
  std::vector<std::string> DeleteSecretKeys;
  bool FollowLogs = false;
};
VORLAN_DESKTOP_CODEC_DECL(EnvironmentCommitAndBuildRequest);

// A result the route answers as JSON, or the operation's error.
using JSONResult = base::Result<base::OrderedJson>;
using VoidResult = base::Result<void>;

// The return type tells how an operation can fail. JSONResult and VoidResult carry an error, while
// plain OrderedJson, bool and void have no place for one. Every operation is pure virtual, so
// adding one leaves each implementation abstract, the test fake included, until it overrides it.
class APIOperations {
 public:
  // Needed so that deleting an implementation through a pointer to this interface runs the derived
  // destructor.
  virtual ~APIOperations() = default;

  virtual JSONResult GetAuthStatus() = 0;
  virtual JSONResult StartLogin() = 0;
  virtual JSONResult Bootstrap() = 0;
  // There is no error in this type, so a caller has nothing to check and a problem can only show
  // inside the JSON itself.
  virtual base::OrderedJson State() = 0;
  virtual JSONResult Initialize() = 0;
  virtual JSONResult ListWorkspaces() = 0;
  // A workspace is added by path, but the calls that follow name it by workspace_id. Both are
  // plain strings, so the compiler won't notice one passed for the other.
  virtual JSONResult AddWorkspace(const std::string& path) = 0;
  virtual VoidResult RemoveWorkspace(const std::string& workspace_id) = 0;
  virtual VoidResult SetActiveWorkspace(const std::string& workspace_id) = 0;
  virtual base::Result<std::string> PickWorkspaceFolder() = 0;
  virtual base::Result<std::string> PickLinkProjectFolder() = 0;
  virtual base::Result<std::string> LinkProject(const std::string& path, bool permanent) = 0;

  virtual JSONResult ListEnvironments(const std::string& workspace_id) = 0;
  virtual JSONResult GetDefaultEnvironment(const std::string& workspace_id) = 0;
  virtual JSONResult SetDefaultEnvironment(const std::string& workspace_id, const std::string& tag) = 0;
  virtual JSONResult GetEnvironmentDetails(const std::string& workspace_id, const std::string& tag) = 0;
  virtual JSONResult QueueEnvironmentBuild(const std::string& workspace_id, const EnvironmentBuildRequest& req) = 0;
  virtual JSONResult DeleteEnvironment(const std::string& workspace_id, const EnvironmentDeleteRequest& req) = 0;
  virtual JSONResult GetEnvironmentSizeConfig(const std::string& workspace_id, const std::string& tag) = 0;
  virtual JSONResult SaveEnvironmentSizeConfig(const std::string& workspace_id, const EnvironmentSizeRequest& req) = 0;
  virtual JSONResult StartEnvironmentBuildLogs(const std::string& workspace_id, const std::string& tag) = 0;
  // Stopping is keyed by the stream's ID, not by the workspace and tag that started it, so the
  // caller has to keep that ID for as long as the logs are followed.
  virtual VoidResult StopEnvironmentBuildLogs(const std::string& stream_id) = 0;
  virtual JSONResult GetEnvironmentAutoGenerateContext(const std::string& workspace_id) = 0;
  virtual JSONResult StartEnvironmentAutoGenerate(const std::string& workspace_id,
                                                  const EnvironmentAutoGenerateRequest& req) = 0;
  virtual JSONResult CommitAndBuildEnvironment(const std::string& workspace_id,
                                               const EnvironmentCommitAndBuildRequest& req) = 0;

  // Both numbers are signed and the interface sets no bounds, so an implementation has to decide
  // what zero and negative values mean. The limit comes first: the third page of 20 is limit 20,
  // offset 40.
  virtual JSONResult ListThreads(const std::string& workspace_id, int64_t limit, int64_t offset) = 0;
  virtual VoidResult OpenThread(const std::string& session_id) = 0;
  virtual VoidResult SetActiveThread(const std::string& session_id) = 0;
  // The launch argument is a pointer so that null can stand for no configuration; check it before
  // use. It is borrowed, so copy whatever must outlive the call.
  virtual VoidResult NewThread(const std::string& workspace_id, const DesktopLaunchConfig* launch) = 0;
  virtual JSONResult LoadThreadTimeline(const std::string& session_id) = 0;
  virtual JSONResult GetSessionToolInventory() = 0;
  virtual JSONResult UndoCheckpoint(const std::string& checkpoint_id) = 0;
  virtual JSONResult GetCheckpointDiff(const std::string& checkpoint_id) = 0;
  virtual base::Result<std::vector<std::string>> PickAttachmentFiles() = 0;
  virtual base::Result<std::string> SaveDroppedFile(const std::string& name, const std::string& data_url) = 0;
  virtual base::Result<std::string> ReadDroppedImageAsDataURL(const std::string& path) = 0;
  // The images and file_paths lists have the same type, as do thread_id and workspace_id, so a
  // swapped pair compiles without complaint. Note that the thread comes before the workspace. As
  // in NewThread, launch may be null, but it points to a different record type.
  virtual VoidResult SendPrompt(const std::string& prompt, const std::vector<std::string>& images,
                                const std::vector<std::string>& file_paths, const std::string& thread_id,
                                const std::string& workspace_id, const DesktopPromptLaunchSettings* launch) = 0;
  virtual base::OrderedJson GetTextPrediction(const std::string& prompt, const std::string& thread_id,
                                              const std::string& mode) = 0;
  // The token ties this call and ResolveTextPrediction to a suggestion handed out earlier. Both
  // return void, so a token that matches nothing can't be reported to the caller.
  virtual void ShowTextPrediction(const std::string& token, int64_t context_window_tokens) = 0;
  virtual void ResolveTextPrediction(const std::string& token, bool accepted, const std::string& action) = 0;
  // The two transcription routes answer with their own status codes.
  virtual void TranscribePromptAudio(const shell::Request& req, shell::Response& w) = 0;
  // None of the realtime calls names a session, so this interface can't tell two transcriptions
  // apart; which one is meant depends on the implementation's own state.
  virtual VoidResult StartRealtimeTranscription() = 0;
  virtual VoidResult AppendRealtimeTranscriptionAudio(const std::string& audio) = 0;
  virtual VoidResult CommitRealtimeTranscription() = 0;
  virtual void StopRealtimeTranscription() = 0;
  virtual void RealtimeTranscriptionWS(const shell::Request& req, shell::Response& w) = 0;
  // No thread or run is named, so the implementation has to know by itself which run is meant.
  virtual void CancelRun() = 0;
  virtual JSONResult GetTeamBillingUsage() = 0;
  virtual VoidResult OpenExternalURL(const std::string& url) = 0;
  virtual JSONResult ListDesktopCommands() = 0;
  virtual JSONResult ExecuteDesktopCommand(const std::string& id, const std::string& args) = 0;

  virtual JSONResult SafariGetStatus() = 0;
  virtual JSONResult SafariOpen(const std::string& url) = 0;
  virtual VoidResult SafariClose() = 0;
  virtual JSONResult SafariNavigate(const std::string& url) = 0;
  virtual JSONResult SafariReload() = 0;
  virtual JSONResult SafariGoBack() = 0;
  virtual base::Result<std::string> GetSafariURL() = 0;
  virtual JSONResult SafariEvaluate(const std::string& expression, const std::string& world, bool await_promise) = 0;
  virtual JSONResult SafariCall(const std::string& method, const base::Json& params) = 0;

  virtual VoidResult SetMode(const std::string& mode) = 0;
  virtual VoidResult SetModel(const std::string& model) = 0;
  virtual VoidResult SetReasoningEffort(const std::string& effort) = 0;
  virtual VoidResult SetSystemPromptID(const std::string& id) = 0;
  virtual JSONResult ForceCompaction() = 0;
  // The answer is only yes or no; the reason for a false doesn't reach the caller.
  virtual bool PopLastAssistantTurn() = 0;
  virtual void SendToolConfirmation(bool confirmed, const std::string& tool_call_id) = 0;
  // The two leading flags are easy to swap: (true, false) confirms without allowing for the
  // session, while (false, true) refuses yet sets the session flag.
  virtual void SendExternalAccessConfirmation(bool confirmed, bool allow_for_session,
                                              const std::vector<std::string>& paths,
                                              const std::string& tool_call_id) = 0;
  virtual void SendPlanModeConfirmation(bool confirmed) = 0;
  virtual void SendPlanAcceptance(bool accepted, const std::string& feedback, bool clear_window) = 0;
  virtual void SendQuestionnaireResponse(const std::vector<QuestionnaireResult>& answers) = 0;
  virtual VoidResult CompleteOnboarding() = 0;
  virtual JSONResult GetDesktopSettings() = 0;
  // A decoded record can't show whether a key was missing or sent with its default value.
  // SaveAgentConfig takes raw JSON instead, which keeps that difference visible.
  virtual VoidResult SaveDesktopSettings(const DesktopSettings& settings) = 0;
  virtual base::OrderedJson GetAgentConfig() = 0;
  // The record's fields as sent (possibly only those the user changed).
  virtual VoidResult SaveAgentConfig(const base::Json& agent_config) = 0;
  virtual VoidResult SetThemeMode(const std::string& mode) = 0;
  virtual base::OrderedJson GetAvailableModels() = 0;

  virtual JSONResult ListSkills() = 0;
  virtual JSONResult InstallSkill(const std::string& command, const std::string& scope) = 0;
  virtual base::OrderedJson ListMCPServers() = 0;
  virtual VoidResult SaveMCPServer(const std::string& name, const DesktopMCPServerConfig& server) = 0;
  // Only the name is passed, not the wanted state, so a repeated request can't be told from a
  // second toggle.
  virtual VoidResult ToggleMCPServer(const std::string& name) = 0;
  virtual VoidResult DeleteMCPServer(const std::string& name) = 0;
  virtual VoidResult ReloadMCPServers() = 0;
  virtual VoidResult StartMCPOAuthLogin(const std::string& server_name) = 0;
  // There are three outcomes: true, false and an error. Testing the result itself only tells
  // whether the probe succeeded; the answer has to be read from the value.
  virtual base::Result<bool> ProbeMCPServerOAuth(const std::string& server_name) = 0;
  virtual base::OrderedJson GetLSPStatus() = 0;
  virtual base::OrderedJson GetLSPRegistryInfo() = 0;
  virtual base::OrderedJson ListLSPPackages() = 0;
  virtual VoidResult InstallLSPRegistry() = 0;
  virtual VoidResult UpdateLSPRegistry() = 0;
  virtual VoidResult InstallLSPPackage(const std::string& name) = 0;
  virtual VoidResult UninstallLSPPackage(const std::string& name) = 0;
  virtual VoidResult UpdateLSPPackages() = 0;
  virtual JSONResult ListLSPServerConfigs() = 0;
  virtual VoidResult SaveLSPServerConfig(const std::string& name, const DesktopLSPServerConfig& config) = 0;
  virtual VoidResult DeleteLSPServerConfig(const std::string& name) = 0;
  virtual VoidResult RestartLSPServers() = 0;
  // None when the name has no default configuration.
  virtual std::optional<base::OrderedJson> GetDefaultLSPServerConfig(const std::string& name) = 0;

  virtual base::Result<std::string> StartInteractiveTerminal() = 0;
  virtual JSONResult ReadFromTerminal(const std::string& stream_id) = 0;
  virtual VoidResult WriteToTerminal(const std::string& stream_id, const std::string& data) = 0;
  // Columns come before rows, the reverse of the POSIX winsize structure: an 80 by 24 terminal is
  // passed as 80, 24.
  virtual VoidResult ResizeTerminal(const std::string& stream_id, int64_t cols, int64_t rows) = 0;
  virtual JSONResult ListSessions(int64_t limit, int64_t offset) = 0;
  virtual void LogFromFrontend(const std::string& level, const std::string& message) = 0;
  virtual JSONResult CheckForUpdate() = 0;
  virtual JSONResult PerformUpdate(const std::string& download_url) = 0;

  // Workflows and agents; definitions and runs travel as their JSON objects.
  virtual JSONResult OrchListAgents() = 0;
  virtual JSONResult OrchGetAgent(const std::string& id) = 0;
  // No separate ID is passed, so whatever identifies the agent has to be inside the object. The
  // same holds for OrchSaveWorkflow and OrchUpdateRun.
  virtual JSONResult OrchSaveAgent(const base::Json& agent) = 0;
  virtual VoidResult OrchDeleteAgent(const std::string& id) = 0;
  virtual JSONResult OrchListWorkflows() = 0;
  virtual JSONResult OrchGetWorkflow(const std::string& id) = 0;
  virtual JSONResult OrchSaveWorkflow(const base::Json& workflow) = 0;
  virtual VoidResult OrchDeleteWorkflow(const std::string& id) = 0;
  virtual JSONResult OrchListRuns(const std::string& workflow_id) = 0;
  virtual JSONResult OrchGetRun(const std::string& id) = 0;
  virtual JSONResult OrchCreateRun(const base::Json& run) = 0;
  virtual JSONResult OrchUpdateRun(const base::Json& run) = 0;
  // trigger_kind: "manual", "cron" or "webhook", kept in the run record.
  virtual JSONResult OrchExecuteWorkflow(const std::string& workflow_id, const std::string& trigger_kind) = 0;
  // Unlike ListThreads and ListSessions this takes no offset, so reaching further entries means
  // asking for a larger limit.
  virtual JSONResult OrchQueryAuditLog(const std::string& event_filter, int64_t limit) = 0;
  virtual JSONResult OrchGetDashboardStats() = 0;
  // A warning line (the webhook's notice of a trigger without a secret).
  virtual void LogWarning(const std::string& message) = 0;
};

// HTTP header names are compared without regard to letter case, so a lookup by this name has to do
// the same.
inline constexpr std::string_view kWebhookSecretHeader = "X-Vorlan-Webhook-Secret";

// The 109 routes of the application, then the 16 of workflows and agents.
void registerAPIRoutes(std::shared_ptr<APIOperations> ops, RouteTable& table);
// The shared pointer is taken by value so that registered handlers can keep copies and hold the
// operations alive; the table is only borrowed.
void registerOrchestrationRoutes(std::shared_ptr<APIOperations> ops, RouteTable& table);

// The operations of the real application.
std::shared_ptr<APIOperations> appAPIOperations(App& app);

}  // namespace vorlan::desktop::app
