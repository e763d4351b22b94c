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

#include <memory>
#include <string>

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

}  // namespace vorlan::planmode
