// How the agent enters compaction: the persistence events, the response
// append that follows a server-side compaction, the local loop that repeats
// compaction until the window is stable, the forced compaction, the squash of
// checkpoint commits, and the run guard that keeps a forced compaction off
// the window while the turn loop owns it.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/compaction/compaction.h"
#include "agent/compaction/compaction_entry.h"
#include "agent/events/stream_emit.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "llog/llog.h"

namespace vorlan::agent {
namespace {

// Replaces the agent's message window with a shorter one and reports each step on the event bus.
// Both places that swap the window emit a started event, then a snapshot while the old window is
// still in place, then a complete event with the counts before and after. Runs and forced
// compactions exclude each other through the shared runGuardState: a run raises the count, cancels
// a compaction in progress and waits for it to leave, while a forced compaction is refused when
// the count is above zero. The compaction function has its limits bound in when it is built, and
// the local loop calls it until another pass would not pay.
const base::Error kCompactionInTrainingMode("compaction disabled in training mode");
const base::Error kCompactionDuringRun("cannot compact while a run is in progress");

constexpr const char* kCompactionTag = "feature:compaction";

StreamEvent compactionEvent(const char* type) {
  StreamEvent ev;
  ev.Type = type;
  return ev;
}

}  // namespace

// ---- the run guard ----

runGuard& runGuard::operator=(runGuard&& other) noexcept {
  // A self-move must be skipped, since release() would drop the very state about to be moved.
  // Releasing first gives back the count this guard already holds, so overwriting a live guard
  // does not leave runs one too high.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

// An empty or moved-from guard has no state and returns at once, and the reset at the end makes a
// second call do nothing, so one guard lowers the count once.
void runGuard::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->runs;
  }
  state_->cv.notify_all();
  state_.reset();
}

// Does not wait. While a hold is out, enterRun blocks on checkpointChanges, and because that is a
// counter, overlapping holders must all release before a run proceeds. A run that is still waiting
// has already raised runs, so new holds are refused and cannot keep it waiting forever.
bool runGuardState::TryHoldForCheckpoints() {
  std::lock_guard lock(mu);
  if (runs > 0) return false;
  ++checkpointChanges;
  return true;
}

// Call it once for each hold that returned true, and not after a refusal, which raised nothing. A
// count below zero would leave enterRun waiting, as it tests for exactly zero.
void runGuardState::ReleaseForCheckpoints() {
  {
    std::lock_guard lock(mu);
    --checkpointChanges;
  }
  cv.notify_all();
}

// Counting the run and reading compacting happen under one lock, so a forced compaction either
// sees the run and refuses, or is seen here and cancelled. The wait comes last, because the
// compaction needs the mutex to clear its flag.
runGuard Agent::enterRun() {
  auto state = runGuardShared;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(state->mu);
    ++state->runs;  // from here on no forced compaction starts
    if (state->compacting) {
      state->compactionCancelledByRun = true;
      // A copy is needed: once the lock is dropped, the compaction may finish and clear the shared
      // function.
      cancel = state->cancelCompaction;
    }
  }
  // Cancel outside the lock: the context's callbacks (an aborted transfer)
  // run on this thread.
  if (cancel) cancel();
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return !state->compacting && state->checkpointChanges == 0; });
  // The guard takes over the count raised above and lowers it in release().
  return runGuard(state);
}

// ---- persistence events ----

void Agent::emitWindowSave(int64_t turn) {
  StreamEvent ev = compactionEvent(kStreamEventWindowSave);
  ev.WindowSave = Share(buildWindowSavePayload(turn));
  // The bus stays in a local because the publisher is given only the raw pointer taken from it.
  auto bus = EventBus();
  emitStreamEvent(StreamPublisher{bus.get(), appContext.get(), nullptr}, std::move(ev));
}

void Agent::emitSyncAPISession(int64_t turn) {
  WindowSavePayload payload = buildWindowSavePayload(turn);
  // Without a previous response there is no session to sync, so nothing is emitted. An ID made
  // only of spaces counts as missing.
  if (base::TrimSpace(payload.PreviousResponseID).empty()) return;
  StreamEvent ev = compactionEvent(kStreamEventSyncAPISession);
  ev.SyncAPISession = Share(std::move(payload));
  auto bus = EventBus();
  emitStreamEvent(StreamPublisher{bus.get(), appContext.get(), nullptr}, std::move(ev));
}

