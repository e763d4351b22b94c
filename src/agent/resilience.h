// Resilient mode's model-call wrapper: fallback models after the primary
// model's retries fail, then an outage wait on the primary model.
//
// Agent::resilientRun (agent.h) is the wrapper; this header holds its plain
// helpers. The policy record ResilienceConfig is in agent_policies.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::agent {

// The fallback models tried after model fails, by its trimmed, lower-cased
// id.
std::vector<std::string> fallbackModelsForModel(std::string_view model);

// An error's text for a stream event: "" for none, else at most 200 bytes,
// cut at a code-point boundary and followed by "..." when cut.
std::string truncateErrorForEvent(const std::optional<base::Error>& err);
std::string truncateErrorForEvent(const base::Error& err);

inline constexpr size_t kMaxEventErrorBytes = 200;

}  // namespace vorlan::agent
