// The Agent: one conversation session of the engine, and the owner of the
// parts a session is made of.
//
// Each part is a class with its own state and locks, reached through one
// accessor: the conversation (History()), the turn loop (Loop()), tool
// execution (Executor()), the tool sets, MCP and language servers (Tools(),
// MCP(), LSP()), model access and the model choice (Models(), Choice()), the
// resilient call (Resilience()), persistence and checkpoints, plan mode, the
// user's requests, memory, titles, the system prompt, the nudges, the event
// bus (Events()), the working roots (Roots()), sub-agents and the swarm node.
// A part reaches the rest of the session through its narrow Host, built over
// this agent in agent_wiring.h. What is left here is the record the parts
// share (the settings New fixes, the configuration, the tokenizer, the file
// state and the tool references) and the session's own entry points: a run,
// Close and the wait for background tasks.
//
// New (agent_options.h) builds one from a working root, the user
// configuration (may be absent) and a list of Options applied in order; it
// never fails: a missing login or endpoint is kept in authError (with
// skipInference) and reported when a run first needs the model, and optional
// parts that cannot be set up are left out. The parts other subsystems own
// come from the Seams table (agent_seams.h).
//
// Ownership: agents are held by std::shared_ptr; the one background task New
// may start (MCP start-up) and each run's memory recall hold their agent
// until they end. The agent owns its parts, tools and clients; the
// configuration, the app context, the repository configuration, a shared
// language-server manager, a given file system and a given HTTP client are
// borrowed.
//
// Threads: New runs on the caller's thread. Afterwards one run of the turn
// loop at a time owns the conversation state without a lock; the agent
// itself holds no lock: what other tasks touch lives in a part with its own
// leaf locks (each part's header names them). Threads the agent starts: one
// worker per approved call of a tool batch (tool_executor.h; Close waits for
// them); the session-title request, the prompt's memory recall and the
// observers' side runs, each counted out of its wait group after letting
// the agent go (Close and WaitBackgroundTasks wait for them, at most 5 s);
// the language-server start (language_servers.h, joined by Close and the
// destructor); and the MCP start-up task (events/startup_hooks.h).
//
// Where things are: the files of this package and what each part holds are
// listed in docs/architecture.md (the agent package's entry).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_memory.h"
#include "agent/agent_options.h"
#include "agent/agent_seams.h"
#include "agent/agent_settings.h"
#include "agent/agent_wiring.h"
#include "agent/checkpoints.h"
#include "agent/conversation.h"
#include "agent/events/secret_redaction.h"
#include "agent/interim_checkins.h"
#include "agent/language_servers.h"
#include "agent/mcp_servers.h"
#include "agent/model/model_access.h"
#include "agent/model_choice.h"
#include "agent/nudges.h"
#include "agent/persistence.h"
#include "agent/plan_mode.h"
#include "agent/resilience.h"
#include "agent/run_observers.h"
#include "agent/session_events.h"
#include "agent/session_title.h"
#include "agent/side_calls.h"
#include "agent/stream_telemetry.h"
#include "agent/subagent_control.h"
#include "agent/swarm_node.h"
#include "agent/system_prompt.h"
#include "agent/terminal_panel.h"
#include "agent/todo_state.h"
#include "agent/tool_executor.h"
#include "agent/tool_sets.h"
#include "agent/trajectory_recording.h"
#include "agent/turn_loop.h"
#include "agent/user_requests.h"
#include "agent/workspace_roots.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/vfs.h"
#include "config/config.h"
#include "context/context.h"
#include "filestate/filestate.h"
#include "http/transport/transport.h"
#include "repoconfig/repoconfig.h"
#include "tokenizer/tokenizer.h"
#include "tools/tool.h"

