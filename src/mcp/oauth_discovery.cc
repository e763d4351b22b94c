// Where a server's authorization server is and what it offers: protected
// resource metadata (from the WWW-Authenticate challenge of the real
// request, else of an unauthenticated initialize POST, HEAD or GET, then the
// well-known path and root forms), then authorization server metadata (the
// oauth-authorization-server and openid-configuration documents). Also the
// plain client every OAuth request goes through.
#include <arpa/inet.h>

#include <functional>

#include <fmt/format.h>

#include "base/gostr.h"
#include "base/record_codec.h"
#include "mcp/oauth_internal.h"

namespace vorlan::mcp {
namespace {

// Finds the metadata documents an OAuth sign-in needs and refuses those that do not fit the server
// or issuer they were fetched for. discoverProtectedResourceMeta tries the URL named in a
// challenge, then probes the server for one, then the well-known locations; discoverAuthServerMeta
// walks a list of candidates for an issuer. Both pass each document through fetchJSON, a decoder
// and a check, and return the first that gets through. Requests share one RedirectLayer, and
// challenge headers are taken apart by scanAuthParams, which calls back for each parameter it
// reads.
constexpr size_t kMaxMetadataBytes = 1 << 20;
constexpr int kMaxRedirects = 10;

bool isRedirectStatus(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::string lowerASCII(std::string_view s) { return base::ToLowerASCII(s); }

std::optional<base::Error> joinErrors(const std::vector<base::Error>& errs) {
  if (errs.empty()) return std::nullopt;
  return base::Error::Join(errs);
}

// Space, comma, '=' and the double quote are not token characters, and the scanner below relies on
// a token ending at them. Taking unsigned char keeps isalnum defined for bytes above 127.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isAuthWS(char c) { return c == ' ' || c == '\t'; }

size_t skipAuthWS(std::string_view s, size_t i) {
  while (i < s.size() && isAuthWS(s[i])) ++i;
  return i;
}

// The next comma at or after i that is outside a quoted string; s.size()
// when there is none.
size_t nextCommaOutsideQuotes(std::string_view s, size_t i) {
  bool quoted = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string. If the
        // backslash comes last, i passes the end and the loop stops.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      return i;
    }
  }
  return s.size();
}

// The path used after a well-known prefix: "" for no path or "/".
std::string wellKnownSuffixPath(const ht::URL& u) {
  std::string p = u.EscapedPath();
  // Any other path is kept as it is, still escaped: "/tenant/" keeps its final slash.
  return p == "/" ? "" : p;
}

}  // namespace

// ---- the plain client ----

base::Result<std::string> resolveReference(const std::string& base, const std::string& ref) {
  auto r = ht::ParseURL(ref);
  if (!r) return base::Fail(r.error());
  if (!r->scheme.empty()) return r->String();
  auto b = ht::ParseURL(base);
  if (!b) return base::Fail(b.error());
  if (ref.rfind("//", 0) == 0) return b->scheme + ":" + ref;
  std::string origin = b->scheme + "://" + b->host;
  if (!ref.empty() && ref[0] == '/') return origin + ref;
  // Keeps the base path up to its last slash: with the base path "/a/b" and the reference "c", the
  // path is cut to "/a/" and the result ends in "/a/c". A base without a path gives "/".
  std::string dir = b->EscapedPath();
  dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  if (ref.empty()) return b->String();
  if (ref[0] == '?') return origin + b->EscapedPath() + ref;
  return origin + dir + ref;
}

