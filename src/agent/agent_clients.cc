// The three inference clients New builds after its options: the gateway
// client, the ChatGPT-subscription client and the Copilot client, each with
// the headers of its route.
#include <chrono>

#include "agent/agent.h"
#include "agent/model/responses_client.h"
#include "agent/model/responses_ws.h"
#include "base/gostr.h"
#include "buildsettings/buildsettings.h"
#include "config/catalogue.h"
#include "config/config.h"
#include "context/request_tags.h"
#include "copilot/copilot.h"
#include "http/transport/url.h"
#include "llog/llog.h"
#include "openai/openai.h"

namespace vorlan::agent {
namespace {

using http::transport::RequestOptions;
using http::transport::WithHeader;

// Subscription sign-in must not hold up construction for long.
constexpr base::Duration kAuthOptionsTimeout = std::chrono::seconds(5);

// Trims first and adds nothing for a blank value, so " sess-1 " is sent as "sess-1" and "  "
// leaves the header out instead of sending it empty.
void addIfNotBlank(RequestOptions& opts, const char* header, std::string_view value) {
  std::string v = base::TrimSpace(value);
  if (!v.empty()) opts.push_back(WithHeader(header, std::move(v)));
}

// Shared by the two subscription routes. A null httpClient adds no option, which leaves the
// transport's own default in place.
void addUserAgentAndClient(RequestOptions& opts, const std::string& userAgent,
                           const std::shared_ptr<http::transport::HTTPClient>& httpClient) {
  addIfNotBlank(opts, "User-Agent", userAgent);
  if (httpClient) opts.push_back(http::transport::WithHTTPClient(httpClient));
}

// Go's textproto.CanonicalMIMEHeaderKey for the names set here.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only a hyphen makes the next character upper case, so "vorlan-session-id" becomes
    // "Vorlan-Session-Id" and capitals elsewhere are lowered.
    upper = c == '-';
  }
  return out;
}

}  // namespace

// Reports nothing to its caller: sign-in and endpoint problems land in authError and
// skipInference, subscription failures only in the log. The Copilot step runs whatever the gateway
// step decided.
void Agent::buildInferenceClients(const std::string& userAgent) {
  // Kept because ReloadAuthClients rebuilds the subscription clients later and needs the same
  // value.
  clientUserAgent = userAgent;
  const std::string token = config::InferenceAPIKey(cfg.get());
  const bool oauth = config::ShouldUseOpenAIOAuth(cfg.get());

  // 1. The gateway.
  if (token.empty() && !oauth) {
    // With neither a gateway token nor the subscription, defaultClient and codexClient are not
    // built at all.
    authError = base::Error(
        "you are not logged in. Please run 'vor login' to authenticate, or 'vor login-with-chatgpt' to use your "
        "ChatGPT subscription for OpenAI direct routing");
    skipInference = true;
  } else {
    const std::string base = base::TrimSpace(baseURL);
    // A blank address records the error but does not return: the clients below are still built,
    // the gateway one without a base URL. So authError and defaultClient can both be set.
    if (base.empty()) {
      authError = base::Error("inference endpoint not configured. This is a misconfiguration with the binary itself");
      skipInference = true;
    }
    RequestOptions opts;
    // The token is empty here when the subscription is the only sign-in.
    opts.push_back(http::transport::WithAPIKey(token));
    if (!base.empty()) opts.push_back(http::transport::WithBaseURL(base));
    addIfNotBlank(opts, "x-drovane-upstream-base-url", upstreamBaseURL);
    if (!providerContext.empty()) {
      base::Json context = base::Json::object();
      // Entries are nested one level down: {"trace": "t-1"} reaches the request body as
      // metadata.provider_context.trace.
      for (const auto& [key, value] : providerContext) context[key] = value;
      opts.push_back(http::transport::WithJSONSet("metadata", base::Json{{"provider_context", std::move(context)}}));
    }
    addIfNotBlank(opts, "User-Agent", userAgent);
    if (appContext) {
      const std::string session = base::TrimSpace(appContext->SessionID());
      addIfNotBlank(opts, "X-Session-Id", session);
      addIfNotBlank(opts, "x-session-affinity", session);
      addIfNotBlank(opts, "vorlan-session-id", session);
      // The context helpers take the list by value and return it, so the result must be assigned
      // back or every option gathered so far is lost.
      opts = context::WithVorlanSubagentHeader(std::move(opts), appContext->SubagentID());
      addIfNotBlank(opts, "X-User-Id", appContext->UserID());
      addIfNotBlank(opts, "Vorlan-Team-Id", appContext->TeamID());
      opts = context::WithVorlanOriginHeader(std::move(opts), appContext->Origin());
      opts = context::WithVorlanProjectHeader(std::move(opts), appContext->ProjectID());
    }
    if (httpClient) opts.push_back(http::transport::WithHTTPClient(httpClient));
    defaultClient = std::make_shared<ResponsesClient>(std::move(opts));

    // 2. The ChatGPT subscription.
    if (oauth) {
      auto codex = buildCodexClient(userAgent);
      // A failed subscription does not fail construction. It is switched off, and the gateway
      // client built above stays in use.
      if (codex) {
        codexClient = *codex;
      } else {
        llog::Infof("Warning: OpenAI OAuth is configured but tokens are not available or refresh failed: {}",
                    codex.error().Message());
        llog::Info("Disabling OpenAI OAuth. Run 'vordev login-with-chatgpt' to re-enable.");
        if (cfg && cfg->Properties) {
          // Cleared in memory before saving, so a failed save still leaves the flag off in this
          // configuration object.
          cfg->Properties->Config.LoggedInWithOpenAI = false;
          if (auto saved = cfg->Save(); !saved) {
            llog::Infof("Warning: failed to save config after disabling OpenAI OAuth: {}", saved.error().Message());
          }
        }
      }
    }
  }

  // 3. Copilot.
  auto copilotClientOrErr = buildCopilotClient(userAgent);
  // Success may carry a null pointer, meaning no Copilot sign-in; that is stored as it is and
  // nothing is logged.
  if (!copilotClientOrErr) {
    llog::Infof("Warning: Copilot tokens found but client setup failed: {}", copilotClientOrErr.error().Message());
  } else {
    copilotClient = *copilotClientOrErr;
  }
}

