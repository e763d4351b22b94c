// The local API's operations over the real application.
#include "desktop/records/api_ops.h"
#include "desktop/app/app.h"
#include "desktop/records/bound_args.h"
#include "desktop/records/desktop_ops.h"
#include "desktop/app/envelope.h"
#include "desktop/records/timeline.h"
#include "desktop/updates/updates.h"
#include "desktop/updates/update_install.h"
#include "http/records.h"

namespace vorlan::desktop::app {
namespace {

// Forwards each API operation to one of the services reached through App and shapes the answer for
// the API layer. Typed results become JSON through Encoded, EncodedList or ToJSON, while results
// already in the API's own form are returned as they come. A few methods do more: they narrow
// 64-bit numbers, decode a JSON body into a record, or unpack a result by hand. The object's sole
// state is a reference to App, so results are not cached here and one call leaves nothing behind
// in this object for the next.
class appOperations final : public APIOperations {
 public:
  // Stores a reference and calls nothing on App, so construction does not depend on which services
  // are ready. The accessors run later, once per operation.
  explicit appOperations(App& app) : app_(app) {}

  JSONResult GetAuthStatus() override { return Encoded(app_.Auth().GetAuthStatus()); }
  JSONResult StartLogin() override { return Encoded(app_.Auth().StartLogin()); }
  JSONResult Bootstrap() override { return Encoded(app_.Boot().Bootstrap()); }
  // The return type is plain JSON with no room for an error, unlike Bootstrap and Initialize
  // beside it. A change that lets State() fail would also have to change the interface's
  // signature.
  base::OrderedJson State() override { return ToJSON(app_.Boot().State()); }
  JSONResult Initialize() override { return Encoded(app_.Boot().Initialize()); }
  JSONResult ListWorkspaces() override { return EncodedList(app_.Workspaces().ListWorkspaces()); }
  JSONResult AddWorkspace(const std::string& path) override {
    return Encoded(app_.Workspaces().AddWorkspace(path));
  }
  VoidResult RemoveWorkspace(const std::string& id) override {
    return app_.Workspaces().RemoveWorkspace(id);
  }
  VoidResult SetActiveWorkspace(const std::string& id) override {
    return app_.Workspaces().SetActiveWorkspace(id);
  }
  base::Result<std::string> PickWorkspaceFolder() override {
    return app_.Workspaces().PickWorkspaceFolder();
  }
  // Both project-linking operations go through Settings(), not Workspaces(), although the folder
  // picker above looks similar. Look there when changing how a link is made.
  base::Result<std::string> PickLinkProjectFolder() override { return app_.Settings().PickLinkProjectFolder(); }
  base::Result<std::string> LinkProject(const std::string& path, bool permanent) override {
    return app_.Settings().LinkProject(path, permanent);
  }

