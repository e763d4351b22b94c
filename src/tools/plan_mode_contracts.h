// The contracts between plan mode's tools and the engine: the plan file
// manager, the planning tool's hooks and state, and the question tool's
// records and hook, capability classes found with dynamic_cast as those of
// tools/capabilities.h. They sit here, below both the families that
// implement them (tools/planning, tools/questionnaire) and planmode, which
// builds those families (planmode::Build), so no family reaches up into
// planmode. Header-only.
//
// Threads: plain declarations; implementations say what they guard.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/tool.h"

namespace vorlan::planmode {

class PlanFileManager {
 public:
  virtual ~PlanFileManager() = default;
  virtual std::string Model() const = 0;
  virtual std::string Root() const = 0;
  // Creates an empty plan file for the task and lists it; "" and no error
  // when no file is made (this default makes none; tools/planning's
  // manager does).
  virtual base::Result<std::string> CreatePlanFile(const base::Context&, const std::string&) {
    return std::string();
  }
  // The conversation's plan files in the order they were made.
  virtual std::vector<std::string> PlanFiles() const { return {}; }
};

// ---- the planning tool's callbacks ----

struct ExitAnswer {
  bool accepted = false;
  std::string feedback;
};

// ctx is the tool call's context: the waits behind these end with it.
struct PlanModeCallbacks {
  std::function<base::Result<bool>(const base::Context& ctx, bool ask)> OnEnterRequested;
  std::function<base::Result<ExitAnswer>(const base::Context& ctx, const std::string& plan)> OnExitRequested;
  std::function<void(const std::string& plan)> OnPlanUpdated;
  std::function<base::Result<std::string>()> OnPlanFileRequested;
};

class PlanModeCallbackTool : public virtual tools::Tool {
 public:
  virtual void SetPlanModeCallbacks(PlanModeCallbacks callbacks) = 0;
};

// The planning tool's own view of plan mode: whether it is on and the plan
// file it writes. The agent sets both when it restores a conversation.
class PlanStateTool : public virtual tools::Tool {
 public:
  virtual void SetInPlanMode(bool on) = 0;
  virtual bool InPlanMode() const = 0;
  virtual void SetCurrentPlanFile(std::string path) = 0;
  virtual std::string CurrentPlanFile() const = 0;
};

// ---- the question tool's records and callback ----

struct QuestionnaireOption {
  std::string Label;        // "label"
  std::string Description;  // "description"
};

struct QuestionnaireItem {
  std::string Header;                        // "header"
  std::string Text;                          // "text"
  std::vector<QuestionnaireOption> Options;  // "options"
  bool MultiSelect = false;                  // "multi_select"
};

struct QuestionnaireResult {
  std::string QuestionText;                  // "question_text"
  std::string SelectedOption;                // "selected_option"
  std::vector<std::string> SelectedOptions;  // "selected_options", left out when empty
  std::string CustomInput;                   // "custom_input"
  bool Cancelled = false;                    // "cancelled", left out when false
};

inline base::Json QuestionnaireResultJSON(const QuestionnaireResult& r) {
  base::Json o = base::Json::object();
  o["question_text"] = r.QuestionText;
  o["selected_option"] = r.SelectedOption;
  if (!r.SelectedOptions.empty()) o["selected_options"] = r.SelectedOptions;
  o["custom_input"] = r.CustomInput;
  if (r.Cancelled) o["cancelled"] = true;
  return o;
}

struct QuestionnaireCallbacks {
  std::function<base::Result<std::vector<QuestionnaireResult>>(
      const base::Context& ctx, const std::string& toolCallID, const std::vector<QuestionnaireItem>& questions)>
      OnQuestionnaireRequested;
};

class QuestionnaireCallbackTool : public virtual tools::Tool {
 public:
  virtual void SetQuestionnaireCallbacks(QuestionnaireCallbacks callbacks) = 0;
};

}  // namespace vorlan::planmode
