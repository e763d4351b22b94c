// The launch dispatch (a new runtime for a launch configuration, the
// reopening of a saved thread) and the launch options of a workspace.
//
// Locks: stateMu is held for reading only while the workspace path is
// looked up; git, configuration loading, account requests and runtime
// construction run without it.
#include <fmt/format.h>

#include <algorithm>

#include "agent/window/window_save_payload.h"
#include "base/gostr.h"
#include "config/config.h"
#include "context/request_tags.h"
#include "desktop/app/app.h"
#include "desktop/records/launch.h"
#include "envfiles/envfiles.h"
#include "http/client.h"
#include "repoconfig/repoconfig.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "workspace/workspace.h"

namespace vorlan::desktop::app {
namespace {

constexpr const char* kLaunchClientVersion = "2.0.0-alpha";
// Used when the folder's environment defaults name none.
constexpr const char* kDefaultRemoteEnvironment = "@quon/ubuntu";

// A base URL set in the configuration's properties wins; a blank one falls back to APIBaseURL().
// cfg.Properties must be set.
std::shared_ptr<http::Client> AccountClient(const config::Config& cfg, const std::string& token) {
  std::string base = base::TrimSpace(cfg.Properties->API.BaseURL);
  if (base.empty()) base = cfg.APIBaseURL();
  return http::Client::NewClientWithHTTPClient(base, token, context::BuildUserAgent(kLaunchClientVersion), nullptr);
}

}  // namespace

// Gathers the project's ID, name and team from several sources, and the order of the calls is the
// order of precedence: the sign-in status for the team, the configuration's entry for the folder,
// the topmost repository configuration, then the account service. Each field is filled on its own,
// so the result may mix sources: an entry with ID "p1" and no name, followed by a repository file
// with "p2" and "Site", gives "p1" and "Site".
desktopProjectInfo detectDesktopProject(const std::string& folder, const config::Config* cfg,
                                        const DesktopAuthStatus* status, const std::string& token) {
  desktopProjectInfo info;
  // Writes only to a field that is still empty, so an earlier source is not overwritten; a blank
  // value leaves the field open for the next one.
  auto fill = [](std::string& field, std::string_view value) {
    if (field.empty()) field = base::TrimSpace(value);
  };
  if (status) fill(info.TeamSlug, status->TeamSlug);
  if (cfg) {
    auto [project, found] = cfg->GetProject(folder);
    if (found) {
      fill(info.ProjectID, project.ProjectID);
      fill(info.ProjectName, project.Name);
    }
  }
  if (auto top = repoconfig::Resolve(folder, "topmost"); top && top->has_value() && (*top)->Properties) {
    const auto& p = (*top)->Properties->Project;
    fill(info.ProjectID, p.ID);
    fill(info.ProjectName, p.Name);
    fill(info.TeamSlug, p.Team);
  }
  const bool missing = info.ProjectID.empty() || info.ProjectName.empty() || info.TeamSlug.empty();
  // The account is asked only when something is missing and configuration, token and team are all
  // at hand. Otherwise the caller gets what the local sources gave, perhaps with empty fields.
  if (!missing || !cfg || base::TrimSpace(token).empty() || info.TeamSlug.empty()) return info;
  auto client = AccountClient(*cfg, token);
  // The git remotes are tried first, and the folder only when they match no project. An error ends
  // the search but keeps the fields found so far.
  auto [projects, err] = client->DetectProjects(desktopGitRemotes(folder), "");
  if (err) return info;
  if (projects.empty()) {
    auto [again, err2] = client->DetectProjects({}, folder);
    if (err2 || again.empty()) return info;
    projects = std::move(again);
  }
  // The first project of the answer is taken, and it fills only the gaps.
  fill(info.ProjectID, projects.front().id);
  fill(info.ProjectName, projects.front().name);
  fill(info.TeamSlug, projects.front().team_slug);
  return info;
}

// Builds the options in stages, and each early return hands back what is known by then. The branch
// suggestions come first because they need no account, so they are there for a signed-out user
// too.
DesktopLaunchOptions App::discoverLaunchOptions(const std::string& folder) {
  DesktopLaunchOptions out;
  auto branches = gitBaseBranchSuggestions(folder);
  out.DefaultBaseBranch = branches.defaultBranch;
  out.BaseBranchOptions = branches.branches;

  std::shared_ptr<config::Config> cfg;
  if (configFactory) cfg = configFactory();
  // Covers both a missing factory and one that gives nothing. A failed load is not reported;
  // discovery goes on with the configuration as it stands.
  if (!cfg) {
    cfg = config::NewConfig();
    (void)cfg->Load();
  }
  auto auth = signIn_->Resolve(cfg, false);
  if (base::TrimSpace(auth.token).empty() || base::TrimSpace(auth.status.TeamSlug).empty()) return out;

  auto project = detectDesktopProject(folder, cfg.get(), &auth.status, auth.token);
  out.DetectedProjectID = project.ProjectID;
  out.DetectedProjectName = project.ProjectName;
  out.DetectedProjectTeamSlug = project.TeamSlug;
  // The project ID alone decides whether remote launches are offered. Listing images needs the
  // team and project name as well, so without those the built-in environments are the whole list.
  out.RemoteAvailable = !base::TrimSpace(project.ProjectID).empty();
  if (!out.RemoteAvailable) return out;

  out.RemoteEnvironmentOptions = builtinRemoteEnvironments();
  if (base::TrimSpace(project.TeamSlug).empty() || base::TrimSpace(project.ProjectName).empty()) return out;
  auto client = AccountClient(*cfg, auth.token);
  auto [images, err] = client->ListImages(project.TeamSlug, project.ProjectName);
  if (err) {
    // A failed listing is no failure of the call: the message travels in the options and the
    // built-in environments stay on offer.
    out.RemoteEnvironmentError = err->Message();
    return out;
  }
  // Compares the trimmed tags because those are the values offered below. Equal tags keep the
  // order in which the account gave them.
  std::stable_sort(images.begin(), images.end(),
                   [](const auto& a, const auto& b) { return base::TrimSpace(a.tag) < base::TrimSpace(b.tag); });
  for (const auto& img : images) {
    std::string tag = base::TrimSpace(img.tag);
    if (tag.empty()) continue;
    out.RemoteEnvironmentOptions.push_back({tag, tag, false, "", "custom"});
  }
  std::string default_env;
  if (auto defaults = envfiles::ReadEnvironmentDefaults(folder)) default_env = base::TrimSpace(defaults->DefaultEnvironment);
  if (default_env.empty()) default_env = kDefaultRemoteEnvironment;
  // Sets the flag anew on the built-in entries too, so a default they came with does not survive.
  // If the folder's default is "ci", only options with the value "ci" are marked; if no option has
  // that value, none is.
  for (auto& opt : out.RemoteEnvironmentOptions) opt.Default = opt.Value == default_env;
  return out;
}

base::Result<std::optional<DesktopLaunchOptions>> App::GetLaunchOptions(const std::string& workspace_id) {
  // The inner function lets its several returns meet in one place, so success and failure alike
  // are reported through emitCallResult before the result goes back.
  base::Result<std::optional<DesktopLaunchOptions>> result = [&]() -> base::Result<std::optional<DesktopLaunchOptions>> {
    if (auto loaded = ensureStateLoaded(); !loaded) return std::unexpected(loaded.error());
    std::string path;
    bool found = false;
    {
      std::shared_lock lock(stateMu);
      // A blank ID means the active workspace; any other is compared exactly as given.
      std::string id = base::TrimSpace(workspace_id).empty() ? activeWorkspaceID : workspace_id;
      for (const auto& w : workspaces) {
        if (w.ID == id) {
          path = base::TrimSpace(w.Path);
          found = true;
          break;
        }
      }
    }
    // An unknown workspace or one without a path gives empty options rather than an error.
    if (!found || path.empty()) return std::optional<DesktopLaunchOptions>(DesktopLaunchOptions{});
    return std::optional<DesktopLaunchOptions>(discoverLaunchOptions(path));
  }();
  if (result) {
    emitCallResult("GetLaunchOptions", *result ? ToJSON(**result) : base::OrderedJson(nullptr), nullptr);
  } else {
    emitCallResult("GetLaunchOptions", base::OrderedJson(nullptr), &result.error());
  }
  return result;
}

base::Result<std::shared_ptr<threadRuntime>> App::createThreadRuntimeImpl(const std::string& workspace_id,
                                                                           const std::string& folder,
                                                                           const std::string& prompt,
                                                                           threadProfile profile) {
  // The location is compared as exact text below, so it is normalized first. Whatever is neither
  // "remote" nor "worktree" runs locally in the folder itself.
  profile.LaunchConfig = normalizeLaunchConfig(profile.LaunchConfig);
  if (profile.LaunchConfig.Location == "remote") {
    // The empty fourth argument stands where reopening passes the saved runtime's ID: here there
    // is none yet.
    return newRemoteThreadRuntime(workspace_id, folder, folder, "", profile);
  }
  if (profile.LaunchConfig.Location == "worktree") {
    return createWorktreeRuntime(workspace_id, folder, prompt, std::move(profile));
  }
  return newLocalThreadRuntime(workspace_id, folder, folder, std::move(profile));
}

base::Result<std::shared_ptr<threadRuntime>> App::createWorktreeRuntime(const std::string& workspace_id,
                                                                         const std::string& folder,
                                                                         const std::string& prompt,
                                                                         threadProfile profile) {
  profile.LaunchConfig = normalizeLaunchConfig(profile.LaunchConfig);
  std::string branch = profile.LaunchConfig.Branch;
  // Without a branch in the configuration one is made from the prompt; it stays empty when no
  // generator is set.
  if (branch.empty()) branch = desktopGenerateBranchName ? desktopGenerateBranchName(prompt) : std::string();
  const std::string name = uniqueDesktopWorktreeName(folder, branch);
  workspace::Options opts;
  opts.Mode = "worktree";
  opts.Root = folder;
  opts.Name = name;
  opts.BaseBranch = profile.LaunchConfig.BaseBranch;
  opts.Branch = branch;
  auto ws = workspace::New(opts);
  if (!ws) return std::unexpected(ws.error());
  // Written back so that the runtime's profile carries the branch in use, including a generated
  // one.
  profile.LaunchConfig.Branch = branch;
  // The runtime works in the new worktree's root, while the workspace folder is still passed along
  // as the second folder.
  auto rt = newLocalThreadRuntime(workspace_id, ws->Root, folder, std::move(profile));
  if (!rt) {
    // The worktree already exists at this point and would be left behind without this. A failing
    // cleanup is ignored, so the caller sees the error that stopped the launch.
    if (ws->Cleanup) (void)ws->Cleanup();
    return std::unexpected(rt.error());
  }
  return rt;
}

base::Result<std::shared_ptr<threadRuntime>> App::reopenThreadRuntimeImpl(
    const std::string& workspace_id, const std::string& folder, const std::string& thread_id,
    const telemetry::sessionpersist::Metadata& meta, threadProfile profile) {
  profile.LaunchConfig = normalizeLaunchConfig(profile.LaunchConfig);
  // Gives the runner its thread ID and then the saved conversation. When no session can be loaded
  // the runner still has the ID, only without the earlier messages.
  auto hand_over_conversation = [&](const std::shared_ptr<threadRuntime>& rt) {
    rt->runner->SetThreadID(thread_id);
    if (auto saved = telemetry::sessionpersist::LoadSession(thread_id)) rt->runner->LoadConversation(&*saved);
  };
  if (profile.LaunchConfig.Location == "remote") {
    // The saved runtime ID is passed on, or "" when none was saved. This branch sets the thread ID
    // but loads no conversation from the local session.
    auto rt = newRemoteThreadRuntime(workspace_id, folder, folder, base::TrimSpace(meta.LaunchRuntimeID), profile);
    if (!rt) return rt;
    (*rt)->threadID = thread_id;
    (*rt)->runner->SetThreadID(thread_id);
    return rt;
  }
  if (profile.LaunchConfig.Location == "worktree") {
    // No new worktree is made: the thread goes back to the folder saved with it, or to the
    // workspace folder when none was saved.
    std::string runtime_folder = base::TrimSpace(meta.CWD);
    if (runtime_folder.empty()) runtime_folder = folder;
    auto rt = newLocalThreadRuntime(workspace_id, runtime_folder, folder, std::move(profile));
    if (!rt) return rt;
    (*rt)->threadID = thread_id;
    (void)(*rt)->runner->ResetSession(thread_id, runtime_folder);
    adoptSavedSession(*rt, thread_id);
    hand_over_conversation(*rt);
    return rt;
  }
  auto rt = newLocalThreadRuntime(workspace_id, folder, folder, std::move(profile));
  if (!rt) return rt;
  // The thread ID is set only after the reset has succeeded. On failure the runtime just built is
  // closed first, since the caller gets only the error and could not close it.
  if (auto reset = (*rt)->runner->ResetSession(thread_id, base::TrimSpace(meta.CWD)); !reset) {
    closeThreadRuntime(*rt);
    return std::unexpected(reset.error());
  }
  (*rt)->threadID = thread_id;
  adoptSavedSession(*rt, thread_id);
  hand_over_conversation(*rt);
  return rt;
}

}  // namespace vorlan::desktop::app
