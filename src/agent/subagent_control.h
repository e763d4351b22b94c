// The agent's side of sub-agents: the factory that builds its children, the
// manager that runs them, the turn loop's view of that manager, the
// sub-agent tool set (and the browser delegation tool), the persistence
// hook children are built with, and the bridge from the manager's events to
// the agent's bus and nudges. The first Enable builds the factory, the
// manager, the event bridge and the tool set (and, in the swarm modes, the
// child-completion hook and the QA dispatcher); later ones change only the
// manager's wall clock and the tool set's mode. Enable and Disable run
// between runs, never beside a turn that reads the tool lists.
//
// What it needs of the rest of the agent comes through SubagentControlHost;
// the bridge and the completion hook hold the host's owner token weakly, so
// neither keeps the agent alive nor runs on after it has gone.
//
// Locks: mu_ guards every field below it; it is a leaf: no host call runs
// under it. Threads: none of its own; the manager calls the bridge and the
// completion hook from its workers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/subagent_seam.h"
#include "base/error.h"
#include "tools/tool.h"

namespace vorlan::tools::subagent {
class SubagentManager;
struct SubagentEvent;
struct SubagentCompletionPayload;
}  // namespace vorlan::tools::subagent

namespace vorlan::agent {

class EventBus;
class SwarmNode;
struct SubagentControlTestAccess;
using ToolPtr = std::shared_ptr<tools::Tool>;
using SubagentPersistFunc = std::function<std::pair<std::string, std::function<void()>>(std::shared_ptr<EventBus>)>;

struct SubagentControlHost {
  using CoreManager = std::shared_ptr<tools::subagent::SubagentManager>;
  // Held weakly by the manager's callbacks: while it locks, the agent (and
  // this part) are alive.
  std::function<std::weak_ptr<const void>()> owner;
  // The parts the seams build for this agent; each may answer null.
  std::function<std::shared_ptr<SubagentRunnerFactory>()> newFactory;
  std::function<std::shared_ptr<QADispatcher>(const CoreManager&)> newQADispatcher;
  std::function<ToolPtr(const CoreManager&, const std::string& mode)> newTools;
  // The browser delegation tool, when the browser family delegates to a
  // sub-agent; null otherwise.
  std::function<ToolPtr(const CoreManager&)> newBrowserDelegation;
  // The agent's working root and resilient mode at the time of the call.
  std::function<std::string()> root;
  std::function<bool()> resilientMode;
  // Tools appended to the agent's default and active lists; a tool taken
  // out of the active list.
  std::function<void(const std::vector<ToolPtr>&)> addTools;
  std::function<void(const ToolPtr&)> removeActiveTool;
  // Where the completed children's notices are drained from, and one
  // nudge for the agent's next turn.
  std::function<void(std::function<std::vector<std::string>()>)> setNudgeDrain;
  std::function<void(std::string)> queueNudge;
  std::function<std::shared_ptr<EventBus>()> eventBus;
  // The swarm node: its debug lines and the QA dispatcher of the swarm
  // modes. Outlives this part.
  SwarmNode* node = nullptr;
};

class SubagentControl {
 public:
  explicit SubagentControl(SubagentControlHost host);
  SubagentControl(const SubagentControl&) = delete;
  SubagentControl& operator=(const SubagentControl&) = delete;

  void Enable(const std::string& mode);
  // The sub-agent tool set out of the active list; tool set and manager
  // forgotten (the factory, the QA dispatcher and running children stay).
  void Disable();
  // The tool set's mode after an inference-mode change; nothing before
  // Enable.
  void SetToolMode(const std::string& mode);
  void SetPersistFunc(SubagentPersistFunc fn);
  SubagentPersistFunc PersistFunc() const;
  // Null until enabled (and after Disable).
  std::shared_ptr<tools::subagent::SubagentManager> Manager() const;
  // The manager as the turn loop consults it; null likewise.
  std::shared_ptr<SubagentManager> View() const;
  std::shared_ptr<SubagentRunnerFactory> Factory() const;
  // The sub-agent tool set and the browser delegation tool; null when not
  // built.
  ToolPtr Tool() const;
  ToolPtr BrowserDelegationTool() const;
  void KillAll();
  // Errors: "subagent manager not configured", or the manager's.
  base::Result<void> Kill(const std::string& id);

 private:
  friend struct SubagentControlTestAccess;

  // The manager's events onto the agent's bus, with a swarm debug line each.
  void bridge(const tools::subagent::SubagentEvent& ev) const;
  void childCompleted(const std::shared_ptr<tools::subagent::SubagentManager>& manager, const std::string& id,
                      const tools::subagent::SubagentCompletionPayload& p) const;

  const SubagentControlHost host_;
  mutable std::mutex mu_;
  ToolPtr tool_;
  ToolPtr browserDelegation_;
  std::shared_ptr<SubagentManager> view_;  // the turn loop's view of core_
  std::shared_ptr<tools::subagent::SubagentManager> core_;
  std::shared_ptr<SubagentRunnerFactory> factory_;
  SubagentPersistFunc persistFn_;
};

}  // namespace vorlan::agent
