// The table every agent is built from unless a caller brings its own (New): the
// real tool families, the language-server manager, plan mode, the
// observers, skills from disk, the swarm debug log, the sub-agent tools and
// the debug-capture transport. Its trajectory recorder writes the first
// snapshot only: the full recorder (package trajectory) sits above the
// engine, and the desktop and the scripted runs put it into their copy of
// the table.
#include "agent/defaults/defaults.h"

#include "agent/agent.h"
#include "agent/defaults/agent_qa_dispatch.h"
#include "agent/external/claudemax_turn.h"
#include "agent/subagent/subagent_factory.h"
#include "agentfs/agentfs.h"
#include "computeruse/tool.h"
#include "agent/agent_file_families.h"
#include "agent/model/debug_capture.h"
#include "agent/agent_memory.h"
#include "agent/defaults/agent_tips.h"
#include "agent/watched_agent.h"
#include "agent/agent_terminal.h"
#include "observers/guards.h"
#include "observers/observers.h"
#include "observers/tip_observer.h"
#include "agent/model/responses_client.h"
#include "lsp/manager.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/browser/browser.h"
#include "tools/browseruse/browseruse.h"
#include "tools/filesystem/filesystem.h"
#include "tools/artifact/artifact.h"
#include "tools/clihelp/clihelp.h"
#include "tools/image/image.h"
#include "tools/instantsitedeploy/instantsitedeploy.h"
#include "tools/lsp/lsp.h"
#include "tools/duplicate/duplicate.h"
#include "tools/interactive_terminal/interactive_terminal.h"
#include "tools/memory/memory.h"
#include "tools/pdfcreate/pdfcreate.h"
#include "tools/multistep/multistep.h"
#include "tools/notebook/notebook.h"
#include "tools/readtoolresult/readtoolresult.h"
#include "tools/requestsecrets/requestsecrets.h"
#include "tools/todo/todo.h"
#include "tools/safari/safari.h"
#include "tools/toolfolders/toolfolders.h"
#include "tools/toolsearch/toolsearch.h"
#include "tools/visualizer/visualizer.h"
#include "tools/vximagebuild/vximagebuild.h"
#include "tools/vximagevalidate/vximagevalidate.h"
#include "tools/web/web.h"
#include "tools/subagent/subagent_tool.h"
#include "subagentrun/browser_runner.h"

