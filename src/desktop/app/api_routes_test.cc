/*
 * Checks the HTTP-style API routes in three ways: that each path calls the right operation with
 * decoded arguments, that results become the right status and body, and that requests from outside
 * are refused. Most tests register the routes on a fake that logs its calls, send a request
 * straight to the route table, then compare the log and the reply with a row of expected values.
 * Arguments of different C++ types are first turned into JSON so that one comparison serves them
 * all. The guard test wraps the same fake in the middleware, and the last test uses the
 * application's own operations instead of the fake. A fake keeps its log and switches for its
 * whole life, so tests that count calls build a new one for each request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_test_home.h"
#include "desktop/records/api_ops.h"
#include "desktop/app/envelope.h"
#include "desktop/shell/recording_shell.h"

namespace vorlan::desktop::app {
namespace {

// Record arguments are compared without their zero fields, so a row lists
// only what its body filled.
base::Json Compact(const base::Json& j) {
  // Arrays are returned as they are, not only scalars, so zero fields inside array elements
  // survive. A list of records therefore has to compact each element itself, as the
  // QuestionnaireResult overload of Arg does.
  if (!j.is_object()) return j;
  base::Json out = base::Json::object();
  for (const auto& [k, v] : j.items()) {
    // The child is compacted before it is tested, so a nested object whose fields are all zero
    // becomes {} and is then dropped as empty. For example, {"tag":"t","deleteRemote":false} comes
    // out as {"tag":"t"}.
    base::Json c = Compact(v);
    bool zero = c.is_null() || (c.is_string() && c.get<std::string>().empty()) ||
                (c.is_boolean() && !c.get<bool>()) || (c.is_number() && c.get<double>() == 0) ||
                ((c.is_array() || c.is_object()) && c.empty());
    if (!zero) out[k] = c;
  }
  // The outermost value is never dropped: a record with nothing filled gives {}, which is why one
  // case expects the arguments [{}].
  return out;
}

// The Arg overloads turn one argument into JSON. Those for strings, numbers and other library
// types must stay above RecordingOps, because its Rec template looks such names up where it is
// defined, not where it is used. On an equally good match a plain overload is chosen before the
// templates below.
base::Json Arg(const std::string& s) { return s; }
// Without this overload a string literal would match the pointer template below, which would try
// to treat a single char as a record.
base::Json Arg(const char* s) { return std::string(s); }
base::Json Arg(bool b) { return b; }
base::Json Arg(int64_t n) { return n; }
base::Json Arg(const std::vector<std::string>& v) { return v; }
// Raw JSON is recorded without compacting, so a test sees exactly what the route passed on, nulls
// included: the OrchSaveAgent case expects {"agent":null,"id":"a"} in full.
base::Json Arg(const base::Json& j) { return j; }
// Handles the request and settings records through their ToJSON function. Writing the result to
// text and parsing it again gives a base::Json whatever JSON type ToJSON returns, the same type
// the expected arguments are parsed into. A record type without ToJSON fails to compile here.
template <class R>
base::Json Arg(const R& r) {
  return Compact(base::Json::parse(ToJSON(r).dump()));
}
// An optional record arrives as a pointer. Null is recorded as JSON null, so a test can tell "no
// record" from a record whose fields are all zero, which gives {}. The pointee is turned into JSON
// during the call, so the log doesn't depend on the record living on.
template <class R>
base::Json Arg(const R* r) {
  return r ? Arg(*r) : base::Json(nullptr);
}
// Needed beside the record template because a vector has no ToJSON of its own and Compact doesn't
// enter arrays. Each element is compacted alone, and an empty vector is recorded as [].
base::Json Arg(const std::vector<QuestionnaireResult>& v) {
  base::Json out = base::Json::array();
  for (const auto& e : v) out.push_back(Arg(e));
  return out;
}

// Every operation records its name and arguments, then answers a canned
// value, or fails with "boom <" when failing is set.
class RecordingOps final : public APIOperations {
 public:
  struct Call {
    std::string op;
    // One JSON array with an element for each argument, in parameter order; an operation without
    // arguments records [].
    base::Json args;
  };
  std::vector<Call> calls;
  // Read by J, V and S and by the operations that build a Result by hand. Operations with no error
  // to return ignore it, and their rows are marked neverFails.
  bool failing = false;

  // Appends one call to the log. The explicit array() matters: a bare brace list whose single
  // element is a two-string array would be read by the JSON library as an object with one key, not
  // as an array.
  template <class... A>
  void Rec(const char* op, const A&... a) {
    calls.push_back({op, base::Json::array({Arg(a)...})});
  }
  // Serves operations that answer JSON. The call is logged before failing is looked at, because
  // the row test expects exactly one recorded call in the failing pass too. The reply carries the
  // operation's name, so a route wired to the wrong operation shows up in the body as well as in
  // the log.
  template <class... A>
  JSONResult J(const char* op, const A&... a) {
    Rec(op, a...);
    if (failing) return std::unexpected(base::Error("boom <"));
    return base::OrderedJson{{"r", op}};
  }
  // Serves operations that return only success or an error. The rows expect the route to turn
  // success into {"ok":true}.
  template <class... A>
  VoidResult V(const char* op, const A&... a) {
    Rec(op, a...);
    if (failing) return std::unexpected(base::Error("boom <"));
    return base::Ok();
  }
  // Serves operations that return a string. The answer is the same "s" each time, and the route
  // chooses the key: the rows expect it under "path", "dataURL", "url" or "streamID" depending on
  // the path.
  template <class... A>
  base::Result<std::string> S(const char* op, const A&... a) {
    Rec(op, a...);
    if (failing) return std::unexpected(base::Error("boom <"));
    return std::string("s");
  }
  // Serves operations whose return type has no room for an error. It doesn't look at failing, so
  // the reply is the same in both passes of the row test.
  template <class... A>
  base::OrderedJson F(const char* op, const A&... a) {
    Rec(op, a...);
    return base::OrderedJson{{"r", op}};
  }

  JSONResult GetAuthStatus() override { return J("GetAuthStatus"); }
  JSONResult StartLogin() override { return J("StartLogin"); }
  JSONResult Bootstrap() override { return J("Bootstrap"); }
  base::OrderedJson State() override { return F("State"); }
  JSONResult Initialize() override { return J("Initialize"); }
  JSONResult ListWorkspaces() override { return J("ListWorkspaces"); }
  JSONResult AddWorkspace(const std::string& a) override { return J("AddWorkspace", a); }
  VoidResult RemoveWorkspace(const std::string& a) override { return V("RemoveWorkspace", a); }
  VoidResult SetActiveWorkspace(const std::string& a) override { return V("SetActiveWorkspace", a); }
  base::Result<std::string> PickWorkspaceFolder() override { return S("PickWorkspaceFolder"); }
  base::Result<std::string> PickLinkProjectFolder() override { return S("PickLinkProjectFolder"); }
  base::Result<std::string> LinkProject(const std::string& a, bool b) override { return S("LinkProject", a, b); }
  JSONResult ListEnvironments(const std::string& a) override { return J("ListEnvironments", a); }
  JSONResult GetDefaultEnvironment(const std::string& a) override { return J("GetDefaultEnvironment", a); }
  JSONResult SetDefaultEnvironment(const std::string& a, const std::string& b) override {
    return J("SetDefaultEnvironment", a, b);
  }
  JSONResult GetEnvironmentDetails(const std::string& a, const std::string& b) override {
    return J("GetEnvironmentDetails", a, b);
  }
  JSONResult QueueEnvironmentBuild(const std::string& a, const EnvironmentBuildRequest& b) override {
    return J("QueueEnvironmentBuild", a, b);
  }
  JSONResult DeleteEnvironment(const std::string& a, const EnvironmentDeleteRequest& b) override {
    return J("DeleteEnvironment", a, b);
  }
  JSONResult GetEnvironmentSizeConfig(const std::string& a, const std::string& b) override {
    return J("GetEnvironmentSizeConfig", a, b);
  }
  JSONResult SaveEnvironmentSizeConfig(const std::string& a, const EnvironmentSizeRequest& b) override {
    return J("SaveEnvironmentSizeConfig", a, b);
  }
  JSONResult StartEnvironmentBuildLogs(const std::string& a, const std::string& b) override {
    return J("StartEnvironmentBuildLogs", a, b);
  }
  VoidResult StopEnvironmentBuildLogs(const std::string& a) override { return V("StopEnvironmentBuildLogs", a); }
  JSONResult GetEnvironmentAutoGenerateContext(const std::string& a) override {
    return J("GetEnvironmentAutoGenerateContext", a);
  }
  JSONResult StartEnvironmentAutoGenerate(const std::string& a, const EnvironmentAutoGenerateRequest& b) override {
    return J("StartEnvironmentAutoGenerate", a, b);
  }
  JSONResult CommitAndBuildEnvironment(const std::string& a, const EnvironmentCommitAndBuildRequest& b) override {
    return J("CommitAndBuildEnvironment", a, b);
  }
  JSONResult ListThreads(const std::string& a, int64_t b, int64_t c) override { return J("ListThreads", a, b, c); }
  VoidResult OpenThread(const std::string& a) override { return V("OpenThread", a); }
  VoidResult SetActiveThread(const std::string& a) override { return V("SetActiveThread", a); }
  VoidResult NewThread(const std::string& a, const DesktopLaunchConfig* b) override { return V("NewThread", a, b); }
  JSONResult LoadThreadTimeline(const std::string& a) override { return J("LoadThreadTimeline", a); }
  JSONResult GetSessionToolInventory() override { return J("GetSessionToolInventory"); }
  JSONResult UndoCheckpoint(const std::string& a) override { return J("UndoCheckpoint", a); }
  JSONResult GetCheckpointDiff(const std::string& a) override { return J("GetCheckpointDiff", a); }
  // Written out instead of using a helper because the result is a list, and a test needs to change
  // that list to see how an empty one is answered.
  base::Result<std::vector<std::string>> PickAttachmentFiles() override {
    Rec("PickAttachmentFiles");
    if (failing) return std::unexpected(base::Error("boom <"));
    return pickedFiles;
  }
  // What the picker answers. The default matches the row's {"paths":["p"]}; clearing it stands for
  // a user who picked nothing.
  std::vector<std::string> pickedFiles = {"p"};
  base::Result<std::string> SaveDroppedFile(const std::string& a, const std::string& b) override {
    return S("SaveDroppedFile", a, b);
  }
  base::Result<std::string> ReadDroppedImageAsDataURL(const std::string& a) override {
    return S("ReadDroppedImageAsDataURL", a);
  }
  // The launch settings come as a pointer, so the log shows null when the route found none and a
  // compacted record when it decoded some.
  VoidResult SendPrompt(const std::string& a, const std::vector<std::string>& b, const std::vector<std::string>& c,
                        const std::string& d, const std::string& e, const DesktopPromptLaunchSettings* f) override {
    return V("SendPrompt", a, b, c, d, e, f);
  }
  base::OrderedJson GetTextPrediction(const std::string& a, const std::string& b, const std::string& c) override {
    return F("GetTextPrediction", a, b, c);
  }
  // Returns nothing, so the route has no failure to report, and its row expects {"ok":true} in
  // both passes. The same holds for the other void operations that don't take a Response.
  void ShowTextPrediction(const std::string& a, int64_t b) override { Rec("ShowTextPrediction", a, b); }
  void ResolveTextPrediction(const std::string& a, bool b, const std::string& c) override {
    Rec("ResolveTextPrediction", a, b, c);
  }
  // Fills in the response itself instead of returning a result for the route to wrap. The status
  // is set whether or not failing is on, so its row expects 405 in both passes.
  void TranscribePromptAudio(const shell::Request&, shell::Response& w) override {
    Rec("TranscribePromptAudio");
    w.status = 405;
  }
  VoidResult StartRealtimeTranscription() override { return V("StartRealtimeTranscription"); }
  VoidResult AppendRealtimeTranscriptionAudio(const std::string& a) override {
    return V("AppendRealtimeTranscriptionAudio", a);
  }
  VoidResult CommitRealtimeTranscription() override { return V("CommitRealtimeTranscription"); }
  void StopRealtimeTranscription() override { Rec("StopRealtimeTranscription"); }
  // Answers on the response directly, like TranscribePromptAudio, but with 400, so the two can't
  // be mistaken for each other by status.
  void RealtimeTranscriptionWS(const shell::Request&, shell::Response& w) override {
    Rec("RealtimeTranscriptionWS");
    w.status = 400;
  }
  void CancelRun() override { Rec("CancelRun"); }
  JSONResult GetTeamBillingUsage() override { return J("GetTeamBillingUsage"); }
  VoidResult OpenExternalURL(const std::string& a) override { return V("OpenExternalURL", a); }
  JSONResult ListDesktopCommands() override { return J("ListDesktopCommands"); }
  JSONResult ExecuteDesktopCommand(const std::string& a, const std::string& b) override {
    return J("ExecuteDesktopCommand", a, b);
  }
  JSONResult SafariGetStatus() override { return J("SafariGetStatus"); }
  JSONResult SafariOpen(const std::string& a) override { return J("SafariOpen", a); }
  VoidResult SafariClose() override { return V("SafariClose"); }
  JSONResult SafariNavigate(const std::string& a) override { return J("SafariNavigate", a); }
  JSONResult SafariReload() override { return J("SafariReload"); }
  JSONResult SafariGoBack() override { return J("SafariGoBack"); }
  // The one operation whose name differs from its path: the route is /api/SafariGetURL. The row
  // lists both names, so keep them apart when editing.
  base::Result<std::string> GetSafariURL() override { return S("GetSafariURL"); }
  JSONResult SafariEvaluate(const std::string& a, const std::string& b, bool c) override {
    return J("SafariEvaluate", a, b, c);
  }
  JSONResult SafariCall(const std::string& a, const base::Json& b) override { return J("SafariCall", a, b); }
  VoidResult SetMode(const std::string& a) override { return V("SetMode", a); }
  VoidResult SetModel(const std::string& a) override { return V("SetModel", a); }
  VoidResult SetReasoningEffort(const std::string& a) override { return V("SetReasoningEffort", a); }
  VoidResult SetSystemPromptID(const std::string& a) override { return V("SetSystemPromptID", a); }
  JSONResult ForceCompaction() override { return J("ForceCompaction"); }
  // Returns a plain bool, which the row expects as {"popped":true}. The failing switch has no
  // effect here.
  bool PopLastAssistantTurn() override {
    Rec("PopLastAssistantTurn");
    return true;
  }
  void SendToolConfirmation(bool a, const std::string& b) override { Rec("SendToolConfirmation", a, b); }
  void SendExternalAccessConfirmation(bool a, bool b, const std::vector<std::string>& c,
                                      const std::string& d) override {
    Rec("SendExternalAccessConfirmation", a, b, c, d);
  }
  void SendPlanModeConfirmation(bool a) override { Rec("SendPlanModeConfirmation", a); }
  void SendPlanAcceptance(bool a, const std::string& b, bool c) override { Rec("SendPlanAcceptance", a, b, c); }
  void SendQuestionnaireResponse(const std::vector<QuestionnaireResult>& a) override {
    Rec("SendQuestionnaireResponse", a);
  }
  VoidResult CompleteOnboarding() override { return V("CompleteOnboarding"); }
  JSONResult GetDesktopSettings() override { return J("GetDesktopSettings"); }
  VoidResult SaveDesktopSettings(const DesktopSettings& a) override { return V("SaveDesktopSettings", a); }
  base::OrderedJson GetAgentConfig() override { return F("GetAgentConfig"); }
  VoidResult SaveAgentConfig(const base::Json& a) override { return V("SaveAgentConfig", a); }
  VoidResult SetThemeMode(const std::string& a) override { return V("SetThemeMode", a); }
  base::OrderedJson GetAvailableModels() override { return F("GetAvailableModels"); }
  JSONResult ListSkills() override { return J("ListSkills"); }
  JSONResult InstallSkill(const std::string& a, const std::string& b) override { return J("InstallSkill", a, b); }
  base::OrderedJson ListMCPServers() override { return F("ListMCPServers"); }
  VoidResult SaveMCPServer(const std::string& a, const DesktopMCPServerConfig& b) override {
    return V("SaveMCPServer", a, b);
  }
  VoidResult ToggleMCPServer(const std::string& a) override { return V("ToggleMCPServer", a); }
  VoidResult DeleteMCPServer(const std::string& a) override { return V("DeleteMCPServer", a); }
  VoidResult ReloadMCPServers() override { return V("ReloadMCPServers"); }
  VoidResult StartMCPOAuthLogin(const std::string& a) override { return V("StartMCPOAuthLogin", a); }
  // A bool that can also fail, so none of the helpers fits. On success the row expects the value
  // under the key "result".
  base::Result<bool> ProbeMCPServerOAuth(const std::string& a) override {
    Rec("ProbeMCPServerOAuth", a);
    if (failing) return std::unexpected(base::Error("boom <"));
    return true;
  }
  base::OrderedJson GetLSPStatus() override { return F("GetLSPStatus"); }
  base::OrderedJson GetLSPRegistryInfo() override { return F("GetLSPRegistryInfo"); }
  base::OrderedJson ListLSPPackages() override { return F("ListLSPPackages"); }
  VoidResult InstallLSPRegistry() override { return V("InstallLSPRegistry"); }
  VoidResult UpdateLSPRegistry() override { return V("UpdateLSPRegistry"); }
  VoidResult InstallLSPPackage(const std::string& a) override { return V("InstallLSPPackage", a); }
  VoidResult UninstallLSPPackage(const std::string& a) override { return V("UninstallLSPPackage", a); }
  VoidResult UpdateLSPPackages() override { return V("UpdateLSPPackages"); }
  JSONResult ListLSPServerConfigs() override { return J("ListLSPServerConfigs"); }
  VoidResult SaveLSPServerConfig(const std::string& a, const DesktopLSPServerConfig& b) override {
    return V("SaveLSPServerConfig", a, b);
  }
  VoidResult DeleteLSPServerConfig(const std::string& a) override { return V("DeleteLSPServerConfig", a); }
  VoidResult RestartLSPServers() override { return V("RestartLSPServers"); }
  // An empty optional means there is no default for that name, which is not an error: the route is
  // expected to answer 200 with {}.
  std::optional<base::OrderedJson> GetDefaultLSPServerConfig(const std::string& a) override {
    Rec("GetDefaultLSPServerConfig", a);
    if (noDefault) return std::nullopt;
    return base::OrderedJson{{"r", "GetDefaultLSPServerConfig"}};
  }
  bool noDefault = false;
  base::Result<std::string> StartInteractiveTerminal() override { return S("StartInteractiveTerminal"); }
  JSONResult ReadFromTerminal(const std::string& a) override { return J("ReadFromTerminal", a); }
  VoidResult WriteToTerminal(const std::string& a, const std::string& b) override {
    return V("WriteToTerminal", a, b);
  }
  VoidResult ResizeTerminal(const std::string& a, int64_t b, int64_t c) override {
    return V("ResizeTerminal", a, b, c);
  }
  JSONResult ListSessions(int64_t a, int64_t b) override { return J("ListSessions", a, b); }
  void LogFromFrontend(const std::string& a, const std::string& b) override { Rec("LogFromFrontend", a, b); }
  JSONResult CheckForUpdate() override { return J("CheckForUpdate"); }
  JSONResult PerformUpdate(const std::string& a) override { return J("PerformUpdate", a); }
  JSONResult OrchListAgents() override { return J("OrchListAgents"); }
  JSONResult OrchGetAgent(const std::string& a) override { return J("OrchGetAgent", a); }
  JSONResult OrchSaveAgent(const base::Json& a) override { return J("OrchSaveAgent", a); }
  VoidResult OrchDeleteAgent(const std::string& a) override { return V("OrchDeleteAgent", a); }
  // Returns the test's own list instead of the canned object, because the webhook route reads this
  // list to find its workflow. With the default empty list the plain row gets "[]", and the
  // webhook row ends in 404 after this single call.
  JSONResult OrchListWorkflows() override {
    Rec("OrchListWorkflows");
    if (failing) return std::unexpected(base::Error("boom <"));
    return workflows;
  }
  base::OrderedJson workflows = base::OrderedJson::array();
  // Full workflows by id, which the webhook tests fill. Whether the map is empty changes how
  // OrchGetWorkflow treats an unknown id.
  std::map<std::string, base::OrderedJson> definitions;
  // Answers in this order: the general failure, then a stored definition, then "no such workflow"
  // once at least one definition is stored, and last the canned object. The last branch lets the
  // plain row work without setup, while the third lets a webhook test list a workflow that cannot
  // be loaded.
  JSONResult OrchGetWorkflow(const std::string& a) override {
    Rec("OrchGetWorkflow", a);
    if (failing) return std::unexpected(base::Error("boom <"));
    if (auto it = definitions.find(a); it != definitions.end()) return it->second;
    if (!definitions.empty()) return std::unexpected(base::Error("no such workflow"));
    return base::OrderedJson{{"r", "OrchGetWorkflow"}};
  }
  JSONResult OrchSaveWorkflow(const base::Json& a) override { return J("OrchSaveWorkflow", a); }
  VoidResult OrchDeleteWorkflow(const std::string& a) override { return V("OrchDeleteWorkflow", a); }
  JSONResult OrchListRuns(const std::string& a) override { return J("OrchListRuns", a); }
  JSONResult OrchGetRun(const std::string& a) override { return J("OrchGetRun", a); }
  JSONResult OrchCreateRun(const base::Json& a) override { return J("OrchCreateRun", a); }
  JSONResult OrchUpdateRun(const base::Json& a) override { return J("OrchUpdateRun", a); }
  // The run name is built from the workflow id, so W gives {"run":"r-W"} and the reply shows which
  // workflow ran. The second argument records how the run was started: "manual" from the API row,
  // "webhook" from a webhook.
  JSONResult OrchExecuteWorkflow(const std::string& a, const std::string& kind) override {
    Rec("OrchExecuteWorkflow", a, kind);
    if (failing || executeFails) return std::unexpected(base::Error("boom <"));
    return base::OrderedJson{{"run", "r-" + a}};
  }
  // Fails execution alone. Listing and loading still work, so a test can reach the point where a
  // matched workflow fails to start, which failing would cut off at the listing.
  bool executeFails = false;
  JSONResult OrchQueryAuditLog(const std::string& a, int64_t b) override { return J("OrchQueryAuditLog", a, b); }
  JSONResult OrchGetDashboardStats() override { return J("OrchGetDashboardStats"); }
  // Kept out of calls, so a logged warning doesn't disturb the tests that count exactly one
  // operation.
  void LogWarning(const std::string& m) override { warnings.push_back(m); }
  std::vector<std::string> warnings;
};

// One route with a request for it and what should come of it. The text fields are parsed or
// compared by the row test, and args is parsed as JSON, so its spacing and line breaks don't
// matter, while reply is compared as exact text.
struct RowCase {
  const char* path;
  const char* body;  // JSON text
  const char* op;    // "" when no operation is called
  const char* args;  // JSON array text
  const char* reply;  // the success body, without its line feed
  // Set when the operation cannot report an error, or when no operation is called. The success
  // reply is then expected even while the fake is failing.
  bool neverFails = false;
  // Zero means the reply is checked in full. Any other value limits the check to the status, and
  // the webhook prefix row uses it as well, with 404.
  int rawStatus = 0;  // the two transcription rows answer on their own
};

// The rows in registration order. Bodies use every key a row reads, in the
// awkward forms the front end may send.
const std::vector<RowCase>& Rows() {
  // The bodies pin down the decoding of loose values. Strings are trimmed, so " /w " gives "/w"; a
  // number where a string is wanted becomes text, 12 giving "12"; numeric text is read, "10"
  // giving 10; fractions are cut, 5.7 giving 5 and 30.9 giving 30. For booleans, true, "true",
  // "1", 1 and 2 count as true, but "TRUE" and 0 don't. String lists drop other elements, so
  // ["/a",null,"/b"] gives ["/a","/b"]. Terminal data is not trimmed, since its spaces and control
  // characters are input.
  static const std::vector<RowCase> rows = {
      {"/api/GetAuthStatus", "{}", "GetAuthStatus", "[]", R"({"r":"GetAuthStatus"})"},
      {"/api/StartLogin", "{}", "StartLogin", "[]", R"({"r":"StartLogin"})"},
      {"/api/Bootstrap", "{}", "Bootstrap", "[]", R"({"r":"Bootstrap"})"},
      {"/api/State", "{}", "State", "[]", R"({"r":"State"})", true},
      {"/api/Initialize", "{}", "Initialize", "[]", R"({"r":"Initialize"})"},
      {"/api/ListWorkspaces", "{}", "ListWorkspaces", "[]", R"({"r":"ListWorkspaces"})"},
      {"/api/AddWorkspace", R"({"path":" /w "})", "AddWorkspace", R"(["/w"])", R"({"r":"AddWorkspace"})"},
      {"/api/RemoveWorkspace", R"({"workspaceID":12})", "RemoveWorkspace", R"(["12"])", R"({"ok":true})"},
      {"/api/SetActiveWorkspace", R"({"workspaceID":"w"})", "SetActiveWorkspace", R"(["w"])", R"({"ok":true})"},
      {"/api/PickWorkspaceFolder", "{}", "PickWorkspaceFolder", "[]", R"({"path":"s"})"},
      {"/api/PickLinkProjectFolder", "{}", "PickLinkProjectFolder", "[]", R"({"path":"s"})"},
      {"/api/LinkProject", R"({"path":"p","permanent":"1"})", "LinkProject", R"(["p",true])", R"({"path":"s"})"},
      {"/api/ListEnvironments", R"({"workspaceID":"w"})", "ListEnvironments", R"(["w"])",
       R"({"r":"ListEnvironments"})"},
      {"/api/GetDefaultEnvironment", R"({"workspaceID":"w"})", "GetDefaultEnvironment", R"(["w"])",
       R"({"r":"GetDefaultEnvironment"})"},
      {"/api/SetDefaultEnvironment", R"({"workspaceID":"w","tag":7})", "SetDefaultEnvironment", R"(["w","7"])",
       R"({"r":"SetDefaultEnvironment"})"},
      {"/api/GetEnvironmentDetails", R"({"workspaceID":"w","tag":"t"})", "GetEnvironmentDetails", R"(["w","t"])",
       R"({"r":"GetEnvironmentDetails"})"},
      {"/api/QueueEnvironmentBuild",
       R"({"workspaceID":"w","request":{"tag":"t","baseImage":"b","dockerfileContent":"d","secretsText":"s",
           "deleteSecretKeys":["k"],"secretsEnvFilePath":"e","followLogs":true}})",
       "QueueEnvironmentBuild",
       R"(["w",{"tag":"t","baseImage":"b","dockerfileContent":"d","secretsText":"s","deleteSecretKeys":["k"],
           "secretsEnvFilePath":"e","followLogs":true}])",
       R"({"r":"QueueEnvironmentBuild"})"},
      // No "request": the whole body is the request.
      {"/api/DeleteEnvironment", R"({"workspaceID":"w","tag":"t","deleteRemote":false})", "DeleteEnvironment",
       R"(["w",{"tag":"t"}])", R"({"r":"DeleteEnvironment"})"},
      {"/api/GetEnvironmentSizeConfig", R"({"workspaceID":"w","tag":"t"})", "GetEnvironmentSizeConfig",
       R"(["w","t"])", R"({"r":"GetEnvironmentSizeConfig"})"},
      {"/api/SaveEnvironmentSizeConfig", R"({"workspaceID":"w","request":{"tag":"t","environmentSize":"large"}})",
       "SaveEnvironmentSizeConfig", R"(["w",{"tag":"t","environmentSize":"large"}])",
       R"({"r":"SaveEnvironmentSizeConfig"})"},
      {"/api/StartEnvironmentBuildLogs", R"({"workspaceID":"w","tag":"t"})", "StartEnvironmentBuildLogs",
       R"(["w","t"])", R"({"r":"StartEnvironmentBuildLogs"})"},
      {"/api/StopEnvironmentBuildLogs", R"({"streamID":"s1"})", "StopEnvironmentBuildLogs", R"(["s1"])",
       R"({"ok":true})"},
      {"/api/GetEnvironmentAutoGenerateContext", R"({"workspaceID":"w"})", "GetEnvironmentAutoGenerateContext",
       R"(["w"])", R"({"r":"GetEnvironmentAutoGenerateContext"})"},
      {"/api/StartEnvironmentAutoGenerate",
       R"({"workspaceID":"w","request":{"tag":"t","secretsText":"s","customInstructions":"c"}})",
       "StartEnvironmentAutoGenerate", R"(["w",{"tag":"t","secretsText":"s","customInstructions":"c"}])",
       R"({"r":"StartEnvironmentAutoGenerate"})"},
      {"/api/CommitAndBuildEnvironment",
       R"({"workspaceID":"w","request":{"tag":"t","baseImage":"b","dockerfileContent":"d","environmentSize":"m",
           "markAsDefault":true,"secretsText":"s","deleteSecretKeys":["k"],"followLogs":true}})",
       "CommitAndBuildEnvironment",
       R"(["w",{"tag":"t","baseImage":"b","dockerfileContent":"d","environmentSize":"m","markAsDefault":true,
           "secretsText":"s","deleteSecretKeys":["k"],"followLogs":true}])",
       R"({"r":"CommitAndBuildEnvironment"})"},
      {"/api/ListThreads", R"({"workspaceID":"w","limit":"10","offset":5.7})", "ListThreads", R"(["w",10,5])",
       R"({"r":"ListThreads"})"},
      {"/api/OpenThread", R"({"sessionID":"s"})", "OpenThread", R"(["s"])", R"({"ok":true})"},
      {"/api/SetActiveThread", R"({"sessionID":"s"})", "SetActiveThread", R"(["s"])", R"({"ok":true})"},
      {"/api/NewThread", R"({"workspaceID":"w","launchConfig":{"location":"worktree","branch":"b"}})", "NewThread",
       R"(["w",{"location":"worktree","branch":"b"}])", R"({"ok":true})"},
      {"/api/LoadThreadTimeline", R"({"sessionID":"s"})", "LoadThreadTimeline", R"(["s"])",
       R"({"r":"LoadThreadTimeline"})"},
      {"/api/GetSessionToolInventory", "{}", "GetSessionToolInventory", "[]", R"({"r":"GetSessionToolInventory"})"},
      {"/api/UndoCheckpoint", R"({"checkpointID":"c"})", "UndoCheckpoint", R"(["c"])", R"({"r":"UndoCheckpoint"})"},
      {"/api/GetCheckpointDiff", R"({"checkpointID":"c"})", "GetCheckpointDiff", R"(["c"])",
       R"({"r":"GetCheckpointDiff"})"},
      {"/api/PickAttachmentFiles", "{}", "PickAttachmentFiles", "[]", R"({"paths":["p"]})"},
      {"/api/SaveDroppedFile", R"({"name":"n","dataURL":"data:x"})", "SaveDroppedFile", R"(["n","data:x"])",
       R"({"path":"s"})"},
      {"/api/ReadDroppedImageAsDataURL", R"({"path":"p"})", "ReadDroppedImageAsDataURL", R"(["p"])",
       R"({"dataURL":"s"})"},
      {"/api/SendPrompt",
       R"({"prompt":" hi ","images":["i",2],"filePaths":["f"],"threadID":"t","workspaceID":"w",
           "launchSettings":{"mode":"plan","model":"m","multi_plan_enabled":true}})",
       "SendPrompt", R"(["hi",["i"],["f"],"t","w",{"mode":"plan","model":"m","multi_plan_enabled":true}])",
       R"({"ok":true})"},
      {"/api/GetTextPrediction", R"({"prompt":"p","threadID":"t","mode":"m"})", "GetTextPrediction",
       R"(["p","t","m"])", R"({"r":"GetTextPrediction"})", true},
      {"/api/ShowTextPrediction", R"({"token":"k","contextWindowTokens":"200"})", "ShowTextPrediction",
       R"(["k",200])", R"({"ok":true})", true},
      {"/api/ResolveTextPrediction", R"({"token":"k","accepted":"TRUE","action":"tab"})", "ResolveTextPrediction",
       R"(["k",false,"tab"])", R"({"ok":true})", true},
      {"/api/TranscribePromptAudio", "{}", "TranscribePromptAudio", "[]", "", false, 405},
      {"/api/StartRealtimeTranscription", "{}", "StartRealtimeTranscription", "[]", R"({"ok":true})"},
      {"/api/AppendRealtimeTranscriptionAudio", R"({"audio":"AAA="})", "AppendRealtimeTranscriptionAudio",
       R"(["AAA="])", R"({"ok":true})"},
      {"/api/CommitRealtimeTranscription", "{}", "CommitRealtimeTranscription", "[]", R"({"ok":true})"},
      {"/api/StopRealtimeTranscription", "{}", "StopRealtimeTranscription", "[]", R"({"ok":true})", true},
      {"/api/RealtimeTranscriptionWS", "{}", "RealtimeTranscriptionWS", "[]", "", false, 400},
      {"/api/CancelRun", "{}", "CancelRun", "[]", R"({"ok":true})", true},
      {"/api/GetTeamBillingUsage", "{}", "GetTeamBillingUsage", "[]", R"({"r":"GetTeamBillingUsage"})"},
      {"/api/OpenExternalURL", R"({"url":"https://x"})", "OpenExternalURL", R"(["https://x"])", R"({"ok":true})"},
      {"/api/ListDesktopCommands", "{}", "ListDesktopCommands", "[]", R"({"r":"ListDesktopCommands"})"},
      {"/api/ExecuteDesktopCommand", R"({"id":"c","args":3})", "ExecuteDesktopCommand", R"(["c","3"])",
       R"({"r":"ExecuteDesktopCommand"})"},
      {"/api/SafariGetStatus", "{}", "SafariGetStatus", "[]", R"({"r":"SafariGetStatus"})"},
      {"/api/SafariOpen", R"({"url":"u"})", "SafariOpen", R"(["u"])", R"({"r":"SafariOpen"})"},
      {"/api/SafariClose", "{}", "SafariClose", "[]", R"({"ok":true})"},
      {"/api/SafariNavigate", R"({"url":"u"})", "SafariNavigate", R"(["u"])", R"({"r":"SafariNavigate"})"},
      {"/api/SafariReload", "{}", "SafariReload", "[]", R"({"r":"SafariReload"})"},
      {"/api/SafariGoBack", "{}", "SafariGoBack", "[]", R"({"r":"SafariGoBack"})"},
      {"/api/SafariGetURL", "{}", "GetSafariURL", "[]", R"({"url":"s"})"},
      {"/api/SafariEvaluate", R"({"expression":"1+1","world":"main","awaitPromise":1})", "SafariEvaluate",
       R"(["1+1","main",true])", R"({"r":"SafariEvaluate"})"},
      {"/api/SafariCall", R"({"method":"m","params":[1]})", "SafariCall", R"(["m",{}])", R"({"r":"SafariCall"})"},
      {"/api/SetMode", R"({"mode":"plan"})", "SetMode", R"(["plan"])", R"({"ok":true})"},
      {"/api/SetModel", R"({"model":"m"})", "SetModel", R"(["m"])", R"({"ok":true})"},
      {"/api/SetReasoningEffort", R"({"effort":"high"})", "SetReasoningEffort", R"(["high"])", R"({"ok":true})"},
      {"/api/SetSystemPromptID", R"({"systemPromptID":"sp"})", "SetSystemPromptID", R"(["sp"])", R"({"ok":true})"},
      {"/api/ForceCompaction", "{}", "ForceCompaction", "[]", R"({"r":"ForceCompaction"})"},
      {"/api/PopLastAssistantTurn", "{}", "PopLastAssistantTurn", "[]", R"({"popped":true})", true},
      {"/api/SendToolConfirmation", R"({"confirmed":"1","toolCallID":"tc"})", "SendToolConfirmation",
       R"([true,"tc"])", R"({"ok":true})", true},
      {"/api/SendExternalAccessConfirmation",
       R"({"confirmed":2,"allowForSession":"TRUE","paths":["/a",null,"/b"]})", "SendExternalAccessConfirmation",
       R"([true,false,["/a","/b"],""])", R"({"ok":true})", true},
      {"/api/SendPlanModeConfirmation", R"({"confirmed":true})", "SendPlanModeConfirmation", "[true]",
       R"({"ok":true})", true},
      {"/api/SendPlanAcceptance", R"({"accepted":"true","feedback":" f ","clearWindow":0})", "SendPlanAcceptance",
       R"([true,"f",false])", R"({"ok":true})", true},
      {"/api/SendQuestionnaireResponse",
       R"({"results":[{"question_text":"q","selected_option":"o","custom_input":"c"}]})",
       "SendQuestionnaireResponse", R"([[{"question_text":"q","selected_option":"o","custom_input":"c"}]])",
       R"({"ok":true})", true},
      {"/api/CompleteOnboarding", "{}", "CompleteOnboarding", "[]", R"({"ok":true})"},
      {"/api/GetDesktopSettings", "{}", "GetDesktopSettings", "[]", R"({"r":"GetDesktopSettings"})"},
      // "settings" only: a top-level "mode" is not read.
      {"/api/SaveDesktopSettings", R"({"mode":"x","settings":{"mode":"plan"}})", "SaveDesktopSettings",
       R"([{"mode":"plan"}])", R"({"ok":true})"},
      {"/api/GetAgentConfig", "{}", "GetAgentConfig", "[]", R"({"r":"GetAgentConfig"})", true},
      {"/api/SaveAgentConfig", R"({"auth_method":"x","agentConfig":{"auth_method":"api_key"}})", "SaveAgentConfig",
       R"([{"auth_method":"api_key"}])", R"({"ok":true})"},
      {"/api/SetThemeMode", R"({"mode":"dark"})", "SetThemeMode", R"(["dark"])", R"({"ok":true})"},
      {"/api/GetAvailableModels", "{}", "GetAvailableModels", "[]", R"({"r":"GetAvailableModels"})", true},
      {"/api/ListSkills", "{}", "ListSkills", "[]", R"({"r":"ListSkills"})"},
      {"/api/InstallSkill", R"({"command":"c","scope":"user"})", "InstallSkill", R"(["c","user"])",
       R"({"r":"InstallSkill"})"},
      {"/api/ListMCPServers", "{}", "ListMCPServers", "[]", R"({"r":"ListMCPServers"})", true},
      {"/api/SaveMCPServer", R"({"name":"n","command":"x","server":{"transport":"stdio","command":"c"}})",
       "SaveMCPServer", R"(["n",{"transport":"stdio","command":"c"}])", R"({"ok":true})"},
      {"/api/ToggleMCPServer", R"({"name":"n"})", "ToggleMCPServer", R"(["n"])", R"({"ok":true})"},
      {"/api/DeleteMCPServer", R"({"name":"n"})", "DeleteMCPServer", R"(["n"])", R"({"ok":true})"},
      {"/api/ReloadMCPServers", "{}", "ReloadMCPServers", "[]", R"({"ok":true})"},
      {"/api/StartMCPOAuthLogin", R"({"serverName":"n"})", "StartMCPOAuthLogin", R"(["n"])", R"({"ok":true})"},
      {"/api/ProbeMCPServerOAuth", R"({"serverName":"n"})", "ProbeMCPServerOAuth", R"(["n"])", R"({"result":true})"},
      {"/api/GetLSPStatus", "{}", "GetLSPStatus", "[]", R"({"r":"GetLSPStatus"})", true},
      {"/api/GetLSPRegistryInfo", "{}", "GetLSPRegistryInfo", "[]", R"({"r":"GetLSPRegistryInfo"})", true},
      {"/api/ListLSPPackages", "{}", "ListLSPPackages", "[]", R"({"r":"ListLSPPackages"})", true},
      {"/api/InstallLSPRegistry", "{}", "InstallLSPRegistry", "[]", R"({"ok":true})"},
      {"/api/UpdateLSPRegistry", "{}", "UpdateLSPRegistry", "[]", R"({"ok":true})"},
      {"/api/InstallLSPPackage", R"({"name":"gopls"})", "InstallLSPPackage", R"(["gopls"])", R"({"ok":true})"},
      {"/api/UninstallLSPPackage", R"({"name":"gopls"})", "UninstallLSPPackage", R"(["gopls"])", R"({"ok":true})"},
      {"/api/UpdateLSPPackages", "{}", "UpdateLSPPackages", "[]", R"({"ok":true})"},
      {"/api/ListLSPServerConfigs", "{}", "ListLSPServerConfigs", "[]", R"({"r":"ListLSPServerConfigs"})"},
      {"/api/SaveLSPServerConfig", R"({"name":"go","config":{"command":"gopls","args":["serve"]}})",
       "SaveLSPServerConfig", R"(["go",{"command":"gopls","args":["serve"]}])", R"({"ok":true})"},
      {"/api/DeleteLSPServerConfig", R"({"name":"go"})", "DeleteLSPServerConfig", R"(["go"])", R"({"ok":true})"},
      {"/api/RestartLSPServers", "{}", "RestartLSPServers", "[]", R"({"ok":true})"},
      {"/api/GetDefaultLSPServerConfig", R"({"name":"go"})", "GetDefaultLSPServerConfig", R"(["go"])",
       R"({"r":"GetDefaultLSPServerConfig"})", true},
      {"/api/StartInteractiveTerminal", "{}", "StartInteractiveTerminal", "[]", R"({"streamID":"s"})"},
      {"/api/ReadFromTerminal", R"({"streamID":"s"})", "ReadFromTerminal", R"(["s"])", R"({"r":"ReadFromTerminal"})"},
      {"/api/WriteToTerminal", R"({"streamID":" s ","data":"  ls -la\t\r"})", "WriteToTerminal",
       R"(["s","  ls -la\t\r"])", R"({"ok":true})"},
      {"/api/ResizeTerminal", R"({"streamID":"s","cols":"100","rows":30.9})", "ResizeTerminal", R"(["s",100,30])",
       R"({"ok":true})"},
      {"/api/ListSessions", R"({"limit":"10","offset":5.7})", "ListSessions", "[10,5]", R"({"r":"ListSessions"})"},
      {"/api/LogFromFrontend", R"({"level":" warn ","message":" m "})", "LogFromFrontend", R"(["warn","m"])",
       R"({"ok":true})", true},
      {"/api/GetAppVersion", "{}", "", "[]", R"({"version":"0.0.15"})", true},
      {"/api/CheckForUpdate", "{}", "CheckForUpdate", "[]", R"({"r":"CheckForUpdate"})"},
      {"/api/PerformUpdate", R"({"download_url":"https://d"})", "PerformUpdate", R"(["https://d"])",
       R"({"r":"PerformUpdate"})"},
      {"/api/OrchListAgents", "{}", "OrchListAgents", "[]", R"({"r":"OrchListAgents"})"},
      {"/api/OrchGetAgent", R"({"id":"a"})", "OrchGetAgent", R"(["a"])", R"({"r":"OrchGetAgent"})"},
      {"/api/OrchSaveAgent", R"({"agent":{"id":"a","name":"A"}})", "OrchSaveAgent", R"([{"id":"a","name":"A"}])",
       R"({"r":"OrchSaveAgent"})"},
      {"/api/OrchDeleteAgent", R"({"id":"a"})", "OrchDeleteAgent", R"(["a"])", R"({"ok":true})"},
      {"/api/OrchListWorkflows", "{}", "OrchListWorkflows", "[]", "[]"},
      {"/api/OrchGetWorkflow", R"({"id":"w"})", "OrchGetWorkflow", R"(["w"])", R"({"r":"OrchGetWorkflow"})"},
      // No "workflow" key: the whole body is the definition.
      {"/api/OrchSaveWorkflow", R"({"id":"w","enabled":true})", "OrchSaveWorkflow", R"([{"id":"w","enabled":true}])",
       R"({"r":"OrchSaveWorkflow"})"},
      {"/api/OrchDeleteWorkflow", R"({"id":"w"})", "OrchDeleteWorkflow", R"(["w"])", R"({"ok":true})"},
      {"/api/OrchListRuns", R"({"workflowId":"w"})", "OrchListRuns", R"(["w"])", R"({"r":"OrchListRuns"})"},
      {"/api/OrchGetRun", R"({"id":"r"})", "OrchGetRun", R"(["r"])", R"({"r":"OrchGetRun"})"},
      {"/api/OrchCreateRun", R"({"run":{"id":"r"}})", "OrchCreateRun", R"([{"id":"r"}])", R"({"r":"OrchCreateRun"})"},
      {"/api/OrchUpdateRun", R"({"run":{"id":"r"}})", "OrchUpdateRun", R"([{"id":"r"}])", R"({"r":"OrchUpdateRun"})"},
      {"/api/OrchExecuteWorkflow", R"({"workflowId":"w"})", "OrchExecuteWorkflow", R"(["w","manual"])", R"({"run":"r-w"})"},
      {"/api/OrchWebhook/", "{}", "OrchListWorkflows", "[]", "", false, 404},
      {"/api/OrchQueryAuditLog", R"({"eventFilter":"e","limit":"7"})", "OrchQueryAuditLog", R"(["e",7])",
       R"({"r":"OrchQueryAuditLog"})"},
      {"/api/OrchGetDashboardStats", "{}", "OrchGetDashboardStats", "[]", R"({"r":"OrchGetDashboardStats"})"},
  };
  // The order here is part of the check: it is compared with the table's own order, so a new route
  // needs its row at the place where it is registered.
  return rows;
}

// A fake and a route table wired together. The fake is shared with the routes, so a test can
// change its switches after registration and read its log after a request.
struct Rig {
  std::shared_ptr<RecordingOps> ops = std::make_shared<RecordingOps>();
  RouteTable table;
  // The API routes go in before the orchestration routes, and the rows list them in that order.
  // Swapping the two calls would break the order test.
  Rig() {
    registerAPIRoutes(ops, table);
    registerOrchestrationRoutes(ops, table);
  }
  // Sends a POST straight to the table. The guard is not involved, so no token, origin or sender
  // has to be set, and a refusal seen through this method comes from the route itself.
  ApiResponse Send(const std::string& path, const std::string& body, std::map<std::string, std::string> headers = {}) {
    ApiRequest req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.headers = std::move(headers);
    ApiResponse resp;
    table.Serve(req, resp);
    return resp;
  }
};

TEST(APIRoutes, RegisteredInOrderWithoutDuplicates) {
  Rig rig;
  std::vector<std::string> want;
  for (const auto& row : Rows()) want.push_back(row.path);
  // The fixed count catches a row that was dropped or added by accident together with its route,
  // which the comparison below would not notice. It has to be changed whenever a route is added or
  // removed.
  ASSERT_EQ(want.size(), 125u);
  EXPECT_EQ(rig.table.Paths(), want);
}

TEST(APIRoutes, EveryRowReachesItsOperationAndShapesItsReply) {
  for (bool failing : {false, true}) {
    for (const auto& row : Rows()) {
      SCOPED_TRACE(std::string(row.path) + (failing ? " failing" : ""));
      // A new rig for each request, so the log holds just this row's call and no switch carries
      // over: 125 rows in two passes make 250 rigs.
      Rig rig;
      rig.ops->failing = failing;
      ApiResponse resp = rig.Send(row.path, row.body);
      // An empty op marks a route that answers by itself, as GetAppVersion does. The check is then
      // that the fake was not touched.
      if (*row.op == 0) {
        EXPECT_TRUE(rig.ops->calls.empty());
      } else {
        // An ASSERT because the next lines index the first call. It ends the whole test, so later
        // rows are not tried after a miss here.
        ASSERT_EQ(rig.ops->calls.size(), 1u);
        EXPECT_EQ(rig.ops->calls[0].op, row.op);
        EXPECT_EQ(rig.ops->calls[0].args, base::Json::parse(row.args));
      }
      if (row.rawStatus != 0) {
        // The webhook row is left out of the failing pass: its 404 means "no workflow matched",
        // but with failing on the listing itself fails, and WebhookFailuresAnswer500 expects 500
        // for that. The 405 and 400 rows are checked in both passes.
        if (!failing || row.rawStatus != 404) EXPECT_EQ(resp.status, row.rawStatus);
        continue;
      }
      if (!failing || row.neverFails) {
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.headers["Content-Type"], "application/json");
        // A JSON reply ends with one line feed, which the rows leave out and the test adds. The
        // comparison is on text, so key order and spacing count too.
        EXPECT_EQ(resp.body, std::string(row.reply) + "\n");
      } else {
        EXPECT_EQ(resp.status, 500);
        EXPECT_EQ(resp.body, "{\"error\":\"boom \\u003c\"}\n");
      }
    }
  }
}

// The rows whose body keys have rules of their own.
TEST(APIRoutes, OddBodiesDecodeAsTheRowsSay) {
  // Bodies that are incomplete, of the wrong type or not JSON at all. They are still answered with
  // 200: a missing terminal size becomes 80 by 24, and the unparsable ListThreads body acts like
  // an empty one with limit 50 and offset 0. A launchConfig that is missing, null, not an object
  // or has a field of the wrong type gives a null pointer, not a half-filled record.
  struct Case {
    const char* path;
    // Null doesn't mean the same for each key. A null "launchSettings" or "agent" falls back to
    // the whole body, while a null "server" gives an empty record and the top-level "command" is
    // ignored. Number handling differs as well: terminal data of 5 becomes "", although other
    // string keys turn a number into text.
    const char* body;
    const char* args;  // "" when the operation must not be called
    const char* reply;
  } cases[] = {
      {"/api/ResizeTerminal", R"({"streamID":"s"})", R"(["s",80,24])", R"({"ok":true})"},
      {"/api/ListThreads", "not json", R"(["",50,0])", R"({"r":"ListThreads"})"},
      {"/api/NewThread", R"({"workspaceID":"w","launchConfig":5})", R"(["w",null])", R"({"ok":true})"},
      {"/api/NewThread", R"({"workspaceID":"w","launchConfig":null})", R"(["w",null])", R"({"ok":true})"},
      {"/api/NewThread", R"({"workspaceID":"w","launchConfig":{"location":3}})", R"(["w",null])", R"({"ok":true})"},
      {"/api/NewThread", R"({"workspaceID":"w"})", R"(["w",null])", R"({"ok":true})"},
      {"/api/SendPrompt", R"({"prompt":"p"})", R"(["p",[],[],"","",null])", R"({"ok":true})"},
      // null decodes the whole body, so the top-level "model" lands in the settings.
      {"/api/SendPrompt", R"({"prompt":"p","model":"m1","launchSettings":null})",
       R"(["p",[],[],"","",{"model":"m1"}])", R"({"ok":true})"},
      {"/api/SafariCall", R"({"method":"m","params":{"a":1}})", R"(["m",{"a":1}])", R"({"r":"SafariCall"})"},
      {"/api/SafariCall", R"({"method":"m","params":"x"})", R"(["m",{}])", R"({"r":"SafariCall"})"},
      {"/api/SendQuestionnaireResponse", R"({})", "", R"({"ok":true})"},
      {"/api/SendQuestionnaireResponse", R"({"results":null})", "[[]]", R"({"ok":true})"},
      {"/api/SendQuestionnaireResponse", R"({"results":{"question_text":"q"}})", "[[]]", R"({"ok":true})"},
      {"/api/SaveDesktopSettings", R"({"mode":"plan"})", "[{}]", R"({"ok":true})"},
      {"/api/SaveMCPServer", R"({"name":"n","server":null,"command":"c"})", R"(["n",{}])", R"({"ok":true})"},
      {"/api/WriteToTerminal", R"({"streamID":"s","data":5})", R"(["s",""])", R"({"ok":true})"},
      {"/api/OrchSaveAgent", R"({"agent":null,"id":"a"})", R"([{"agent":null,"id":"a"}])", R"({"r":"OrchSaveAgent"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Rig rig;
    ApiResponse resp = rig.Send(c.path, c.body);
    // The case meant here is a questionnaire body without "results": the operation is skipped, yet
    // the reply is still {"ok":true}. With "results" present but null or not a list, the operation
    // is called with an empty list instead.
    if (*c.args == 0) {
      EXPECT_TRUE(rig.ops->calls.empty());
    } else {
      ASSERT_EQ(rig.ops->calls.size(), 1u);
      // Records are compared after compacting, so [{}] for SaveDesktopSettings says that each
      // settings field was zero and that the top-level "mode" was not picked up.
      EXPECT_EQ(rig.ops->calls[0].args, base::Json::parse(c.args));
    }
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, std::string(c.reply) + "\n");
  }
}

// Having nothing to give is a success. The front end gets an empty list or an empty object, not
// null and not an error status.
TEST(APIRoutes, EmptyPicksAndMissingDefaultsAnswerEmptyValues) {
  Rig rig;
  rig.ops->pickedFiles.clear();
  EXPECT_EQ(rig.Send("/api/PickAttachmentFiles", "{}").body, "{\"paths\":[]}\n");
  rig.ops->noDefault = true;
  auto resp = rig.Send("/api/GetDefaultLSPServerConfig", R"({"name":"nope"})");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{}\n");
}

// Builds a workflow with two triggers. The cron trigger comes first and has no config, so the
// webhook route has to pass over it to find the one that matters. An empty secret leaves the key
// out altogether instead of storing an empty string.
base::OrderedJson Workflow(const std::string& id, const std::string& path, const std::string& secret) {
  base::OrderedJson cfg{{"webhookPath", path}};
  if (!secret.empty()) cfg["webhookSecret"] = secret;
  return base::OrderedJson{{"id", id},
                           {"triggers", base::OrderedJson::array({base::OrderedJson{{"type", "cron"}},
                                                                  {{"type", "webhook"}, {"config", cfg}}})}};
}

// Each case changes one thing from a request that works: the stored path, the URL, the secret, the
// header or the enabled flag. The path and the secret must match exactly, including letter case,
// with one allowance: a leading slash in the stored path is ignored. So "/deploy" answers to
// deploy, and "/" answers to the bare prefix.
TEST(APIRoutes, WebhookRunsOnlyTheMatchingWorkflowWithItsSecret) {
  struct Case {
    const char* name;
    const char* path;
    const char* hookPath;
    const char* secret;  // the trigger's
    // A null pointer leaves the header out, while "" sends it empty. The "no secret" case uses the
    // empty header to show that an empty header doesn't match a trigger without a secret.
    const char* header;  // nullptr: no header
    bool enabled;
    int status;
  } cases[] = {
      {"right secret", "/api/OrchWebhook/deploy", "deploy", "s3cr3t", "s3cr3t", true, 200},
      {"leading slash stored", "/api/OrchWebhook/deploy", "/deploy", "s3cr3t", "s3cr3t", true, 200},
      {"no header", "/api/OrchWebhook/deploy", "deploy", "s3cr3t", nullptr, true, 404},
      {"wrong header", "/api/OrchWebhook/deploy", "deploy", "s3cr3t", "s3cr3T", true, 404},
      {"longer header", "/api/OrchWebhook/deploy", "deploy", "s3cr3t", "s3cr3tX", true, 404},
      {"trailing slash", "/api/OrchWebhook/deploy/", "deploy", "s3cr3t", "s3cr3t", true, 404},
      {"letter case", "/api/OrchWebhook/Deploy", "deploy", "s3cr3t", "s3cr3t", true, 404},
      {"no secret", "/api/OrchWebhook/deploy", "deploy", "", "", true, 404},
      {"root", "/api/OrchWebhook/", "/", "s3cr3t", "s3cr3t", true, 200},
      {"disabled", "/api/OrchWebhook/deploy", "deploy", "s3cr3t", "s3cr3t", false, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The first workflow is listed as enabled but has no definition, so loading it fails once W is
    // stored. The route has to go on to W in spite of that, and the warning count below shows that
    // the failed load is not logged as a warning.
    rig.ops->workflows = base::OrderedJson::array({{{"id", "broken"}, {"enabled", true}},
                                                   {{"id", "W"}, {"enabled", c.enabled}}});
    // Storing one definition also makes OrchGetWorkflow refuse unknown ids, which the "broken"
    // entry relies on.
    rig.ops->definitions["W"] = Workflow("W", c.hookPath, c.secret);
    std::map<std::string, std::string> headers;
    // Lower case here and mixed case in WebhookFailuresAnswer500. Both have to be found, so the
    // route's header lookup must not depend on letter case.
    if (c.header) headers["x-vorlan-webhook-secret"] = c.header;
    ApiResponse resp = rig.Send(c.path, "", headers);
    EXPECT_EQ(resp.status, c.status);
    // The log also holds the listing and the loads, so the test looks for the execute call instead
    // of counting calls.
    bool ran = false;
    for (const auto& call : rig.ops->calls) {
      if (call.op != "OrchExecuteWorkflow") continue;
      ran = true;
      EXPECT_EQ(call.args.dump(), R"(["W","webhook"])") << "a webhook run is recorded as one";
    }
    // Checked apart from the status, so a workflow that ran although the caller was told 404 would
    // still fail the test.
    EXPECT_EQ(ran, c.status == 200);
    if (c.status == 200) {
      EXPECT_EQ(resp.body, "{\"run\":\"r-W\"}\n");
    } else {
      // The refusals share one plain-text body, whether the path, the secret or the enabled flag
      // was the cause. It is not wrapped in the JSON error object.
      EXPECT_EQ(resp.body, "404 page not found\n");
    }
    // A matching webhook trigger without a secret is refused and logs one warning. A wrong or
    // missing header logs none, and neither does a disabled workflow.
    EXPECT_EQ(rig.ops->warnings.size(), std::string(c.secret).empty() ? 1u : 0u);
  }
}

// A lookup that breaks must not look like "no such webhook". The first half fails the listing, the
// second fails the start of a workflow that was found and whose secret matched; both expect 500,
// not 404.
TEST(APIRoutes, WebhookFailuresAnswer500) {
  Rig rig;
  rig.ops->failing = true;
  auto resp = rig.Send("/api/OrchWebhook/deploy", "");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "{\"error\":\"boom \\u003c\"}\n");

  // A second rig, because the first one has failing set and would stop at the listing. Here
  // listing and loading succeed, so the request gets as far as execution.
  Rig run;
  run.ops->workflows = base::OrderedJson::array({{{"id", "W"}, {"enabled", true}}});
  run.ops->definitions["W"] = Workflow("W", "deploy", "k");
  run.ops->executeFails = true;
  resp = run.Send("/api/OrchWebhook/deploy", "", {{"X-Vorlan-Webhook-Secret", "k"}});
  EXPECT_EQ(resp.status, 500);
}

// No row, the webhook prefix included, runs for a request that is not a
// POST with the launch token from one of our views and our origin; the
// operation is never reached.
TEST(APIRoutes, EveryRowRefusesOutsideRequestsBeforeTheOperation) {
  // The application is here for the guard and its token. The routes themselves are bound to the
  // recording fake, so a request that slipped through would show in its log instead of reaching
  // real operations.
  auto app = NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  app->AttachWindowRuntime(sh, nullptr);
  auto ops = std::make_shared<RecordingOps>();
  auto table = std::make_shared<RouteTable>();
  registerAPIRoutes(ops, *table);
  registerOrchestrationRoutes(ops, *table);
  // Wraps the whole table, so the requests below enter through the guard instead of going to the
  // table directly as Rig does.
  Middleware mw = guardAPI(*app, table, nullptr);
  // One way to turn an acceptable request into one that must be refused. Each entry changes a
  // single property, so a refusal can be traced to that property alone.
  struct Spoil {
    const char* name;
    std::function<void(ApiRequest&)> apply;
  } spoils[] = {
      {"no token", [](ApiRequest& r) { r.headers.erase("x-vorlan-token"); }},
      {"GET", [](ApiRequest& r) { r.method = "GET"; }},
      {"foreign origin", [](ApiRequest& r) { r.headers["Origin"] = "http://127.0.0.1:8080"; }},
      {"other view", [](ApiRequest& r) { r.sender = shell::Sender::kUnknown; }},
  };
  std::vector<std::string> paths = table->Paths();
  // The table lists the webhook route as a bare prefix. A full path below it is added so that
  // prefix matching is covered too, which makes 126 paths with four variants each, or 504
  // requests.
  paths.push_back("/api/OrchWebhook/deploy");
  for (const auto& path : paths) {
    for (const auto& s : spoils) {
      SCOPED_TRACE(path + " " + s.name);
      ApiRequest req;
      req.method = "POST";
      req.path = path;
      // The body would be an approval if it reached one of the confirmation routes, so the log
      // would show it as a call.
      req.body = R"({"confirmed":true})";
      // Token, method and sender are all set as the guard wants them, and no Origin header is
      // sent. The change is applied last, since setting these afterwards would undo it.
      req.headers["x-vorlan-token"] = app->apiToken;
      req.sender = shell::Sender::kMainWindow;
      s.apply(req);
      ApiResponse resp;
      mw(req, resp);
      // Each variant gets the same 403 and body, so a GET is not told apart with a 405 and the
      // reply doesn't say what was wrong.
      EXPECT_EQ(resp.status, 403);
      EXPECT_EQ(resp.body, "{\"error\":\"forbidden\"}\n");
    }
  }
  // One log is shared by the whole run, so a single check at the end covers all the requests.
  // Routes that call no operation, such as GetAppVersion, are covered by the 403 alone.
  EXPECT_TRUE(ops->calls.empty());
}

// The operations whose subsystems are not here yet answer as when nothing
// exists, through the application's own table.
TEST(APIRoutes, MissingSubsystemsAnswerAsEmpty) {
  // A home of its own: the workflow store reads the agent home's folders.
  agent::FakeHome home;
  // Keep the home declared before the application. Locals are destroyed in reverse order, so the
  // table and the application go first and the home is in place for their whole life.
  auto app = NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  app->AttachWindowRuntime(sh, nullptr);
  RouteTable table;
  // Registers the routes on the application's real operations, so the replies below come from
  // production code instead of canned values.
  registerAppRoutes(*app, table);
  // Goes straight to the table like Rig::Send, without the guard, so no token or sender is needed.
  // The default body leaves out every key, which is how the cases below produce their empty names
  // and ids.
  auto send = [&](const std::string& path, const std::string& body = "{}") {
    ApiRequest req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    ApiResponse resp;
    table.Serve(req, resp);
    return resp;
  };
  // Reading an empty store is a success with an empty list, while acting on something absent is a
  // 500 with its reason. Since "{}" carries no workflowId, the execute error quotes an empty id;
  // the backslashes in that raw string belong to the JSON text itself.
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/api/SafariGetStatus", 200, R"({"open":false})"},
      {"/api/SafariOpen", 500, R"({"error":"main window is not attached"})"},
      {"/api/SafariGetURL", 500, R"({"error":"safari view is not open"})"},
      {"/api/SafariGoBack", 500, R"({"error":"safari view is not open"})"},
      {"/api/SafariNavigate", 500, R"({"error":"safari view is not initialized"})"},
      {"/api/OrchListAgents", 200, "[]"},
      {"/api/OrchListWorkflows", 200, "[]"},
      {"/api/OrchListRuns", 200, "[]"},
      {"/api/OrchQueryAuditLog", 200, "[]"},
      {"/api/OrchSaveWorkflow", 500, R"({"error":"workflow name is required"})"},
      {"/api/OrchExecuteWorkflow", 500, R"({"error":"failed to load workflow \"\": workflow id is required"})"},
      {"/api/GetAppVersion", 200, R"({"version":"0.0.15"})"},
  };
  // One application serves all the cases in order, so a case that created something could change
  // the replies after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = send(c.path);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, std::string(c.body) + "\n");
  }
  auto stats = send("/api/OrchGetDashboardStats");
  EXPECT_EQ(stats.status, 200);
  // Only the running count is pinned. The other fields of the statistics may change without
  // breaking this test.
  EXPECT_EQ(base::Json::parse(stats.body)["runningRuns"], 0);
  auto agent = send("/api/OrchGetAgent", R"({"id":"a1"})");
  EXPECT_EQ(agent.status, 500);
  // The message goes on after the colon with a cause that the test leaves open, so it searches for
  // the fixed part instead of comparing the whole body. The quotes around a1 are escaped in the
  // JSON, hence the extra backslashes, and the body is printed if the search fails.
  EXPECT_NE(agent.body.find("agent \\\"a1\\\" not found: "), std::string::npos) << agent.body;
  auto hook = send("/api/OrchWebhook/deploy");
  // With no workflows stored nothing can match, and the real operations give the same plain-text
  // 404 as the fake.
  EXPECT_EQ(hook.status, 404);
  EXPECT_EQ(hook.body, "404 page not found\n");
  auto lsp = send("/api/GetDefaultLSPServerConfig", R"({"name":"no-such-server"})");
  // A server name without a built-in default gives an empty object, the same reply the fake's
  // noDefault switch stands for.
  EXPECT_EQ(lsp.body, "{}\n");
}

}  // namespace
}  // namespace vorlan::desktop::app
