// The Agent: one conversation session of the engine.
//
// An Agent holds the conversation window, the model choice
// (agent/model_choice.h: the model and its selection, the modes, the
// reasoning effort, the automatic model router) and model access
// (agent/model/model_access.h: the inference clients, the call settings,
// the WebSocket route and the calls, over the agent as its session), the
// tool list with its enable and disable sets, the event bus and
// the observers, the settings New fixes (agent_settings.h: the switches,
// limits and session values) and the counters of the turn loop. New
// builds one from a working root, the user configuration (may be absent)
// and a list of Options applied in order; it never fails: a missing login or
// endpoint is kept in authError (with skipInference) and reported when a run
// first needs the model, and optional parts that cannot be set up are left
// out. The parts other subsystems own come from the Seams table
// (agent/agent_seams.h). Every other operation of the engine on a session is
// a method of this class.
//
// Ownership: agents are held by std::shared_ptr; the one background task New
// may start (MCP start-up) and each run's memory recall hold their agent
// until they end. The agent owns its
// tools, clients, tracker, observer registry and maps; the configuration,
// the app context, the repository configuration, a shared language-server
// manager, a given file system and a given HTTP client are borrowed.
//
// Threads: New runs on the caller's thread and takes no lock. Afterwards one
// run of the turn loop at a time owns the conversation state (window,
// counters, modes) without a lock; the locks below guard what other tasks
// touch: the small locks named after the field they guard. The parts keep
// their own leaf locks: the tool sets (agent/tool_sets.h), the MCP servers
// (mcp_servers.h), the nudge queues (nudges.h), tool execution
// (tool_executor.h), the sub-agent control, the swarm node, the titles, the
// memory, the checkpoints and the session persistence (its run guard)
// (subagent_control.h, swarm_node.h, session_title.h, agent_memory.h,
// checkpoints.h, persistence.h). Model access keeps its own two locks (the
// WebSocket route's); the model choice takes none, as the turn loop's state
// (model_choice.h).
//
// Threads the agent starts: one worker per approved call of a tool batch
// (tool_executor.h; each holds the agent, left to finish on their own when
// the batch is cancelled, Close waits for them); the session-title request
// (the titles'), the prompt's memory recall and the observers' side runs (the memory's), each
// a thread that holds its wait group and counts itself out after letting
// the agent go (Close and the sub-agent runner wait for them,
// WaitBackgroundTasks, at most 5 s); the language-server start
// (language_servers.h: once, at most 45 s, joined by Close and the
// destructor); and the MCP start-up task (events/startup_hooks.h).
//
// Where things are. This package is the turn loop and the record; the
// packages below it hold what needs no Agent: agent/window (window items,
// pairing, the split, snapshots), agent/toolset (definitions, the tool list,
// folding, the name tables), agent/events (stream events, the bus, secret
// redaction, start-up hooks), agent/model (model access: the clients,
// routing, request tags, the call with its retries, the WebSocket route,
// stream reading, rate limits, provider errors, the automatic router's
// parts; model_access.h), agent/compaction (local compaction and the
// compacted window), agent/formatter (results as the model reads them).
// Above it: agent/defaults (the composition root that
// fills the Seams table), agent/subagent (the sub-agent factory and runner,
// the observers' side agents) and agent/external (the external coding
// agent's turn). In this folder:
//   construction      agent_new.cc (New, in its fixed order of steps),
//                     agent_options.cc, agent_families.cc;
//                     agent_settings.h (AgentSettings, Settings(): the
//                     switches, limits and session values they fix)
//   the turn loop     turn_loop.h (TurnLoop, Loop(): the preparation, the
//                     turns and their recovery), agent_run.cc
//                     (RunStreaming), agent_turn_recovery.cc,
//                     agent_turn_gates.cc (the final-answer turn and its
//                     gates), agent_tool_turn.cc; run_state.h
//   tool calls        tool_executor.h (the part: ToolExecutor, its host in
//                     agent_tool_executor.cc), tool_exec.cc (one call, the
//                     result store and its pages), tool_batch.cc (a batch
//                     and its gate chain), tool_gates.cc (confirmation and
//                     external-access gates)
//   model calls       agent_model_session.cc (the agent as model access's
//                     session; Models()), agent_routing.h (what a model
//                     switch renews), stateful.h, resilience.h,
//                     stream_telemetry.h (StreamTelemetry, Telemetry():
//                     the error reports and breadcrumbs of model calls)
//   model choice      model_choice.h (ModelChoice, Choice(): the model and
//                     its selection, the experience mode, the reasoning
//                     effort, the swarm and side calls' models),
//                     model_choice.cc, model_choice_router.cc (the automatic
//                     router), agent_routing.cc (what a switch renews in
//                     the agent), agent_routing.h (the plan-file manager)
//   the window        conversation.h (Conversation, History(): clear, pop,
//                     load, the turn loop's repairs, the context totals,
//                     the stateful chain), window_ops.h (its pure parts
//                     and the agent's side of a load), attached_files.h,
//                     agent_budget.cc (the prompt budget),
//                     persistence.h (SessionPersistence, Persistence():
//                     the save after each step and the snapshot events,
//                     entering compaction: forced, server-side, the local
//                     loop, the compact endpoint; the run guard),
//                     persistence_*.cc
//   prompts           system_prompt.h (SystemPrompt, Prompt(): the prompt's
//                     inputs, its template variables and runtime sections)
//   memory            agent_memory.h (AgentMemory, Memory(): the recalls,
//                     the pending memories, the memory observation and the
//                     observers' tasks), agent_memory.cc,
//                     agent_memory_recall.cc
//   titles            session_title.h (SessionTitles, Titles(): the title,
//                     its tasks and seams)
//   terminal panel    terminal_panel.h (TerminalPanel, Terminal(): the
//                     user's shells beside the turns)
//   checkpoints       checkpoints.h (SessionCheckpoints, Checkpoints(): the
//                     store, the edited files, a run's checkpoint, the
//                     squash, commit names)
//   user requests     plan_mode.h (Plan()), agent_plan_mode.cc (what plan
//                     mode changes in the agent), user_requests.h (questions,
//                     secrets, todo events; Requests())
//   nudges            nudges.h (NudgeQueues, Nudges(): the queues and the
//                     interrupt broadcaster), nudges.cc
//   tool sets         tool_sets.h (ToolSets, Tools(): the lists, disabled
//                     names, tool search, loaded names), tool_sets.cc,
//                     tool_sets_inventory.cc, deferred_tools.h (the pure
//                     parts)
//   MCP               mcp_servers.h (MCPServers, MCP(): the family, the
//                     server table, start-up, reload, status),
//                     mcp_servers.cc
//   language servers  language_servers.h (LanguageServers, LSP(): the
//                     manager and its background start), language_servers.cc
//   roots             agent_roots.cc (re-rooting, the project root, the
//                     shell)
//   observers         run_observers.h (RunObservers, Watchers(): the
//                     registry, the steps worth telling, the snapshot),
//                     watched_agent.h (what they read of the agent)
//   side calls        side_calls.h (SideCalls, Side(): the title, summary
//                     and branch-name requests), side_naming.h (their
//                     fixed parts)
//   sub-agents, QA    subagent_control.h (the factory, the manager and the
//                     sub-agent tools; Subagents()), swarm_node.h (the
//                     node's identity, the swarm engine and debug log, the
//                     QA checks; Node()), agent_subagent_hosts.cc (what
//                     they read of the agent), subagent_seam.h,
//                     interim_checkins.cc
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agent/events/agent_policies.h"
#include "agent/agent_seams.h"
#include "agent/agent_settings.h"
#include "agent/checkpoints.h"
#include "agent/persistence.h"
#include "agent/model/auto_model.h"
#include "agent/model/model_access.h"
#include "agent/model_choice.h"
#include "agent/compaction/compaction_entry.h"
#include "agent/conversation.h"
#include "agent/events/event_bus.h"
#include "agent/nudges.h"
#include "agent/plan_mode.h"
#include "agent/agent_memory.h"
#include "agent/run_observers.h"
#include "agent/run_state.h"
#include "agent/session_events.h"
#include "agent/session_title.h"
#include "agent/side_calls.h"
#include "agent/system_prompt.h"
#include "agent/terminal_panel.h"
#include "agent/turn_loop.h"
#include "agent/events/seams_startup.h"
#include "agent/events/secret_redaction.h"
#include "agent/events/stream_emit.h"
#include "agent/stateful.h"
#include "agent/stream_telemetry.h"
#include "agent/subagent_seam.h"
#include "agent/subagent_control.h"
#include "agent/swarm_node.h"
#include "agent/tool_batch.h"
#include "agent/tool_exec.h"
#include "agent/tool_executor.h"
#include "agent/language_servers.h"
#include "agent/mcp_servers.h"
#include "agent/tool_sets.h"
#include "agent/trajectory_recording.h"
#include "agent/user_requests.h"
#include "agent/workspace_roots.h"
#include "agent/toolset/tool_folding.h"
#include "agent/toolset/tool_inventory.h"
#include "agent/toolset/tool_list.h"
#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/vfs.h"
#include "checkpoint/checkpoint.h"
#include "config/config.h"
#include "context/context.h"
#include "filestate/filestate.h"
#include "http/transport/request_option.h"
#include "http/transport/transport.h"
#include "lsp/lsp.h"
#include "mcp/mcp.h"
#include "observers/observers.h"
#include "pathpolicy/pathpolicy.h"
#include "planmode/planmode.h"
#include "tools/work_callbacks.h"
#include "repoconfig/repoconfig.h"
#include "responses/responses.h"
#include "tokenizer/tokenizer.h"
#include "tools/effects.h"
#include "tools/tool.h"

