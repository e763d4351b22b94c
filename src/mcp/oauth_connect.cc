// The tool set's side of OAuth: its hooks backed by the token store, and
// ConnectWithBrowserAuth, which signs a server in and connects it in place.
#include <chrono>

#include <fmt/format.h>

#include "base/gostr.h"
#include "mcp/client_tool.h"
#include "mcp/mcplog.h"
#include "mcp/oauth_internal.h"

namespace vorlan::mcp {
namespace {

// Backs the tool set's OAuth hooks with stored tokens and carries a server from browser sign-in to
// a live entry. The hooks load, refresh and delete tokens through free functions, while SignIn
// runs a flow without connecting anything. ConnectWithBrowserAuth runs a flow too, waits for its
// single result, then calls connectAfterOAuth until a session opens or the error is not worth a
// retry. Only then does it swap the new entry into servers_ under mu_, so a failed sign-in leaves
// the previous entry in place.
constexpr auto kConnectAfterOAuthLimit = std::chrono::minutes(5);
// The waits between four attempts are 2, 4 and 6 seconds, 12 in all, well inside the limit above.
constexpr int kConnectAfterOAuthAttempts = 4;

class StoredOAuthHooks final : public OAuthHooks {
 public:
  // A failed load, an absent record and an empty token all answer no. Expiry is not looked at.
  bool HasStoredAccessToken(const std::string& server) override {
    auto t = LoadOAuthTokens(server);
    return t && *t && !(*t)->AccessToken.empty();
  }
  void DeleteStoredTokens(const std::string& server) override { (void)DeleteOAuthTokens(server); }
  bool ServerRequiresOAuth(const base::Context& ctx, const std::string& url) override {
    // The mcp:: prefix selects the free function; the bare name would find this method and
    // recurse. OAuthStatus below needs it for the same reason.
    return mcp::ServerRequiresOAuth(ctx, url);
  }
  // True only when a refresh was made and succeeded. False covers a disabled server, a token not
  // yet near expiry, a missing refresh token and a failed refresh alike, so it does not by itself
  // mean an error.
  bool MaybeRefresh(const base::Context& ctx, const std::string& server,
                    const config::MCPServerConfig& cfg) override {
    if (cfg.Disabled) return false;
    auto t = LoadOAuthTokens(server);
    if (!t || !*t || !(*t)->ExpiredOrNear() || (*t)->RefreshToken.empty()) return false;
    return refreshSharedOAuthTokens(ctx, server, **t, cfg).has_value();
  }
  std::string OAuthStatus(const std::string& server, const config::MCPServerConfig& cfg) override {
    return mcp::OAuthStatus(server, cfg);
  }
  std::shared_ptr<ht::Transport> BearerLayer(std::shared_ptr<ht::Transport> next, const std::string& server,
                                             const config::MCPServerConfig& cfg) override {
    return oauthBearerLayer(std::move(next), server, cfg);
  }
  base::Result<void> RefreshExpired(const base::Context& ctx, const config::MCPServerMap& servers) override {
    return RefreshExpiredOAuthTokens(ctx, servers);
  }
  base::Result<void> SignIn(const base::Context& ctx, const std::string& server, const config::MCPServerConfig& cfg,
                            const std::optional<OAuthChallenge>& challenge,
                            const std::function<base::Result<void>(const std::string&)>& open) override {
    auto flow = StartOAuthFlow(ctx, server, cfg, challenge);
    if (!flow) return base::Fail(flow.error());
    // Stops the flow on every return below, including the one taken when the browser cannot be
    // opened.
    struct Stopper {
      std::function<void()> stop;
      ~Stopper() { stop(); }
    } stopper{flow->Stop};
    if (auto opened = open(flow->AuthorizationURL); !opened) {
      return base::Fail(base::Error::Wrapped(
          fmt::format("could not open browser: {} (URL: {})", opened.error().Message(), flow->AuthorizationURL),
          opened.error()));
    }
    // The wait itself does not watch ctx: the flow was started with ctx and reports its end
    // through this channel.
    auto result = flow->Results->Receive(base::Context::Background());
    if (!result) return base::Fail("oauth flow ended unexpectedly");
    if (result->Error) return base::Fail(*result->Error);
    return base::Ok();
  }
};

// Goes by the message text, lowercased first, so "401 Unauthorized" matches.
// ConnectWithBrowserAuth retries only errors that pass here.
bool isAuthRefusal(const base::Error& err) {
  std::string lower = base::ToLowerASCII(err.Message());
  for (const char* needle : {"unauthorized", "401", "forbidden", "403"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<OAuthHooks> NewOAuthHooks() { return std::make_shared<StoredOAuthHooks>(); }

// Makes one connection attempt and builds a fresh entry from it. It fails only when there is no
// client or no session; a session whose tools cannot be listed still yields a connected entry,
// with the reason in lastError.
base::Result<std::shared_ptr<ClientTool::Entry>> ClientTool::connectAfterOAuth(const base::Context& ctx,
                                                                             const std::string& name,
                                                                             const config::MCPServerConfig& cfg,
                                                                             const std::string& endpoint) {
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->cfg = cfg;
  auto capture = std::make_shared<HandshakeCapture>();
  auto oauth = opts_.oauth;
  // Captures copies, so the wrapper does not depend on this call's arguments or on the ClientTool
  // staying alive.
  BearerWrapper bearer = [oauth, name, cfg](std::shared_ptr<ht::Transport> next) {
    return oauth->BearerLayer(std::move(next), name, cfg);
  };
  auto client = BuildMCPHTTPClient(name, capture, true, cfg, bearer, opts_.httpBase);
  if (!client) return base::Fail("server is disabled");
  auto session =
      client::Session::Connect(ctx, client::NewStreamableConnection(endpoint, client->transport), sessionOptions(entry));
  if (!session) {
    capture->flush(name, "connect", session.error());
    return base::Fail(session.error());
  }
  entry->session = std::shared_ptr<client::Session>(std::move(*session));
  entry->connected = true;
  entry->startedAt = std::chrono::system_clock::now();
  if (auto r = populateToolsFor(*entry, entry->session); !r) {
    entry->lastError = r.error().Message();
    capture->flush(name, "list tools", r.error());
    mcpLog("server {}: list tools failed after OAuth: {}", base::GoQuote(name), r.error().Message());
  } else {
    capture->disable();
    mcpLog("server {}: discovered {} tools after OAuth", base::GoQuote(name), entry->tools.size());
  }
  return entry;
}

base::Result<void> ClientTool::ConnectWithBrowserAuth(const base::Context& ctx, const std::string& name,
                                                      const config::MCPServerConfig& cfg,
                                                      const std::function<void(const std::string&)>& onURL) {
  if (base::TrimSpace(cfg.URL).empty()) return base::Fail("server {} has no URL", base::GoQuote(name));
  const std::string endpoint = normalizeRootHTTPEndpoint(cfg.URL);

  auto [flowCtx, cancelFlow] = base::WithCancel(ctx);
  auto flow = StartOAuthFlow(flowCtx, name, cfg);
  if (!flow) {
    // Ending does not exist yet, so the context is cancelled by hand.
    cancelFlow();
    return base::Fail(flow.error());
  }
  struct Ending {
    base::CancelFunc cancel;
    std::function<void()> stop;
    ~Ending() {
      cancel();
      stop();
    }
  } ending{cancelFlow, flow->Stop};

  if (onURL) onURL(flow->AuthorizationURL);
  // The flow always sends its one result, at the latest when flowCtx ends.
  auto result = flow->Results->Receive(base::Context::Background());
  if (!result) return base::Fail("oauth flow ended unexpectedly");
  if (result->Error) return base::Fail(*result->Error);

  // Derived from ctx once the sign-in is over, so the time spent in the browser does not count
  // against the five minutes.
  auto [connCtx, cancelConn] = base::WithTimeout(ctx, kConnectAfterOAuthLimit);
  std::optional<base::Error> last;
  std::shared_ptr<Entry> entry;
  for (int attempt = 1; attempt <= kConnectAfterOAuthAttempts; ++attempt) {
    if (attempt > 1) {
      auto delay = std::chrono::seconds(2 * (attempt - 1));
      mcpLog("server {}: post-OAuth connect attempt {} failed, retrying in {}", base::GoQuote(name), attempt - 1,
             base::FormatDuration(delay));
      if (auto slept = base::SleepFor(connCtx, delay); !slept) {
        // The limit or the caller's cancellation cut the wait short; that error replaces the
        // refusal as the reported cause.
        last = slept.error();
        break;
      }
    }
    auto connected = connectAfterOAuth(connCtx, name, cfg, endpoint);
    if (connected) {
      entry = *connected;
      break;
    }
    last = connected.error();
    // Other failures are reported at once instead of being retried.
    if (!isAuthRefusal(*last)) break;
  }
  cancelConn();
  if (!entry) {
    base::Error cause = last ? *last : base::Error("no connection attempt was made");
    return base::Fail(base::Error::Wrapped(fmt::format("connect failed after OAuth: {}", cause.Message()), cause));
  }
  std::shared_ptr<Entry> old;
  {
    // Map and definitions change under one lock, so no reader holding mu_ sees one without the
    // other.
    std::unique_lock lock(mu_);
    auto it = servers_.find(name);
    if (it != servers_.end()) old = it->second;
    servers_[name] = entry;
    rebuildDefinitionsLocked();
  }
  // Closed after the lock: closing joins handlers that take it.
  if (old) closeEntries({old});
  return base::Ok();
}

}  // namespace vorlan::mcp
