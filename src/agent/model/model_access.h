// Model access: everything between a request a turn has built and the model
// service. ModelAccess holds the three inference clients (the gateway, the
// ChatGPT subscription and Copilot, each with the headers of its route),
// picks one per request and names the model id that goes on the wire
// (routing), marks gateway requests for tracking (request tags), and makes
// the calls: the attempts of one request under the rate-limit backoff, with
// recovery of stateful requests whose tool history the server rejects
// (model_call.h), each attempt over the WebSocket route (responses_ws.h), a
// streamed HTTPS call or a plain one.
//
// What it needs of the conversation it serves it reads through ModelSession
// at the time of each call: the configuration and runtime context, the
// endpoint, the current model and its selection, the inputs of the tags, the
// window and the server's copy of it (for the stateful recovery), and where
// failed calls are reported. The agent implements it over its own fields;
// tests implement it with plain values.
//
// Ownership: the agent holds one ModelAccess over itself as session; the
// session outlives it. The clients are immutable once built and are shared
// with whoever asks for one (plan-file naming, side runs, tools).
//
// Threads: the task that owns the agent's run (New, the turn loop, the
// desktop's runner between runs) builds and rebuilds the clients, changes the
// settings and makes the calls, without a lock, as the turn loop keeps its own
// state; the clients are replaced only between runs (ReloadSubscriptionClients),
// so the providers that hand them to tools read them unlocked. The only locks
// are the WebSocket route's: its call lock lets one call at a time use the one
// session, and its connection lock guards the pointer through which Close, and
// a call's idle watchdog on its own thread, interrupt the running call. Each
// call's first-response timer and idle watchdog run on the context's clock and
// share only atomics and the stream's close with the call (model_call.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events/agent_policies.h"
#include "agent/events/stream_event.h"
#include "agent/model/process_stream.h"
#include "agent/model/responses_client.h"
#include "agent/model/responses_ws.h"
#include "agent/window/window_items.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "context/context.h"
#include "http/transport/headers.h"
#include "http/transport/request_option.h"
#include "http/transport/transport.h"
#include "responses/responses.h"

namespace vorlan::agent {

// What the "Vorlan-Tags" header is made of besides the caller's tags.
struct RequestTagInputs {
  std::string inferenceMode;  // "mode:<it>", when not blank
  std::string submitter;      // "submitter:<it>", when not blank
  std::vector<std::string> tags;
};

// The session model access serves, read at the time of each call.
class ModelSession {
 public:
  virtual ~ModelSession() = default;

  // The user's configuration: the gateway key and the subscription switch
  // (a failed renewal at construction turns it off and saves it). Null
  // without one.
  virtual config::Config* Configuration() const = 0;
  // The runtime context whose session, user, team, origin and project the
  // requests name; may be null.
  virtual context::AppContextPtr AppContext() const = 0;
  // The HTTP client the clients send through (null: the default one); its
  // capture wrapper knows the latest request id.
  virtual std::shared_ptr<http::transport::HTTPClient> HTTPClient() const = 0;
  // The gateway's address, the upstream it forwards to, and the provider
  // context the gateway requests carry as metadata.
  virtual const std::string& BaseURL() const = 0;
  virtual const std::string& UpstreamBaseURL() const = 0;
  virtual const std::map<std::string, base::Json>& ProviderContext() const = 0;
  // The conversation's model and its catalogue selection id.
  virtual const std::string& Model() const = 0;
  virtual const std::string& SelectionID() const = 0;
  // The id the current model is sent under in training mode; "" otherwise.
  virtual std::string TrainingInferenceModel() const = 0;
  virtual RequestTagInputs TagInputs() const = 0;

  // The window, the number of its items the server holds after the
  // previous response, and the drop of that chain (previous response id
  // and synced size) when a stateful request is replayed in full.
  virtual const Window& ConversationWindow() const = 0;
  virtual int64_t ServerSyncedWindowSize() const = 0;
  virtual void ForgetServerConversation() = 0;