namespace vorlan::agent {

class Agent;
// Test access to the record, specialised by a few shared test doors
// (session_controls_testing.h, turn_loop_testing.h) for their own tags.
template <typename Tag>
struct AgentAccess;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // ---- small accessors and setters ----
  // The switches, limits and session values New fixed (agent_settings.h).
  const AgentSettings& Settings() const { return settings; }
  // The todo tool's list as the agent reads it (todo_state.h).
  const TodoState& Todo() const { return todo; }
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
  friend struct AgentWiring;
  friend class SubagentFactory;
  friend struct SubagentFactoryFamilies;
  friend class subagentRunner;
  // Tests reach the record through the shared AgentAccess doors.
  template <typename Tag>
  friend struct AgentAccess;

  // Builds the agent's model access over itself (agent_model_session.cc).
  Agent();

  // The parts this agent was built with; later controls build from it too.
  std::shared_ptr<const Seams> seams;
  // The switches, limits and session values New fixes (agent_settings.h).
  AgentSettings settings;

  // The login error New kept, the working roots (re-rooting renews the
  // parts that work in them, agent_roots.cc) and the configuration.
  std::optional<base::Error> authError;
  // What follows a change of the roots; its functions read the fields they
  // name when called, never while the agent is being built.
  WorkspaceRoots workspaceRoots{AgentWiring::rootsHost(*this)};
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
  TodoState todo;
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
  RunObservers runObservers{AgentWiring::runObserversHost(*this)};
  base::Context runCtx;

  // Compaction, plan mode and session.
  std::atomic<bool> pendingImplementationContext{false};
  std::string pendingImplementationPromptID;
  std::string originalPrompt;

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

  // The MCP family and its servers (agent/mcp_servers.h).
  MCPServers& MCP() { return mcpServers; }

  // The language-server manager and its start (agent/language_servers.h).
  agent::LanguageServers& LSP() { return languageServers; }
  const agent::LanguageServers& LSP() const { return languageServers; }

  // The nudge queues (agent/nudges.h): safe from any task.
  NudgeQueues& Nudges() { return nudges; }

  // ==== end of tool sets, MCP, language servers, re-rooting and nudges ====

  // ==== system prompt, prompt budget, titles and small controls ====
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

  // text with every value the user gave through request_secrets redacted,
  // for those who write the agent's events out.
  std::string RedactGivenSecrets(std::string_view text) const { return givenSecrets->Redact(text); }

  // Small controls.
  void SetSubmitter(const std::string& submitter);
  // Swarm mode switches the resilient policies on once, for good.
  void SetInferenceMode(const std::string& mode);
  // The runs' trajectory in trajectory mode (trajectory_recording.h).
  TrajectoryRecording& Trajectory() { return trajectoryRecording; }
  // Errors: "http client not available", or the account service's.
  base::Result<std::string> GetMemoryManagementURL(const std::string& projectID);

  // The window's terminal panel over the agent's shell (terminal_panel.h).
  TerminalPanel& Terminal() { return terminalPanel; }

  // The system prompt's inputs and composition (system_prompt.h).
  SystemPrompt& Prompt() { return systemPrompt; }
  const SystemPrompt& Prompt() const { return systemPrompt; }
  // Takes the repository configuration for the next turn: user-disabled
  // tools re-applied, the language-server manager handed the new one.
  void UpdateRepoConfig(std::shared_ptr<repoconfig::Config> config);

  // The side calls to the title model: the session's title, a tool block's
  // summary, a branch name (side_calls.h).
  SideCalls& Side() { return sideCalls; }

 private:
  // The title, its tasks and their seams; New sets the generator to the
  // side calls' GenerateSessionTitle.
  SessionTitles titles{AgentWiring::titlesHost(*this)};
  // The memory recalls, the pending memories and the memory observation;
  // after closing, which the memory's host reads.
  AgentMemory memory{AgentWiring::memoryHost(*this)};
  // The memory's side runs reach their side agents' windows
  // (agent_memory.cc).
  friend struct memorySideAgent;
  // The session as its system prompt describes it.
  SystemPrompt systemPrompt{AgentWiring::promptHost(*this)};
  // The terminal panel over the shell family.
  TerminalPanel terminalPanel{AgentWiring::terminalHost(*this)};