namespace vorlan::interimwait {
class Events;
}

namespace vorlan::agent {

class Agent;
// Test access to the record, specialised by a few shared test doors
// (session_controls_testing.h, turn_loop_testing.h) for their own tags.
template <typename Tag>
struct AgentAccess;
using AgentPtr = std::shared_ptr<Agent>;
using Option = std::function<void(Agent&)>;

// Records of other subsystems the agent only references.
class ResponsesClient;      // a Responses API client (model access)
class StreamActivity;       // when a model stream last showed life (model access)
class SubagentManager;      // sub-agents and orchestration
class SubagentRunnerFactory;
class QADispatcher;
struct SwarmModelConfig;


// An agent over a table of parts (agent/defaults/defaults.h has New, over
// the table this build uses).
AgentPtr NewWithSeams(const Seams& seams, std::string root, std::shared_ptr<config::Config> cfg,
                      std::vector<Option> options = {});
// For agents working on behalf of another: MCP and the duplicate-code scan
// tools (which would index the whole project again for a side run) skipped
// unless the caller's options say otherwise, and the parent context forked
// for the child last.
AgentPtr newChildAgentWithSeams(const Seams& seams, std::string root, std::shared_ptr<config::Config> cfg,
                                const context::AppContextPtr& parent, std::string_view subthreadName,
                                std::vector<Option> options = {});
// "browseruse", "safari" or "browser".
std::string browserToolBackend(const config::Config* cfg, const context::AppContextPtr& app);

Option WithModel(std::string model);
Option WithRequestTrackingTags(std::vector<std::string> tags);
Option WithDryRun(bool on);
Option WithBaseURL(std::string url);
Option WithExperienceMode(std::string mode);
Option WithMaxTurns(int64_t n);
Option WithMaxContextTokens(int64_t n);
Option WithAutoAcceptPlans(bool on);
Option WithPlanOnly(bool on);
Option WithAutoAccept(bool on);
Option WithInteractiveMode(bool on);
Option WithVisualizerEnabled(bool on);
Option WithArtifactEnabled(bool on);
Option WithDisableTerminal(bool on);
Option WithEnableTmuxInteractiveTerminal(bool on);
// Records each run as a trajectory document (package trajectory); the
// folder is the session's unless a test names one.
Option WithTrajectoryMode(bool on);
Option WithDisableBrowser(bool on);
Option WithSkipMCP(bool on);
// The duplicate-code scan tools (config.toml's duplicate_tool gives the
// default; child agents start without them).
Option WithDuplicateTool(bool on);
Option WithSharedLSPManager(std::shared_ptr<lsp::Manager> manager);
// The language servers' diagnostics in read_file's results and in the
// results of the edit tools (config.toml's lsp_diagnostics_on_read and
// lsp_diagnostics_on_write give the desktop's and the scripted runner's).
Option WithLSPDiagnosticsOnFileRead(bool on);
Option WithLSPDiagnosticsOnFileWrite(bool on);
// A parent's set of the values its user handed to request_secrets, shared
// by the agents it starts (sub-agents, side agents), so what a child writes
// out redacts them too, also values the parent is given later.
Option WithGivenSecrets(std::shared_ptr<SecretValues> secrets);
Option WithHTTPClient(std::shared_ptr<http::transport::HTTPClient> client);
Option WithCLIVersion(std::string version);
Option WithFilesystem(base::FileSystemPtr fs);
Option WithExtraContext(std::string text, std::string source);
Option WithSystemPromptOverride(std::string text);
Option WithRepoConfig(std::shared_ptr<repoconfig::Config> cfg);
// nullopt (the absent list) and an empty list both leave the agent no tools.
Option WithToolset(std::optional<std::vector<ToolPtr>> tools);
Option WithAppContext(context::AppContextPtr app);
Option WithEventBus(std::shared_ptr<EventBus> bus);
Option WithTrainingMode(bool on);
Option WithSubagentModel(std::string model);
Option WithResilientMode(bool on);
Option WithNativeToolSearch(bool on);
// For a run nobody sees as a thread: its conversation is not named, so no
// model request is made for a title.
Option WithoutSessionTitle();

// Model-call timings a host may shorten (scripted runs, tests): the idle
// watchdog's limit and tick, the first-response limit (zero switches that
// guard off) and the backoff between attempts. Absent values keep the
// defaults; the backoff given wins over the resilient mode's when this
// option comes after it.
struct ModelCallTimings {
  std::optional<base::Duration> idleStreamLimit;
  std::optional<base::Duration> idleStreamTick;
  std::optional<base::Duration> firstResponseTimeout;
  std::optional<RateLimitConfig> rateLimit;
};
Option WithModelCallTimings(ModelCallTimings timings);

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // ---- small accessors and setters ----
  // The switches, limits and session values New fixed (agent_settings.h).
  const AgentSettings& Settings() const { return settings; }
  ToolPtr TodoTool() const { return todoTool; }
  // The working roots and the shell (workspace_roots.h); re-rooting renews
  // what works in the folder (agent_roots.cc).
  WorkspaceRoots& Roots() { return workspaceRoots; }
  const WorkspaceRoots& Roots() const { return workspaceRoots; }

