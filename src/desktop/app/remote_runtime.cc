// The remote thread runtime: a thread whose agent runs in a cloud
// environment. Building one signs in, checks that the folder belongs to a
// project of the account service, creates the environment when the thread
// has none yet and wraps the remote-runtime client as the desktop runner,
// so sending, answers and the relay work as for a local thread.
//
// Locks: none of the application's beyond ensureStateLoaded and a brief
// read of the saved settings; the account requests run without them.
#include <fmt/format.h>

#include <filesystem>

#include "base/gostr.h"
#include "config/config.h"
#include "context/context.h"
#include "context/request_tags.h"
#include "desktop/app/app.h"
#include "desktop/records/launch.h"
#include "desktop/runtime/runners.h"
#include "envfiles/envfiles.h"
#include "http/client.h"
#include "remote/address.h"
#include "remote/runner.h"

namespace vorlan::desktop::app {
namespace {

// This version goes through BuildUserAgent for the client kept in the thread's context. The string
// below is sent as it stands when an environment is created. Both spell out the version, so they
// have to be changed together.
constexpr const char* kRemoteRuntimeClientVersion = "2.0.0-alpha";
constexpr const char* kRemoteEnvironmentUserAgent = "vor2/2.0.0-alpha";

// The remote-runtime client behind the contract the desktop's remote runner
// wraps. The client keeps the settings itself (they go into its bootstrap
// start), so the setters hand them on instead of keeping copies.
class desktopRemoteClient : public RemoteRunner {
 public:
  // Takes sole ownership. Every method uses client_ without a null check, so the pointer passed in
  // must not be null.
  explicit desktopRemoteClient(std::unique_ptr<remote::RemoteRunner> c) : client_(std::move(c)) {}

  // The client's Start or StartAnswerNow is called at once; what is deferred is the command it
  // returns. The caller has to run the returned function to learn whether the start worked.
  DeferredStart startWithOptions(const std::string& prompt, const std::vector<std::string>& images,
                                 const std::string& mode, bool answerNow) override {
    // The client spells the mode for the wire itself.
    remote::RemoteCmd cmd =
        answerNow ? client_->StartAnswerNow(prompt, images, mode) : client_->Start(prompt, images, mode);
    // The command is moved into the closure, so the function does not depend on this call's local
    // variable after the return.
    return [cmd = std::move(cmd)]() -> StartOutcome {
      // An empty command means there is nothing left to run, and it counts as started.
      if (!cmd) return {true, std::nullopt};
      remote::RemoteMsg msg = cmd();
      // A finished message as the answer to the start means that the run ended before it began. It
      // is reported as not started, with the message's error or, when that is absent, a general
      // text, so a failed start carries an error either way. Any other message counts as success.
      if (auto* fin = std::get_if<remote::AgentFinishedMsg>(&msg)) {
        return {false, fin->Error ? fin->Error : std::optional<base::Error>(base::Error("remote run did not start"))};
      }
      return {true, std::nullopt};
    };
  }
  base::Result<void> sendRequest(const std::string& method, const base::OrderedJson& params) override {
    return client_->sendRequest(method, params);
  }
  bool Connected() override { return client_->Connected(); }
  std::shared_ptr<remote::eventQueue> currentQueue() override { return client_->currentQueue(); }
  base::TimePoint StartTime() override { return client_->StartTime(); }
  bool IsRunning() override { return client_->IsRunning(); }

  void SetMode(const std::string& mode) override { client_->SetMode(mode); }
  void SetModel(const std::string& model) override { client_->SetModel(model); }
  void SetReasoningEffort(const std::string& effort) override { client_->SetReasoningEffort(effort); }
  void SetSystemPromptID(const std::string& id) override { client_->SetSystemPromptID(id); }

