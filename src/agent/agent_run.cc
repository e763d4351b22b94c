// RunStreaming: one user prompt run to completion. The preparation builds the
// system prompt and takes the user's message into the window; then each turn
// checks the context and the inactivity observer, compacts when the window
// is full, builds one Responses request and makes the model call. What
// follows the call is in agent_turn_recovery.cc (failed calls, taking the
// response in) and in the final-answer and tool-call turns.
//
// Everything here runs on the caller's task. The stream callback runs on it
// too, inside the model call; the title task of a new conversation runs on
// a task of its own and touches only the session title.
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/compaction/compaction.h"
#include "agent/window/compaction_split.h"
#include "agent/events/reasoning.h"
#include "agent/events/startup_hooks.h"
#include "agent/stateful.h"
#include "agent/events/stream_emit.h"
#include "agent/stream_telemetry.h"
#include "agent/window/tool_pairing.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "llog/llog.h"
#include "prompts/prompts.h"
#include "tools/capabilities.h"

namespace vorlan::agent {

// Ends a run in training mode once its window reaches the compaction threshold: runTurnCompaction
// returns it instead of compacting, so a rollout's window is not rewritten there.
const base::Error kTrainingModeCompaction(kTrainingModeCompactionText);

// The sentinel a prompt above the size limit wraps; compared with Is.
const base::Error kPromptTooLong("prompt too long");

namespace {

// Used when settings.maxTurns is below 1, so zero or a negative setting means 1200 turns and not
// an endless run.
constexpr int64_t kDefaultTurnLimit = 1200;
// Share of the context window one prompt may take. With a window of 100 tokens the limit is 80: a
// prompt of 80 passes, one of 81 is refused.
constexpr int64_t kPromptLimitPercent = 80;
// Turns that skip compaction after one that achieved nothing. After a failure at turn index 5,
// indexes 6, 7 and 8 are skipped (8 - 5 is still 3) and index 9 may try again.
constexpr int64_t kCompactionCoolDownTurns = 3;
constexpr const char* kMCPUpdatedNotice =
    "[System: MCP tools have been updated. New tools may be available — use load_tools to discover them.]";

const base::Error kEmptyPrompt("empty prompt");
const base::Error kInstructionsNotSet("system prompt instructions are not set");

// The agent's response format ({"format": {...}, "verbosity": ...}) as the
// request's text settings; nullopt when none is set or it cannot be read.
std::optional<responses::TextConfig> textConfigOf(const std::optional<base::Json>& format) {
  // A missing or non-object setting leaves the request without text settings; it is not an error.
  if (!format || !format->is_object()) return std::nullopt;
  responses::TextConfig text;
  // Verbosity and format are read independently, so either may be set alone; a verbosity that is
  // not a string is passed over.
  if (auto v = format->find("verbosity"); v != format->end() && v->is_string()) text.verbosity = *v;
  if (auto f = format->find("format"); f != format->end() && f->is_object()) {
    responses::JSONSchemaFormat schema;
    schema.name = f->value("name", "");
    // A format that doesn't mention strict is sent as strict.
    schema.strict = f->value("strict", true);
    schema.description = f->value("description", "");
    if (auto sc = f->find("schema"); sc != f->end()) {
      // The schema is written out and parsed again to get the ordered JSON type the request takes.
      // If that parse fails, the format still goes out with its name and flags, just without a
      // schema.
      if (auto parsed = base::ParseOrderedJSON(base::DumpJSON(*sc))) schema.schema = std::move(*parsed);
    }
    text.format = std::move(schema);
  }
  return text;
}

}  // namespace

// The model reads this message like any other user message, while the display metadata "none"
// marks it as not to be shown. It carries notices and observer prompts the user did not write.
WindowItem hiddenUserMessage(std::string_view text, const std::vector<std::string>& images) {
  return buildUserMessageItem(text, images, {{std::string(kMetadataDisplay), "none"}});
}

WindowItem plainUserMessage(std::string_view text) { return buildUserMessageItem(text, {}, {}); }

StreamEvent typedEvent(const char* type) {
  StreamEvent ev;
  ev.Type = type;
  return ev;
}

// ---- the run ----

std::pair<std::string, std::optional<base::Error>> Agent::RunStreaming(const base::Context& ctx,
                                                                       const std::string& systemPromptID,
                                                                       const std::string& prompt,
                                                                       const std::vector<std::string>& images) {
  // A forced compaction in progress is cancelled and waited for; none starts
  // while the run holds the guard.
  runGuard guard = persistence.EnterRun();
  // Lives as long as the run, and the stream callback holds a reference to it. Declared after the
  // guard, it is destroyed first, so a token-counting thread still running on an early exit is
  // joined before the guard is released.
  runState st;
  if (auto end = loop.prepareRun(ctx, st, systemPromptID, prompt, images)) return {end->text, end->err};

  // The monitor stops on every way out from here.
  struct MonitorStop {
    // Stays null until the monitor has been started, so a run without observers has nothing to
    // stop.
    observers::Registry* registry;
    ~MonitorStop() {
      if (registry != nullptr) registry->StopInactivityMonitor();
    }
  } monitorStop{nullptr};
  if (runObservers.Registry()) {
    // Made anew for each run, so an action left over from an earlier run can't be read here.
    // Without a registry the pointer stays null, and runTurnStartChecks passes over the observer
    // part.
    st.observerActions = std::make_shared<base::Channel<observers::Action>>(1);
    runObservers.Registry()->ResetCounters();
    runObservers.Registry()->StartInactivityMonitor(ctx, st.observerActions);
    monitorStop.registry = runObservers.Registry().get();
  }

  // Each pass is one turn, including one that ended in a failed call to be tried again, so retries
  // use up the limit too. With a limit of 2, indexes 0 and 1 run and then the error below is
  // returned.
  while (st.turnIndex < st.turnLimit) {
    turnStep step = loop.runTurn(ctx, st);
    if (step.kind == turnStep::Kind::EndRun) return {step.text, step.err};
    // Only a step of kind NextTurn breaks a row of failures; other steps that go on keep the
    // count, which is how consecutive failures add up across turns.
    if (step.kind == turnStep::Kind::NextTurn) st.failureCount = 0;
    ++st.turnIndex;
  }
  return {"", base::Error(fmt::format("max turns ({}) exceeded", st.turnLimit))};
}

// Returns the step that ends the run, or nullopt when the turns may start. The checks up to the
// prompt's size come before the window is touched, so a run refused by one of them leaves the
// conversation's messages as they were, though the current instructions may already have been
// replaced.
std::optional<turnStep> TurnLoop::prepareRun(const base::Context& ctx, runState& st, const std::string& systemPromptID,
                                             const std::string& prompt, const std::vector<std::string>& images) {
  agent.runCtx = ctx;
  agent.toolSets.List().ResetToolCallCounts();
  commentaryNoToolTurns = 0;
  // Clears a rejection left from an earlier run. The cast gives null both when there is no
  // planning tool and when the tool has no such interface, and the step is then skipped.
  if (auto* plan = dynamic_cast<tools::PlanRejectionTool*>(agent.planMode.PlanningTool().get()))
    plan->SetPlanRejected(false);

  agent.trajectoryRecording.BeginRun();

  if (base::TrimSpace(prompt).empty()) return turnStep::End("", kEmptyPrompt);
  if (agent.tokenizer && !st.forceNoTools) {
    // Counting the tool definitions, most of the first request's tokens,
    // takes longer than the run's set-up and first save; it runs beside
    // them, and the first turn's count finds it in the tokenizer's cache.
    std::vector<std::optional<std::string>> texts =
        marshalToolDefinitions(agent.toolSets.RequestDefinitions(agent.choice.Model()));
    // The thread holds its own tokenizer pointer and owns the texts, so it reads nothing the run
    // may change meanwhile. Its sum is thrown away; what counts is that runTurn's own count then
    // finds the texts in the cache.
    try {
      st.toolCountAhead = std::jthread([tokenizer = agent.tokenizer, texts = std::move(texts)] {
        (void)countToolDefinitionTextTokens(texts, tokenizer.get());
      });
    } catch (const std::system_error&) {
      // No thread to spare: the turn counts them itself.
    }
  }
  {
    // The run's checkpoint holds what changes in the workspace from here on
    // (or, for a store that waits for it, from the run's first call that may
    // change files); what an earlier run left without its checkpoint is
    // checkpointed first.
    std::shared_ptr<checkpoint::CheckpointCreator> store = agent.checkpoints.Store();
    if (store) {
      // A store that cannot keep the run's record stops the run before its
      // first change.
      auto begun = store->BeginRun();
      // Nothing has entered the window yet, so this failure leaves no prompt without an answer
      // behind.
      if (!begun) return turnStep::End("", begun.error());
      for (const checkpoint::CheckpointResult& made : *begun) agent.checkpoints.Announce(made);
    }
  }
  // This selection hands the whole run to an external agent further down, so a sign-in error of
  // the usual routes doesn't stop it.
  const bool claudeCode = config::IsClaudeMaxSelectionID(agent.choice.SelectionID());
  if (agent.authError && !claudeCode) return turnStep::End("", *agent.authError);

  // Read once, before the user's message goes in; asking the window again after that would never
  // find it empty.
  const bool newConversation = agent.conversation.window().empty();
  // The original prompt and images are kept across follow-up messages and replaced when a
  // conversation starts or the system prompt id differs from the current one.
  if (newConversation || agent.conversation.currentSystemPromptID() != systemPromptID) {
    agent.originalPrompt = prompt;
    originalImages = images;
  }
  if (newConversation) agent.titles.StartForPrompt(ctx, prompt);

  // Images are numbered from 0 in the order given: two images become 0 and 1. A run without images
  // leaves the manager's earlier list in place.
  if (auto subagentManager = agent.subagentControl.View(); subagentManager && !images.empty()) {
    std::vector<ImageContent> list;
    list.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i) list.push_back(ImageContent{static_cast<int64_t>(i), images[i]});
    subagentManager->SetOrchestratorImages(std::move(list));
  }

