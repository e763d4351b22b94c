// Test access to an Agent's record, and a Seams table whose tool factories
// record the build arguments they were given before building the real
// families.
// Only tests include this.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/mcp_servers_testing.h"
#include "agent/persistence_testing.h"
#include "agent/tool_sets_testing.h"
#include "agent/trajectory_recording_testing.h"
#include "agent/workspace_roots_testing.h"

namespace vorlan::agent {

// A browser-view bridge that answers every call with nothing, so an agent
// built with it offers the browser-view tools.
class NoopSafariBridge final : public context::SafariBridge {
 public:
  base::Result<base::Json> Call(const std::string&, const base::Json&) override { return base::Json(); }
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<base::Json> Evaluate(const std::string&, const std::string&, bool) override { return base::Json(); }
  base::Result<base::Json> GetStatus() override { return base::Json(); }
  base::Result<std::string> GetURL() override { return std::string(); }
  base::Result<base::Json> GoBack() override { return base::Json(); }
  base::Result<base::Json> Navigate(const std::string&) override { return base::Json(); }
  base::Result<base::Json> Open(const std::string&) override { return base::Json(); }
  base::Result<base::Json> Reload() override { return base::Json(); }
};

class AgentTestPeer {
 public:
  // An agent that asks for no session title, runs no observers and does
  // not retry a failed model call, so a test's scripted service sees only
  // the calls the test is about.
  static void QuietForTests(Agent& a) {
    a.Titles().SetTask([](const base::Context&, const std::string&) {});
    a.Watchers().SetRegistry(nullptr);
    a.models.Settings().rateLimit.MaxRetries = 0;
    a.models.Settings().rateLimit.InitialDelay = base::Duration::zero();
    a.models.Settings().rateLimit.MaxDelay = base::Duration::zero();
  }
  // No title task, and a one-line system prompt in place of the built one,
  // for tests that read the requests an agent sends.
  static void PlainPromptForTests(Agent& a) {
    a.Titles().SetTask([](const base::Context&, const std::string&) {});
    a.Prompt().SetOverride("You are a test agent.");
  }
  // The title task as an agent outside tests runs it, with the model call
  // of the title replaced by generate.
  static void TitleFrom(Agent& a, SessionTitles::Generator generate) {
    a.Titles().SetTask(nullptr);
    a.Titles().SetGenerator(std::move(generate));
  }
  // Whether a run is inside RunStreaming (holds the run guard).
  static bool InRun(Agent& a) {
    return SessionPersistenceTestAccess::inRun(a.Persistence());
  }
  // Options that set what no public option sets.
  static Option DebugMode(bool on) {
    return [on](Agent& a) { a.settings.debugMode = on; };
  }
  static Option MaxToolResultTokens(int64_t n) {
    return [n](Agent& a) { a.Executor().SetMaxResultTokens(n); };
  }
  static Option ProjectRoot(std::string root) {
    return [root](Agent& a) { WorkspaceRootsTestAccess::projectRoot(a.Roots()) = root; };
  }
  static Option DisableIntermediateUpdates(bool on) {
    return [on](Agent& a) { a.settings.disableIntermediateUpdates = on; };
  }
  // The shell family on a clock of the test's (a held one: no quiet span
  // ever ends, so its monitors never nudge a run).
  static Option TerminalClock(std::shared_ptr<base::Clock> clock) {
    return [clock](Agent& a) { a.terminalClock = clock; };
  }
  static Option LSPDiagnosticsOnFileRead(bool on) {
    return [on](Agent& a) { a.settings.lspDiagnosticsOnFileRead = on; };
  }
  // Trajectory mode with a folder of the test's choosing.
  static Option TrajectoryMode(bool on, std::string dir = "") {
    return [on, dir](Agent& a) {
      a.settings.trajectoryMode = on;
      TrajectoryRecordingTestAccess::dir(a.trajectoryRecording) = dir;
    };
  }

  explicit AgentTestPeer(const AgentPtr& agent) : a_(*agent) {}