  // A call that failed for good (scope names where), and a step of the
  // stateful recovery; client may be null.
  virtual void CaptureCallError(std::string_view scope, const std::optional<base::Error>& err,
                                const std::string& model, int64_t attempt, bool usedPreviousResponseID,
                                const std::shared_ptr<ResponsesClient>& client,
                                const std::map<std::string, std::string>& extraTags,
                                const std::map<std::string, std::optional<base::Json>>& extraExtras) const = 0;
  virtual void CaptureRecovery(std::string_view message, const std::string& model, int64_t attempt,
                               bool usedPreviousResponseID,
                               const std::map<std::string, std::optional<base::Json>>& extraData) const = 0;
};

// How calls wait, try again and give up. New keeps the defaults unless an
// option (the resilient mode, ModelCallTimings) or a test changes them.
struct ModelCallSettings {
  RateLimitConfig rateLimit;
  // The first-response limit as configured, and as the current model gets
  // it (FollowModel); zero switches the guard off.
  base::Duration baseFirstResponseTimeout = std::chrono::seconds(10);
  base::Duration firstResponseTimeout = std::chrono::seconds(10);
  // The idle watchdog's limit and tick for streamed calls.
  base::Duration idleStreamLimit = std::chrono::seconds(180);
  base::Duration idleStreamTick = std::chrono::seconds(30);
  bool disableStreaming = false;
  // The WebSocket route, for selections that allow it.
  bool responsesWebSocket = false;
};

// The three inference routes; a route not signed in (or not built) is null.
struct InferenceClients {
  std::shared_ptr<ResponsesClient> gateway;
  std::shared_ptr<ResponsesClient> chatgpt;
  std::shared_ptr<ResponsesClient> copilot;
};

// "vexil-strider" or "vorlan-vexil-strider", trimmed and in any case.
bool isVexilStriderModel(std::string_view model);

class ModelAccess {
 public:
  explicit ModelAccess(ModelSession& session) : session_(session) {}
  ModelAccess(const ModelAccess&) = delete;
  ModelAccess& operator=(const ModelAccess&) = delete;

  // ---- settings ----
  ModelCallSettings& Settings() { return settings_; }
  const ModelCallSettings& Settings() const { return settings_; }
  // The first-response limit for the session's current model: at least
  // 720 s for the Vexil Strider models, twice the base for Gemini models,
  // else the base.
  void FollowModel();

  // ---- clients (clients.cc) ----
  // Builds the gateway client (with a key or a subscription sign-in), then
  // the ChatGPT-subscription client (a failed renewal turns the
  // subscription off in the configuration and saves it), then the Copilot
  // client. Answers the error a run reports when it first needs the model:
  // not logged in, or no endpoint (the clients are still built then).
  std::optional<base::Error> BuildClients(const std::string& userAgent);
  // Rebuilds the ChatGPT-subscription and Copilot clients after a sign-in
  // change; the OAuth options' failure is returned and leaves the Copilot
  // client as it was. Nothing without a configuration.
  base::Result<void> ReloadSubscriptionClients();
  const InferenceClients& Clients() const { return clients_; }
  // For a host that brings its own clients (and tests).
  void SetClients(InferenceClients clients) { clients_ = std::move(clients); }
  // Whether client is the ChatGPT subscription's, or either subscription
  // route's (ChatGPT or Copilot); false for null.
  bool IsChatGPTClient(const std::shared_ptr<ResponsesClient>& client) const;
  bool IsDirectClient(const std::shared_ptr<ResponsesClient>& client) const;
  // What error reports call client's route: "codex", "copilot", "vorlan",
  // or "unknown" for null.
  std::string RouteName(const std::shared_ptr<ResponsesClient>& client) const;

  // ---- routing (routing.cc) ----
  // The ChatGPT subscription for a model it serves (the current model only
  // under a ChatGPT selection), else Copilot for a Copilot model with
  // tokens, else the gateway.
  std::shared_ptr<ResponsesClient> ClientForModel(const std::string& model) const;
  // The model id sent on the wire for a request of this model.
  std::string RequestModelID(const std::string& model) const;
  // The server keeps the conversation (previous response ids, server-side
  // compaction) only for maker-managed selections of a session that allows
  // API sessions.
  bool ServerConversationAllowed(const std::string& selectionID) const;

