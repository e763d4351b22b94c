// "ask_user_question": one to four multiple-choice questions put to the
// user through the window while planning. The tool checks the model's
// questions (two to four options each), hands them to the engine's hook
// with the call's context and tool call id, waits for the answers and
// turns them into the result; a cancelled or missing answer is a
// "rejected" result, not an error.
//
// Threads: any number of calls at once; the hook sits under one mutex,
// copied out before it is called, so a call never holds it while it waits.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/tool.h"
#include "tools/effects.h"
#include "tools/plan_mode_contracts.h"

namespace vorlan::tools::questionnaire {

inline constexpr const char* kToolName = "ask_user_question";
inline constexpr int kMaxQuestions = 4;
inline constexpr int kMinOptions = 2;
inline constexpr int kMaxOptions = 4;

class Tool final : public tools::EffectsDeclaringTool, public ToolBase, public ToolWithMetadata, public planmode::QuestionnaireCallbackTool {
 public:
  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  // ExecWithMetadata with no tool call id.
  base::Result<Json> Exec(const std::string& name, Json args) override;
  // Errors: "questions is required", "invalid questions: %w", "at least one
  // question is required", "no more than 4 questions are allowed",
  // "question %d must have 2-4 options, got %d", "questionnaire callback not
  // configured", "questionnaire failed: %w"; any other name: "unknown tool".
  base::Result<Json> ExecWithMetadata(const std::string& name, Json args, ExecMetadata metadata) override;
  void SetQuestionnaireCallbacks(planmode::QuestionnaireCallbacks callbacks) override;
  void SetCallbacks(planmode::QuestionnaireCallbacks callbacks) { SetQuestionnaireCallbacks(std::move(callbacks)); }

 private:
  mutable std::mutex mu_;
  planmode::QuestionnaireCallbacks callbacks_;  // guarded by mu_
};

std::shared_ptr<Tool> New();

// The questions as a JSON decoder into the records reads them: unknown keys
// ignored, null as empty, a value of the wrong type an error.
base::Result<std::vector<planmode::QuestionnaireItem>> DecodeQuestions(const Json& value);

}  // namespace vorlan::tools::questionnaire
