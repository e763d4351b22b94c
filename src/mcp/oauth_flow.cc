// The browser sign-in: endpoints (configured, else discovered with client
// registration), PKCE and state, the authorization URL, and the flow's
// thread that waits for the callback, exchanges the code and saves the
// tokens.
#include <openssl/sha.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/random.h"
#include "base/record_codec.h"
#include "mcp/mcplog.h"
#include "mcp/oauth_internal.h"

namespace vorlan::mcp {
namespace {

// Limits only the wait for the browser's callback. The token request that follows runs under the
// flow's own context.
constexpr auto kCallbackWait = std::chrono::minutes(10);

// Puts the prefix before the cause's message and keeps the cause attached. No separator is added,
// so callers end the prefix with ": ".
base::Error wrapf(std::string_view prefix, const base::Error& cause) {
  return base::Error::Wrapped(fmt::format("{}{}", prefix, cause.Message()), cause);
}

// The redirect URI the listener may serve: http on a loopback host. A URI
// without a host is served on the default address.
base::Result<void> checkRedirectURI(const std::string& redirectURI) {
  auto u = ht::ParseURL(redirectURI);
  if (!u) return base::Ok();  // the listener reports the parse failure
  if (u->host.empty()) return base::Ok();
  if (base::ToLowerASCII(u->scheme) != "http") return base::Fail("redirect URI must use http");
  std::string host = base::ToLowerASCII(u->Hostname());
  if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
    return base::Fail("redirect URI must use a loopback host");
  }
  return base::Ok();
}

// What the flow's thread needs; it owns none of the listener.
struct FlowTask {
  std::string server;
  std::string tokenURL;
  std::string clientID;
  std::string clientSecret;
  std::string authMethod;
  std::string redirectURI;
  std::string verifier;
  std::string resource;
  base::Context ctx;
  std::shared_ptr<base::Channel<std::string>> codes;
  std::shared_ptr<base::Channel<OAuthFlowResult>> results;

  // Runs on the flow's thread: waits for one code, exchanges it, saves the tokens and returns
  // them. Every failure comes back in Error, since the thread has no other way to report it.
  OAuthFlowResult run() const {
    OAuthFlowResult out;
    out.ServerName = server;
    // Derived from ctx, so the wait ends at the time limit or as soon as Stop cancels the flow,
    // whichever comes first.
    auto [waitCtx, cancelWait] = base::WithTimeout(ctx, kCallbackWait);
    auto code = codes->Receive(waitCtx);
    cancelWait();
    if (!code) {
      out.Error = waitCtx.Err() ? base::Error(*waitCtx.Err()) : code.error();
      return out;
    }
    // A callback can deliver a blank code; it is stopped here rather than sent to the token
    // endpoint.
    if (base::TrimSpace(*code).empty()) {
      out.Error = base::Error("received empty authorization code");
      return out;
    }
    ht::Values form;
    form.Set("grant_type", "authorization_code");
    form.Set("code", *code);
    form.Set("client_id", clientID);
    // OAuth requires the same redirect URI here as in the authorization request, so both must come
    // from the one string StartOAuthFlow settled on.
    form.Set("redirect_uri", redirectURI);
    // The verifier is sent only now. The authorization URL carried just its hash, which lets the
    // server tie this exchange to the party that began the flow.
    form.Set("code_verifier", verifier);
    form.Set("resource", resource);
    // Uses ctx and not waitCtx, which has already been cancelled by this point.
    auto tokens = doTokenRequest(ctx, tokenURL, clientID, clientSecret, form, authMethod);
    if (!tokens) {
      out.Error = tokens.error();
      return out;
    }
    // The client's identity, the resource and the auth method are stored with the tokens because
    // they were settled for this flow, possibly by a fresh registration, and are not in the
    // configuration then.
    tokens->ClientID = clientID;
    tokens->ClientSecret = clientSecret;
    tokens->Resource = resource;
    tokens->TokenEndpointAuthMethod = authMethod;
    // A failed save fails the whole flow: the result carries the error and no tokens, although the
    // exchange itself succeeded.
    if (auto saved = SaveOAuthTokens(server, &*tokens); !saved) {
      out.Error = wrapf("failed to save tokens: ", saved.error());
      return out;
    }
    tokens->ServerName = server;
    out.Tokens = std::move(*tokens);
    return out;
  }
};

// The listener and the thread of one flow; stopping is idempotent and also
// happens when the last holder lets go.
class FlowState {
 public:
  // Takes ownership of the listener. No thread exists until Start is called, which is why Stop
  // checks joinable.
  FlowState(std::unique_ptr<OAuthCallbackServer> listener, base::CancelFunc cancel)
      : listener_(std::move(listener)), cancel_(std::move(cancel)) {}
  ~FlowState() { Stop(); }

