// Plan mode's parts that an agent is built with: the plan file manager, the
// planning tool (enter_plan_mode, edit_plan, exit_plan_mode) and the question
// tool (ask_user_question).
//
// This build has stand-ins: a plan file manager that only keeps what it was
// made for, and stub tool families that answer their names as unavailable.
// The real plan mode replaces Build behind the same records.
//
// Threads: Build keeps no state; the parts are the agent's to share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/vfs.h"
#include "context/context.h"
#include "tools/tool.h"

namespace vorlan::planmode {

class PlanFileManager {
 public:
  virtual ~PlanFileManager();
  virtual std::string Model() const = 0;
  virtual std::string Root() const = 0;
};

struct Args {
  std::string model;
  context::AppContextPtr appContext;
  base::FileSystemPtr fs;
  std::string root;
};

struct Parts {
  std::shared_ptr<PlanFileManager> planFileManager;
  std::shared_ptr<tools::Tool> planningTool;
  std::shared_ptr<tools::Tool> questionnaireTool;
};

Parts Build(const Args& args);

// The planning tool's own view of plan mode: whether it is on and the plan
// file it writes. The agent sets both when it restores a conversation.
class PlanStateTool : public virtual tools::Tool {
 public:
  virtual void SetInPlanMode(bool on) = 0;
  virtual bool InPlanMode() const = 0;
  virtual void SetCurrentPlanFile(std::string path) = 0;
  virtual std::string CurrentPlanFile() const = 0;
};

// What the plan-mode tool list is made from.
struct PlanModeToolsInput {
  std::vector<std::shared_ptr<tools::Tool>> defaultTools;
  // True for the tools plan mode leaves out (code edits, todo, MCP).
  std::function<bool(const std::shared_ptr<tools::Tool>&)> excluded;
  std::shared_ptr<tools::Tool> questionnaireTool;
  bool interactive = false;
  std::shared_ptr<tools::Tool> planningTool;
};

// The default tools in their order less the excluded ones, then the
// question tool when interactive, then the planning tool unless already
// listed.
std::vector<std::shared_ptr<tools::Tool>> FilterToolsForPlanMode(const PlanModeToolsInput& in);

}  // namespace vorlan::planmode
