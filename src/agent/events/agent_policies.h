// The policies an agent carries: the backoff after rate limits, the
// resilient-mode policy of fallbacks and outage waits, and the per-role
// models of swarm runs. Plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Per-role overrides for "orchestrator", "subplanner" and "worker"; any other
// role has none. A config that is absent (null) behaves as an empty one.
struct SwarmModelConfig {
  std::optional<SwarmRoleModelOverride> Orchestrator;
  std::optional<SwarmRoleModelOverride> Subplanner;
  std::optional<SwarmRoleModelOverride> Worker;

  bool operator==(const SwarmModelConfig&) const = default;

  // The override's model when it is not blank (as stored), else def.
  static std::string ModelForRole(const SwarmModelConfig* cfg, std::string_view role, const std::string& def);
  // The override's effort when set, else def.
  static std::string ReasoningForRole(const SwarmModelConfig* cfg, std::string_view role, const std::string& def);
  static bool IsEmpty(const SwarmModelConfig* cfg);
  // "all defaults", or "orch:m/high, subplan:default, worker:m1".
  static std::string Summary(const SwarmModelConfig* cfg);
  // "m1", "m1 [high]", or "default (<def>)" without an override.
  static std::string RoleLabel(const SwarmModelConfig* cfg, std::string_view role, const std::string& def);
};

// Whether a QA finding is worth an automatic fix: not when any text names
// tasks.json or a built or compiled binary, nor when the title or the
// description speaks of an artifact.
bool shouldAutoRemediateFinding(std::string_view summary, std::string_view title, std::string_view description);
// Runtime artifacts are not real work: tasks.json anywhere, or a bare
// lower-case extension-less name at the top of the workspace (a freshly
// built program).
bool shouldTreatAsRuntimeArtifact(std::string_view path);

struct QAResult;

// Edits QA need not review: caches, build output, tool state and runtime
// artifacts.
bool isNonSubstantivePath(std::string_view path);
// The paths worth reviewing, order kept.
std::vector<std::string> filterSubstantiveEditedPaths(const std::vector<std::string>& paths);
// What the requesting agent is told of a QA check.
std::string formatQAResultForAgent(const QAResult& result);

}  // namespace vorlan::agent