  // ---- event bus and observers ----
  // The session's event bus (session_events.h): the bus, the context its
  // deliveries run under and the turn's stream events onto it.
  SessionEvents& Events() { return sessionEvents; }
  const SessionEvents& Events() const { return sessionEvents; }
  // The observers of the runs (run_observers.h): the registry, whether a
  // step is worth telling them and what they are shown.
  RunObservers& Watchers() { return runObservers; }
  const RunObservers& Watchers() const { return runObservers; }

  // ---- runs ----
  // RunStreaming under a background context that times out after limit.
  std::pair<std::string, std::optional<base::Error>> RunWithTimeout(const std::string& systemPromptID,
                                                                    const std::string& prompt,
                                                                    const std::vector<std::string>& images,
                                                                    base::Duration limit);
  std::pair<std::string, std::optional<base::Error>> RunStreaming(const base::Context& ctx,
                                                                  const std::string& systemPromptID,
                                                                  const std::string& prompt,
                                                                  const std::vector<std::string>& images);
  // Ends the memory observation, closes the WebSocket session, the tools
  // that own sessions or servers, and stops the observers' inactivity
  // monitor; waits (a bounded time) for tool workers and background tasks.
  void Close();
  // Waits for the prompt recalls, session title requests and observer tasks
  // still running;
  // false when ctx ended first. The agent's owner calls it before letting
  // the agent go, so no such thread outlives it (nor runs into process exit).
  bool WaitBackgroundTasks(const base::Context& ctx);

