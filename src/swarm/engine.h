// The swarm engine: the optional coordinator of a swarm run, behind the
// agent's SwarmEngine seam. It owns the swarm topology tree, the spawn budget,
// the file lock registry and the health monitor, listens to the event bus of
// every agent of the hierarchy (RegisterAgent) and turns each sub-agent's
// start, progress and completion into nodes and status changes. Events of
// nested agents' buses are forwarded to the primary agent's bus, so its
// listeners see the whole hierarchy; the engine's own listener there skips
// the events it forwarded, so each is applied once. It answers role, parent
// and depth questions, gives sub-agents their peers' context, offers write
// locks, collects the files the swarm edited and shows an attached QA
// remediation service as a node of its own.
//
// Nothing in the program attaches an engine; swarm/attach_testing.h is the
// tests' attachment.
//
// Threads: every member may be called from any thread. Bus handlers run on
// the emitting threads, so several sub-agents' events arrive at once. mu_
// guards the engine's own fields; lock order is engine, then tree, then
// node, and the lock registry is a leaf. The start step is serialised by a
// mutex of its own so that a budget check and the node it admits are one
// step. Forwarding reads the primary bus under the read lock and emits
// after releasing it. The health monitor runs on a thread the engine owns
// from Start to Stop.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/events/event_bus.h"
#include "agent/subagent_seam.h"
#include "base/clock.h"
#include "base/context.h"
#include "swarmtopology/health.h"
#include "swarmtopology/locks.h"
#include "swarmtopology/swarmtopology.h"
#include "swarm/qa_service.h"

namespace vorlan::agent {
class SwarmDebugLog;
}  // namespace vorlan::agent

namespace vorlan::swarm {

class SwarmEngine final : public agent::SwarmEngine, public std::enable_shared_from_this<SwarmEngine> {
 public:
  static constexpr base::Duration kZombieTimeout = std::chrono::hours(4);

  // clock: the time of nodes, edits and snapshots; log: the swarm debug
  // log (the process-wide file when null).
  static std::shared_ptr<SwarmEngine> New(swarmtopology::Budget budget,
                                          std::shared_ptr<base::Clock> clock = base::RealClock(),
                                          std::shared_ptr<agent::SwarmDebugLog> log = nullptr);
  ~SwarmEngine() override;
  SwarmEngine(const SwarmEngine&) = delete;
  SwarmEngine& operator=(const SwarmEngine&) = delete;

  // ---- lifecycle ----
  // The root "swarm-session" node, the session context (a child of ctx) and
  // the health monitor on its clock; nothing when running.
  void Start(const base::Context& ctx);
  // Kills the active nodes and frees their locks, ends the session and the
  // monitor; the tree stays.
  void Stop();
  bool IsRunning() const;
  // Subscribes to the bus of the agent whose node is nodeID ("the root's id
  // for the primary agent).
  void RegisterAgent(const std::string& nodeID, std::shared_ptr<agent::EventBus> bus) override;

  // ---- reads ----
  std::string RootNodeID() const override;
  std::optional<base::Context> SessionContext() const override;
  swarmtopology::TreeSnapshot Snapshot() const { return tree_->Snapshot(); }
  uint64_t Revision() const { return tree_->Revision(); }
  const std::shared_ptr<swarmtopology::Tree>& Tree() const { return tree_; }
  const std::shared_ptr<swarmtopology::FileLockRegistry>& Locks() const { return locks_; }
  const swarmtopology::Budget& Budget() const { return budget_; }
  std::optional<std::string> NodeRole(const std::string& nodeID) const override;
  std::string NodeParentID(const std::string& nodeID) const;
  int64_t NodeDepth(const std::string& nodeID) const override;

  // ---- the QA remediation service ----
  void SetQAService(std::shared_ptr<swarm::QAService> service);
  std::shared_ptr<swarm::QAService> QAService() const;
  bool HasQAService() const override;
  int64_t PendingQARemediation() const override;
  bool HasBlockingQARemediation() const override;
  int64_t EnqueueFindings(const std::string& source, const std::string& summary,
                          const agent::QAResult& result) override;
  // The QA node's id, made under the root on first use; empty before Start.
  std::string EnsureQAServiceNode();
  std::string QAServiceNodeID() const;
  void UpdateQAServiceNodeState(int64_t pending, bool busy);

  // ---- coordination ----
  // The peers of the node's active children, for the asking sub-agent.
  tools::subagent::PeerContextProvider PeerContextProvider(const std::string& nodeID);
  tools::subagent::PeerContextProvider PeerContextFor(const std::string& nodeID) override {
    return PeerContextProvider(nodeID);
  }
  std::optional<swarmtopology::FileConflict> AcquireFileLocks(const std::string& nodeID,
                                                              const std::vector<std::string>& paths);
  void ReleaseFileLocks(const std::string& nodeID);
  // The files every node's result lists as edited, sorted, each once.
  std::vector<std::string> AggregateEditedFiles() const;

 private:
  SwarmEngine(swarmtopology::Budget budget, std::shared_ptr<base::Clock> clock,
              std::shared_ptr<agent::SwarmDebugLog> log);

  void handle(const std::string& nodeID, bool primary, const base::Context& ctx, const agent::Event& ev);
  void startStep(const std::string& parentID, const agent::SubagentEventPayload& p);
  void progressStep(const agent::SubagentEventPayload& p);
  void completionStep(const agent::SubagentCompletedPayload& p);
  void forward(const base::Context& ctx, const agent::Event& ev);
  int indentFor(const std::string& nodeID) const;
  template <typename... Args>
  void debugf(std::string_view category, int indent, fmt::format_string<Args...> format, Args&&... args) const {
    if (!debugEnabled()) return;
    debugWrite(category, indent, fmt::format(format, std::forward<Args>(args)...));
  }
  bool debugEnabled() const;
  void debugWrite(std::string_view category, int indent, const std::string& message) const;

  const std::shared_ptr<base::Clock> clock_;
  const std::shared_ptr<swarmtopology::Tree> tree_;
  const swarmtopology::Budget budget_;
  const std::shared_ptr<swarmtopology::FileLockRegistry> locks_;
  const std::shared_ptr<agent::SwarmDebugLog> log_;
  std::mutex startStepMu_;  // serialises start steps; taken before the tree

  mutable std::shared_mutex mu_;  // guards the fields below
  std::shared_ptr<swarmtopology::HealthMonitor> health_;
  std::thread healthThread_;
  std::string rootNodeID_;
  base::CancelFunc cancel_;
  std::optional<base::Context> sessionCtx_;
  bool running_ = false;
  std::shared_ptr<agent::EventBus> primaryBus_;
  std::shared_ptr<swarm::QAService> qaService_;
  std::string qaNodeID_;
};

}  // namespace vorlan::swarm
