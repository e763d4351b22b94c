// The sub-agent factory (subagent_factory.h).
#include "agent/subagent/subagent_factory.h"

#include "agent/agent.h"
#include "agent/subagent/agent_llm_observers.h"
#include "agent/window/checkpoint_naming.h"
#include "agent/subagent/subagent_runner.h"
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "checkpoint/manager.h"
#include "context/request_tags.h"
#include "tools/effects.h"
#include "tools/error_text.h"
#include "tools/subagent/manager.h"

namespace vorlan::agent {
namespace {

constexpr const char* kFactoryLog = "swarm.factory";
// Given to every child Agent through WithMaxTurns; the browser runner gets no such number in
// newBrowserRunner.
constexpr int64_t kChildMaxTurns = 1200;

// The four reading file tools of a file family; any other name is refused.
class readOnlyFileTools final : public tools::EffectsDeclaringTool, public tools::ContextAwareTool, public tools::ExternalAccessTool {
 public:
  explicit readOnlyFileTools(ToolPtr inner) : inner_(std::move(inner)) {}

  // Filters what is offered, while Exec checks the name again because a call may name a tool that
  // was not listed.
  std::vector<tools::ToolDefinition> Definitions() override {
    std::vector<tools::ToolDefinition> out;
    for (auto& d : inner_->Definitions()) {
      if (allowed(d.name)) out.push_back(std::move(d));
    }
    return out;
  }
  // Both halves count: a permitted name the wrapped family lacks is absent here too.
  bool Has(const std::string& name) override { return allowed(name) && inner_->Has(name); }
  std::optional<tools::ToolEffects> DeclaredEffects(const std::string& name) override {
    if (!Has(name)) return std::nullopt;
    return tools::EffectsOf(inner_.get(), name);
  }
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override {
    // Only the name is tested, so a permitted name the family lacks still goes to inner_, whose
    // answer is returned.
    if (!allowed(name)) return base::Fail("tool not allowed in read-only mode: {}", tools::QuoteArg(name));
    return inner_->Exec(name, std::move(args));
  }
  void SetContext(base::Context ctx) override {
    // The wrapper always has this interface but the wrapped family may not; then the cast gives
    // null and the context is dropped.
    if (auto* c = dynamic_cast<tools::ContextAwareTool*>(inner_.get())) c->SetContext(std::move(ctx));
  }
  void SetExternalAllowlist(std::vector<std::string> paths) override {
    if (auto* e = dynamic_cast<tools::ExternalAccessTool*>(inner_.get())) e->SetExternalAllowlist(std::move(paths));
  }

 private:
  // The one list behind Definitions, Has and Exec. The match is exact and case-sensitive, and a
  // reading tool added to the family stays refused until it is named here.
  static bool allowed(const std::string& name) {
    return name == "read_file" || name == "directory_tree" || name == "filename_search" || name == "grep";
  }
  const ToolPtr inner_;
};

// The family methods below return null for a family that is switched off or has no factory.
// Dropping the null here lets the builders list families without testing each one.
void addTool(std::vector<ToolPtr>& list, ToolPtr tool) {
  if (tool) list.push_back(std::move(tool));
}

std::string cdpEndpointOf(const Agent& parent, const context::AppContextPtr& app, const config::Config* cfg) {
  (void)parent;
  // The app context's URL wins over the configuration unless it is blank; a value of only spaces
  // trims to nothing and falls through to the config.
  if (app && !base::TrimSpace(app->BrowserCDPURL()).empty()) return base::TrimSpace(app->BrowserCDPURL());
  return base::TrimSpace(config::BrowserCDPURL(cfg));
}

}  // namespace

const std::vector<std::string>& SubplannerDisabledTools() {
  // Built once, on first use, and C++ makes that safe when several NewRunner calls arrive
  // together. The returned reference stays valid afterwards.
  static const std::vector<std::string> kNames = {"code_edit",     "edit",      "apply_patch", "apply_patch2",
                                                  "find_replace_in_file", "move_file", "delete_file"};
  return kNames;
}

// The member base shares its name with the namespace. Before :: the compiler looks only for
// namespaces and types, so base::TrimSpace still means the namespace inside the methods, while
// base.lock() means the member.
SubagentFactory::SubagentFactory(std::weak_ptr<Agent> parent) : base(std::move(parent)) {}

// ---- toolsets ----

struct SubagentFactoryFamilies {
  // Both references point into the parent, so an instance may not outlive the locked parent
  // pointer. Each builder declares that pointer first, and it is therefore released last.
  const Agent& a;
  const ToolFactories& f;
  // One tracker per toolset: files() and codeTool() pass on the same one, so both tools of a child
  // work with the same file state, and each build starts with a new one.
  std::shared_ptr<filestate::Tracker> tracker = filestate::NewTracker();

