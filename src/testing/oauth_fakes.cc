/*
 * Plays both sides of an OAuth login over loopback HTTP: an authorization server that issues
 * numbered tokens, and an MCP endpoint that demands them. Each Start brings up its HTTP server
 * first, because the metadata and routes are built from its URL. A client finds the authorization
 * server through the endpoint's 401 and metadata, registers, authorizes, then trades the code for
 * tokens at /token. The endpoint keeps no token list: it judges each header through the accepts
 * and granted callbacks in its options. Handlers and the calls that steer or inspect a fake share
 * its state under mu_.
 */
#include "testing/oauth_fakes.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <sstream>

#include "base/base64.h"
#include "testing/wire.h"

namespace vorlan::testing {
namespace {

// A missing key and a key without values both give "", so callers compare without a separate
// presence check.
std::string formValue(const std::map<std::string, std::vector<std::string>>& form, const std::string& key) {
  auto it = form.find(key);
  return it == form.end() || it->second.empty() ? "" : it->second.front();
}

Reply oauthError(int status, const std::string& code) {
  return Reply::Json(status, {{"error", code}});
}

}  // namespace

// Encodes the raw 32-byte digest, not its hex form, in unpadded URL-safe base64, which gives 43
// characters.
std::string S256Challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                           base::Base64::kRawURL);
}

FakeAuthServer::FakeAuthServer() : FakeAuthServer(Options{}) {}
FakeAuthServer::FakeAuthServer(Options options) : opts_(std::move(options)) {}

std::string FakeAuthServer::issuer() const { return server_.url() + opts_.issuer_path; }

base::Result<void> FakeAuthServer::Start() {
  if (auto r = server_.Start(); !r) return r;
  const std::string base = server_.url();
  // An issuer_override changes only the issuer the document claims; the endpoints and the
  // document's own path stay the real ones.
  nlohmann::json meta = {
      {"issuer", opts_.issuer_override.empty() ? issuer() : opts_.issuer_override},
      {"authorization_endpoint", base + "/authorize"},
      {"token_endpoint", base + "/token"},
      {"response_types_supported", {"code"}},
      {"grant_types_supported", {"authorization_code", "refresh_token"}},
  };
  // With no methods the key is left out rather than sent as an empty list, so the document says
  // nothing about PKCE.
  if (!opts_.challenge_methods.empty()) meta["code_challenge_methods_supported"] = opts_.challenge_methods;
  if (opts_.registration) meta["registration_endpoint"] = base + "/register";
  if (opts_.client_id_metadata_documents) meta["client_id_metadata_document_supported"] = true;
  // The issuer's path follows the well-known part instead of preceding it: issuer_path "/a" is
  // served at /.well-known/oauth-authorization-server/a.
  server_.Route("GET", "/.well-known/oauth-authorization-server" + opts_.issuer_path).Always(Reply::Json(200, meta));

  nlohmann::json registration = {
      {"client_name", "Vorlan CLI"},
      {"grant_types", {"authorization_code", "refresh_token"}},
      {"redirect_uris", {opts_.redirect_uri}},
      {"response_types", {"code"}},
      {"token_endpoint_auth_method", "none"},
  };
  // The body is compared as text, so a client must send exactly these fields, compact and with
  // keys in sorted order, as dump writes them.
  const std::string expected = registration.dump();
  server_.Route("POST", "/register").Handle([expected](const Request& req) {
    if (req.body != expected || req.Header("Content-Type") != "application/json" ||
        req.Header("Accept") != "application/json") {
      return Reply::Text(400, "unexpected registration: " + req.body);
    }
    return Reply::Json(201, {{"client_id", "client-1"}});
  });

  // Consents at once, with no login page. Each request replaces the one remembered, so /token
  // checks a code against the latest authorization only.
  server_.Route("GET", "/authorize").Handle([this](const Request& req) {
    std::map<std::string, std::string> q;
    for (const auto& [k, v] : req.query) q[k] = v.empty() ? "" : v.front();
    {
      // Saved before the lookups below, since q[...] adds an empty entry for a missing parameter
      // and the saved copy should hold only what was sent.
      std::lock_guard lock(mu_);
      authorize_ = q;
    }
    // A redirect URI that already has a query gets "&": "/cb?x=1" becomes
    // "/cb?x=1&code=code-1&state=...".
    std::string sep = q["redirect_uri"].find('?') == std::string::npos ? "?" : "&";
    return Reply::Status(302).WithHeader(
        "Location", q["redirect_uri"] + sep + "code=code-1&state=" + q["state"]);
  });
  server_.Route("POST", "/token").Handle([this](const Request& req) { return token(req); });
  return base::Ok();
}