  // Sub-agents (subagent_control.h).
  SubagentControl& Subagents() { return subagentControl; }
  const SubagentControl& Subagents() const { return subagentControl; }

  // ---- swarm identity and QA (swarm_node.h) ----
  SwarmNode& Node() { return swarmNode; }
  const SwarmNode& Node() const { return swarmNode; }

 private:
  friend class AgentTestPeer;
  friend struct AgentBuilder;
  friend struct AgentOptionAccess;
  friend struct AgentConstruction;
  friend class SubagentFactory;
  friend struct SubagentFactoryFamilies;
  friend class subagentRunner;
  // Tests reach the record through the shared AgentAccess doors.
  template <typename Tag>
  friend struct AgentAccess;

  // Builds the agent's model access over itself (agent_model_session.cc).
  Agent();

  // The window's question whether a workspace's own language server may
  // run; none when nobody can answer (no bus, not interactive) or ctx ends.
  std::optional<bool> awaitWorkspaceServer(const base::Context& ctx, const lsp::WorkspaceServer& server);
  // The observers' view of this agent (agent_session.cc).
  RunObserversHost runObserversHost();
  // Step 18 of New: the tool families in their fixed order.
  void buildToolFamilies();
  // Step 19 of New: plan mode's parts.
  void initPlanMode();

  // The parts this agent was built with; later controls build from it too.
  std::shared_ptr<const Seams> seams;
  // The switches, limits and session values New fixes (agent_settings.h).
  AgentSettings settings;

