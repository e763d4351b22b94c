// Resilient mode's model call: model access's Call, then, when the primary
// model's retries have failed, the fallback models in turn (each sent the
// window, compacted first when it would not fit the fallback's context
// window), then an outage wait that retries the primary at a growing
// interval before giving up.
//
// Ownership: each Agent holds one (Agent::Resilience()). The part keeps no
// state of its own: the host hands it references to the switch and the
// policies (the settings' resilientMode and resilienceConfig, read when a
// call fails, so a later switch to swarm mode applies), the model access it
// calls through, the session persistence that compacts and snapshots, the
// window and the tokenizer it is estimated with, and the chain fields a
// compacted fallback window restarts. The policy record ResilienceConfig is
// in agent_policies.h; the plain helpers are below.
//
// Threads: Call runs on the task that owns the turn loop, which owns the
// fields the host names; the part takes no lock and starts no thread. Its
// events go to the caller's onEvent on that task, like the model call's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events/agent_policies.h"
#include "agent/events/stream_event.h"
#include "agent/model/model_access.h"
#include "agent/persistence.h"
#include "agent/window/window_items.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/transport/request_option.h"
#include "responses/responses.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

// The fallback models tried after model fails, by its trimmed, lower-cased
// id.
std::vector<std::string> fallbackModelsForModel(std::string_view model);

// An error's text for a stream event: "" for none, else at most 200 bytes,
// cut at a code-point boundary and followed by "..." when cut.
std::string truncateErrorForEvent(const std::optional<base::Error>& err);
std::string truncateErrorForEvent(const base::Error& err);

inline constexpr size_t kMaxEventErrorBytes = 200;

// What the resilient call reads and changes of its session.
struct ResilientCallsHost {
  const bool& resilientMode;
  const ResilienceConfig& config;
  ModelAccess& models;
  SessionPersistence& persistence;
  Window& window;
  const std::shared_ptr<tokenizer::Tokenizer>& tokenizer;
  // Restarted when a fallback model answers over a compacted window.
  std::string& previousResponseID;
  int64_t& serverSyncedWindowSize;
  int64_t& turns;
};

class ResilientCalls {
 public:
  explicit ResilientCalls(ResilientCallsHost host) : host_(host) {}
  ResilientCalls(const ResilientCalls&) = delete;
  ResilientCalls& operator=(const ResilientCalls&) = delete;

  // Model access's Call; out of resilient mode, or once ctx has ended, its
  // outcome as it is. Otherwise the fallback models, then the outage wait
  // on model; the error of exhaustion wraps the primary model's. Events
  // ("model_fallback", "outage_waiting", "outage_recovered") go to onEvent
  // with the calls' own.
  base::Result<responses::Response> Call(const base::Context& ctx, const std::string& model,
                                         const http::transport::RequestOptions& opts,
                                         const std::function<void(const StreamEvent&)>& onEvent,
                                         const responses::CreateRequest& request, bool usedPreviousResponseID,
                                         const std::vector<base::Json>& contextManagement);

 private:
  // The window a fallback model of contextWindow tokens is sent, compacted
  // when estimated (the window's estimate) is past 90 % of it; nullopt when
  // it had to be compacted and was not. compacted tells whether the window
  // returned differs from the session's.
  std::optional<Window> fallbackCandidateWindow(const base::Context& ctx, const std::string& fallbackModel,
                                                int64_t estimated, int64_t contextWindow, bool* compacted);

  ResilientCallsHost host_;
};

}  // namespace vorlan::agent
