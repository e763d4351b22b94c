#include "planmode/planmode.h"

#include <algorithm>
#include <mutex>

#include "tools/stubs/stubs.h"

namespace vorlan::planmode {
namespace {

class StubPlanFileManager final : public PlanFileManager {
 public:
  StubPlanFileManager(std::string model, std::string root) : model_(std::move(model)), root_(std::move(root)) {}
  std::string Model() const override { return model_; }
  std::string Root() const override { return root_; }

 private:
  const std::string model_;
  const std::string root_;
};

// The planning family's stand-in, keeping the plan state it is given.
class StubPlanningTool final : public tools::stubs::Family,
                               public tools::ModelAwareTool,
                               public tools::PlanRejectionTool,
                               public PlanStateTool {
 public:
  using Family::Family;
  void SetModelID(std::string model) override { storeModelID(std::move(model)); }
  bool PlanRejected() override { return planRejected(); }
  void SetPlanRejected(bool rejected) override { storePlanRejected(rejected); }

  void SetInPlanMode(bool on) override {
    std::lock_guard lock(mu_);
    inPlanMode_ = on;
  }
  bool InPlanMode() const override {
    std::lock_guard lock(mu_);
    return inPlanMode_;
  }
  void SetCurrentPlanFile(std::string path) override {
    std::lock_guard lock(mu_);
    currentPlanFile_ = std::move(path);
  }
  std::string CurrentPlanFile() const override {
    std::lock_guard lock(mu_);
    return currentPlanFile_;
  }

 private:
  mutable std::mutex mu_;
  bool inPlanMode_ = false;      // guarded by mu_
  std::string currentPlanFile_;  // guarded by mu_
};

}  // namespace

PlanFileManager::~PlanFileManager() = default;

Parts Build(const Args& args) {
  Parts parts;
  parts.planFileManager = std::make_shared<StubPlanFileManager>(args.model, args.root);
  auto planning = std::make_shared<StubPlanningTool>("planning", tools::stubs::kPlanningToolNames);
  planning->SetModelID(args.model);
  parts.planningTool = planning;
  parts.questionnaireTool =
      std::make_shared<tools::stubs::PlainFamily>("questionnaire", tools::stubs::kQuestionnaireToolNames);
  return parts;
}

std::vector<std::shared_ptr<tools::Tool>> FilterToolsForPlanMode(const PlanModeToolsInput& in) {
  std::vector<std::shared_ptr<tools::Tool>> out;
  for (const auto& t : in.defaultTools) {
    if (!t || (in.excluded && in.excluded(t))) continue;
    out.push_back(t);
  }
  if (in.questionnaireTool && in.interactive) out.push_back(in.questionnaireTool);
  if (in.planningTool && std::find(out.begin(), out.end(), in.planningTool) == out.end()) {
    out.push_back(in.planningTool);
  }
  return out;
}

}  // namespace vorlan::planmode
