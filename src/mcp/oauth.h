// OAuth 2.0 for MCP servers reached by URL: the stored tokens, their
// refresh, the probe that tells whether a server wants OAuth, and the
// browser sign-in (authorization code with PKCE S256, dynamic client
// registration, resource indicators, a loopback redirect).
//
// Tokens live in VorlanHome()/mcp_oauth/<sanitizeName(server)>.json (folder
// 0700, file 0600, written atomically). They are secrets: nothing here logs
// them or puts them in an error text.
//
// Every refresh of a server (the bearer layers of its connections, the
// refresh of all servers at start-up, the refresh before a tool call) runs
// through one process-wide single-flight key, re-reads the file first and
// deletes it after a rejection only while it still holds the rejected
// refresh token, so rotating refresh tokens are never spent twice.
//
// Threads: every function is safe from any thread. StartOAuthFlow starts the
// callback listener's io thread and the flow's thread; the stop operation
// joins both.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/mcp.h"

namespace vorlan::mcp {

class OAuthHooks;

// One server's tokens, as stored. Members in file order.
struct OAuthTokens {
  std::string AccessToken;               // "access_token"
  std::string RefreshToken;              // "refresh_token", may be empty
  std::string TokenType;                 // "token_type", left out when empty
  std::string Scope;                     // "scope", left out when empty
  std::optional<base::TimePoint> Expiry;  // "expiry"; none: no expiry (the zero instant)
  std::string ServerName;                // "server_name", set on every save
  std::string Resource;                  // "resource"
  std::string ClientID;                  // "client_id"
  std::string ClientSecret;              // "client_secret"
  // "token_endpoint_auth_method": how the sign-in authenticated at the token
  // endpoint, and so every refresh does.
  std::string TokenEndpointAuthMethod;

  // No access token, or less than 60 s left (a past expiry included); a
  // record without expiry never is.
  bool ExpiredOrNear() const;
  bool operator==(const OAuthTokens&) const = default;
};

// A missing record counts as expired.
bool ExpiredOrNear(const std::optional<OAuthTokens>& tokens);

// The file's text (two-space indent) and its reading.
std::string MarshalOAuthTokens(const OAuthTokens& tokens);
base::Result<OAuthTokens> UnmarshalOAuthTokens(std::string_view json);

std::string OAuthTokensPath(const std::string& server);
// No record and no error when the file is missing.
base::Result<std::optional<OAuthTokens>> LoadOAuthTokens(const std::string& server);
// Sets ServerName; null fails with "cannot save nil tokens".
base::Result<void> SaveOAuthTokens(const std::string& server, const OAuthTokens* tokens);
// A missing file is no error.
base::Result<void> DeleteOAuthTokens(const std::string& server);

// "authenticated", "token expired (refreshable)", "token expired",
// "not authenticated" (with an oauth block) or "".
std::string OAuthStatus(const std::string& server, const config::MCPServerConfig& cfg);

// Refreshes current (the token endpoint from the configuration, else
// discovered) and saves the result; an answer without a refresh token keeps
// the old one.
base::Result<OAuthTokens> RefreshOAuthTokens(const base::Context& ctx, const std::string& server,
                                             const OAuthTokens* current, const config::MCPServerConfig& cfg);
// Refreshes every enabled server's stored tokens that are due; the failures
// joined as "<server>: <error>".
base::Result<void> RefreshExpiredOAuthTokens(const base::Context& ctx, const config::MCPServerMap& servers);

// Protected-resource metadata with an authorization server, a 401 to an
// unauthenticated POST or HEAD (a streamable-HTTP server may challenge only
// its POST), or authorization-server metadata at the origin; each probe
// within 5 s. Never an error: unreachable means no.
bool ServerRequiresOAuth(const base::Context& ctx, const std::string& serverURL);

// ---- browser sign-in ----

// What a 401 or 403 answer asked for: the parameters of its Bearer
// challenge (the first value of each).
struct OAuthChallenge {
  std::string ResourceMetadata;  // "resource_metadata"
  std::string Scope;             // "scope", space-separated
  std::string Error;             // "error", such as "insufficient_scope"
  bool operator==(const OAuthChallenge&) const = default;
};
OAuthChallenge ParseOAuthChallenge(std::string_view wwwAuthenticate);

struct OAuthFlowResult {
  std::optional<OAuthTokens> Tokens;  // the saved record; none on failure
  std::string ServerName;
  std::optional<base::Error> Error;
};

struct OAuthFlow {
  std::string AuthorizationURL;
  // Receives exactly one result, then closes.
  std::shared_ptr<base::Channel<OAuthFlowResult>> Results;
  // Shuts the callback listener down (2 s grace), ends a flow still waiting
  // (its result then carries "context canceled") and joins its threads. The
  // caller calls it once it has the result or gives up; dropping the last
  // copy calls it too.
  std::function<void()> Stop;
};

// Prepares the sign-in and returns once the callback listener is up; a
// thread of the flow waits for the browser (at most 10 minutes, and within
// ctx), exchanges the code and saves the tokens.
//
// challenge, when given, is what the server answered the real request: its
// resource_metadata is where discovery starts and its scope is asked for
// (joined with the scope of the server's stored tokens, so a step-up keeps
// what was granted). Without one, discovery sends an unauthenticated
// initialize POST for the server's challenge first. The scope asked for is
// the configured one, else the challenge's, else the protected resource's
// "scopes_supported"; with none, no scope.
base::Result<OAuthFlow> StartOAuthFlow(const base::Context& ctx, const std::string& server,
                                       const config::MCPServerConfig& cfg,
                                       const std::optional<OAuthChallenge>& challenge = std::nullopt);

// The tool set's OAuth services backed by the functions above.
std::shared_ptr<OAuthHooks> NewOAuthHooks();

}  // namespace vorlan::mcp