  std::vector<std::string> ToolNames() const { return namesOf(a_.Tools().List().Tools()); }
  std::vector<std::string> DefaultToolNames() const { return namesOf(a_.Tools().DefaultTools()); }
  std::vector<ToolPtr> DefaultTools() const { return a_.Tools().DefaultTools(); }
  std::vector<ToolPtr> Tools() const { return a_.Tools().List().Tools(); }
  const std::optional<base::Error>& AuthError() const { return a_.authError; }
  bool SkipInference() const { return a_.settings.skipInference; }
  const std::string& Model() const { return a_.Choice().Model(); }
  const std::string& ModelSelectionID() const { return a_.Choice().SelectionID(); }
  int64_t MaxContextTokens() const { return a_.settings.maxContextTokens; }
  int64_t MaxTurns() const { return a_.settings.maxTurns; }
  int64_t MaxToolResultTokens() const { return a_.Executor().MaxResultTokens(); }
  const RateLimitConfig& RateLimit() const { return a_.models.Settings().rateLimit; }
  const ResilienceConfig& Resilience() const { return a_.settings.resilienceConfig; }
  bool ResilientMode() const { return a_.settings.resilientMode; }
  base::Duration FirstResponseTimeout() const { return a_.models.Settings().firstResponseTimeout; }
  bool StatefulResponses() const { return a_.History().statefulResponsesEnabled(); }
  bool DisablePreviousResponseID() const { return a_.History().disablePreviousResponseID(); }
  const std::string& Submitter() const { return a_.settings.submitter; }
  const std::string& InferenceMode() const { return a_.settings.inferenceMode; }
  const context::AppContextPtr& AppContext() const { return a_.appContext; }
  bool SkipMCP() const { return a_.settings.skipMCP; }
  const std::shared_ptr<http::transport::HTTPClient>& HTTPClient() const { return a_.httpClient; }
  const std::string& DebugCaptureDir() const { return a_.settings.debugCaptureDir; }
  const std::shared_ptr<filestate::Tracker>& FileState() const { return a_.fileState; }
  const base::FileSystemPtr& Fs() const { return a_.fs; }
  const std::shared_ptr<repoconfig::Config>& RepoConfig() const { return a_.repoConfig; }
  const std::shared_ptr<tokenizer::Tokenizer>& Tokenizer() const { return a_.tokenizer; }
  std::set<std::string> UserDisabledTools() const { return ToolSetsTestAccess::user(a_.Tools()); }
  std::optional<std::set<std::string>> LoadedToolNames() const { return ToolSetsTestAccess::loaded(a_.Tools()); }
  const std::vector<ToolPtr>* CustomTools() const { return a_.customTools ? &*a_.customTools : nullptr; }
  std::map<std::string, ToolPtr> References() const {
    return {{"terminal", a_.terminalTool},        {"interactive_terminal", a_.interactiveTerminalTool},
            {"planning", a_.Plan().PlanningTool()},        {"questionnaire", a_.questionnaireTool},
            {"requestsecrets", a_.requestSecretsTool}, {"todo", a_.Todo().Tool()},
            {"duplicate", a_.duplicateTool},      {"code2", a_.code2Tool},
            {"memory", a_.memoryTool},            {"multistep", a_.multistepTool},
            {"lsp", a_.lspTool},                  {"mcp", a_.MCP().Tool()},
            {"toolsearch", a_.Tools().ToolSearchTool()}, {"subagent", a_.Subagents().Tool()},
            {"browseruse", a_.Subagents().BrowserDelegationTool()}};
  }
  bool MCPStartupStarted() const { return MCPServersTestAccess::startupStarted(a_.MCP()); }
  // True once the start-up task is over (within timeout).
  bool MCPStartupDone() const { return MCPServersTestAccess::startupDone(a_.MCP()); }

 private:
  static std::vector<std::string> namesOf(const std::vector<ToolPtr>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) {
      for (const auto& d : t->Definitions()) out.push_back(d.name);
    }
    return out;
  }

  Agent& a_;
};

