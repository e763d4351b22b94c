// The turn loop: what one prompt's run does between RunStreaming's start and
// its end. The preparation takes the prompt into the window under the
// system prompt it renders; then each turn checks the context and the
// inactivity observer, compacts when the window is full, makes one model
// call and goes on by what came back: recovery from a failed call, the
// tools-disabled answer, the final-answer turn and its gates, or the
// tool-call turn.
//
// A TurnLoop is the agent's own machinery: it holds the Agent it belongs to
// and reads and writes most of its record (the window and its chain, the
// counters, the settings, the parts), as a friend of Agent. It owns only
// what the loop alone keeps between its steps: the model call tests put in
// place of the real one, the commentary turns without tool calls in a row,
// the debug dump's file and the images of the prompt that began the
// conversation. One run's own state (runState, run_state.h) lives on the
// run's stack.
//
// Files: agent_run.cc (the preparation, a turn's request cycle and the
// model call), agent_turn_recovery.cc (a failed call, the answered call
// taken in, the tools-disabled answer), agent_turn_gates.cc (the
// final-answer turn and its gates), agent_tool_turn.cc (the tool-call
// turn), agent_budget.cc (the tool results cut to the prompt budget),
// agent_plan_mode.cc (the implementation context plan mode leaves).
//
// Threads: no lock. Everything runs on the task that runs RunStreaming, one
// run at a time; the stream callback runs on it too, inside the model call.
// The model call's override is set before a run and only read during one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events/stream_emit.h"
#include "agent/events/stream_event.h"
#include "agent/run_state.h"
#include "agent/toolset/tool_definition.h"
#include "agent/window/window_items.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/transport/request_option.h"
#include "responses/responses.h"

namespace vorlan::agent {

class Agent;
template <typename Tag>
struct AgentAccess;
struct TurnLoopTag;
struct ScriptedModelTag;

class TurnLoop {
 public:
  // The model call the loop makes, as model access's Call (or the agent's
  // resilient run in resilient mode) is called; a scripted stand-in
  // replaces it in tests.
  using ModelCallFunc = std::function<base::Result<responses::Response>(
      const base::Context& ctx, const std::string& model, const http::transport::RequestOptions& opts,
      const std::function<void(const StreamEvent&)>& onEvent, const responses::CreateRequest& request)>;

  explicit TurnLoop(Agent& agent) : agent(agent) {}
  TurnLoop(const TurnLoop&) = delete;
  TurnLoop& operator=(const TurnLoop&) = delete;

  // Everything before the first turn (agent_run.cc). An end when the run
  // cannot start or was handed to another route; nullopt to run the turns.
  std::optional<turnStep> prepareRun(const base::Context& ctx, runState& st, const std::string& systemPromptID,
                                     const std::string& prompt, const std::vector<std::string>& images);
  // One turn: the checks at its start, compaction, the request and the
  // model call, then what follows the call.
  turnStep runTurn(const base::Context& ctx, runState& st);

  // Null: the real model call.
  const ModelCallFunc& ModelCallOverride() const { return modelCallOverride; }

 private:
  // Tests drive the loop's steps through their doors (turn_loop_testing.h,
  // turn_gates_testing.h) and install a scripted model call
  // (agent/testing/scripted_model.h).
  friend struct AgentAccess<TurnLoopTag>;
  friend struct AgentAccess<ScriptedModelTag>;
  friend struct FinalAnswerGatesTestAccess;

  std::optional<turnStep> runTurnStartChecks(const base::Context& ctx, runState& st);
  // The turn's compaction; contextManagement receives the server-side entry
  // when the provider compacts instead.
  std::optional<turnStep> runTurnCompaction(const base::Context& ctx, runState& st, std::string_view defsArray,
                                            const http::transport::RequestOptions& compactionOptions,
                                            std::vector<base::Json>& contextManagement);
  // The run's stream callback: reasoning capture, streamed text and the
  // seen-call tables, then the event onto the bus.
  std::function<void(const StreamEvent&)> runStreamCallback(runState& st);
  base::Result<responses::Response> callModel(const base::Context& ctx, const http::transport::RequestOptions& opts,
                                              const std::function<void(const StreamEvent&)>& onEvent,
                                              const responses::CreateRequest& request, bool stateful,
                                              const std::vector<base::Json>& contextManagement);
  // "Take the streamed text": appended as a partial assistant message, then
  // emptied.
  void takeStreamedText(runState& st);
  bool supportsServerSideCompaction() const;

  // After the model call (agent_turn_recovery.cc): a failed call
  // (recovery), or the response taken in and handed to the tools-disabled
  // path, the final-answer turn or the tool-call turn.
  turnStep runFailedCallRecovery(const base::Context& ctx, runState& st, const base::Error& err);
  turnStep runAnsweredTurn(const base::Context& ctx, runState& st, const responses::Response* resp);
  turnStep runToolsDisabledTurn(runState& st, const responses::Response& resp, const std::vector<ToolCall>& calls);
  // The end of a run whose model kept failing its tool calls: a note for
  // the model in the window, saved, a checkpoint of what the run changed,
  // a "system_message" for the user, and kTooManyFailedToolCalls.
  turnStep stopAfterFailedToolCalls(runState& st);

  // The turn whose response made no tool call (agent_turn_gates.cc): the
  // gates, then completion.
  turnStep runFinalAnswerTurn(const base::Context& ctx, runState& st, const responses::Response& resp);
  // "Add the response": into the window (compaction handled), marked synced,
  // the API session published.
  void addFinalTurnResponse(const responses::Response& resp, int64_t turnIndex);

  // The tool-call turn (agent_tool_turn.cc).
  turnStep runToolCallTurn(const base::Context& ctx, runState& st, const responses::Response& resp,
                           const std::vector<ToolCall>& calls);
  // In load-tools fallback mode with a searchable tool-search tool, answers
  // each "load_tools" call into the window (the names found stay loaded);
  // returns the calls left for execution, in order.
  std::vector<ToolCall> answerLoadToolsCalls(const std::vector<ToolCall>& calls);
  // The batch of tool results cut to what fits beside the window
  // (agent_budget.cc).
  Window enforcePromptLengthBudget(Window items);
  // The assistant message that ends a run after a rejection.
  void appendAwaitingUserInstruction();
  // Applies, once, the implementation context plan mode queued when a plan
  // was accepted (agent_plan_mode.cc).
  std::optional<base::Error> applyPendingImplementationContext();
  // The debug-mode window dump with this turn's definitions.
  void dumpTurnWindow(const std::vector<ToolDefinition>& defs, int64_t turn);

  Agent& agent;
  // Null: the real model call.
  ModelCallFunc modelCallOverride;
  // Final answers in commentary phase since the run began or since the last
  // final answer in another phase; past two, the model is told it is stuck.
  int64_t commentaryNoToolTurns = 0;
  // What the last debug dump wrote.
  WindowDumpFile windowDumpFile;
  // The images of the prompt that began the conversation (or changed its
  // system prompt).
  std::vector<std::string> originalImages;
};

}  // namespace vorlan::agent
