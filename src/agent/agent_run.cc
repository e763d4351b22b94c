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

const base::Error kTrainingModeCompaction(kTrainingModeCompactionText);

// The sentinel a prompt above the size limit wraps; compared with Is.
const base::Error kPromptTooLong("prompt too long");

namespace {

constexpr int64_t kDefaultTurnLimit = 1200;
constexpr int64_t kPromptLimitPercent = 80;
constexpr int64_t kCompactionCoolDownTurns = 3;
constexpr const char* kMCPUpdatedNotice =
    "[System: MCP tools have been updated. New tools may be available — use load_tools to discover them.]";

const base::Error kEmptyPrompt("empty prompt");
const base::Error kInstructionsNotSet("system prompt instructions are not set");

// The agent's response format ({"format": {...}, "verbosity": ...}) as the
// request's text settings; nullopt when none is set or it cannot be read.
std::optional<responses::TextConfig> textConfigOf(const std::optional<base::Json>& format) {
  if (!format || !format->is_object()) return std::nullopt;
  responses::TextConfig text;
  if (auto v = format->find("verbosity"); v != format->end() && v->is_string()) text.verbosity = *v;
  if (auto f = format->find("format"); f != format->end() && f->is_object()) {
    responses::JSONSchemaFormat schema;
    schema.name = f->value("name", "");
    schema.strict = f->value("strict", true);
    schema.description = f->value("description", "");
    if (auto sc = f->find("schema"); sc != f->end()) {
      if (auto parsed = base::ParseOrderedJSON(base::DumpJSON(*sc))) schema.schema = std::move(*parsed);
    }
    text.format = std::move(schema);
  }
  return text;
}

}  // namespace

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
  runState st;
  if (auto end = prepareRun(ctx, st, systemPromptID, prompt, images)) return {end->text, end->err};

  // The monitor stops on every way out from here.
  struct MonitorStop {
    observers::Registry* registry;
    ~MonitorStop() {
      if (registry != nullptr) registry->StopInactivityMonitor();
    }
  } monitorStop{nullptr};
  if (runObservers.Registry()) {
    st.observerActions = std::make_shared<base::Channel<observers::Action>>(1);
    runObservers.Registry()->ResetCounters();
    runObservers.Registry()->StartInactivityMonitor(ctx, st.observerActions);
    monitorStop.registry = runObservers.Registry().get();
  }

  while (st.turnIndex < st.turnLimit) {
    turnStep step = runTurn(ctx, st);
    if (step.kind == turnStep::Kind::EndRun) return {step.text, step.err};
    if (step.kind == turnStep::Kind::NextTurn) st.failureCount = 0;
    ++st.turnIndex;
  }
  return {"", base::Error(fmt::format("max turns ({}) exceeded", st.turnLimit))};
}

