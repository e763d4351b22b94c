// Test access to the record fields the root and interactive controls work
// on (the tool sets' own are tool_sets_testing.h's), and small fixtures
// those tests share. Only tests include this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/plan_mode_testing.h"
#include "agent/tool_sets_testing.h"
#include "agent/session_controls_testing.h"
#include "agent/workspace_roots_testing.h"

namespace vorlan::agent {

// The re-rooting, the interactive switch and the per-request switches work
// on the agent's own fields (its file system, file state, the tool
// references New keeps, the plan-mode flag and the model), which no part
// owns; their tests read and set those here, through the session-controls
// door. The tool sets' fields are tool_sets_testing.h's, the roots
// workspace_roots_testing.h's.
struct Controls {
  static std::atomic<bool>& inPlanMode(Agent& a) { return PlanModeTestAccess::active(a.Plan()); }
  static std::string& model(Agent& a) { return ModelChoiceTestAccess::model(a.Choice()); }
  static std::string& projectRoot(Agent& a) { return WorkspaceRootsTestAccess::projectRoot(a.Roots()); }
  static base::FileSystemPtr& fs(Agent& a) { return SC::fs(a); }
  static std::shared_ptr<filestate::Tracker>& fileState(Agent& a) { return SC::fileState(a); }
  static ToolPtr& interactiveTerminalTool(Agent& a) { return SC::interactiveTerminalTool(a); }
  static ToolPtr& duplicateTool(Agent& a) { return SC::duplicateTool(a); }
  static ToolPtr& requestSecretsTool(Agent& a) { return SC::requestSecretsTool(a); }
  static ToolPtr& planningTool(Agent& a) { return PlanModeTestAccess::planningTool(a.Plan()); }
};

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
