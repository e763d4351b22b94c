// New: the agent's construction, in its fixed order of steps. Options run
// after the first defaults and before everything derived from them.
#include <thread>

#include "agent/agent.h"
#include "agent/events/startup_hooks.h"
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "context/request_tags.h"
#include "llog/llog.h"
#include "telemetry/tracing/tracing.h"

namespace vorlan::agent {
namespace {

// The plan folder of a session is named by the runtime context's id and
// start time.
class AppSession final : public agentfs::SessionInfo {
 public:
  // Borrows the context without sharing ownership, so it must not outlive it. The debug folder
  // step uses it only within one block, while the agent's appContext holds the object.
  explicit AppSession(const context::AppContext& app) : app_(app) {}
  std::string SessionID() const override { return app_.SessionID(); }
  base::TimePoint StartTime() const override { return app_.StartTime(); }

 private:
  const context::AppContext& app_;
};

// The start-up task's view of its agent, which it keeps alive.
class AgentMCPHooks final : public MCPStartupHooks {
 public:
  explicit AgentMCPHooks(AgentPtr agent) : agent_(std::move(agent)) {}
  base::Result<void> RefreshExpiredOAuthTokens(const base::Context& ctx,
                                               const config::MCPServerMap& servers) override {
    // No tool means there are no tokens to refresh, which counts as success and not as a failed
    // step.
    auto tool = agent_->MCP().Tool();
    if (!tool) return base::Ok();
    return tool->RefreshExpiredOAuthTokens(ctx, servers);
  }
  base::Result<void> ReloadMCPServers(const base::Context& ctx) override { return agent_->MCP().Reload(ctx); }

