#include "planmode/planmode.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/gostr.h"
#include "tools/stubs/stubs.h"

namespace vorlan::planmode {
namespace {

using tools::Json;

tools::ToolDefinition planDefinition(const std::string& name, std::string description, Json properties) {
  tools::ToolDefinition def;
  def.name = name;
  def.description = std::move(description);
  def.parameters = Json{{"type", "object"}, {"properties", std::move(properties)}};
  return def;
}

Json messageResult(bool success, std::string_view message) {
  return Json{{"success", success}, {"message", std::string(message)}};
}

std::string stringField(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- stand-in planning tool ----

StandInPlanningTool::StandInPlanningTool() = default;

std::vector<tools::ToolDefinition> StandInPlanningTool::Definitions() {
  std::vector<tools::ToolDefinition> out;
  out.push_back(planDefinition("enter_plan_mode", "Enter plan mode to research and write an implementation plan.",
                               Json{{"ask_for_confirmation", Json{{"type", "boolean"}}}}));
  out.push_back(planDefinition("edit_plan", "edit_plan is not available in this build", Json::object()));
  out.push_back(
      planDefinition("exit_plan_mode", "Present the plan to the user and leave plan mode.", Json::object()));
  return out;
}

bool StandInPlanningTool::Has(const std::string& name) {
  const auto& names = tools::stubs::kPlanningToolNames;
  return std::find(names.begin(), names.end(), name) != names.end();
}

base::Result<Json> StandInPlanningTool::Exec(const std::string& name, Json args) {
  return ExecWithMetadata(name, std::move(args), {});
}

base::Result<Json> StandInPlanningTool::ExecWithMetadata(const std::string& name, Json args, tools::ExecMetadata) {
  if (!Has(name)) return base::Fail("unknown tool: {}", name);
  if (name == "edit_plan") return tools::stubs::UnavailableResult(name);
  const base::Context ctx = CallContext();
  const PlanModeCallbacks cb = callbacks();

  if (name == "enter_plan_mode") {
    if (InPlanMode()) return messageResult(true, kAlreadyInPlanMode);
    bool ask = true;
    if (args.is_object()) {
      if (auto it = args.find("ask_for_confirmation"); it != args.end() && it->is_boolean()) ask = it->get<bool>();
    }
    if (!cb.OnEnterRequested) return base::Fail("plan mode callbacks not configured");
    auto entered = cb.OnEnterRequested(ctx, ask);
    if (!entered) return base::Fail(entered.error());
    if (!*entered) return messageResult(false, kUserDeclinedPlanMode);
    Json out = messageResult(true, "Entered plan mode");
    if (const std::string file = CurrentPlanFile(); !file.empty()) out["plan_file"] = file;
    return out;
  }

  // exit_plan_mode
  if (!cb.OnExitRequested) return base::Fail("plan mode callbacks not configured");
  std::string plan;
  {
    std::lock_guard lock(mu_);
    plan = plan_;
  }
  auto answer = cb.OnExitRequested(ctx, plan);
  if (!answer) return base::Fail(answer.error());
  if (!answer->accepted) {
    if (base::TrimSpace(answer->feedback).empty()) SetPlanRejected(true);
    Json out = messageResult(false, kPlanNotApproved);
    out["feedback"] = answer->feedback;
    return out;
  }
  Json out = messageResult(true, kPlanApproved);
  if (!answer->feedback.empty()) out["feedback"] = answer->feedback;
  return out;
}

void StandInPlanningTool::SetModelID(std::string model) {
  std::lock_guard lock(mu_);
  model_ = std::move(model);
}
std::string StandInPlanningTool::ModelID() const {
  std::lock_guard lock(mu_);
  return model_;
}
bool StandInPlanningTool::PlanRejected() {
  std::lock_guard lock(mu_);
  return planRejected_;
}
void StandInPlanningTool::SetPlanRejected(bool rejected) {
  std::lock_guard lock(mu_);
  planRejected_ = rejected;
}
void StandInPlanningTool::SetPlanFileManager(std::shared_ptr<PlanFileManager> manager) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
}
void StandInPlanningTool::SetInPlanMode(bool on) {
  std::lock_guard lock(mu_);
  inPlanMode_ = on;
}
bool StandInPlanningTool::InPlanMode() const {
  std::lock_guard lock(mu_);
  return inPlanMode_;
}
void StandInPlanningTool::SetCurrentPlanFile(std::string path) {
  std::lock_guard lock(mu_);
  currentPlanFile_ = std::move(path);
}
std::string StandInPlanningTool::CurrentPlanFile() const {
  std::lock_guard lock(mu_);
  return currentPlanFile_;
}
void StandInPlanningTool::SetPlanModeCallbacks(PlanModeCallbacks callbacks) {
  std::lock_guard lock(mu_);
  callbacks_ = std::move(callbacks);
}
void StandInPlanningTool::SetPlanText(std::string plan) {
  PlanModeCallbacks cb;
  {
    std::lock_guard lock(mu_);
    plan_ = plan;
    cb = callbacks_;
  }
  if (cb.OnPlanUpdated) cb.OnPlanUpdated(plan);
}
PlanModeCallbacks StandInPlanningTool::callbacks() const {
  std::lock_guard lock(mu_);
  return callbacks_;
}

// ---- stand-in question tool ----

std::vector<tools::ToolDefinition> StandInQuestionTool::Definitions() {
  Json option = Json{{"type", "object"},
                     {"properties", Json{{"label", Json{{"type", "string"}}}, {"description", Json{{"type", "string"}}}}}};
  Json question = Json{{"type", "object"},
                       {"properties", Json{{"header", Json{{"type", "string"}}},
                                           {"text", Json{{"type", "string"}}},
                                           {"options", Json{{"type", "array"}, {"items", option}}},
                                           {"multi_select", Json{{"type", "boolean"}}}}}};
  return {planDefinition("ask_user_question", "Ask the user structured questions and wait for the answers.",
                         Json{{"questions", Json{{"type", "array"}, {"items", question}}}})};
}

bool StandInQuestionTool::Has(const std::string& name) { return name == "ask_user_question"; }

base::Result<Json> StandInQuestionTool::Exec(const std::string& name, Json args) {
  return ExecWithMetadata(name, std::move(args), {});
}

base::Result<Json> StandInQuestionTool::ExecWithMetadata(const std::string& name, Json args,
                                                         tools::ExecMetadata metadata) {
  if (!Has(name)) return base::Fail("unknown tool: {}", name);
  QuestionnaireCallbacks cb;
  {
    std::lock_guard lock(mu_);
    cb = callbacks_;
  }
  if (!cb.OnQuestionnaireRequested) return base::Fail("questionnaire callback not configured");
  std::vector<QuestionnaireItem> questions;
  if (args.is_object()) {
    if (auto qs = args.find("questions"); qs != args.end() && qs->is_array()) {
      for (const Json& q : *qs) {
        if (!q.is_object()) continue;
        QuestionnaireItem item;
        item.Header = stringField(q, "header");
        item.Text = stringField(q, "text");
        if (auto opts = q.find("options"); opts != q.end() && opts->is_array()) {
          for (const Json& o : *opts) item.Options.push_back({stringField(o, "label"), stringField(o, "description")});
        }
        if (auto ms = q.find("multi_select"); ms != q.end() && ms->is_boolean()) item.MultiSelect = ms->get<bool>();
        questions.push_back(std::move(item));
      }
    }
  }
  if (questions.empty()) return base::Fail("at least one question is required");
  auto answers = cb.OnQuestionnaireRequested(CallContext(), metadata.ToolCallID, questions);
  if (!answers) return base::Fail(answers.error());
  Json list = Json::array();
  for (const auto& a : *answers) list.push_back(QuestionnaireResultJSON(a));
  return Json{{"success", true}, {"answers", std::move(list)}};
}

void StandInQuestionTool::SetQuestionnaireCallbacks(QuestionnaireCallbacks callbacks) {
  std::lock_guard lock(mu_);
  callbacks_ = std::move(callbacks);
}

Parts Build(const Args& args) {
  Parts parts;
  auto planning = std::make_shared<StandInPlanningTool>();
  planning->SetModelID(args.model);
  parts.planningTool = planning;
  parts.questionnaireTool = std::make_shared<StandInQuestionTool>();
  return parts;
}

// ---- rules ----

std::vector<std::shared_ptr<tools::Tool>> FilterToolsForPlanMode(const PlanModeToolsInput& in) {
  std::vector<std::shared_ptr<tools::Tool>> out;
  for (const auto& t : in.defaultTools) {
    if (!t || t == in.planningTool || t == in.questionnaireTool) continue;
    if (in.excluded && in.excluded(t)) continue;
    out.push_back(t);
  }
  if (in.questionnaireTool && in.interactive) out.push_back(in.questionnaireTool);
  if (in.planningTool) out.push_back(in.planningTool);
  return out;
}

const std::set<std::string>& PlanModeDisabledToolNames() {
  static const std::set<std::string> kNames = {"find_replace_in_file", "move_file", "delete_file"};
  return kNames;
}

std::string PlanFilesContext(const std::string& current, const std::vector<std::string>& planFiles) {
  std::string out;
  if (!current.empty()) out = "[Current plan file: " + current + "]";
  std::vector<std::string> previous;
  for (const auto& p : planFiles) {
    if (p != current) previous.push_back(p);
  }
  if (!previous.empty()) {
    out += "\n[Previous plan files from this conversation:";
    for (const auto& p : previous) out += "\n  - " + p;
    out += "]";
  }
  return out;
}

std::string PresentedPlanArtifactKey(std::string_view path, std::string_view plan) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string hex;
  if (EVP_Digest(plan.data(), plan.size(), digest, &len, EVP_sha256(), nullptr) == 1) {
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  }
  return base::TrimSpace(path) + ":" + hex;
}

std::string SyntheticPlanFilePath(std::string_view dir) {
  if (base::TrimSpace(dir).empty()) return {};
  return base::PathJoin({std::string(dir), "implementation-plan.md"});
}

context::ExportedArtifact PlanArtifact(const std::string& path, const std::string& plan) {
  context::ExportedArtifact a;
  a.Path = path;
  a.SourcePath = path;
  a.Content = plan;
  a.Filename = base::PathBase(path);
  a.Metadata = {{"artifactKind", std::string("plan")}, {"category", std::string("plan")},
                {"format", std::string("markdown")}};
  return a;
}

}  // namespace vorlan::planmode