  void Start(FlowTask task) {
    // The task is moved into the thread, which so holds no reference to this FlowState. The last
    // holder is therefore never the flow's own thread, and the join in Stop cannot wait on itself.
    thread_ = std::thread([task = std::move(task)] {
      OAuthFlowResult result = task.run();
      // The channel is made with room for one result, so the send does not depend on a reader and
      // Stop can join even if nobody collects it. Closing afterwards tells a reader that nothing
      // more will come.
      task.results->TrySend(std::move(result));
      task.results->Close();
    });
  }

  void Stop() {
    // A second caller arriving during the first call blocks until that one has finished, so for
    // every caller the thread has ended when Stop returns.
    std::call_once(stopped_, [this] {
      if (listener_) listener_->Stop();
      listener_.reset();  // closes the connections still open
      // Must come before the join: the thread may be waiting for a code, and without the
      // cancellation the join could last up to the full callback limit.
      cancel_();
      if (thread_.joinable()) thread_.join();
    });
  }

 private:
  std::unique_ptr<OAuthCallbackServer> listener_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::once_flag stopped_;
};

// The scopes a challenge asks for, after those the stored tokens were
// granted, so that a step-up asks for both; none without a challenge scope.
std::vector<std::string> challengeScopes(const std::string& server, const OAuthChallenge& challenge) {
  std::vector<std::string> out;
  if (base::TrimSpace(challenge.Scope).empty()) return out;
  // Splits on blanks and keeps the first occurrence of each scope. Stored "read" with a challenge
  // for "read write" gives read, write.
  auto add = [&](std::string_view text) {
    for (std::string_view field : base::Fields(text)) {
      std::string s(field);
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
  };
  // Stored tokens that cannot be loaded or do not exist are no error; the challenge's scopes are
  // then asked for alone.
  if (auto stored = LoadOAuthTokens(server); stored && *stored) add((*stored)->Scope);
  add(challenge.Scope);
  return out;
}

}  // namespace

// ---- PKCE, state, scopes ----

base::Result<PKCEPair> generatePKCE() {
  // 32 random bytes become 43 characters of unpadded base64url, the shortest verifier that PKCE
  // permits. Using fewer bytes would make it too short.
  auto raw = base::RandomBytes(32);
  if (!raw) return base::Fail(raw.error());
  PKCEPair p;
  p.verifier = base::EncodeBase64(*raw, base::Base64::kRawURL);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the encoded text of the verifier, not the raw bytes, because that text is what
  // the server receives and hashes for its comparison.
  SHA256(reinterpret_cast<const unsigned char*>(p.verifier.data()), p.verifier.size(), digest);
  p.challenge =
      base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), base::Base64::kRawURL);
  return p;
}

std::vector<std::string> filterScopesForAuthServer(const std::vector<std::string>& scopes,
                                                   const AuthServerMeta* meta) {
  // With no metadata or no published list there is nothing to filter by, so the scopes pass
  // unchanged.
  if (meta == nullptr || meta->scopesSupported.empty()) return scopes;
  std::vector<std::string> supported;
  for (const auto& s : meta->scopesSupported) supported.push_back(base::TrimSpace(s));
  std::vector<std::string> kept;
  for (const auto& s : scopes) {
    std::string t = base::TrimSpace(s);
    if (t.empty()) continue;
    if (std::find(supported.begin(), supported.end(), t) != supported.end()) kept.push_back(t);
  }
  // If nothing overlaps, the original list is returned instead of an empty one, which would drop
  // the scope parameter altogether. Asking for read and admin where only read is supported gives
  // read; where only other is supported, both stay.
  return kept.empty() ? scopes : kept;
}

base::Result<void> validateDiscoveredPKCESupport(const AuthServerMeta* meta) {
  if (meta == nullptr) return base::Fail("authorization server metadata missing");
  // A missing list counts as a failure, not as unknown support, so metadata that is silent about
  // PKCE stops the flow.
  if (meta->codeChallengeMethodsSupported.empty()) {
    return base::Fail("authorization server metadata missing code_challenge_methods_supported");
  }
  for (const auto& m : meta->codeChallengeMethodsSupported) {
    if (ht::EqualFold(base::TrimSpace(m), "S256")) return base::Ok();
  }
  return base::Fail("authorization server metadata does not support S256 PKCE");
}

