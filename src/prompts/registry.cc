/*
 * Maps a prompt id to the function that renders it. The static table pairs each id with an
 * operation of the same signature, and a render is a scan from the top to the first match,
 * followed by one indirect call that receives the caller's variables pointer. Code that needs the
 * whole list reads the same table through a span, so listing and lookup can't disagree. A new
 * prompt needs its entry's declarations from the included headers and one row here; the row's
 * position sets its place in the listing.
 */
#include "prompts/entries.h"
#include "prompts/environment_secrets.h"
#include "prompts/prompts.h"

namespace vorlan::prompts {
namespace {

// Constant-initialised, so it exists before any caller can run and never
// changes. Every id has its texts and its operation.
constexpr CatalogueId kCatalogue[] = {
    {"agent_gpt5_4", &agent_gpt5_4::RenderMap},
    {"autodoctor", &autodoctor::RenderMap},
    {"branchNaming", &branchNaming::RenderMap},
    {"cli2Init", &cli2Init::RenderMap},
    {"code2", &code2::RenderMap},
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
    {"vexilEnterprise", &vexilEnterprise::RenderMap},
    {"vexilEnterpriseDevstral", &vexilEnterpriseDevstral::RenderMap},
    {"vexilEnterpriseMistral", &vexilEnterpriseMistral::RenderMap},
    {"vexilEnterpriseDelvestral", &vexilEnterpriseDelvestral::RenderMap},
    {"vexilLegacy", &vexilLegacy::RenderMap},
    {"vexilPlan", &vexilPlan::RenderMap},
    {"vexilDelvestral", &vexilDelvestral::RenderMap},
    {"memoryObservation", &memoryObservation::RenderMap},
    {"nameCommitFromDiff", &nameCommitFromDiff::RenderMap},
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
    {"planNaming", &planNaming::RenderMap},
    {"qaSubagent", &qaSubagent::RenderMap},
    {"wendle", &wendle::RenderMap},
    {"repoStyleIndexer", &repoStyleIndexer::RenderMap},
    {"reviewSubagent", &reviewSubagent::RenderMap},
    {"quarnDeepCodeBenchJudge", &quarnDeepCodeBenchJudge::RenderMap},
    {"quarnDeepResearchJudge", &quarnDeepResearchJudge::RenderMap},
    {"quarnJudge", &quarnJudge::RenderMap},
    {"quarnSlopJudge", &quarnSlopJudge::RenderMap},
    {"quarnWetJudge", &quarnWetJudge::RenderMap},
    {"sessionNaming", &sessionNaming::RenderMap},
    {"subplanner", &subplanner::RenderMap},
    {"suggestedTasks", &suggestedTasks::RenderMap},
    {"suggestedTasksSummary", &suggestedTasksSummary::RenderMap},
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
    {"gpt5Rft", &code2::RenderMap},
};

}  // namespace

// The span covers the static array itself, not a copy, so it stays valid for the life of the
// program and its order is the order of the rows.
std::span<const CatalogueId> Catalogue() { return kCatalogue; }

// The entry's result, text or error, goes back unchanged, and a null vars pointer is handed on as
// it is; each operation in the table must therefore accept null.
base::Result<std::string> Render(std::string_view id, const base::OrderedJson* vars) {
  for (const CatalogueId& c : kCatalogue) {
    // The comparison covers the full length, so "vexil" can't match "vexilPlan", and "Code2"
    // doesn't match "code2". With duplicate ids the earlier row wins. "gpt5Rft" is compared with
    // every row before it and then runs the operation that "code2" has.
    if (c.id == id && c.render != nullptr) return c.render(vars);
  }
  // Reached only after the whole table has been scanned, so no template work has been done for an
  // unknown id.
  return base::Fail("unknown prompt: {}", id);
}

}  // namespace vorlan::prompts
