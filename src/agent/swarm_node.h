// The agent as a node of a swarm, and its QA checks: the node's identity
// (a child's sub-agent id and label; a top-level agent is node "primary"),
// the swarm engine and debug log it answers to, the QA dispatcher with its
// tier, and what the dispatches already checked (the fingerprints of the
// edited work). The final-answer gates and the tool-call turn consult it;
// the rest of the agent reaches it through SwarmNodeHost only.
//
// Locks: nodeMu_ guards the id and the name; qaMu_ the dispatcher; the
// checked work's own mu (shared with background checks' completion
// handlers, which hold it weakly) its fingerprints and the last verdict.
// Each is a leaf: no host call and no other part's lock is taken under
// one. The engine, the debug log and the tier are set before runs, as the
// turn loop reads them without a lock.
//
// Threads: none of its own. A background check calls its completion
// handler once from a task of the dispatcher; the handler touches only the
// checked work's state and the bus.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/events/seams_startup.h"
#include "agent/subagent_seam.h"
#include "base/context.h"
#include "context/context.h"

namespace vorlan::agent {

class EventBus;
struct SwarmNodeTestAccess;

// What the node reads of the rest of the agent, each read when needed.
struct SwarmNodeHost {
  // The paths the session edited (the agent's edited-files function).
  std::function<std::vector<std::string>()> editedFiles;
  std::function<std::shared_ptr<EventBus>()> eventBus;
  std::function<context::AppContextPtr()> appContext;
  // The agent's inference mode ("swarm", ...).
  std::function<std::string()> inferenceMode;
  // The sub-agent factory, whose attached engine stands in for a missing
  // one of the node's; null for none.
  std::function<std::shared_ptr<SubagentRunnerFactory>()> subagentFactory;
};

class SwarmNode {
 public:
  explicit SwarmNode(SwarmNodeHost host);
  SwarmNode(const SwarmNode&) = delete;
  SwarmNode& operator=(const SwarmNode&) = delete;

  // ---- identity ----
  void SetID(std::string id);
  void SetName(std::string name);
  // The node id, "primary" when empty.
  std::string ID() const;
  // The node name, else the node id, else "primary".
  std::string Name() const;
  // The id and name as set ("" when not).
  std::string RawID() const;
  std::string RawName() const;
  // "orchestrator" for a top-level agent, "" for a child, unless the swarm
  // engine knows the node's role ("task_owner", ...).
  std::string Role() const;

  // ---- the swarm engine and the debug log ----
  // The node's swarm engine, else its sub-agent factory's; null for none.
  std::shared_ptr<SwarmEngine> AttachedEngine() const;
  int64_t PendingQARemediation() const;
  bool HasBlockingQARemediation() const;
  // Null: swarm debugging off.
  void SetDebugLog(std::shared_ptr<SwarmDebugLog> log) { debugLog_ = std::move(log); }
  const std::shared_ptr<SwarmDebugLog>& DebugLog() const { return debugLog_; }
  bool DebugEnabled() const { return debugLog_ && debugLog_->Enabled(); }
  // One "[category]" line of the swarm debug log; nothing while it is off.
  template <typename... Args>
  void Debugf(std::string_view category, int indent, fmt::format_string<Args...> format, Args&&... args) const {
    if (!DebugEnabled()) return;
    debugLog_->Write(category, indent, fmt::format(format, std::forward<Args>(args)...));
  }

  // ---- QA ----
  // The debug log's category of QA dispatch lines.
  static constexpr std::string_view kQACategory = "swarm.qa";
  // The dispatcher that runs this node's QA checks; without one no check
  // runs. The tier picks the task text and time limit of its checks.
  void SetQADispatcher(std::shared_ptr<QADispatcher> dispatcher);
  std::shared_ptr<QADispatcher> Dispatcher() const;
  void SetQATier(int64_t tier) { qaTier_ = tier; }
  // Answers the text for the model and whether the check found blocking
  // findings; empty and false when nothing ran (no dispatcher, cap reached,
  // the work's fingerprint in flight or already verified), and
  // dispatchCount grows only when a check was dispatched.
  std::pair<std::string, bool> DispatchQA(const base::Context& ctx, const std::string& qaRequestText,
                                          int64_t& dispatchCount, int64_t cap);
  bool HasSubstantiveWork() const;
  // The substantive edited paths, sorted and joined with "|"; "" without any.
  std::string QAFingerprint() const;
  std::string AutoQASummary() const;

 private:
  friend struct SwarmNodeTestAccess;

  // What bounds a background check: the swarm engine's session, else the
  // application's, else the run's context, else a background one.
  base::Context backgroundQALifecycleContext(const base::Context* runCtx) const;

  // What the dispatches checked; background handlers hold it weakly.
  struct checkedWork {
    std::mutex mu;
    std::map<std::string, bool> dispatched;  // guarded by mu
    std::map<std::string, bool> inFlight;    // guarded by mu
    bool lastHadBlockingFindings = false;    // guarded by mu
  };

  const SwarmNodeHost host_;
  mutable std::mutex nodeMu_;
  std::string id_;    // guarded by nodeMu_
  std::string name_;  // guarded by nodeMu_
  // Null: no swarm engine (the fixed answers of Role and the remediation
  // queries) unless the sub-agent factory has one.
  std::shared_ptr<SwarmEngine> engine_;
  std::shared_ptr<SwarmDebugLog> debugLog_;
  mutable std::mutex qaMu_;
  std::shared_ptr<QADispatcher> qaDispatcher_;  // guarded by qaMu_
  int64_t qaTier_ = 0;
  const std::shared_ptr<checkedWork> checked_ = std::make_shared<checkedWork>();
};

}  // namespace vorlan::agent
