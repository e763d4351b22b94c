// Test access to the record fields the tool-set, MCP, root and nudge
// controls work on, and small fixtures those tests share. Only tests
// include this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/plan_mode_testing.h"

namespace vorlan::agent {

template <typename Tag>
struct AgentAccess;

struct ToolControlsTag {};

template <>
struct AgentAccess<ToolControlsTag> {
  static ToolList& tools(Agent& a) { return a.tools; }
  static std::vector<ToolPtr> defaultTools(Agent& a) {
    std::shared_lock lock(a.toolSetsMu);
    return a.defaultTools;
  }
  static std::set<std::string> transient(Agent& a) {
    std::shared_lock lock(a.toolSetsMu);
    return a.transientDisabledTools;
  }
  static std::set<std::string> user(Agent& a) {
    std::shared_lock lock(a.toolSetsMu);
    return a.userDisabledTools;
  }
  static std::atomic<bool>& inPlanMode(Agent& a) { return PlanModeTestAccess::active(a.Plan()); }
  static bool& interactiveMode(Agent& a) { return a.interactiveMode; }
  static std::string& model(Agent& a) { return a.model; }
  static std::atomic<bool>& pendingMCPNudge(Agent& a) { return a.pendingMCPNudge; }
  static void setLoaded(Agent& a, std::optional<std::set<std::string>> names) {
    std::lock_guard lock(a.loadedToolsMu);
    a.loadedToolNames = std::move(names);
  }
  static std::optional<std::set<std::string>> loaded(Agent& a) {
    std::lock_guard lock(a.loadedToolsMu);
    return a.loadedToolNames;
  }
  static std::shared_ptr<config::Config>& cfg(Agent& a) { return a.cfg; }
  static std::shared_ptr<lsp::Manager>& lspManager(Agent& a) { return a.lspManager; }
  static std::string& projectRoot(Agent& a) { return a.projectRoot; }
  static base::FileSystemPtr& fs(Agent& a) { return a.fs; }
  static std::shared_ptr<filestate::Tracker>& fileState(Agent& a) { return a.fileState; }
  static ToolPtr& interactiveTerminalTool(Agent& a) { return a.interactiveTerminalTool; }
  static ToolPtr& duplicateTool(Agent& a) { return a.duplicateTool; }
  static ToolPtr& requestSecretsTool(Agent& a) { return a.requestSecretsTool; }
  static ToolPtr& planningTool(Agent& a) { return PlanModeTestAccess::planningTool(a.Plan()); }
  static void setClaudeMaxReconnect(Agent& a, std::function<base::Result<void>(const std::string&)> fn) {
    std::lock_guard lock(a.claudeMaxReconnectMu);
    a.claudeMaxReconnect = std::move(fn);
  }
  static std::vector<NudgeEntry> internalQueue(Agent& a) {
    std::lock_guard lock(a.nudgeMu);
    return a.nudgeQueue;
  }
  static std::vector<NudgeEntry> userQueue(Agent& a) {
    std::lock_guard lock(a.nudgeMu);
    return a.queuedUserNudges;
  }
  static std::shared_ptr<base::Channel<std::monostate>> notifyCh(Agent& a) { return a.nudgeNotifyCh; }
  static std::shared_ptr<nudgeInterruptBroadcaster>& broadcaster(Agent& a) { return a.nudgeInterrupt; }
};

using Controls = AgentAccess<ToolControlsTag>;

// A family offering fixed names whose Definitions calls are counted, so a
// test can see whether the tool list's cache was rebuilt.
class CountingTool final : public tools::Tool {
 public:
  explicit CountingTool(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<tools::ToolDefinition> Definitions() override {
    ++calls;
    std::vector<tools::ToolDefinition> out;
    for (const auto& n : names_) {
      tools::ToolDefinition d;
      d.name = n;
      d.parameters = base::Json{{"type", "object"}};
      out.push_back(std::move(d));
    }
    return out;
  }
  base::Result<tools::Json> Exec(const std::string& name, tools::Json) override {
    return base::Fail("unexpected call: {}", name);
  }
  bool Has(const std::string& name) override {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }
  std::atomic<int> calls{0};

 private:
  const std::vector<std::string> names_;
};

inline std::vector<std::string> namesOf(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(toolDefinitionName(d));
  return out;
}

}  // namespace vorlan::agent