  // The login error New kept, the working roots (re-rooting renews the
  // parts that work in them, agent_roots.cc) and the configuration.
  std::optional<base::Error> authError;
  // What follows a change of the roots; its functions read the fields they
  // name when called, never while the agent is being built.
  WorkspaceRootsHost rootsHost();
  WorkspaceRoots workspaceRoots{rootsHost()};
  std::map<std::string, base::Json> providerContext;
  std::shared_ptr<config::Config> cfg;

  // The tokenizer, the tool definitions' share of the window, the file
  // state and the file system.
  std::shared_ptr<tokenizer::Tokenizer> tokenizer;
  int64_t toolDefinitionTokens = 0;
  std::shared_ptr<filestate::Tracker> fileState;
  base::FileSystemPtr fs;

  // The tool list and tool sets (agent/tool_sets.h).
  ToolSets toolSets;
  // The MCP family, its servers and start-up (agent/mcp_servers.h).
  MCPServers mcpServers{MCPServers::Host{
      toolSets, [this] { return planMode.Active(); }, [this] { return cfg; },
      [this] { return seams && seams->tools.mcp ? seams->tools.mcp() : mcp::NewTool(); },
      [this] { return settings.debugMode; }}};

  // References to individual tools and managers; null when not built.
  ToolPtr terminalTool;
  // The clock the shell family measures its sessions' quiet spans and waits
  // by (the monitors' nudges, the foreground yield); null: the real clock.
  std::shared_ptr<base::Clock> terminalClock;
  ToolPtr interactiveTerminalTool;
  ToolPtr questionnaireTool;
  ToolPtr requestSecretsTool;
  ToolPtr todoTool;
  ToolPtr duplicateTool;
  ToolPtr code2Tool;
  ToolPtr memoryTool;
  ToolPtr multistepTool;
  ToolPtr lspTool;
  std::shared_ptr<repoconfig::Config> repoConfig;

  // Events, observers and tool gating.
  // The bus (session_events.h); it reads the application context declared
  // below only when publishing.
  SessionEvents sessionEvents{appContext};
  // The observers; the host's functions read the fields they name when
  // called, never while the agent is being built.
  RunObservers runObservers{runObserversHost()};
  base::Context runCtx;

  // Compaction, plan mode and session.
  std::atomic<bool> pendingImplementationContext{false};
  std::string pendingImplementationPromptID;
  std::string originalPrompt;

  // Conversation state.
  Window window;
  std::string previousResponseID;
  bool statefulResponsesEnabled = false;
  int64_t serverSyncedWindowSize = 0;
  bool disablePreviousResponseID = false;
  std::string currentSystemPromptID;
  std::string currentInstructions;
  std::string baseSystemPromptID;

  // Nudges (agent/nudges.h).
  NudgeQueues nudges;

  // Done once Close begins: the memory observation, which runs on without
  // the agent, ends with it.
  const std::pair<base::Context, base::CancelFunc> closing = base::WithCancel(base::Context::Background());
  // The language servers (agent/language_servers.h); their start ends with
  // closing.
  agent::LanguageServers languageServers{[this] { return closing.first; }};
  // Present (maybe empty) when WithToolset was given.
  std::optional<std::vector<ToolPtr>> customTools;

  // Counters and snapshots.
  int64_t turns = 0;
  int64_t lastCompactionFailTurn = 0;
  int64_t compactionCount = 0;
  std::string previousResponseIDBeforeSnapshot;
  int64_t preservedMessageCount = 0;

  // Session environment and transport.
  context::AppContextPtr appContext;
  std::shared_ptr<http::transport::HTTPClient> httpClient;
  // The runs' trajectory in trajectory mode (trajectory_recording.h); its
  // host reads the fields it names when a run starts.
  TrajectoryRecording trajectoryRecording{TrajectoryRecordingHost{
      [this] { return settings.trajectoryMode; },
      [this] { return TrajectorySettings{"", appContext, settings.cliVersion, choice.Model()}; },
      [this] { return seams ? seams->trajectory.get() : nullptr; }, [this] { return givenSecrets; }}};

  // The values the user handed to request_secrets, redacted wherever the
  // conversation is written out (secret_redaction.h).
  std::shared_ptr<SecretValues> givenSecrets = std::make_shared<SecretValues>();

