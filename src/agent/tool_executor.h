// The agent's tool execution: one call, the gate chain, a batch of calls on
// worker threads, and the store of cut results with its paging.
//
// A ToolExecutor owns what decides whether and how a call runs: the
// confirmation switches (requireConfirm, autoAccept), the before-exec hook,
// the gate token that keeps one question open at a time, the interim wait
// of a batch of background sub-agents, the allow-list lock of tools that
// reach outside the workspace, the workers of the batches still running,
// the cut of a result (maxResultTokens) and the whole texts of cut results
// the session's tool_results files do not serve. What it reads from the
// rest of the agent (the tool list, the bus, the application context, the
// workspace, the checkpoint store, the language servers, plan mode, the
// nudges, the sub-agents' check-ins) comes through its ToolExecutorHost,
// which knows the agent only as an owner to keep alive. The records and free functions of one call are
// in tool_exec.h, those of a batch in tool_batch.h.
//
// Files: tool_exec.cc (one call, its result as the model reads it, the
// result store and its pages), tool_gates.cc (the switches, the gates and
// their questions), tool_batch.cc (the gate chain, the batch, the language
// servers after a write).
//
// Locks: settingsMu guards the two switches, the hook and the interim wait
// func, and resultStoreMu the result store; neither is held while calling
// out, except that RequiresConfirmation reads the host's plan mode under
// settingsMu (plan mode's flag takes no lock). externalToolMu is held around
// the whole of a call that carries an outside allow-list (the allow-list is
// a setting of the shared tool value): the tool runs, and the host is read,
// under it.
//
// Threads: the batch's gates run on the turn's thread; one worker thread
// per approved call (counted in workers, each holding the host's owner
// while it runs, left to finish on their own when the batch is cancelled;
// WaitWorkers waits for them). Everything public is safe from any thread;
// the settings are meant to change between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_seams.h"
#include "agent/events/event_bus.h"
#include "agent/events/secret_redaction.h"
#include "agent/events/stream_emit.h"
#include "agent/tool_batch.h"
#include "agent/tool_exec.h"
#include "agent/toolset/tool_list.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/vfs.h"
#include "checkpoint/checkpoint.h"
#include "context/context.h"
#include "lsp/lsp.h"
#include "telemetry/tracing/tracing.h"
#include "tokenizer/tokenizer.h"
#include "tools/effects.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/tool.h"
#include "tools/work_callbacks.h"

namespace vorlan::agent {

// A guard called before each tool call with the call's name, its arguments
// and what the tool that answers the name declares it does (tools/effects.h).
using BeforeToolExecFunc =
    std::function<std::pair<bool, std::string>(const std::string&, const tools::Json&, const tools::ToolEffects&)>;

// What tool execution reads from the agent that holds it. Every function is
// called when the value is needed (they may change between runs), never
// under a lock of the executor; all must be set.
struct ToolExecutorHost {
  // The agent's tool list (its own lock): calls are looked up in it, and its
  // limits and disabled names apply.
  ToolList* tools = nullptr;
  // The owner, held by each batch worker and each callback handed to a
  // tool while it runs (a worker of a cancelled batch may outlive the run).
  std::function<std::weak_ptr<const void>()> owner;

  // The session.
  std::function<std::shared_ptr<EventBus>()> bus;
  // The context the user's answers are published under.
  std::function<base::Context()> busContext;
  std::function<context::AppContextPtr()> appContext;
  std::function<std::string()> root;
  std::function<base::FileSystemPtr()> fs;
  std::function<std::string()> inferenceMode;
  std::function<int64_t()> turn;
  std::function<std::shared_ptr<tokenizer::Tokenizer>()> tokenizer;
  // The values the user handed to request_secrets.
  std::function<std::shared_ptr<SecretValues>()> givenSecrets;
  // Whether the user can be asked (the external-access gate blocks
  // otherwise).
  std::function<bool()> interactive;
  std::function<bool()> inPlanMode;

