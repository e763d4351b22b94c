// The turn in which the model called tools: load_tools answered locally in
// fallback mode, the rest executed, the outputs put into the window within
// the prompt budget, observers, the router and nudges, then the next turn or
// the end of the run.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/events/secret_redaction.h"
#include "agent/events/stream_emit.h"
#include "agent/window/tool_turn.h"
#include "agent/window_ops.h"
#include "base/gostr.h"
#include "llog/llog.h"
#include "planmode/planmode.h"
#include "tools/args.h"
#include "tools/capabilities.h"

namespace vorlan::agent {

// ---- pure pieces ----

loadToolsAnswer buildLoadToolsAnswer(const std::vector<tools::ToolDefinition>& found) {
  loadToolsAnswer out;
  for (const tools::ToolDefinition& def : found) {
    std::string name = toolDefinitionName(ToolDefinition(def));
    // A nameless definition is left out of both lists, which keeps LoadedTools and Schemas index
    // for index.
    if (name.empty()) continue;
    schemaEntry entry;
    entry.Name = name;
    // Any other type is reported by name alone; its empty description and parameters are then
    // omitted when the answer is marshalled.
    if (def.type == "function") {
      entry.Description = def.description;
      entry.Parameters = def.parameters;
    }
    out.LoadedTools.push_back(std::move(name));
    out.Schemas.push_back(std::move(entry));
  }
  return out;
}

namespace {

// Null and {} both count as empty; an empty array does not.
bool emptyTable(const base::Json& v) { return v.is_null() || (v.is_object() && v.empty()); }

}  // namespace

// Assembled from raw JSON pieces so that members keep the order they are added in. A tool "x" with
// no description and {} as parameters becomes a schema holding only its name, while "x" still
// appears in loaded_tools.
std::string marshalLoadToolsAnswer(const loadToolsAnswer& answer) {
  std::vector<std::string> names;
  names.reserve(answer.LoadedTools.size());
  for (const std::string& n : answer.LoadedTools) names.push_back(base::GoJSONQuote(n));
  std::vector<std::string> schemas;
  schemas.reserve(answer.Schemas.size());
  for (const schemaEntry& e : answer.Schemas) {
    base::RawJSONMembers members{{"name", base::GoJSONQuote(e.Name)}};
    if (!e.Description.empty()) members.emplace_back("description", base::GoJSONQuote(e.Description));
    if (!emptyTable(e.Parameters)) {
      // A schema Go could not encode (NaN) is left out rather than failing
      // the whole answer.
      if (auto params = base::MarshalGo(e.Parameters)) members.emplace_back("parameters", *params);
    }
    schemas.push_back(base::RawJSONObject(members));
  }
  return base::RawJSONObject({{"loaded_tools", base::RawJSONArray(names)}, {"schemas", base::RawJSONArray(schemas)}});
}

namespace {
// kArgFields ties the JSON key to the member for UnmarshalArgs.
struct loadToolsArgs {
  std::string query;
  static constexpr auto kArgFields = std::make_tuple(tools::Arg("query", &loadToolsArgs::query));
};
}  // namespace

base::Result<std::string> loadToolsQuery(const base::Json& args) {
  loadToolsArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  return a.query;
}

// Judges by exact name before anything runs, so a call that later fails still counts. An editing
// tool not listed here does not lead to the duplicate scan at the end of the turn.
bool hasPotentialFileEditToolCalls(const std::vector<ToolCall>& calls) {
  for (const ToolCall& c : calls) {
    if (c.Name == "edit" || c.Name == "move_file" || c.Name == "apply_patch" || c.Name == "delete_file" ||
        c.Name == "find_replace_in_file") {
      return true;
    }
  }
  return false;
}

// Searches from the back and changes one item at most. With no function_call_output among the
// outputs, they come back unchanged and the snippets are not placed.
Window appendMemorySnippetsToLastFunctionOutput(Window outputs, std::string_view snippets) {
  if (snippets.empty()) return outputs;
  for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) {
    if (it->Type() != "function_call_output") continue;
    std::string text;
    if (auto obj = it->Object(); obj && obj->contains("output") && (*obj)["output"].is_string()) {
      text = (*obj)["output"].get<std::string>();
    }
    // An output "ok" with the snippet "note" becomes "ok", a blank line, then "note".
    text += "\n\n";
    text += snippets;
    *it = buildFunctionCallOutputItem(it->CallID(), text);
    break;
  }
  return outputs;
}