  JSONResult ListEnvironments(const std::string& ws) override { return Encoded(app_.Environments().List(ws)); }
  JSONResult GetDefaultEnvironment(const std::string& ws) override { return Encoded(app_.Environments().GetDefault(ws)); }
  JSONResult SetDefaultEnvironment(const std::string& ws, const std::string& tag) override {
    return Encoded(app_.Environments().SetDefault(ws, tag));
  }
  JSONResult GetEnvironmentDetails(const std::string& ws, const std::string& tag) override {
    return Encoded(app_.Environments().GetDetails(ws, tag));
  }
  JSONResult QueueEnvironmentBuild(const std::string& ws, const EnvironmentBuildRequest& req) override {
    return Encoded(app_.Environments().QueueBuild(ws, req));
  }
  // Unpacks the request into separate arguments in the order tag, remote, local. Keep the two
  // delete choices in that order, because the call site does not name them and a swap would be
  // hard to spot.
  JSONResult DeleteEnvironment(const std::string& ws, const EnvironmentDeleteRequest& req) override {
    return Encoded(app_.Environments().Delete(ws, req.Tag, req.DeleteRemote, req.DeleteLocal));
  }
  JSONResult GetEnvironmentSizeConfig(const std::string& ws, const std::string& tag) override {
    return Encoded(app_.Environments().GetSizeConfig(ws, tag));
  }
  JSONResult SaveEnvironmentSizeConfig(const std::string& ws, const EnvironmentSizeRequest& req) override {
    return Encoded(app_.Environments().SaveSizeConfig(ws, req.Tag, req.EnvironmentSize));
  }
  JSONResult StartEnvironmentBuildLogs(const std::string& ws, const std::string& tag) override {
    return Encoded(app_.Environments().StartBuildLogs(ws, tag));
  }
  // Takes a single id, whereas starting the logs takes a workspace and a tag. The id is handed on
  // as it is, so Environments() has to resolve it.
  VoidResult StopEnvironmentBuildLogs(const std::string& id) override { return app_.Environments().StopBuildLogs(id); }
  JSONResult GetEnvironmentAutoGenerateContext(const std::string& ws) override {
    return Encoded(app_.Environments().GetAutoGenerateContext(ws));
  }
  JSONResult StartEnvironmentAutoGenerate(const std::string& ws, const EnvironmentAutoGenerateRequest& req) override {
    // A callable set on App takes precedence over the Environments() service and receives the same
    // four arguments. It is tested on every call, so setting or clearing it after this object was
    // built still takes effect. Exactly one of the two paths runs; a failure from the callable
    // does not fall back to the service.
    if (app_.environmentAutoGenerateOp) {
      return Encoded(app_.environmentAutoGenerateOp(ws, req.Tag, req.SecretsText, req.CustomInstructions));
    }
    return Encoded(app_.Environments().StartAutoGenerate(ws, req.Tag, req.SecretsText, req.CustomInstructions));
  }
  JSONResult CommitAndBuildEnvironment(const std::string& ws, const EnvironmentCommitAndBuildRequest& req) override {
    return Encoded(app_.Environments().CommitAndBuild(ws, req));
  }