  // A blank id keeps the base id of the run before.
  if (!base::TrimSpace(systemPromptID).empty()) agent.conversation.baseSystemPromptID() = systemPromptID;

  std::string promptID = systemPromptID;
  std::string instructions;
  // An override replaces the template altogether. Nothing is rendered then, so an unknown
  // systemPromptID is no error in that case.
  if (!agent.systemPrompt.Override().empty()) {
    instructions = agent.systemPrompt.Override();
    // Becomes the conversation's current prompt id, so requests of such a run are tagged
    // "feature:custom".
    promptID = "custom";
  } else {
    auto rendered = prompts::Render(systemPromptID, agent.systemPrompt.systemPromptArgs());
    if (!rendered) {
      // The render error is wrapped, so callers can still compare with the cause as well as read
      // the message with the quoted id.
      return turnStep::End(
          "", base::Error::Wrapped(fmt::format("load system prompt {}: {}", base::GoQuote(systemPromptID),
                                               rendered.error().Message()),
                                   rendered.error()));
    }
    instructions = std::move(*rendered);
  }
  instructions = agent.systemPrompt.systemPromptWithExtra(instructions);
  const std::string planFiles = base::TrimSpace(agent.planMode.PlanFilesContext());
  // The text search keeps the plan files from appearing twice when the override, the template or
  // the extra text already holds them.
  if (!planFiles.empty() && instructions.find(planFiles) == std::string::npos) instructions += "\n\n" + planFiles;
  // Relevance is judged by the prompt as the user typed it, before skills are expanded.
  instructions = agent.memory.appendRelevantMemories(instructions, prompt);
  agent.conversation.currentSystemPromptID() = promptID;
  // runTurn reads the instructions from the conversation on each turn, so a change made between
  // turns reaches the next request.
  agent.conversation.currentInstructions() = instructions;