// Builds the client from the OAuth route's own options plus the user agent and context headers.
// Upstream address, provider context and user id are not added, so they stay on the gateway route.
base::Result<std::shared_ptr<ResponsesClient>> Agent::buildCodexClient(const std::string& userAgent) const {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAuthOptionsTimeout);
  auto oauth = openai::RequestOptionsForOAuth(ctx);
  // Cancelled before the result is checked, so the timeout is released on the failing path too.
  cancel();
  if (!oauth) return base::Fail(oauth.error());
  RequestOptions opts = std::move(*oauth);
  opts.push_back(http::transport::WithBaseURL(buildsettings::CodexBaseURL()));
  addUserAgentAndClient(opts, userAgent, httpClient);
  if (appContext) {
    addIfNotBlank(opts, "vorlan-session-id", appContext->SessionID());
    opts = context::WithVorlanSubagentHeader(std::move(opts), appContext->SubagentID());
    addIfNotBlank(opts, "Vorlan-Team-Id", appContext->TeamID());
    opts = context::WithVorlanOriginHeader(std::move(opts), appContext->Origin());
    opts = context::WithVorlanProjectHeader(std::move(opts), appContext->ProjectID());
  }
  return std::make_shared<ResponsesClient>(std::move(opts));
}

// Null (and no error) when no Copilot sign-in with an access token exists.
base::Result<std::shared_ptr<ResponsesClient>> Agent::buildCopilotClient(const std::string& userAgent) const {
  auto tokens = copilot::LoadTokens();
  // A failed load, no tokens and a blank access token all count as not signed in. The null checks
  // must come before the dereference.
  if (!tokens || !*tokens || base::TrimSpace((*tokens)->AccessToken).empty()) {
    return std::shared_ptr<ResponsesClient>();
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAuthOptionsTimeout);
  auto options = copilot::RequestOptionsForCopilot(ctx, baseURL);
  cancel();
  // From here on a sign-in exists, so a failure is returned as an error and not as a null client.
  if (!options) return base::Fail(options.error());
  RequestOptions opts = std::move(*options);
  addUserAgentAndClient(opts, userAgent, httpClient);
  if (appContext) {
    addIfNotBlank(opts, "vorlan-session-id", appContext->SessionID());
    opts = context::WithVorlanSubagentHeader(std::move(opts), appContext->SubagentID());
  }
  return std::make_shared<ResponsesClient>(std::move(opts));
}

// Picks up sign-ins made after construction by rebuilding the two subscription clients;
// defaultClient is left alone. With no configuration, or with inference skipped, it succeeds
// without changing anything.
base::Result<void> Agent::ReloadAuthClients() {
  if (!cfg || skipInference) return base::Ok();
  // Dropped before the rebuild, so a failed rebuild or a disabled subscription leaves no client
  // with old credentials here.
  codexClient.reset();
  if (config::ShouldUseOpenAIOAuth(cfg.get())) {
    auto codex = buildCodexClient(clientUserAgent);
    // Returns before copilotClient is reset, so an OAuth failure keeps the existing Copilot
    // client.
    if (!codex) return base::Fail(codex.error());
    codexClient = *codex;
  }
  copilotClient.reset();
  // A Copilot failure is not returned: the client stays null and the reload still succeeds.
  if (auto rebuilt = buildCopilotClient(clientUserAgent)) copilotClient = *rebuilt;
  return base::Ok();
}

// ---- the WebSocket route's address, credentials and headers ----

