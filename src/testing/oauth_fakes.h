// Loopback stand-ins for an OAuth 2.0 authorization server and an MCP server
// it protects, both on HttpServer (127.0.0.1 only).
//
// FakeAuthServer serves its metadata (issuer = url() + issuer_path) at the
// oauth-authorization-server well-known path form, "/register" (which accepts
// only the exact registration body a client of redirect_uri sends),
// "/authorize" (302 to the redirect URI with a code and the state) and
// "/token", which checks the PKCE verifier against the challenge seen at
// "/authorize", the redirect URI and the resource, and issues "at-N"/"rt-N"
// tokens. Refresh grants must present a live refresh token; with rotation on,
// a used one dies. A fault can make every refresh fail.
//
// FakeProtectedMCP answers POST /mcp with 401 and a Bearer challenge naming
// its protected-resource metadata (Options::metadata_path) until the Authorization header carries a
// token its check accepts; then initialize, tools/list (one tool "whoami")
// and tools/call as JSON. A method can ask for a larger scope than the token
// was granted: it then answers 403 with an insufficient_scope challenge.
//
// Threads: the handlers run on the servers' io threads; every member is safe
// from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/http_server.h"

namespace vorlan::testing {

// Unpadded base64url of SHA-256 of text: the S256 code challenge.
std::string S256Challenge(const std::string& verifier);

class FakeAuthServer {
 public:
  struct Options {
    std::string issuer_path;                 // "" or "/tenant"
    std::vector<std::string> challenge_methods = {"S256"};
    std::string redirect_uri;                // what /register expects
    std::string resource;                    // what /token expects ("" : any)
    bool registration = true;                // offer /register
    bool rotate_refresh_tokens = false;
    int expires_in = 3600;
    // Shown in the metadata instead of the real one (for a mismatch).
    std::string issuer_override;
    // The metadata says client ids may be client metadata document URLs.
    bool client_id_metadata_documents = false;
  };
  enum class Fault { kNone, kInvalidGrant, kServerError };

  FakeAuthServer();
  explicit FakeAuthServer(Options options);
  base::Result<void> Start();

  std::string url() const { return server_.url(); }
  std::string issuer() const;
  HttpServer& server() { return server_; }

  // The resource /token expects from now on ("" : any).
  void ExpectResource(std::string resource);
  // The refresh grants' answer from now on.
  void SetRefreshFault(Fault fault);
  // A live refresh token the server accepts (for tokens a test stores).
  std::string IssueTokens(std::string* access = nullptr);
  bool IsLiveAccessToken(const std::string& token) const;
  // The scope the sign-in that issued token asked for ("" : none, or a
  // token this server did not issue by a sign-in).
  std::string GrantedScope(const std::string& token) const;
  int TokenRequests() const;
  int RefreshRequests() const;
  // The query of the last /authorize request.
  std::map<std::string, std::string> LastAuthorize() const;
  std::vector<std::string> RejectedRefreshTokens() const;

 private:
  Reply token(const Request& req);
  nlohmann::json issue();  // under mu_

  Options opts_;
  HttpServer server_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  int serial_ = 0;
  int tokenRequests_ = 0;
  int refreshRequests_ = 0;
  Fault fault_ = Fault::kNone;
  std::map<std::string, std::string> authorize_;
  std::set<std::string> liveAccess_;
  std::set<std::string> liveRefresh_;
  std::map<std::string, std::string> granted_;  // access token -> scope
  std::vector<std::string> rejected_;
};

class FakeProtectedMCP {
 public:
  struct Options {
    // The Authorization header value it accepts (null: none).
    std::function<bool(const std::string& authorization)> accepts;
    std::string authorization_server;  // named by the metadata
    std::vector<std::string> scopes;   // "scopes_supported" of the metadata
    // An initialize with a token answers 401 this often first.
    int unauthorized_first = 0;
    int fail_status = 0;               // initialize answers this status (not 0)
    // Where the protected-resource metadata is served; not the well-known
    // path: then only the challenge of a POST names it, and HEAD and GET of
    // /mcp carry no challenge (405), as many streamable-HTTP servers do.
    std::string metadata_path = "/.well-known/oauth-protected-resource/mcp";
    // Methods that need a scope ("tools/call" -> "read write"): a token
    // whose granted scope lacks one of its words is answered 403 with
    // Bearer error="insufficient_scope" and that scope.
    std::map<std::string, std::string> method_scopes;
    // The scope granted to the Authorization header's token.
    std::function<std::string(const std::string& authorization)> granted;
  };

  explicit FakeProtectedMCP(Options options);
  base::Result<void> Start();

  std::string url() const { return server_.url() + "/mcp"; }
  std::string metadataURL() const { return server_.url() + opts_.metadata_path; }
  HttpServer& server() { return server_; }
  // Authorization values of the POSTs, in order.
  std::vector<std::string> Authorizations() const;
  // The initialize requests that carried an Authorization header (a
  // client's unauthenticated first request, or a sign-in's probe, is not
  // counted).
  int Initializes() const;
  // The requests answered 403 insufficient_scope.
  int RefusedForScope() const;

 private:
  Reply handle(const Request& req);

  Options opts_;
  HttpServer server_;
  mutable std::mutex mu_;
  std::vector<std::string> authorizations_;  // guarded by mu_
  int refusedForScope_ = 0;                  // guarded by mu_
  int initializes_ = 0;                      // guarded by mu_
};

}  // namespace vorlan::testing
