// The token store, the token request, the refresh (one shared flight per
// server), the refresh of all servers and the probe for OAuth.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/record_codec.h"
#include "base/singleflight.h"
#include "base/vfs.h"
#include "mcp/names.h"
#include "mcp/oauth_internal.h"

namespace vorlan::mcp {
namespace {

// Stands for "no expiry" in the token file: MarshalOAuthTokens writes it when Expiry is unset, and
// UnmarshalOAuthTokens turns it back into an unset Expiry.
constexpr std::string_view kZeroInstantText = "0001-01-01T00:00:00Z";
// Applies to each of the three stages of ServerRequiresOAuth separately, so a full run that finds
// nothing can take about 15 seconds.
constexpr auto kProbeLimit = std::chrono::seconds(5);
// In seconds: 3,153,600,000, which no longer fits a 32-bit int, hence the LL. doTokenRequest caps
// expires_in with it before adding it to the clock.
constexpr long long kMaxLifetime = 100LL * 365 * 24 * 3600;

// One group for the whole process, created on first use. Every refresh has to share it, since two
// groups would let two refreshes of one server run side by side.
base::SingleFlight<OAuthTokens>& refreshFlights() {
  static base::SingleFlight<OAuthTokens> group;
  return group;
}

// The token file's errors have always left the value's kind out.
constexpr base::codec::Decoding kTokenFileDecoding{.go_package = "mcp",
                                                   .wording = base::codec::Decoding::Wording::kGoWithoutKind};

std::string tokenFolder() { return base::PathJoin({agentfs::VorlanHome(), "mcp_oauth"}); }

// The token endpoint's answer.
struct OAuthTokenResponse {
  std::string accessToken, refreshToken, tokenType, scope;
  // Seconds from now. Zero or a negative number gives the record no expiry.
  long long expiresIn = 0;
};

// Checks only the shape of the answer. An object with an empty access_token passes here and is
// refused by doTokenRequest.
base::Result<OAuthTokenResponse> decodeTokenResponse(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::UnmarshalValueError(base::GoJSONKind(*j), "mcp.oauthTokenResponse"));
  OAuthTokenResponse r;
  auto ok = base::codec::Reader(*j, "oauthTokenResponse")
                .Str("access_token", &r.accessToken)
                .Str("refresh_token", &r.refreshToken)
                .Str("token_type", &r.tokenType)
                .Str("scope", &r.scope)
                .Int("expires_in", &r.expiresIn)
                .Done();
  if (!ok) return base::Fail(ok.error());
  return r;
}

// An empty type and any casing of "bearer" give "Bearer", so " BEARER " becomes "Bearer". Any
// other type is sent as the server named it, trimmed.
std::string bearerScheme(const std::string& tokenType) {
  std::string t = base::TrimSpace(tokenType);
  if (t.empty() || ht::EqualFold(t, "bearer")) return "Bearer";
  return t;
}

}  // namespace

// ---- the record and its file ----

bool OAuthTokens::ExpiredOrNear() const {
  // A record without an access token counts as expired, so that callers try a refresh. One with a
  // token but no expiry is never due. Otherwise the margin is 60 seconds: at 12:00:00 a token that
  // ends at 12:00:59 is due, one that ends at 12:01:00 is not yet.
  if (AccessToken.empty()) return true;
  if (!Expiry) return false;
  // Compared, not subtracted: a far-off stored expiry must not overflow.
  return *Expiry < std::chrono::system_clock::now() + std::chrono::seconds(60);
}

bool ExpiredOrNear(const std::optional<OAuthTokens>& tokens) { return !tokens || tokens->ExpiredOrNear(); }