// ---- registration and endpoints ----

base::Result<ClientRegistration> registerClient(const base::Context& ctx, const std::string& endpoint,
                                                const std::string& redirectURI) {
  // Describes a public client: a code flow with refresh, one redirect URI and no authentication at
  // the token endpoint. The server may still answer with a secret or another method, and both are
  // read below.
  base::OrderedJson body = base::OrderedJson::object();
  body["client_name"] = "Vorlan CLI";
  body["grant_types"] = base::OrderedJson::array({"authorization_code", "refresh_token"});
  body["redirect_uris"] = base::OrderedJson::array({redirectURI});
  body["response_types"] = base::OrderedJson::array({"code"});
  body["token_endpoint_auth_method"] = "none";
  auto encoded = base::MarshalGo(body);
  if (!encoded) return base::Fail(encoded.error());
  ht::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.body = *encoded;
  req.ctx = ctx;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  auto resp = plainHTTPClient().Do(req);
  if (!resp) return base::Fail(resp.error());
  // The body is read before the status is checked because the failure message quotes it, and it is
  // closed before either result is examined so that each return path has closed it.
  auto data = resp->body->ReadAll();
  resp->body->Close();
  if (!data) return base::Fail(data.error());
  // Both 200 and 201 count as success; any other status fails. The numeric code stands in when the
  // response has no status text.
  if (resp->status_code != 200 && resp->status_code != 201) {
    std::string status = resp->status.empty() ? std::to_string(resp->status_code) : resp->status;
    return base::Fail("client registration failed ({}): {}", status, *data);
  }
  auto j = base::ParseJSON(*data);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) {
    return base::Fail(base::UnmarshalValueError(base::GoJSONKind(*j), "mcp.clientRegistrationResponse"));
  }
  ClientRegistration reg;
  auto ok = base::codec::Reader(*j, "clientRegistrationResponse")
                .Str("client_id", &reg.clientID)
                .Str("client_secret", &reg.clientSecret)
                .Str("token_endpoint_auth_method", &reg.tokenEndpointAuthMethod)
                .Done();
  if (!ok) return base::Fail(ok.error());
  // The one field without which the registration is useless. The secret and the auth method may be
  // left empty.
  if (reg.clientID.empty()) return base::Fail("registration response missing client_id");
  return reg;
}

base::Result<DiscoveredEndpoints> discoverEndpoints(const base::Context& ctx, const std::string& serverURL,
                                                    const std::string& redirectURI, const std::string& clientID,
                                                    const std::string& clientSecret, const OAuthChallenge* challenge,
                                                    const std::string& clientMetadataURL) {
  DiscoveredEndpoints out;
  out.clientID = clientID;
  out.clientSecret = clientSecret;
  std::string authServer;
  auto prm = discoverProtectedResourceMeta(ctx, serverURL, challenge);
  // Handed back even when no document was found, as the scopes of the challenge are still wanted
  // by the caller.
  out.challenge = prm.challenge;
  bool namedServer = false;
  // Only the first authorization server listed is tried. A document that lists none is treated
  // like a missing one, so its resource and scopes are not used and the server's own origin takes
  // over.
  if (prm.doc && !prm.doc->authorizationServers.empty()) {
    authServer = prm.doc->authorizationServers.front();
    out.resource = base::TrimSpace(prm.doc->resource);
    out.scopes = prm.doc->scopesSupported;
    namedServer = true;
  } else {
    auto origin = urlOrigin(serverURL);
    if (!origin) return base::Fail(origin.error());
    authServer = *origin;
  }
  // Lets a server that publishes nothing be told apart from one whose document was found but not
  // accepted; only the former may fall back to default endpoints.
  bool anyDocument = false;
  auto meta = discoverAuthServerMeta(ctx, authServer, &anyDocument);
  std::string registrationEndpoint;
  if (meta) {
    out.authorizationEndpoint = meta->authorizationEndpoint;
    out.tokenEndpoint = meta->tokenEndpoint;
    registrationEndpoint = meta->registrationEndpoint;
    out.meta = std::move(*meta);
  } else if (!namedServer && !anyDocument) {
    // A server of the protocol's first OAuth revision names nothing and
    // serves the three endpoints at its own origin.
    out.authorizationEndpoint = authServer + "/authorize";
    out.tokenEndpoint = authServer + "/token";
    registrationEndpoint = authServer + "/register";
    for (const auto& url : {out.authorizationEndpoint, out.tokenEndpoint}) {
      // Reports the discovery error rather than the transport one, since the default addresses are
      // a guess of this function and not something the server named.
      if (auto ok = checkEndpointTransport("default endpoint", url); !ok) return base::Fail(meta.error());
    }
    mcpLog("OAuth: {} publishes no metadata; using the default endpoints at its origin", base::GoQuote(serverURL));
  } else {
    return base::Fail(meta.error());
  }
  // A client metadata document stands in for a registration where the
  // server takes one: its address is the client id, and there is no secret.
  if (clientID.empty() && !clientMetadataURL.empty() && out.meta && out.meta->clientIDMetadataDocumentSupported) {
    out.clientID = clientMetadataURL;
    out.clientSecret.clear();
    out.tokenEndpointAuthMethod = kAuthNone;
    return out;
  }
  // A configured client id is kept and no registration is made. A failed registration is not an
  // error here either: the id stays empty, and StartOAuthFlow refuses to go on without one.
  if (clientID.empty() && !registrationEndpoint.empty()) {
    if (auto reg = registerClient(ctx, registrationEndpoint, redirectURI)) {
      out.clientID = reg->clientID;
      out.clientSecret = reg->clientSecret;
      out.tokenEndpointAuthMethod = reg->tokenEndpointAuthMethod;
    }
  }
  return out;
}