void Agent::emitCompactionSnapshot(int64_t turn, const std::string& responseID) {
  // The ID is also kept in the agent, not just in the event. The payload is built from the agent's
  // present state, so callers must come here before they replace the window.
  previousResponseIDBeforeSnapshot = responseID;
  WindowSavePayload payload = buildWindowSavePayload(turn);
  payload.PreviousResponseID = responseID;
  payload.ServerSyncedWindowSize = 0;
  payload.PreviousResponseIDBeforeSnapshot = responseID;
  // Sorting gives the same set of loaded tools the same payload, whatever order they were gathered
  // in.
  std::sort(payload.LoadedToolNames.begin(), payload.LoadedToolNames.end());
  StreamEvent ev = compactionEvent(kStreamEventCompactionSnapshot);
  ev.CompactionSnapshot = Share(std::move(payload));
  auto bus = EventBus();
  emitStreamEvent(StreamPublisher{bus.get(), appContext.get(), nullptr}, std::move(ev));
}

// ---- a response that carries a compaction ----

void Agent::appendAssistantResponseAndHandleCompaction(const responses::Response* resp, int64_t turn) {
  if (resp == nullptr) return;
  // This points at the member window rather than a copy, so the same object serves for the count
  // after the swap.
  const ContextAccounting acc{&window, currentInstructions, toolDefinitionTokens, tokenizer.get(),
                              maxContextTokens};
  const auto beforeMessages = static_cast<int64_t>(window.size());
  const int64_t beforeTokens = contextRequestTokenCount(acc, window);

  const ResponseView view{resp->id, resp->OutputJSON()};
  // The extended window waits in next while the member stays as it was for the snapshot. If no
  // compaction item is found, or the cut finds none, next is stored whole at the end.
  Window next = appendAssistantResponse(window, view);
  const CompactionFound found = responseHasCompactionItem(view);
  if (found.found) {
    CompactedToLatest cut = compactWindowToLatestCompaction(next);
    if (cut.found) {
      auto bus = EventBus();
      const StreamPublisher to{bus.get(), appContext.get(), nullptr};
      emitStreamEvent(to, compactionEvent(kStreamEventCompactionStarted));
      // The snapshot still holds the window from before this response.
      emitCompactionSnapshot(turn, previousResponseID);
      window = std::move(cut.window);
      // The turn count starts again with the new window. Unlike ForceCompaction, this path leaves
      // previousResponseID alone.
      turns = 0;
      lastCompactionFailTurn = 0;
      StreamEvent done = compactionEvent(kStreamEventCompactionComplete);
      done.CompactionBeforeMessages = beforeMessages;
      done.CompactionBeforeTokens = beforeTokens;
      done.CompactionAfterMessages = static_cast<int64_t>(window.size());
      done.CompactionAfterTokens = contextRequestTokenCount(acc, window);
      done.CompactionSummary = base::TrimSpace(found.summary).empty() ? cut.summary : found.summary;
      emitStreamEvent(to, std::move(done));
      return;
    }
  }
  window = std::move(next);
}

// ---- the local loop ----

bool shouldContinueLocalCompaction(const Window& before, const Window& after, int64_t contextWindowSize,
                                   const TokenCounter* counter, int64_t preservedCount, double threshold,
                                   int64_t overheadTokens) {
  if (before.empty() || after.empty()) return false;
  const int64_t beforeTokens = estimateTokens(before, counter);
  const int64_t afterTokens = estimateTokens(after, counter);
  // The same overhead stands on both sides, so this compares the windows alone: 900 tokens before
  // and 900 after with an overhead of 50 gives 950 >= 950, and the loop stops.
  if (afterTokens + overheadTokens >= beforeTokens + overheadTokens) return false;
  // A pass that gained too little predicts that the next one will not pay either. A gain of
  // exactly the minimum still goes on to the last test.
  if (beforeTokens - afterTokens < kMinCompactionGainTokens) return false;
  return shouldCompactContext(after, contextWindowSize, counter, static_cast<int>(preservedCount), overheadTokens,
                              threshold, kCompactionKeepFraction);
}