// Follows redirects itself, one next_ call per hop, working on a copy of the request so the
// caller's stays unchanged. A response that is not handed back has its body closed first.
base::Result<ht::Response> RedirectLayer::RoundTrip(const ht::Request& request) {
  ht::Request req = request;
  for (int hops = 0;; ++hops) {
    auto resp = next_->RoundTrip(req);
    if (!resp || !isRedirectStatus(resp->status_code)) return resp;
    std::string location = resp->headers.Get("Location");
    if (location.empty()) return resp;
    // These two codes resend the body, but a body_reader is a stream that the first call may have
    // used up, so the redirect response itself goes back to the caller. A body held in the string
    // can be sent again.
    if ((resp->status_code == 307 || resp->status_code == 308) && req.body_reader) return resp;
    if (hops == kMaxRedirects) {
      resp->body->Close();
      return base::Fail("stopped after {} redirects", kMaxRedirects);
    }
    auto target = resolveReference(req.url, location);
    if (!target) {
      resp->body->Close();
      return base::Fail("failed to parse Location header {}: {}", base::GoQuote(location), target.error().Message());
    }
    resp->body->Close();
    // 301, 302 and 303 turn into a GET with no body, and the headers describing that body go with
    // it; HEAD stays HEAD. 307 and 308 keep method and body.
    if (resp->status_code != 307 && resp->status_code != 308) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.content_length = -1;
      req.headers.Del("Content-Type");
      req.headers.Del("Content-Length");
    }
    // Compared before req.url is replaced. Credentials are dropped when the origin changes, and
    // since req carries over to the next hop, a redirect back to the first origin does not restore
    // them.
    if (!ht::SameOrigin(req.url, *target)) {
      req.headers.Del("Authorization");
      req.headers.Del("Www-Authenticate");
      req.headers.Del("Cookie");
    }
    req.url = *target;
  }
}

ht::HTTPClient plainHTTPClient() {
  static const auto transport = std::make_shared<RedirectLayer>(ht::DefaultTransport());
  return ht::HTTPClient{transport, base::Duration{0}};
}

// ---- URLs ----

base::Result<std::string> urlOrigin(const std::string& url) {
  auto u = ht::ParseURL(url);
  if (!u) return base::Fail(u.error());
  return u->scheme + "://" + u->host;
}

