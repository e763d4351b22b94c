// Error reports and breadcrumbs for failed or recovering model calls,
// through the error tracker (telemetry/sentry), which sends nothing.
//
// The free functions here are pure. StreamTelemetry is the agent's side
// (Agent::Telemetry()): the report of a failed call, the breadcrumb of a
// recovery and the one of the tool sequence a request sends, each tagged
// with what the conversation is at. It owns nothing beyond its host, whose
// references are to fields of the agent that holds it. It runs on the model
// call's task (model access reaches it through the agent's ModelSession) or
// the turn loop's, and reads the agent's fields without locks, like the
// turn loop; it takes no lock and starts no thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model_access.h"
#include "agent/tool_sets.h"
#include "agent/window/window_items.h"
#include "base/error.h"
#include "base/json.h"
#include "http/transport/transport.h"

namespace vorlan::agent {

class Conversation;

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

// What the reports read of the agent: the conversation as the turn loop
// leaves it, its stateful chain, the request's ids and tags, the tool lists
// and the HTTP client the last request went by.
struct StreamTelemetryHost {
  // The streaming switch and the client routes' names.
  const ModelAccess& models;
  const int64_t& turns;
  // The window, its stateful chain and the system prompt's id; read when a
  // report is made, never while the agent is being built.
  const Conversation& conversation;
  const std::string& modelSelectionID;
  const std::vector<std::string>& requestTrackingTags;
  const ToolSets& tools;
  const std::optional<std::vector<ToolPtr>>& customTools;
  const std::shared_ptr<http::transport::HTTPClient>& httpClient;
};

class StreamTelemetry {
 public:
  explicit StreamTelemetry(StreamTelemetryHost host) : host_(host) {}
  StreamTelemetry(const StreamTelemetry&) = delete;
  StreamTelemetry& operator=(const StreamTelemetry&) = delete;

  // The error report of a failed call; nothing without an error. client may
  // be null (no client known). Empty extra tags and absent extras are left
  // out.
  void CaptureStreamingError(std::string_view scope, const std::optional<base::Error>& err, const std::string& model,
                             int64_t attempt, bool usedPreviousResponseID,
                             const std::shared_ptr<ResponsesClient>& client,
                             const std::map<std::string, std::string>& extraTags,
                             const std::map<std::string, std::optional<base::Json>>& extraExtras) const;
  void CaptureStreamingRecoveryBreadcrumb(std::string_view message, const std::string& model, int64_t attempt,
                                          bool usedPreviousResponseID,
                                          const std::map<std::string, std::optional<base::Json>>& extraData) const;
  // The tool calls and outputs of window as a request sends it, against the
  // syncedWindowSize items the server already holds.
  void CaptureRequestToolSequenceBreadcrumb(std::string_view message, const std::string& model,
                                            bool usedPreviousResponseID, const std::string& previousResponseID,
                                            int64_t syncedWindowSize, const Window& window) const;

 private:
  const StreamTelemetryHost host_;
};

}  // namespace vorlan::agent