// The caller must hold mu_. Both tokens of a pair carry the same number: when serial_ reaches 3
// they are at-3 and rt-3.
nlohmann::json FakeAuthServer::issue() {
  ++serial_;
  std::string access = fmt::format("at-{}", serial_), refresh = fmt::format("rt-{}", serial_);
  liveAccess_.insert(access);
  liveRefresh_.insert(refresh);
  nlohmann::json out = {{"access_token", access}, {"refresh_token", refresh}, {"token_type", "bearer"}};
  // Zero or less leaves expires_in out, so the client is told no lifetime.
  if (opts_.expires_in > 0) out["expires_in"] = opts_.expires_in;
  return out;
}

Reply FakeAuthServer::token(const Request& req) {
  auto form = detail::ParseQuery(req.body);
  std::lock_guard lock(mu_);
  // Counted before any check, so refused requests count too.
  ++tokenRequests_;
  if (req.Header("Content-Type") != "application/x-www-form-urlencoded") return oauthError(400, "invalid_request");
  if (!opts_.resource.empty() && formValue(form, "resource") != opts_.resource) {
    return oauthError(400, "invalid_target");
  }
  const std::string grant = formValue(form, "grant_type");
  if (grant == "authorization_code") {
    // PKCE: hashing the verifier sent now must give the challenge sent to /authorize. The redirect
    // URI must also be the same in both requests.
    if (formValue(form, "code") != "code-1" || authorize_.empty() ||
        formValue(form, "redirect_uri") != authorize_["redirect_uri"] ||
        authorize_["code_challenge_method"] != "S256" ||
        S256Challenge(formValue(form, "code_verifier")) != authorize_["code_challenge"]) {
      return oauthError(400, "invalid_grant");
    }
    auto tokens = issue();
    // Only this exchange records a scope. Access tokens from a refresh or from IssueTokens get no
    // entry, and GrantedScope returns "" for them.
    granted_[tokens["access_token"].get<std::string>()] = authorize_["scope"];
    return Reply::Json(200, tokens);
  }
  if (grant == "refresh_token") {
    ++refreshRequests_;
    // Answers before the token is looked at, so it stays live and is not listed as rejected; the
    // same token works once the fault is lifted.
    if (fault_ == Fault::kServerError) return Reply::Text(500, "token service down");
    const std::string rt = formValue(form, "refresh_token");
    // kInvalidGrant refuses even a live token, but does not remove it from liveRefresh_.
    if (fault_ == Fault::kInvalidGrant || !liveRefresh_.count(rt)) {
      rejected_.push_back(rt);
      return oauthError(400, "invalid_grant");
    }
    // With rotation, a refresh with rt-1 retires it and a second use is rejected. Without it, rt-1
    // stays usable although the reply still carries a new refresh token.
    if (opts_.rotate_refresh_tokens) liveRefresh_.erase(rt);
    return Reply::Json(200, issue());
  }
  return oauthError(400, "unsupported_grant_type");
}

// Applies from the next token request on; an empty resource turns the check off.
void FakeAuthServer::ExpectResource(std::string resource) {
  std::lock_guard lock(mu_);
  opts_.resource = std::move(resource);
}

// The fault holds for every refresh until another call changes it; code exchanges are unaffected.
void FakeAuthServer::SetRefreshFault(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}

// Makes a live pair without any authorization, for a test that starts with stored tokens. access
// may be null.
std::string FakeAuthServer::IssueTokens(std::string* access) {
  std::lock_guard lock(mu_);
  auto t = issue();
  if (access) *access = t["access_token"].get<std::string>();
  return t["refresh_token"].get<std::string>();
}

bool FakeAuthServer::IsLiveAccessToken(const std::string& token) const {
  std::lock_guard lock(mu_);
  return liveAccess_.count(token) > 0;
}

std::string FakeAuthServer::GrantedScope(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = granted_.find(token);
  return it == granted_.end() ? "" : it->second;
}

int FakeAuthServer::TokenRequests() const {
  std::lock_guard lock(mu_);
  return tokenRequests_;
}

int FakeAuthServer::RefreshRequests() const {
  std::lock_guard lock(mu_);
  return refreshRequests_;
}

std::map<std::string, std::string> FakeAuthServer::LastAuthorize() const {
  std::lock_guard lock(mu_);
  return authorize_;
}

std::vector<std::string> FakeAuthServer::RejectedRefreshTokens() const {
  std::lock_guard lock(mu_);
  return rejected_;
}

// ---- the protected MCP server ----

FakeProtectedMCP::FakeProtectedMCP(Options options) : opts_(std::move(options)) {}