// ---- the turn ----

namespace {

constexpr const char* kAwaitingUserInstruction = "Understood, awaiting next user instruction.";
// Compared against st.qaDispatchCount, which lives in the run state and so carries over from turn
// to turn.
constexpr int64_t kToolTurnQADispatchCap = 3;


}  // namespace

// For the model only: the window never showed it live, so a reopened
// thread does not draw it either.
void TurnLoop::appendAwaitingUserInstruction() {
  base::OrderedJson message = base::OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = kAwaitingUserInstruction;
  agent.conversation.window().push_back(
      addItemMetadata({{std::string(kMetadataDisplay), "none"}}, WindowItem::Built(message)));
}

// Returns the calls still to be executed, in their original order. Without a searchable catalog,
// or for a model that does not use the fallback, that is all of them. For load_tools followed by
// edit, the answer to load_tools goes into the window at once and only edit is returned.
std::vector<ToolCall> TurnLoop::answerLoadToolsCalls(const std::vector<ToolCall>& calls) {
  auto* search = dynamic_cast<tools::ToolCatalogSearchTool*>(agent.toolSets.ToolSearchTool().get());
  if (search == nullptr || !agent.toolSets.UsesLoadToolsFallback(agent.choice.Model())) return calls;
  std::vector<ToolCall> rest;
  for (const ToolCall& call : calls) {
    // A load_tools call whose arguments already failed to parse goes to the executor like any
    // other bad call.
    if (call.Name != "load_tools" || !call.ArgumentsError.empty()) {
      rest.push_back(call);
      continue;
    }
    auto query = loadToolsQuery(call.Args);
    if (!query) {
      // Refused as any call whose arguments do not read: the batch answers
      // it with the error and counts it as failed.
      ToolCall refused = call;
      refused.ArgumentsError = query.error().Message();
      rest.push_back(std::move(refused));
      continue;
    }
    loadToolsAnswer answer = buildLoadToolsAnswer(search->Search(*query));
    // Registers the found names with the tool sets, besides telling the model about them in the
    // answer.
    agent.toolSets.AddLoadedToolNames(answer.LoadedTools);
    agent.conversation.window().push_back(makeToolCallOutputItem(call, marshalLoadToolsAnswer(answer)));
  }
  return rest;
}

void TurnLoop::dumpTurnWindow(const std::vector<ToolDefinition>& defs, int64_t turn) {
  ContextWindowDump dump;
  dump.fs = agent.fs.get();
  dump.root = agent.Roots().Root();
  dump.app_context = agent.appContext.get();
  // The dump keeps a pointer to this copy, so it must outlive the dumpContextWindow call. The plan
  // text is redacted separately below because it is not part of the window.
  const Window redacted = redactRequestedSecrets(agent.conversation.window(), *agent.givenSecrets);
  dump.window = &redacted;
  dump.turns = agent.turns;
  dump.model = agent.choice.Model();
  dump.in_plan_mode = agent.planMode.Active();
  dump.system_prompt_id = agent.conversation.currentSystemPromptID();
  dump.plan_content = agent.givenSecrets->Redact(agent.planMode.Content());
  // A planning tool that is absent or does not expose plan state casts to null, and the dump then
  // has no planning view.
  if (auto* plan = dynamic_cast<planmode::PlanStateTool*>(agent.planMode.PlanningTool().get())) {
    dump.planning_tool = PlanningToolView{plan->CurrentPlanFile(), plan->InPlanMode()};
  }
  dump.file = &windowDumpFile;
  dumpContextWindow(dump, defs, turn);
}