  // ---- request tags (request_tags.cc) ----
  // The "Vorlan-Tags" header (mode, submitter, the session's tags, then
  // extraTags; trimmed, blanks dropped) and the session, origin and project
  // headers.
  http::transport::RequestOptions TagOptions(const std::vector<std::string>& extraTags) const;
  // Sets store (false unless set), the user and the priority tier on
  // request, and answers the tag options, none for a subscription route.
  http::transport::RequestOptions ApplyRequestTracking(const std::string& model, responses::CreateRequest& request,
                                                       const std::string& featureTag,
                                                       const std::vector<std::string>& extraTags) const;
  bool UsesPriorityServiceTier(const std::string& model) const;
  // The gateway's upstream and the context's session, sub-agent, team,
  // origin and project headers, blanks left out.
  void ApplyInferenceMetadataHeaders(http::transport::Headers* headers) const;
  // The configuration's gateway key, trimmed; "" without one.
  std::string InferenceAPIKey() const;

  // ---- calls (model_call.cc) ----
  // The attempts of one logical request (model_call.h). onEvent may be
  // empty.
  base::Result<responses::Response> Call(const base::Context& ctx, const std::string& model,
                                         const http::transport::RequestOptions& opts, const StreamCallback& onEvent,
                                         const responses::CreateRequest& request, bool usedPreviousResponseID,
                                         const std::vector<base::Json>& contextManagement);
  // One attempt through client, with its first-response tries.
  base::Result<responses::Response> Attempt(const base::Context& ctx, const std::shared_ptr<ResponsesClient>& client,
                                            const http::transport::RequestOptions& opts,
                                            const StreamCallback& onEvent, const responses::CreateRequest& request,
                                            const std::vector<base::Json>& contextManagement);

  // ---- the WebSocket route (responses_ws.cc) ----
  // Switched on, and the selection allows it: a ChatGPT selection for the
  // subscription's client, one that keeps the conversation on the server
  // for the others.
  bool UsesWebSocket(const std::shared_ptr<ResponsesClient>& client) const;
  // One request over the route's session for client.
  base::Result<responses::Response> CallOverWebSocket(const base::Context& ctx,
                                                      const std::shared_ptr<ResponsesClient>& client,
                                                      const StreamCallback& onEvent,
                                                      const std::vector<base::Json>& contextManagement,
                                                      const responses::CreateRequest& request,
                                                      StreamActivity* lastActivity = nullptr);
  // The address and handshake headers of a session for client: the
  // subscription's renewed tokens and account on the ChatGPT backend, else
  // the gateway key on the base URL's route. Errors: the OAuth options',
  // the address's, "inference API key is required for websocket responses
  // mode".
  base::Result<ResponsesWSRoute::DialTarget> WebSocketDialTarget(const base::Context& ctx,
                                                                 const std::shared_ptr<ResponsesClient>& client) const;
  bool WebSocketSessionOpen() { return ws_.SessionOpen(); }
  // Ends a WebSocket call in progress and closes the session.
  void Close() { ws_.Close(); }

 private:
  bool usesCurrentModelSelection(const std::string& model) const;
  bool shouldUseCodexDirectForModel(const std::string& model) const;
  std::string providerRequestModelID(const std::string& model) const;
  // Steps 2 and 3 of the client set-up; null when the route is unavailable.
  base::Result<std::shared_ptr<ResponsesClient>> buildCodexClient(const std::string& userAgent) const;
  base::Result<std::shared_ptr<ResponsesClient>> buildCopilotClient(const std::string& userAgent) const;

  ModelSession& session_;
  ModelCallSettings settings_;
  InferenceClients clients_;
  // The User-Agent text the clients were built with, for the reload.
  std::string userAgent_;
  ResponsesWSRoute ws_;
};

}  // namespace vorlan::agent
