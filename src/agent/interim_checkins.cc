// Interim check-ins: the wait of a batch of background sub-agents, the
// check-in turns along it, their model call and their sub-agent starts.
#include "agent/interim_checkins.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/deferred_tools.h"
#include "agent/events/reasoning.h"
#include "agent/events/stream_emit.h"
#include "agent/formatter/formatter.h"
#include "agent/run_state.h"
#include "agent/stateful.h"
#include "agent/tool_exec.h"
#include "agent/toolset/tool_definition.h"
#include "agent/window/compaction_split.h"
#include "agent/window/tool_pairing.h"
#include "agent/window/tool_turn.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "interimwait/interimwait.h"
#include "tools/capabilities.h"
#include "tools/subagent/manager.h"

namespace vorlan::agent {

namespace {

namespace iw = interimwait;

// Groups the debug lines of the wait, the turn and the model call under one log category.
constexpr std::string_view kInterimCategory = "swarm.interim";
// Counts turns for which runTurn reported that it ran, including one whose model call failed.
// Skipped turns are free, so a wait may try more than three times.
constexpr int64_t kMaxCheckIns = 3;
// Counted in code points, not bytes, and applied to each running sub-agent's task line, so one
// long task cannot flood the check-in message.
constexpr size_t kRunningTaskLimit = 120;

// In other modes Wait still drains results and counts completions, but every trigger is passed
// over.
bool isSwarmInference(const std::string& mode) { return mode == "swarm" || mode == "swarm-subplanner"; }

// Gives a line such as "Agent lint completed (3 files edited). Output: ok". The text is not
// shortened here, unlike the task of a running sub-agent.
std::string completionSummary(const tools::subagent::CompletionNotification& n) {
  return fmt::format("Agent {} {} ({} files edited). Output: {}", n.Label, n.Success ? "completed" : "failed",
                     n.FilesEdited, n.OutputText);
}

// The first limit code points and "…" when the text is longer.
std::string cutCodePoints(const std::string& text, size_t limit) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Tested only while bytes remain, so a text of exactly limit code points comes back whole and
    // without the ellipsis. With limit 2, "aéb" stops at byte 3 and gives "aé…".
    if (count == limit) return text.substr(0, i) + "…";
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation or
    // invalid byte counts as one, so the loop moves on at every step. A sequence cut off at the
    // end may carry i past the size, which just ends the loop.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    ++count;
  }
  return text;
}

// The window a check-in is sent: without tool calls whose outputs are not
// in yet (the batch's own, still running).
Window interimWindowForRequest(const Window& window) {
  // A first pass collects the answered ids, because an output stands after its call and a single
  // pass would drop answered calls too.
  std::set<std::string> answered;
  for (const WindowItem& item : window) {
    for (std::string& id : extractToolResultIDs(item)) answered.insert(std::move(id));
  }
  Window out;
  out.reserve(window.size());
  for (const WindowItem& item : window) {
    const ItemTypeInfo info = getItemTypeInfo(item);
    // The Responses API refuses a function call that has no output, hence the filter. A call
    // without an id cannot be matched and is kept. Only the copy is thinned; the conversation's
    // own window keeps the call for the output that comes later.
    if ((info.Type == "function_call" || info.Type == "custom_tool_call") && !info.CallID.empty() &&
        !answered.contains(info.CallID)) {
      continue;
    }
    out.push_back(item);
  }
  return out;
}

}  // namespace