  void SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& nudges) override {
    client_->SetQueuedUserNudges(nudges);
  }
  // The second argument belongs to the shared contract; the remote client takes just the results,
  // so it is dropped here.
  void SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& results,
                                 const std::string&) override {
    client_->SendQuestionnaireResponse(results);
  }
  // The client returns counts and an optional error side by side. The error is checked first, so
  // counts that come with an error are not passed on. The counts are narrowed to int to fit the
  // desktop's type.
  base::Result<CompactionCounts> ForceCompaction(const base::Context& ctx) override {
    auto [counts, err] = client_->ForceCompaction(ctx);
    if (err) return std::unexpected(*err);
    return CompactionCounts{static_cast<int>(counts.before), static_cast<int>(counts.after),
                            static_cast<int>(counts.beforeTokens), static_cast<int>(counts.afterTokens)};
  }
  base::Result<std::string> StartInteractiveTerminal() override { return client_->StartInteractiveTerminal(); }
  base::Result<void> WriteToTerminal(const std::string& id, std::string_view bytes) override {
    return client_->WriteToTerminal(id, bytes);
  }
  base::Result<TerminalRead> ReadFromTerminal(const std::string& id) override {
    auto r = client_->ReadFromTerminal(id);
    if (!r) return std::unexpected(r.error());
    return TerminalRead{r->output, r->completed, static_cast<int>(r->exitCode)};
  }
  base::Result<void> ResizeTerminal(const std::string& id, int cols, int rows) override {
    return client_->ResizeTerminal(id, cols, rows);
  }

  // Reaches client calls that the RemoteRunner contract does not offer, such as SetExperienceMode.
  // The reference is valid for as long as this adapter lives.
  remote::RemoteRunner& client() { return *client_; }

 private:
  std::unique_ptr<remote::RemoteRunner> client_;
};

}  // namespace

// A requested tag wins over the folder's default, and "default" is the last resort. With a default
// of " gpu ", a request of " mine " gives "mine" and an empty request gives "gpu"; with null
// defaults an empty request gives "default".
std::string desktopResolveRemoteLaunchEnvironmentTag(const envfiles::EnvironmentDefaults* defaults,
                                                     const std::string& requested) {
  // Trimming here just decides whether the text is blank. The untrimmed text is handed on, and
  // normalizeDesktopEnvironmentTag removes the spaces.
  if (!base::TrimSpace(requested).empty()) return normalizeDesktopEnvironmentTag(requested);
  if (defaults && !base::TrimSpace(defaults->DefaultEnvironment).empty()) {
    return normalizeDesktopEnvironmentTag(defaults->DefaultEnvironment);
  }
  return "default";
}