  // ==== tool sets, MCP, language servers, re-rooting and nudges ====
 public:
  // The tool list and tool sets (agent/tool_sets.h): disabled names, the
  // default and active lists, tool search, the inventory.
  ToolSets& Tools() { return toolSets; }
  const ToolSets& Tools() const { return toolSets; }
  // The secret-request and planning tools follow the switch into the
  // default list (agent.cc).
  void SetInteractiveMode(bool on);
  bool parallelToolCallsEnabled() const;

  // The MCP family and its servers (agent/mcp_servers.h).
  MCPServers& MCP() { return mcpServers; }
  const MCPServers& MCP() const { return mcpServers; }

  // The language-server manager and its start (agent/language_servers.h).
  agent::LanguageServers& LSP() { return languageServers; }
  const agent::LanguageServers& LSP() const { return languageServers; }

  // The nudge queues (agent/nudges.h): safe from any task.
  NudgeQueues& Nudges() { return nudges; }
  const NudgeQueues& Nudges() const { return nudges; }

 private:
  // The plan-mode list from the default list (the tool sets' filter).
  std::vector<ToolPtr> planModeTools(const std::vector<ToolPtr>& defaults) const;
  // ==== end of tool sets, MCP, language servers, re-rooting and nudges ====

  // ==== system prompt, prompt budget, titles, snapshots and small controls ====
 public:
  // The session's title (session_title.h) and its memory (agent_memory.h).
  SessionTitles& Titles() { return titles; }
  AgentMemory& Memory() { return memory; }

  // Read accessors (agent_session.cc); none locks beyond what it says.
  std::shared_ptr<config::Config> Config() const { return cfg; }
  base::FileSystemPtr Filesystem() const { return fs; }
  // "none" without a tokenizer, else the encoding's name or
  // "fallback (chars/4)".
  std::string TokenizerEncoding() const;
  std::string InferenceBaseURL() const;
  context::AppContextPtr AppContext() const { return appContext; }
  int64_t Turns() const { return turns; }
  const std::optional<base::Error>& AuthError() const { return authError; }
  // The account-service base URL: the app context's, else the
  // configuration's, else "" without either.
  std::string APIEndpoint() const;

  // Snapshots. Run on the task that owns the turn loop, or between runs.
  WindowSavePayload SnapshotWindowSavePayload();
  // text with every value the user gave through request_secrets redacted,
  // for those who write the agent's events out.
  std::string RedactGivenSecrets(std::string_view text) const { return givenSecrets->Redact(text); }
  WindowSavePayload buildWindowSavePayload(int64_t turn);

  // Small controls.
  void SetSubmitter(const std::string& submitter);
  // Swarm mode switches the resilient policies on once, for good.
  void SetInferenceMode(const std::string& mode);
  // The runs' trajectory in trajectory mode (trajectory_recording.h).
  TrajectoryRecording& Trajectory() { return trajectoryRecording; }
  // Errors: "http client not available", or the account service's.
  base::Result<std::string> GetMemoryManagementURL(const std::string& projectID);
  std::pair<std::string, std::optional<base::Error>> Run(const base::Context& ctx, const std::string& systemPromptID,
                                                         const std::string& prompt,
                                                         const std::vector<std::string>& images);

  // The window's terminal panel over the agent's shell (terminal_panel.h).
  TerminalPanel& Terminal() { return terminalPanel; }

  // The system prompt's inputs and composition (system_prompt.h).
  SystemPrompt& Prompt() { return systemPrompt; }
  const SystemPrompt& Prompt() const { return systemPrompt; }
  std::string CurrentInstructions() const { return currentInstructions; }
  // Takes the repository configuration for the next turn: user-disabled
  // tools re-applied, the language-server manager handed the new one.
  void UpdateRepoConfig(std::shared_ptr<repoconfig::Config> config);

  // The side calls to the title model: the session's title, a tool block's
  // summary, a branch name (side_calls.h).
  SideCalls& Side() { return sideCalls; }

 private:
  // The todo list as JSON text; "" when there is no list or it is empty.
  std::string currentTodoStatus();

  // The title, its tasks and their seams; New sets the generator to the
  // side calls' GenerateSessionTitle.
  SessionTitlesHost titlesHost();
  SessionTitles titles{titlesHost()};
  // The memory recalls, the pending memories and the memory observation;
  // after closing, which the memory's host reads.
  AgentMemoryHost memoryHost();
  AgentMemory memory{memoryHost()};
  // The memory's side runs reach their side agents' windows
  // (agent_memory.cc).
  friend struct memorySideAgent;
  // The session as its system prompt describes it.
  SystemPromptHost promptHost();
  SystemPrompt systemPrompt{promptHost()};
  // The terminal panel over the shell family.
  TerminalPanelHost terminalHost();
  TerminalPanel terminalPanel{terminalHost()};

