// Private to src/mcp: the pieces of the OAuth support behind oauth.h, named
// as their callers and tests use them.
//
// Discovery (oauth_discovery.cc) finds a server's protected-resource metadata
// and its authorization server's metadata with unauthenticated GETs and
// HEADs through the plain client (no configured headers, no session, no
// token; redirects followed). Documents that could hand a token to another
// party are refused: a protected resource must name the server itself (or a
// path prefix of it), an authorization server's "issuer" must be the URL it
// was fetched for, and its endpoints must be https unless loopback.
//
// Tokens (oauth_tokens.cc): the token request, the refresh, the bearer layer.
// Sign-in (oauth_flow.cc, oauth_callback.cc): registration, PKCE, the
// authorization URL and the loopback callback listener.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/mcp.h"
#include "http/transport/transport.h"
#include "http/transport/url.h"
#include "mcp/oauth.h"

namespace vorlan::mcp {

namespace ht = http::transport;

// ---- the plain client ----

// Follows redirects (at most 10) for the layers below it, as a browser-like
// client does: 301, 302 and 303 turn into GET (HEAD stays HEAD), 307 and 308
// keep method and body. A hop to another origin drops the request's own
// Authorization and Cookie headers.
class RedirectLayer final : public ht::Transport {
 public:
  explicit RedirectLayer(std::shared_ptr<ht::Transport> next) : next_(std::move(next)) {}
  base::Result<ht::Response> RoundTrip(const ht::Request& request) override;

 private:
  std::shared_ptr<ht::Transport> next_;
};

// The process's plain client: the redirect layer over the default transport.
ht::HTTPClient plainHTTPClient();

// A reference (a Location value) resolved against base.
base::Result<std::string> resolveReference(const std::string& base, const std::string& ref);

// ---- discovery ----

struct ProtectedResourceMeta {
  std::string resource;
  std::vector<std::string> authorizationServers;
  std::vector<std::string> scopesSupported;
};

struct AuthServerMeta {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string registrationEndpoint;
  std::vector<std::string> scopesSupported;
  std::vector<std::string> responseTypesSupported;
  std::vector<std::string> grantTypesSupported;
  std::vector<std::string> codeChallengeMethodsSupported;
  std::vector<std::string> tokenEndpointAuthMethodsSupported;
  bool clientIDMetadataDocumentSupported = false;
};

// A search's outcome: the document when one was found, and the joined error
// of the attempts that failed (none when nothing failed).
template <class T>
struct Discovered {
  std::optional<T> doc;
  std::optional<base::Error> err;
  // Protected resource discovery: the challenge it worked from (the one
  // given, else the first with a scope that a probe got).
  OAuthChallenge challenge;
};

// scheme "://" host (with its port): no path, no trailing "/".
base::Result<std::string> urlOrigin(const std::string& url);
// 127.0.0.0/8, ::1 or localhost.
bool isLoopbackHost(std::string_view hostname);

base::Result<base::Json> fetchJSON(const base::Context& ctx, const std::string& url);
base::Result<ProtectedResourceMeta> decodeProtectedResourceMeta(const base::Json& j);
base::Result<AuthServerMeta> decodeAuthServerMeta(const base::Json& j);

base::Result<std::string> canonicalMCPResource(const std::string& serverURL);

std::pair<std::string, size_t> readAuthToken(std::string_view s, size_t pos);
bool looksLikeAuthParam(std::string_view s, size_t pos);
struct AuthParamValue {
  std::string value;
  size_t next = 0;
  bool ok = false;
};
AuthParamValue readAuthParamValue(std::string_view s, size_t pos);
std::optional<std::string> parseResourceMetadataFromWWWAuthenticate(std::string_view header);
// Every parameter of every challenge, in order, until fn returns true.
void scanAuthParams(std::string_view header,
                    const std::function<bool(std::string_view scheme, std::string_view name, std::string value)>& fn);

// A failure when the document names a resource other than the server.
base::Result<void> checkProtectedResource(const ProtectedResourceMeta& doc, const std::string& serverURL);
// A failure when the issuer or an endpoint is unfit for the issuer URL.
base::Result<void> checkAuthServerMeta(const AuthServerMeta& meta, const std::string& issuerURL);

// Either the URL is https, or its host is loopback.
base::Result<void> checkEndpointTransport(const std::string& what, const std::string& url);

// An unauthenticated request to the server: POST carries an initialize
// message, HEAD and GET nothing.
base::Result<ht::Response> sendAuthProbe(const base::Context& ctx, const std::string& method,
                                         const std::string& serverURL);
// given: the challenge of the real request. Its resource_metadata is tried
// first, and a given challenge replaces the initialize probe; HEAD and GET
// follow either way.
Discovered<ProtectedResourceMeta> discoverProtectedResourceMetaFromHeader(const base::Context& ctx,
                                                                          const std::string& serverURL,
                                                                          const OAuthChallenge* given = nullptr);
Discovered<ProtectedResourceMeta> discoverProtectedResourceMeta(const base::Context& ctx,
                                                                const std::string& serverURL,
                                                                const OAuthChallenge* given = nullptr);
// anyDocument, when given, tells whether some candidate answered with JSON
// (found but refused, say for its issuer) rather than all being absent.
base::Result<AuthServerMeta> discoverAuthServerMeta(const base::Context& ctx, const std::string& issuerURL,
                                                    bool* anyDocument = nullptr);

// ---- tokens ----

inline constexpr const char* kAuthSecretBasic = "client_secret_basic";
inline constexpr const char* kAuthSecretPost = "client_secret_post";
inline constexpr const char* kAuthNone = "none";

// How the client authenticates at the token endpoint: the method its
// registration answer named; else, with a secret, client_secret_basic unless
// the server's metadata lists only client_secret_post; without one, none.
std::string chooseTokenEndpointAuthMethod(const std::string& registered, const std::vector<std::string>& supported,
                                          const std::string& clientSecret);

// authMethod: client_secret_post puts client_id and client_secret in the
// form, none sends no secret, anything else sends the secret (when there is
// one) by HTTP Basic.
base::Result<OAuthTokens> doTokenRequest(const base::Context& ctx, const std::string& tokenURL,
                                         const std::string& clientID, const std::string& clientSecret,
                                         const ht::Values& form, const std::string& authMethod = "");
base::Result<std::string> discoverTokenEndpointForRefresh(const base::Context& ctx, const std::string& serverURL);
bool shouldDeleteOAuthTokensOnRefreshError(const std::optional<base::Error>& err);
bool probeEndpointRequiresAuth(const base::Context& ctx, const std::string& url);

// The one refresh every caller goes through, under the server's
// single-flight key: it first re-reads the token file and takes a fresher
// record from it (without a token request when that one is still good), and
// after a deleting rejection removes the file only while it still holds the
// rejected refresh token.
base::Result<OAuthTokens> refreshSharedOAuthTokens(const base::Context& ctx, const std::string& name,
                                                   const OAuthTokens& current, const config::MCPServerConfig& cfg);

// The bearer layer: adds the server's token to requests for the configured
// server's origin, refreshing it first when it is due.
class OAuthRoundTripper final : public ht::Transport {
 public:
  OAuthRoundTripper(std::shared_ptr<ht::Transport> next, std::string server, config::MCPServerConfig cfg,
                    OAuthTokens tokens);
  base::Result<ht::Response> RoundTrip(const ht::Request& request) override;

