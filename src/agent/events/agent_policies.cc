/*
 * Builds the two preset policies for resilient mode, each a fresh value the caller may change
 * without affecting later calls.
 */
#include "agent/events/agent_policies.h"

namespace vorlan::agent {

RateLimitConfig ResilientRateLimitConfig() {
  RateLimitConfig c;
  c.MaxRetries = 10;
  c.InitialDelay = std::chrono::seconds(3);
  c.MaxDelay = std::chrono::seconds(120);
  c.JitterMin = 0;
  c.JitterMax = 0.3;
  return c;
}

ResilienceConfig DefaultResilienceConfig() {
  // FallbackModels is not set below and so stays empty.
  ResilienceConfig c;
  c.MaxOutageWaitTime = std::chrono::minutes(30);
  c.OutageRetryInterval = std::chrono::seconds(30);
  c.MaxOutageRetryInterval = std::chrono::seconds(300);
  c.MaxAgentLoopRetries = 10;
  return c;
}

}  // namespace vorlan::agent