  // ==== end of system prompt, prompt budget, titles and small controls ====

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
  ModelChoice choice{AgentWiring::modelChoiceHost(*this)};
  // The side calls, over model access.
  SideCalls sideCalls{SideCallsHost{choice.TitleModel(), models, authError, appContext, givenSecrets}};
  // The error reports and breadcrumbs of model calls (stream_telemetry.h).
  // It reads the conversation, declared below, only when a report is made.
  StreamTelemetry streamTelemetry{StreamTelemetryHost{models, turns, conversation, choice.SelectionID(),
                                                      settings.requestTrackingTags, toolSets, customTools, httpClient}};
  // ==== end of model access ====

  // ==== the conversation and the telemetry of model calls ====
 public:
  // The error reports and breadcrumbs of failed or recovering model calls
  // (stream_telemetry.h).
  const StreamTelemetry& Telemetry() const { return streamTelemetry; }

  // The conversation (conversation.h): the window, its stateful chain and
  // system prompt; clearing, popping and loading the window, its snapshot
  // and last answer, the turn loop's repairs and the context totals.
  Conversation& History() { return conversation; }

 private:
  // The conversation over this agent (window_ops.cc); declared after the
  // fields its host names, and before the parts whose hosts hold
  // references to its state (the resilient calls, the persistence, the
  // checkpoints).
  Conversation conversation{AgentWiring::conversationHost(*this)};

  // ==== end of the conversation and the telemetry of model calls ====


  // ==== tool execution, gates and tool-call batches ====
 public:
  // Tool execution (tool_executor.h): the confirmation switches and the
  // user's answers to the gates, the calls and batches, the result store.
  ToolExecutor& Executor() { return executor; }
  const ToolExecutor& Executor() const { return executor; }

 private:
  // Tool execution over this agent (agent_tool_executor.cc). Declared
  // after the fields its host reads; the host's functions read them when
  // called, never while the agent is being built.
  ToolExecutor executor{AgentWiring::toolExecutorHost(*this)};

  // The interim check-ins (interim_checkins.h): the wait a batch of
  // several background sub-agents takes when no interim wait func is set.
  friend class InterimCheckins;
  InterimCheckins interimCheckins{*this};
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

  // The external coding-agent turn (agent/external/claudemax_turn.h), the
  // Seams table's externalTurn: the whole turn answered by the Claude Code
  // agent for a Claude-subscription selection.
  friend struct claudeMaxTurn;
  friend class claudeMaxMCPServer;

  // ==== end of turn loop: preparation, request cycle and recovery ====

  // ==== turn loop: final-answer gates ====
 private:
  // The gates' tests run the turn through a door of their own
  // (turn_gates_testing.h): its entry, the conversation and the observers.
  friend struct FinalAnswerGatesTestAccess;

  // ==== end of turn loop: final-answer gates ====

  // ==== resilient run ====
 public:
  // Model access's Call, then in resilient mode the fallback models and
  // the outage wait on the primary (agent/resilience.h).
  ResilientCalls& Resilience() { return resilientCalls; }

 private:
  // Declared after the fields its host names, but for the persistence: the
  // host holds it by reference and the part reaches it only in a call.
  ResilientCalls resilientCalls{
      ResilientCallsHost{settings.resilientMode, settings.resilienceConfig, models, persistence, conversation.window(),
                         tokenizer, conversation.previousResponseID(), conversation.serverSyncedWindowSize(), turns}};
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
  PlanMode planMode{AgentWiring::planModeHost(*this)};
  // ==== end of plan mode ====

  // ==== questions and secret requests (user_requests.h) ====
 public:
  UserRequests& Requests() { return userRequests; }
  // ==== end of questions and secret requests ====

  // ==== sub-agents, swarm identity and QA ====
 private:
  // Over this agent through their hosts (agent_subagent_hosts.cc).
  SwarmNode swarmNode{AgentWiring::swarmNodeHost(*this)};
  SubagentControl subagentControl{AgentWiring::subagentControlHost(*this)};
  UserRequests userRequests{AgentWiring::userRequestsHost(*this)};
  // ==== end of sub-agents, swarm identity and QA ====
};

}  // namespace vorlan::agent