// access_token, refresh_token and expiry are written even when empty or unset; the other fields
// are left out when empty.
std::string MarshalOAuthTokens(const OAuthTokens& t) {
  base::OrderedJson j = base::OrderedJson::object();
  j["access_token"] = t.AccessToken;
  j["refresh_token"] = t.RefreshToken;
  if (!t.TokenType.empty()) j["token_type"] = t.TokenType;
  if (!t.Scope.empty()) j["scope"] = t.Scope;
  j["expiry"] = t.Expiry ? base::FormatRFC3339Nano(*t.Expiry, false) : std::string(kZeroInstantText);
  if (!t.ServerName.empty()) j["server_name"] = t.ServerName;
  if (!t.Resource.empty()) j["resource"] = t.Resource;
  if (!t.ClientID.empty()) j["client_id"] = t.ClientID;
  if (!t.ClientSecret.empty()) j["client_secret"] = t.ClientSecret;
  if (!t.TokenEndpointAuthMethod.empty()) j["token_endpoint_auth_method"] = t.TokenEndpointAuthMethod;
  base::GoJSONOptions opts;
  opts.indent = "  ";
  return base::MarshalGo(j, opts).value_or("{}");
}

base::Result<OAuthTokens> UnmarshalOAuthTokens(std::string_view json) {
  auto parsed = base::ParseJSON(json);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::UnmarshalValueError("", "mcp.OAuthTokens"));
  const base::Json& j = *parsed;
  OAuthTokens t;
  std::string text;
  auto ok = base::codec::Reader(j, "OAuthTokens", kTokenFileDecoding)
                .Str("access_token", &t.AccessToken)
                .Str("refresh_token", &t.RefreshToken)
                .Str("token_type", &t.TokenType)
                .Str("scope", &t.Scope)
                .Str("server_name", &t.ServerName)
                .Str("resource", &t.Resource)
                .Str("client_id", &t.ClientID)
                .Str("client_secret", &t.ClientSecret)
                .Str("token_endpoint_auth_method", &t.TokenEndpointAuthMethod)
                .Str("expiry", &text, "time.Time")
                .Done();
  if (!ok) return base::Fail(ok.error());
  // A missing or null expiry skips this block and leaves Expiry unset. The field is read as text
  // first because the zero instant must be caught before it is parsed as a real date, which would
  // make the token look long expired.
  if (auto it = j.find("expiry"); it != j.end() && it->is_string()) {
    // The zero instant, in whatever zone it was written, means no expiry.
    if (text == kZeroInstantText || text.rfind("0001-01-01T00:00:00", 0) == 0) {
      t.Expiry.reset();
    } else {
      // Text that is not a valid time fails the whole record; it is not taken as "no expiry",
      // which would make the token count as good for ever.
      auto when = base::ParseRFC3339(text);
      if (!when) return base::Fail(when.error());
      t.Expiry = *when;
    }
  }
  return t;
}

// Load, save and delete all get their path here, so they agree on the file for a given server
// name.
std::string OAuthTokensPath(const std::string& server) {
  return base::PathJoin({tokenFolder(), sanitizeName(server) + ".json"});
}

// Has three outcomes: a record, success with an empty optional when the file does not exist, and
// an error when it cannot be read or parsed. Callers therefore test both the result and the
// optional before they use the record.
base::Result<std::optional<OAuthTokens>> LoadOAuthTokens(const std::string& server) {
  auto fs = base::NewOsFs();
  auto data = base::ReadFile(*fs, OAuthTokensPath(server));
  if (!data) {
    if (data.error().Is(base::kNotExist)) return std::optional<OAuthTokens>();
    return base::Fail(data.error());
  }
  auto t = UnmarshalOAuthTokens(*data);
  if (!t) return base::Fail(t.error());
  return std::optional<OAuthTokens>(std::move(*t));
}

base::Result<void> SaveOAuthTokens(const std::string& server, const OAuthTokens* tokens) {
  if (tokens == nullptr) return base::Fail("cannot save nil tokens");
  OAuthTokens record = *tokens;
  // The name is set on the copy only. The caller's record stays as it was, so RefreshOAuthTokens
  // sets ServerName itself after saving.
  record.ServerName = server;
  const std::string dir = tokenFolder();
  auto fs = base::NewOsFs();
  if (auto r = fs->MkdirAll(dir, 0700); !r) return r;
  // An older, looser folder is put back to owner-only.
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", dir));
  const std::string path = OAuthTokensPath(server);
  if (auto r = base::WriteFileAtomic(path, MarshalOAuthTokens(record), 0600); !r) return r;
  // The atomic writer keeps an existing file's mode; tokens stay 0600.
  if (::chmod(path.c_str(), 0600) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", path));
  return base::Ok();
}

base::Result<void> DeleteOAuthTokens(const std::string& server) {
  const std::string path = OAuthTokensPath(server);
  // A file that is already gone counts as deleted, so a repeated call succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "remove", path));
  }
  return base::Ok();
}

