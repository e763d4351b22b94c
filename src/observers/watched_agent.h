// The agent an observer watches, as observers see it. The agent package
// implements it (agent/watched_agent.h); observers never include the agent.
//
// Threads: implementations answer from any thread. The folders were fixed
// when the agent was built; the live state (todo list, plan state, workers)
// is read from the agent at the time of the call, which the completion
// guards do on the turn-loop task while no tool call runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::observers {

class WatchedAgent {
 public:
  virtual ~WatchedAgent();
  // The folder the agent works in.
  virtual std::string WorkingDirectory() const = 0;
  // The project's root folder (the working folder unless set apart).
  virtual std::string ProjectRoot() const = 0;

  // ---- live state the completion guards read; the defaults answer none ----
  struct TodoEntry {
    std::string content;
    std::string state;  // "pending", "in_progress" or "completed"
  };
  // The todo family's list in order; nullopt without a todo family or list.
  virtual std::optional<std::vector<TodoEntry>> TodoItems() const { return std::nullopt; }
  virtual bool InPlanMode() const { return false; }
  virtual std::string PlanContent() const { return {}; }
  virtual std::string ModelID() const { return {}; }
  // Whether a "general" sub-agent was started; nullopt without a sub-agent
  // manager.
  virtual std::optional<bool> HasSpawnedWorkers() const { return std::nullopt; }
  virtual std::string NodeName() const { return {}; }
  virtual std::string NodeID() const { return {}; }
  // One line of the swarm debug log; nothing while swarm debugging is off.
  virtual void SwarmDebugf(std::string_view /*category*/, int /*depth*/, std::string_view /*message*/) const {}
};

}  // namespace vorlan::observers
