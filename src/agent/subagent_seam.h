// What the agent uses of the sub-agent, QA and swarm subsystems: the
// sub-agent manager that runs child agents, the QA dispatcher that runs
// review checks, and the swarm engine that knows the node tree and the QA
// remediation queue. The agent only holds references to them (null: none);
// the subsystems implement these interfaces, and tests fake them.
//
// Threads: the agent calls these from the task of its turn loop; an
// implementation guards its own state. A background QA check calls its
// completion handler once, from a task of the dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/subagent/records.h"

namespace vorlan::agent {

class EventBus;

// An image a run started with, by its position in the prompt.
struct ImageContent {
  int64_t Index = 0;
  std::string URL;
};

// One sub-agent as the manager reports it.
struct SubagentInstance {
  std::string ID;
  // "running", "pending", "completed", "failed", ...
  std::string Status;
};

class SubagentManager {
 public:
  virtual ~SubagentManager() = default;
  // Stores the images the orchestrator's run started with.
  virtual void SetOrchestratorImages(std::vector<ImageContent> images) = 0;
  virtual std::vector<SubagentInstance> GetAllSubagents() const = 0;
  // Whether any worker sub-agent exists.
  virtual bool HasSpawnedWorkers() const = 0;
  // A short text about the workers; empty without any.
  virtual std::string WorkerSummary() const = 0;
  // Takes and clears the completion notices finished sub-agents left for the
  // parent.
  virtual std::vector<std::string> DrainCompletedNudges() { return {}; }
};

// The outcome of one QA check.
struct QAResult {
  std::string AgentID;  // the QA sub-agent
  std::string Output;   // its final text
  bool Success = false;
  bool TimedOut = false;
  std::string Error;  // empty when none
  bool HasBlockingFindings = false;
  // The QA sub-agent's findings digest; none when it recorded nothing.
  std::optional<tools::subagent::QAFindingsPayload> Findings;
};

class QADispatcher {
 public:
  virtual ~QADispatcher() = default;
  // Runs a check in the foreground and waits for it.
  virtual base::Result<QAResult> Dispatch(const base::Context& ctx, const std::string& summary,
                                          const std::string& agentName, int64_t tier) = 0;
  // Starts a check in the background and answers the QA sub-agent's id;
  // onComplete (may be empty) is later called once with the result or an
  // error.
  using CompletionFunc = std::function<void(const base::Result<QAResult>&)>;
  virtual base::Result<std::string> DispatchBackground(const base::Context& ctx, const std::string& summary,
                                                       const std::string& agentName, int64_t tier,
                                                       CompletionFunc onComplete) = 0;
};

// The swarm engine's answers the agent consults. Without one, a top-level
// agent is the "orchestrator", a child has no role, and no remediation is
// queued.
class SwarmEngine {
 public:
  virtual ~SwarmEngine() = default;
  // The role of the node ("task_owner", "orchestrator", ...); nullopt when the
  // tree has no such node.
  virtual std::optional<std::string> NodeRole(const std::string& nodeID) const = 0;
  // QA remediation items still queued.
  virtual int64_t PendingQARemediation() const = 0;
  virtual bool HasBlockingQARemediation() const = 0;

  // What the sub-agent factory and runner consult; an engine that knows no
  // tree answers as one without the node.
  // The node's depth in the tree (0 for the root), -1 when unknown.
  virtual int64_t NodeDepth(const std::string& nodeID) const {
    (void)nodeID;
    return -1;
  }
  virtual std::string RootNodeID() const { return ""; }
  // Registers a child's bus under its sub-agent id.
  virtual void RegisterAgent(const std::string& id, std::shared_ptr<EventBus> bus) {
    (void)id;
    (void)bus;
  }
  // The peer context of the node's children; null for none.
  virtual tools::subagent::PeerContextProvider PeerContextFor(const std::string& nodeID) {
    (void)nodeID;
    return nullptr;
  }

  // What background QA checks use of the engine.
  // The session's context, when the engine has one.
  virtual std::optional<base::Context> SessionContext() const { return std::nullopt; }
  // Whether a QA remediation service is attached.
  virtual bool HasQAService() const { return false; }
  // Queues the blocking findings of a check for remediation; answers how
  // many items were queued.
  virtual int64_t EnqueueFindings(const std::string& source, const std::string& summary, const QAResult& result) {
    (void)source;
    (void)summary;
    (void)result;
    return 0;
  }
};

// What the agent holds of the sub-agent factory (agent/subagent): the
// runner maker its manager calls for each sub-agent, and the swarm settings
// the factory hands its children. Made through the table's
// subagents.newFactory.
class SubagentRunnerFactory {
 public:
  using PersistFunc = std::function<std::pair<std::string, std::function<void()>>(std::shared_ptr<EventBus>)>;
  virtual ~SubagentRunnerFactory() = default;
  // The manager's AgentFactory. Fails only when the parent is gone.
  virtual base::Result<tools::subagent::RunnerPtr> NewRunner(
      const base::Context& ctx, const std::string& task, const std::string& type, bool readOnly,
      const std::vector<tools::subagent::ImageContent>& images) = 0;
  virtual void SetSwarmEngine(std::shared_ptr<SwarmEngine> engine) = 0;
  virtual std::shared_ptr<SwarmEngine> AttachedSwarmEngine() const = 0;
  virtual void SetSwarmQAEnabled(bool on) = 0;
  virtual void SetPersistFunc(PersistFunc fn) = 0;
};

}  // namespace vorlan::agent
