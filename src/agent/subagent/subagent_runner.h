// The runner through which a sub-agent manager drives a child Agent: it
// runs the child's turn loop, listens to the child's bus while it runs and
// reports status, tool progress, tokens, the files read and edited and, when
// the child keeps checkpoints, the contents its checkpoints need. The
// bookkeeping itself is subagentrun::ChildActivity; this adapter maps the
// child's stream events onto it and forwards the manager's other requests
// to the child.
//
// Threads: the stream handler runs on whatever task publishes on the child's
// bus, beside the manager's calls (GetTokensUsed, QueueNudge,
// HasActiveSubagents); the activity guards its own state and persistMu
// guards the close function. Run is called by one task at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/subagent_seam.h"
#include "subagentrun/subagentrun.h"
#include "tools/subagent/records.h"
#include "tools/tool.h"

namespace vorlan::agent {

class Agent;
class EventBus;
class Event;

class subagentRunner final : public tools::subagent::AgentRunner,
                             public tools::subagent::NodeIdentityRunner,
                             public tools::subagent::TopologyRegistrar,
                             public tools::subagent::PromptOverrider,
                             public tools::subagent::QAFindingsProvider,
                             public tools::subagent::DescendantEditedFilesProvider,
                             public tools::subagent::ActiveSubagentChecker,
                             public tools::subagent::ClosableRunner,
                             public tools::subagent::NudgeQueue {
 public:
  static constexpr const char* kListenerKey = "subagent-events";

  subagentRunner(std::shared_ptr<Agent> child, std::shared_ptr<SwarmEngine> engine);
  ~subagentRunner() override;

  tools::subagent::RunOutcome Run(const base::Context& ctx, const std::string& systemPromptID,
                                  const std::string& prompt, const std::vector<std::string>& imageURLs) override;
  void SetToolEventCallback(tools::subagent::ToolEventCallback callback) override;
  // Appends a tool to the child's active list; anything else is ignored.
  void AddCustomTool(std::shared_ptr<tools::Tool> tool) override;
  std::vector<std::string> GetFilesRead() override { return activity.FilesRead(); }
  std::vector<std::string> GetFilesEdited() override { return activity.FilesEdited(); }
  int64_t GetToolCallsCount() override;
  int64_t GetTokensUsed() override { return activity.TokensUsed(); }

  void SetAgentNodeID(const std::string& id) override;
  void SetAgentNodeName(const std::string& name) override;
  void RegisterTopology(const std::string& id) override;
  std::string SystemPromptOverride() override { return systemPromptOverride; }
  std::optional<tools::subagent::QAFindingsPayload> GetQAFindings() override;
  std::vector<std::string> GetDescendantEditedFiles() override;
  bool HasActiveSubagents() override;
  base::Result<void> Close() override;
  void QueueNudge(const std::string& message, const std::vector<std::string>& images) override;

  // The stream handler, public for the tests.
  void handleEvent(const base::Context& ctx, const Event& ev);

  const std::shared_ptr<Agent>& Child() const { return child_; }
  void SetPersistClose(std::function<void()> fn);

  // Set by the factory before the runner is handed out.
  std::string systemPromptOverride;
  std::shared_ptr<subagentrun::FindingsSource> qaTool;
  subagentrun::ChildActivity activity;

 private:
  subagentrun::Roots roots() const;

  const std::shared_ptr<Agent> child_;
  const std::shared_ptr<SwarmEngine> engine_;
  std::atomic<int64_t> toolCallsCount_{0};
  std::mutex persistMu_;
  std::function<void()> persistClose_;  // guarded by persistMu_
};

}  // namespace vorlan::agent