// Answers from the token file and the configuration alone, without asking the server. A stored
// access token decides first, even when the configuration has no OAuth section. An unreadable file
// is treated like a missing one, and the empty string means that OAuth plays no part for this
// server.
std::string OAuthStatus(const std::string& server, const config::MCPServerConfig& cfg) {
  auto loaded = LoadOAuthTokens(server);
  if (loaded && *loaded && !(*loaded)->AccessToken.empty()) {
    const OAuthTokens& t = **loaded;
    if (!t.ExpiredOrNear()) return "authenticated";
    return t.RefreshToken.empty() ? "token expired" : "token expired (refreshable)";
  }
  return cfg.OAuth ? "not authenticated" : "";
}

// ---- the token request ----

std::string chooseTokenEndpointAuthMethod(const std::string& registered, const std::vector<std::string>& supported,
                                          const std::string& clientSecret) {
  // Only these three names are accepted from the registration. Any other value falls through to
  // the choice by secret and metadata below.
  for (const char* m : {kAuthSecretBasic, kAuthSecretPost, kAuthNone}) {
    if (base::TrimSpace(registered) == m) return m;
  }
  // Without a secret there is nothing to authenticate with, whatever the metadata lists.
  if (clientSecret.empty()) return kAuthNone;
  auto listed = [&](const char* m) {
    return std::any_of(supported.begin(), supported.end(), [&](const std::string& s) { return base::TrimSpace(s) == m; });
  };
  // RFC 8414's default is client_secret_basic.
  if (supported.empty() || listed(kAuthSecretBasic)) return kAuthSecretBasic;
  // Reached only when the list is not empty and lacks client_secret_basic. So {post} gives post,
  // {post, basic} gave basic above, and a list with neither ends at basic below.
  if (listed(kAuthSecretPost)) return kAuthSecretPost;
  return kAuthSecretBasic;
}

base::Result<OAuthTokens> doTokenRequest(const base::Context& ctx, const std::string& tokenURL,
                                         const std::string& clientID, const std::string& clientSecret,
                                         const ht::Values& formIn, const std::string& authMethod) {
  // A copy, because the credentials added below must not show up in the caller's form.
  ht::Values form = formIn;
  const bool post = authMethod == kAuthSecretPost;
  const bool none = authMethod == kAuthNone;
  if (post && !clientSecret.empty()) {
    if (!clientID.empty()) form.Set("client_id", clientID);
    form.Set("client_secret", clientSecret);
  }
  ht::Request req;
  req.method = "POST";
  req.url = tokenURL;
  req.body = form.Encode();
  req.ctx = ctx;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // An empty or unknown authMethod ends up here too, so a record saved without a method
  // authenticates by Basic as long as it has a secret.
  if (!clientSecret.empty() && !post && !none) {
    req.headers.Set("Authorization", "Basic " + base::EncodeBase64(clientID + ":" + clientSecret));
  }
  auto resp = plainHTTPClient().Do(req);
  if (!resp) return base::Fail(resp.error());
  // The body is read before the status is checked because a refusal's text goes into the error,
  // and it is closed before any of the returns below.
  auto body = resp->body->ReadAll();
  resp->body->Close();
  if (!body) return base::Fail(body.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    std::string status = resp->status.empty() ? std::to_string(resp->status_code) : resp->status;
    // The body must stay in this message: shouldDeleteOAuthTokensOnRefreshError looks for OAuth
    // error codes such as invalid_grant in it.
    return base::Fail("token endpoint returned {}: {}", status, base::TrimSpace(*body));
  }
  auto answer = decodeTokenResponse(*body);
  if (!answer) return base::Fail(answer.error());
  if (answer->accessToken.empty()) return base::Fail("token endpoint did not return an access_token");
  OAuthTokens t;
  t.AccessToken = answer->accessToken;
  t.RefreshToken = answer->refreshToken;
  t.TokenType = answer->tokenType;
  t.Scope = answer->scope;
  // With expires_in 3600 the record ends in an hour and ExpiredOrNear reports it as due after 59
  // minutes.
  if (answer->expiresIn > 0) {
    // A lifetime beyond the clock's range is taken as the longest one kept.
    t.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(std::min(answer->expiresIn, kMaxLifetime));
  }
  return t;
}