// Runs one tool turn from the model's response to the decision to continue or stop. The order
// matters: the response is recorded before any output that answers it, outputs enter the window
// before observers and nudges add messages after them, and each early return saves the window
// itself where it has changed it.
turnStep TurnLoop::runToolCallTurn(const base::Context& ctx, runState& st, const responses::Response& resp,
                                   const std::vector<ToolCall>& calls) {
  const int64_t turn = st.turnIndex;

  agent.persistence.AppendAssistantResponseAndHandleCompaction(resp, turn);
  agent.conversation.markStatefulResponseSynced(resp.id);
  agent.persistence.EmitSyncAPISession(turn);

  const std::vector<ToolCall> toExecute = answerLoadToolsCalls(calls);
  // With nothing left to execute there is no batch to judge, so observers, the router and nudges
  // are passed over and the model is called again with the answers.
  if (toExecute.empty()) {
    agent.conversation.publishContextWindowSize();
    agent.conversation.publishContextTokenTotals();
    agent.Events().Publish(typedEvent(kStreamEventTurnComplete));
    ++agent.turns;
    agent.persistence.EmitWindowSave(turn);
    return turnStep::Next();
  }

  // The model's calls are on disk before they run: a kill during a long
  // command or a sub-agent keeps the conversation up to the call.
  agent.persistence.EmitWindowSave(turn);
  const bool editsFiles = hasPotentialFileEditToolCalls(toExecute);
  ToolBatchResult batch = agent.executor.ExecuteToolCalls(ctx, toExecute);

  // A finished plan-only run ends here without an error, and the batch's outputs are not added to
  // the window.
  if (agent.planMode.PlanOnlyDone()) {
    agent.persistence.EmitWindowSave(turn);
    agent.Events().Publish(typedEvent(kStreamEventComplete));
    return turnStep::End("", std::nullopt);
  }

  Window outputs;
  // No results at all: interrupted outputs stand in for the calls. If the context is not
  // cancelled, the turn goes on with outputs empty, so the insert further down adds nothing.
  if (!batch.items || batch.items->empty()) {
    for (const WindowItem& item : interruptedToolOutputs(calls)) agent.conversation.window().push_back(item);
    agent.conversation.appendInterruptedContinuityBridgeIfMissing();
    agent.persistence.EmitWindowSave(turn);
    if (auto err = ctx.Err()) return turnStep::End("", *err);
  } else if (auto err = ctx.Err()) {
    // Cancelled with some results: what finished is kept, and calls missing from the results get
    // an interrupted output. With calls c1 and c2 and a result for c1 only, c2 is filled in and
    // the bridge message is requested.
    outputs = std::move(*batch.items);
    const std::set<std::string> answered = collectResultCallIDs(outputs);
    bool filled = false;
    for (const ToolCall& call : calls) {
      if (answered.contains(call.CallID)) continue;
      outputs.push_back(makeToolCallOutputItem(call, formatInterruptedToolOutput(call.Name, call.Args)));
      filled = true;
    }
    agent.conversation.window().insert(agent.conversation.window().end(), outputs.begin(), outputs.end());
    if (filled) agent.conversation.appendInterruptedContinuityBridgeIfMissing();
    agent.persistence.EmitWindowSave(turn);
    return turnStep::End("", *err);
  } else {
    outputs = std::move(*batch.items);
  }

  // The budget is applied before the snippets are attached, so trimming cannot cut them, but their
  // length is not counted either.
  outputs = enforcePromptLengthBudget(std::move(outputs));
  outputs = appendMemorySnippetsToLastFunctionOutput(std::move(outputs), agent.memory.consumePendingMemorySnippets());
  // Copied rather than moved, because the trajectory recorder reads outputs below.
  agent.conversation.window().insert(agent.conversation.window().end(), outputs.begin(), outputs.end());

  // A failure here is published as an error event but does not end the turn.
  if (auto err = applyPendingImplementationContext()) {
    StreamEvent ev = typedEvent(kStreamEventError);
    ev.Error = *err;
    agent.Events().Publish(std::move(ev));
  }
  agent.conversation.publishContextTokenTotals();
  if (auto* recorder = agent.trajectoryRecording.Recorder()) recorder->AttachObservations(outputs);

  // Calls answered here (load_tools) succeeded; the batch's follow in order.
  if (toExecute.size() < calls.size()) st.consecutiveFailedCalls = 0;
  // The count carries over between turns and any success clears it. Starting from 1, a batch of
  // failed, succeeded, failed gives 2, 0, 1.
  for (const bool failed : batch.failed) st.consecutiveFailedCalls = failed ? st.consecutiveFailedCalls + 1 : 0;
  // A rejected batch is not stopped for its failures; it ends further down, with the
  // awaiting-instruction message.
  if (!batch.rejected && st.consecutiveFailedCalls >= kMaxConsecutiveFailedToolCalls) {
    return stopAfterFailedToolCalls(st);
  }

  if (agent.runObservers.Watches(observers::Trigger::kToolResult)) {
    const std::string lastToolName = calls.empty() ? std::string() : calls.back().Name;
    observers::Snapshot snap = agent.runObservers.Snapshot(turn, st.toolCallsSoFar, lastToolName, "");
    const observers::Action action = agent.runObservers.Registry()->Notify(ctx, observers::Trigger::kToolResult, snap);
    if (action.Kill) return turnStep::End("", base::Error("observer killed agent: " + action.KillReason));
    bool qaAnswered = false;
    if (action.ReadyForQA) {
      auto [text, blocking] =
          agent.swarmNode.DispatchQA(ctx, action.QASummary, st.qaDispatchCount, kToolTurnQADispatchCap);
      // Only a blocking, non-empty QA answer enters the window, and it then takes the place of the
      // observer's own prompt.
      if (!text.empty() && blocking) {
        agent.conversation.window().push_back(plainUserMessage(text));
        qaAnswered = true;
      }
    }
    if (!qaAnswered && !action.InjectPrompt.empty())
      agent.conversation.window().push_back(hiddenUserMessage(action.InjectPrompt));
  }

  // Routing is optional: on failure the run goes on, and the error is logged only in debug mode.
  if (auto routed = agent.choice.MaybeRunAutoModelRouter(ctx, "tool-call-interval", st.toolCallsSoFar, 0); !routed) {
    if (agent.settings.debugMode)
      llog::Print(fmt::format("[automodel] tool-interval routing failed: {}", routed.error().Message()));
  }

  bool planRejected = false;
  if (auto* planning = dynamic_cast<tools::PlanRejectionTool*>(agent.planMode.PlanningTool().get())) {
    planRejected = planning->PlanRejected();
  }
  // A rejection reported by either the batch or the planning tool ends the run without an error.
  // The closing message is appended before the save so that the saved window includes it.
  if (batch.rejected || planRejected) {
    appendAwaitingUserInstruction();
    agent.persistence.EmitWindowSave(turn);
    return turnStep::End("", std::nullopt);
  }

  // Filled when a nudge enters the window now, but published only after the turn-complete event
  // and the turn-end observers; a kill by those observers drops it.
  std::optional<StreamEvent> nudgeInserted;
  // A user's nudge goes first. Internal nudges are not flushed in the same turn and wait for a
  // later one.
  if (auto nudge = agent.nudges.FlushQueuedUserNudge()) {
    agent.conversation.window().push_back(buildUserMessageItem(
        nudge->Message, nudge->Images,
        {{std::string(kMetadataMode), agent.settings.inferenceMode}, {std::string(kMetadataQueued), "true"}}));
    StreamEvent ev = typedEvent(kStreamEventNudgeInserted);
    ev.NudgeID = nudge->ID;
    ev.NudgeMessage = nudge->Message;
    nudgeInserted = std::move(ev);
  } else if (auto internal = agent.nudges.FlushInternalNudges()) {
    agent.conversation.window().push_back(hiddenUserMessage(internal->Text, internal->Images));
    StreamEvent ev = typedEvent(kStreamEventNudgeInserted);
    ev.NudgeMessage = internal->Text;
    nudgeInserted = std::move(ev);
  }

  // Published after the nudge is in, so the reported size includes it.
  agent.conversation.publishContextWindowSize();
  if (agent.settings.debugMode) dumpTurnWindow(st.toolDefs, turn);

  agent.Events().Publish(typedEvent(kStreamEventTurnComplete));
  ++agent.turns;
  agent.persistence.EmitWindowSave(turn);

  if (agent.runObservers.Watches(observers::Trigger::kTurnEnd)) {
    observers::Snapshot snap = agent.runObservers.Snapshot(turn, st.toolCallsSoFar, "", "");
    const observers::Action action = agent.runObservers.Registry()->Notify(ctx, observers::Trigger::kTurnEnd, snap);
    if (action.Kill) {
      return turnStep::End("", base::Error(fmt::format("observer \"turn-end\" killed agent: {}", action.KillReason)));
    }
    if (!action.InjectPrompt.empty()) agent.conversation.window().push_back(hiddenUserMessage(action.InjectPrompt));
  }

  if (nudgeInserted) agent.Events().Publish(std::move(*nudgeInserted));

  // Reached only when the run continues; each earlier return skips the scan. A null duplicate tool
  // simply fails the cast.
  if (editsFiles) {
    if (auto* scan = dynamic_cast<tools::TurnEndScanTool*>(agent.duplicateTool.get())) scan->ScheduleTurnEndScan();
  }
  return turnStep::Next();
}

}  // namespace vorlan::agent
