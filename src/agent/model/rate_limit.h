// How a failed model call is judged: the backoff between attempts of one
// request and the classifiers that say whether an error is worth another
// attempt (rate limits, outages, dropped connections), is a malformed tool
// call the model should redo, is a context overflow that calls for
// compaction, or ends a resilient run for good.
//
// Threads: every function may run on any thread at once. The jitter of
// calculateBackoff draws from one process-wide generator under its own lock;
// the classifiers keep no state.
#pragma once

#include <cstdint>
#include <optional>

#include "agent/events/agent_policies.h"
#include "base/clock.h"
#include "base/error.h"

namespace vorlan::agent {

// InitialDelay doubled per attempt after the first (attempts below 1 count
// as 1), capped at MaxDelay, then stretched by a random fraction drawn from
// [JitterMin, JitterMax).
base::Duration calculateBackoff(const RateLimitConfig& config, int64_t attempt);

// Should the request be sent again after a backoff.
bool isRateLimitError(const std::optional<base::Error>& err);

// Whether the provider refused for its rate limit (HTTP 429, a rate-limit
// code or a streamed rate-limit error), as against the other retryable
// failures (server errors, cut streams, network faults).
bool isProviderRateLimit(const base::Error& err);
// The error of a request whose every attempt failed retryably: "rate limit
// exceeded after %d retries: %w" when the last failure was the provider's
// rate limit, otherwise "model call failed after %d attempts: %w", so the
// text names what failed last. last stays wrapped for classification.
base::Error retriesExhaustedError(int64_t attempts, const base::Error& last);
// Did the model produce tool-call arguments that cannot be used.
bool isBadToolCallError(const std::optional<base::Error>& err);
// Did the request exceed the model's context.
bool isPromptTooLongError(const std::optional<base::Error>& err);
// The context limit the provider names ("... 200000 maximum"), or 0.
int64_t extractTokenLimitFromError(const std::optional<base::Error>& err);
// May resilient mode retry the turn after this error.
bool isRecoverableAgentLoopError(const std::optional<base::Error>& err);

}  // namespace vorlan::agent