LocalCompactionResult Agent::compactWindowLocallyUntilStable(const base::Context& ctx, const Window& original,
                                                             int64_t contextWindowSize, int64_t overheadTokens,
                                                             const CompactionFunc& fn, double threshold) {
  LocalCompactionResult out;
  // Starting from the original means that a missing function, or a first pass that compacts
  // nothing, returns the input with compacted still false.
  out.window = original;
  if (!fn) return out;
  const auto counter = tokenCounterFor(tokenizer);
  for (int pass = 1; pass <= kMaxLocalCompactionPasses; ++pass) {
    if (pass > 1) {
      if (auto bus = EventBus()) {
        StreamEvent ev = compactionEvent(kStreamEventCompactionProgress);
        ev.CompactionProgress =
            fmt::format("Compacting context: stabilizing window (pass {}/{})...", pass, kMaxLocalCompactionPasses);
        emitStreamEvent(StreamPublisher{bus.get(), appContext.get(), nullptr}, std::move(ev));
      }
    }
    auto result = fn(ctx, out.window);
    if (!result) {
      // Only a failure on the first pass is returned as an error. If pass 1 succeeds and pass 2
      // fails, the caller gets the window from pass 1 with passes at 1 and no err, and the failure
      // is just logged.
      if (!out.compacted) {
        LocalCompactionResult failed;
        failed.window = original;
        failed.err = result.error();
        return failed;
      }
      llog::Print(fmt::format("compaction stabilization stopped after {} pass(es): {}", out.passes,
                              result.error().Message()));
      return out;
    }
    if (!result->compacted) return out;
    // A later pass with a blank summary does not wipe out the one from an earlier pass.
    if (!base::TrimSpace(result->summary).empty()) out.summary = result->summary;
    // This must be decided before the move below, while out.window is still the input of this pass
    // and result->window still holds its output.
    const bool again = shouldContinueLocalCompaction(out.window, result->window, contextWindowSize, counter.get(),
                                                     preservedMessageCount, threshold, overheadTokens);
    out.window = std::move(result->window);
    out.compacted = true;
    ++out.passes;
    if (!again) break;
  }
  return out;
}

// ---- the compaction function ----

CompactionFunc Agent::compactionCallback(int64_t contextWindowSize, double threshold, int64_t overheadTokens,
                                         http::transport::RequestOptions requestOptions) {
  // Called only on the task that owns the window, while the agent lives.
  return [this, contextWindowSize, threshold, overheadTokens, opts = std::move(requestOptions)](
             const base::Context& ctx, const Window& w) -> base::Result<CompactionOutcome> {
    const auto counter = tokenCounterFor(tokenizer);
    // The model is chosen on each call from the size of the window passed in, so a first pass over
    // 90000 tokens and a second over 30000 are resolved separately.
    const std::string compactionModel = resolveModelForTokenBudget(estimateTokens(w, counter.get()));
    const CompactionInputs inputs{compactionModel, contextWindowSize, threshold, kCompactionKeepFraction,
                                  overheadTokens};
    // The override receives the model and limits already worked out, and replaces the client setup
    // and the compaction itself.
    if (compactContextOverride) return compactContextOverride(ctx, w, inputs);

    CompactionParams params;
    params.model = compactionModel;
    params.client = clientForModel(compactionModel);
    params.appContext = appContext;
    // The subscription routes take no "user" field, as with every request.
    params.omitUser = models.IsDirectClient(params.client) || config::IsCopilotSelectionID(compactionModel);
    params.contextWindowSize = contextWindowSize;
    params.threshold = threshold;
    params.targetFraction = kCompactionKeepFraction;
    params.overheadTokens = overheadTokens;
    params.todoStatus = currentTodoStatus();
    params.tokenizer = counter;
    params.preservedCount = static_cast<int>(preservedMessageCount);
    params.originalPrompt = originalPrompt;
    // Copied rather than moved, because the local loop may call this same function for several
    // passes.
    params.requestOptions = opts;
    params.priority = shouldUsePriorityServiceTier(compactionModel);
    params.rateLimits = models.Settings().rateLimit;
    params.progressSink = [this](const StreamEvent& ev) {
      auto bus = EventBus();
      emitStreamEvent(StreamPublisher{bus.get(), appContext.get(), nullptr}, ev);
    };
    CompactionResult r = compactContext(ctx, w, params);
    return CompactionOutcome{std::move(r.window), r.compacted, std::move(r.summary)};
  };
}

CompactionFunc Agent::regularCompactionCallback(int64_t overheadTokens,
                                                http::transport::RequestOptions requestOptions) {
  return compactionCallback(maxContextTokens, kCompactionThreshold, overheadTokens, std::move(requestOptions));
}

CompactionFunc Agent::forcedCompactionCallback() {
  // ForceCompaction does not use this function: it builds its own with the overhead it has
  // measured, where this one passes 0.
  return compactionCallback(maxContextTokens, 0, 0, vorlanTagRequestOptionsWithTags({kCompactionTag}));
}

bool Agent::usesResponsesCompactEndpoint() const {
  return enableResponseCompact || config::IsChatGPTSelectionID(modelSelectionID);
}

// ---- forced compaction ----

