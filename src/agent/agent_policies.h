// The retry policies an agent carries: the backoff after rate limits and the
// resilient-mode policy of fallbacks and outage waits. Plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"

namespace vorlan::agent {

struct RateLimitConfig {
  int64_t MaxRetries = 5;
  base::Duration InitialDelay = std::chrono::seconds(2);
  base::Duration MaxDelay = std::chrono::seconds(60);
  double JitterMin = 0;
  double JitterMax = 0.25;

  bool operator==(const RateLimitConfig&) const = default;
};

// {10, 3 s, 120 s, 0, 0.3}.
RateLimitConfig ResilientRateLimitConfig();

struct ResilienceConfig {
  std::vector<std::string> FallbackModels;
  base::Duration MaxOutageWaitTime{0};
  base::Duration OutageRetryInterval{0};
  base::Duration MaxOutageRetryInterval{0};
  int64_t MaxAgentLoopRetries = 0;

  bool operator==(const ResilienceConfig&) const = default;
};

// No fallback models, outages waited out for at most 30 minutes, retried every
// 30 s growing to 300 s, at most 10 agent-loop retries.
ResilienceConfig DefaultResilienceConfig();

}  // namespace vorlan::agent