  // From here on two texts exist: message, with skill invocations expanded, is what gets measured,
  // put in the window and recorded; prompt stays as typed and has already served the title, the
  // original prompt and the memories.
  std::string message = prompt;
  if (!agent.systemPrompt.SkillsIndex().empty() && agent.seams && agent.seams->skills) {
    SkillInvocation invoked = applySkillInvocations(prompt, agent.systemPrompt.SkillsIndex(), *agent.seams->skills);
    if (invoked.changed) message = std::move(invoked.prompt);
  }

  // Without a tokenizer the size is not checked. The count covers the message text; images are not
  // part of it.
  if (agent.tokenizer) {
    const int64_t count = agent.tokenizer->CountTokens(message);
    // Multiplied before dividing, since in whole numbers 80 / 100 would be 0 and refuse every
    // prompt with text in it.
    const int64_t limit = agent.settings.maxContextTokens * kPromptLimitPercent / 100;
    if (count > limit) {
      return turnStep::End(
          "", base::Error::Wrapped(fmt::format("{}: prompt is {} tokens which exceeds the limit of {} tokens (80% of "
                                               "{} context window)",
                                               kPromptTooLong.Message(), count, limit, agent.settings.maxContextTokens),
                                   kPromptTooLong));
    }
  }

  WindowItem item = buildUserMessageItem(message, images, {{std::string(kMetadataMode), agent.settings.inferenceMode}});
  if (!newConversation) {
    // Taken before the push: with 4 items in the window the anchor is {4, 5}, the place the new
    // message takes and the size once it is in. Computed after the push, both would be one too
    // high.
    st.anchor = RollbackAnchor{static_cast<int64_t>(agent.conversation.window().size()),
                               static_cast<int64_t>(agent.conversation.window().size()) + 1};
    agent.conversation.window().push_back(std::move(item));
  } else {
    agent.conversation.window() = Window{std::move(item)};
    // The response id and the synced size describe the same server-side conversation and must be
    // reset together. If one were left, the first request could continue a response that knows
    // nothing of this window.
    agent.conversation.previousResponseID().clear();
    agent.conversation.serverSyncedWindowSize() = 0;
    // Zero also holds compaction off until the new conversation has had an answered turn.
    agent.turns = 0;
    agent.conversation.preservedMessageCount() = 1;
    // There is no earlier message to go back to, which the -1 marks; 1 is the window's size with
    // the prompt.
    st.anchor = RollbackAnchor{-1, 1};
  }