base::Result<void> Agent::ForceCompaction(const base::Context& ctx) {
  if (trainingMode) return base::Fail(kCompactionInTrainingMode);

  // Take the window from the turn loop's side: refuse while a run holds it,
  // and let one forced compaction finish before the next begins.
  auto state = runGuardShared;
  // The child context lets enterRun cancel this compaction alone, while a cancel of the caller's
  // context still reaches it.
  auto [cctx, cancel] = base::WithCancel(ctx);
  {
    std::unique_lock lock(state->mu);
    // The wait ends for either reason and the next line tells them apart. Setting compacting under
    // the same lock keeps two waiting callers from both going ahead.
    state->cv.wait(lock, [&] { return state->runs > 0 || !state->compacting; });
    if (state->runs > 0) return base::Fail(kCompactionDuringRun);
    state->compacting = true;
    // Cleared so that a flag left by an earlier cancelled compaction cannot discard this one.
    state->compactionCancelledByRun = false;
    state->cancelCompaction = cancel;
  }
  // Declared only after the flag is set, so the refusals above cannot clear a flag they do not
  // own. It runs on every return below, and its notify wakes a run waiting in enterRun.
  struct Release {
    runGuardState& s;
    base::CancelFunc cancel;
    ~Release() {
      {
        std::lock_guard lock(s.mu);
        s.compacting = false;
        s.cancelCompaction = nullptr;
      }
      s.cv.notify_all();
      cancel();
    }
  } release{*state, cancel};

  if (window.empty()) return base::Ok();

  const bool counted = tokenizer != nullptr;
  const ContextAccounting acc{&window, currentInstructions, toolDefinitionTokens, tokenizer.get(),
                              maxContextTokens};
  const auto beforeMessages = static_cast<int64_t>(window.size());
  // Without a tokenizer the event reports 0 tokens, although the compaction itself still works
  // from estimates.
  const int64_t beforeTokens = counted ? contextRequestTokenCount(acc, window) : 0;
  auto bus = EventBus();
  const StreamPublisher to{bus.get(), appContext.get(), nullptr};
  emitStreamEvent(to, compactionEvent(kStreamEventCompactionStarted));

  const http::transport::RequestOptions opts = vorlanTagRequestOptionsWithTags({kCompactionTag});
  const auto counter = tokenCounterFor(tokenizer);
  const int64_t overhead = estimateOverheadTokensOfArray(
      currentInstructions, toolDefinitionsArray(marshalToolDefinitions(tools.definitions())), counter.get());

  // The work is done on a copy, so a failure or a cancel needs no undo.
  const Window before = window;
  base::Result<CompactionOutcome> result = CompactionOutcome{before, false, ""};
  if (usesResponsesCompactEndpoint()) {
    result = compactWithOpenAIResponsesAPI(cctx, before);
  } else {
    // The overhead and the threshold of 0 go in twice, once bound into the function and once for
    // the loop's own test, so both judge the window by the same measure.
    LocalCompactionResult local =
        compactWindowLocallyUntilStable(cctx, before, maxContextTokens, overhead,
                                        compactionCallback(maxContextTokens, 0, overhead, opts), 0);
    if (local.err) {
      result = base::Fail(*local.err);
    } else {
      result = CompactionOutcome{std::move(local.window), local.compacted, std::move(local.summary)};
    }
  }

  bool cancelledByRun = false;
  {
    std::lock_guard lock(state->mu);
    // Read before the result is looked at, so even a compaction that finished just as the run
    // arrived is dropped. A run that comes after this check still waits for compacting to clear,
    // and so sees the window only after the swap below.
    cancelledByRun = state->compactionCancelledByRun;
  }
  if (cancelledByRun) {
    // A run has started and waits for us: leave the window as it was.
    emitStreamEvent(to, compactionEvent(kStreamEventCompactionComplete));
    return base::Fail(base::Error("compaction cancelled by a starting run", base::kCanceled));
  }
  if (!result) {
    // The started event is already out, so every way out from here sends a complete event. Those
    // that leave the window unchanged set no counts.
    emitStreamEvent(to, compactionEvent(kStreamEventCompactionComplete));
    return base::Fail(result.error());
  }
  if (!result->compacted) {
    emitStreamEvent(to, compactionEvent(kStreamEventCompactionComplete));
    return base::Ok();
  }

  // The snapshot must come before the swap and the resets below, as it needs the old window, turn
  // count and response ID.
  emitCompactionSnapshot(turns, previousResponseID);
  window = std::move(result->window);
  turns = 0;
  // The ID and the synced size describe the window just replaced, so they are dropped together.
  previousResponseID.clear();
  serverSyncedWindowSize = 0;
  StreamEvent done = compactionEvent(kStreamEventCompactionComplete);
  done.CompactionBeforeMessages = beforeMessages;
  done.CompactionBeforeTokens = beforeTokens;
  done.CompactionAfterMessages = static_cast<int64_t>(window.size());
  done.CompactionAfterTokens = counted ? contextRequestTokenCount(acc, window) : 0;
  done.CompactionSummary = result->summary;
  emitStreamEvent(to, std::move(done));
  return base::Ok();
}

}  // namespace vorlan::agent