std::string buildAuthorizationURL(const std::string& endpoint, const std::string& clientID,
                                  const std::string& redirectURI, const std::string& challenge,
                                  const std::string& resource, const std::string& state,
                                  const std::vector<std::string>& scopes) {
  // The PKCE method is fixed to S256 to match the hash made in generatePKCE. The state has to be
  // the same value the callback listener is given.
  ht::Values q;
  q.Set("response_type", "code");
  q.Set("client_id", clientID);
  q.Set("redirect_uri", redirectURI);
  q.Set("code_challenge", challenge);
  q.Set("code_challenge_method", "S256");
  q.Set("resource", resource);
  q.Set("state", state);
  // With no scopes the parameter is left out entirely; otherwise they go into one value separated
  // by blanks, as in "read write".
  if (!scopes.empty()) {
    std::string joined;
    for (const auto& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    q.Set("scope", joined);
  }
  return endpoint + "?" + q.Encode();
}

std::string normalizeRootHTTPEndpoint(const std::string& url) {
  std::string t = base::TrimSpace(url);
  if (t.empty()) return t;
  auto u = ht::ParseURL(t);
  if (!u) return t;
  std::string scheme = base::ToLowerASCII(u->scheme);
  if ((scheme == "http" || scheme == "https") && !u->host.empty() && u->path.empty() && u->raw_path.empty()) {
    u->path = "/";
    return u->String();
  }
  return t;
}

// ---- the flow ----

base::Result<OAuthFlow> StartOAuthFlow(const base::Context& ctx, const std::string& server,
                                       const config::MCPServerConfig& cfg,
                                       const std::optional<OAuthChallenge>& challenge) {
  // Everything that can be refused from the configuration alone is checked first, before any
  // network request is made.
  if (cfg.Disabled) return base::Fail("cannot start OAuth flow for disabled MCP server");
  if (cfg.URL.empty()) return base::Fail("server URL is required for OAuth");
  auto canonical = canonicalMCPResource(cfg.URL);
  if (!canonical) return base::Fail(wrapf("invalid MCP server URL: ", canonical.error()));
  std::string resource = *canonical;

  std::string clientID, clientSecret, redirectURI = kDefaultRedirectURI, authURL, tokenURL, authMethod;
  std::vector<std::string> scopes;
  std::vector<std::string> supportedAuthMethods;
  std::string clientMetadataURL;
  if (cfg.OAuth) {
    clientID = cfg.OAuth->ClientID;
    clientSecret = cfg.OAuth->ClientSecret;
    scopes = cfg.OAuth->Scopes;
    if (!cfg.OAuth->RedirectURI.empty()) redirectURI = cfg.OAuth->RedirectURI;
    clientMetadataURL = base::TrimSpace(cfg.OAuth->ClientMetadataURL);
    if (!clientMetadataURL.empty() && base::ToLowerASCII(clientMetadataURL).rfind("https://", 0) != 0) {
      return base::Fail("oauth.client_metadata_url must be an https address");
    }
  }
  // Refused before anything is registered with the redirect URI.
  if (auto ok = checkRedirectURI(redirectURI); !ok) {
    return base::Fail(wrapf("could not start OAuth callback server: ", ok.error()));
  }

  // Both addresses must be configured to skip discovery. With only one set, both are taken from
  // discovery and the configured one is not used.
  if (cfg.OAuth && !cfg.OAuth->AuthorizationURL.empty() && !cfg.OAuth->TokenURL.empty()) {
    authURL = cfg.OAuth->AuthorizationURL;
    tokenURL = cfg.OAuth->TokenURL;
  } else {
    auto found = discoverEndpoints(ctx, cfg.URL, redirectURI, clientID, clientSecret,
                                   challenge ? &*challenge : nullptr, clientMetadataURL);
    if (!found) return base::Fail(wrapf("OAuth discovery failed: ", found.error()));
    // Default endpoints come without metadata to check; PKCE is sent anyway.
    if (found->meta) {
      if (auto pkce = validateDiscoveredPKCESupport(&*found->meta); !pkce) {
        return base::Fail(wrapf("OAuth discovery failed: ", pkce.error()));
      }
      supportedAuthMethods = found->meta->tokenEndpointAuthMethodsSupported;
    }
    authURL = found->authorizationEndpoint;
    tokenURL = found->tokenEndpoint;
    // Configured scopes win, then those of the challenge joined with the stored ones, and last the
    // scopes the resource advertises. Only the last group is filtered by what the authorization
    // server supports.
    if (scopes.empty()) scopes = challengeScopes(server, found->challenge);
    if (scopes.empty() && !found->scopes.empty()) {
      scopes = filterScopesForAuthServer(found->scopes, found->meta ? &*found->meta : nullptr);
    }
    // The resource named by the accepted document replaces the canonical URL, and the same value
    // then goes into both the authorization URL and the token request.
    if (!found->resource.empty()) resource = found->resource;
    clientID = found->clientID;
    clientSecret = found->clientSecret;
    authMethod = found->tokenEndpointAuthMethod;
  }
  // Settled only now because the choice depends on the final secret, which a registration may have
  // supplied or a client metadata document cleared.
  authMethod = chooseTokenEndpointAuthMethod(authMethod, supportedAuthMethods, clientSecret);
  if (authURL.empty() || tokenURL.empty()) return base::Fail("could not determine OAuth endpoints");
  if (clientID.empty()) {
    return base::Fail(
        "no client_id available (server does not support dynamic client registration — set oauth.client_id in "
        "config)");
  }
  auto pkce = generatePKCE();
  if (!pkce) return base::Fail(wrapf("PKCE generation failed: ", pkce.error()));
  auto state = base::RandomHex(32);
  if (!state) return base::Fail(wrapf("state generation failed: ", state.error()));

  OAuthFlow flow;
  flow.AuthorizationURL =
      buildAuthorizationURL(authURL, clientID, redirectURI, pkce->challenge, resource, *state, scopes);
  auto codes = std::make_shared<base::Channel<std::string>>(1);
  // The listener runs before the URL is handed to the caller, so that the browser's redirect finds
  // it ready. It gets the state that was put in the URL and passes codes on through the channel
  // the thread reads.
  auto listener = startOAuthCallbackServer(*state, redirectURI, codes);
  if (!listener) return base::Fail(wrapf("could not start OAuth callback server: ", listener.error()));
  flow.Results = std::make_shared<base::Channel<OAuthFlowResult>>(1);

  // A child of the caller's context: cancelling that one ends the flow too, while Stop cancels
  // only this flow.
  auto [flowCtx, cancel] = base::WithCancel(ctx);
  auto st = std::make_shared<FlowState>(std::move(*listener), cancel);
  // The fields are filled by position, and several neighbours are plain strings, so a change of
  // order in FlowTask would compile and mix them up.
  st->Start(FlowTask{server, tokenURL, clientID, clientSecret, authMethod, redirectURI, pkce->verifier, resource,
                     flowCtx, codes, flow.Results});
  // This closure holds the shared state. When its last copy is destroyed the flow is stopped, so
  // the caller has to keep it for as long as the sign-in should run.
  flow.Stop = [st] { st->Stop(); };
  return flow;
}

}  // namespace vorlan::mcp
