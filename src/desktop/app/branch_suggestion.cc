// Branch-name suggestion: before a worktree or remote launch, a one-shot
// agent for the workspace, signed in as the user, names a branch for the
// task. Without a sign-in, or without an answer, the locally made task
// branch stands in.
//
// Runs on the caller's task. host_.state.mu is held for reading only while the
// active workspace and the settings' model are read; the agent is built and
// asked outside every lock, for at most branchNameSuggestionLimit.
#include <fmt/format.h>

#include <filesystem>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "base/context.h"
#include "base/gostr.h"
#include "buildsettings/buildsettings.h"
#include "config/config.h"
#include "context/context.h"
#include "context/request_tags.h"
#include "desktop/app/thread_runtimes.h"
#include "desktop/app/workspaces.h"
#include "desktop/records/launch.h"
#include "http/client.h"
#include "projectstate/projectstate.h"
#include "repoconfig/repoconfig.h"

namespace vorlan::desktop::app {
namespace {

// Goes out twice: in the HTTP client's user agent and as the agent's CLI version.
constexpr const char* kBranchSuggestionClientVersion = "2.0.0-alpha";
// Listeners pick this call's results out by this name, so it must stay equal to the one they match
// on.
constexpr const char* kBranchSuggestionCall = "GenerateBranchNameSuggestion";

}  // namespace

// Each return goes through done, so a call is announced exactly once. The only error handed back
// is a failed state load; later failures turn into the fallback name.
base::Result<std::string> ThreadRuntimes::GenerateBranchNameSuggestion(
    const std::string& folder_arg, const std::string& prompt_arg) {
  const std::string prompt = base::TrimSpace(prompt_arg);
  // Emits the outcome and returns it unchanged. A failure is sent as an empty result plus the
  // error, a success with a null error.
  auto done = [this](base::Result<std::string> out) {
    if (out)
      host_.outlets.emitCallResult(kBranchSuggestionCall, base::OrderedJson(*out), nullptr);
    else
      host_.outlets.emitCallResult(kBranchSuggestionCall, base::OrderedJson(""), &out.error());
    return out;
  };
  // A prompt such as " \n " trims to nothing and gives "" before any sign-in or request.
  if (prompt.empty()) return done(std::string());
  // The member hook, when set, takes the place of the free function of the same name. Signed out,
  // "Fix the login redirect" gives vorlan/fix-the-login-redirect- and six more characters.
  auto fallback = [this, &prompt] {
    return desktopGenerateBranchName ? desktopGenerateBranchName(prompt) : app::desktopGenerateBranchName(prompt);
  };

  // The folder: the one given, else the active workspace's, else the
  // working folder.
  if (base::TrimSpace(folder_arg).empty()) {
    // Only a blank folder needs the saved state here, to find the active workspace.
    if (auto r = host_.state.ensureLoaded(); !r) return done(std::unexpected(r.error()));
  }
  auto resolved = resolveAgentFolder(folder_arg);
  if (!resolved) return done(fallback());
  const std::string folder = std::move(*resolved);

  // The user's configuration (a load failure leaves the defaults) and the
  // sign-in, refreshed when due.
  std::shared_ptr<config::Config> cfg = host_.userConfig();
  // A token of nothing but spaces counts as signed out.
  runtimeSignIn auth = host_.signIn(cfg, true);
  const std::string token = base::TrimSpace(auth.token);
  if (token.empty()) return done(fallback());
  // A reference, so the identity written below lands in cfg, which agent::New receives.
  auto& acct = cfg->Properties->Auth;
  acct.Token = token;
  acct.UserId = auth.status.UserID;
  acct.TeamID = auth.status.TeamID;
  acct.TeamName = auth.status.TeamName;
  acct.TeamSlug = auth.status.TeamSlug;

  std::vector<agent::Option> opts;
  std::shared_ptr<repoconfig::Config> repo;
  // A failed lookup and a folder without repository configuration both leave repo null, and the
  // call goes on without it.
  if (auto r = repoconfig::Resolve(folder, "nearest"); r && r->has_value()) {
    repo = std::make_shared<repoconfig::Config>(std::move(**r));
  }
  std::string repo_model;
  if (repo) {
    opts.push_back(agent::WithRepoConfig(repo));
    if (repo->Properties) repo_model = base::TrimSpace(repo->Properties->Agent.Model);
    if (!repo_model.empty()) opts.push_back(agent::WithModel(repo_model));
  }
  auto extra = joinDesktopExtraContext(folder, repo.get());
  if (!base::TrimSpace(extra.text).empty()) opts.push_back(agent::WithExtraContext(extra.text, extra.source));
  // Comes before the CDP address is read from cfg below, so that any change made here reaches the
  // app context.
  host_.applyBrowserSettings(cfg.get());

  std::string endpoint = base::TrimSpace(cfg->Properties->API.BaseURL);
  if (endpoint.empty()) endpoint = buildsettings::APIBaseURL();
  endpoint = base::TrimSpace(endpoint);
  auto app_ctx = context::NewContext();
  app_ctx->WithCWD(folder).WithAPIEndpoint(endpoint).WithAuthToken(token).WithOrigin("desktop").WithAPISessionsEnabled(
      true);
  app_ctx->SetShell(base::TrimSpace(cfg->Properties->Config.Shell));
  app_ctx->WithCurrentUser(context::CurrentUser{auth.status.UserID, auth.status.TeamID, auth.status.TeamName, ""});
  app_ctx->WithBrowserCDPURL(base::TrimSpace(cfg->Properties->Browser.CDPURL));
  app_ctx->WithHTTPClient(http::Client::NewClientWithHTTPClient(
      endpoint, token, context::BuildUserAgent(kBranchSuggestionClientVersion), nullptr));
  app_ctx->WithSafariBridge(host_.safariBridge());
  if (repo && repo->Properties && !base::TrimSpace(repo->Properties->Project.ID).empty()) {
    app_ctx->WithProjectID(repo->Properties->Project.ID);
  }
  if (auto state = projectstate::Load(folder)) {
    for (const auto& linked : state->LinkedProjects) app_ctx->AddLinkedProject(linked);
  }

  std::string model;
  {
    std::shared_lock lock(host_.state.mu);
    model = base::TrimSpace(host_.state.settings.Model);
  }
  // The settings' model wins, then the repository's, then the configuration's. With blank settings
  // and "repo-model" in the repository, "repo-model" is used; if all three are blank, no model
  // option is added.
  if (model.empty()) model = repo_model;
  if (model.empty()) model = base::TrimSpace(cfg->AgentModel());
  if (!model.empty()) opts.push_back(agent::WithModel(model));
  // Zero or less means no limit was set, so the option is left out.
  if (cfg->Properties->Inference.MaxContextTokens > 0) {
    opts.push_back(agent::WithMaxContextTokens(cfg->Properties->Inference.MaxContextTokens));
  }
  if (cfg->Properties->Inference.MaxTurns > 0) opts.push_back(agent::WithMaxTurns(cfg->Properties->Inference.MaxTurns));
  opts.push_back(agent::WithBaseURL(desktopInferenceBaseURL(cfg.get())));
  opts.push_back(agent::WithAppContext(app_ctx));
  opts.push_back(agent::WithInteractiveMode(true));
  opts.push_back(agent::WithAutoAcceptPlans(cfg->Properties->Config.AutoAccept));
  opts.push_back(agent::WithAutoAccept(cfg->Properties->Config.AutoAccept));
  opts.push_back(agent::WithCLIVersion(kBranchSuggestionClientVersion));
  opts.push_back(agent::WithNativeToolSearch(true));
  opts.push_back(agent::WithVisualizerEnabled(true));
  opts.push_back(agent::WithArtifactEnabled(true));
  // Copied rather than moved, since the member list serves later calls too.
  for (auto& o : localAgentOptions) opts.push_back(o);

  auto a = agent::New(folder, cfg, std::move(opts));
  if (!a) return done(fallback());
  if (localAgentPrepare) localAgentPrepare(*a);
  // The clock starts here, so time spent building the agent does not count against the limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), branchNameSuggestionLimit);
  // Running out of time need not end in the fallback: with a stalled model, "Fix the Login
  // Redirect!" still comes back from here as "fix-the-login-redirect", without prefix or suffix.
  auto name = a->Side().GenerateBranchName(ctx, prompt);
  // Cancelled and closed before the name is checked, so both outcomes release the agent.
  cancel();
  a->Close();
  if (!name || base::TrimSpace(*name).empty()) return done(fallback());
  return done(base::TrimSpace(*name));
}

}  // namespace vorlan::desktop::app