  agent.conversation.publishContextTokenTotals();
  // The prompt is on disk before the first model call: a run killed while
  // it waits on the model or its first command keeps what the user asked.
  agent.persistence.EmitWindowSave(st.turnIndex);
  // Records the expanded message, the same text the model gets.
  if (auto* recorder = agent.trajectoryRecording.Recorder()) recorder->RecordUserStep(message);

  // The external agent does the whole run, so this branch ends it whatever the outcome and the
  // turn loop is not entered. It stands after the save above, so the prompt is kept even if the
  // external turn fails at once.
  if (claudeCode) {
    // The external agent changes files with tools of its own.
    if (auto store = agent.checkpoints.Store()) {
      if (auto ready = store->BeforeChange(); !ready) return turnStep::End("", ready.error());
    }
    if (!agent.seams || !agent.seams->externalTurn) {
      return turnStep::End("", base::Error("no external coding agent in this build"));
    }
    auto [text, err] = agent.seams->externalTurn(agent, ctx, st.anchor);
    return turnStep::End(std::move(text), std::move(err));
  }

  st.turnLimit = agent.settings.maxTurns < 1 ? kDefaultTurnLimit : agent.settings.maxTurns;
  // Asked for as the last step, so a run refused earlier doesn't use up a pending request for a
  // turn without tools.
  st.forceNoTools = agent.toolSets.ConsumeForceNoTools();
  return std::nullopt;
}

// ---- one turn ----

