#include "prompts/entries.h"
#include "prompts/environment_secrets.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

// Constant-initialised, so it exists before any caller can run and never
// changes. Ids whose texts are not in the tree yet keep a null operation.
constexpr CatalogueId kCatalogue[] = {
    {"agent_gpt5_4", nullptr},
    {"autodoctor", &autodoctor::RenderMap},
    {"branchNaming", nullptr},
    {"cli2Init", &cli2Init::RenderMap},
    {"code2", nullptr},
    {"contextSummary", &contextSummary::RenderMap},
    {"contextSummaryShort", &contextSummaryShort::RenderMap},
    {"createCommitNameFromConversation", &createCommitNameFromConversation::RenderMap},
    {"vxAutoGenerateImage", &vxAutoGenerateImage::RenderMap},
    {"daemonOrchestrator", &daemonOrchestrator::RenderMap},
    {"environmentAutoGenerate", &environmentAutoGenerate::RenderWithSecretNames},
    {"exploreSubagent", &exploreSubagent::RenderMap},
    {"indexingAgent", &indexingAgent::RenderMap},
    {"judge", &judge::RenderMap},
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
    {"pipelineDockerCheck", &pipelineDockerCheck::RenderMap},
    {"pipelineInstructionV2", &pipelineInstructionV2::RenderMap},
    {"pipelineProjectSetup", &pipelineProjectSetup::RenderMap},
    {"pipelineProjectSetupRefine", &pipelineProjectSetupRefine::RenderMap},
    {"pipelineSyntheticData", &pipelineSyntheticData::RenderMap},
    {"pipelineTestSynthesis", &pipelineTestSynthesis::RenderMap},
    {"pipelineTestSynthesisRefine", &pipelineTestSynthesisRefine::RenderMap},
    {"planNaming", nullptr},
    {"qaSubagent", &qaSubagent::RenderMap},
    {"wendle", &wendle::RenderMap},
    {"repoStyleIndexer", &repoStyleIndexer::RenderMap},
    {"reviewSubagent", &reviewSubagent::RenderMap},
    {"quarnDeepCodeBenchJudge", &quarnDeepCodeBenchJudge::RenderMap},
    {"quarnDeepResearchJudge", &quarnDeepResearchJudge::RenderMap},
    {"quarnJudge", &quarnJudge::RenderMap},
    {"quarnSlopJudge", &quarnSlopJudge::RenderMap},
    {"quarnWetJudge", &quarnWetJudge::RenderMap},
    {"sessionNaming", nullptr},
    {"subplanner", &subplanner::RenderMap},
    {"suggestedTasks", nullptr},
    {"suggestedTasksSummary", nullptr},
    {"tipObserver", &tipObserver::RenderMap},
    {"orvikDiffEvaluator", &orvikDiffEvaluator::RenderMap},
    {"orvikHeartbeat", &orvikHeartbeat::RenderMap},
    {"orvikHeartbeatEvent", &orvikHeartbeatEvent::RenderMap},
    {"orvikProfileDiscovery", &orvikProfileDiscovery::RenderMap},
    {"orvikScanner", &orvikScanner::RenderMap},
    {"orvikStyleAnalysis", &orvikStyleAnalysis::RenderMap},
    {"orvikToolClassifier", &orvikToolClassifier::RenderMap},
    {"vibeJudge", &vibeJudge::RenderMap},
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