namespace vorlan::agent {
namespace {

// The families' view of the engine's definitions: function and custom tools
// as the tool contract has them. The other kinds are the engine's own request
// entries and never come from a family, so nothing callable is lost.
std::function<std::vector<tools::ToolDefinition>()> familyDefinitions(
    std::function<std::vector<ToolDefinition>()> defs) {
  // The source is kept and asked again at each call, so a family sees the definitions as they are
  // then, not as they were when it was built.
  return [defs = std::move(defs)]() {
    std::vector<tools::ToolDefinition> out;
    // An unset source reads as an empty catalogue; calling an empty std::function would throw.
    if (!defs) return out;
    for (const ToolDefinition& def : defs()) {
      // A function tool already fits the contract's type and is copied whole. A custom tool is a
      // separate type, so its fields are carried over one by one under type "custom"; a field
      // added to CustomTool must be added here too to reach the families.
      if (const auto* f = def.As<FunctionTool>()) {
        out.push_back(*f);
      } else if (const auto* c = def.As<CustomTool>()) {
        tools::ToolDefinition t;
        t.type = "custom";
        t.name = c->name;
        t.description = c->description;
        t.format = c->format;
        t.defer_loading = c->defer_loading;
        out.push_back(std::move(t));
      }
    }
    return out;
  };
}

}  // namespace

// Fills the table with functions and builds no tool itself. The lambdas capture nothing, so what a
// tool depends on comes in with its arguments, and one table can serve many agents.
ToolFactories DefaultToolFactories() {
  ToolFactories t;
  t.filesystem = [](const FileToolsArgs& a) -> ToolPtr {
    return std::make_shared<FileToolsFamily>(tools::filesystem::New(a.root, a.dryRun, a.tracker, a.fs));
  };
  t.lsp = [](const LSPToolsArgs& a) -> ToolPtr { return tools::lsp::New(a.manager, a.root); };
  // The duplicate-code detector: its engine indexes the project in the
  // background from here on.
  t.duplicate = [](const DuplicateToolsArgs& a) -> ToolPtr {
    tools::duplicate::ToolConfig c;
    c.root = a.root;
    c.sessionRoot = a.sessionRoot;
    c.debounceWait = a.debounceWait;
    // A new holder for each tool, so two agents do not share an index through this factory.
    c.engine = tools::duplicate::NewEngineHolder();
    auto tool = tools::duplicate::New(std::move(c));
    // The detector passes a string to its callback, but the agent's takes none, so it is dropped
    // here. The agent's callback is copied into the lambda because the arguments do not outlive
    // this call, and it may be unset.
    tool->SetDisableCallback([disable = a.disableCallback](const std::string&) {
      if (disable) disable();
    });
    tool->SetEditedFilesProvider(a.editedFilesProvider);
    // Started last, once the callback and the edited-files provider are in place, so background
    // work cannot run ahead of them.
    tool->StartBackgroundIndexing();
    return tool;
  };
  t.vximagebuild = [](const CloudToolsArgs& a) -> ToolPtr { return tools::vximagebuild::New(a.appContext); };
  t.vximagevalidate = [](const CloudToolsArgs& a) -> ToolPtr { return tools::vximagevalidate::New(a.appContext); };
  t.instantsitedeploy = [](const CloudToolsArgs& a) -> ToolPtr {
    return tools::instantsitedeploy::New(a.appContext);
  };
  t.terminal = [](const TerminalToolsArgs& a) -> ToolPtr {
    // The caller's clock goes in through the options, which lets a caller control the time the
    // terminal sees.
    tools::terminal::Options options;
    options.clock = a.clock;
    auto tool = tools::terminal::New(a.root, std::move(options));
    // An empty name is not passed on, so the tool keeps the shell it chooses by itself; the
    // interactive terminal follows the same rule.
    if (!a.preferredShell.empty()) tool->SetPreferredShell(a.preferredShell);
    // Shell and context are set on the concrete tool before it is moved into the family, since the
    // local pointer is empty afterwards.
    tool->SetContext(a.ctx);
    return std::make_shared<TerminalFamily>(std::move(tool));
  };
  t.interactiveTerminal = [](const InteractiveTerminalToolsArgs& a) -> ToolPtr {
    auto tool = tools::interactive_terminal::New(a.root);
    if (!a.preferredShell.empty()) tool->SetPreferredShell(a.preferredShell);
    return tool;
  };
  t.code2 = [](const Code2ToolsArgs& a) -> ToolPtr {
    // The edit tool takes a single tracker, so only the first of the list is used, and null when
    // the list is empty.
    auto tool = tools::code2::New(a.root, a.fs, a.trackers.empty() ? nullptr : a.trackers.front());
    tool->SetModel(a.modelID);
    return std::make_shared<CodeEditFamily>(std::move(tool));
  };
  t.memory = [](const MemoryToolsArgs& a) -> ToolPtr { return tools::memory::New(a.root, a.appContext); };
  t.todo = []() -> ToolPtr { return tools::todo::New(); };
  t.readToolResult = [](const ReadToolResultArgs& a) -> ToolPtr {
    // Copied out of the arguments because the reader calls it long after this factory has
    // returned.
    auto getPage = a.getPage;
    return tools::readtoolresult::New(
        [getPage](const std::string& callID, int64_t offset, int64_t limit) {
          // Turns the engine's page into the tool's own page type, field by field. Without a page
          // source the tool gets a default page instead of a call on an empty function.
          ToolResultPage page = getPage ? getPage(callID, offset, limit) : ToolResultPage{};
          return tools::readtoolresult::Page{std::move(page.text), page.total, page.found};
        },
        a.maxChars);
  };
  t.image = [](const ImageToolsArgs& a) -> ToolPtr {
    // The tool holds the provider rather than a client, so a client replaced later is the one it
    // gets when it asks. It gets null when there is no provider.
    auto provider = a.clientProvider;
    return tools::image::New([provider]() -> std::shared_ptr<const responses::Client> {
      return provider ? provider() : nullptr;
    }, a.root, a.fs, a.appContext);
  };
  t.notebook = [](const WorkspaceToolsArgs& a) -> ToolPtr {
    // Without a file system from the caller, the notebook works on the real disk rooted at the
    // workspace. The other factories here pass theirs on as given, null included.
    return tools::notebook::New(a.root, a.fs ? a.fs : agentfs::NewOSWithRoot(a.root));
  };
  t.pdf = [](const WorkspaceToolsArgs& a) -> ToolPtr {
    return tools::pdfcreate::New(a.root, a.fs, a.appContext, a.fileState);
  };
  t.cliHelp = []() -> ToolPtr { return tools::clihelp::New(); };
  t.visualizer = []() -> ToolPtr { return tools::visualizer::New(); };
  // The pages go to the session folder, never into the workspace.
  t.artifact = [](const AppToolsArgs& a) -> ToolPtr { return tools::artifact::New(a.appContext); };
  t.requestSecrets = []() -> ToolPtr { return tools::requestsecrets::New(); };
  t.multistep = [](const MultistepToolsArgs& a) -> ToolPtr {
    // The steps see the engine's tools through the same adapter as tool search, so entries that
    // are neither function nor custom tools are not offered to them.
    return tools::multistep::New(familyDefinitions(a.listDefs), a.exec, a.fs, a.root, a.appContext, a.modelID);
  };
  t.web = [](const AppToolsArgs& a) -> ToolPtr { return tools::web::New(a.appContext); };
  // Captures go under the agent home (captures, screenshots), never into
  // the workspace.
  t.computerUse = [](const ComputerUseToolsArgs& a) -> ToolPtr {
    std::vector<computeruse::Option> options;
    // The option is added only for a real function, so without one the computer-use tool keeps its
    // own behaviour on a missing permission.
    if (a.permissionRetry) options.push_back(computeruse::WithPermissionRetryFunc(a.permissionRetry));
    return computeruse::New(a.appContext, std::move(options));
  };
  t.safari = [](const AppToolsArgs& a) -> ToolPtr { return tools::safari::New(a.appContext); };
  t.browser = [](const BrowserToolsArgs& a) -> ToolPtr { return tools::browser::New(a.cdpURL, a.root); };
  t.mcp = []() { return mcp::NewTool(); };
  t.toolSearch = [](const ToolSearchArgs& a) -> ToolPtr { return tools::toolsearch::New(familyDefinitions(a.catalog)); };
  t.toolFolders = [](const ToolFoldersArgs& a) -> ToolPtr { return tools::toolfolders::New(a.setExpandedGroup); };
  return t;
}

namespace {

// Built once for DefaultSeams. Members held by shared pointer, such as the skills and the
// trajectory factory, are made here, so copies of the table share those same objects until a
// caller replaces them.
Seams makeDefaultSeams() {
  using observers::Trigger;
  Seams s;
  s.tools = DefaultToolFactories();
  s.newLSPManager = [](std::string root, lsp::RepoConfigPtr cfg) -> std::shared_ptr<lsp::Manager> {
    // A rename's edit obeys the file tools' workspace policy.
    lsp::ManagerOptions options;
    options.workspaceCheck = [](const std::string& root, const std::string& path) {
      // An empty root would give the policy nothing to hold a path against, so every path is
      // refused.
      if (root.empty()) return false;
      auto fs = base::NewOsFs();
      // Only whether the path resolves matters, not what it resolves to. The allowlist is empty,
      // so this check grants no extra places outside the root.
      return pathpolicy::ResolvePathWithAllowlist(*fs, root, path, {}).has_value();
    };
    return lsp::ServerManager::Create(std::move(root), std::move(cfg), std::move(options));
  };
  s.initPlanMode = [](const planmode::Args& args) { return planmode::Build(args); };
  // The observers get a view made from the agent by one of the Watch functions rather than the
  // agent itself. Each factory call makes a new observer with its own view, so agents do not share
  // observer state through this table.
  s.observers.memory = [](Agent& a) { return std::make_shared<observers::MemoryObserver>(WatchAgentMemory(a)); };
  s.observers.memoryRecall = [](Agent& a) {
    return std::make_shared<observers::MemoryRecallObserver>(WatchAgentMemory(a));
  };
  s.observers.tip = [](Agent& a) { return std::make_shared<observers::TipObserver>(WatchAgentTips(a)); };
  s.observers.todoCompletion = [](Agent& a) {
    return std::make_shared<observers::TodoCompletionObserver>(WatchAgent(a));
  };
  s.observers.planContinuation = [](Agent& a) {
    return std::make_shared<observers::PlanContinuationObserver>(WatchAgent(a));
  };
  s.observers.prematureStop = [](Agent& a) {
    return std::make_shared<observers::PrematureStopObserver>(WatchAgent(a));
  };
  s.skills = std::make_shared<DiskSkills>();
  s.swarmDebug = std::make_shared<SwarmDebugToFile>();
  s.trajectory = std::make_shared<SnapshotTrajectoryRecorderFactory>();
  s.debugCapture.wrap = [](std::shared_ptr<http::transport::Transport> inner, const DebugRecorderSettings& settings)
      -> std::shared_ptr<http::transport::Transport> {
    // Each wrapped transport gets its own recorder. Redaction is set before the recorder is handed
    // over, so no exchange is recorded under a different setting.
    auto recorder = std::make_shared<debugResponsesRecorder>(settings.fs, settings.root, settings.captureDir);
    recorder->setRedaction(settings.redact);
    return std::make_shared<debugResponsesRoundTripper>(std::move(inner), std::move(recorder));
  };
  s.debugCapture.innerOf =
      [](const std::shared_ptr<http::transport::Transport>& t) -> std::shared_ptr<http::transport::Transport> {
    // The way back from wrap: gives the transport underneath, or null when this one is not a
    // capture wrapper. A null transport also gives null, as the cast of a null pointer does. Only
    // one layer is taken off.
    auto* capture = dynamic_cast<debugResponsesRoundTripper*>(t.get());
    return capture ? capture->base() : nullptr;
  };
  s.subagents.tools = [](const SubagentSeam::ManagerPtr& manager, const std::string& mode) -> ToolPtr {
    return tools::subagent::New(manager, mode);
  };
  s.subagents.browserDelegation = [](const context::AppContextPtr&, const SubagentSeam::ManagerPtr& manager,
                                     std::function<std::string()>) -> ToolPtr {
    // Browser work is delegated through the sub-agent manager alone, so the context and the string
    // source offered by the seam are left unnamed.
    return tools::browseruse::New(tools::browseruse::ManagerOf(manager));
  };
  s.subagents.qaDispatcher = [](const SubagentSeam::ManagerPtr& manager,
                                const std::shared_ptr<EventBus>& bus) -> std::shared_ptr<QADispatcher> {
    return NewManagerQADispatcher(manager, bus);
  };
  s.subagents.qaFindings = []() -> ToolPtr { return NewQAFindingsTool(); };
  s.subagents.browserUse = subagentrun::DefaultBrowserUse();
  // The parent is passed as a weak pointer, so handing it to the factory does not keep the agent
  // alive; an owning pointer could form a cycle if the agent holds its factory.
  s.subagents.newFactory = [](std::weak_ptr<Agent> parent) -> std::shared_ptr<SubagentRunnerFactory> {
    return std::make_shared<SubagentFactory>(std::move(parent));
  };
  // Hands a whole turn to an external runner. The rollback anchor goes along with the agent and
  // the context, so the runner has the same starting point for undoing a turn.
  s.externalTurn = [](Agent& a, const base::Context& ctx, RollbackAnchor anchor) {
    return claudeMaxTurn::run(a, ctx, anchor);
  };
  return s;
}

}  // namespace

const Seams& DefaultSeams() {
  // Built at the first call, which the language makes safe from several threads at once, and
  // shared by later calls. It is const, so a caller that wants other parts changes a copy, and
  // other agents keep the defaults.
  static const Seams kSeams = makeDefaultSeams();
  return kSeams;
}

}  // namespace vorlan::agent