// Works as one event loop: results go into the window, nudges and completions may lead to runTurn,
// and the end of the context or of the workers leaves through finish. Results are appended here
// and not on the sub-agents' tasks, so the window is written by one thread. wg must outlive the
// call, since the watcher and the started tasks refer to it.
void InterimCheckins::Wait(const base::Context& ctx, WaitGroup& wg, const std::vector<ToolCall>& batch) {
  Agent& a = agent_;
  // May be null. The loop then gets no completion channel, and runTurn goes without the list of
  // running sub-agents.
  const std::shared_ptr<tools::subagent::SubagentManager> core = a.subagentControl.Manager();
  const std::string name = a.swarmNode.Name();
  const bool swarm = isSwarmInference(a.settings.inferenceMode);
  iw::Events events(ctx, a.nudges.NotifyChannel(), core ? core->CompletionNotifyCh() : nullptr);
  // wg.Wait blocks, so it is handed to the event queue as a callback and its end reaches the loop
  // as an event like the others.
  events.WatchDone([&wg, ctx] { wg.Wait(ctx); });

  int64_t pending = 0;
  // Despite its name this is a running total of starts and does not go down; work is left while
  // completed < pending. With a batch of two and one more started by a check-in it is 3, so the
  // second completion (2 < 3) can still open a turn.
  for (const ToolCall& c : batch) pending += c.Name == "start_subagent" ? 1 : 0;
  int64_t completed = 0;
  int64_t checkIns = 0;
  // Completions not yet told to the model. Cleared only after a turn that ran, so a skipped turn
  // leaves them for the next one.
  std::vector<std::string> summaries;

  // The event carries the call id and the text but not the call, so a ToolCall with just its
  // CallID set is enough to pair the output with its call.
  auto addResult = [&](const iw::Event& ev) {
    ToolCall answered;
    answered.CallID = ev.callID;
    a.conversation.window().push_back(makeToolCallOutputItem(answered, ev.output));
  };
  // A result queued just before the done signal still reaches the window,
  // so no check-in call is left without its output.
  auto finish = [&] {
    while (auto ev = events.TryTake({iw::Kind::kResult})) addResult(*ev);
  };
  auto noteCompletion = [&](const iw::Event& ev) {
    summaries.push_back(completionSummary(ev.notification));
    ++completed;
  };

  // kTimer is left out because a timer is armed only inside the debounce below, which waits for it
  // itself.
  const std::set<iw::Kind> any = {iw::Kind::kResult, iw::Kind::kNudge, iw::Kind::kNotification,
                                  iw::Kind::kContextDone, iw::Kind::kDone};
  while (true) {
    iw::Event ev = events.Take(any);
    switch (ev.kind) {
      case iw::Kind::kResult:
        addResult(ev);
        break;
      case iw::Kind::kNudge: {
        // Passing over the event does not touch the nudge queue: nothing is flushed here, so the
        // message stays there for a later turn.
        if (!swarm || checkIns >= kMaxCheckIns) break;
        a.swarmNode.Debugf(kInterimCategory, 0, "nudge_trigger agent={} completed={} pending={}", name, completed,
                           pending);
        auto [started, ran] = runTurn(ctx, wg, events, summaries);
        // Checked before the bookkeeping, which matters only if the loop goes on.
        if (events.Over()) return finish();
        if (ran) {
          summaries.clear();
          ++checkIns;
        }
        // Sub-agents started by the check-in join the total, otherwise the wait would take the
        // batch for finished too early and open no further turns.
        pending += started;
        break;
      }
      case iw::Kind::kNotification: {
        noteCompletion(ev);
        // After the last completion the wait is about to end and the agent's next turn sees all
        // outputs, so a check-in would add nothing.
        if (!swarm || completed >= pending || checkIns >= kMaxCheckIns) break;
        // Armed once, at the first completion, and not renewed by later ones. Completions at 0 s
        // and 1.5 s share one check-in at 2 s; a steady stream cannot push it back for ever.
        const int64_t timer = events.ArmTimer(iw::kDebounce);
        bool fired = false;
        while (!fired) {
          // Results and nudges are not asked for here, so they stay queued until the debounce is
          // over.
          iw::Event d = events.Take({iw::Kind::kContextDone, iw::Kind::kDone, iw::Kind::kTimer, iw::Kind::kNotification});
          if (d.kind == iw::Kind::kContextDone || d.kind == iw::Kind::kDone) {
            events.StopTimer();
            return finish();
          }
          if (d.kind == iw::Kind::kNotification) {
            noteCompletion(d);
          } else if (d.timer == timer) {
            fired = true;
          }
        }
        // Asked again because completions during the debounce were counted: with two sub-agents, 1
        // of 2 armed the timer, but 2 of 2 now needs no turn.
        if (completed >= pending) break;
        a.swarmNode.Debugf(kInterimCategory, 0, "interim_trigger agent={} completed={} pending={} summaries={}", name,
                           completed, pending, summaries.size());
        auto [started, ran] = runTurn(ctx, wg, events, summaries);
        if (ran) {
          // A nudge this check-in already answered does not trigger again.
          (void)events.TryTake({iw::Kind::kNudge});
          summaries.clear();
          ++checkIns;
        }
        if (events.Over()) return finish();
        pending += started;
        break;
      }
      case iw::Kind::kContextDone:
      case iw::Kind::kDone:
      case iw::Kind::kTimer:
        return finish();
    }
  }
}

