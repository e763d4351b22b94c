// The policies an agent carries: the backoff after rate limits, the
// resilient-mode policy of fallbacks and outage waits, and the per-role
// models of swarm runs. Plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// The model (and reasoning effort) one role of a swarm run uses instead of
// the parent's.
struct SwarmRoleModelOverride {
  std::string Model;
  std::string ReasoningEffort;  // "" keeps the child's own

  bool operator==(const SwarmRoleModelOverride&) const = default;
};

struct SwarmModelConfig {
  std::optional<SwarmRoleModelOverride> Orchestrator;
  std::optional<SwarmRoleModelOverride> Subplanner;
  std::optional<SwarmRoleModelOverride> Worker;

  bool operator==(const SwarmModelConfig&) const = default;
};

}  // namespace vorlan::agent
