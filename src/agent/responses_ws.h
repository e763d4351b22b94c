// The Responses API over a WebSocket that the agent keeps open between
// calls: each call sends one "response.create" message and reads one event
// per frame back. Before the first request of a model, tool and instruction
// configuration the route sends a warm-up that generates nothing and chains
// the real request onto the warm-up response's id. The route is off unless
// the agent's responsesWebSocket switch is set.
//
// The connection is a websocket::Conn. Its Interrupt, from any task, ends
// the operation in progress at once and leaves the connection broken, which
// is how the idle watchdog and the agent's close reach a read blocked on a
// silent socket; the end of a call's context does the same.
//
// Threads: the Agent's side (runResponsesCallOverWebSocket and the session
// functions declared in agent.h) runs under responsesWSMu, one call per
// agent at a time; responsesWSConnMu guards only the pointer that lets
// another task interrupt the running call. The payload functions are pure.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/model/process_stream.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/transport/headers.h"
#include "responses/responses.h"
#include "websocket/websocket.h"

namespace vorlan::agent {

inline constexpr std::string_view kResponsesWSKindCodex = "codex";
inline constexpr std::string_view kResponsesWSKindDefault = "default";

// At most one per agent, under responsesWSMu.
class ResponsesWSSession {
 public:
  std::string kind;  // kResponsesWSKindCodex or kResponsesWSKindDefault
  std::shared_ptr<websocket::Conn> conn;
  std::string warmupConfigHash;
  std::string warmupResponseID;
};

// ---- payloads ----

base::Result<std::string> buildResponseCreateWebSocketPayloadWithGenerate(
    std::optional<bool> generate, const std::map<std::string, base::Json>& providerContext,
    const std::vector<base::Json>& contextManagement, const responses::CreateRequest& request);
base::Result<std::string> buildWarmupWebSocketPayload(const std::map<std::string, base::Json>& providerContext,
                                                      const responses::CreateRequest& request);
base::Result<std::string> warmupConfigHash(const responses::CreateRequest& request);
base::Result<std::string> injectPreviousResponseID(std::string_view payload, std::string_view id);

// ---- reading ----

// Reads one reply: processStream's handling of every event, plus the error
// check of each frame, the custom tool-call events, and an end at the first
// "response.completed" (or "response.incomplete"). Undecodable frames are
// skipped. lastActivity, when given, is stamped at every frame.
StreamResult processWebSocketStream(const base::Context& ctx, websocket::Conn& conn, const StreamCallback& callback,
                                    StreamActivity* lastActivity = nullptr);
std::string nonEmptyWebSocketErrorMessage(std::string_view message, std::string_view raw);

// The provider's public API host or its Azure-hosted suffix appears in url.
bool isOpenAIInferenceBaseURL(std::string_view url);
// Host names isOpenAIInferenceBaseURL looks for.
inline constexpr std::string_view kOpenAIPublicAPIHost = "api.openai.com";
inline constexpr std::string_view kOpenAIAzureHostSuffix = ".openai.azure.com";

}  // namespace vorlan::agent
