// Plan mode's parts that an agent is built with, and the plan-mode rules that
// do not need the agent itself.
//
// Parts: the plan file manager, the planning tool (enter_plan_mode,
// edit_plan, exit_plan_mode) and the question tool (ask_user_question). The
// agent installs its callbacks on both tools (PlanModeCallbackTool,
// QuestionnaireCallbackTool); the tools call them from inside their calls,
// on the call's own thread, with the call's context and tool call id.
//
// This build has stand-ins: plan file managers make no file (empty path, no
// error; Build leaves the manager to the agent, which makes one over its
// model route), a planning tool whose enter and exit go through the
// callbacks while edit_plan is not available (its plan text is what
// SetPlanText gave it), and a question tool that hands its questions to the
// callback and returns the answers.
//
// Rules: the plan-mode tool list (FilterToolsForPlanMode), the plan-mode
// disabled names and how they leave the transient set, the plan-files
// context text, the plan artifact's key and record.
//
// Threads: the pure functions keep no state. The stand-in tools guard what
// they store with one mutex each and never hold it while a callback runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/vfs.h"
#include "context/context.h"
#include "planmode/contracts.h"
#include "tools/capabilities.h"
#include "tools/tool.h"

namespace vorlan::planmode {

// ---- the stand-in planning tool ----

inline constexpr std::string_view kUserDeclinedPlanMode = "User declined to enter plan mode";
inline constexpr std::string_view kAlreadyInPlanMode = "Already in plan mode";
inline constexpr std::string_view kPlanNotApproved = "Plan was not approved by user";
inline constexpr std::string_view kPlanApproved =
    "Plan approved. Exiting plan mode and starting implementation. You should now create a todo list using "
    "create_todo_list based on your plan to track progress through the implementation steps.";

class StandInPlanningTool final : public tools::ToolBase,
                                  public tools::ToolWithMetadata,
                                  public tools::ModelAwareTool,
                                  public tools::PlanRejectionTool,
                                  public tools::PlanFileManagerAwareTool,
                                  public PlanStateTool,
                                  public PlanModeCallbackTool {
 public:
  StandInPlanningTool();

  std::vector<tools::ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  // enter_plan_mode ("ask_for_confirmation", default true) and
  // exit_plan_mode through the callbacks; edit_plan is not available.
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override;
  base::Result<tools::Json> ExecWithMetadata(const std::string& name, tools::Json args,
                                             tools::ExecMetadata metadata) override;

  void SetModelID(std::string model) override;
  std::string ModelID() const;
  bool PlanRejected() override;
  void SetPlanRejected(bool rejected) override;
  void SetPlanFileManager(std::shared_ptr<PlanFileManager> manager) override;
  void SetInPlanMode(bool on) override;
  bool InPlanMode() const override;
  void SetCurrentPlanFile(std::string path) override;
  std::string CurrentPlanFile() const override;
  void SetPlanModeCallbacks(PlanModeCallbacks callbacks) override;

  // The plan text exit_plan_mode presents (edit_plan would write it).
  void SetPlanText(std::string plan);

 private:
  PlanModeCallbacks callbacks() const;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string model_;
  bool planRejected_ = false;
  std::shared_ptr<PlanFileManager> manager_;
  bool inPlanMode_ = false;
  std::string currentPlanFile_;
  std::string plan_;
  PlanModeCallbacks callbacks_;
};

// ---- the stand-in question tool ----

class StandInQuestionTool final : public tools::ToolBase,
                                  public tools::ToolWithMetadata,
                                  public QuestionnaireCallbackTool {
 public:
  std::vector<tools::ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  // ask_user_question {"questions": [...]}: {"success": true, "answers":
  // [...]}. Errors: "questionnaire callback not configured", "at least one
  // question is required".
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override;
  base::Result<tools::Json> ExecWithMetadata(const std::string& name, tools::Json args,
                                             tools::ExecMetadata metadata) override;
  void SetQuestionnaireCallbacks(QuestionnaireCallbacks callbacks) override;

 private:
  mutable std::mutex mu_;
  QuestionnaireCallbacks callbacks_;  // guarded by mu_
};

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
