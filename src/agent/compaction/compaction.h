// Local compaction: shrinking a conversation window with two summary
// requests to the model.
//
// compactContext checks the trigger, finds the split (compaction_split.h),
// then asks the model at the same time for a long handoff summary of the
// items before the split and a short status card of the kept part. Both are
// streamed, and their progress is merged into one progress line. When both
// arrive the compacted window is built (compacted_window.h); when either
// fails the other is cancelled (its HTTP transfer aborted) and the input
// window comes back unchanged, the very same handles.
//
// Threads: compactContext runs the long summary on a task of its own and the
// short one on the calling thread, and returns only after both ended. The
// progress sink is called from both, one call at a time under the progress
// mutex, so it must not call back into the compaction. The window and the
// parameters are only read while a compaction runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/window/compaction_split.h"
#include "agent/model/rate_limit.h"
#include "agent/model/responses_client.h"
#include "agent/events/stream_event.h"
#include "agent/window/window_items.h"
#include "base/context.h"
#include "base/error.h"
#include "http/transport/request_option.h"
#include "responses/responses.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::context {
class AppContext;
}

namespace vorlan::agent {

// The request tag of every compaction call: the engine's own and the summary
// requests. The scripted gateway knows a compaction request by it.
inline constexpr const char* kCompactionFeatureTag = "feature:compaction";

using CompactionProgressSink = std::function<void(const StreamEvent&)>;

// Everything one local compaction needs besides the context and the window.
struct CompactionParams {
  // The model id of both summary requests and the client that reaches it.
  std::string model;
  std::shared_ptr<ResponsesClient> client;
  // Its current user goes into the requests' "user" field; may be null.
  std::shared_ptr<context::AppContext> appContext;
  // Subscription routes carry no "user" field.
  bool omitUser = false;

  int64_t contextWindowSize = 0;
  double threshold = kCompactionThreshold;
  double targetFraction = kCompactionKeepFraction;
  int64_t overheadTokens = 0;

  // The JSON text of the agent's todo list, or "".
  std::string todoStatus;
  // Null: items count their JSON bytes / 4.
  std::shared_ptr<const TokenCounter> tokenizer;
  int preservedCount = 0;
  std::string originalPrompt;

  // Applied to every summary request (tags such as "feature:compaction").
  http::transport::RequestOptions requestOptions;
  bool priority = false;
  RateLimitConfig rateLimits;
  // May be empty.
  CompactionProgressSink progressSink;
};

struct CompactionResult {
  Window window;
  bool compacted = false;
  // The short summary as the model wrote it, when compacted.
  std::string summary;
};

// Never fails: on any failure the result holds the input window with
// compacted false, and the failure is logged.
CompactionResult compactContext(const base::Context& ctx, const Window& window,
                                const CompactionParams& params);

// The tokenizer as the compaction estimators see it; null stays null.
std::shared_ptr<const TokenCounter> tokenCounterFor(std::shared_ptr<tokenizer::Tokenizer> tokenizer);

// ---- the pieces, for the tests and the entry points ----

// What both summary requests share.
struct SummaryRequestParams {
  std::string model;
  std::shared_ptr<ResponsesClient> client;
  std::shared_ptr<context::AppContext> appContext;
  bool omitUser = false;
  bool priority = false;
  http::transport::RequestOptions requestOptions;
  RateLimitConfig rateLimits;
  CompactionProgressSink progressSink;
  int64_t contextWindowSize = 0;
  std::shared_ptr<const TokenCounter> tokenizer;
};

base::Result<std::string> summarizeMessages(const base::Context& ctx, const Window& items,
                                            const SummaryRequestParams& params);
base::Result<std::string> summarizeMessagesShort(const base::Context& ctx, const Window& items,
                                                 std::string_view originalPrompt,
                                                 std::string_view todoStatus,
                                                 const SummaryRequestParams& params);

// Drops the oldest items after the first `keptHead` until the input fits 85%
// of size; at least one item after the head always stays.
Window trimInputToFit(const Window& input, std::string_view instructions,
                      const TokenCounter* tokenizer, int64_t size, int keptHead);

base::Result<responses::Response> runStreamingCompactionCall(
    const base::Context& ctx, const http::transport::RequestOptions& options,
    const RateLimitConfig& rateLimits, const CompactionProgressSink& sink,
    const ResponsesClient& client, const responses::CreateRequest& request,
    std::string_view label);

std::string extractCompactionPhase(std::string_view progress);

// The merged progress of the two summary requests of one compaction.
class CompactionProgressMerger {
 public:
  explicit CompactionProgressMerger(CompactionProgressSink sink) : sink_(std::move(sink)) {}
  void Handle(const StreamEvent& event);
  // Handle bound to this merger, which must outlive it.
  CompactionProgressSink Sink() {
    return [this](const StreamEvent& e) { Handle(e); };
  }

 private:
  CompactionProgressSink sink_;
  std::mutex mu_;
  // Guarded by mu_; the sink is called under it too.
  std::string phase_ = "waiting for model...";
  int64_t thinkingCount_ = 0;
};

}  // namespace vorlan::agent