// Goes from gate to message to model call to tool dispatch. A false second value means that
// nothing was used up: nudges are still queued and the caller keeps its summaries. True means that
// the message entered the window, even if the model call then failed, so the caller must not send
// the same summaries again.
std::pair<int64_t, bool> InterimCheckins::runTurn(const base::Context& ctx, WaitGroup& wg, iw::Events& events,
                                                  const std::vector<std::string>& summaries) {
  Agent& a = agent_;
  const std::string name = a.swarmNode.Name();
  const std::shared_ptr<tools::subagent::SubagentManager> core = a.subagentControl.Manager();
  std::vector<tools::subagent::ActiveSubagentSummary> active;
  if (core) {
    active = core->ActiveSubagents();
    bool worthIt = false;
    // At least one general or subplanner sub-agent must still be running. An empty list fails too,
    // so a nudge that comes after the last one ended opens no turn. The gate stands before the
    // flush, which keeps the nudges queued when it says no.
    for (const auto& a : active) worthIt = worthIt || a.Type == "general" || a.Type == "subplanner";
    if (!worthIt) {
      a.swarmNode.Debugf(kInterimCategory, 0, "skip_low_signal_turn agent={} active_subagents={}", name, active.size());
      return {0, false};
    }
  }

  // Flushing takes the nudges out of the queue. From here on they must end up in the message or be
  // put back.
  std::optional<FlushedUserNudge> user = a.nudges.FlushQueuedUserNudge();
  std::optional<FlushedInternalNudges> internal = a.nudges.FlushInternalNudges();
  std::vector<std::string> parts;
  // The order in the message is fixed: completion summaries, then the user's nudge, then internal
  // ones.
  if (!summaries.empty()) {
    std::string joined;
    for (const auto& s : summaries) joined += (joined.empty() ? "" : "\n") + s;
    parts.push_back(std::move(joined));
  }
  if (user && !user->Message.empty()) parts.push_back(user->Message);
  if (internal && !internal->Text.empty()) parts.push_back(internal->Text);
  if (parts.empty()) {
    // Nudges that carried only images go back where they were, for the
    // next turn to take.
    a.nudges.PutBack(user, internal);
    a.swarmNode.Debugf(kInterimCategory, 0, "skip_empty_turn agent={} (no completion summaries, no nudge)", name);
    return {0, false};
  }

  std::vector<std::string> lines;
  for (const auto& a : active) {
    // The agent_id must be printed, as the closing instruction tells the model to address
    // query_subagent with the ids listed here.
    lines.push_back(fmt::format("- {} (agent_id={}): {}", a.ShortLabel.empty() ? a.Type : a.ShortLabel, a.AgentID,
                                cutCodePoints(a.Task, kRunningTaskLimit)));
  }
  // Stays empty when nothing is listed, as without a manager, and the message then goes from the
  // body straight to the instructions.
  std::string running;
  if (!lines.empty()) {
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    running = fmt::format("\n\n{} subagent(s) still running:\n{}", lines.size(), joined);
  }
  std::string body;
  for (const auto& p : parts) body += (body.empty() ? "" : "\n\n") + p;
  const std::string message = fmt::format(
      "[Interim Check-in] {}{}\n\nIf you need to spawn additional subagents or forward a message to a running "
      "subagent via query_subagent, do so now using the agent_id values listed above. Otherwise, respond with text "
      "only to continue waiting.",
      body, running);
  // Images of a nudge without text are sent along as long as another part gave the message some
  // text.
  std::vector<std::string> images;
  if (user) images = user->Images;
  if (internal) images.insert(images.end(), internal->Images.begin(), internal->Images.end());
  // Must precede inference, which builds its request from the window.
  a.conversation.window().push_back(hiddenUserMessage(message, images));
  a.conversation.publishContextWindowSize();
  // Announces the user's nudge only; internal nudges enter the message without an event.
  if (user) {
    StreamEvent ev = typedEvent(kStreamEventNudgeInserted);
    ev.NudgeID = user->ID;
    ev.NudgeMessage = user->Message;
    a.Events().Publish(std::move(ev));
  }

  auto resp = inference(ctx);
  if (!resp) {
    a.swarmNode.Debugf(kInterimCategory, 0, "inference failed: {}", resp.error().Message());
    // Counts as run: the message with its summaries is already in the window, and repeated
    // failures use up the three turns rather than retry without end.
    return {0, true};
  }
  // The response is recorded before its calls are handled, so that each output follows the call it
  // answers.
  a.persistence.AppendAssistantResponseAndHandleCompaction(*resp, a.turns);
  a.conversation.publishContextWindowSize();
  a.Events().Publish(typedEvent(kStreamEventTurnComplete));

  auto calls = collectFunctionCalls(ResponseView{resp->id, resp->OutputJSON()});
  if (!calls) {
    a.swarmNode.Debugf(kInterimCategory, 0, "malformed tool call arguments: {}", calls.error().Message());
    return {0, true};
  }
  int64_t started = 0;
  for (const ToolCall& call : *calls) {
    std::string output;
    if (call.Name == "load_tools") {
      // The cast gives null when the search tool is of another type; the call then ends in the
      // "not available" text below. A query that fails to parse is answered with its error.
      auto* search = dynamic_cast<tools::ToolCatalogSearchTool*>(a.toolSets.ToolSearchTool().get());
      auto query = loadToolsQuery(call.Args);
      if (a.toolSets.UsesLoadToolsFallback(a.choice.Model()) && search && !query) {
        output = formatter::FormatError(query.error());
      } else if (a.toolSets.UsesLoadToolsFallback(a.choice.Model()) && search) {
        std::vector<std::string> names;
        for (const auto& def : search->Search(*query)) {
          std::string n = toolDefinitionName(def);
          if (!n.empty()) names.push_back(std::move(n));
        }
        a.toolSets.AddLoadedToolNames(names);
        output = base::DumpJSON(base::OrderedJson{{"loaded_tools", names}});
      } else {
        output = fmt::format("Tool '{}' is not available during interim check-ins.", call.Name);
      }
    } else if (call.Name == "query_subagent") {
      // Runs on the waiting thread, so the loop takes no events until the call returns, and its
      // output is in the window before the turn ends.
      auto result = a.executor.ExecCall(ctx, call);
      output = result ? formatter::FormatToolResult(call.Name, *result, a.todo.HasItems())
                      : formatter::FormatError(result.error());
    } else if (call.Name == "start_subagent") {
      // Added before the task is launched, so that its Done cannot run ahead of the Add.
      wg.Add();
      ++started;
      AgentPtr self = a.shared_from_this();
      // self keeps the agent alive for the task, while wg and events are plain references into the
      // wait and must outlast it.
      events.Go([self, ctx, call, &wg, &events] {
        std::string out = self->interimCheckins.execSubagent(ctx, call);
        // Posted before Done, so the result is already queued when the group's count drops, and
        // finish can still collect it.
        events.PostResult(call.CallID, std::move(out));
        wg.Done();
      });
      // Skips the append at the end of the loop: the output comes later as a kResult event, and
      // until then interimWindowForRequest hides the call.
      continue;
    } else {
      // A refused tool still gets an output, so the call does not stay open in the window.
      output = fmt::format(
          "Tool '{}' is not available during interim check-ins. Wait for all subagents to complete to use other "
          "tools.",
          call.Name);
    }
    a.conversation.window().push_back(makeToolCallOutputItem(call, output));
  }
  return {started, true};
}