turnStep TurnLoop::runTurn(const base::Context& ctx, runState& st) {
  // Comes before the token count and the compaction decision, so the notice is part of the window
  // they measure.
  if (agent.toolSets.TakeMCPToolsChanged(agent.choice.Model())) {
    agent.conversation.window().push_back(hiddenUserMessage(kMCPUpdatedNotice));
    agent.conversation.publishContextWindowSize();
  }

  // Waits for the count begun in prepareRun, so its cached results are ready for the count below.
  // From the second turn on the thread is already joined and this does nothing.
  if (st.toolCountAhead.joinable()) st.toolCountAhead.join();
  st.toolDefs.clear();
  // With tools switched off the list stays empty, which also makes the token count cover no tools
  // and leaves tool_choice out of the request.
  if (!st.forceNoTools) st.toolDefs = agent.toolSets.RequestDefinitions(agent.choice.Model());
  const std::vector<ToolDefinition>& defs = st.toolDefs;
  // Serialised once: counted now, sent below.
  std::vector<std::optional<std::string>> defTexts = marshalToolDefinitions(defs);
  agent.toolDefinitionTokens = countToolDefinitionTextTokens(defTexts, agent.tokenizer.get());

  // Runs before compaction, so a cancelled run doesn't pay for one and a message an observer
  // injects is counted in the decision.
  if (auto end = runTurnStartChecks(ctx, st)) return std::move(*end);

  const http::transport::RequestOptions compactionOptions = agent.models.TagOptions({kCompactionFeatureTag});
  std::vector<base::Json> contextManagement;
  if (auto end = runTurnCompaction(ctx, st, toolDefinitionsArray(defTexts), compactionOptions, contextManagement))
    return std::move(*end);

  // Must wait until here: the start checks and the training-mode exit may still save what a failed
  // call of an earlier turn had streamed.
  st.streamedText.clear();
  st.reasoning = turnReasoningCapture();

  if (!agent.settings.rawAPI) {
    // Calls and outputs that don't pair up don't stop the turn. Dropping the server state below
    // makes the request carry the whole window instead of building on a stored response.
    if (auto valid = validateWindowToolPairing(agent.conversation.window()); !valid) {
      llog::Print(fmt::format("window validation failed: {}", valid.error().Message()));
      agent.streamTelemetry.CaptureRequestToolSequenceBreadcrumb(
          "request_window_validation_failed", agent.choice.Model(), false, "", 0, agent.conversation.window());
      agent.conversation.previousResponseID().clear();
      agent.conversation.serverSyncedWindowSize() = 0;
    }
  }
  if (agent.settings.debugMode) dumpTurnWindow(defs, st.turnIndex);

  const ResponseReasoning reasoning =
      responseReasoningConfig(agent.choice.Model(), agent.choice.EffectiveReasoningEffort());

  // Checked on each turn and not just at the start, since the stored instructions can be replaced
  // while tools run.
  const std::string instructions = base::TrimSpace(agent.conversation.currentInstructions());
  if (instructions.empty()) return turnStep::End("", kInstructionsNotSet);

  // Must follow the validation above, which may have cleared the response id. With a stored
  // response covering the first two of three window items, one item is sent; without one, all
  // three are.
  StatefulInput input = agent.conversation.statefulRequestInput(agent.conversation.window());
  const bool store = agent.conversation.shouldStoreResponses();
  // How many window items the server already holds; zero when the request carries everything.
  const int64_t syncedBase = input.usePreviousResponseID ? agent.conversation.serverSyncedWindowSize() : 0;
  st.statefulRequest = input.usePreviousResponseID;

  // For telemetry alone: an odd tool sequence leaves a breadcrumb, but the request goes out
  // unchanged.
  const toolSequenceTelemetry telemetry = analyzeToolSequenceTelemetry(agent.conversation.window(), syncedBase);
  if (telemetry.fullOrphanToolOutputCount > 0 || telemetry.fullPendingToolCallCount > 0 ||
      telemetry.tailDependsOnServerToolState) {
    agent.streamTelemetry.CaptureRequestToolSequenceBreadcrumb("request_window_prepared", agent.choice.Model(),
                                                               input.usePreviousResponseID, input.previousResponseID,
                                                               syncedBase, input.input);
  }
  if (agent.settings.debugMode) {
    llog::Info(fmt::format(
        "[agent-request] model={} stateful={} store={} previous_response_id={} input_items={} window_items={}",
        agent.choice.Model(), input.usePreviousResponseID, store, input.previousResponseID, input.input.size(),
        agent.conversation.window().size()));
  }

  responses::CreateRequest request;
  request.model = agent.models.RequestModelID(agent.choice.Model());
  request.input.reserve(input.input.size());
  for (const WindowItem& item : input.input) request.input.push_back(item.JSON());
  request.tools.reserve(defTexts.size());
  // Moves the texts out, so defTexts must not be read after this loop. The token count and the
  // compaction step have already used it. A definition without a text is left out.
  for (std::optional<std::string>& text : defTexts) {
    if (text) request.tools.push_back(std::move(*text));
  }
  request.instructions = instructions;
  request.parallel_tool_calls.Set(agent.Choice().ParallelToolCalls());
  request.store.Set(store);
  request.reasoning = reasoning.reasoning;
  request.include = reasoning.include;
  if (input.usePreviousResponseID) request.previous_response_id = input.previousResponseID;
  request.text = textConfigOf(agent.settings.responseFormat);

  const std::string promptID = base::TrimSpace(agent.conversation.currentSystemPromptID());
  const std::string featureTag = promptID.empty() ? "feature:agent_run" : "feature:" + promptID;
  http::transport::RequestOptions opts =
      agent.models.ApplyRequestTracking(agent.choice.Model(), request, featureTag, {});
  if (!contextManagement.empty()) {
    opts.push_back(http::transport::WithJSONSet("context_management", base::Json(contextManagement)));
  }
  // A tool_choice is sent only along with tools.
  if (!defs.empty()) opts.push_back(http::transport::WithJSONSet("tool_choice", "auto"));

  // Starts empty for each call, so tool calls seen in a failed attempt are not mistaken for those
  // of this one.
  st.seenToolCalls = {};

  const std::string node = agent.swarmNode.Name();
  agent.swarmNode.Debugf("swarm.inference", 1, "inference_start agent={} turn={} window_items={} model={}", node,
                         st.turnIndex, agent.conversation.window().size(), agent.choice.Model());
  const auto clock = ctx.GetClock() ? ctx.GetClock() : base::RealClock();
  const base::TimePoint started = clock->Now();
  // The callback writes into st by reference, so it must not be kept beyond this call.
  auto result = callModel(ctx, opts, runStreamCallback(st), request, input.usePreviousResponseID, contextManagement);
  agent.swarmNode.Debugf("swarm.inference", 1, "inference_complete agent={} turn={} took={} err={}", node, st.turnIndex,
                         base::FormatDuration(clock->Now() - started), !result.has_value());
  if (agent.settings.debugMode) dumpTurnWindow(defs, st.turnIndex);

  // The streamed text is not cleared on this path, so the part of the answer that did arrive can
  // still be kept.
  if (!result) return runFailedCallRecovery(ctx, st, result.error());
  // The answer is taken in whole from here on: what it streamed is no
  // partial answer any more, for a stop before the next call to keep again.
  st.streamedText.clear();
  return runAnsweredTurn(ctx, st, &*result);
}

