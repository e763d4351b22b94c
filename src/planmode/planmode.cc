#include "planmode/planmode.h"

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

}  // namespace

PlanFileManager::~PlanFileManager() = default;

Parts Build(const Args& args) {
  Parts parts;
  parts.planFileManager = std::make_shared<StubPlanFileManager>(args.model, args.root);
  auto planning = std::make_shared<tools::stubs::PlanningFamily>("planning", tools::stubs::kPlanningToolNames);
  planning->SetModelID(args.model);
  parts.planningTool = planning;
  parts.questionnaireTool =
      std::make_shared<tools::stubs::PlainFamily>("questionnaire", tools::stubs::kQuestionnaireToolNames);
  return parts;
}

}  // namespace vorlan::planmode
