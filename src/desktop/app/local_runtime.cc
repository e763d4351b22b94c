// The local thread runtime: an in-process agent signed in for the user, with
// the run settings of its profile, session persistence, git checkpoints
// with generated commit titles, wrapped in the desktop runner.
//
// Locks: host_.state.mu is taken only briefly (the active workspace's path, the
// analytics consumer, the unsubscribe list), never while signing in or
// building the agent. The sign-in refresh runs on an application task with
// a configuration of its own and answers through a one-slot channel, so a
// late answer never blocks and never touches the configuration the agent is
// built from.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agentfs/agentfs.h"
#include "base/channel.h"
#include "base/gostr.h"
#include "buildsettings/buildsettings.h"
#include "checkpoint/manager.h"
#include "config/config.h"
#include "context/context.h"
#include "context/request_tags.h"
#include "desktop/analytics/analytics.h"
#include "desktop/app/thread_runtimes.h"
#include "desktop/app/workspaces.h"
#include "desktop/bridge/agent_runner.h"
#include "desktop/runtime/runners.h"
#include "http/client.h"
#include "projectstate/projectstate.h"
#include "prompts/commit_naming.h"
#include "repoconfig/repoconfig.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "trajectory/trajectory.h"

#ifndef VORLAN_DESKTOP_DEFAULT_INFERENCE_URL
// A build may define this macro itself. The address is the last resort, used when neither the
// environment nor the configuration names one.
#define VORLAN_DESKTOP_DEFAULT_INFERENCE_URL "https://inference.vorlan.dev"
#endif