std::optional<turnStep> TurnLoop::runTurnStartChecks(const base::Context& ctx, runState& st) {
  // Text can be pending here only after a failed call, since an answered turn clears it. It is put
  // into the window before the save, so the part the user saw is kept on disk too.
  if (auto err = ctx.Err()) {
    if (!st.streamedText.empty()) agent.conversation.appendPartialAssistantMessage(st.streamedText);
    agent.persistence.EmitWindowSave(st.turnIndex);
    return turnStep::End("", *err);
  }
  if (!st.observerActions) return std::nullopt;
  // Doesn't wait: with no action queued the turn simply goes on. At most one action is taken at
  // each turn's start.
  std::optional<observers::Action> action = st.observerActions->TryReceive();
  if (!action) return std::nullopt;
  // A kill wins over the other fields, so a QA request or prompt in the same action is dropped.
  if (action->Kill) {
    return turnStep::End("", base::Error(fmt::format("observer killed agent (inactivity): {}", action->KillReason)));
  }
  if (action->ReadyForQA) {
    agent.swarmNode.Debugf("swarm.qa", 1, "qa_trigger agent={} source=inactivity_observer", agent.swarmNode.Name());
    auto [text, blocking] = agent.swarmNode.DispatchQA(ctx, action->QASummary, st.qaDispatchCount, 3);
    // Added as an ordinary user message without the hidden mark, unlike the injected prompt below.
    // A reply that is empty or not blocking leaves the window alone.
    if (!text.empty() && blocking) agent.conversation.window().push_back(buildUserMessageItem(text, {}, {}));
  }
  if (!action->InjectPrompt.empty()) agent.conversation.window().push_back(hiddenUserMessage(action->InjectPrompt));
  return std::nullopt;
}