  // Both paging numbers are narrowed with ClampInt because they arrive as 64-bit values. Clamping
  // only limits the range: a limit of 0 or -1 reaches ListThreads unchanged, so the meaning of
  // such values is decided there.
  JSONResult ListThreads(const std::string& ws, int64_t limit, int64_t offset) override {
    return EncodedList(app_.Threads().ListThreads(ws, ClampInt(limit), ClampInt(offset)));
  }
  VoidResult OpenThread(const std::string& id) override { return app_.Threads().OpenThread(id); }
  VoidResult SetActiveThread(const std::string& id) override {
    return app_.Threads().SetActiveThread(id);
  }
  // The launch pointer is passed on without a null check or a copy, so NewThread in Threads()
  // receives null whenever the caller gives null.
  VoidResult NewThread(const std::string& ws, const DesktopLaunchConfig* launch) override {
    return app_.Threads().NewThread(ws, launch);
  }
  JSONResult LoadThreadTimeline(const std::string& id) override {
    return EncodedList(app_.Threads().LoadThreadTimeline(id));
  }
  JSONResult GetSessionToolInventory() override { return EncodedList(app_.Settings().GetSessionToolInventory()); }
  JSONResult UndoCheckpoint(const std::string& id) override {
    return Encoded(app_.Checkpoints().UndoCheckpoint(id));
  }
  JSONResult GetCheckpointDiff(const std::string& id) override {
    return Encoded(app_.Checkpoints().GetCheckpointDiff(id));
  }
  base::Result<std::vector<std::string>> PickAttachmentFiles() override { return app_.Drops().PickAttachmentFiles(); }
  base::Result<std::string> SaveDroppedFile(const std::string& name, const std::string& data_url) override {
    return app_.Drops().SaveDroppedFile(name, data_url);
  }
  base::Result<std::string> ReadDroppedImageAsDataURL(const std::string& path) override {
    return app_.Drops().ReadDroppedImageAsDataURL(path);
  }
  VoidResult SendPrompt(const std::string& prompt, const std::vector<std::string>& images,
                        const std::vector<std::string>& file_paths, const std::string& thread_id,
                        const std::string& workspace_id, const DesktopPromptLaunchSettings* launch) override {
    // The service returns a larger object, and its result member alone goes back to the API
    // caller. Anything else it carries is dropped here, so exposing more would need a different
    // return type in the interface. The launch pointer is forwarded unchecked, as in NewThread.
    return app_.Sending()
        .SendPrompt(prompt, images, file_paths, thread_id, workspace_id, launch)
        .result;
  }
  base::OrderedJson GetTextPrediction(const std::string& prompt, const std::string& thread_id,
                                      const std::string& mode) override {
    return ToJSON(app_.Predictions().GetTextPrediction(prompt, thread_id, mode));
  }
  // The token count stays 64-bit here, without the ClampInt step used for paging and terminal
  // sizes. This call and ResolveTextPrediction refer to a prediction by token, not by prompt or
  // thread, and neither reports an outcome.
  void ShowTextPrediction(const std::string& token, int64_t tokens) override { app_.Predictions().ShowTextPrediction(token, tokens); }
  void ResolveTextPrediction(const std::string& token, bool accepted, const std::string& action) override {
    app_.Predictions().ResolveTextPrediction(token, accepted, action);
  }
  // The service writes to the response itself and nothing is returned, so success and failure
  // alike must be expressed through w. Do not write to w here as well.
  void TranscribePromptAudio(const shell::Request& req, shell::Response& w) override {
    app_.Voice().TranscribePromptAudio(req, w);
  }
  VoidResult StartRealtimeTranscription() override { return app_.Voice().StartRealtime(); }
  VoidResult AppendRealtimeTranscriptionAudio(const std::string& audio) override {
    return app_.Voice().AppendRealtimeAudio(audio);
  }
  VoidResult CommitRealtimeTranscription() override { return app_.Voice().CommitRealtime(); }
  void StopRealtimeTranscription() override { app_.Voice().StopRealtime(); }
  // The socket is served by the loopback relay (RealtimeTranscriptionRelayURL);
  // the scheme cannot upgrade a request.
  void RealtimeTranscriptionWS(const shell::Request&, shell::Response& w) override {
    // The request is ignored and the answer is the same 400 error each time, without touching
    // Voice().
    writeError(w, 400, base::Error("realtime transcription is served by the loopback relay"));
  }
  void CancelRun() override { app_.Runtimes().CancelRun(); }
  JSONResult GetTeamBillingUsage() override {
    // Three outcomes must stay distinct. A failed call returns its error, a successful call
    // without usage data returns JSON null, and a successful call with data returns the encoded
    // object. The error test has to come first, since *r may be read only when r holds a value,
    // and **r only when that inner value is present.
    auto r = app_.GetTeamBillingUsage();
    if (!r) return std::unexpected(r.error());
    if (!*r) return base::OrderedJson(nullptr);
    return http::ToJSON(**r);
  }
  VoidResult OpenExternalURL(const std::string& url) override { return app_.Window().OpenExternalURL(url); }
  JSONResult ListDesktopCommands() override { return EncodedList(app_.Commands().ListDesktopCommands()); }
  JSONResult ExecuteDesktopCommand(const std::string& id, const std::string& args) override {
    return Encoded(app_.Commands().ExecuteDesktopCommand(id, args));
  }

