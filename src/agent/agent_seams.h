// How an Agent gets the parts that other subsystems own: the tool families,
// the language-server manager, plan mode, the observers, skills, the
// sub-agent tools and the debug-capture transport.
//
// New builds every such part through one Seams table, so a caller swaps a
// part without touching New (the desktop puts in the full trajectory
// recorder), and a test builds agents over a table of recording or scripted
// factories (NewWithSeams). Each
// tool family has its own build arguments, filled by New from the agent
// exactly as the family needs them.
//
// Threads: a Seams table is read by New on the caller's thread; factories
// run there too. The functions bound into build arguments (page provider,
// client provider, catalogue, executors) may be called later from any tool
// worker and keep only a weak hold on the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/events/seams_startup.h"
#include "agent/run_state.h"
#include "agent/toolset/tool_definition.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/vfs.h"
#include "context/context.h"
#include "filestate/filestate.h"
#include "http/transport/transport.h"
#include "lsp/lsp.h"
#include "mcp/mcp.h"
#include "observers/observers.h"
#include "planmode/planmode.h"
#include "tools/tool.h"

namespace vorlan::tools::subagent {
class SubagentManager;
}
namespace vorlan::subagentrun {
class BrowserUse;
}

namespace vorlan::agent {

class Agent;
class EventBus;
class QADispatcher;
class SubagentRunnerFactory;
class ResponsesClient;

using ToolPtr = std::shared_ptr<tools::Tool>;

// ---- build arguments, one record per family ----

struct FileToolsArgs {
  std::string root;  // as given, not trimmed
  bool dryRun = false;
  std::shared_ptr<filestate::Tracker> tracker;
  base::FileSystemPtr fs;
};

struct LSPToolsArgs {
  std::shared_ptr<lsp::Manager> manager;
  std::string root;
};

struct DuplicateToolsArgs {
  std::string root;  // trimmed project root, else root
  std::string scope = ".";
  base::Duration debounceWait = std::chrono::milliseconds(1500);
  std::string sessionRoot;
  // Adds the family's own names to the transient disabled set.
  std::function<void()> disableCallback;
  // The files edited this turn; empty without an edited-files function.
  std::function<std::vector<std::string>()> editedFilesProvider;
};

// The cloud image build, image runtime check and site deploy families.
struct CloudToolsArgs {
  context::AppContextPtr appContext;
  base::Context ctx;
};

struct TerminalToolsArgs {
  std::string root;
  std::string preferredShell;  // the app context's shell, trimmed
  base::Context ctx;
  std::shared_ptr<base::Clock> clock;  // the family's timings; null: the real clock
};

struct InteractiveTerminalToolsArgs {
  std::string root;
  std::string preferredShell;
};

struct Code2ToolsArgs {
  std::string root;
  base::FileSystemPtr fs;
  std::vector<std::shared_ptr<filestate::Tracker>> trackers;
  std::string modelID;
};

struct MemoryToolsArgs {
  std::string root;
  context::AppContextPtr appContext;
};

struct ToolResultPage {
  std::string text;
  int64_t total = 0;
  bool found = false;
};
// (call id, offset, limit), offsets and limit in bytes.
using ToolResultPageFunc = std::function<ToolResultPage(const std::string&, int64_t, int64_t)>;

struct ReadToolResultArgs {
  ToolResultPageFunc getPage;
  int64_t maxChars = 0;  // 4 x the per-result token limit, at least 4000
};

struct ImageToolsArgs {
  // The model the client provider asks for.
  std::string clientModel;
  std::function<std::shared_ptr<ResponsesClient>()> clientProvider;
  std::string root;
  base::FileSystemPtr fs;
  context::AppContextPtr appContext;
};

struct WorkspaceToolsArgs {  // notebook and PDF
  std::string root;
  base::FileSystemPtr fs;
  context::AppContextPtr appContext;  // PDF only
  std::shared_ptr<filestate::Tracker> fileState;  // PDF only: what the agent has read
};

struct AppToolsArgs {  // artifact, web, safari
  context::AppContextPtr appContext;
};

struct MultistepToolsArgs {
  std::function<std::vector<ToolDefinition>()> listDefs;
  std::function<base::Result<tools::Json>(const base::Context&, const std::string&, const tools::Json&)> exec;
  base::FileSystemPtr fs;
  std::string root;
  context::AppContextPtr appContext;
  std::string modelID;
};

struct ComputerUseToolsArgs {
  context::AppContextPtr appContext;
  // (permission, message) -> whether to retry.
  std::function<bool(const std::string&, const std::string&)> permissionRetry;
};

struct BrowserToolsArgs {
  std::string cdpURL;
  context::AppContextPtr appContext;
  // The workspace a page's file input may take files from.
  std::string root;
};

struct ToolSearchArgs {
  std::function<std::vector<ToolDefinition>()> catalog;
};

struct ToolFoldersArgs {
  std::function<void(const std::string&)> setExpandedGroup;
};

// One factory per family; a null result leaves the family out.
struct ToolFactories {
  std::function<ToolPtr(const FileToolsArgs&)> filesystem;
  std::function<ToolPtr(const LSPToolsArgs&)> lsp;
  // Null when no scan engine is available.
  std::function<ToolPtr(const DuplicateToolsArgs&)> duplicate;
  std::function<ToolPtr(const CloudToolsArgs&)> vximagebuild;
  std::function<ToolPtr(const CloudToolsArgs&)> vximagevalidate;
  std::function<ToolPtr(const CloudToolsArgs&)> instantsitedeploy;
  std::function<ToolPtr(const TerminalToolsArgs&)> terminal;
  std::function<ToolPtr(const InteractiveTerminalToolsArgs&)> interactiveTerminal;
  std::function<ToolPtr(const Code2ToolsArgs&)> code2;
  std::function<ToolPtr(const MemoryToolsArgs&)> memory;
  std::function<ToolPtr()> todo;
  std::function<ToolPtr(const ReadToolResultArgs&)> readToolResult;
  std::function<ToolPtr(const ImageToolsArgs&)> image;
  std::function<ToolPtr(const WorkspaceToolsArgs&)> notebook;
  std::function<ToolPtr(const WorkspaceToolsArgs&)> pdf;
  std::function<ToolPtr()> cliHelp;
  std::function<ToolPtr()> visualizer;
  std::function<ToolPtr(const AppToolsArgs&)> artifact;
  std::function<ToolPtr()> requestSecrets;
  std::function<ToolPtr(const MultistepToolsArgs&)> multistep;
  std::function<ToolPtr(const AppToolsArgs&)> web;
  std::function<ToolPtr(const ComputerUseToolsArgs&)> computerUse;
  std::function<ToolPtr(const AppToolsArgs&)> safari;
  std::function<ToolPtr(const BrowserToolsArgs&)> browser;
  std::function<std::shared_ptr<mcp::Tool>()> mcp;
  std::function<ToolPtr(const ToolSearchArgs&)> toolSearch;
  std::function<ToolPtr(const ToolFoldersArgs&)> toolFolders;
};

// The observers New registers, each built for the agent it watches.
using ObserverFactory = std::function<std::shared_ptr<observers::Observer>(Agent&)>;
struct ObserverFactories {
  ObserverFactory memory;
  ObserverFactory memoryRecall;
  ObserverFactory tip;
  ObserverFactory todoCompletion;
  ObserverFactory planContinuation;
  ObserverFactory prematureStop;
};

class SecretValues;

// What the debug-capture transport writes with.
struct DebugRecorderSettings {
  base::FileSystemPtr fs;
  std::string root;
  std::string captureDir;  // empty: nothing written to disk
  // Redacted from every file it writes; null: nothing.
  std::shared_ptr<const SecretValues> redact;
};

struct DebugCaptureSeam {
  // inner wrapped in a debug-capture transport.
  std::function<std::shared_ptr<http::transport::Transport>(std::shared_ptr<http::transport::Transport>,
                                                            const DebugRecorderSettings&)>
      wrap;
  // The transport a debug-capture transport wraps, or null when t is none.
  std::function<std::shared_ptr<http::transport::Transport>(const std::shared_ptr<http::transport::Transport>&)>
      innerOf;
};

struct SubagentSeam {
  using ManagerPtr = std::shared_ptr<tools::subagent::SubagentManager>;
  // The sub-agent tool family over the agent's manager for a mode.
  std::function<ToolPtr(const ManagerPtr&, const std::string& mode)> tools;
  // The browser delegation family (browser_action, browser_screenshot) over
  // the manager; cdpURL answers the DevTools address at the time of use.
  std::function<ToolPtr(const context::AppContextPtr&, const ManagerPtr&, std::function<std::string()> cdpURL)>
      browserDelegation;
  // The QA dispatcher of an agent in a swarm mode, over its manager and
  // bus; null or a null answer: none.
  std::function<std::shared_ptr<QADispatcher>(const ManagerPtr&, const std::shared_ptr<EventBus>&)> qaDispatcher;
  // The QA findings family of a QA sub-agent's toolset ("record_finding",
  // "update_finding", "get_findings_summary"); the runner reads its findings
  // when it is a subagentrun::FindingsSource.
  std::function<ToolPtr()> qaFindings;
  // The browser-use agent and its sessions for "browser" sub-agents; null:
  // subagentrun::DefaultBrowserUse().
  std::shared_ptr<subagentrun::BrowserUse> browserUse;
  // The sub-agent factory of an agent (held weakly: the agent owns the
  // manager that holds the factory); null: the agent has no sub-agents.
  std::function<std::shared_ptr<SubagentRunnerFactory>(std::weak_ptr<Agent> parent)> newFactory;
};

struct Seams {
  ToolFactories tools;
  std::function<std::shared_ptr<lsp::Manager>(std::string root, lsp::RepoConfigPtr)> newLSPManager;
  std::function<planmode::Parts(const planmode::Args&)> initPlanMode;
  ObserverFactories observers;
  std::shared_ptr<SkillsService> skills;
  // The swarm debug log the agent's swarm lines go to (null: none).
  std::shared_ptr<SwarmDebugLog> swarmDebug;
  DebugCaptureSeam debugCapture;
  SubagentSeam subagents;
  // The whole turn of a selection an external coding agent answers instead
  // of the model service (agent/external); null: such a turn fails.
  std::function<std::pair<std::string, std::optional<base::Error>>(Agent&, const base::Context&, RollbackAnchor)>
      externalTurn;
  // Makes the run's trajectory recorder while trajectory mode is on; null
  // uses the stand-in that writes the first snapshot only.
  std::shared_ptr<TrajectoryRecorderFactory> trajectory;
};


}  // namespace vorlan::agent