 private:
  AgentPtr agent_;
};

}  // namespace

// A missing credential or endpoint does not make construction fail: the error is kept in
// authError, inference is switched off, and the caller still gets an agent. The steps read what
// earlier ones stored, so moving one means checking which fields it needs.
AgentPtr AgentConstruction::run(const Seams& seams, std::string root, std::shared_ptr<config::Config> cfg,
                                std::vector<Option> options) {
  AgentPtr agent(new Agent());
  Agent& a = *agent;
  // The agent keeps its own copy of the seams, so the caller's object may go away after
  // construction.
  a.seams = std::make_shared<const Seams>(seams);

  // 1. Default model.
  if (cfg) {
    a.choice.Start(cfg->AgentModel(), cfg->AgentModelSelectionID());
  } else {
    a.choice.Start("gpt-5.4", config::CanonicalModelSelectionID("", "gpt-5.4"));
  }

  // 2. First defaults.
  a.Roots().Start(std::move(root));
  // The parameter is moved from here on, so later steps read a.cfg. The model choice above had to
  // use cfg before this line.
  a.cfg = std::move(cfg);
  a.settings.submitter = "human";
  a.settings.inferenceMode = "manual";
  a.conversation.statefulResponsesEnabled() = false;
  a.conversation.disablePreviousResponseID() = true;
  a.memory.SetRecallSettings(config::MemoryRecallMode(a.cfg.get()), config::MemoryRecallDetail(a.cfg.get()));
  a.settings.duplicateToolEnabled = config::DuplicateToolEnabled(a.cfg.get());

  // 3. Options, in the order given.
  for (const Option& option : options) {
    // An empty std::function would throw when called, so it is skipped.
    if (option) option(a);
  }

  // 4. Model routing.
  a.choice.RefreshRouting();
  // Runs after the options because they may have changed the model or the base limit. With the
  // default base of 10 seconds, a Gemini model ends up with 20.
  a.models.FollowModel();

  // 5. File system.
  if (!a.fs) a.fs = agentfs::NewOSWithRoot(a.Roots().Root());

  // 6. Event bus, publishing under this agent's context (a shared bus
  // follows the agent built last on it).
  if (!a.Events().Bus()) a.Events().SetBus(std::make_shared<agent::EventBus>());
  // Captures the context pointer and not the agent, so a bus that outlives this agent neither
  // dangles nor keeps it alive.
  a.Events().Bus()->SetContextFunc([app = a.appContext] {
    return app ? app->Context() : base::Context::Background();
  });

  // 7. Observers.
  a.runObservers.SetRegistry(std::make_shared<observers::Registry>());
  if (!a.settings.trainingMode) {
    const ObserverFactories& obs = seams.observers;
    // The order of this list is the order of registration. A factory that is not set is passed
    // over.
    for (const ObserverFactory* factory :
         {&obs.memory, &obs.memoryRecall, &obs.tip, &obs.todoCompletion, &obs.planContinuation}) {
      if (*factory) a.runObservers.Registry()->Register((*factory)(a));
    }
    if (a.settings.disableIntermediateUpdates && obs.prematureStop)
      a.runObservers.Registry()->Register(obs.prematureStop(a));
  }

  // 8. Tokenizer.
  a.tokenizer = tokenizer::Tokenizer::New(a.choice.Model());

  // 9. Skills.
  if (!a.swarmNode.DebugLog()) a.swarmNode.SetDebugLog(seams.swarmDebug);
  if (!base::TrimSpace(a.Roots().Root()).empty() && seams.skills) {
    DiscoveredSkills found = discoverSkills(a.Roots().Root(), *seams.skills);
    a.systemPrompt.SetSkills(std::move(found.skills), std::move(found.index));
  }

  // 10. Limits.
  if (a.settings.maxContextTokens == 0) {
    // Zero stands for a limit that no option has set; a value already given is kept.
    a.settings.maxContextTokens = static_cast<int64_t>(tokenizer::GetContextWindowSize(a.choice.Model()));
  }
  // Has to be settled before the tool families are built, because the result page is sized from
  // it: 25000 tokens give 100000 characters.
  if (a.executor.MaxResultTokens() == 0) a.executor.SetMaxResultTokens(25000);
  a.executor.ClearKeptResults();

  // 11. Debug capture folder.
  if (a.settings.debugMode) {
    std::optional<AppSession> session;
    // Without an app context the optional stays empty and a null session is passed on. The
    // optional lives in this block so that the pointer to its content is valid during the call.
    if (a.appContext) session.emplace(*a.appContext);
    a.settings.debugCaptureDir = agentfs::Join(
        {agentfs::PlanDirectoryWithContext(a.fs.get(), a.Roots().Root(), session ? &*session : nullptr), "inference-debug"});
  }

  // 12. HTTP transport: the caller's client is copied, never changed, and
  // the capture wrapper replaces (never stacks on) one already there.
  std::shared_ptr<http::transport::HTTPClient> base = a.httpClient;
  if (!base) {
    base = std::make_shared<http::transport::HTTPClient>();
    base->transport = telemetry::tracing::WrapTransport(http::transport::DefaultTransport());
  }
  // The copy shares the caller's transport object, but replacing the pointer in the copy leaves
  // the caller's client as it was. Other fields, such as the timeout, carry over.
  auto copy = std::make_shared<http::transport::HTTPClient>(*base);
  std::shared_ptr<http::transport::Transport> inner =
      copy->transport ? copy->transport : http::transport::DefaultTransport();
  if (seams.debugCapture.innerOf) {
    // A null answer keeps inner as it is. A client taken from another agent, capture over base, is
    // reduced to base here and then wrapped once more.
    if (auto unwrapped = seams.debugCapture.innerOf(inner)) inner = unwrapped;
  }
  if (seams.debugCapture.wrap) {
    // The capture folder is read here, so the step that sets it has to come first. Outside debug
    // mode that step is skipped.
    copy->transport = seams.debugCapture.wrap(
        inner, DebugRecorderSettings{a.fs, a.Roots().Root(), a.settings.debugCaptureDir, a.givenSecrets});
  }
  a.httpClient = copy;

  // 13. User agent.
  const std::string userAgent = base::TrimSpace(context::BuildUserAgent(a.settings.cliVersion));

  // 14. Inference clients.
  if (!a.settings.skipInference) {
    if (auto missing = a.models.BuildClients(userAgent)) {
      a.authError = std::move(missing);
      a.settings.skipInference = true;
    }
  }

  // 15. Tracker.
  a.fileState = filestate::NewTracker();

  // 16. Repository configuration.
  if (!a.repoConfig) {
    // There are two levels to check: the lookup may fail, or succeed and find nothing. Both leave
    // repoConfig null and construction goes on.
    auto resolved = repoconfig::Resolve(a.Roots().Root(), "nearest");
    if (resolved && resolved->has_value()) {
      a.repoConfig = std::make_shared<repoconfig::Config>(std::move(**resolved));
    }
  }

  // 17. Language-server manager.
  if (!a.languageServers.Manager() && seams.newLSPManager) {
    // A project root of "  /repo/top " gives "/repo/top". When it is blank, the agent's root is
    // used instead, untrimmed.
    std::string lspRoot = base::TrimSpace(a.Roots().ProjectRootAsSet());
    if (lspRoot.empty()) lspRoot = a.Roots().Root();
    a.languageServers.SetManager(seams.newLSPManager(lspRoot, a.repoConfig));
    if (const auto& manager = a.languageServers.Manager()) {
      // The agent holds the manager, so a strong pointer in the manager's callback would keep both
      // alive for good. Once the agent is gone the question gets no answer.
      std::weak_ptr<Agent> self = agent;
      manager->SetWorkspaceServerQuestion(
          [self](const base::Context& ctx, const lsp::WorkspaceServer& server) -> std::optional<bool> {
            auto agent = self.lock();
            if (!agent) return std::nullopt;
            return agent->Executor().AskWorkspaceServer(ctx, server);
          });
    }
  }

  // 18. Tool families.
  a.settings.browserBackend = browserToolBackend(a.cfg.get(), a.appContext);
  // Comes after the file system, tracker, limits, language-server manager and browser backend have
  // been set, so the families can be built from them.
  buildToolFamilies(a);

  // 19. Plan mode.
  if (seams.initPlanMode) initPlanMode(a);

  // 20-21. The active list; WithToolset replaces both lists.
  a.toolSets.ActivateDefaults(a.customTools);

  // 22. The user's disabled tools.
  std::vector<std::string> disabled;
  if (a.cfg && a.cfg->Properties && a.cfg->Properties->Agent.DisabledTools) {
    disabled = *a.cfg->Properties->Agent.DisabledTools;
  }
  a.toolSets.SetUserDisabledToolsFromConfig(std::move(disabled));

  // 23. Browser-use sub-agent tools.
  if (a.settings.browserBackend == "browseruse") a.Subagents().Enable(a.settings.inferenceMode);

  // The session title request. The slot belongs to the agent, so the raw
  // pointer never outlives it.
  a.titles.SetGenerator([raw = &a](const base::Context& ctx, const std::string& instructions,
                                   const std::string& prompt) {
    return raw->Side().GenerateSessionTitle(ctx, instructions, prompt);
  });

  // 24. MCP start, not awaited; the task holds the agent until it ends.
  if (a.mcpServers.Tool()) startMCP(agent);
  return agent;
}

void AgentConstruction::startMCP(const AgentPtr& agent) {
  // Copied out before the thread starts, so the task works on its own table. It stays empty
  // without a configuration.
  std::optional<config::MCPServerMap> servers;
  if (agent->cfg && agent->cfg->Properties) servers = agent->cfg->Properties->MCP.Servers;
  // Called before the thread exists, so a caller that waits right after construction finds the
  // start-up already under way.
  std::function<void()> done = agent->mcpServers.BeginStartup();
  const bool debug = agent->settings.debugMode;
  std::thread([agent = agent, servers = std::move(servers), debug, done = std::move(done)]() mutable {
    {
      // The hooks hold a second pointer to the agent. The inner scope drops it before the reset
      // below, so the task has let go completely when done() reports the end.
      AgentMCPHooks hooks(agent);
      runMCPStartup(base::Context::Background(), servers, hooks, debug);
    }
    // If the callers have already released the agent, it is destroyed here, on this thread.
    agent.reset();
    done();
  }).detach();
}

AgentPtr NewWithSeams(const Seams& seams, std::string root, std::shared_ptr<config::Config> cfg,
                      std::vector<Option> options) {
  return AgentConstruction::run(seams, std::move(root), std::move(cfg), std::move(options));
}

// Later options win, so the order sets the precedence: the two child defaults come first, where
// the caller can override them, and the forked context comes last, where it replaces a context
// given by the caller.
AgentPtr newChildAgentWithSeams(const Seams& seams, std::string root, std::shared_ptr<config::Config> cfg,
                                const context::AppContextPtr& parent, std::string_view subthreadName,
                                std::vector<Option> options) {
  std::vector<Option> all;
  all.reserve(options.size() + 2);
  all.push_back(WithSkipMCP(true));
  all.push_back(WithDuplicateTool(false));
  for (auto& option : options) all.push_back(std::move(option));
  // Without a fork, a context among the caller's options stays in force.
  if (auto child = context::ForkSubthread(parent, subthreadName)) all.push_back(WithAppContext(std::move(child)));
  return NewWithSeams(seams, std::move(root), std::move(cfg), std::move(all));
}

// A configured "browseruse" beats the Safari bridge, and the bridge beats any other configured
// value. With neither a bridge nor a configuration the result is "browser".
std::string browserToolBackend(const config::Config* cfg, const context::AppContextPtr& app) {
  if (cfg && cfg->BrowserToolBackend() == "browseruse") return "browseruse";
  if (context::SafariBridgeOf(app)) return "safari";
  if (cfg) return cfg->BrowserToolBackend();
  return "browser";
}

}  // namespace vorlan::agent