  // The Safari operations return the service's result directly, with no Encoded step, because it
  // already fits the API's result types.
  JSONResult SafariGetStatus() override { return app_.Safari().GetStatus(); }
  JSONResult SafariOpen(const std::string& url) override { return app_.Safari().Open(url); }
  VoidResult SafariClose() override { return app_.Safari().Close(); }
  JSONResult SafariNavigate(const std::string& url) override { return app_.Safari().Navigate(url); }
  JSONResult SafariReload() override { return app_.Safari().Reload(); }
  JSONResult SafariGoBack() override { return app_.Safari().GoBack(); }
  base::Result<std::string> GetSafariURL() override { return app_.Safari().GetURL(); }
  JSONResult SafariEvaluate(const std::string& expression, const std::string& world, bool await_promise) override {
    return app_.Safari().Evaluate(expression, world, await_promise);
  }
  JSONResult SafariCall(const std::string& method, const base::Json& params) override {
    // Call takes the ordered JSON type, so the parameters are converted into a new object and the
    // caller's params stay untouched.
    return app_.Safari().Call(method, base::OrderedJson(params));
  }

  VoidResult SetMode(const std::string& v) override { return app_.RunSettings().SetMode(v); }
  VoidResult SetModel(const std::string& v) override { return app_.RunSettings().SetModel(v); }
  VoidResult SetReasoningEffort(const std::string& v) override {
    return app_.RunSettings().SetReasoningEffort(v);
  }
  VoidResult SetSystemPromptID(const std::string& v) override {
    return app_.RunSettings().SetSystemPromptID(v);
  }
  // Compaction is requested through Terminal(), not RunSettings() like the setters above it.
  JSONResult ForceCompaction() override { return Encoded(app_.Terminal().ForceCompaction()); }
  bool PopLastAssistantTurn() override { return app_.Answers().PopLastAssistantTurn(); }
  void SendToolConfirmation(bool confirmed, const std::string& tool_call_id) override {
    app_.Answers().SendToolConfirmation(confirmed, tool_call_id);
  }
  void SendExternalAccessConfirmation(bool confirmed, bool allow, const std::vector<std::string>& paths,
                                      const std::string& tool_call_id) override {
    app_.Answers().SendExternalAccessConfirmation(confirmed, allow, paths, tool_call_id);
  }
  void SendPlanModeConfirmation(bool confirmed) override {
    app_.Answers().SendPlanModeConfirmation(confirmed);
  }
  void SendPlanAcceptance(bool accepted, const std::string& feedback, bool clear) override {
    app_.Answers().SendPlanAcceptance(accepted, feedback, clear);
  }
  void SendQuestionnaireResponse(const std::vector<QuestionnaireResult>& answers) override {
    app_.Answers().SendQuestionnaireResponse(answers);
  }
  VoidResult CompleteOnboarding() override { return app_.Onboarding().CompleteOnboarding(); }
  JSONResult GetDesktopSettings() override { return Encoded(app_.Settings().GetDesktopSettings()); }
  VoidResult SaveDesktopSettings(const DesktopSettings& s) override { return app_.Settings().SaveDesktopSettings(s); }
  base::OrderedJson GetAgentConfig() override { return ToJSON(app_.Settings().GetAgentConfig()); }
  // The JSON is passed on undecoded to SaveAgentConfigFields, while SaveDesktopSettings receives
  // an already typed struct. Checking of individual fields therefore does not happen in this
  // method.
  VoidResult SaveAgentConfig(const base::Json& c) override { return app_.Settings().SaveAgentConfigFields(c); }
  VoidResult SetThemeMode(const std::string& mode) override { return app_.Theme().SetThemeMode(mode); }
  base::OrderedJson GetAvailableModels() override { return EncodedList(app_.Models().GetAvailableModels()); }

