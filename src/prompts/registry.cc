#include "prompts/entries.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

// Constant-initialised, so it exists before any caller can run and never
// changes. Ids whose texts are not in the tree yet keep a null operation.
constexpr CatalogueId kCatalogue[] = {
    {"agent_gpt5_4", nullptr},
    {"autodoctor", nullptr},
    {"branchNaming", nullptr},
    {"cli2Init", nullptr},
    {"code2", nullptr},
    {"contextSummary", &contextSummary::RenderMap},
    {"contextSummaryShort", &contextSummaryShort::RenderMap},
    {"createCommitNameFromConversation", &createCommitNameFromConversation::RenderMap},
    {"vxAutoGenerateImage", nullptr},
    {"daemonOrchestrator", nullptr},
    {"environmentAutoGenerate", nullptr},
    {"exploreSubagent", &exploreSubagent::RenderMap},
    {"indexingAgent", nullptr},
    {"judge", nullptr},
    {"vexil", &vexil::RenderMap},
    {"vexilEnterprise", nullptr},
    {"vexilEnterpriseDevstral", nullptr},
    {"vexilEnterpriseMistral", nullptr},
    {"vexilEnterpriseDelvestral", nullptr},
    {"vexilLegacy", nullptr},
    {"vexilPlan", nullptr},
    {"vexilDelvestral", nullptr},
    {"memoryObservation", &memoryObservation::RenderMap},
    {"nameCommitFromDiff", nullptr},
    {"observerOrchestrator", &observerOrchestrator::RenderMap},
    {"observerSubplanner", &observerSubplanner::RenderMap},
    {"observerWorker", &observerWorker::RenderMap},
    {"orchestrator", &orchestrator::RenderMap},
    {"pipelineDockerCheck", nullptr},
    {"pipelineInstructionV2", nullptr},
    {"pipelineProjectSetup", nullptr},
    {"pipelineProjectSetupRefine", nullptr},
    {"pipelineSyntheticData", nullptr},
    {"pipelineTestSynthesis", nullptr},
    {"pipelineTestSynthesisRefine", nullptr},
    {"planNaming", nullptr},
    {"qaSubagent", &qaSubagent::RenderMap},
    {"wendle", nullptr},
    {"repoStyleIndexer", nullptr},
    {"reviewSubagent", &reviewSubagent::RenderMap},
    {"quarnDeepCodeBenchJudge", nullptr},
    {"quarnDeepResearchJudge", nullptr},
    {"quarnJudge", nullptr},
    {"quarnSlopJudge", nullptr},
    {"quarnWetJudge", nullptr},
    {"sessionNaming", nullptr},
    {"subplanner", &subplanner::RenderMap},
    {"suggestedTasks", nullptr},
    {"suggestedTasksSummary", nullptr},
    {"tipObserver", &tipObserver::RenderMap},
    {"orvikDiffEvaluator", nullptr},
    {"orvikHeartbeat", nullptr},
    {"orvikHeartbeatEvent", nullptr},
    {"orvikProfileDiscovery", nullptr},
    {"orvikScanner", nullptr},
    {"orvikStyleAnalysis", nullptr},
    {"orvikToolClassifier", nullptr},
    {"vibeJudge", nullptr},
    {"webResearchSubagent", &webResearchSubagent::RenderMap},
    // Alias: renders code2's template with code2's defaults.
    {"gpt5Rft", nullptr},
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