// A nullopt means the turn goes on, whether or not anything was compacted. Training mode is the
// one case that ends the run; a failed compaction doesn't.
std::optional<turnStep> TurnLoop::runTurnCompaction(const base::Context& ctx, runState& st, std::string_view defsArray,
                                                    const http::transport::RequestOptions& compactionOptions,
                                                    std::vector<base::Json>& contextManagement) {
  // Both a new conversation and a finished compaction set turns to 0, so another compaction has to
  // wait for an answered turn and can't follow straight on the last.
  if (agent.turns < 1) return std::nullopt;
  // Zero stands for no failure on record.
  if (agent.lastCompactionFailTurn != 0 && st.turnIndex - agent.lastCompactionFailTurn <= kCompactionCoolDownTurns) {
    return std::nullopt;
  }
  // Used for the count before and the count after, so both include the same instructions and tool
  // definitions and can be compared.
  const ContextAccounting acc{&agent.conversation.window(), agent.conversation.currentInstructions(),
                              agent.toolDefinitionTokens, agent.tokenizer.get(), agent.settings.maxContextTokens};
  const auto beforeMessages = static_cast<int64_t>(agent.conversation.window().size());
  const int64_t beforeTokens = contextRequestTokenCount(acc, agent.conversation.window());

  std::optional<TokenizerCounter> counter;
  if (agent.tokenizer) counter.emplace(*agent.tokenizer);
  // Points into counter, which must therefore stay alive for all the calls below; null without a
  // tokenizer.
  const TokenCounter* tc = counter ? &*counter : nullptr;
  // Instructions and tool definitions fill the context too but are not in the window, so their
  // size is passed to the decision separately.
  const int64_t overhead = estimateOverheadTokensOfArray(agent.conversation.currentInstructions(), defsArray, tc);
  const bool decision = shouldCompactContext(agent.conversation.window(), agent.settings.maxContextTokens, tc,
                                             static_cast<int>(agent.conversation.preservedMessageCount()), overhead,
                                             kCompactionThreshold, kCompactionKeepFraction);
  // The compaction routines run only on a positive decision: the provider's
  // compact endpoint has no check of its own and would compact early, at a
  // request's cost.
  if (!decision) return std::nullopt;
  const double threshold = static_cast<double>(agent.settings.maxContextTokens) * kCompactionThreshold;

  if (agent.settings.trainingMode) {
    if (!st.streamedText.empty()) agent.conversation.appendPartialAssistantMessage(st.streamedText);
    return turnStep::End("", kTrainingModeCompaction);
  }

  const auto wholeThreshold = static_cast<int64_t>(threshold);
  // The request itself asks the server to compact, so nothing is changed here and no compaction
  // events are published. A threshold that rounds down to 0 is not sent, and the code below
  // compacts instead.
  if (supportsServerSideCompaction() && wholeThreshold > 0) {
    contextManagement.push_back(base::Json{{"type", "compaction"}, {"compact_threshold", wholeThreshold}});
    return std::nullopt;
  }

  agent.Events().Publish(typedEvent(kStreamEventCompactionStarted));
  Window compacted = agent.conversation.window();
  bool didCompact = false;
  std::string summary;
  if (agent.persistence.UsesResponsesCompactEndpoint()) {
    if (auto out = agent.persistence.CompactWithOpenAIResponsesAPI(ctx, agent.conversation.window())) {
      compacted = std::move(out->window);
      didCompact = out->compacted;
    }
  } else {
    LocalCompactionResult local = agent.persistence.CompactWindowLocallyUntilStable(
        ctx, agent.conversation.window(), agent.settings.maxContextTokens, overhead,
        agent.persistence.RegularCompactionCallback(overhead, compactionOptions), kCompactionThreshold);
    // An error here, like a failed endpoint call above, leaves didCompact false and is not
    // returned; the turn then continues with the window it had.
    if (!local.err) {
      compacted = std::move(local.window);
      didCompact = local.compacted;
      summary = std::move(local.summary);
    }
  }

  // The closing event is published here too, so a listener that saw the start is not left waiting.
  // It carries no counts, which sets it apart from a compaction that worked.
  if (!didCompact) {
    agent.lastCompactionFailTurn = st.turnIndex;
    agent.Events().Publish(typedEvent(kStreamEventCompactionComplete));
    return std::nullopt;
  }
  // Must come before the lines below: it still sees the old window and the old response id.
  agent.persistence.EmitCompactionSnapshot(st.turnIndex, agent.conversation.previousResponseID());
  agent.conversation.window() = std::move(compacted);
  // The stored response describes the window before compaction, so the next request has to send
  // the new window whole.
  agent.conversation.previousResponseID().clear();
  agent.conversation.serverSyncedWindowSize() = 0;
  agent.turns = 0;
  agent.lastCompactionFailTurn = 0;
  StreamEvent done = typedEvent(kStreamEventCompactionComplete);
  done.CompactionBeforeMessages = beforeMessages;
  done.CompactionAfterMessages = static_cast<int64_t>(agent.conversation.window().size());
  done.CompactionBeforeTokens = beforeTokens;
  done.CompactionAfterTokens = contextRequestTokenCount(acc, agent.conversation.window());
  done.CompactionSummary = summary;
  agent.Events().Publish(std::move(done));
  // The old anchor counted items of a window that is gone; using it now would cut the compacted
  // one at a wrong place.
  st.anchor = RollbackAnchor{-1, -1};
  return std::nullopt;
}