  JSONResult ListSkills() override { return EncodedList(app_.Skills().ListSkills()); }
  JSONResult InstallSkill(const std::string& command, const std::string& scope) override {
    // The service returns a result and an optional error side by side, so the error is checked
    // first. When it is set, the result is discarded and the caller sees the error alone.
    auto [result, err] = app_.Skills().InstallSkill(command, scope);
    if (err) return std::unexpected(*err);
    return ToJSON(result);
  }
  base::OrderedJson ListMCPServers() override { return EncodedList(app_.MCP().ListMCPServers()); }
  VoidResult SaveMCPServer(const std::string& name, const DesktopMCPServerConfig& s) override {
    return app_.MCP().SaveMCPServer(name, s);
  }
  VoidResult ToggleMCPServer(const std::string& name) override { return app_.MCP().ToggleMCPServer(name); }
  VoidResult DeleteMCPServer(const std::string& name) override { return app_.MCP().DeleteMCPServer(name); }
  VoidResult ReloadMCPServers() override { return app_.MCP().ReloadMCPServers(); }
  VoidResult StartMCPOAuthLogin(const std::string& name) override { return app_.MCP().StartMCPOAuthLogin(name); }
  base::Result<bool> ProbeMCPServerOAuth(const std::string& name) override { return app_.MCP().ProbeMCPServerOAuth(name); }
  base::OrderedJson GetLSPStatus() override { return EncodedList(app_.LSP().GetLSPStatus()); }
  base::OrderedJson GetLSPRegistryInfo() override { return ToJSON(app_.LSP().GetLSPRegistryInfo()); }
  base::OrderedJson ListLSPPackages() override { return EncodedList(app_.LSP().ListLSPPackages()); }
  VoidResult InstallLSPRegistry() override { return app_.LSP().InstallLSPRegistry(); }
  VoidResult UpdateLSPRegistry() override { return app_.LSP().UpdateLSPRegistry(); }
  VoidResult InstallLSPPackage(const std::string& name) override { return app_.LSP().InstallLSPPackage(name); }
  VoidResult UninstallLSPPackage(const std::string& name) override { return app_.LSP().UninstallLSPPackage(name); }
  VoidResult UpdateLSPPackages() override { return app_.LSP().UpdateLSPPackages(); }
  JSONResult ListLSPServerConfigs() override { return EncodedList(app_.LSP().ListLSPServerConfigs()); }
  VoidResult SaveLSPServerConfig(const std::string& name, const DesktopLSPServerConfig& c) override {
    return app_.LSP().SaveLSPServerConfig(name, c);
  }
  VoidResult DeleteLSPServerConfig(const std::string& name) override { return app_.LSP().DeleteLSPServerConfig(name); }
  VoidResult RestartLSPServers() override { return app_.LSP().RestartLSPServers(); }
  // An empty optional means no default configuration was found for that name. It is kept apart
  // from a JSON value so that the caller can tell absence from an actual configuration.
  std::optional<base::OrderedJson> GetDefaultLSPServerConfig(const std::string& name) override {
    auto cfg = app_.LSP().GetDefaultLSPServerConfig(name);
    if (!cfg) return std::nullopt;
    return ToJSON(*cfg);
  }

  base::Result<std::string> StartInteractiveTerminal() override { return app_.Terminal().StartInteractiveTerminal(); }
  JSONResult ReadFromTerminal(const std::string& id) override { return Encoded(app_.Terminal().ReadFromTerminal(id)); }
  VoidResult WriteToTerminal(const std::string& id, const std::string& data) override {
    return app_.Terminal().WriteToTerminal(id, data);
  }
  VoidResult ResizeTerminal(const std::string& id, int64_t cols, int64_t rows) override {
    // Sizes are narrowed to int but not checked for plausibility: 80 by 24 passes unchanged, and
    // so does 0 by 0.
    return app_.Terminal().ResizeTerminal(id, ClampInt(cols), ClampInt(rows));
  }
  JSONResult ListSessions(int64_t limit, int64_t offset) override {
    return EncodedList(app_.Threads().ListSessions(ClampInt(limit), ClampInt(offset)));
  }
  void LogFromFrontend(const std::string& level, const std::string& message) override {
    app_.Window().LogFromFrontend(level, message);
  }
  JSONResult CheckForUpdate() override {
    // The error is wrapped again because the service's result holds a different value type and
    // cannot be returned as a JSONResult directly. Encoding uses the value's own ToJSON member;
    // PerformUpdate follows the same pattern.
    auto r = app_.Updates().CheckForUpdate();
    if (!r) return std::unexpected(r.error());
    return r->ToJSON();
  }
  JSONResult PerformUpdate(const std::string& url) override {
    auto r = app_.Updates().PerformUpdate(url);
    if (!r) return std::unexpected(r.error());
    return r->ToJSON();
  }

