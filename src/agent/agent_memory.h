// Memory at prompt time and the agent's side of the memory observers
// (observers/memory_observers.h).
//
// AgentMemory owns what the agent remembers between prompts and tool
// results: the memories a recall found, waiting for the next system prompt
// or the next tool result, the recall settings, the memory observation's
// slot, and the wait groups of the prompt recalls and of the observers'
// background tasks (the memory observation among them). What it needs of
// the agent comes at construction (AgentMemoryHost): the memory tool, the
// copies a side run takes, a holder that keeps the agent alive while a
// prompt recall runs, and the agent's closing context.
//
// Locks: pendingMu guards the two pending texts; the observation slot has
// its own lock, shared with the observation's thread. Neither is held
// while anything else is called. The recall settings and the recall's done
// flag belong to the turn loop's task (set by New, read by each run).
//
// Threads: a prompt recall runs on a thread of its own holding the owner,
// the memory tool and the application context; it touches the part only
// through the pending-text setter and the bus. A memory observation runs on
// one detached thread per agent at a time (the slot) holding copies of what
// it needs (never the agent), its own side agent and a private bus whose
// forwarder re-emits the side agent's tool events on the agent's bus from
// the side agent's tasks; the agent's closing ends it. A proactive recall
// runs on the observer's thread. Each thread counts itself out of its wait
// group after letting go of what it holds; the agent's owner waits for them
// (Wait, through the agent's WaitBackgroundTasks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_seams.h"
#include "agent/events/secret_redaction.h"
#include "agent/tool_batch.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "context/context.h"
#include "http/transport/transport.h"
#include "observers/memory_observers.h"
#include "tools/tool.h"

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

// What a side run of the memory (the observation, the recall's query)
// copies of the agent when it starts, so it never holds the agent itself.
struct MemorySideInputs {
  std::string root;
  std::shared_ptr<const Seams> seams;
  std::shared_ptr<config::Config> cfg;
  context::AppContextPtr appContext;
  std::string baseURL;
  std::shared_ptr<http::transport::HTTPClient> httpClient;
  std::shared_ptr<agent::EventBus> bus;
  std::shared_ptr<SecretValues> givenSecrets;
};

// What the memory needs of the agent it serves.
struct AgentMemoryHost {
  // The memory tools; null: the agent has none (no recall runs).
  std::function<ToolPtr()> memoryTool;
  // The bus recalls are announced on (locked on the agent's side).
  std::function<std::shared_ptr<agent::EventBus>()> bus;
  // Read at each start of a side run or a recall.
  std::function<MemorySideInputs()> sideInputs;
  // Holds what a prompt recall reaches for as long as it runs; null when
  // that is already gone (no recall starts then).
  std::function<std::shared_ptr<const void>()> holdOwner;
  // Done once the agent closes: the observation ends with it.
  base::Context closing;
};

class AgentMemory {
 public:
  explicit AgentMemory(AgentMemoryHost host);
  AgentMemory(const AgentMemory&) = delete;
  AgentMemory& operator=(const AgentMemory&) = delete;

  // config.toml's memory_recall mode ("first": one recall per agent) and
  // the detail of the recalled snippets.
  void SetRecallSettings(std::string mode, std::string detail);

  // The memories an earlier recall found, appended after "\n\n"; then,
  // unless the mode allows no more, a recall for this prompt starts in the
  // background (agent_memory_recall.cc).
  std::string appendRelevantMemories(const std::string& systemPrompt, const std::string& userPrompt);

  // The block a proactive recall left for the next tool result: set
  // replaces it, consume takes it.
  void setPendingMemorySnippets(const std::string& text);
  std::string consumePendingMemorySnippets();
  // The block a prompt recall left for the next system prompt; a blank
  // text leaves the block as it was.
  void setPendingPromptMemorySnippets(const std::string& text);
  std::string consumePendingPromptMemorySnippets();

  // The memory observers' work (reached through WatchAgentMemory).
  // A memory observation of the snapshot unless one runs already.
  void startMemoryObservation(const std::string& snapshotText, int64_t toolCalls);
  // One query for the recent activity, the memories it finds left pending
  // for the next tool result and announced as "memory_recall".
  void recallMemoriesProactively(const base::Context& ctx, const std::string& recent);
  bool HasMemoryTool() const;

  // The observers' background tasks, the memory observation among them
  // (watched_agent.h counts the others in).
  std::shared_ptr<WaitGroup> ObserverTasks() const { return observerTasks_; }
  // Waits for the prompt recalls and the observer tasks still running;
  // false when ctx ended first.
  bool Wait(const base::Context& ctx);

 private:
  friend struct AgentMemoryTestAccess;

  struct memoryQuery {
    std::string query;
    std::string model;
    std::optional<base::Error> err;
  };
  memoryQuery generateMemoryQuery(const base::Context& ctx, const std::string& recent);
  void startPromptMemoryRecall(std::string query, std::string detail);
  // The observation's side run on its thread, from copies of the agent's
  // fields; static, so it cannot reach the part.
  static void runMemoryObservation(const base::Context& ctx, const MemorySideInputs& in,
                                   const std::string& snapshotText, int64_t toolCalls);

  const AgentMemoryHost host_;
  std::string recallMode_;
  std::string recallDetail_;
  bool recallDone_ = false;

  std::mutex pendingMu_;
  std::string pending_;        // guarded by pendingMu_
  std::string pendingPrompt_;  // guarded by pendingMu_

  // Whether a memory observation runs, shared with its thread.
  struct observationSlot {
    std::mutex mu;
    bool inFlight = false;  // guarded by mu
  };
  const std::shared_ptr<observationSlot> observation_ = std::make_shared<observationSlot>();
  // The prompt recalls, and the observers' background tasks, still
  // running on threads of their own.
  const std::shared_ptr<WaitGroup> recalls_ = std::make_shared<WaitGroup>();
  const std::shared_ptr<WaitGroup> observerTasks_ = std::make_shared<WaitGroup>();
};

}  // namespace vorlan::agent