// The run's own state is updated before the event is published, so a subscriber that acts on the
// event finds it already taken in.
std::function<void(const StreamEvent&)> TurnLoop::runStreamCallback(runState& st) {
  return [this, &st](const StreamEvent& ev) {
    st.reasoning.HandleEvent(ev);
    if (ev.Type == kStreamEventTextDelta) st.streamedText += ev.TextDelta;
    recordSeenToolCallEvent(ev, st.seenToolCalls);
    agent.Events().Publish(ev);
  };
}

base::Result<responses::Response> TurnLoop::callModel(const base::Context& ctx,
                                                      const http::transport::RequestOptions& opts,
                                                      const std::function<void(const StreamEvent&)>& onEvent,
                                                      const responses::CreateRequest& request, bool stateful,
                                                      const std::vector<base::Json>& contextManagement) {
  // The override comes first, so a scripted model replaces both the resilient and the plain route.
  // It isn't given the stateful flag or the context management.
  if (modelCallOverride) return modelCallOverride(ctx, agent.choice.Model(), opts, onEvent, request);
  if (agent.settings.resilientMode)
    return agent.Resilience().Call(ctx, agent.choice.Model(), opts, onEvent, request, stateful, contextManagement);
  return agent.models.Call(ctx, agent.choice.Model(), opts, onEvent, request, stateful, contextManagement);
}

// Clearing after the append makes a second call harmless: the same partial answer can't enter the
// window twice.
void TurnLoop::takeStreamedText(runState& st) {
  if (st.streamedText.empty()) return;
  agent.conversation.appendPartialAssistantMessage(st.streamedText);
  st.streamedText.clear();
}

// Needs both the setting and a selection that allows server conversations. It is asked at each
// compaction decision, so a model switch counts from the next one.
bool TurnLoop::supportsServerSideCompaction() const {
  return agent.settings.enableServerSideCompaction &&
         agent.models.ServerConversationAllowed(agent.choice.SelectionID());
}

}  // namespace vorlan::agent
