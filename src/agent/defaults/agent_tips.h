// The agent's side of the tip observer (observers/tip_observer.h): the
// "tip_observer" side agent and the "tip" stream event, reached through the
// agent's tip watch.
//
// Threads: the watch holds the agent weakly and may be called from any
// thread. A side run happens on the observer's evaluation thread; it reads
// only the agent's fields fixed when it was built (root, configuration, app
// context, model, base URL, HTTP client, seams), holding the agent just
// while the side agent is built, never while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "observers/tip_observer.h"

namespace vorlan::agent {

class Agent;

inline constexpr const char* kTipObserverSystemPromptID = "tipObserver";
inline constexpr const char* kTipObserverSubthread = "tip_observer";
inline constexpr int64_t kTipObserverMaxTurns = 2;
inline constexpr std::string_view kTipObserverSplitPrompt =
    "Review the context above and decide whether to show a tip.";

std::shared_ptr<const observers::TipWork> WatchAgentTips(const Agent& agent);

}  // namespace vorlan::agent