std::optional<turnStep> Agent::prepareRun(const base::Context& ctx, runState& st, const std::string& systemPromptID,
                                          const std::string& prompt, const std::vector<std::string>& images) {
  runCtx = ctx;
  toolSets.List().ResetToolCallCounts();
  commentaryNoToolTurns = 0;
  if (auto* plan = dynamic_cast<tools::PlanRejectionTool*>(planMode.PlanningTool().get())) plan->SetPlanRejected(false);

  if (settings.trajectoryMode && !trajectoryRecorder) {
    SnapshotTrajectoryRecorderFactory standIn;
    TrajectoryRecorderFactory& factory = seams && seams->trajectory ? *seams->trajectory : standIn;
    trajectoryRecorder = initTrajectoryRecorder(
        TrajectorySettings{trajectoryDir, appContext, settings.cliVersion, choice.Model()}, factory);
    if (trajectoryRecorder) {
      trajectoryRecorder->SetRedaction(
          [secrets = givenSecrets](std::string_view text) { return secrets->Redact(text); });
    }
  }

  if (base::TrimSpace(prompt).empty()) return turnStep::End("", kEmptyPrompt);
  if (tokenizer && !st.forceNoTools) {
    // Counting the tool definitions, most of the first request's tokens,
    // takes longer than the run's set-up and first save; it runs beside
    // them, and the first turn's count finds it in the tokenizer's cache.
    std::vector<std::optional<std::string>> texts = marshalToolDefinitions(toolSets.RequestDefinitions(choice.Model()));
    try {
      st.toolCountAhead = std::jthread([tokenizer = tokenizer, texts = std::move(texts)] {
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
    std::shared_ptr<checkpoint::CheckpointCreator> store = checkpoints.Store();
    if (store) {
      // A store that cannot keep the run's record stops the run before its
      // first change.
      auto begun = store->BeginRun();
      if (!begun) return turnStep::End("", begun.error());
      for (const checkpoint::CheckpointResult& made : *begun) checkpoints.Announce(made);
    }
  }
  const bool claudeCode = config::IsClaudeMaxSelectionID(choice.SelectionID());
  if (authError && !claudeCode) return turnStep::End("", *authError);

  const bool newConversation = window.empty();
  if (newConversation || currentSystemPromptID != systemPromptID) {
    originalPrompt = prompt;
    originalImages = images;
  }
  if (newConversation) titles.StartForPrompt(ctx, prompt);

  if (auto subagentManager = subagentControl.View(); subagentManager && !images.empty()) {
    std::vector<ImageContent> list;
    list.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i) list.push_back(ImageContent{static_cast<int64_t>(i), images[i]});
    subagentManager->SetOrchestratorImages(std::move(list));
  }

  if (!base::TrimSpace(systemPromptID).empty()) baseSystemPromptID = systemPromptID;

  std::string promptID = systemPromptID;
  std::string instructions;
  if (!systemPrompt.Override().empty()) {
    instructions = systemPrompt.Override();
    promptID = "custom";
  } else {
    auto rendered = prompts::Render(systemPromptID, systemPrompt.systemPromptArgs());
    if (!rendered) {
      return turnStep::End(
          "", base::Error::Wrapped(fmt::format("load system prompt {}: {}", base::GoQuote(systemPromptID),
                                               rendered.error().Message()),
                                   rendered.error()));
    }
    instructions = std::move(*rendered);
  }
  instructions = systemPrompt.systemPromptWithExtra(instructions);
  const std::string planFiles = base::TrimSpace(planMode.PlanFilesContext());
  if (!planFiles.empty() && instructions.find(planFiles) == std::string::npos) instructions += "\n\n" + planFiles;
  instructions = memory.appendRelevantMemories(instructions, prompt);
  currentSystemPromptID = promptID;
  currentInstructions = instructions;

  std::string message = prompt;
  if (!systemPrompt.SkillsIndex().empty() && seams && seams->skills) {
    SkillInvocation invoked = applySkillInvocations(prompt, systemPrompt.SkillsIndex(), *seams->skills);
    if (invoked.changed) message = std::move(invoked.prompt);
  }

  if (tokenizer) {
    const int64_t count = tokenizer->CountTokens(message);
    const int64_t limit = settings.maxContextTokens * kPromptLimitPercent / 100;
    if (count > limit) {
      return turnStep::End(
          "", base::Error::Wrapped(fmt::format("{}: prompt is {} tokens which exceeds the limit of {} tokens (80% of "
                                               "{} context window)",
                                               kPromptTooLong.Message(), count, limit, settings.maxContextTokens),
                                   kPromptTooLong));
    }
  }

  WindowItem item = buildUserMessageItem(message, images, {{std::string(kMetadataMode), settings.inferenceMode}});
  if (!newConversation) {
    st.anchor = RollbackAnchor{static_cast<int64_t>(window.size()), static_cast<int64_t>(window.size()) + 1};
    window.push_back(std::move(item));
  } else {
    window = Window{std::move(item)};
    previousResponseID.clear();
    serverSyncedWindowSize = 0;
    turns = 0;
    preservedMessageCount = 1;
    st.anchor = RollbackAnchor{-1, 1};
  }

  conversation.publishContextTokenTotals();
  // The prompt is on disk before the first model call: a run killed while
  // it waits on the model or its first command keeps what the user asked.
  persistence.EmitWindowSave(st.turnIndex);
  if (trajectoryRecorder) trajectoryRecorder->RecordUserStep(message);

  if (claudeCode) {
    // The external agent changes files with tools of its own.
    if (auto store = checkpoints.Store()) {
      if (auto ready = store->BeforeChange(); !ready) return turnStep::End("", ready.error());
    }
    if (!seams || !seams->externalTurn) {
      return turnStep::End("", base::Error("no external coding agent in this build"));
    }
    auto [text, err] = seams->externalTurn(*this, ctx, st.anchor);
    return turnStep::End(std::move(text), std::move(err));
  }

  st.turnLimit = settings.maxTurns < 1 ? kDefaultTurnLimit : settings.maxTurns;
  st.forceNoTools = toolSets.ConsumeForceNoTools();
  return std::nullopt;
}

// ---- one turn ----

turnStep Agent::runTurn(const base::Context& ctx, runState& st) {
  if (toolSets.TakeMCPToolsChanged(choice.Model())) {
    window.push_back(hiddenUserMessage(kMCPUpdatedNotice));
    conversation.publishContextWindowSize();
  }

  if (st.toolCountAhead.joinable()) st.toolCountAhead.join();
  st.toolDefs.clear();
  if (!st.forceNoTools) st.toolDefs = toolSets.RequestDefinitions(choice.Model());
  const std::vector<ToolDefinition>& defs = st.toolDefs;
  // Serialised once: counted now, sent below.
  std::vector<std::optional<std::string>> defTexts = marshalToolDefinitions(defs);
  toolDefinitionTokens = countToolDefinitionTextTokens(defTexts, tokenizer.get());

  if (auto end = runTurnStartChecks(ctx, st)) return std::move(*end);

  const http::transport::RequestOptions compactionOptions = models.TagOptions({kCompactionFeatureTag});
  std::vector<base::Json> contextManagement;
  if (auto end = runTurnCompaction(ctx, st, toolDefinitionsArray(defTexts), compactionOptions, contextManagement))
    return std::move(*end);

  st.streamedText.clear();
  st.reasoning = turnReasoningCapture();

  if (!settings.rawAPI) {
    if (auto valid = validateWindowToolPairing(window); !valid) {
      llog::Print(fmt::format("window validation failed: {}", valid.error().Message()));
      streamTelemetry.CaptureRequestToolSequenceBreadcrumb("request_window_validation_failed", choice.Model(), false, "", 0,
                                                           window);
      previousResponseID.clear();
      serverSyncedWindowSize = 0;
    }
  }
  if (settings.debugMode) dumpTurnWindow(defs, st.turnIndex);

  const ResponseReasoning reasoning = responseReasoningConfig(choice.Model(), choice.EffectiveReasoningEffort());

  const std::string instructions = base::TrimSpace(currentInstructions);
  if (instructions.empty()) return turnStep::End("", kInstructionsNotSet);

  StatefulInput input = conversation.statefulRequestInput(window);
  const bool store = conversation.shouldStoreResponses();
  const int64_t syncedBase = input.usePreviousResponseID ? serverSyncedWindowSize : 0;
  st.statefulRequest = input.usePreviousResponseID;

  const toolSequenceTelemetry telemetry = analyzeToolSequenceTelemetry(window, syncedBase);
  if (telemetry.fullOrphanToolOutputCount > 0 || telemetry.fullPendingToolCallCount > 0 ||
      telemetry.tailDependsOnServerToolState) {
    streamTelemetry.CaptureRequestToolSequenceBreadcrumb("request_window_prepared", choice.Model(),
                                                         input.usePreviousResponseID, input.previousResponseID,
                                                         syncedBase, input.input);
  }
  if (settings.debugMode) {
    llog::Info(fmt::format(
        "[agent-request] model={} stateful={} store={} previous_response_id={} input_items={} window_items={}",
        choice.Model(), input.usePreviousResponseID, store, input.previousResponseID, input.input.size(),
        window.size()));
  }

  responses::CreateRequest request;
  request.model = models.RequestModelID(choice.Model());
  request.input.reserve(input.input.size());
  for (const WindowItem& item : input.input) request.input.push_back(item.JSON());
  request.tools.reserve(defTexts.size());
  for (std::optional<std::string>& text : defTexts) {
    if (text) request.tools.push_back(std::move(*text));
  }
  request.instructions = instructions;
  request.parallel_tool_calls.Set(parallelToolCallsEnabled());
  request.store.Set(store);
  request.reasoning = reasoning.reasoning;
  request.include = reasoning.include;
  if (input.usePreviousResponseID) request.previous_response_id = input.previousResponseID;
  request.text = textConfigOf(settings.responseFormat);

  const std::string promptID = base::TrimSpace(currentSystemPromptID);
  const std::string featureTag = promptID.empty() ? "feature:agent_run" : "feature:" + promptID;
  http::transport::RequestOptions opts = models.ApplyRequestTracking(choice.Model(), request, featureTag, {});
  if (!contextManagement.empty()) {
    opts.push_back(http::transport::WithJSONSet("context_management", base::Json(contextManagement)));
  }
  if (!defs.empty()) opts.push_back(http::transport::WithJSONSet("tool_choice", "auto"));

  st.seenToolCalls = {};

  const std::string node = swarmNode.Name();
  swarmNode.Debugf("swarm.inference", 1, "inference_start agent={} turn={} window_items={} model={}", node,
                   st.turnIndex, window.size(), choice.Model());
  const auto clock = ctx.GetClock() ? ctx.GetClock() : base::RealClock();
  const base::TimePoint started = clock->Now();
  auto result = callModel(ctx, opts, runStreamCallback(st), request, input.usePreviousResponseID, contextManagement);
  swarmNode.Debugf("swarm.inference", 1, "inference_complete agent={} turn={} took={} err={}", node, st.turnIndex,
                   base::FormatDuration(clock->Now() - started), !result.has_value());
  if (settings.debugMode) dumpTurnWindow(defs, st.turnIndex);

  if (!result) return runFailedCallRecovery(ctx, st, result.error());
  // The answer is taken in whole from here on: what it streamed is no
  // partial answer any more, for a stop before the next call to keep again.
  st.streamedText.clear();
  return runAnsweredTurn(ctx, st, &*result);
}

std::optional<turnStep> Agent::runTurnStartChecks(const base::Context& ctx, runState& st) {
  if (auto err = ctx.Err()) {
    if (!st.streamedText.empty()) conversation.appendPartialAssistantMessage(st.streamedText);
    persistence.EmitWindowSave(st.turnIndex);
    return turnStep::End("", *err);
  }
  if (!st.observerActions) return std::nullopt;
  std::optional<observers::Action> action = st.observerActions->TryReceive();
  if (!action) return std::nullopt;
  if (action->Kill) {
    return turnStep::End("", base::Error(fmt::format("observer killed agent (inactivity): {}", action->KillReason)));
  }
  if (action->ReadyForQA) {
    swarmNode.Debugf("swarm.qa", 1, "qa_trigger agent={} source=inactivity_observer", swarmNode.Name());
    auto [text, blocking] = swarmNode.DispatchQA(ctx, action->QASummary, st.qaDispatchCount, 3);
    if (!text.empty() && blocking) window.push_back(buildUserMessageItem(text, {}, {}));
  }
  if (!action->InjectPrompt.empty()) window.push_back(hiddenUserMessage(action->InjectPrompt));
  return std::nullopt;
}

std::optional<turnStep> Agent::runTurnCompaction(const base::Context& ctx, runState& st, std::string_view defsArray,
                                                 const http::transport::RequestOptions& compactionOptions,
                                                 std::vector<base::Json>& contextManagement) {
  if (turns < 1) return std::nullopt;
  if (lastCompactionFailTurn != 0 && st.turnIndex - lastCompactionFailTurn <= kCompactionCoolDownTurns) {
    return std::nullopt;
  }
  const ContextAccounting acc{&window, currentInstructions, toolDefinitionTokens, tokenizer.get(),
                              settings.maxContextTokens};
  const auto beforeMessages = static_cast<int64_t>(window.size());
  const int64_t beforeTokens = contextRequestTokenCount(acc, window);

  std::optional<TokenizerCounter> counter;
  if (tokenizer) counter.emplace(*tokenizer);
  const TokenCounter* tc = counter ? &*counter : nullptr;
  const int64_t overhead = estimateOverheadTokensOfArray(currentInstructions, defsArray, tc);
  const bool decision =
      shouldCompactContext(window, settings.maxContextTokens, tc, static_cast<int>(preservedMessageCount), overhead,
                           kCompactionThreshold, kCompactionKeepFraction);
  // The compaction routines run only on a positive decision: the provider's
  // compact endpoint has no check of its own and would compact early, at a
  // request's cost.
  if (!decision) return std::nullopt;
  const double threshold = static_cast<double>(settings.maxContextTokens) * kCompactionThreshold;

  if (settings.trainingMode) {
    if (!st.streamedText.empty()) conversation.appendPartialAssistantMessage(st.streamedText);
    return turnStep::End("", kTrainingModeCompaction);
  }

  const auto wholeThreshold = static_cast<int64_t>(threshold);
  if (supportsServerSideCompaction() && wholeThreshold > 0) {
    contextManagement.push_back(base::Json{{"type", "compaction"}, {"compact_threshold", wholeThreshold}});
    return std::nullopt;
  }

  publishTurnEvent(typedEvent(kStreamEventCompactionStarted));
  Window compacted = window;
  bool didCompact = false;
  std::string summary;
  if (persistence.UsesResponsesCompactEndpoint()) {
    if (auto out = persistence.CompactWithOpenAIResponsesAPI(ctx, window)) {
      compacted = std::move(out->window);
      didCompact = out->compacted;
    }
  } else {
    LocalCompactionResult local = persistence.CompactWindowLocallyUntilStable(
        ctx, window, settings.maxContextTokens, overhead,
        persistence.RegularCompactionCallback(overhead, compactionOptions), kCompactionThreshold);
    if (!local.err) {
      compacted = std::move(local.window);
      didCompact = local.compacted;
      summary = std::move(local.summary);
    }
  }

  if (!didCompact) {
    lastCompactionFailTurn = st.turnIndex;
    publishTurnEvent(typedEvent(kStreamEventCompactionComplete));
    return std::nullopt;
  }
  persistence.EmitCompactionSnapshot(st.turnIndex, previousResponseID);
  window = std::move(compacted);
  previousResponseID.clear();
  serverSyncedWindowSize = 0;
  turns = 0;
  lastCompactionFailTurn = 0;
  StreamEvent done = typedEvent(kStreamEventCompactionComplete);
  done.CompactionBeforeMessages = beforeMessages;
  done.CompactionAfterMessages = static_cast<int64_t>(window.size());
  done.CompactionBeforeTokens = beforeTokens;
  done.CompactionAfterTokens = contextRequestTokenCount(acc, window);
  done.CompactionSummary = summary;
  publishTurnEvent(std::move(done));
  st.anchor = RollbackAnchor{-1, -1};
  return std::nullopt;
}

std::function<void(const StreamEvent&)> Agent::runStreamCallback(runState& st) {
  return [this, &st](const StreamEvent& ev) {
    st.reasoning.HandleEvent(ev);
    if (ev.Type == kStreamEventTextDelta) st.streamedText += ev.TextDelta;
    recordSeenToolCallEvent(ev, st.seenToolCalls);
    publishTurnEvent(ev);
  };
}

base::Result<responses::Response> Agent::callModel(const base::Context& ctx,
                                                   const http::transport::RequestOptions& opts,
                                                   const std::function<void(const StreamEvent&)>& onEvent,
                                                   const responses::CreateRequest& request, bool stateful,
                                                   const std::vector<base::Json>& contextManagement) {
  if (modelCallOverride) return modelCallOverride(ctx, choice.Model(), opts, onEvent, request);
  if (settings.resilientMode)
    return Resilience().Call(ctx, choice.Model(), opts, onEvent, request, stateful, contextManagement);
  return models.Call(ctx, choice.Model(), opts, onEvent, request, stateful, contextManagement);
}

void Agent::takeStreamedText(runState& st) {
  if (st.streamedText.empty()) return;
  conversation.appendPartialAssistantMessage(st.streamedText);
  st.streamedText.clear();
}

bool Agent::supportsServerSideCompaction() const {
  return settings.enableServerSideCompaction && models.ServerConversationAllowed(choice.SelectionID());
}

}  // namespace vorlan::agent