  // Other parts.
  std::function<std::shared_ptr<checkpoint::CheckpointCreator>()> checkpointStore;
  std::function<std::shared_ptr<lsp::Manager>()> lspManager;
  // Whether the todo list has items (the formatter then says so).
  std::function<bool()> hasTodoList;
  // The duplicate scan, which records results (null when not built).
  std::function<ToolPtr()> duplicateTool;
  // Adds names to the session's disabled tools.
  std::function<void(const std::vector<std::string>&)> disableTools;
  std::function<void(std::string)> queueNudge;
  std::function<std::shared_ptr<tools::NudgeInterruptProvider>()> nudgeInterrupts;
  // Whether the agent has sub-agents wired (a swarm batch with several
  // background sub-agents then waits through check-ins).
  std::function<bool()> subagentsWired;
  // The check-in wait used when no interim wait func is set.
  InterimWaitFunc interimCheckIns;
};

class ToolExecutor {
 public:
  explicit ToolExecutor(ToolExecutorHost host);
  ToolExecutor(const ToolExecutor&) = delete;
  ToolExecutor& operator=(const ToolExecutor&) = delete;

  // ---- settings ----
  // requireConfirm is never on while autoAccept is: setting it then clears
  // it, and turning autoAccept on clears it. Calls are confirmed when the
  // switch is on or the agent is in plan mode, never under auto-accept.
  void SetRequireConfirmation(bool on);
  bool RequiresConfirmation() const;
  void SetAutoAccept(bool on);
  bool AutoAccept() const;
  void SetBeforeToolExec(BeforeToolExecFunc hook);
  BeforeToolExecFunc BeforeToolExec() const;
  // The sub-agent subsystem's wait for batches of background sub-agents;
  // without one the batch waits for its workers.
  void SetInterimWaitFunc(InterimWaitFunc fn);
  // The language servers' diagnostics in the edit tools' results.
  void SetLSPDiagnosticsOnWrite(bool on) { lspDiagnosticsOnWrite = on; }
  // The tokens a result may take before it is cut (0: never cut); set
  // while the agent is built.
  void SetMaxResultTokens(int64_t n) { maxResultTokens = n; }
  int64_t MaxResultTokens() const { return maxResultTokens; }

  // ---- the user's answers, published under the host's bus context ----
  // A non-empty call id answers only the question about that call.
  void SendConfirmation(bool approved, std::string toolCallID = "");
  void SendExternalAccessConfirmation(bool confirmed, bool allowForSession, std::vector<std::string> paths,
                                      std::string toolCallID = "");
  void SendPermissionRetryConfirmation(bool confirmed);

  // ---- running calls ----
  // Runs a named tool outside a turn: no ids, not custom, no gates.
  base::Result<tools::Json> ExecTool(const std::string& name, const tools::Json& args);
  // One call on ctx without the gates; "unknown tool: NAME" when no tool
  // answers it.
  base::Result<tools::Json> ExecCall(const base::Context& ctx, const ToolCall& call);
  // The batch: gates in call order, approved calls on workers, answers back
  // in order (tool_batch.h).
  ToolBatchResult ExecuteToolCalls(const base::Context& ctx, const std::vector<ToolCall>& calls);
  // What the gate chain makes of one call (limit, external access,
  // confirmation, the hook).
  CallGateResult RunCallGates(const base::Context& ctx, const ToolCall& call);
  // Runs a gated call, with its approved outside paths on the tool's
  // allow-list for the call.
  base::Result<tools::Json> RunWithAllowlist(const base::Context& ctx, const ToolPtr& tool, const ToolCall& call,
                                             const std::vector<std::string>& externalPaths);
  // A single call through the gate chain, then run; a refusal is an error
  // whose text is the refusal the model would read.
  base::Result<tools::Json> ExecGatedToolCall(const base::Context& ctx, const ToolCall& call);
  // The scripting tool's view: the definitions a script may call (the
  // scripting tools left out) and a gated call of one of them.
  std::vector<ToolDefinition> MultistepToolDefinitions() const;
  base::Result<tools::Json> ExecMultistepToolCall(const base::Context& ctx, const std::string& name,
                                                  const tools::Json& args);
  // Waits for the workers of earlier batches; false when ctx ended first.
  bool WaitWorkers(const base::Context& ctx) { return workers.Wait(ctx); }

  // ---- results ----
  FormattedToolResult FormatResultForModel(const std::string& callID, const std::string& toolName,
                                           const base::Result<tools::Json>& result);
  StreamPublisher Publisher(EventBus* bus) const;
  void PublishToolResult(const ToolCall& call, const std::string& text, const base::Json* data);
  // Keeps the whole text of a cut result for paging: in the session's
  // tool_results file, and in memory only where that file cannot serve it.
  void KeepWholeResult(const std::string& callID, std::string whole);
  // Whether the result of callID is kept in memory.
  bool KeepsResult(const std::string& callID) const;
  void ClearKeptResults();
  // A page of a kept result, from memory or from the session's file; safe
  // from any task.
  ToolResultPage GetToolResultPage(const std::string& callID, int64_t offset, int64_t limit);