  JSONResult OrchListAgents() override { return EncodedList(app_.Workflows().ListAgents()); }
  JSONResult OrchGetAgent(const std::string& id) override { return Encoded(app_.Workflows().GetAgent(id)); }
  JSONResult OrchSaveAgent(const base::Json& body) override {
    OrchAgentDefinition def;
    (void)FromJSON(body, &def);
    // The definition is a local built for this call, so it is moved into the service instead of
    // copied. Do not read def after this line.
    return Encoded(app_.Workflows().SaveAgent(std::move(def)));
  }
  VoidResult OrchDeleteAgent(const std::string& id) override { return app_.Workflows().DeleteAgent(id); }
  JSONResult OrchListWorkflows() override { return EncodedList(app_.Workflows().ListWorkflows()); }
  JSONResult OrchGetWorkflow(const std::string& id) override { return Encoded(app_.Workflows().GetWorkflow(id)); }
  JSONResult OrchSaveWorkflow(const base::Json& body) override {
    OrchWorkflowDefinition def;
    (void)FromJSON(body, &def);
    return Encoded(app_.Workflows().SaveWorkflow(std::move(def)));
  }
  VoidResult OrchDeleteWorkflow(const std::string& id) override { return app_.Workflows().DeleteWorkflow(id); }
  JSONResult OrchListRuns(const std::string& workflow_id) override { return EncodedList(app_.Workflows().ListRuns(workflow_id)); }
  JSONResult OrchGetRun(const std::string& id) override { return Encoded(app_.Workflows().GetRun(id)); }
  JSONResult OrchCreateRun(const base::Json& body) override {
    OrchRunRecord run;
    (void)FromJSON(body, &run);
    return Encoded(app_.Workflows().CreateRun(std::move(run)));
  }
  JSONResult OrchUpdateRun(const base::Json& body) override {
    OrchRunRecord run;
    (void)FromJSON(body, &run);
    return Encoded(app_.Workflows().UpdateRun(std::move(run)));
  }
  JSONResult OrchExecuteWorkflow(const std::string& workflow_id, const std::string& trigger_kind) override {
    return Encoded(app_.Workflows().ExecuteWorkflow(workflow_id, trigger_kind));
  }
  JSONResult OrchQueryAuditLog(const std::string& event_filter, int64_t limit) override {
    return EncodedList(app_.Workflows().QueryAuditLog(event_filter, ClampInt(limit)));
  }
  JSONResult OrchGetDashboardStats() override { return ToJSON(app_.Workflows().GetDashboardStats()); }
  // Fixes the level to "warn" and calls Log, whereas LogFromFrontend lets its caller choose the
  // level.
  void LogWarning(const std::string& message) override { app_.Window().Log("warn", message); }

 private:
  // Saturates instead of wrapping. With a 32-bit int, 50 stays 50, 3000000000 becomes 2147483647
  // and -3000000000 becomes -2147483648. A bare cast would typically turn 4294967297 into 1, so a
  // huge limit would silently become a tiny one. Both range checks must precede the cast.
  static int ClampInt(int64_t v) {
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
  }
  // Not owned. App must outlive this object, and no lock is taken around its use, so any
  // synchronisation has to come from the services or the caller.
  App& app_;
};

}  // namespace

// The class is local to this source file, so callers get it only as the APIOperations interface.
// Shared ownership covers the adapter alone: holding the pointer does not keep app alive, so
// release every copy, or at least stop calling through it, before app is destroyed.
std::shared_ptr<APIOperations> appAPIOperations(App& app) { return std::make_shared<appOperations>(app); }

}  // namespace vorlan::desktop::app
