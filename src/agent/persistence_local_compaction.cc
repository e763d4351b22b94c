// The local compaction loop, which repeats compaction until the window is
// stable, and the agent's one compaction function over agent/compaction.
#include <utility>

#include <fmt/format.h>

#include "agent/compaction/compaction.h"
#include "agent/persistence.h"
#include "agent/run_state.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "llog/llog.h"

namespace vorlan::agent {

// Decides whether another pass is worth making: the last one must have shrunk the window by at
// least kMinCompactionGainTokens, and the result must still call for compaction at this threshold.
bool shouldContinueLocalCompaction(const Window& before, const Window& after, int64_t contextWindowSize,
                                   const TokenCounter* counter, int64_t preservedCount, double threshold,
                                   int64_t overheadTokens) {
  if (before.empty() || after.empty()) return false;
  const int64_t beforeTokens = estimateTokens(before, counter);
  const int64_t afterTokens = estimateTokens(after, counter);
  // The overhead is on both sides and cancels out: 9000 before and 9000 after stops here, whatever
  // the overhead.
  if (afterTokens + overheadTokens >= beforeTokens + overheadTokens) return false;
  if (beforeTokens - afterTokens < kMinCompactionGainTokens) return false;
  return shouldCompactContext(after, contextWindowSize, counter, static_cast<int>(preservedCount), overheadTokens,
                              threshold, kCompactionKeepFraction);
}

// Feeds each pass's window into the next until a pass gains too little, the window no longer needs
// compacting, fn declines or fails, or the pass limit is reached. The caller gets back the
// original window if nothing was compacted, else the last compacted one.
LocalCompactionResult SessionPersistence::CompactWindowLocallyUntilStable(const base::Context& ctx,
                                                                          const Window& original,
                                                                          int64_t contextWindowSize,
                                                                          int64_t overheadTokens,
                                                                          const CompactionFunc& fn, double threshold) {
  LocalCompactionResult out;
  out.window = original;
  if (!fn) return out;
  const auto counter = tokenCounterFor(host_.tokenizer);
  for (int pass = 1; pass <= kMaxLocalCompactionPasses; ++pass) {
    // The first pass is not announced here; progress events start with the second.
    if (pass > 1) {
      StreamEvent ev = typedEvent(kStreamEventCompactionProgress);
      ev.CompactionProgress =
          fmt::format("Compacting context: stabilizing window (pass {}/{})...", pass, kMaxLocalCompactionPasses);
      host_.publish(std::move(ev));
    }
    auto result = fn(ctx, out.window);
    if (!result) {
      // A failure on the first pass is reported with the original window. On a later pass the gain
      // so far is kept: if pass 2 fails, the caller gets the window from pass 1, with compacted
      // true, passes 1 and no error.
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
    // A blank summary does not overwrite the one from an earlier pass.
    if (!base::TrimSpace(result->summary).empty()) out.summary = result->summary;
    // Compare before the move below, which empties the result's window and replaces the old one.
    const bool again = shouldContinueLocalCompaction(out.window, result->window, contextWindowSize, counter.get(),
                                                     host_.preservedMessageCount, threshold, overheadTokens);
    out.window = std::move(result->window);
    out.compacted = true;
    ++out.passes;
    if (!again) break;
  }
  return out;
}

// The returned function captures this, so it must not outlive the SessionPersistence. The limits
// are fixed when it is made, while the tokenizer, helper model and host settings are read on each
// call.
CompactionFunc SessionPersistence::CompactionCallback(int64_t contextWindowSize, double threshold,
                                                      int64_t overheadTokens,
                                                      http::transport::RequestOptions requestOptions) {
  return [this, contextWindowSize, threshold, overheadTokens, opts = std::move(requestOptions)](
             const base::Context& ctx, const Window& w) -> base::Result<CompactionOutcome> {
    const auto counter = tokenCounterFor(host_.tokenizer);
    // Chosen from the size of this window, so a later pass over a smaller one may get a different
    // model.
    const std::string compactionModel = host_.helperModel(estimateTokens(w, counter.get()));
    const CompactionInputs inputs{compactionModel, contextWindowSize, threshold, kCompactionKeepFraction,
                                  overheadTokens};
    // An override replaces the whole call before a client is looked up, and sees the same model
    // and limits.
    if (compactContextOverride_) return compactContextOverride_(ctx, w, inputs);

    CompactionParams params;
    params.model = compactionModel;
    params.client = host_.models.ClientForModel(compactionModel);
    params.appContext = host_.session.AppContext();
    // The subscription routes take no "user" field, as with every request.
    params.omitUser = host_.models.IsDirectClient(params.client) || config::IsCopilotSelectionID(compactionModel);
    params.contextWindowSize = contextWindowSize;
    params.threshold = threshold;
    params.targetFraction = kCompactionKeepFraction;
    params.overheadTokens = overheadTokens;
    params.todoStatus = host_.todoStatus();
    params.tokenizer = counter;
    params.preservedCount = static_cast<int>(host_.preservedMessageCount);
    params.originalPrompt = host_.originalPrompt;
    params.requestOptions = opts;
    params.priority = host_.models.UsesPriorityServiceTier(compactionModel);
    params.rateLimits = host_.models.Settings().rateLimit;
    params.progressSink = [this](const StreamEvent& ev) { host_.publish(ev); };
    CompactionResult r = compactContext(ctx, w, params);
    return CompactionOutcome{std::move(r.window), r.compacted, std::move(r.summary)};
  };
}

CompactionFunc SessionPersistence::RegularCompactionCallback(int64_t overheadTokens,
                                                             http::transport::RequestOptions requestOptions) {
  return CompactionCallback(host_.maxContextTokens, kCompactionThreshold, overheadTokens, std::move(requestOptions));
}

// Threshold and overhead are both 0 here; ForceCompaction builds its own callback instead, to pass
// the overhead it estimated.
CompactionFunc SessionPersistence::ForcedCompactionCallback() {
  return CompactionCallback(host_.maxContextTokens, 0, 0, host_.models.TagOptions({kCompactionFeatureTag}));
}

bool SessionPersistence::UsesResponsesCompactEndpoint() const {
  return enableResponseCompact_ || config::IsChatGPTSelectionID(host_.session.SelectionID());
}

}  // namespace vorlan::agent
