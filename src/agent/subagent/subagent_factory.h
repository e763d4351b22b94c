// The sub-agent factory: turns a request of the agent's sub-agent manager
// into a runner. A "browser" sub-agent gets a subagentrun::BrowserAgentRunner
// with a model client of its own; every other type a child Agent built from
// the parent (model, switches, shared MCP tool and language-server manager),
// with the toolset of its type and the parent's mode, its role, per-role
// overrides, persistence and checkpoints, wrapped in a subagentRunner.
//
// The package (agent/subagent) is the sub-agent glue above the agent core:
// this factory, the runner that drives a child (subagent_runner.h), the
// model-driven observers' side agent and the role observers
// (agent_llm_observers.h), and the first steps of every side run
// (side_run.h). The agent reaches the factory only through the interface
// the table makes (agent/subagent_seam.h).
//
// Threads: the manager calls NewRunner from the run task of each sub-agent,
// so several calls may run at once. A call reads the parent's settings
// without locking (they do not change while sub-agents run) and writes only
// to what it builds. The setters are for set-up before the first call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/agent_seams.h"
#include "agent/subagent_seam.h"
#include "base/context.h"
#include "base/error.h"
#include "context/context.h"
#include "subagentrun/browser_runner.h"
#include "tools/subagent/records.h"

namespace vorlan::agent {

class Agent;
class subagentRunner;

using SubagentPersistFunc = SubagentRunnerFactory::PersistFunc;

// The tool names a subplanner may not call.
const std::vector<std::string>& SubplannerDisabledTools();

class SubagentFactory : public SubagentRunnerFactory {
 public:
  // The factory holds its parent weakly: the parent owns the manager that
  // holds the factory.
  explicit SubagentFactory(std::weak_ptr<Agent> base);

  void SetSwarmEngine(std::shared_ptr<SwarmEngine> engine) override { swarmEngine = std::move(engine); }
  std::shared_ptr<SwarmEngine> AttachedSwarmEngine() const override { return swarmEngine; }
  void SetSwarmQAEnabled(bool on) override { qaEnabled = on; }
  void SetPersistFunc(SubagentPersistFunc fn) override { persistFn = std::move(fn); }

  // The manager's AgentFactory. Fails only when the parent is gone.
  base::Result<tools::subagent::RunnerPtr> NewRunner(
      const base::Context& ctx, const std::string& task, const std::string& type, bool readOnly,
      const std::vector<tools::subagent::ImageContent>& images) override;

  // "worker" or "task_owner".
  std::string determineSwarmRole() const;

  struct Toolset {
    std::vector<ToolPtr> tools;
    ToolPtr codeTool;  // the first code tool, when there is one
    ToolPtr qaTool;    // the QA findings tool of a QA toolset
  };
  Toolset buildToolset(const std::string& type, bool readOnly) const;
  Toolset buildSwarmToolset(bool readOnly) const;
  Toolset buildQAToolset() const;
  Toolset buildReviewToolset() const;
  // The browser-use agent's client options; none without a parent.
  std::shared_ptr<const subagentrun::ModelClientOptions> browserOpenAIClient(const context::AppContextPtr& app) const;

  const std::weak_ptr<Agent> base;
  SubagentPersistFunc persistFn;
  std::shared_ptr<SwarmEngine> swarmEngine;
  bool qaEnabled = true;

 private:
  tools::subagent::RunnerPtr newBrowserRunner(Agent& parent, const std::string& type) const;
  void promote(Agent& child, subagentRunner& runner, bool observersFirst) const;
  void applyRoleOverrides(Agent& parent, Agent& child, const std::string& type, const subagentRunner& runner) const;
  void setUpPersistence(Agent& child, const std::shared_ptr<subagentRunner>& runner) const;
};

}  // namespace vorlan::agent