// The order of the steps matters: state, sign-in, project and session id are settled before step
// 9, so a failure in them creates no cloud environment. No error return follows step 9, so a newly
// created id reaches the runtime handed back.
base::Result<std::shared_ptr<threadRuntime>> App::newRemoteThreadRuntime(const std::string& workspace_id,
                                                                          const std::string& workspace_path,
                                                                          const std::string& workspace_root,
                                                                          const std::string& remote_runtime_id,
                                                                          const threadProfile& profile_in) {
  // A working copy, because step 11 may replace the model, effort and agent id; the caller's
  // profile stays as it was.
  threadProfile profile = profile_in;
  // 1. State.
  if (auto loaded = ensureStateLoaded(); !loaded) return std::unexpected(loaded.error());
  // 2. The folder.
  std::string folder = base::TrimSpace(workspace_path);
  if (folder.empty()) folder = base::TrimSpace(workspace_root);
  {
    // The error_code form avoids an exception. If the path cannot be made absolute, the text is
    // used as given, and an empty folder stays empty instead of standing for the current
    // directory.
    std::error_code ec;
    auto abs = std::filesystem::absolute(folder, ec);
    if (!ec && !folder.empty()) folder = base::PathClean(abs.string());
  }
  // 3. Configuration with the desktop's browser settings.
  std::shared_ptr<config::Config> cfg;
  // A factory that is unset or returns null leads to a fresh configuration. A failed Load does not
  // stop the launch; the checks on the token and project below decide.
  if (configFactory) cfg = configFactory();
  if (!cfg) {
    cfg = config::NewConfig();
    (void)cfg->Load();
  }
  // Has to follow the load and come before BrowserCDPURL is read in step 7, so that the desktop's
  // browser settings count.
  applyDesktopBrowserSettings(cfg.get());
  // 4. Sign-in with a refresh.
  ResolvedAuth auth = signIn_->Resolve(cfg, true);
  const std::string token = base::TrimSpace(auth.token);
  if (token.empty()) return base::Fail("missing auth token: run vor login first");
  // 5. The launch.
  DesktopLaunchConfig launch = normalizeLaunchConfig(profile.LaunchConfig);
  // 6. The project.
  std::string project_id;
  // When set, the detector replaces the account lookup altogether. A detector without a result
  // leaves the id empty and ends in the same error as an unlinked folder.
  if (projectDetector) {
    auto p = projectDetector(folder);
    if (p) project_id = base::TrimSpace(*p);
  } else {
    project_id = base::TrimSpace(detectDesktopProject(folder, cfg.get(), &auth.status, token).ProjectID);
  }
  if (project_id.empty()) return base::Fail("remote launch unavailable: no linked project configured");
  // 7. Settings.
  std::string api_base = base::TrimSpace(apiBaseURLOverride);
  if (api_base.empty()) api_base = base::TrimSpace(cfg->Properties->API.BaseURL);
  if (api_base.empty()) api_base = base::TrimSpace(cfg->APIBaseURL());
  const std::string run_mode = profile.Mode.empty() ? std::string("manual") : std::string(profile.Mode);
  std::string effort = profile.ReasoningEffort.empty() ? std::string("medium") : profile.ReasoningEffort;
  std::string prompt_id = base::TrimSpace(profile.SystemPromptID);
  if (prompt_id.empty()) prompt_id = "vexil";
  std::string experience = base::TrimSpace(profile.ExperienceMode);
  // The thread's own experience mode goes before the saved one. The lock ends with this block, so
  // it covers a single string copy.
  if (experience.empty()) {
    std::shared_lock lock(stateMu);
    experience = base::TrimSpace(settings.ExperienceMode);
  }
  {
    auto e = parseExperienceMode(experience);
    // A value the parser rejects does not fail the launch.
    experience = e ? *e : "developer";
  }
  const std::string cdp_url = base::TrimSpace(cfg->BrowserCDPURL());
  // 8. The runtime context.
  auto session_id = newSessionID();
  if (!session_id) return std::unexpected(session_id.error());
  auto app_ctx = context::NewContext();
  app_ctx->WithSessionID(*session_id)
      .WithCWD(folder)
      .WithProjectRoot(folder)
      .SetMode(run_mode)
      .WithAPIEndpoint(api_base)
      .WithAuthToken(token)
      .WithOrigin("desktop")
      .WithAPISessionsEnabled(true);
  app_ctx->WithReasoningEffort(effort);
  app_ctx->SetShell(base::TrimSpace(cfg->Properties->Config.Shell));
  app_ctx->WithProjectID(project_id);
  app_ctx->WithCurrentUser(context::CurrentUser{auth.status.UserID, auth.status.TeamID, auth.status.TeamName, ""});
  app_ctx->WithBrowserCDPURL(cdp_url);
  app_ctx->WithHTTPClient(http::Client::NewClientWithHTTPClient(
      api_base, token, context::BuildUserAgent(kRemoteRuntimeClientVersion), nullptr));
  app_ctx->WithSafariBridge(newDesktopSafariBridge(*this));
  // 9. The cloud environment.
  std::string environment_id = base::TrimSpace(remote_runtime_id);
  // A blank id means that the thread has no environment yet. Otherwise, as with " env-old ", the
  // trimmed id is used and neither the defaults nor the creation request is touched.
  if (environment_id.empty()) {
    auto client = http::Client::NewClientWithHTTPClient(api_base, token, kRemoteEnvironmentUserAgent, nullptr);
    auto defaults = loadRemoteEnvironmentDefaults(folder);
    if (!defaults) {
      return std::unexpected(base::Error::Wrapped(
          fmt::format("read remote environment defaults: {}", defaults.error().Message()), defaults.error()));
    }
    // The same tag selects the image and, through GetEnvironmentSize, the size, so the two cannot
    // disagree.
    const std::string tag = desktopResolveRemoteLaunchEnvironmentTag(&*defaults, launch.Environment);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), remoteEnvironmentCreateLimit);
    auto created = client->CreateEnvironment(ctx, base::TrimSpace(auth.status.TeamID), project_id, tag,
                                             launch.BaseBranch, launch.Branch,
                                             desktopRemoteGitRef(launch.BaseBranch, launch.Branch),
                                             envfiles::GetEnvironmentSize(&*defaults, tag));
    // Called before the result is examined, so the context is released on success and on failure
    // alike.
    cancel();
    if (!created) {
      return std::unexpected(base::Error::Wrapped(
          fmt::format("failed to create remote workspace: {}", created.error().Message()), created.error()));
    }
    environment_id = *created;
  }
  // 10. The remote runner.
  remote::RemoteInit init;
  init.AgentID = *session_id;
  init.WorkspaceSessionID = environment_id;
  init.APIKey = token;
  init.APIEndpoint = api_base;
  init.BaseURL = desktopInferenceBaseURL(cfg.get());
  init.SessionID = *session_id;
  init.BrowserCDPURL = cdp_url;
  init.BaseBranch = launch.BaseBranch;
  init.Branch = launch.Branch;
  // The folder in the cloud environment is derived from the local one; rt->workspacePath below
  // keeps the local path.
  init.WorkingDir = remote::DefaultRemoteWorkingDir(folder);
  remote::RemoteRunnerOptions opts;
  opts.configBaseURL = base::TrimSpace(cfg->Properties->API.BaseURL);
  auto client = std::make_shared<desktopRemoteClient>(std::make_unique<remote::RemoteRunner>(init, prompt_id, opts));
  client->SetSystemPromptID(prompt_id);
  client->client().SetExperienceMode(experience);
  // Observers get the init values before the model, mode and effort are set on the client.
  if (remoteRunnerCreated) remoteRunnerCreated(init);
  // 11. The orchestration agent.
  profile.OrchestrationAgentID = base::TrimSpace(profile.OrchestrationAgentID);
  const std::string trimmed_model = base::TrimSpace(profile.Model);
  // An explicit agent id wins over the model's prefix. "orch:abc" gives "abc"; a bare "orch:"
  // gives an empty id, so the resolution below is skipped and the model text is kept.
  if (profile.OrchestrationAgentID.empty() && trimmed_model.size() > 4 && trimmed_model.starts_with("orch:")) {
    profile.OrchestrationAgentID = trimmed_model.substr(5);
  }
  if (!profile.OrchestrationAgentID.empty()) {
    // Resolution works on a copy, so an attempt that fails cannot leave the profile half changed.
    // An unknown agent is not an error: the model stays as it was, for example "orch:nobody".
    // After a success just the model, agent id and effort are used; mode, prompt and launch keep
    // the values settled earlier.
    threadProfile trial = profile;
    auto resolved = resolveOrchestrationAgent(trial, profile.OrchestrationAgentID);
    if (resolved && !resolved->empty()) {
      profile = std::move(trial);
      profile.Model = *resolved;
      if (!profile.ReasoningEffort.empty()) effort = profile.ReasoningEffort;
    }
  }
  // 12. Settings on the runner.
  const std::string model = base::TrimSpace(profile.Model);
  // With no model named, SetModel is not called and the client keeps its own choice.
  if (!model.empty()) client->SetModel(model);
  client->SetMode(run_mode);
  client->SetReasoningEffort(effort);
  // 13. The runtime.
  auto rt = std::make_shared<threadRuntime>();
  rt->threadID = *session_id;
  rt->workspaceID = workspace_id;
  rt->workspacePath = folder;
  rt->workspaceRoot = base::TrimSpace(workspace_root);
  // Passing this id back as remote_runtime_id makes a later call reuse the environment instead of
  // creating one.
  rt->launchRuntimeID = environment_id;
  rt->appContext = app_ctx;
  rt->runner = std::make_shared<remoteDesktopRunner>(client, workspace_id, *session_id);
  // The profile records the values in effect, with defaults filled in and the agent resolved, not
  // the ones asked for.
  rt->profile.Mode = run_mode;
  rt->profile.Model = model;
  rt->profile.OrchestrationAgentID = profile.OrchestrationAgentID;
  rt->profile.ReasoningEffort = effort;
  rt->profile.SystemPromptID = prompt_id;
  rt->profile.ExperienceMode = experience;
  rt->profile.LaunchConfig = launch;
  return rt;
}

}  // namespace vorlan::desktop::app