  // ==== end of system prompt, prompt budget, titles, snapshots and small controls ====

  // ==== model access (agent/model/model_access.h) and the model choice (model_choice.h) ====
 public:
  // The inference clients, the call settings, the routing, the request tags
  // and the calls.
  ModelAccess& Models() { return models; }
  const ModelAccess& Models() const { return models; }
  // The model and its selection, the modes, the reasoning effort, the swarm
  // overrides, the side calls' models and the automatic model router.
  ModelChoice& Choice() { return choice; }
  const ModelChoice& Choice() const { return choice; }

 private:
  // The agent as model access reads it, and model access over it: the
  // clients, the call settings, the WebSocket route and its two locks.
  class modelSession;
  std::unique_ptr<ModelSession> modelSessionView;
  ModelAccess models;
  // What follows a switch of the model in the rest of the agent
  // (agent_routing.cc). Declared before the parts whose hosts hold the
  // model by reference.
  ModelChoiceHost modelChoiceHost();
  ModelChoice choice{modelChoiceHost()};
  // The side calls, over model access.
  SideCalls sideCalls{SideCallsHost{choice.TitleModel(), models, authError, appContext, givenSecrets}};
  // The error reports and breadcrumbs of model calls (stream_telemetry.h).
  StreamTelemetry streamTelemetry{StreamTelemetryHost{models, turns, window, serverSyncedWindowSize,
                                                      statefulResponsesEnabled, disablePreviousResponseID,
                                                      previousResponseID, choice.SelectionID(), currentSystemPromptID,
                                                      settings.requestTrackingTags, toolSets, customTools, httpClient}};
  // ==== end of model access ====

  // ==== the conversation and the telemetry of model calls ====
 public:
  // The error reports and breadcrumbs of failed or recovering model calls
  // (stream_telemetry.h).
  const StreamTelemetry& Telemetry() const { return streamTelemetry; }

  // The conversation (conversation.h): clearing, popping and loading the
  // window, its snapshot and last answer, the turn loop's repairs, the
  // context totals and the stateful chain.
  Conversation& History() { return conversation; }
  const Conversation& History() const { return conversation; }
  std::string CurrentSystemPromptID() const;

 private:
  // The conversation's view of this agent (window_ops.cc).
  ConversationHost conversationHost();
  // A loaded conversation's plan mode, tool lists, plan file, system
  // prompt id, title and loaded tools, after its window.
  void restoreLoadedSession(const WindowSavePayload& p);
  // Declared after the fields its host names.
  Conversation conversation{conversationHost()};

  // ==== end of the conversation and the telemetry of model calls ====


  // ==== tool execution, gates and tool-call batches ====
 public:
  // Tool execution (tool_executor.h): the confirmation switches and the
  // user's answers to the gates, the calls and batches, the result store.
  ToolExecutor& Executor() { return executor; }
  const ToolExecutor& Executor() const { return executor; }

 private:
  // The executor's view of this agent (agent_tool_executor.cc).
  ToolExecutorHost toolExecutorHost();
  // Whether the todo list has items.
  bool hasTodoList() const;
  // Declared after the fields its host reads; the host's functions read
  // them when called, never while the agent is being built.
  ToolExecutor executor{toolExecutorHost()};

  // The interim check-ins (interim_checkins.cc): the wait a batch of
  // several background sub-agents takes when no interim wait func is set.
  void runInterimWait(const base::Context& ctx, WaitGroup& wg, const std::vector<ToolCall>& batch);
  // Answers the sub-agents it started and whether the check-in ran.
  std::pair<int64_t, bool> runInterimTurn(const base::Context& ctx, WaitGroup& wg, interimwait::Events& events,
                                          const std::vector<std::string>& summaries);
  base::Result<responses::Response> interimInference(const base::Context& ctx);
  std::string execInterimSubagent(const base::Context& ctx, const ToolCall& call);
  // ==== end of tool execution, gates and tool-call batches ====

  // ==== turn loop: preparation, request cycle and recovery ====
 public:
  // The turn loop (turn_loop.h): the preparation, the turns and their
  // recovery, the final-answer gates and the tool-call turn.
  TurnLoop& Loop() { return loop; }

 private:
  // The loop is the agent's own machinery and reads most of the record.
  friend class TurnLoop;
  TurnLoop loop{*this};