bool isLoopbackHost(std::string_view hostname) {
  std::string h = lowerASCII(hostname);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Result<void> checkEndpointTransport(const std::string& what, const std::string& url) {
  auto u = ht::ParseURL(url);
  if (!u) return base::Fail(u.error());
  std::string scheme = lowerASCII(u->scheme);
  if (scheme == "https" && !u->host.empty()) return base::Ok();
  if (scheme == "http" && isLoopbackHost(u->Hostname())) return base::Ok();
  return base::Fail("{} {} must use https (or a loopback host)", what, base::GoQuote(url));
}

// Gives the spelling in which two server URLs are compared. Scheme and host are lowercased and the
// fragment goes, while path and query keep their case. A path of just "/" is dropped when there is
// no query; "/mcp/" keeps its final slash.
base::Result<std::string> canonicalMCPResource(const std::string& serverURL) {
  std::string trimmed = base::TrimSpace(serverURL);
  if (trimmed.empty()) return base::Fail("server URL is required");
  auto u = ht::ParseURL(trimmed);
  if (!u) return base::Fail(u.error());
  if (base::TrimSpace(u->scheme).empty() || base::TrimSpace(u->host).empty()) {
    return base::Fail("invalid server URL {}", base::GoQuote(trimmed));
  }
  u->scheme = lowerASCII(u->scheme);
  u->host = lowerASCII(u->host);
  u->fragment.clear();
  if (u->path == "/" && u->raw_query.empty() && !u->force_query) {
    u->path.clear();
    u->raw_path.clear();
  }
  return u->String();
}

// ---- fetching ----

base::Result<base::Json> fetchJSON(const base::Context& ctx, const std::string& url) {
  ht::Request req;
  req.method = "GET";
  req.url = url;
  req.ctx = ctx;
  auto resp = plainHTTPClient().Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status_code != 200) {
    resp->body->Close();
    std::string status = resp->status.empty() ? std::to_string(resp->status_code) : resp->status;
    return base::Fail("GET {}: {}", url, status);
  }
  std::string body;
  char buf[16384];
  // Reads at most 1 MiB. A longer body is cut there, and the cut text still goes to ParseJSON.
  while (body.size() < kMaxMetadataBytes) {
    auto n = resp->body->Read(buf, std::min(sizeof buf, kMaxMetadataBytes - body.size()));
    if (!n) {
      resp->body->Close();
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  resp->body->Close();
  return base::ParseJSON(body);
}

base::Result<ProtectedResourceMeta> decodeProtectedResourceMeta(const base::Json& j) {
  // Checked before the Reader, so a JSON array, string or null gets an error that names its kind.
  if (!j.is_object()) return base::Fail(base::UnmarshalValueError(base::GoJSONKind(j), "mcp.protectedResourceMeta"));
  ProtectedResourceMeta m;
  // The errors name the record with its package, as they always have.
  auto ok = base::codec::Reader(j, "mcp.protectedResourceMeta")
                .Str("resource", &m.resource)
                .StrList("authorization_servers", &m.authorizationServers)
                .StrList("scopes_supported", &m.scopesSupported)
                .Done();
  if (!ok) return base::Fail(ok.error());
  return m;
}

base::Result<AuthServerMeta> decodeAuthServerMeta(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::UnmarshalValueError(base::GoJSONKind(j), "mcp.authServerMeta"));
  AuthServerMeta m;
  auto ok = base::codec::Reader(j, "mcp.authServerMeta")
                .Str("issuer", &m.issuer)
                .Str("authorization_endpoint", &m.authorizationEndpoint)
                .Str("token_endpoint", &m.tokenEndpoint)
                .Str("registration_endpoint", &m.registrationEndpoint)
                .StrList("scopes_supported", &m.scopesSupported)
                .StrList("response_types_supported", &m.responseTypesSupported)
                .StrList("grant_types_supported", &m.grantTypesSupported)
                .StrList("code_challenge_methods_supported", &m.codeChallengeMethodsSupported)
                .StrList("token_endpoint_auth_methods_supported", &m.tokenEndpointAuthMethodsSupported)
                .Done();
  if (!ok) return base::Fail(ok.error());
  // Read by hand, so a value of another type leaves the field as it was instead of failing the
  // document.
  if (auto it = j.find("client_id_metadata_document_supported"); it != j.end() && it->is_boolean()) {
    m.clientIDMetadataDocumentSupported = it->get<bool>();
  }
  return m;
}

// ---- the checks on discovered documents ----

base::Result<void> checkProtectedResource(const ProtectedResourceMeta& doc, const std::string& serverURL) {
  // Accepts a document that names this server or a parent path of it on the same scheme, host and
  // user. For a server at "/mcp/v1", a resource at "/mcp" passes and one at "/mc" does not.
  std::string named = base::TrimSpace(doc.resource);
  if (named.empty()) return base::Ok();  // the canonical server URL is used
  auto want = canonicalMCPResource(serverURL);
  auto got = canonicalMCPResource(named);
  auto refuse = [&] {
    return base::Fail("protected resource metadata names resource {}, not {}", base::GoQuote(named),
                      base::GoQuote(want ? *want : serverURL));
  };
  if (!want || !got) return refuse();
  if (*got == *want) return base::Ok();
  auto w = ht::ParseURL(*want), g = ht::ParseURL(*got);
  if (!w || !g || w->scheme != g->scheme || w->host != g->host || w->user != g->user || !g->raw_query.empty() ||
      g->force_query) {
    return refuse();
  }
  std::string prefix = g->EscapedPath(), path = w->EscapedPath();
  if (prefix.empty() || prefix == "/") return base::Ok();
  if (path == prefix) return base::Ok();
  // The added slash makes the prefix end on a whole segment: "/mcp" becomes "/mcp/", which
  // "/mcp/v1" starts with and "/mcpx" does not.
  if (prefix.back() != '/') prefix += '/';
  if (path.rfind(prefix, 0) == 0) return base::Ok();
  return refuse();
}

base::Result<void> checkAuthServerMeta(const AuthServerMeta& meta, const std::string& issuerURL) {
  // One trailing slash and outer spaces are ignored on both sides; otherwise the issuers must
  // match exactly, case included.
  auto unslash = [](std::string s) {
    s = base::TrimSpace(s);
    if (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  if (unslash(meta.issuer) != unslash(issuerURL)) {
    return base::Fail("authorization server metadata names issuer {}, not {}", base::GoQuote(meta.issuer),
                      base::GoQuote(issuerURL));
  }
  for (auto [what, url] : {std::pair{"authorization_endpoint", &meta.authorizationEndpoint},
                           std::pair{"token_endpoint", &meta.tokenEndpoint},
                           std::pair{"registration_endpoint", &meta.registrationEndpoint}}) {
    // An endpoint the document leaves out is not an error at this point; only those present are
    // checked.
    if (base::TrimSpace(*url).empty()) continue;
    if (auto r = checkEndpointTransport(what, *url); !r) return r;
  }
  return base::Ok();
}

// ---- the WWW-Authenticate scanner ----

std::pair<std::string, size_t> readAuthToken(std::string_view s, size_t pos) {
  // Returns the token at pos and the index after it. When no token starts there, the text is empty
  // and the index is pos itself. pos must not exceed s.size(), or substr throws.
  size_t j = pos;
  while (j < s.size() && isTokenChar(static_cast<unsigned char>(s[j]))) ++j;
  return {std::string(s.substr(pos, j - pos)), j};
}

// Called with the index just after a token, to tell a parameter from token68 data. In "realm=x"
// the '=' is followed by a value; in "abc==" it is followed by another '=' and in "abc=" by
// nothing, so both of those are refused.
bool looksLikeAuthParam(std::string_view s, size_t pos) {
  size_t i = skipAuthWS(s, pos);
  if (i >= s.size() || s[i] != '=') return false;
  i = skipAuthWS(s, i + 1);
  if (i >= s.size()) return false;
  return s[i] != '=' && s[i] != ',';
}

// Returns the value, the index after it and whether one was read. A quoted value is unescaped and
// may be empty; an unquoted one ends at a space, tab or comma and must not be empty. An unclosed
// quote fails and gives back pos.
AuthParamValue readAuthParamValue(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {"", pos, false};
  if (s[pos] == '"') {
    std::string v;
    for (size_t j = pos + 1; j < s.size(); ++j) {
      char c = s[j];
      if (c == '\\') {
        if (j + 1 >= s.size()) return {"", pos, false};
        v += s[++j];
      } else if (c == '"') {
        return {std::move(v), j + 1, true};
      } else {
        v += c;
      }
    }
    return {"", pos, false};
  }
  size_t j = pos;
  while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != ',') ++j;
  std::string v = base::TrimSpace(s.substr(pos, j - pos));
  bool ok = !v.empty();
  return {std::move(v), j, ok};
}

// Walks a header that may hold several challenges and calls fn for each parameter together with
// its scheme; fn returns true to end the scan. Given Basic abc==, Bearer realm="a,b", scope="x",
// the scan skips abc== up to the comma, then reports realm with the value a,b and scope with the
// value x, both under Bearer.
void scanAuthParams(std::string_view s,
                    const std::function<bool(std::string_view scheme, std::string_view name, std::string value)>& fn) {
  size_t pos = 0;
  for (;;) {
    // A challenge: its scheme, then a token68 or parameters.
    while (pos < s.size() && (isAuthWS(s[pos]) || s[pos] == ',')) ++pos;
    if (pos >= s.size()) return;
    auto [scheme, afterScheme] = readAuthToken(s, pos);
    if (scheme.empty()) return;
    pos = skipAuthWS(s, afterScheme);
    if (pos >= s.size()) return;
    if (s[pos] == ',') continue;
    auto [first, afterFirst] = readAuthToken(s, pos);
    // A token68 has no name to report, so the scan moves on to the comma after it. Quotes are
    // honoured, so a comma inside a string does not pass for the end.
    if (first.empty() || !looksLikeAuthParam(s, afterFirst)) {
      pos = nextCommaOutsideQuotes(s, pos);
      continue;
    }
    for (;;) {
      auto [name, afterName] = readAuthToken(s, pos);
      if (name.empty()) break;
      size_t q = skipAuthWS(s, afterName);
      if (q >= s.size() || s[q] != '=') {
        pos = afterName;
        break;
      }
      q = skipAuthWS(s, q + 1);
      AuthParamValue v = readAuthParamValue(s, q);
      if (!v.ok) {
        // For an unclosed quote, pos is left on the quote, which starts no token, so the outer
        // loop then returns.
        pos = q;
        break;
      }
      if (fn(scheme, name, std::move(v.value))) return;
      q = skipAuthWS(s, v.next);
      if (q < s.size() && s[q] == ',') {
        q = skipAuthWS(s, q + 1);
        // After a comma comes either another parameter or a new scheme. In "scope=x, Basic
        // realm=y", Basic is not followed by '=', so pos is left on it and the outer loop reads it
        // as a scheme.
        auto [next, afterNext] = readAuthToken(s, q);
        pos = q;
        if (!next.empty() && looksLikeAuthParam(s, afterNext)) continue;
        break;
      }
      pos = q;
      break;
    }
  }
}

std::optional<std::string> parseResourceMetadataFromWWWAuthenticate(std::string_view s) {
  std::optional<std::string> found;
  scanAuthParams(s, [&](std::string_view scheme, std::string_view name, std::string value) {
    if (!ht::EqualFold(scheme, "Bearer") || !ht::EqualFold(name, "resource_metadata")) return false;
    std::string v = base::TrimSpace(value);
    if (v.empty()) return false;
    found = std::move(v);
    return true;
  });
  return found;
}

// Folds the Bearer challenges of the header into one record. The callback never ends the scan, as
// the three parameters may come in any order. Empty values and those over 4096 bytes are ignored,
// leaving room for a later one.
OAuthChallenge ParseOAuthChallenge(std::string_view header) {
  OAuthChallenge out;
  scanAuthParams(header, [&](std::string_view scheme, std::string_view name, std::string value) {
    if (!ht::EqualFold(scheme, "Bearer")) return false;
    std::string v = base::TrimSpace(value);
    if (v.empty() || v.size() > 4096) return false;
    // The first value of each parameter holds.
    if (ht::EqualFold(name, "resource_metadata") && out.ResourceMetadata.empty()) out.ResourceMetadata = v;
    if (ht::EqualFold(name, "scope") && out.Scope.empty()) out.Scope = v;
    if (ht::EqualFold(name, "error") && out.Error.empty()) out.Error = v;
    return false;
  });
  return out;
}

// ---- protected resource metadata ----

namespace {

// A document comes back only if it also passed checkProtectedResource, so the callers below need
// no check of their own.
base::Result<ProtectedResourceMeta> fetchProtectedResource(const base::Context& ctx, const std::string& metadataURL,
                                                           const std::string& serverURL) {
  auto j = fetchJSON(ctx, metadataURL);
  if (!j) return base::Fail(j.error());
  auto doc = decodeProtectedResourceMeta(*j);
  if (!doc) return doc;
  if (auto ok = checkProtectedResource(*doc, serverURL); !ok) return base::Fail(ok.error());
  return doc;
}

}  // namespace

// Sets no Authorization header, so that the server answers with its challenge. The response body
// is left open for the caller to close.
base::Result<ht::Response> sendAuthProbe(const base::Context& ctx, const std::string& method,
                                         const std::string& serverURL) {
  ht::Request req;
  req.method = method;
  req.url = serverURL;
  req.ctx = ctx;
  if (method == "POST") {
    // What a client sends first; a server may challenge nothing else.
    req.body = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
               R"("capabilities":{},"clientInfo":{"name":"vorlan-cli","version":"v0"}}})";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
  }
  return plainHTTPClient().Do(req);
}

// doc and err can both be set: err then holds the failures met before the document was found. Both
// can also be empty, when the server answers without naming a metadata URL.
Discovered<ProtectedResourceMeta> discoverProtectedResourceMetaFromHeader(const base::Context& ctx,
                                                                          const std::string& serverURL,
                                                                          const OAuthChallenge* given) {
  Discovered<ProtectedResourceMeta> out;
  if (auto u = ht::ParseURL(serverURL); !u) {
    out.err = u.error();
    return out;
  }
  std::vector<base::Error> errs;
  // Kept in the result even if its metadata URL yields no document, and the probes below do not
  // overwrite it.
  if (given != nullptr) out.challenge = *given;
  if (given != nullptr && !given->ResourceMetadata.empty()) {
    auto doc = fetchProtectedResource(ctx, given->ResourceMetadata, serverURL);
    if (doc) {
      out.doc = std::move(*doc);
      return out;
    }
    errs.push_back(doc.error());
  }
  // The real request's challenge came with the call; without one the probe
  // sends what a client sends first, and HEAD and GET only after that.
  std::vector<const char*> methods = {"HEAD", "GET"};
  if (given == nullptr) methods.insert(methods.begin(), "POST");
  for (const char* method : methods) {
    auto resp = sendAuthProbe(ctx, method, serverURL);
    if (!resp) {
      errs.push_back(resp.error());
      continue;
    }
    std::vector<std::string> values = resp->headers.Values("WWW-Authenticate");
    resp->body->Close();
    for (const auto& value : values) {
      // Keeps the first probed challenge that carries a scope, whole; later ones do not replace
      // it.
      if (given == nullptr && out.challenge.Scope.empty()) {
        OAuthChallenge c = ParseOAuthChallenge(value);
        if (!c.Scope.empty()) out.challenge = c;
      }
      auto metadataURL = parseResourceMetadataFromWWWAuthenticate(value);
      if (!metadataURL) continue;
      auto doc = fetchProtectedResource(ctx, *metadataURL, serverURL);
      if (doc) {
        out.doc = std::move(*doc);
        out.err = joinErrors(errs);
        return out;
      }
      errs.push_back(doc.error());
    }
  }
  out.err = joinErrors(errs);
  return out;
}

Discovered<ProtectedResourceMeta> discoverProtectedResourceMeta(const base::Context& ctx,
                                                                const std::string& serverURL,
                                                                const OAuthChallenge* given) {
  Discovered<ProtectedResourceMeta> out;
  auto u = ht::ParseURL(serverURL);
  if (!u) {
    out.err = u.error();
    return out;
  }
  std::vector<base::Error> errs;
  auto header = discoverProtectedResourceMetaFromHeader(ctx, serverURL, given);
  out.challenge = header.challenge;
  if (header.err) errs.push_back(*header.err);
  if (header.doc) {
    out.doc = std::move(header.doc);
    out.err = joinErrors(errs);
    return out;
  }
  const std::string base = u->scheme + "://" + u->host + "/.well-known/oauth-protected-resource";
  std::vector<std::string> candidates;
  std::string path = wellKnownSuffixPath(*u);
  // A server path of "/mcp" gives "/.well-known/oauth-protected-resource/mcp" first, then the same
  // location without "/mcp".
  if (!path.empty()) candidates.push_back(base + path);
  candidates.push_back(base);
  for (const auto& url : candidates) {
    auto doc = fetchProtectedResource(ctx, url, serverURL);
    if (doc) {
      out.doc = std::move(*doc);
      return out;
    }
    errs.push_back(doc.error());
  }
  out.err = joinErrors(errs);
  return out;
}

// ---- authorization server metadata ----

base::Result<AuthServerMeta> discoverAuthServerMeta(const base::Context& ctx, const std::string& issuerURL,
                                                    bool* anyDocument) {
  // Cleared first and set once a candidate returns parsable JSON, even one that is then refused,
  // so a caller can tell refused metadata from none at all.
  if (anyDocument != nullptr) *anyDocument = false;
  auto u = ht::ParseURL(issuerURL);
  if (!u) return base::Fail(u.error());
  const std::string origin = u->scheme + "://" + u->host;
  const std::string path = wellKnownSuffixPath(*u);
  std::vector<std::string> candidates;
  const char* kOAuth = "/.well-known/oauth-authorization-server";
  const char* kOpenID = "/.well-known/openid-configuration";
  if (path.empty()) {
    candidates = {origin + kOAuth, origin + kOpenID};
  } else {
    // The protocol's order for an issuer with a path (both inserted forms,
    // then OpenID's appended one); the root forms only after them, since a
    // tenant's server may answer its root with another tenant's document.
    candidates = {origin + kOAuth + path, origin + kOpenID + path, origin + path + kOpenID, origin + kOAuth,
                  origin + kOpenID};
  }
  std::vector<base::Error> errs;
  for (const auto& url : candidates) {
    auto j = fetchJSON(ctx, url);
    if (j && anyDocument != nullptr) *anyDocument = true;
    base::Result<AuthServerMeta> meta =
        j ? decodeAuthServerMeta(*j) : base::Result<AuthServerMeta>(base::Fail(j.error()));
    if (meta) {
      // The issuer check applies to the root forms too, so a document found there that names
      // another issuer is refused and the loop goes on.
      if (auto ok = checkAuthServerMeta(*meta, issuerURL); !ok) {
        meta = base::Fail(base::Error::Wrapped(fmt::format("GET {}: {}", url, ok.error().Message()), ok.error()));
      }
    }
    if (meta) return meta;
    errs.push_back(meta.error());
  }
  // Reached only when every candidate failed, so errs holds one error for each.
  base::Error joined = base::Error::Join(errs);
  return base::Fail(base::Error::Wrapped(
      fmt::format("failed to discover auth server metadata from {}: {}", base::GoQuote(issuerURL), joined.Message()),
      joined));
}

}  // namespace vorlan::mcp