 private:
  std::shared_ptr<ht::Transport> next_;
  std::string server_;
  config::MCPServerConfig cfg_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const OAuthTokens> tokens_;  // guarded by mu_; never null
};

// The bearer layer for the server's stored tokens over next; next itself
// when none with an access token are stored.
std::shared_ptr<ht::Transport> oauthBearerLayer(std::shared_ptr<ht::Transport> next, const std::string& server,
                                                const config::MCPServerConfig& cfg);

// ---- sign-in ----

struct PKCEPair {
  std::string verifier;
  std::string challenge;
};
base::Result<PKCEPair> generatePKCE();

std::vector<std::string> filterScopesForAuthServer(const std::vector<std::string>& scopes, const AuthServerMeta* meta);
base::Result<void> validateDiscoveredPKCESupport(const AuthServerMeta* meta);

struct ClientRegistration {
  std::string clientID;
  std::string clientSecret;
  std::string tokenEndpointAuthMethod;  // as the answer named it; may be empty
};
base::Result<ClientRegistration> registerClient(const base::Context& ctx, const std::string& endpoint,
                                                const std::string& redirectURI);

struct DiscoveredEndpoints {
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string clientID;
  std::string clientSecret;
  std::string tokenEndpointAuthMethod;  // the registration's, when it named one
  OAuthChallenge challenge;             // what discovery worked from
  std::optional<AuthServerMeta> meta;
  std::string resource;
  std::vector<std::string> scopes;
};
base::Result<DiscoveredEndpoints> discoverEndpoints(const base::Context& ctx, const std::string& serverURL,
                                                    const std::string& redirectURI, const std::string& clientID,
                                                    const std::string& clientSecret,
                                                    const OAuthChallenge* challenge = nullptr,
                                                    const std::string& clientMetadataURL = "");

std::string buildAuthorizationURL(const std::string& endpoint, const std::string& clientID,
                                  const std::string& redirectURI, const std::string& challenge,
                                  const std::string& resource, const std::string& state,
                                  const std::vector<std::string>& scopes);

inline constexpr const char* kDefaultRedirectURI = "http://127.0.0.1:19876/oauth/callback";

// The loopback listener for the browser's redirect. The handler puts the
// first code with the right state into codes (capacity 1, never waiting).
class OAuthCallbackServer {
 public:
  virtual ~OAuthCallbackServer();
  // Shuts down with a 2 s grace for open requests, then closes; idempotent.
  virtual void Stop() = 0;
};
base::Result<std::unique_ptr<OAuthCallbackServer>> startOAuthCallbackServer(
    const std::string& state, const std::string& redirectURI, std::shared_ptr<base::Channel<std::string>> codes);

std::string normalizeRootHTTPEndpoint(const std::string& url);

}  // namespace vorlan::mcp
