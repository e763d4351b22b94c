// The agent's side of the model-driven observers (observers/llm_observer.h):
// the verdict side agent, reached through the agent's observer watch, and
// the role observers a sub-agent gets.
//
// Threads: the watch holds the agent weakly and may be called from any
// thread; a side run reads only the agent's fields fixed when it was built
// and its current model, holding the agent just while the side agent is
// built, never while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "observers/llm_observer.h"

namespace vorlan::agent {

class Agent;

inline constexpr int64_t kObserverAgentMaxTurns = 3;
inline constexpr std::string_view kObserverSplitPrompt =
    "Review the context above and decide whether to intervene, kill, or mark OK.";

std::shared_ptr<const observers::ObserverWork> WatchAgentObservers(const Agent& agent);

// The role's observers on the agent's registry; nothing in training mode.
void RegisterRoleObservers(Agent& agent, std::string_view role);

}  // namespace vorlan::agent
