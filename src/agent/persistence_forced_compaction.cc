// The compaction the user asks for: taken from the turn loop's side under
// the run guard, by the compact endpoint or the local loop, and published
// like the turn loop's own.
#include <utility>

#include "agent/compaction/compaction.h"
#include "agent/events/stream_emit.h"
#include "agent/persistence.h"
#include "agent/run_state.h"

namespace vorlan::agent {
namespace {

const base::Error kCompactionInTrainingMode("compaction disabled in training mode");
const base::Error kCompactionDuringRun("cannot compact while a run is in progress");

}  // namespace

// Claims the run guard, compacts a copy of the window and swaps the result in only on success. An
// empty window publishes nothing; once the started event is out, each way out publishes a complete
// event, bare unless the window was replaced.
base::Result<void> SessionPersistence::ForceCompaction(const base::Context& ctx) {
  if (host_.trainingMode) return base::Fail(kCompactionInTrainingMode);

  // Take the window from the turn loop's side: refuse while a run holds it,
  // and let one forced compaction finish before the next begins.
  auto state = guardState_;
  auto [cctx, cancel] = base::WithCancel(ctx);
  {
    std::unique_lock lock(state->mu);
    // A run ends the wait as well, so the caller is refused at once instead of queueing behind it.
    // With runs at 0 and another compaction under way, it waits for that one's Release.
    state->cv.wait(lock, [&] { return state->runs > 0 || !state->compacting; });
    if (state->runs > 0) return base::Fail(kCompactionDuringRun);
    // Set under the same lock as the check, so no two callers can both claim it. The cancelled
    // flag is cleared, or a mark left by an earlier compaction would fail this one.
    state->compacting = true;
    state->compactionCancelledByRun = false;
    state->cancelCompaction = cancel;
  }
  // Gives the claim back on every return below, errors included. Waiters are notified after the
  // lock is dropped, so they do not wake only to block on it.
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

  Window& window = host_.window;
  if (window.empty()) return base::Ok();

  const bool counted = host_.tokenizer != nullptr;
  // Points at the live window, so the same accounting serves for the count after the swap.
  const ContextAccounting acc{&window, host_.instructions, host_.toolDefinitionTokens, host_.tokenizer.get(),
                              host_.maxContextTokens};
  const auto beforeMessages = static_cast<int64_t>(window.size());
  const int64_t beforeTokens = counted ? contextRequestTokenCount(acc, window) : 0;
  host_.publish(typedEvent(kStreamEventCompactionStarted));

  const http::transport::RequestOptions opts = host_.models.TagOptions({kCompactionFeatureTag});
  const auto counter = tokenCounterFor(host_.tokenizer);
  const int64_t overhead = estimateOverheadTokensOfArray(
      host_.instructions, toolDefinitionsArray(marshalToolDefinitions(host_.toolDefinitions())), counter.get());

  const Window before = window;
  base::Result<CompactionOutcome> result = CompactionOutcome{before, false, ""};
  if (UsesResponsesCompactEndpoint()) {
    result = CompactWithOpenAIResponsesAPI(cctx, before);
  } else {
    LocalCompactionResult local =
        CompactWindowLocallyUntilStable(cctx, before, host_.maxContextTokens, overhead,
                                        CompactionCallback(host_.maxContextTokens, 0, overhead, opts), 0);
    if (local.err) {
      result = base::Fail(*local.err);
    } else {
      result = CompactionOutcome{std::move(local.window), local.compacted, std::move(local.summary)};
    }
  }

  bool cancelledByRun = false;
  {
    // Read before the result is examined: a cancelled call may return an error too, and even one
    // that finished in time is discarded, so the waiting run gets the old window.
    std::lock_guard lock(state->mu);
    cancelledByRun = state->compactionCancelledByRun;
  }
  if (cancelledByRun) {
    // A run has started and waits for us: leave the window as it was.
    host_.publish(typedEvent(kStreamEventCompactionComplete));
    return base::Fail(base::Error("compaction cancelled by a starting run", base::kCanceled));
  }
  if (!result) {
    host_.publish(typedEvent(kStreamEventCompactionComplete));
    return base::Fail(result.error());
  }
  if (!result->compacted) {
    host_.publish(typedEvent(kStreamEventCompactionComplete));
    return base::Ok();
  }

  // The snapshot is built from the host's state, so it must go out before the window, turn count
  // and response id are replaced.
  EmitCompactionSnapshot(host_.turns, host_.previousResponseID);
  window = std::move(result->window);
  host_.turns = 0;
  host_.previousResponseID.clear();
  host_.serverSyncedWindowSize = 0;
  StreamEvent done = typedEvent(kStreamEventCompactionComplete);
  done.CompactionBeforeMessages = beforeMessages;
  done.CompactionBeforeTokens = beforeTokens;
  done.CompactionAfterMessages = static_cast<int64_t>(window.size());
  done.CompactionAfterTokens = counted ? contextRequestTokenCount(acc, window) : 0;
  done.CompactionSummary = result->summary;
  host_.publish(std::move(done));
  return base::Ok();
}

}  // namespace vorlan::agent
