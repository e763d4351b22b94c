#include "prompts/entries.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

// Constant-initialised, so it exists before any caller can run and never
// changes. Ids whose texts are not in the tree yet keep a null operation.
constexpr CatalogueId kCatalogue[] = {
    {"agent_gpt5_4", &agent_gpt5_4::RenderMap},
    {"autodoctor", nullptr},
    {"branchNaming", &branchNaming::RenderMap},
    {"cli2Init", nullptr},
    {"code2", &code2::RenderMap},
    {"contextSummary", &contextSummary::RenderMap},
    {"contextSummaryShort", &contextSummaryShort::RenderMap},
    {"createCommitNameFromConversation", &createCommitNameFromConversation::RenderMap},
    {"vxAutoGenerateImage", nullptr},
    {"daemonOrchestrator", nullptr},
    {"environmentAutoGenerate", nullptr},
    {"exploreSubagent", nullptr},
    {"indexingAgent", nullptr},
    {"judge", nullptr},
    {"vexil", &vexil::RenderMap},
    {"vexilEnterprise", &vexilEnterprise::RenderMap},
    {"vexilEnterpriseDevstral", &vexilEnterpriseDevstral::RenderMap},
    {"vexilEnterpriseMistral", &vexilEnterpriseMistral::RenderMap},
    {"vexilEnterpriseDelvestral", &vexilEnterpriseDelvestral::RenderMap},
    {"vexilLegacy", &vexilLegacy::RenderMap},
    {"vexilPlan", &vexilPlan::RenderMap},
    {"vexilDelvestral", &vexilDelvestral::RenderMap},
    {"memoryObservation", nullptr},
    {"nameCommitFromDiff", &nameCommitFromDiff::RenderMap},
    {"observerOrchestrator", nullptr},
    {"observerSubplanner", nullptr},
    {"observerWorker", nullptr},
    {"orchestrator", nullptr},
    {"pipelineDockerCheck", nullptr},
    {"pipelineInstructionV2", nullptr},
    {"pipelineProjectSetup", nullptr},
    {"pipelineProjectSetupRefine", nullptr},
    {"pipelineSyntheticData", nullptr},
    {"pipelineTestSynthesis", nullptr},
    {"pipelineTestSynthesisRefine", nullptr},
    {"planNaming", &planNaming::RenderMap},
    {"qaSubagent", nullptr},
    {"wendle", nullptr},
    {"repoStyleIndexer", nullptr},
    {"reviewSubagent", nullptr},
    {"quarnDeepCodeBenchJudge", nullptr},
    {"quarnDeepResearchJudge", nullptr},
    {"quarnJudge", nullptr},
    {"quarnSlopJudge", nullptr},
    {"quarnWetJudge", nullptr},
    {"sessionNaming", &sessionNaming::RenderMap},
    {"subplanner", nullptr},
    {"suggestedTasks", &suggestedTasks::RenderMap},
    {"suggestedTasksSummary", &suggestedTasksSummary::RenderMap},
    {"tipObserver", nullptr},
    {"orvikDiffEvaluator", nullptr},
    {"orvikHeartbeat", nullptr},
    {"orvikHeartbeatEvent", nullptr},
    {"orvikProfileDiscovery", nullptr},
    {"orvikScanner", nullptr},
    {"orvikStyleAnalysis", nullptr},
    {"orvikToolClassifier", nullptr},
    {"vibeJudge", nullptr},
    {"webResearchSubagent", nullptr},
    // Alias: renders code2's template with code2's defaults.
    {"gpt5Rft", &code2::RenderMap},
};

}  // namespace

std::span<const CatalogueId> Catalogue() { return kCatalogue; }

base::Result<std::string> Render(std::string_view id, const base::OrderedJson* vars) {
  for (const CatalogueId& c : kCatalogue) {
    if (c.id == id && c.render != nullptr) return c.render(vars);
  }
  return base::Fail("unknown prompt: {}", id);
}

}  // namespace vorlan::prompts