  // The first steps of an observer's side run (agent/subagent/side_run.h)
  // fit the prompt into the side agent's window.
  friend std::string prepareSideRun(Agent& side, std::string prompt, const std::string& model,
                                    std::string_view split_prompt);

  // The external coding-agent turn (agent/external/claudemax_turn.h): the whole turn
  // answered by the Claude Code agent for a Claude-subscription selection.
  std::pair<std::string, std::optional<base::Error>> runClaudeMaxStreaming(const base::Context& ctx,
                                                                           RollbackAnchor anchor);
  friend struct claudeMaxTurn;
  friend class claudeMaxMCPServer;
  // How long the turn waits for the gateway's completed response once the
  // external agent's query has ended.
  base::Duration claudeMaxResponseWait = std::chrono::seconds(60);

  // ==== end of turn loop: preparation, request cycle and recovery ====

  // ==== turn loop: final-answer gates ====
 private:
  // The gates' tests run the turn through a door of their own
  // (turn_gates_testing.h): its entry, the conversation and the observers.
  friend struct FinalAnswerGatesTestAccess;

  // ==== end of turn loop: final-answer gates ====

  // ==== resilient run ====
 private:
  // Model access's Call, then in resilient mode the fallback models and
  // the outage wait on the primary (agent/resilience.h). Its events go to
  // onEvent, like the model call's.
  base::Result<responses::Response> resilientRun(const base::Context& ctx, const std::string& model,
                                                 const http::transport::RequestOptions& opts,
                                                 const std::function<void(const StreamEvent&)>& onEvent,
                                                 const responses::CreateRequest& request,
                                                 bool usedPreviousResponseID,
                                                 const std::vector<base::Json>& contextManagement);
  // The window a fallback model of contextWindow tokens is sent, compacted
  // when estimated (the window's estimate) is past 90 % of it; nullopt when
  // it had to be compacted and was not. compacted tells whether the window
  // returned differs from the agent's.
  std::optional<Window> fallbackCandidateWindow(const base::Context& ctx, const std::string& fallbackModel,
                                                int64_t estimated, int64_t contextWindow, bool* compacted);
  // ==== end of resilient run ====

  // ==== compaction entry points, snapshot events and the run guard ====
 public:
  // The events the session is saved from, the entry points of compaction
  // (forced, server-side, the local loop, the compact endpoint) and the run
  // guard (agent/persistence.h).
  SessionPersistence& Persistence() { return persistence; }

 private:
  SessionPersistence persistence;
  // ==== end of compaction entry points, snapshot events and the run guard ====

  // ==== checkpoints and commit naming ====
 public:
  // The store, the edited files, the checkpoint of a run, the squash and
  // the commit namer (agent/checkpoints.h).
  SessionCheckpoints& Checkpoints() { return checkpoints; }

 private:
  SessionCheckpoints checkpoints;
  // ==== end of checkpoints and commit naming ====

  // ==== plan mode (plan_mode.h; the rules are planmode's) ====
 public:
  PlanMode& Plan() { return planMode; }
  const PlanMode& Plan() const { return planMode; }

 private:
  // What plan mode changes in the rest of the agent (agent_plan_mode.cc).
  PlanModeHost planModeHost();
  // The plan-mode list and the three disabled names in.
  void applyPlanModeTools();
  void refreshInstructionsForPlanState();
  std::optional<base::Error> prepareImplementationContext(const std::string& promptID);
  // The plan file manager over this agent's model route.
  std::shared_ptr<planmode::PlanFileManager> makePlanFileManager();
  // Installs the planning, question, secret and todo hooks.
  void installPlanModeHooks();

  PlanMode planMode{planModeHost()};
  // ==== end of plan mode ====

  // ==== questions and secret requests (user_requests.h) ====
 public:
  UserRequests& Requests() { return userRequests; }
  // ==== end of questions and secret requests ====

  // ==== sub-agents, swarm identity and QA ====
 private:
  // The hosts of the swarm node, the sub-agent control and the user
  // requests, over this agent (agent_subagent_hosts.cc).
  SwarmNodeHost swarmNodeHost();
  SubagentControlHost subagentControlHost();
  UserRequestsHost userRequestsHost();
  SwarmNode swarmNode{swarmNodeHost()};
  SubagentControl subagentControl{subagentControlHost()};
  UserRequests userRequests{userRequestsHost()};
  // ==== end of sub-agents, swarm identity and QA ====
};

}  // namespace vorlan::agent