bool Agent::shouldUseResponsesWebSocket(const std::shared_ptr<ResponsesClient>& client) const {
  if (!client || !cfg || !responsesWebSocket) return false;
  // The route is recognised by pointer identity with codexClient, and each route has its own test
  // on the selected model.
  if (client == codexClient) return config::IsChatGPTSelectionID(modelSelectionID);
  return canUseServerConversationStateForSelectionID(modelSelectionID);
}

base::Result<responses::Response> Agent::runResponsesCallOverWebSocket(
    const base::Context& ctx, const std::shared_ptr<ResponsesClient>& client, const StreamCallback& onEvent,
    const std::vector<base::Json>& contextManagement, const responses::CreateRequest& request,
    StreamActivity* lastActivity) {
  // Holds this and client by reference, so it is valid only while this call's arguments are alive.
  auto dial = [this, &client](const base::Context& c) { return responsesWebSocketConnectionInfo(c, client); };
  // The null check keeps a null client from matching an unset codexClient, which would pick the
  // subscription route by mistake.
  return responsesWS.Call(ctx, client && client == codexClient, dial, providerContext, onEvent, contextManagement,
                          request, lastActivity);
}

// Returns the address and headers for one connection. The subscription route asks for its OAuth
// options on each call, so a new dial does not reuse the credentials stored in codexClient.
base::Result<std::pair<std::string, http::transport::Headers>> Agent::responsesWebSocketConnectionInfo(
    const base::Context& ctx, const std::shared_ptr<ResponsesClient>& client) {
  http::transport::Headers headers;
  if (client && client == codexClient) {
    // The route's own options: renewed and saved tokens, the account id
    // from the claims, and the route's fixed headers.
    auto opts = openai::RequestOptionsForOAuth(ctx);
    if (!opts) return base::Fail(opts.error());
    http::transport::RequestConfig route;
    // The options are applied to a scratch configuration just to read back the headers they set.
    http::transport::ApplyRequestOptions(route, *opts);
    for (const auto& [name, value] : route.headers.All()) {
      std::string v = base::TrimSpace(value);
      if (http::transport::EqualFold(name, "Authorization")) {
        // Yields exactly one prefix: "Bearer  abc" loses seven characters and is trimmed to "abc",
        // while a bare "abc" is kept whole; both become "Bearer abc".
        std::string token = base::TrimSpace(std::string_view(v).substr(v.starts_with("Bearer ") ? 7 : 0));
        v = "Bearer " + token;
      }
      if (!v.empty()) headers.Set(name, std::move(v));
    }
    applyInferenceMetadataHeaders(&headers);
    auto base = http::transport::ParseURL(base::TrimSpace(buildsettings::CodexBaseURL()));
    if (!base) return base::Fail(base.error());
    http::transport::URL u;
    u.scheme = base->scheme == "http" || base->scheme == "ws" ? "ws" : "wss";
    u.host = base->host;
    u.path = "/backend-api/codex/v1/responses";
    return std::pair{u.String(), std::move(headers)};
  }
  auto url = responsesWebSocketURL();
  if (!url) return base::Fail(url.error());
  std::string key = base::TrimSpace(inferenceAPIKey());
  // Checked here so that a missing key fails before dialling, not as an empty bearer.
  if (key.empty()) return base::Fail("inference API key is required for websocket responses mode");
  headers.Set("Authorization", "Bearer " + key);
  applyInferenceMetadataHeaders(&headers);
  return std::pair{*url, std::move(headers)};
}

void Agent::applyInferenceMetadataHeaders(http::transport::Headers* headers) const {
  if (headers == nullptr) return;
  // Blank values are skipped, as on the HTTP routes, and names are put in canonical form.
  auto set = [headers](std::string_view name, std::string_view value) {
    std::string v = base::TrimSpace(value);
    if (!v.empty()) headers->Set(CanonicalHeaderKey(name), std::move(v));
  };
  set("x-drovane-upstream-base-url", upstreamBaseURL);
  // Without a context the upstream address is the one header that can be set.
  if (!appContext) return;
  set("vorlan-session-id", appContext->SessionID());
  set("vorlan-subagent-id", appContext->SubagentID());
  set("Vorlan-Team-Id", appContext->CurrentUser().TeamID);
  set("Vorlan-Origin", context::NormalizeOrigin(appContext->Origin()));
  set("Vorlan-Project-Id", appContext->ProjectID());
}

// The agent:: qualifier selects the free function; without it the name would resolve to this
// member.
base::Result<std::string> Agent::responsesWebSocketURL() const { return agent::responsesWebSocketURL(baseURL); }

// Gives an empty string without a configuration, which the WebSocket route then reports as a
// missing key.
std::string Agent::inferenceAPIKey() const {
  if (!cfg) return "";
  return base::TrimSpace(config::InferenceAPIKey(cfg.get()));
}

}  // namespace vorlan::agent
