// Error reports and breadcrumbs for failed or recovering model calls,
// through the error tracker (telemetry/sentry), which sends nothing.
//
// The Agent's side (captureStreamingError, captureStreamingRecoveryBreadcrumb,
// captureRequestToolSequenceBreadcrumb) is declared in agent/agent.h; it
// runs on the model call's task (model access reaches it through the
// agent's ModelSession) and reads the agent's fields without locks,
// like the turn loop. The functions here are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_items.h"
#include "base/error.h"

namespace vorlan::agent {

std::string classifyStreamingError(const std::optional<base::Error>& err);
std::vector<std::string> streamingErrorFingerprint(std::string_view scope, std::string_view kind,
                                                   std::string_view model, bool usedPreviousResponseID,
                                                   bool streaming);
std::vector<std::string> summarizeWindowTailForTelemetry(const Window& window, int n);

struct toolSequenceTelemetry {
  int64_t fullToolCallCount = 0;
  int64_t fullToolOutputCount = 0;
  int64_t fullOrphanToolOutputCount = 0;
  int64_t fullPendingToolCallCount = 0;
  int64_t tailToolCallCount = 0;
  int64_t tailToolOutputCount = 0;
  int64_t tailOrphanToolOutputCount = 0;
  int64_t tailPendingToolCallCount = 0;
  bool tailDependsOnServerToolState = false;
  int64_t tailPrefixDependencyCount = 0;
  std::vector<std::string> tailPrefixDependencyIDs;
  std::vector<std::string> fullOrphanToolOutputIDs;
  std::vector<std::string> tailOrphanToolOutputIDs;
  std::vector<std::string> fullPendingToolCallIDs;
  std::vector<std::string> tailPendingToolCallIDs;
};

toolSequenceTelemetry analyzeToolSequenceTelemetry(const Window& window, int64_t syncedWindowSize);
// Ids trimmed, cut to 18 bytes, sorted, the first 6.
std::vector<std::string> diffKeys(const std::set<std::string>& a, const std::set<std::string>& b);
std::vector<std::string> intersectKeys(const std::set<std::string>& a, const std::set<std::string>& b);

}  // namespace vorlan::agent
