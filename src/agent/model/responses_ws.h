// The Responses API over a WebSocket that model access keeps open between
// calls: each call sends one "response.create" message and reads one event
// per frame back. Before the first request of a model, tool and instruction
// configuration the route sends a warm-up that generates nothing and chains
// the real request onto the warm-up response's id. The route is off unless
// the responsesWebSocket setting is on (agent/model/model_access.h).
//
// The connection is a websocket::Conn. Its Interrupt, from any task, ends
// the operation in progress at once and leaves the connection broken, which
// is how the idle watchdog and the owner's close reach a read blocked on a
// silent socket; the end of a call's context does the same.
//
// Threads: ResponsesWSRoute's calls run under its call lock, one call per
// route at a time, on the caller's task; the call lock guards the session.
// The connection lock guards only the pointer through which Interrupt, from
// any task (the idle watchdog's thread, the owner's Close), reaches the
// running call without waiting for the call lock. The payload functions are
// pure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/model/process_stream.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/transport/headers.h"
#include "http/transport/url.h"
#include "responses/responses.h"
#include "websocket/websocket.h"

namespace vorlan::agent {

inline constexpr std::string_view kResponsesWSKindCodex = "codex";
inline constexpr std::string_view kResponsesWSKindDefault = "default";

// The open session of a route, at most one, under the route's call lock.
class ResponsesWSSession {
 public:
  std::string kind;  // kResponsesWSKindCodex or kResponsesWSKindDefault
  std::shared_ptr<websocket::Conn> conn;
  std::string warmupConfigHash;
  std::string warmupResponseID;
};

// The WebSocket route of one model access: its session, the calls over it
// and the interrupt of the running call.
class ResponsesWSRoute {
 public:
  // The address and the handshake's headers of a session to dial.
  using DialTarget = std::pair<std::string, http::transport::Headers>;
  // Asked only when a session has to be dialled.
  using Dialer = std::function<base::Result<DialTarget>(const base::Context&)>;

  ResponsesWSRoute() = default;
  ResponsesWSRoute(const ResponsesWSRoute&) = delete;
  ResponsesWSRoute& operator=(const ResponsesWSRoute&) = delete;

  // One request over the session of the route's kind (subscription: the
  // ChatGPT backend's, which is never warmed up), dialled anew when none is
  // open or the open one is of the other kind. Every failure closes the
  // session. lastActivity, when given, is stamped at every frame for the
  // idle watchdog. Errors: the dialer's, "responses websocket dial failed:
  // ...", the warm-up's ("responses websocket warmup ..."), "responses
  // websocket write failed: ...", the reply's (processWebSocketStream), or
  // kNoFinalResponse.
  base::Result<responses::Response> Call(const base::Context& ctx, bool subscription, const Dialer& dial,
                                         const std::map<std::string, base::Json>& providerContext,
                                         const StreamCallback& onEvent,
                                         const std::vector<base::Json>& contextManagement,
                                         const responses::CreateRequest& request,
                                         StreamActivity* lastActivity = nullptr);
  // Ends the read or write in progress on the session's connection, from
  // any task; the call then fails and closes the session.
  void Interrupt();
  // Ends a call in progress at once, then closes the session under the
  // call lock.
  void Close();
  // Whether a session is open; waits for a call in progress.
  bool SessionOpen();

 private:
  base::Result<std::shared_ptr<websocket::Conn>> ensureSessionLocked(const base::Context& ctx, bool subscription,
                                                                     const Dialer& dial);
  base::Result<std::string> ensureWarmupChainingLocked(const base::Context& ctx, bool subscription,
                                                       websocket::Conn& conn, std::string payload,
                                                       const std::map<std::string, base::Json>& providerContext,
                                                       const responses::CreateRequest& request);
  void closeSessionLocked();

  std::mutex callMu_;
  std::shared_ptr<ResponsesWSSession> session_;  // guarded by callMu_
  std::mutex connMu_;
  std::shared_ptr<websocket::Conn> conn_;  // guarded by connMu_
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

// An inference base URL parsed, for an endpoint below it: the caller sets
// the path; query and fragment are dropped. Errors: "inference base URL is
// not configured", "invalid inference base URL %q: ...".
base::Result<http::transport::URL> parseInferenceBaseURL(std::string_view baseURL);

// The session address for an inference base URL: ws for http, wss for
// https (ws and wss kept), path "/v1/responses" on the provider's own hosts
// and "/responses" elsewhere, no query or fragment. Errors: "inference base
// URL is not configured", "invalid inference base URL %q: ...",
// "unsupported inference base URL scheme %q".
base::Result<std::string> responsesWebSocketURL(std::string_view baseURL);

}  // namespace vorlan::agent
