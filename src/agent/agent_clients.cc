// The three inference clients New builds after its options: the gateway
// client, the ChatGPT-subscription client and the Copilot client, each with
// the headers of its route.
#include <chrono>

#include "agent/agent.h"
#include "agent/model/responses_client.h"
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

void addIfNotBlank(RequestOptions& opts, const char* header, std::string_view value) {
  std::string v = base::TrimSpace(value);
  if (!v.empty()) opts.push_back(WithHeader(header, std::move(v)));
}

void addUserAgentAndClient(RequestOptions& opts, const std::string& userAgent,
                           const std::shared_ptr<http::transport::HTTPClient>& httpClient) {
  addIfNotBlank(opts, "User-Agent", userAgent);
  if (httpClient) opts.push_back(http::transport::WithHTTPClient(httpClient));
}

}  // namespace

void Agent::buildInferenceClients(const std::string& userAgent) {
  clientUserAgent = userAgent;
  const std::string token = config::InferenceAPIKey(cfg.get());
  const bool oauth = config::ShouldUseOpenAIOAuth(cfg.get());

  // 1. The gateway.
  if (token.empty() && !oauth) {
    authError = base::Error(
        "you are not logged in. Please run 'vor login' to authenticate, or 'vor login-with-chatgpt' to use your "
        "ChatGPT subscription for OpenAI direct routing");
    skipInference = true;
  } else {
    const std::string base = base::TrimSpace(baseURL);
    if (base.empty()) {
      authError = base::Error("inference endpoint not configured. This is a misconfiguration with the binary itself");
      skipInference = true;
    }
    RequestOptions opts;
    opts.push_back(http::transport::WithAPIKey(token));
    if (!base.empty()) opts.push_back(http::transport::WithBaseURL(base));
    addIfNotBlank(opts, "x-drovane-upstream-base-url", upstreamBaseURL);
    if (!providerContext.empty()) {
      base::Json context = base::Json::object();
      for (const auto& [key, value] : providerContext) context[key] = value;
      opts.push_back(http::transport::WithJSONSet("metadata", base::Json{{"provider_context", std::move(context)}}));
    }
    addIfNotBlank(opts, "User-Agent", userAgent);
    if (appContext) {
      const std::string session = base::TrimSpace(appContext->SessionID());
      addIfNotBlank(opts, "X-Session-Id", session);
      addIfNotBlank(opts, "x-session-affinity", session);
      addIfNotBlank(opts, "vorlan-session-id", session);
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
      if (codex) {
        codexClient = *codex;
      } else {
        llog::Infof("Warning: OpenAI OAuth is configured but tokens are not available or refresh failed: {}",
                    codex.error().Message());
        llog::Info("Disabling OpenAI OAuth. Run 'vordev login-with-chatgpt' to re-enable.");
        if (cfg && cfg->Properties) {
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
  if (!copilotClientOrErr) {
    llog::Infof("Warning: Copilot tokens found but client setup failed: {}", copilotClientOrErr.error().Message());
  } else {
    copilotClient = *copilotClientOrErr;
  }
}

base::Result<std::shared_ptr<ResponsesClient>> Agent::buildCodexClient(const std::string& userAgent) const {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAuthOptionsTimeout);
  auto oauth = openai::RequestOptionsForOAuth(ctx);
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
  if (!tokens || !*tokens || base::TrimSpace((*tokens)->AccessToken).empty()) {
    return std::shared_ptr<ResponsesClient>();
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAuthOptionsTimeout);
  auto options = copilot::RequestOptionsForCopilot(ctx, baseURL);
  cancel();
  if (!options) return base::Fail(options.error());
  RequestOptions opts = std::move(*options);
  addUserAgentAndClient(opts, userAgent, httpClient);
  if (appContext) {
    addIfNotBlank(opts, "vorlan-session-id", appContext->SessionID());
    opts = context::WithVorlanSubagentHeader(std::move(opts), appContext->SubagentID());
  }
  return std::make_shared<ResponsesClient>(std::move(opts));
}

base::Result<void> Agent::ReloadAuthClients() {
  if (!cfg || skipInference) return base::Ok();
  codexClient.reset();
  if (config::ShouldUseOpenAIOAuth(cfg.get())) {
    auto codex = buildCodexClient(clientUserAgent);
    if (!codex) return base::Fail(codex.error());
    codexClient = *codex;
  }
  copilotClient.reset();
  if (auto rebuilt = buildCopilotClient(clientUserAgent)) copilotClient = *rebuilt;
  return base::Ok();
}

}  // namespace vorlan::agent