namespace vorlan::desktop::app {
namespace {

constexpr const char* kDesktopClientVersion = "2.0.0-alpha";
// Bounds one request for a commit title, so a slow model cannot hold up a checkpoint for longer
// than this.
constexpr auto kCommitNameLimit = std::chrono::seconds(10);

// An id names a file in the agents folder: nothing that could leave it.
bool SafeOrchestrationAgentID(std::string_view id) {
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return false;
  // Rejects the empty id and ids made of dots alone, such as "." and "..", which name folders. An
  // id like "a.b" passes.
  return id.find_first_not_of('.') != std::string_view::npos;
}

// The match is exact and case-sensitive. An empty or unknown value leaves the profile's own effort
// in place.
bool KnownOrchestrationEffort(const std::string& e) {
  return e == "low" || e == "max" || e == "high" || e == "none" || e == "xhigh" || e == "medium";
}

// Copying a Config copies its pointer to Properties, which both copies would then share. Giving
// the copy its own object lets a sign-in task write to it while the agent is built from the first
// one. Null Properties turn into default ones.
std::shared_ptr<config::Config> DeepCopy(const config::Config& cfg) {
  auto copy = std::make_shared<config::Config>(cfg);
  copy->Properties = std::make_shared<config::VorlanCliConfig>(cfg.Properties ? *cfg.Properties
                                                                               : config::VorlanCliConfig{});
  return copy;
}

// Git checkpoints of one session folder for the agent, recording what the
// session store hears the tools write.
std::shared_ptr<checkpoint::Manager> InstallDesktopCheckpoints(const std::shared_ptr<agent::Agent>& a,
                                                               const std::shared_ptr<telemetry::sessionpersist::Engine>& engine,
                                                               const std::string& folder, const std::string& session_id,
                                                               const std::string& session_dir) {
  // The agent reads the workspace at each run's first call that may change
  // files.
  checkpoint::ManagerOptions options;
  options.baselineBeforeFirstChange = true;
  auto manager = checkpoint::Manager::New(folder, session_id, session_dir, kDesktopCheckpointClient, std::move(options));
  // The adapter stands between the agent and the manager: the agent gets it as its checkpoint
  // store, and the session engine reports file changes through it.
  auto adapter = std::make_shared<checkpoint::Adapter>(manager);
  adapter->SetCommitNameFunc(desktopCommitNamer(a));
  a->Checkpoints().SetStore(adapter);
  // The weak pointer keeps the agent from extending the engine's life. Once the engine is gone, or
  // if there never was one, the list of edited files is empty.
  a->Checkpoints().SetEditedFilesFunc([weak = std::weak_ptr(engine)]() -> std::vector<std::string> {
    auto e = weak.lock();
    return e ? e->EditedFiles() : std::vector<std::string>{};
  });
  if (engine) engine->SetFileChangeCallback(adapter->RecordFileChangeFunc());
  return manager;
}

}  // namespace

// Headings are added only when both sources have text. Repository text "A" from cfg and
// instructions "B" from notes become "## Context: cfg", A, a blank line, "## Context: notes", B,
// with the source "multiple sources". A single source is passed on unchanged with its own path,
// and with neither the result is empty.
desktopExtraContext joinDesktopExtraContext(const std::string& folder, const repoconfig::Config* repo) {
  desktopExtraContext out;
  bool repo_extra = false;
  if (repo) {
    auto x = repoconfig::ExtraContext(repo);
    // A read error or blank content counts as having no repository context, so it neither fails
    // the start nor produces an empty section.
    if (!x.Err && !base::TrimSpace(x.Content).empty()) {
      out.text = x.Content;
      out.source = x.Path;
      repo_extra = true;
    }
  }
  auto instructions = projectstate::LoadNearestAgentsContext(folder);
  if (!base::TrimSpace(instructions.Content).empty()) {
    if (repo_extra) {
      out.text = "## Context: " + (out.source.empty() ? std::string("extra_context") : out.source) + "\n" + out.text +
                 "\n\n## Context: " + instructions.Path + "\n" + instructions.Content;
      out.source = "multiple sources";
    } else {
      out.text = instructions.Content;
      out.source = instructions.Path;
    }
  }
  return out;
}

// Moves a freshly built runtime onto a session that was saved before. The start time is taken over
// first, because the session folder is worked out from the id and that time. Then new checkpoints
// are installed for that folder in place of those made when the runtime was built.
void ThreadRuntimes::adoptSavedSession(const std::shared_ptr<threadRuntime>& rt,
                                       const std::string& thread_id) {
  const std::string id = base::TrimSpace(thread_id);
  if (!rt || !rt->appContext || id.empty()) return;
  const std::string stored = telemetry::sessionpersist::LookupSessionDir(id);
  // With nothing stored under this id, the runtime keeps its own start time and checkpoints.
  if (stored.empty()) return;
  // Metadata that is unreadable or has no start time is passed over, and the folder is then worked
  // out from the runtime's current start time.
  if (auto meta = telemetry::sessionpersist::LoadMetadata(stored);
      meta && meta->TimeStarted && meta->TimeStarted->At != base::TimePoint{}) {
    rt->appContext->WithStartTime(meta->TimeStarted->At);
  }
  auto a = rt->localAgent.lock();
  // A null manager means checkpoints were not set up when the runtime was built, and adopting a
  // session does not turn them on.
  if (!rt->checkpointMgr || !a) return;
  // The folder the session store writes from now on, by the same rule.
  const std::string dir = agentfs::CliSessionDir(id, rt->appContext->StartTime());
  if (dir.empty()) return;
  // This call also replaces the agent's checkpoint store and the engine's file change callback, so
  // later edits are recorded against the adopted session.
  rt->checkpointMgr = InstallDesktopCheckpoints(a, rt->sessionPersist, rt->workspacePath, id, dir);
}

// The first value that is not blank wins: the environment variable, then the configuration, then
// the built-in address. A variable holding only spaces counts as unset.
std::string desktopInferenceBaseURL(const config::Config* cfg) {
  if (const char* env = std::getenv("VORLAN_DESKTOP_INFERENCE")) {
    std::string v = base::TrimSpace(env);
    if (!v.empty()) return v;
  }
  if (cfg) {
    std::string v = base::TrimSpace(cfg->InferenceBaseURL());
    if (!v.empty()) return v;
  }
  return VORLAN_DESKTOP_DEFAULT_INFERENCE_URL;
}

// Returns the model to run and writes the agent's settings into the caller's profile. A blank id
// changes nothing and returns the profile's own model. The profile is first touched after the
// lookup has succeeded, so an error leaves it as it was.
base::Result<std::string> ThreadRuntimes::resolveOrchestrationAgent(threadProfile& profile,
                                                                    const std::string& agent_id) {
  const std::string id = base::TrimSpace(agent_id);
  if (id.empty()) return base::TrimSpace(profile.Model);
  // The id is checked before the lookup because it becomes part of a file name.
  if (!SafeOrchestrationAgentID(id)) {
    return std::unexpected(
        base::Error(fmt::format("orchestration agent {} not found: invalid agent id", base::GoQuote(id))));
  }
  auto def = host_.orchAgent(id);
  if (!def) {
    return std::unexpected(base::Error::Wrapped(
        fmt::format("orchestration agent {} not found: {}", base::GoQuote(id), def.error().Message()), def.error()));
  }
  profile.OrchestrationAgentID = id;
  profile.OrchestrationAgentName = base::TrimSpace(def->name);
  // Only values the definition really sets replace those in the profile. An empty string or a
  // limit of zero or less means "not set": with 40 turns in the profile and 0 in the definition,
  // 40 stays.
  if (!def->runtime.model.empty()) profile.Model = def->runtime.model;
  if (!def->runtime.system_prompt.empty()) profile.SystemPromptOverride = def->runtime.system_prompt;
  if (KnownOrchestrationEffort(def->runtime.reasoning_effort)) profile.ReasoningEffort = def->runtime.reasoning_effort;
  if (def->runtime.max_turns > 0) profile.MaxTurns = def->runtime.max_turns;
  if (def->runtime.max_context_tokens > 0) profile.MaxContextTokens = def->runtime.max_context_tokens;
  // The guardrails callback goes into the profile here and reaches the agent's executor once the
  // agent has been built.
  profile.BeforeToolExec = orchBuildGuardrailsCallback(*def);
  return base::TrimSpace(profile.Model);
}

// The returned function holds the agent weakly because it is handed to the agent's own
// checkpoints, where a strong pointer would tie the agent to itself. An empty title is its answer
// to any failure: no prompt, no agent, a timeout or a blank reply.
checkpoint::CommitNameFunc desktopCommitNamer(const std::shared_ptr<agent::Agent>& a) {
  std::weak_ptr<agent::Agent> weak = a;
  return [weak](const std::string& request, const std::string& response) -> std::string {
    auto rendered = prompts::nameCommitFromDiff::Render();
    if (!rendered) return {};
    std::string input;
    if (!base::TrimSpace(request).empty()) input += "User's request:\n" + request + "\n\n";
    if (!base::TrimSpace(response).empty()) input += "Assistant's response:\n" + response;
    // The lock keeps the agent alive for the length of the request.
    auto agent = weak.lock();
    if (!agent) return {};
    // The context starts from the background one, so the time limit alone ends the request, not
    // the cancelling of a run.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCommitNameLimit);
    auto name = agent->Checkpoints().GenerateCommitName(ctx, *rendered, input);
    cancel();
    if (!name || base::TrimSpace(*name).empty()) return {};
    return *name;
  };
}

// Tries the given folder, then the active workspace's path, then the process's current folder. The
// result is absolute and cleaned, unless making it absolute fails, in which case the folder is
// returned as found.
base::Result<std::string> ThreadRuntimes::resolveAgentFolder(const std::string& given) {
  std::string folder = base::TrimSpace(given);
  if (folder.empty()) {
    // The lock covers just this search and is released before the file system is touched.
    std::shared_lock lock(host_.state.mu);
    for (const auto& w : host_.state.workspaces) {
      if (w.ID == host_.state.activeWorkspaceID) {
        folder = w.Path;
        break;
      }
    }
  }
  // Also reached when no workspace has the active id or the active one has a blank path.
  if (base::TrimSpace(folder).empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return base::Fail("getwd: {}", ec.message());
    folder = cwd.string();
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(folder, ec);
  if (!ec) folder = base::PathClean(abs.string());
  return folder;
}

// Builds everything one local thread needs and returns it as one runtime. The steps build on each
// other: the sign-in fills the configuration, the configuration and profile decide the run
// settings, these shape the context and the options, and the agent made from them is needed by the
// session store, the checkpoints and the runner. The profile is taken by value, so the changes
// made here do not reach the caller.
base::Result<std::shared_ptr<threadRuntime>> ThreadRuntimes::newLocalThreadRuntime(
    const std::string& workspace_id, const std::string& workspace_path,
    const std::string& workspace_root, threadProfile profile) {
  // Settings and workspaces are read further down, so the saved state has to be loaded first.
  if (auto loaded = host_.state.ensureLoaded(); !loaded) return std::unexpected(loaded.error());

  // 2. The folder.
  auto resolved = resolveAgentFolder(workspace_path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string folder = std::move(*resolved);

  // 3. A fresh configuration; a load failure leaves the defaults.
  std::shared_ptr<config::Config> cfg = host_.userConfig();

  // 4. Sign-in, the refresh bounded.
  runtimeSignIn auth;
  {
    // The channel is shared with the task, so it outlives this block when the refresh answers
    // late.
    auto ch = std::make_shared<base::Channel<runtimeSignIn>>(1);
    // The copy is made on this thread, before the task starts, so the task never reads cfg itself.
    auto task_cfg = DeepCopy(*cfg);
    host_.tasks.Go([this, ch, task_cfg] { ch->TrySend(host_.signIn(task_cfg, true)); });
    if (auto got = ch->ReceiveFor(localAuthRefreshLimit)) {
      auth = std::move(*got);
    } else {
      host_.outlets.log("warn", "auth refresh timed out; falling back to local token state");
      // The second attempt passes false, asking for the stored token without the refresh that has
      // just taken too long.
      auth = host_.signIn(DeepCopy(*cfg), false);
    }
  }
  const std::string token = base::TrimSpace(auth.token);
  // A local runtime is not built without a token.
  if (token.empty()) return base::Fail("missing auth token: run vor login first");

  // 5. The account, in memory only.
  auto& acct = cfg->Properties->Auth;
  acct.Token = token;
  acct.UserId = auth.status.UserID;
  acct.TeamID = auth.status.TeamID;
  acct.TeamName = auth.status.TeamName;
  acct.TeamSlug = auth.status.TeamSlug;

  // 6. Run settings.
  DesktopSettings saved;
  {
    std::shared_lock lock(host_.state.mu);
    // The settings are copied, so the rest of the build works from one consistent state without
    // holding the lock.
    saved = host_.state.settings;
  }
  std::string run_mode = profile.Mode;
  // The profile's mode is used as given. Only the saved one is parsed, and one that cannot be
  // parsed becomes "manual". The effort below follows the same pattern with "medium".
  if (run_mode.empty()) {
    auto m = parseMode(saved.Mode);
    run_mode = m ? *m : "manual";
  }
  std::string effort = profile.ReasoningEffort;
  if (effort.empty()) {
    auto e = parseReasoningEffort(saved.ReasoningEffort);
    effort = e ? *e : "medium";
  }
  std::string prompt_id;
  // The first id that is not blank wins, in the order profile, saved settings, user configuration.
  for (const std::string* c : {&profile.SystemPromptID, &saved.SystemPromptID, &cfg->Properties->Config.SystemPromptId}) {
    prompt_id = base::TrimSpace(*c);
    if (!prompt_id.empty()) break;
  }
  if (prompt_id.empty()) prompt_id = "vexil";
  std::string experience = base::TrimSpace(profile.ExperienceMode);
  if (experience.empty()) experience = base::TrimSpace(saved.ExperienceMode);
  {
    // Unlike the mode, the experience is parsed wherever it came from, so an unknown value in the
    // profile also ends up as "developer".
    auto e = parseExperienceMode(experience);
    experience = e ? *e : "developer";
  }
  std::string run_model = base::TrimSpace(profile.Model);
  if (run_model.empty()) run_model = base::TrimSpace(saved.Model);
  profile.OrchestrationAgentID = base::TrimSpace(profile.OrchestrationAgentID);
  // A model setting can also name an orchestration agent: "orch:helper" gives the id "helper". An
  // id already set in the profile takes precedence over this form.
  if (profile.OrchestrationAgentID.empty() && run_model.size() >= 5 && run_model.starts_with("orch:")) {
    profile.OrchestrationAgentID = run_model.substr(5);
  }
  if (!profile.OrchestrationAgentID.empty()) {
    auto resolved = resolveOrchestrationAgent(profile, profile.OrchestrationAgentID);
    if (resolved && !resolved->empty()) {
      // The agent's model replaces the selected one, which may have been just the "orch:" form.
      run_model = *resolved;
      effort = profile.ReasoningEffort;
    } else {
      if (!resolved) {
        host_.outlets.log("warn", fmt::format("[desktop] orchestration agent not applied: {}",
                                              resolved.error().Message()));
      }
      // At this point run_model may still hold an "orch:" value, which is not a model name.
      // Clearing it lets the repository's or the user's model take over, so a failed lookup costs
      // a warning and not the whole start.
      run_model.clear();
    }
  }

  // 7. Repository configuration and its extra context.
  std::shared_ptr<repoconfig::Config> repo;
  // A repository without a configuration, or with one that cannot be resolved, leaves repo null,
  // and the steps below check for that.
  if (auto r = repoconfig::Resolve(folder, "nearest"); r && r->has_value()) {
    repo = std::make_shared<repoconfig::Config>(std::move(**r));
  }
  // 8. Project instructions beside it.
  auto [extra_text, extra_source] = joinDesktopExtraContext(folder, repo.get());

  // 9. The runtime context.
  auto session_id = newSessionID();
  // The new id serves as the session id, as the thread id and as part of the session folder's
  // path.
  if (!session_id) return std::unexpected(session_id.error());
  std::string endpoint = base::TrimSpace(cfg->Properties->API.BaseURL);
  // A blank address in the configuration falls back to the one set at build time. The context and
  // its HTTP client get the same endpoint and token.
  if (endpoint.empty()) endpoint = buildsettings::APIBaseURL();
  auto app_ctx = context::NewContext();
  app_ctx->WithSessionID(*session_id)
      .WithCWD(folder)
      .SetMode(run_mode)
      .WithReasoningEffort(effort)
      .WithAPIEndpoint(endpoint)
      .WithAuthToken(token)
      .WithOrigin("desktop")
      .WithAPISessionsEnabled(true);
  app_ctx->SetShell(base::TrimSpace(cfg->Properties->Config.Shell));
  if (repo && repo->Properties && !repo->Properties->Project.ID.empty()) {
    app_ctx->WithProjectID(repo->Properties->Project.ID);
  }
  app_ctx->WithCurrentUser(context::CurrentUser{auth.status.UserID, auth.status.TeamID, auth.status.TeamName, ""});
  app_ctx->WithHTTPClient(
      http::Client::NewClientWithHTTPClient(endpoint, token, context::BuildUserAgent(kDesktopClientVersion), nullptr));
  app_ctx->WithSafariBridge(host_.safariBridge());
  if (auto state = projectstate::Load(folder)) {
    for (const auto& linked : state->LinkedProjects) app_ctx->AddLinkedProject(linked);
  }

  // 10. The agent's options, later ones winning.
  std::vector<agent::Option> opts;
  std::string repo_model;
  if (repo) {
    opts.push_back(agent::WithRepoConfig(repo));
    if (repo->Properties) repo_model = base::TrimSpace(repo->Properties->Agent.Model);
    // This is only a first choice. The model option pushed further down replaces it, since later
    // options win.
    if (!repo_model.empty()) opts.push_back(agent::WithModel(repo_model));
  }
  if (!base::TrimSpace(extra_text).empty()) opts.push_back(agent::WithExtraContext(extra_text, extra_source));
  // The order is the selected model, the repository's, then the user configuration's. With no
  // selection, "m1" in the repository and "m2" in the configuration, the result is "m1". If all
  // are blank, no model option is added here.
  std::string option_model = run_model;
  if (option_model.empty() && repo) option_model = repo_model;
  if (option_model.empty()) option_model = base::TrimSpace(cfg->AgentModel());
  if (!option_model.empty()) opts.push_back(agent::WithModel(option_model));
  if (cfg->Properties->Inference.MaxContextTokens > 0)
    opts.push_back(agent::WithMaxContextTokens(cfg->Properties->Inference.MaxContextTokens));
  if (cfg->Properties->Inference.MaxTurns > 0) opts.push_back(agent::WithMaxTurns(cfg->Properties->Inference.MaxTurns));
  if (!profile.SystemPromptOverride.empty()) opts.push_back(agent::WithSystemPromptOverride(profile.SystemPromptOverride));
  // The profile's limits come after the configuration's so that they win: 50 turns in the
  // configuration and 20 from an orchestration agent give 20. Zero leaves the earlier option
  // standing.
  if (profile.MaxContextTokens > 0) opts.push_back(agent::WithMaxContextTokens(profile.MaxContextTokens));
  if (profile.MaxTurns > 0) opts.push_back(agent::WithMaxTurns(profile.MaxTurns));
  opts.push_back(agent::WithBaseURL(desktopInferenceBaseURL(cfg.get())));
  opts.push_back(agent::WithAppContext(app_ctx));
  opts.push_back(agent::WithInteractiveMode(true));
  opts.push_back(agent::WithAutoAcceptPlans(cfg->Properties->Config.AutoAccept));
  opts.push_back(agent::WithAutoAccept(cfg->Properties->Config.AutoAccept));
  opts.push_back(agent::WithCLIVersion(kDesktopClientVersion));
  opts.push_back(agent::WithExperienceMode(experience));
  opts.push_back(agent::WithNativeToolSearch(true));
  opts.push_back(agent::WithVisualizerEnabled(true));
  opts.push_back(agent::WithArtifactEnabled(true));
  opts.push_back(agent::WithEnableTmuxInteractiveTerminal(cfg->TmuxInteractiveTerminalEnabled()));
  opts.push_back(agent::WithTrajectoryMode(cfg->TrajectoryModeEnabled()));
  opts.push_back(agent::WithLSPDiagnosticsOnFileRead(cfg->LSPDiagnosticsOnReadEnabled()));
  opts.push_back(agent::WithLSPDiagnosticsOnFileWrite(cfg->LSPDiagnosticsOnWriteEnabled()));
  // These come last and can therefore override each option set above.
  for (auto& extra : localAgentOptions) opts.push_back(extra);

  // 11. The agent, recording real trajectories when trajectory mode is on.
  agent::Seams seams = agent::DefaultSeams();
  seams.trajectory = trajectory::NewRecorderFactory();
  auto a = agent::NewWithSeams(seams, folder, cfg, std::move(opts));
  if (!a) return base::Fail("agent could not be built");
  a->SetInferenceMode(run_mode);
  // Without a selected model, the one from the options stays in force.
  if (!run_model.empty()) a->Choice().SetModel(run_model);
  // The agent is told either "workflow" or "developer", and other experiences are given to it as
  // "developer". The runner further down receives the unreduced value.
  a->Choice().SetExperienceMode(experience == "workflow" ? "workflow" : "developer");
  if (auto c = a->AppContext()) c->WithReasoningEffort(effort);
  if (profile.BeforeToolExec) a->Executor().SetBeforeToolExec(profile.BeforeToolExec);
  // The hook sees the agent with its settings applied, but before the language servers start and
  // before the session store and checkpoints are attached.
  if (localAgentPrepare) localAgentPrepare(*a);
  // The workspace scan and the command checks run now, in the background,
  // not in the first request that needs a server.
  a->LSP().Start();

  // 12. Product analytics listen to the agent's bus.
  host_.watchAgent(*a);

  // 13. Session persistence.
  auto engine = telemetry::sessionpersist::New(app_ctx, a->Events().Bus());

  // 14. Checkpoints.
  std::shared_ptr<checkpoint::Manager> manager;
  const std::string session_dir = agentfs::CliSessionDir(*session_id, app_ctx->StartTime());
  // With checkpoints switched off or no session folder, the manager stays null, and
  // adoptSavedSession later relies on that to leave them off.
  if (!session_dir.empty() && cfg->CheckpointingEnabled()) {
    // The folder comes from the context's start time, the same rule that adoptSavedSession applies
    // after changing that time.
    manager = InstallDesktopCheckpoints(a, engine, folder, *session_id, session_dir);
  }

  // 15. The runner.
  auto inner = std::make_shared<bridge::AgentRunner>(a);
  inner->SetSystemPromptID(prompt_id);
  inner->SetExperienceMode("developer");
  inner->SetMode("manual");
  inner->SetMode(run_mode);
  inner->SetExperienceMode(experience);
  inner->SetWorkspaceID(workspace_id);
  inner->SetThreadID(*session_id);

  // 16. The runtime.
  auto rt = std::make_shared<threadRuntime>();
  rt->threadID = *session_id;
  rt->workspaceID = workspace_id;
  rt->workspacePath = folder;
  rt->workspaceRoot = base::TrimSpace(workspace_root);
  rt->appContext = app_ctx;
  rt->runner = std::make_shared<localDesktopRunner>(inner);
  rt->sessionPersist = engine;
  rt->checkpointMgr = manager;
  // Other methods reach the agent through this field by locking it, so they must be ready to find
  // it gone.
  rt->localAgent = a;
  // The stored profile holds the settled values, not the requested ones, so a blank mode shows up
  // as, for example, "manual".
  rt->profile.Mode = run_mode;
  // Read back from the agent, because the model may have come from the options and not from
  // run_model.
  rt->profile.Model = a->Choice().Model();
  rt->profile.ReasoningEffort = effort;
  rt->profile.SystemPromptID = prompt_id;
  rt->profile.ExperienceMode = experience;
  rt->profile.LaunchConfig = normalizeLaunchConfig(profile.LaunchConfig);
  std::weak_ptr<agent::Agent> weak_agent = a;
  // The cleanup holds the agent weakly, so keeping the function does not keep the agent alive. If
  // the agent is already gone there is nothing to close, and the result is success either way.
  rt->cleanup = [weak_agent]() -> base::Result<void> {
    if (auto agent = weak_agent.lock()) agent->Close();
    return base::Ok();
  };
  return rt;
}

}  // namespace vorlan::desktop::app