// Empty options leave their metadata keys out.
base::Result<void> FakeProtectedMCP::Start() {
  if (auto r = server_.Start(); !r) return r;
  nlohmann::json prm = {{"resource", url()}};
  if (!opts_.authorization_server.empty()) prm["authorization_servers"] = {opts_.authorization_server};
  if (!opts_.scopes.empty()) prm["scopes_supported"] = opts_.scopes;
  server_.Route("GET", opts_.metadata_path).Always(Reply::Json(200, prm));
  server_.Route("POST", "/mcp").Handle([this](const Request& req) { return handle(req); });
  // For MCP over HTTP, 405 on GET tells the client that no event stream is offered here.
  server_.Route("GET", "/mcp").Always(Reply::Status(405));
  server_.Route("HEAD", "/mcp").Always(Reply::Status(405));
  server_.Route("DELETE", "/mcp").Always(Reply::Status(200));
  return base::Ok();
}

// Checks run in a fixed order: forced failure, 401, 403 for scope, then the JSON-RPC answer. The
// callbacks are called without mu_ held.
Reply FakeProtectedMCP::handle(const Request& req) {
  const std::string auth = req.Header("Authorization");
  auto msg = req.JsonBody();
  // A body that is not a JSON object counts as having no method, but its Authorization header is
  // still judged and recorded.
  const std::string method = msg && msg->is_object() ? msg->value("method", "") : "";
  // Without an accepts callback every request is unauthorized.
  bool unauthorized = !opts_.accepts || !opts_.accepts(auth);
  {
    std::lock_guard lock(mu_);
    authorizations_.push_back(auth);
    if (method == "initialize") {
      // Only an initialize that carries credentials counts. With unauthorized_first at 2, the
      // first two of those get 401 even if accepts approves, and the third is left to accepts.
      if (!auth.empty()) ++initializes_;
      if (opts_.fail_status != 0) return Reply::Text(opts_.fail_status, "mcp server broke");
      if (!auth.empty() && initializes_ <= opts_.unauthorized_first) unauthorized = true;
    }
  }
  if (unauthorized) {
    return Reply::Text(401, "unauthorized")
        .WithHeader("WWW-Authenticate",
                    "Bearer error=\"invalid_token\", resource_metadata=\"" + metadataURL() + "\"");
  }
  if (auto need = opts_.method_scopes.find(method); need != opts_.method_scopes.end()) {
    // The spaces around both sides make this a whole-word match: a granted "read:all" does not
    // satisfy a needed "read". Every needed word must be present, in any order.
    const std::string have = " " + (opts_.granted ? opts_.granted(auth) : std::string()) + " ";
    std::istringstream words(need->second);
    bool enough = true;
    for (std::string w; words >> w;) enough = enough && have.find(" " + w + " ") != std::string::npos;
    if (!enough) {
      {
        std::lock_guard lock(mu_);
        ++refusedForScope_;
      }
      return Reply::Text(403, "insufficient scope")
          .WithHeader("WWW-Authenticate", "Bearer error=\"insufficient_scope\", scope=\"" + need->second +
                                              "\", resource_metadata=\"" + metadataURL() + "\"");
    }
  }
  // A message without an id is a notification, which gets 202 and no JSON-RPC reply; so does a
  // body that did not parse.
  if (!msg || !msg->contains("id")) return Reply::Status(202);
  nlohmann::json result;
  if (method == "initialize") {
    result = {{"protocolVersion", "2025-06-18"},
              {"capabilities", {{"tools", nlohmann::json::object()}}},
              {"serverInfo", {{"name", "fake-protected"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    result = {{"tools",
               {{{"name", "whoami"},
                 {"description", "Says who called."},
                 {"inputSchema", {{"type", "object"}, {"properties", nlohmann::json::object()}}}}}}};
  } else if (method == "tools/call") {
    // Echoes the whole header, so a test can tell which token the call used, as in "called with
    // Bearer at-2".
    result = {{"content", {{{"type", "text"}, {"text", "called with " + auth}}}}};
  } else {
    // An unknown method is a JSON-RPC error, so the HTTP status remains 200.
    return Reply::Json(200, {{"jsonrpc", "2.0"}, {"id", (*msg)["id"]},
                             {"error", {{"code", -32601}, {"message", "method not found"}}}});
  }
  return Reply::Json(200, {{"jsonrpc", "2.0"}, {"id", (*msg)["id"]}, {"result", result}});
}

std::vector<std::string> FakeProtectedMCP::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

int FakeProtectedMCP::Initializes() const {
  std::lock_guard lock(mu_);
  return initializes_;
}

int FakeProtectedMCP::RefusedForScope() const {
  std::lock_guard lock(mu_);
  return refusedForScope_;
}

}  // namespace vorlan::testing
