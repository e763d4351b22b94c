// Plan mode's parts that an agent is built with, and the plan-mode rules that
// do not need the agent itself.
//
// Parts: the planning tool (enter_plan_mode, edit_plan, exit_plan_mode; the
// tools/planning family) and the question tool (ask_user_question;
// tools/questionnaire). Build leaves the plan file manager to the agent,
// which makes one over its model route. The agent installs its callbacks on
// both tools (PlanModeCallbackTool, QuestionnaireCallbackTool, declared in
// tools/plan_mode_contracts.h); the tools call them from inside their calls,
// on the call's own thread, with the call's context and tool call id.
//
// Rules: the plan-mode tool list (FilterToolsForPlanMode), the plan-mode
// disabled names and how they leave the transient set, the plan-files
// context text, the plan artifact's key and record.
//
// Threads: the pure functions keep no state.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/vfs.h"
#include "context/context.h"
#include "tools/capabilities.h"
#include "tools/plan_mode_contracts.h"
#include "tools/tool.h"

namespace vorlan::planmode {

struct Args {
  std::string model;
  context::AppContextPtr appContext;
  base::FileSystemPtr fs;
  std::string root;
};

struct Parts {
  // Null: the agent makes its own manager over its model route.
  std::shared_ptr<PlanFileManager> planFileManager;
  std::shared_ptr<tools::Tool> planningTool;
  std::shared_ptr<tools::Tool> questionnaireTool;
};

Parts Build(const Args& args);

// ---- rules ----

// What the plan-mode tool list is made from.
struct PlanModeToolsInput {
  std::vector<std::shared_ptr<tools::Tool>> defaultTools;
  // True for the tools plan mode leaves out by their family (code edits,
  // todo, MCP).
  std::function<bool(const std::shared_ptr<tools::Tool>&)> excluded;
  std::shared_ptr<tools::Tool> questionnaireTool;
  bool interactive = false;
  std::shared_ptr<tools::Tool> planningTool;
};

// The default tools in their order less the excluded ones (and less the
// question and planning tools, which take their own places), then the
// question tool when interactive, then the planning tool last.
std::vector<std::shared_ptr<tools::Tool>> FilterToolsForPlanMode(const PlanModeToolsInput& in);

// "find_replace_in_file", "move_file", "delete_file".
const std::set<std::string>& PlanModeDisabledToolNames();

// "[Current plan file: <current>]", then "\n[Previous plan files from this
// conversation:" with "\n  - <path>" per earlier file (those equal to
// current left out) and "]"; "" with neither.
std::string PlanFilesContext(const std::string& current, const std::vector<std::string>& planFiles);

// The trimmed path, ":" and the lower-case hex SHA-256 of plan.
std::string PresentedPlanArtifactKey(std::string_view path, std::string_view plan);

// dir joined with "implementation-plan.md"; "" for a blank dir.
std::string SyntheticPlanFilePath(std::string_view dir);

// The exported artifact of a plan at path.
context::ExportedArtifact PlanArtifact(const std::string& path, const std::string& plan);

}  // namespace vorlan::planmode
