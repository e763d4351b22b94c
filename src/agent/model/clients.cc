// The three inference clients New builds after its options: the gateway
// client, the ChatGPT-subscription client and the Copilot client, each with
// the headers of its route; and the headers and key the other routes to the
// gateway (the WebSocket session, the compact endpoint, the external agent's
// transform) carry.
#include <cctype>
#include <chrono>

#include "agent/model/model_access.h"
#include "base/gostr.h"
#include "buildsettings/buildsettings.h"
#include "config/config.h"
#include "context/request_tags.h"
#include "copilot/copilot.h"
#include "llog/llog.h"
#include "openai/openai.h"

namespace vorlan::agent {
namespace {

using http::transport::RequestOptions;
using http::transport::WithHeader;

// Subscription sign-in must not hold up construction for long.
constexpr base::Duration kAuthOptionsTimeout = std::chrono::seconds(5);

// Trims the value first and adds the header only when something is left, so an ID that is not set
// never goes out as an empty header. " sess-1 " is sent as "sess-1"; "  " adds nothing.
void addIfNotBlank(RequestOptions& opts, const char* header, std::string_view value) {
  std::string v = base::TrimSpace(value);
  if (!v.empty()) opts.push_back(WithHeader(header, std::move(v)));
}

// Shared by the two subscription clients. A null httpClient adds no option at all.
void addUserAgentAndClient(RequestOptions& opts, const std::string& userAgent,
                           const std::shared_ptr<http::transport::HTTPClient>& httpClient) {
  addIfNotBlank(opts, "User-Agent", userAgent);
  if (httpClient) opts.push_back(http::transport::WithHTTPClient(httpClient));
}

// Go's textproto.CanonicalMIMEHeaderKey for the names set here.
std::string CanonicalHeaderKey(std::string_view name) {
  // "vorlan-team-id" becomes "Vorlan-Team-Id": upper starts out true for the first letter and is
  // set again after each '-'. The casts to unsigned char are needed because toupper and tolower
  // are undefined for a negative char.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

}  // namespace

// Fills clients_ and returns the sign-in or endpoint error, if there is one. The error is carried
// to the end instead of returned at once, so Copilot is tried whatever became of the gateway. The
// user agent is kept because ReloadSubscriptionClients builds with it again later.
std::optional<base::Error> ModelAccess::BuildClients(const std::string& userAgent) {
  userAgent_ = userAgent;
  config::Config* cfg = session_.Configuration();
  const std::string token = config::InferenceAPIKey(cfg);
  const bool oauth = config::ShouldUseOpenAIOAuth(cfg);
  const context::AppContextPtr appContext = session_.AppContext();
  const std::shared_ptr<http::transport::HTTPClient> httpClient = session_.HTTPClient();
  std::optional<base::Error> authError;

  // 1. The gateway.
  if (token.empty() && !oauth) {
    // With neither a token nor the subscription, the gateway and ChatGPT clients are not built
    // here; control goes on to Copilot.
    authError = base::Error(
        "you are not logged in. Please run 'vor login' to authenticate, or 'vor login-with-chatgpt' to use your "
        "ChatGPT subscription for OpenAI direct routing");
  } else {
    const std::string base = base::TrimSpace(session_.BaseURL());
    // A blank address sets the error but does not stop the build: the gateway client is still
    // made, just without a base URL option.
    if (base.empty()) {
      authError = base::Error("inference endpoint not configured. This is a misconfiguration with the binary itself");
    }
    RequestOptions opts;
    // The token can be empty here, when the subscription is the only sign-in.
    opts.push_back(http::transport::WithAPIKey(token));
    if (!base.empty()) opts.push_back(http::transport::WithBaseURL(base));
    addIfNotBlank(opts, "x-drovane-upstream-base-url", session_.UpstreamBaseURL());
    // Goes into the request body, not the headers: {"trace": "t-1"} is sent as "metadata":
    // {"provider_context": {"trace": "t-1"}}. An empty map leaves "metadata" out.
    if (const auto& providerContext = session_.ProviderContext(); !providerContext.empty()) {
      base::Json context = base::Json::object();
      for (const auto& [key, value] : providerContext) context[key] = value;
      opts.push_back(http::transport::WithJSONSet("metadata", base::Json{{"provider_context", std::move(context)}}));
    }
    addIfNotBlank(opts, "User-Agent", userAgent);
    if (appContext) {
      // One session ID goes out under three header names on this route.
      const std::string session = base::TrimSpace(appContext->SessionID());
      addIfNotBlank(opts, "X-Session-Id", session);
      addIfNotBlank(opts, "x-session-affinity", session);
      addIfNotBlank(opts, "vorlan-session-id", session);
      // The context helpers take the options by move and hand them back, so the result must be
      // assigned or the options gathered so far are lost.
      opts = context::WithVorlanSubagentHeader(std::move(opts), appContext->SubagentID());
      addIfNotBlank(opts, "X-User-Id", appContext->UserID());
      addIfNotBlank(opts, "Vorlan-Team-Id", appContext->TeamID());
      opts = context::WithVorlanOriginHeader(std::move(opts), appContext->Origin());
      opts = context::WithVorlanProjectHeader(std::move(opts), appContext->ProjectID());
    }
    if (httpClient) opts.push_back(http::transport::WithHTTPClient(httpClient));
    clients_.gateway = std::make_shared<ResponsesClient>(std::move(opts));

    // 2. The ChatGPT subscription.
    if (oauth) {
      // A failure here is logged and does not set authError; the gateway client above is already
      // in place to take over.
      auto codex = buildCodexClient(userAgent);
      if (codex) {
        clients_.chatgpt = *codex;
      } else {
        llog::Infof("Warning: OpenAI OAuth is configured but tokens are not available or refresh failed: {}",
                    codex.error().Message());
        llog::Info("Disabling OpenAI OAuth. Run 'vordev login-with-chatgpt' to re-enable.");
        if (cfg && cfg->Properties) {
          // Cleared in the session's own configuration object before it is saved. If the save
          // fails, that is only logged and the subscription stays off in memory.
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
  // No Copilot sign-in is not an error: the result then holds a null pointer, which is stored as
  // it is and nothing is logged.
  if (!copilotClientOrErr) {
    llog::Infof("Warning: Copilot tokens found but client setup failed: {}", copilotClientOrErr.error().Message());
  } else {
    clients_.copilot = *copilotClientOrErr;
  }
  // An error does not mean that no client exists. A blank base address gives one beside a gateway
  // client, and a missing login gives one beside a possible Copilot client.
  return authError;
}

// Only builds and returns; clients_ is left to the callers. They treat a failure differently:
// BuildClients turns the subscription off, while ReloadSubscriptionClients passes the error on.
base::Result<std::shared_ptr<ResponsesClient>> ModelAccess::buildCodexClient(const std::string& userAgent) const {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAuthOptionsTimeout);
  auto oauth = openai::RequestOptionsForOAuth(ctx);
  // The context serves this one call, so it is cancelled before the result is looked at, on
  // success and failure alike.
  cancel();
  if (!oauth) return base::Fail(oauth.error());
  RequestOptions opts = std::move(*oauth);
  opts.push_back(http::transport::WithBaseURL(buildsettings::CodexBaseURL()));
  addUserAgentAndClient(opts, userAgent, session_.HTTPClient());
  // The user ID, X-Session-Id, x-session-affinity, the upstream address and the provider context
  // stay on the gateway route and are not added here.
  if (const context::AppContextPtr appContext = session_.AppContext()) {
    addIfNotBlank(opts, "vorlan-session-id", appContext->SessionID());
    opts = context::WithVorlanSubagentHeader(std::move(opts), appContext->SubagentID());
    addIfNotBlank(opts, "Vorlan-Team-Id", appContext->TeamID());
    opts = context::WithVorlanOriginHeader(std::move(opts), appContext->Origin());
    opts = context::WithVorlanProjectHeader(std::move(opts), appContext->ProjectID());
  }
  return std::make_shared<ResponsesClient>(std::move(opts));
}

// Null (and no error) when no Copilot sign-in with an access token exists.
base::Result<std::shared_ptr<ResponsesClient>> ModelAccess::buildCopilotClient(const std::string& userAgent) const {
  auto tokens = copilot::LoadTokens();
  // A failed load, absent tokens and a blank access token all count as not signed in, so the
  // caller has nothing to warn about.
  if (!tokens || !*tokens || base::TrimSpace((*tokens)->AccessToken).empty()) {
    return std::shared_ptr<ResponsesClient>();
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAuthOptionsTimeout);
  auto options = copilot::RequestOptionsForCopilot(ctx, session_.BaseURL());
  cancel();
  if (!options) return base::Fail(options.error());
  RequestOptions opts = std::move(*options);
  addUserAgentAndClient(opts, userAgent, session_.HTTPClient());
  // Of the context only the session and subagent IDs go to this route; team, origin and project
  // are left out.
  if (const context::AppContextPtr appContext = session_.AppContext()) {
    addIfNotBlank(opts, "vorlan-session-id", appContext->SessionID());
    opts = context::WithVorlanSubagentHeader(std::move(opts), appContext->SubagentID());
  }
  return std::make_shared<ResponsesClient>(std::move(opts));
}

// Rebuilds the two subscription clients from the current sign-ins and leaves the gateway client
// alone. Without a configuration nothing changes.
base::Result<void> ModelAccess::ReloadSubscriptionClients() {
  config::Config* cfg = session_.Configuration();
  if (!cfg) return base::Ok();
  // Dropped before the rebuild, so a failure leaves no client that still carries the earlier
  // sign-in.
  clients_.chatgpt.reset();
  if (config::ShouldUseOpenAIOAuth(cfg)) {
    auto codex = buildCodexClient(userAgent_);
    // Returns before Copilot is reached, so the existing Copilot client stays. The login flag is
    // not cleared here, unlike in BuildClients.
    if (!codex) return base::Fail(codex.error());
    clients_.chatgpt = *codex;
  }
  clients_.copilot.reset();
  // A Copilot error is not reported; the client is then simply null.
  if (auto rebuilt = buildCopilotClient(userAgent_)) clients_.copilot = *rebuilt;
  return base::Ok();
}

// Compares pointers, so a client kept from before a reload no longer matches. The null check keeps
// a null argument from matching an unset client.
bool ModelAccess::IsChatGPTClient(const std::shared_ptr<ResponsesClient>& client) const {
  return client && client == clients_.chatgpt;
}

bool ModelAccess::IsDirectClient(const std::shared_ptr<ResponsesClient>& client) const {
  return client && (client == clients_.chatgpt || client == clients_.copilot);
}

// A non-null client that is neither of the current subscription clients counts as the gateway's.
std::string ModelAccess::RouteName(const std::shared_ptr<ResponsesClient>& client) const {
  if (!client) return "unknown";
  if (clients_.chatgpt && client == clients_.chatgpt) return "codex";
  if (clients_.copilot && client == clients_.copilot) return "copilot";
  return "vorlan";
}

// For requests that do not go through a client built above. Null headers are ignored, and blank
// values are left out as in addIfNotBlank. The upstream address is set before the context check,
// so it is carried even when there is no context.
void ModelAccess::ApplyInferenceMetadataHeaders(http::transport::Headers* headers) const {
  if (headers == nullptr) return;
  auto set = [headers](std::string_view name, std::string_view value) {
    std::string v = base::TrimSpace(value);
    if (!v.empty()) headers->Set(CanonicalHeaderKey(name), std::move(v));
  };
  set("x-drovane-upstream-base-url", session_.UpstreamBaseURL());
  const context::AppContextPtr appContext = session_.AppContext();
  if (!appContext) return;
  set("vorlan-session-id", appContext->SessionID());
  set("vorlan-subagent-id", appContext->SubagentID());
  set("Vorlan-Team-Id", appContext->CurrentUser().TeamID);
  set("Vorlan-Origin", context::NormalizeOrigin(appContext->Origin()));
  set("Vorlan-Project-Id", appContext->ProjectID());
}

// Empty when there is no configuration or the key is blank.
std::string ModelAccess::InferenceAPIKey() const {
  const config::Config* cfg = session_.Configuration();
  if (!cfg) return "";
  return base::TrimSpace(config::InferenceAPIKey(cfg));
}

}  // namespace vorlan::agent