// The build arguments each family was given, by family name.
struct RecordedBuilds {
  std::mutex mu;
  std::vector<std::string> order;  // family names in build order
  std::map<std::string, FileToolsArgs> file;
  std::map<std::string, LSPToolsArgs> lsp;
  std::map<std::string, TerminalToolsArgs> terminal;
  std::map<std::string, InteractiveTerminalToolsArgs> tmux;
  std::map<std::string, Code2ToolsArgs> code2;
  std::map<std::string, ReadToolResultArgs> readToolResult;
  std::map<std::string, ImageToolsArgs> image;
  std::map<std::string, BrowserToolsArgs> browser;
  std::map<std::string, MultistepToolsArgs> multistep;
  std::vector<std::pair<std::string, lsp::RepoConfigPtr>> lspManagers;  // (root, config)
};

// DefaultSeams with every tool factory noting its family (and, for the
// families above, its arguments) in rec, and the MCP tool from mcpTool when
// given.
inline Seams RecordingSeams(std::shared_ptr<RecordedBuilds> rec, std::shared_ptr<mcp::Tool> mcpTool = nullptr) {
  Seams s = DefaultSeams();
  ToolFactories d = s.tools;
  auto note = [rec](const std::string& family) {
    std::lock_guard lock(rec->mu);
    rec->order.push_back(family);
  };
#define VORLAN_RECORD(field, family, store)                      \
  s.tools.field = [=](const auto& args) {                        \
    note(family);                                                \
    {                                                            \
      std::lock_guard lock(rec->mu);                             \
      rec->store[family] = args;                                 \
    }                                                            \
    return d.field(args);                                        \
  }
#define VORLAN_NOTE(field, family)          \
  s.tools.field = [=](const auto& args) {   \
    note(family);                           \
    return d.field(args);                   \
  }
#define VORLAN_NOTE0(field, family) \
  s.tools.field = [=]() {           \
    note(family);                   \
    return d.field();               \
  }
  VORLAN_RECORD(filesystem, "filesystem", file);
  VORLAN_RECORD(lsp, "lsp", lsp);
  VORLAN_NOTE(duplicate, "duplicate");
  VORLAN_NOTE(vximagebuild, "vximagebuild");
  VORLAN_NOTE(vximagevalidate, "vximagevalidate");
  VORLAN_NOTE(instantsitedeploy, "instantsitedeploy");
  VORLAN_RECORD(terminal, "terminal", terminal);
  VORLAN_RECORD(interactiveTerminal, "interactive_terminal", tmux);
  VORLAN_RECORD(code2, "code2", code2);
  VORLAN_NOTE(memory, "memory");
  VORLAN_NOTE0(todo, "todo");
  VORLAN_RECORD(readToolResult, "readtoolresult", readToolResult);
  VORLAN_RECORD(image, "image", image);
  VORLAN_NOTE(notebook, "notebook");
  VORLAN_NOTE(pdf, "pdfcreate");
  VORLAN_NOTE0(cliHelp, "clihelp");
  VORLAN_NOTE0(visualizer, "visualizer");
  VORLAN_NOTE(artifact, "artifact");
  VORLAN_NOTE0(requestSecrets, "requestsecrets");
  VORLAN_RECORD(multistep, "multistep", multistep);
  VORLAN_NOTE(web, "web");
  VORLAN_NOTE(computerUse, "computeruse");
  VORLAN_NOTE(safari, "safari");
  VORLAN_RECORD(browser, "browser", browser);
  VORLAN_NOTE(toolSearch, "toolsearch");
  VORLAN_NOTE(toolFolders, "toolfolders");
#undef VORLAN_RECORD
#undef VORLAN_NOTE
#undef VORLAN_NOTE0
  s.tools.mcp = [=]() -> std::shared_ptr<mcp::Tool> {
    note("mcp");
    return mcpTool ? mcpTool : d.mcp();
  };
  auto newManager = s.newLSPManager;
  s.newLSPManager = [=](std::string root, lsp::RepoConfigPtr cfg) {
    {
      std::lock_guard lock(rec->mu);
      rec->lspManagers.emplace_back(root, cfg);
    }
    return newManager(std::move(root), std::move(cfg));
  };
  return s;
}

}  // namespace vorlan::agent