// Runs on a task of the event queue and therefore returns its text instead of writing to the
// window. A failure becomes text as well, so the caller has something to post either way. Bus
// events carry call.ID, whereas the window output is matched by CallID.
std::string InterimCheckins::execSubagent(const base::Context& ctx, const ToolCall& call) {
  Agent& a = agent_;
  StreamEvent start = typedEvent(kStreamEventToolExecutionStart);
  start.ToolCallID = call.ID;
  start.ToolName = call.Name;
  start.ToolArgs = std::make_shared<const base::Json>(call.Args);
  a.Events().Publish(std::move(start));
  auto result = a.executor.ExecCall(ctx, call);
  std::string output = result ? formatter::FormatToolResult(call.Name, *result, a.todo.HasItems())
                              : formatter::FormatError(result.error());
  StreamEvent done = typedEvent(kStreamEventToolResult);
  done.ToolCallID = call.ID;
  done.ToolName = call.Name;
  done.ToolResult = output;
  a.Events().Publish(std::move(done));
  return output;
}

base::Result<responses::Response> InterimCheckins::inference(const base::Context& ctx) {
  Agent& a = agent_;
  const std::string name = a.swarmNode.Name();
  // Serialised once: counted for the compaction check, sent below.
  std::vector<std::optional<std::string>> defTexts =
      marshalToolDefinitions(a.toolSets.RequestDefinitions(a.choice.Model()));
  const Window requestWindow = interimWindowForRequest(a.conversation.window());
  const std::string instructions = base::TrimSpace(a.conversation.currentInstructions());
  // Returns before anything is sent; runTurn logs the error and counts the turn.
  if (instructions.empty()) return base::Fail("system prompt instructions are not set");
  const ResponseReasoning reasoning = responseReasoningConfig(a.choice.Model(), a.choice.EffectiveReasoningEffort());
  StatefulInput input = a.conversation.statefulRequestInput(requestWindow);
  const bool store = a.conversation.shouldStoreResponses();

  std::vector<base::Json> contextManagement;
  // Compaction by the server is considered only after a first turn, with the setting on and for a
  // model that allows it.
  if (a.turns >= 1 && a.settings.enableServerSideCompaction &&
      a.models.ServerConversationAllowed(a.choice.SelectionID())) {
    std::optional<TokenizerCounter> counter;
    if (a.tokenizer) counter.emplace(*a.tokenizer);
    const TokenCounter* tc = counter ? &*counter : nullptr;
    // Instructions and tool definitions take room in the request but are not window items, so they
    // are counted apart.
    const int64_t overhead = estimateOverheadTokensOfArray(instructions, toolDefinitionsArray(defTexts), tc);
    const auto threshold =
        static_cast<int64_t>(static_cast<double>(a.settings.maxContextTokens) * kCompactionThreshold);
    if (shouldCompactContext(requestWindow, a.settings.maxContextTokens, tc,
                             static_cast<int>(a.conversation.preservedMessageCount()), overhead, kCompactionThreshold,
                             kCompactionKeepFraction) &&
        threshold > 0) {
      // Only asks the server to compact; nothing is cut from the window here.
      contextManagement.push_back(base::Json{{"type", "compaction"}, {"compact_threshold", threshold}});
    }
  }

  responses::CreateRequest request;
  request.model = a.models.RequestModelID(a.choice.Model());
  for (const WindowItem& item : input.input) request.input.push_back(item.JSON());
  // Moves the texts out, so it has to come after the overhead count that reads them.
  for (std::optional<std::string>& text : defTexts) {
    if (text) request.tools.push_back(std::move(*text));
  }
  request.instructions = instructions;
  request.parallel_tool_calls.Set(a.Choice().ParallelToolCalls());
  request.reasoning = reasoning.reasoning;
  request.include = reasoning.include;
  request.store.Set(store);
  if (input.usePreviousResponseID) request.previous_response_id = input.previousResponseID;

  const std::string promptID = base::TrimSpace(a.conversation.currentSystemPromptID());
  http::transport::RequestOptions opts = a.models.ApplyRequestTracking(
      a.choice.Model(), request, promptID.empty() ? "feature:agent_run" : "feature:" + promptID, {});
  // Set through a request option, as the field is added to the JSON body and not to the request
  // struct.
  if (!contextManagement.empty()) {
    opts.push_back(http::transport::WithJSONSet("context_management", base::Json(contextManagement)));
  }
  // The moves above emptied strings but left the vector's size as it was, so this test still
  // holds.
  if (!defTexts.empty()) opts.push_back(http::transport::WithJSONSet("tool_choice", "auto"));

  a.swarmNode.Debugf(kInterimCategory, 0, "inference_start agent={} window_items={} model={}", name,
                     requestWindow.size(), a.choice.Model());
  // Prefers the context's clock, so a run on a fake clock measures fake time.
  const auto clock = ctx.GetClock() ? ctx.GetClock() : base::RealClock();
  const base::TimePoint began = clock->Now();
  // The check-in's text and reasoning show live; its tool calls do not.
  auto onEvent = [&a](const StreamEvent& ev) {
    // These kinds are dropped only from the model's stream. execSubagent publishes straight to the
    // bus, so the start and result of a real sub-agent still show.
    if (ev.Type == kStreamEventToolResult || ev.Type == kStreamEventToolCallDelta ||
        ev.Type == kStreamEventToolCallStart || ev.Type == kStreamEventToolCallComplete ||
        ev.Type == kStreamEventToolExecutionStart) {
      return;
    }
    a.Events().Publish(ev);
  };
  auto result = a.loop.ModelCallOverride() ? a.loop.ModelCallOverride()(ctx, a.choice.Model(), opts, onEvent, request)
                                    : a.models.Call(ctx, a.choice.Model(), opts, onEvent, request,
                                                    input.usePreviousResponseID, contextManagement);
  a.swarmNode.Debugf(kInterimCategory, 0, "inference_complete agent={} took={} err={}", name,
                     base::FormatDuration(clock->Now() - began), !result.has_value());
  return result;
}

}  // namespace vorlan::agent