  std::string shell() const { return base::TrimSpace(context::Shell(a.appContext)); }
  ToolPtr files() const {
    return f.filesystem ? f.filesystem(FileToolsArgs{a.Roots().Root(), a.settings.dryRun, tracker, a.fs}) : nullptr;
  }
  ToolPtr readOnlyFiles() const {
    // Wraps only a real family, since readOnlyFileTools uses inner_ without a null test.
    ToolPtr inner = files();
    return inner ? std::make_shared<readOnlyFileTools>(std::move(inner)) : nullptr;
  }
  ToolPtr shellTools() const {
    // The parent's switch decides here. NewRunner gives the child WithDisableTerminal(false)
    // regardless, so leaving the tools out of the toolset is what carries the parent's choice
    // over.
    if (a.settings.disableTerminal || !f.terminal) return nullptr;
    // The background context is not tied to the request that builds the toolset, so the end of
    // that request does not cancel the terminal tools through it.
    return f.terminal(TerminalToolsArgs{a.Roots().Root(), shell(), base::Context::Background(), a.terminalClock});
  }
  ToolPtr tmuxTools() const {
    if (a.settings.disableTerminal || !a.settings.enableTmuxInteractiveTerminal || !f.interactiveTerminal)
      return nullptr;
    return f.interactiveTerminal(InteractiveTerminalToolsArgs{a.Roots().Root(), shell()});
  }
  ToolPtr codeTool() const {
    // The model named here is the parent's; NewRunner sets the child's afterwards if the tool is a
    // ModelAwareTool.
    return f.code2 ? f.code2(Code2ToolsArgs{a.Roots().Root(), a.fs, {tracker}, a.Choice().Model()}) : nullptr;
  }
  ToolPtr memoryTools() const { return f.memory ? f.memory(MemoryToolsArgs{a.Roots().Root(), a.appContext}) : nullptr; }
  ToolPtr todoTools() const { return f.todo ? f.todo() : nullptr; }
  bool hasHTTP() const { return a.appContext && a.appContext->HTTPClient(); }
  ToolPtr webTools() const { return hasHTTP() && f.web ? f.web(AppToolsArgs{a.appContext}) : nullptr; }
  ToolPtr computerUse() const {
    return f.computerUse ? f.computerUse(ComputerUseToolsArgs{a.appContext, nullptr}) : nullptr;
  }
  // A "safari" backend without a safari factory gives no browser tools rather than falling back to
  // the general family. Any name other than the two tested goes to that general family with the
  // CDP endpoint.
  ToolPtr browserTools() const {
    const std::string backend = browserToolBackend(a.cfg.get(), a.appContext);
    if (backend == "browseruse") return nullptr;
    if (backend == "safari") return f.safari ? f.safari(AppToolsArgs{a.appContext}) : nullptr;
    if (!f.browser) return nullptr;
    return f.browser(BrowserToolsArgs{cdpEndpointOf(a, a.appContext, a.cfg.get()), a.appContext});
  }
};

SubagentFactory::Toolset SubagentFactory::buildReviewToolset() const {
  Toolset out;
  auto parent = base.lock();
  // A parent that is gone yields an empty toolset, not an error; NewRunner holds the parent
  // locked, so its own calls do not meet this case.
  if (!parent) return out;
  SubagentFactoryFamilies fam{*parent, parent->seams->tools};
  addTool(out.tools, fam.readOnlyFiles());
  return out;
}

SubagentFactory::Toolset SubagentFactory::buildQAToolset() const {
  Toolset out;
  auto parent = base.lock();
  if (!parent) return out;
  SubagentFactoryFamilies fam{*parent, parent->seams->tools};
  // Read-only covers the file family alone: the child still gets the shell and tmux families when
  // the parent's settings allow them.
  addTool(out.tools, fam.readOnlyFiles());
  addTool(out.tools, fam.shellTools());
  addTool(out.tools, fam.tmuxTools());
  addTool(out.tools, fam.webTools());
  addTool(out.tools, fam.computerUse());
  addTool(out.tools, fam.browserTools());
  if (parent->seams->subagents.qaFindings) {
    // The same object goes into the list for the model to call and into qaTool for NewRunner to
    // give to the runner. Two separate objects would leave the runner reading findings that the
    // model never wrote to.
    out.qaTool = parent->seams->subagents.qaFindings();
    addTool(out.tools, out.qaTool);
  }
  return out;
}

SubagentFactory::Toolset SubagentFactory::buildSwarmToolset(bool readOnly) const {
  Toolset out;
  auto parent = base.lock();
  if (!parent) return out;
  SubagentFactoryFamilies fam{*parent, parent->seams->tools};
  addTool(out.tools, readOnly ? fam.readOnlyFiles() : fam.files());
  addTool(out.tools, fam.shellTools());
  addTool(out.tools, fam.tmuxTools());
  if (!readOnly) {
    // May be null, in which case addTool skips it and NewRunner leaves the child's code tool
    // unset.
    out.codeTool = fam.codeTool();
    addTool(out.tools, out.codeTool);
  }
  if (!readOnly && !parent->settings.trainingMode) addTool(out.tools, fam.memoryTools());
  addTool(out.tools, fam.todoTools());
  addTool(out.tools, fam.webTools());
  addTool(out.tools, fam.computerUse());
  addTool(out.tools, fam.browserTools());
  return out;
}

SubagentFactory::Toolset SubagentFactory::buildToolset(const std::string& type, bool readOnly) const {
  // Review and QA are settled before the inference mode is looked at, so they get the same
  // families in and out of swarm mode, whatever readOnly says.
  if (type == "review") return buildReviewToolset();
  if (type == tools::subagent::kTypeQA) return buildQAToolset();
  auto parent = base.lock();
  if (!parent) return {};
  // In swarm mode every remaining type shares one toolset, a web child included; the web-only set
  // below is for the other modes.
  if (base::TrimSpace(parent->settings.inferenceMode) == "swarm") return buildSwarmToolset(readOnly);
  SubagentFactoryFamilies fam{*parent, parent->seams->tools};
  Toolset out;
  if (type == tools::subagent::kTypeWeb) {
    addTool(out.tools, fam.webTools());
    return out;
  }
  // Outside swarm mode the readOnly flag has no effect: a general child asked for with readOnly
  // false still gets only the four reading tools.
  addTool(out.tools, fam.readOnlyFiles());
  return out;
}

// ---- the browser runner and its client ----

std::shared_ptr<const subagentrun::ModelClientOptions> SubagentFactory::browserOpenAIClient(
    const context::AppContextPtr& app) const {
  auto parent = base.lock();
  if (!parent) return nullptr;
  auto out = std::make_shared<subagentrun::ModelClientOptions>();
  out->apiKey = config::InferenceAPIKey(parent->cfg.get());
  out->baseURL = base::TrimSpace(parent->settings.baseURL);
  // Trims the value and leaves the header out when nothing remains, so a missing user or team id
  // sends no empty header.
  auto header = [&](const char* name, const std::string& value) {
    const std::string v = base::TrimSpace(value);
    if (!v.empty()) out->headers.emplace_back(name, v);
  };
  header("User-Agent", context::BuildUserAgent(parent->settings.cliVersion));
  if (app) {
    // One session id goes out under three header names; a blank id drops all three.
    const std::string session = base::TrimSpace(app->SessionID());
    header("X-Session-Id", session);
    header("x-session-affinity", session);
    header("vorlan-session-id", session);
    header("Vorlan-Subagent-Id", app->SubagentID());
    header("X-User-Id", app->CurrentUser().ID);
    header("Vorlan-Team-Id", app->CurrentUser().TeamID);
    // Bypasses the helper above, so this header is present whenever there is an app context, even
    // if the normalized origin were blank.
    out->headers.emplace_back("Vorlan-Origin", context::NormalizeOrigin(app->Origin()));
  }
  out->httpClient = parent->httpClient;
  return out;
}

tools::subagent::RunnerPtr SubagentFactory::newBrowserRunner(Agent& parent, const std::string& type) const {
  subagentrun::BrowserRunnerOptions o;
  // The fork gives the browser run a context of its own. It has to be made before the client
  // below, which reads its session and sub-agent headers from o.app and not from the parent's
  // context.
  o.app = context::ForkSubthread(parent.appContext, "subagent_" + type);
  o.cdpURL = cdpEndpointOf(parent, parent.appContext, parent.cfg.get());
  o.model = parent.appContext ? base::TrimSpace(parent.appContext->BrowserAgentModel()) : std::string();
  // Covers both a missing app context and a model name that is blank after trimming.
  if (o.model.empty()) o.model = subagentrun::kDefaultBrowserModel;
  parent.Node().Debugf(kFactoryLog, 1, "browser_runner model={}", o.model);
  o.client = browserOpenAIClient(o.app);
  o.baseURL = parent.settings.baseURL;
  o.browserUse = parent.seams->subagents.browserUse;
  o.agentHome = agentfs::VorlanHome();
  return std::make_shared<subagentrun::BrowserAgentRunner>(std::move(o));
}

// ---- child agents ----

base::Result<tools::subagent::RunnerPtr> SubagentFactory::NewRunner(
    const base::Context&, const std::string&, const std::string& type, bool readOnly,
    const std::vector<tools::subagent::ImageContent>&) {
  // The strong pointer keeps the parent alive until the runner is built, which the references
  // taken from it below rely on.
  AgentPtr parent = base.lock();
  if (!parent) return base::Fail("parent agent is gone");
  Agent& p = *parent;
  p.Node().Debugf(kFactoryLog, 1, "new_runner type={} readonly={} model={} mode={}", type, readOnly, p.Choice().Model(),
                  p.settings.inferenceMode);
  // Leaves before any child Agent exists, so toolsets, roles, per-role overrides and checkpoints
  // do not apply to this type.
  if (type == tools::subagent::kTypeBrowser) return newBrowserRunner(p, type);

  // 1-2. Toolset and model.
  Toolset toolset = buildToolset(type, readOnly);
  // The sub-agent model, when set, replaces the parent's own. With parent model A and sub-agent
  // model B the child starts on B, and applyRoleOverrides later leaves that choice alone.
  std::string model = p.Choice().Model();
  if (!p.Choice().SubagentModel().empty()) {
    p.Node().Debugf(kFactoryLog, 1, "subagent_model_override model={} (parent={})", p.Choice().SubagentModel(),
                    p.Choice().Model());
    model = p.Choice().SubagentModel();
  }

  // 3. The child's options, in order.
  std::vector<Option> opts = {WithModel(model),
                              WithBaseURL(p.settings.baseURL),
                              WithFilesystem(p.fs),
                              WithInteractiveMode(false),
                              WithDisableTerminal(false),
                              WithEnableTmuxInteractiveTerminal(p.settings.enableTmuxInteractiveTerminal),
                              WithMaxTurns(kChildMaxTurns),
                              WithToolset(toolset.tools),
                              WithAutoAccept(p.Executor().AutoAccept()),
                              WithNativeToolSearch(p.Tools().NativeToolSearchEnabled()),
                              WithResilientMode(p.settings.resilientMode),
                              WithGivenSecrets(p.givenSecrets)};
  // Handed on as a setting too, so that the choice also reaches sub-agents the child itself
  // starts.
  if (!p.Choice().SubagentModel().empty()) opts.push_back(WithSubagentModel(p.Choice().SubagentModel()));
  if (p.settings.trainingMode) opts.push_back(WithTrainingMode(true));
  if (auto [text, source] = p.Prompt().ExtraContext(); !text.empty()) opts.push_back(WithExtraContext(text, source));
  // The child skips its own MCP set-up because it is given the parent's tool further down.
  if (p.MCP().Tool()) opts.push_back(WithSkipMCP(true));
  if (p.LSP().Manager()) opts.push_back(WithSharedLSPManager(p.LSP().Manager()));

  // 4. The child.
  AgentPtr child =
      newChildAgentWithSeams(*p.seams, p.Roots().Root(), p.cfg, p.appContext, "subagent_" + type, std::move(opts));
  Agent& c = *child;

  // 5. Its code tool, on the child's model.
  if (toolset.codeTool) {
    c.code2Tool = toolset.codeTool;
    // The tool was built with the parent's model, which may differ from the child's when a
    // sub-agent model is set.
    if (auto* m = dynamic_cast<tools::ModelAwareTool*>(toolset.codeTool.get())) m->SetModelID(c.Choice().Model());
  }
  // 6-7. Tool search, and the parent's MCP tool shared, not copied.
  if (p.Tools().NativeToolSearchEnabled() && c.Tools().ToolSearchTool()) c.Tools().AddTools({c.Tools().ToolSearchTool()});
  if (std::shared_ptr<mcp::Tool> shared = p.MCP().Tool()) {
    c.MCP().SetTool(shared);
    c.Tools().AddTools({shared});
  }
  // 8-9. Confirmation, mode, submitter and the tool hook.
  c.Executor().SetRequireConfirmation(c.Executor().AutoAccept() ? false : p.Executor().RequiresConfirmation());
  c.SetInferenceMode(p.settings.inferenceMode);
  // determineSwarmRole looks for this value when the swarm engine cannot place a node, and then
  // answers "worker" for the sub-agents of this child.
  c.SetSubmitter("agent");
  if (auto hook = p.Executor().BeforeToolExec()) c.Executor().SetBeforeToolExec(std::move(hook));

  // 10-11. The runner, and a QA child's findings tool.
  auto runner = std::make_shared<subagentRunner>(child, swarmEngine);
  if (type == tools::subagent::kTypeQA) {
    // Null if there was no findings factory or its tool is not a FindingsSource; the runner's
    // GetQAFindings then reports no findings.
    runner->qaTool = std::dynamic_pointer_cast<subagentrun::FindingsSource>(toolset.qaTool);
  }

  // 12-13. Promotion and roles.
  if (type == tools::subagent::kTypeSubplanner) {
    p.Node().Debugf(kFactoryLog, 1, "role=subplanner explicit type={}", type);
    // An explicit subplanner needs no role decision, so promote registers the task owner's
    // observers itself.
    promote(c, *runner, true);
  } else if (type == tools::subagent::kTypeGeneral && swarmEngine && p.settings.inferenceMode == "swarm") {
    const std::string role = determineSwarmRole();
    p.Node().Debugf(kFactoryLog, 1, "role_decision type={} role={} submitter={}", type, role, p.settings.submitter);
    // Passing false leaves the observers to the next line, which serves both roles; true would
    // register them twice for a task owner.
    if (role == "task_owner") promote(c, *runner, false);
    RegisterRoleObservers(c, role);
  }

  // 14. Per-role overrides.
  applyRoleOverrides(p, c, type, *runner);

  // 15. A subplanner reports what its descendants edited.
  if (runner->systemPromptOverride == "subplanner") {
    if (auto manager = c.Subagents().Manager()) {
      // A weak pointer keeps the callback from prolonging the manager's life; once the manager is
      // gone the list is simply empty.
      std::weak_ptr<tools::subagent::SubagentManager> weak = manager;
      c.Checkpoints().SetEditedFilesFunc([weak]() -> std::vector<std::string> {
        auto m = weak.lock();
        return m ? m->AggregateEditedFiles() : std::vector<std::string>{};
      });
    }
  }

  // 16. Persistence and checkpoints.
  setUpPersistence(c, runner);

  p.Node().Debugf(kFactoryLog, 1, "runner_ready type={} prompt_override={}", type, runner->systemPromptOverride);
  return tools::subagent::RunnerPtr(runner);
}

void SubagentFactory::promote(Agent& child, subagentRunner& runner, bool observersFirst) const {
  // Doubles as the mark of a promoted child: applyRoleOverrides, the edited-files step of
  // NewRunner and the runner's Run all compare it, so promotion has to come before them.
  runner.systemPromptOverride = "subplanner";
  // Comes before the manager and factory are fetched, as the steps below work on the child's own
  // sub-agent support.
  child.Subagents().Enable("swarm-subplanner");
  auto manager = child.Subagents().Manager();
  if (swarmEngine) {
    if (manager) manager->SetPeerContextProvider(swarmEngine->PeerContextFor(swarmEngine->RootNodeID()));
    if (auto f = child.Subagents().Factory()) {
      // Without an engine the child's factory would answer "worker" from determineSwarmRole and
      // skip the role step for general sub-agents, so nested planning depends on this hand-over.
      f->SetSwarmEngine(swarmEngine);
      f->SetSwarmQAEnabled(qaEnabled);
    }
  }
  // Separate from the engine test above: QA dispatch needs the flag, a manager and a dispatcher
  // factory, but no swarm engine.
  if (qaEnabled && manager && child.seams->subagents.qaDispatcher) {
    child.Node().SetQADispatcher(child.seams->subagents.qaDispatcher(manager, child.Events().Bus()));
  }
  if (observersFirst) RegisterRoleObservers(child, "task_owner");
  // The toolset was fixed when the child was built, so the editing tools are barred by name
  // instead of being taken out.
  child.Tools().SetDisabledTools(SubplannerDisabledTools());
  // Otherwise the caller registers the role's observers after this.
}

void SubagentFactory::applyRoleOverrides(Agent& parent, Agent& child, const std::string& type,
                                         const subagentRunner& runner) const {
  const SwarmModelConfig* cfg = parent.Choice().SwarmModelConfig().get();
  // Also guards the uses of cfg below, and a child of a parent without role settings is left
  // exactly as built.
  if (SwarmModelConfig::IsEmpty(cfg)) return;
  // A general child that was promoted as task owner counts as a subplanner too, although its type
  // says otherwise.
  const bool subplanner = type == tools::subagent::kTypeSubplanner || runner.systemPromptOverride == "subplanner";
  const std::string role = subplanner ? "subplanner" : "worker";
  // An explicit sub-agent model outranks the role's model. With parent model A and a worker model
  // B, a worker moves to B only if no sub-agent model is set; a result equal to A changes nothing.
  if (parent.Choice().SubagentModel().empty()) {
    const std::string m = SwarmModelConfig::ModelForRole(cfg, role, parent.Choice().Model());
    if (m != parent.Choice().Model()) {
      child.Choice().SetModel(m);
      parent.Node().Debugf(kFactoryLog, 1, "model_override role={} model={} (default={})", role, m,
                           parent.Choice().Model());
    }
  }
  // Reasoning effort is decided apart from the model, so it applies even when a sub-agent model
  // blocked the override above.
  const std::optional<SwarmRoleModelOverride>& o = subplanner ? cfg->Subplanner : cfg->Worker;
  if (o && !o->ReasoningEffort.empty()) {
    child.Choice().SetReasoningEffortOverride(context::ReasoningEffort(o->ReasoningEffort));
    parent.Node().Debugf(kFactoryLog, 1, "reasoning_override role={} effort={}", role, o->ReasoningEffort);
  }
  // Passed down so that the child's own factory can apply the same role settings to the next
  // level.
  child.Choice().SetSwarmModelConfig(parent.Choice().SwarmModelConfig());
}

void SubagentFactory::setUpPersistence(Agent& child, const std::shared_ptr<subagentRunner>& runner) const {
  std::string folder;
  if (persistFn) {
    // The close function goes to the runner before the early returns below, so it is still called
    // when no checkpoints are set up.
    auto [dir, close] = persistFn(child.Events().Bus());
    folder = std::move(dir);
    runner->SetPersistClose(std::move(close));
  }
  // Checkpoints need both a folder from persistFn and a git repository around the child's root;
  // lacking either, the child runs without them.
  if (folder.empty() || !checkpoint::discoverGitRoot(child.Roots().Root())) return;
  if (!config::AgentCommitsEnabled(child.cfg.get())) return;
  // The child reads the workspace at its run's first call that may change
  // files.
  checkpoint::ManagerOptions options;
  options.baselineBeforeFirstChange = true;
  auto manager = checkpoint::Manager::New(child.Roots().Root(), "subagent-" + child.Roots().Root(), folder,
                                          "Vorlan Subagent", std::move(options));
  auto adapter = std::make_shared<checkpoint::Adapter>(manager);
  // shared_from_this requires that a shared pointer already owns the child, which NewRunner's
  // AgentPtr ensures.
  adapter->SetCommitNameFunc(BuildCommitNamer(child.shared_from_this()));
  // The runner's Run casts this store back to checkpoint::Adapter to wait for the commit title to
  // settle, so another store type here would skip that wait.
  child.Checkpoints().SetStore(adapter);
  runner->activity.SetRecorder(adapter);
  // The runner owns the child, and the child's checkpoints hold this callback. A strong pointer
  // would close that circle, and the runner's destructor would never run.
  std::weak_ptr<subagentRunner> weak = runner;
  child.Checkpoints().SetEditedFilesFunc([weak]() -> std::vector<std::string> {
    auto r = weak.lock();
    return r ? r->GetFilesEdited() : std::vector<std::string>{};
  });
}

std::string SubagentFactory::determineSwarmRole() const {
  // Without an engine or a parent the answer is the role that brings no promotion.
  if (!swarmEngine) return "worker";
  auto parent = base.lock();
  if (!parent) return "worker";
  // The node asked about is the parent's, not the new child's, so the role follows from where the
  // requesting agent stands.
  const std::string nodeID = parent->Node().RawID();
  if (!nodeID.empty()) {
    // Depth 2 gives "worker" and depth 0, the root, gives "task_owner". A negative depth, such as
    // -1, matches neither test and falls through to the submitter, as an empty node id does.
    const int64_t depth = swarmEngine->NodeDepth(nodeID);
    if (depth > 0) return "worker";
    if (depth == 0) return "task_owner";
  }
  if (parent->settings.submitter == "agent") return "worker";
  return "task_owner";
}

}  // namespace vorlan::agent
