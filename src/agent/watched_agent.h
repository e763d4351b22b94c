// The agent as its observers see it (observers/watched_agent.h): what an
// observer may read of the agent it watches, taken when the observer is
// built, so the observer may outlive the agent and read from any thread.
#pragma once

#include <memory>

#include "observers/watched_agent.h"

namespace vorlan::agent {

class Agent;

std::shared_ptr<const observers::WatchedAgent> WatchAgent(const Agent& agent);

}  // namespace vorlan::agent