// ---- refresh ----

base::Result<std::string> discoverTokenEndpointForRefresh(const base::Context& ctx, const std::string& serverURL) {
  // Takes the first authorization server that the protected-resource metadata lists. When that
  // metadata is missing, failed to load or lists none, the MCP server's own origin is tried as the
  // issuer.
  std::string authServer;
  auto prm = discoverProtectedResourceMeta(ctx, serverURL);
  if (prm.doc && !prm.doc->authorizationServers.empty()) {
    authServer = prm.doc->authorizationServers.front();
  } else {
    auto origin = urlOrigin(serverURL);
    if (!origin) return base::Fail(origin.error());
    authServer = *origin;
  }
  auto meta = discoverAuthServerMeta(ctx, authServer);
  if (!meta) return base::Fail(meta.error());
  if (base::TrimSpace(meta->tokenEndpoint).empty()) return base::Fail("could not determine token endpoint for refresh");
  return meta->tokenEndpoint;
}

// Tells a final rejection from a passing failure by searching the message text, ignoring case. A
// 400 answer whose body holds "invalid_grant" gives true; a timeout or a 503 without any of these
// words gives false, and the stored tokens stay. This relies on every wrapper in between repeating
// the inner message.
bool shouldDeleteOAuthTokensOnRefreshError(const std::optional<base::Error>& err) {
  if (!err) return false;
  std::string lower = base::ToLowerASCII(err->Message());
  for (const char* needle : {"invalid_grant", "invalid_client", "client_id mismatch", "client mismatch",
                             "unauthorized_client"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Does one refresh and saves the result, with no guard against a second one running at the same
// time; refreshSharedOAuthTokens adds that.
base::Result<OAuthTokens> RefreshOAuthTokens(const base::Context& ctx, const std::string& server,
                                             const OAuthTokens* current, const config::MCPServerConfig& cfg) {
  if (cfg.Disabled) return base::Fail("cannot refresh OAuth tokens for disabled MCP server");
  if (current == nullptr || current->RefreshToken.empty()) return base::Fail("no refresh token available");
  std::string tokenURL, clientID, clientSecret;
  if (cfg.OAuth) {
    tokenURL = cfg.OAuth->TokenURL;
    clientID = cfg.OAuth->ClientID;
    clientSecret = cfg.OAuth->ClientSecret;
  }
  // Configured credentials win, and the ones stored with the tokens fill the gaps. A dynamically
  // registered client has its ID only in the record.
  if (clientID.empty()) clientID = current->ClientID;
  if (clientSecret.empty()) clientSecret = current->ClientSecret;
  if (tokenURL.empty()) {
    auto found = discoverTokenEndpointForRefresh(ctx, cfg.URL);
    if (!found) {
      return base::Fail(base::Error::Wrapped(
          fmt::format("endpoint discovery for refresh failed: {}", found.error().Message()), found.error()));
    }
    tokenURL = *found;
  }
  if (tokenURL.empty()) return base::Fail("could not determine token endpoint for refresh");
  // The resource stored with the tokens is reused, so that the refresh names the same one; the
  // canonical form of the server URL is the fallback.
  std::string resource = base::TrimSpace(current->Resource);
  if (resource.empty()) {
    auto canonical = canonicalMCPResource(cfg.URL);
    if (!canonical) {
      return base::Fail(base::Error::Wrapped(
          fmt::format("could not determine OAuth resource identifier: {}", canonical.error().Message()),
          canonical.error()));
    }
    resource = *canonical;
  }
  ht::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", current->RefreshToken);
  form.Set("resource", resource);
  if (!clientID.empty()) form.Set("client_id", clientID);
  auto fresh = doTokenRequest(ctx, tokenURL, clientID, clientSecret, form, current->TokenEndpointAuthMethod);
  if (!fresh) {
    return base::Fail(base::Error::Wrapped(
        fmt::format("token refresh request failed: {}", fresh.error().Message()), fresh.error()));
  }
  // A server that does not rotate refresh tokens may leave the field out, and the old one then
  // stays valid. Without this line the saved record could not be refreshed again.
  if (fresh->RefreshToken.empty()) fresh->RefreshToken = current->RefreshToken;
  // The token answer carries none of these four, so they are carried over by hand; the next
  // refresh reads them from the saved record.
  fresh->ClientID = clientID;
  fresh->ClientSecret = clientSecret;
  fresh->Resource = resource;
  fresh->TokenEndpointAuthMethod = current->TokenEndpointAuthMethod;
  if (auto saved = SaveOAuthTokens(server, &*fresh); !saved) {
    return base::Fail(base::Error::Wrapped(
        fmt::format("failed to save refreshed tokens: {}", saved.error().Message()), saved.error()));
  }
  fresh->ServerName = server;
  return fresh;
}

base::Result<OAuthTokens> refreshSharedOAuthTokens(const base::Context& ctx, const std::string& name,
                                                   const OAuthTokens& current, const config::MCPServerConfig& cfg) {
  // The key holds the server's name, so refreshes of different servers do not wait for each other,
  // while callers for the same server share one result.
  return refreshFlights().Do("mcp_oauth_refresh:" + name, [&]() -> base::Result<OAuthTokens> {
    // Holds the record whose refresh token is really sent, which may come from the file and not
    // from the caller. The check after a rejection has to compare with this one.
    OAuthTokens from = current;
    if (auto stored = LoadOAuthTokens(name); stored && *stored && !(*stored)->AccessToken.empty()) {
      const OAuthTokens& onFile = **stored;
      // Another holder refreshed already: its record is the one to use, and
      // its refresh token is the live one when the authorization server
      // rotates them.
      if (onFile.AccessToken != current.AccessToken && !onFile.ExpiredOrNear()) return onFile;
      // The file's record is due as well, or has the caller's own access token. Its refresh token
      // is still preferred, since it is the last one saved.
      if (!onFile.RefreshToken.empty()) from = onFile;
    }
    auto fresh = RefreshOAuthTokens(ctx, name, &from, cfg);
    if (!fresh && shouldDeleteOAuthTokensOnRefreshError(fresh.error())) {
      // Read again because another process may have signed in or refreshed during the request. If
      // the file now holds a different refresh token, it is left alone. The caller gets the
      // rejection in either case.
      auto now = LoadOAuthTokens(name);
      if (now && *now && (*now)->RefreshToken == from.RefreshToken) (void)DeleteOAuthTokens(name);
    }
    return fresh;
  });
}

// One server's failure does not stop the others; the errors are joined, each with its server's
// name in front. Disabled servers, unreadable or missing records and expired ones without a
// refresh token are passed over without an error.
base::Result<void> RefreshExpiredOAuthTokens(const base::Context& ctx, const config::MCPServerMap& servers) {
  std::vector<base::Error> errs;
  for (const auto& [name, cfg] : servers) {
    if (cfg.Disabled) continue;
    auto loaded = LoadOAuthTokens(name);
    if (!loaded || !*loaded || (*loaded)->AccessToken.empty()) continue;
    const OAuthTokens& t = **loaded;
    if (!t.ExpiredOrNear() || t.RefreshToken.empty()) continue;
    auto fresh = refreshSharedOAuthTokens(ctx, name, t, cfg);
    if (!fresh) {
      errs.push_back(base::Error::Wrapped(fmt::format("{}: {}", name, fresh.error().Message()), fresh.error()));
    }
  }
  if (errs.empty()) return base::Ok();
  return base::Fail(base::Error::Join(errs));
}

// ---- is OAuth required? ----

bool probeEndpointRequiresAuth(const base::Context& ctx, const std::string& url) {
  // A streamable-HTTP server may challenge only its POST and answer HEAD
  // with 404 or 405.
  for (const char* method : {"POST", "HEAD"}) {
    // A failed request only moves on to the next method, and only 401 counts as a demand for
    // sign-in. False therefore means "not shown", which includes a server that could not be
    // reached.
    auto resp = sendAuthProbe(ctx, method, url);
    if (!resp) continue;
    resp->body->Close();
    if (resp->status_code == 401) return true;
  }
  return false;
}

bool ServerRequiresOAuth(const base::Context& ctx, const std::string& serverURL) {
  {
    // Each stage gets a fresh limit under ctx, so a slow first stage does not use up the time of
    // the next ones. The first stage that says yes ends the search.
    auto [c, cancel] = base::WithTimeout(ctx, kProbeLimit);
    auto prm = discoverProtectedResourceMeta(c, serverURL);
    cancel();
    if (prm.doc && !prm.doc->authorizationServers.empty()) return true;
  }
  {
    auto [c, cancel] = base::WithTimeout(ctx, kProbeLimit);
    bool yes = probeEndpointRequiresAuth(c, serverURL);
    cancel();
    if (yes) return true;
  }
  auto origin = urlOrigin(serverURL);
  if (!origin) return false;
  auto [c, cancel] = base::WithTimeout(ctx, kProbeLimit);
  auto meta = discoverAuthServerMeta(c, *origin);
  cancel();
  // Metadata found at the server's origin counts only if it names an authorization endpoint, since
  // a sign-in cannot start without one.
  return meta && !meta->authorizationEndpoint.empty();
}

// ---- the bearer layer ----

OAuthRoundTripper::OAuthRoundTripper(std::shared_ptr<ht::Transport> next, std::string server,
                                     config::MCPServerConfig cfg, OAuthTokens tokens)
    : next_(next ? std::move(next) : ht::DefaultTransport()),
      server_(std::move(server)),
      cfg_(std::move(cfg)),
      tokens_(std::make_shared<const OAuthTokens>(std::move(tokens))) {}

base::Result<ht::Response> OAuthRoundTripper::RoundTrip(const ht::Request& request) {
  // The token is for the configured server only, never for a host a
  // redirect or a document points to.
  if (!ht::SameOrigin(request.url, cfg_.URL)) return next_->RoundTrip(request);
  // Copies the pointer under the shared lock. The record behind it is const and is replaced as a
  // whole, so it can be read after the lock is released, even while another request swaps in a new
  // one.
  auto current = [this] {
    std::shared_lock lock(mu_);
    return tokens_;
  };
  std::shared_ptr<const OAuthTokens> t = current();
  if (t->ExpiredOrNear() && !t->RefreshToken.empty()) {
    // No lock is held during the refresh, so other requests are not blocked by its network
    // traffic. Requests that find the token due at the same time meet in the single flight.
    auto fresh = refreshSharedOAuthTokens(request.ctx, server_, *t, cfg_);
    // A failed refresh is not reported here; the check on the re-read record below decides whether
    // the request can still go out.
    if (fresh) {
      std::unique_lock lock(mu_);
      tokens_ = std::make_shared<const OAuthTokens>(std::move(*fresh));
    }
  }
  // Read again to pick up the record stored just above, or one that another request stored in the
  // meantime.
  t = current();
  // The 60 second margin holds here too: a token with 30 seconds left is refused if it could not
  // be refreshed. A token without an expiry passes.
  if (t->ExpiredOrNear()) return base::Fail("oauth token expired for server {} and no refresh token available", server_);
  // The caller's request is const, so the header goes on a copy, where Set replaces an
  // Authorization header that was already there.
  ht::Request req = request;
  req.headers.Set("Authorization", bearerScheme(t->TokenType) + " " + t->AccessToken);
  return next_->RoundTrip(req);
}

std::shared_ptr<ht::Transport> oauthBearerLayer(std::shared_ptr<ht::Transport> next, const std::string& server,
                                                const config::MCPServerConfig& cfg) {
  // The file is looked at once, when the layer is built. If it has no usable token or cannot be
  // read, requests go through next unchanged, and tokens stored later take effect only when the
  // layer is built again.
  auto loaded = LoadOAuthTokens(server);
  if (!loaded || !*loaded || base::TrimSpace((*loaded)->AccessToken).empty()) return next;
  return std::make_shared<OAuthRoundTripper>(std::move(next), server, cfg, std::move(**loaded));
}

}  // namespace vorlan::mcp