  // ---- questions through the gate ----
  // The confirmation question for one call (the external agent asks it for
  // its own tools too).
  GateOutcome AwaitConfirmation(const base::Context& ctx, const ToolCall& call);
  // The screenshot-permission question; false when nobody answers.
  bool AwaitPermissionRetry(const std::string& permission, const std::string& message);
  // Whether a workspace's own language server may run, asked as a tool
  // confirmation; none when nobody can answer (no bus, not interactive) or
  // when ctx ends.
  std::optional<bool> AskWorkspaceServer(const base::Context& ctx, const lsp::WorkspaceServer& server);

  // ---- language servers ----
  // Every path changed since the run began goes to the running language
  // servers, after a change the engine did not make itself (the external
  // agent's own tools).
  void TellLSPOfWorkspaceChanges(const base::Context& ctx);

 private:
  friend struct ToolExecutorTestAccess;

  // Running one call.
  base::Result<tools::Json> execMatchedTool(const base::Context& ctx, const ToolPtr& tool, const ToolCall& call);
  base::Context toolTraceContext(const base::Context* ctx) const;
  std::vector<telemetry::tracing::Attribute> toolTraceAttributes(const ToolCall& call) const;
  ToolPtr toolFor(const std::string& name) const;

  // Gates.
  // What the family that answers name declares; an unanswered name counts
  // as changing files.
  tools::ToolEffects effectsOf(const std::string& name) const;
  // A name of the confirmation table or an "mcp_" name outside auto mode, or
  // a name whose family declares that it changes files, runs commands or
  // types into a terminal (a family that declares nothing counts as changing
  // files).
  bool needsConfirmation(const std::string& name) const;
  std::vector<pathpolicy::ExternalPathDetail> detectExternalAccess(const ToolCall& call) const;
  GateOutcome awaitExternalAccessConfirmation(const base::Context& ctx, const std::vector<std::string>& paths,
                                              const ToolCall& call);
  // Takes the gate token (false when ctx or the application context ends
  // first); the guard returns it.
  bool acquireGate(const base::Context& ctx);
  void releaseGate();

  // Batches.
  // One worker's steps; nullopt when the turn ended before the call began.
  std::optional<toolResult> runApprovedCall(const base::Context& ctx, const std::vector<ToolPtr>& tools,
                                            const approvedCall& ac);
  // Asks the language servers about each file an edit wrote and adds what
  // they answered within the budget on batch's clock to the edit's result
  // ("lsp_diagnostics", one entry per file a server handles).
  void forceLSPDiagnosticsOnWrite(const base::Context& batch, const ToolCall& call, tools::Json& result);
  // After a call that may have changed files by other means than the edit
  // tools (a shell command, a file tool, an undeclared tool): the paths the
  // checkpoint store sees changed since the run began go to the running
  // language servers, so their next answers are for the files as they are.
  void tellLSPOfChangedFiles(const base::Context& ctx, const ToolCall& call);
  std::vector<std::string> extractWritePaths(const ToolCall& call, const tools::Json& result) const;
  void interimWaitWithCheckIns(const base::Context& ctx, WaitGroup& wg, const std::vector<ToolCall>& batch);

  const ToolExecutorHost host;

  mutable std::mutex settingsMu;
  bool requireConfirm = false;        // guarded by settingsMu
  bool autoAccept = false;            // guarded by settingsMu
  BeforeToolExecFunc beforeToolExec;  // guarded by settingsMu
  InterimWaitFunc interimWait;        // guarded by settingsMu
  // Set while the agent is built, read by the calls.
  bool lspDiagnosticsOnWrite = false;
  int64_t maxResultTokens = 0;
  base::Duration lspWriteDiagnosticsBudget = kLSPWriteDiagnosticsBudget;

  // One question open at a time: holding the single slot is holding the gate.
  std::shared_ptr<base::Channel<std::monostate>> gateToken = std::make_shared<base::Channel<std::monostate>>(1);
  std::mutex externalToolMu;
  // Every tool worker of a batch, counted out when it ends.
  WaitGroup workers;

  // The whole texts of cut results the session's tool_results files do not
  // serve (no session folder, a failed write, a given secret redacted in
  // the file).
  mutable std::shared_mutex resultStoreMu;
  std::map<std::string, std::string> resultStore;  // guarded by resultStoreMu
};

}  // namespace vorlan::agent
