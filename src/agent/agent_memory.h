// The agent's side of the memory observers (observers/memory_observers.h):
// the memory observation's side agent and the proactive recall's query,
// reached through the agent's memory watch.
//
// Threads: the watch holds the agent weakly and may be called from any
// thread. A memory observation runs on one detached thread per agent at a
// time (the agent's memoryObservation slot) holding copies of what it needs
// from the agent (never the agent itself), its own side agent and a private
// bus whose forwarder re-emits the side agent's tool events on the agent's
// bus from the side agent's tasks; the agent's Close ends it, and the
// thread is counted among the observer tasks that Close waits for.
// A proactive recall runs on the observer's thread and touches the agent
// only through the pending-block setter (pendingMemorySnippetsMu) and the
// bus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "observers/memory_observers.h"

namespace vorlan::agent {

class Agent;

inline constexpr const char* kMemoryModel = "memories";
inline constexpr const char* kMemoryObservationSystemPromptID = "memoryObservation";
inline constexpr std::string_view kMemoryObservationPrompt =
    "Review the context above and update the memory file if you find any stable, reusable facts worth persisting.";
inline constexpr std::string_view kMemoryQueryInstructions =
    "Given the following recent agent activity, generate a short semantic search query (1-2 sentences) that "
    "captures what the agent is currently trying to accomplish. Return ONLY the query text, nothing else.";
inline constexpr base::Duration kMemoryObservationTimeout = std::chrono::seconds(120);
inline constexpr base::Duration kMemoryQueryTimeout = std::chrono::seconds(15);
inline constexpr int64_t kMemoryObservationMaxTurns = 5;
inline constexpr int64_t kMemoryRecallLimit = 3;

// The agent's memory side runs as the memory observers reach them.
std::shared_ptr<const observers::MemoryWork> WatchAgentMemory(const Agent& agent);

// The header the memory observation's side agent reads above the snapshot.
std::string memoryObservationHeader(std::string_view agentsContent, std::string_view agentsPath, int64_t toolCalls);
// The header followed by the snapshot; only measured.
std::string buildMemoryObservationPrompt(std::string_view agentsContent, std::string_view agentsPath,
                                         std::string_view snapshot, int64_t toolCalls);
// The snapshot cut so the whole prompt fits the model's budget (its context
// window or prompt limit, the smaller, less 2000 tokens), dropping the
// oldest paragraphs first; "" when nothing fits.
std::string truncateMemoryObservationContext(std::string_view agentsContent, std::string_view agentsPath,
                                             std::string_view snapshot, int64_t toolCalls, const std::string& model);

}  // namespace vorlan::agent
