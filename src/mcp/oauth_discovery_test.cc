/*
 * Checks MCP OAuth discovery from the reading of a WWW-Authenticate header to the fetching and
 * vetting of metadata documents. Parsing is covered by tables of inputs and expected outputs,
 * while the network steps run against local HTTP servers whose replies are scripted per method and
 * path. Those tests often compare the server's request log as well as the result, so the order in
 * which addresses are tried is part of the expected behaviour. Each test builds its own servers,
 * and no state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mcp/oauth_internal.h"
#include "testing/http_server.h"

namespace vorlan::mcp {
namespace {

using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

// Flattens the server's log into strings such as "GET /prm", keeping the log's order, so that one
// vector comparison checks the methods, the paths, their sequence and the absence of extra
// requests.
std::vector<std::string> requestedPaths(const HttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) out.push_back(r.method + " " + r.path);
  return out;
}

// Runs the whole header scanner over a table first and then its helper steps alone, so a failure
// in a helper can be told apart from one in the way they are combined.
TEST(McpOAuthDiscoveryTest, WWWAuthenticateScanner) {
  struct Case {
    std::string header;
    std::optional<std::string> want;
  };
  // The rows pin these rules: scheme and parameter names match in any case, only Bearer parameters
  // count, blank values are passed over in favour of a later one, a comma inside quotes does not
  // split, and an unterminated quoted string gives nothing. A backslash before the closing quote
  // escapes it, so that row is unterminated too.
  const std::vector<Case> cases = {
      {R"(Basic realm="x", Bearer error="invalid_token", resource_metadata="http://h/prm")", "http://h/prm"},
      {"Basic realm=x, Bearer error=invalid_token, resource_metadata=http://h/prm", "http://h/prm"},
      {"bEaReR RESOURCE_METADATA=http://h/prm", "http://h/prm"},
      {"Negotiate YWJjZGVm==, Bearer resource_metadata=\"http://h/prm\"", "http://h/prm"},
      {"Negotiate abc=, Bearer resource_metadata=\"http://h/a\"", "http://h/a"},
      {R"(Bearer resource_metadata="", Bearer resource_metadata="http://h/second")", "http://h/second"},
      {R"(Bearer resource_metadata="   ", resource_metadata=http://h/third)", "http://h/third"},
      {R"(Bearer resource_metadata="http://h/a\"b")", "http://h/a\"b"},
      {R"(Bearer realm="a, b", resource_metadata="http://h/c")", "http://h/c"},
      {R"(Bearer resource_metadata="http://h/unterminated)", std::nullopt},
      {R"(Bearer resource_metadata="http://h/x\)", std::nullopt},
      {"Basic resource_metadata=http://h/not-bearer", std::nullopt},
      {"Bearer", std::nullopt},
      {"", std::nullopt},
      {", ,  ,", std::nullopt},
      {"Bearer error=invalid_token", std::nullopt},
      {"\"quoted\" Bearer resource_metadata=http://h/x", std::nullopt},
      {"Bearer resource_metadata =  http://h/spaced", "http://h/spaced"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseResourceMetadataFromWWWAuthenticate(c.header), c.want) << c.header;
  }
  // The steps on their own.
  EXPECT_EQ(readAuthToken("Bearer x", 0), (std::pair<std::string, size_t>{"Bearer", 6}));
  // The two leading bytes are a UTF-8 letter outside ASCII, which no token may contain, so reading
  // stops at once and the "t" behind them is not reached.
  EXPECT_EQ(readAuthToken("\xc3\xa9t", 0).first, "");
  // The position passed is the one just after the name. Here blanks surround the equals sign and a
  // value follows, so it still counts as a parameter.
  EXPECT_TRUE(looksLikeAuthParam("a = b", 1));
  // Position 3 is the first of two equals signs. That is the padding of a credential such as the
  // one after Negotiate, not a name with a value.
  EXPECT_FALSE(looksLikeAuthParam("abc==", 3));
  // An equals sign followed by a comma, or by the end of the text as in the next check, has no
  // value and is also taken as padding.
  EXPECT_FALSE(looksLikeAuthParam("a=,", 1));
  EXPECT_FALSE(looksLikeAuthParam("a=", 1));
  // Position 1 is the end of "x", so this covers a read that starts where no characters are left.
  EXPECT_FALSE(readAuthParamValue("x", 1).ok);
  // Between the quotes the raw literal holds a, two backslashes and b. The first backslash escapes
  // the second, so the value is three characters long.
  EXPECT_EQ(readAuthParamValue(R"("a\\b" rest)", 0).value, "a\\b");
  // The opening quote is at 0, a at 1, the backslashes at 2 and 3, b at 4 and the closing quote at
  // 5, so scanning resumes at 6, just past the quote.
  EXPECT_EQ(readAuthParamValue(R"("a\\b" rest)", 0).next, 6u);
}

// Feeds the scanner 100000 strings of 0 to 47 characters. The one property asserted is that a
// returned value is never empty; beyond that the test relies on a crash or a hang to show a fault.
// The fixed seed makes every run use the same strings.
TEST(McpOAuthDiscoveryTest, ScannerSurvivesRandomHeaders) {
  std::mt19937 rng(80);
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and "abc" would otherwise become part of it.
  const std::string alphabet = "Bearer resource_metadata=\"\\,= \t\x01\xff" "abcXYZ09";
  for (int i = 0; i < 100000; ++i) {
    std::string h(rng() % 48, '\0');
    for (auto& c : h) c = alphabet[rng() % alphabet.size()];
    auto got = parseResourceMetadataFromWWWAuthenticate(h);
    if (got) {
      EXPECT_FALSE(got->empty());
    }
  }
}

// Pins the canonical form of a server URL: outer blanks and the fragment go, scheme and host
// become lower case, and port, user and the case of the path stay.
TEST(McpOAuthDiscoveryTest, CanonicalResource) {
  struct Case {
    std::string in, want, err;
  };
  // A lone "/" path is dropped in the first row but kept in the second, where a query follows it.
  // The last two rows lack a scheme and a host respectively, and the error quotes the input.
  const std::vector<Case> cases = {
      {"  HTTPS://Example.COM/  ", "https://example.com", ""},
      {"https://example.com/?q=1", "https://example.com/?q=1", ""},
      {"https://example.com:8443/a/B#frag", "https://example.com:8443/a/B", ""},
      {"https://user@example.com/mcp", "https://user@example.com/mcp", ""},
      {"", "", "server URL is required"},
      {"   ", "", "server URL is required"},
      {"example.com/mcp", "", "invalid server URL \"example.com/mcp\""},
      {"https:///mcp", "", "invalid server URL \"https:///mcp\""},
  };
  for (const auto& c : cases) {
    auto got = canonicalMCPResource(c.in);
    // An empty err marks a row that must succeed, so a failing row has to name its message.
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. A failure here
      // ends the test and the remaining rows do not run.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Where the challenge naming the metadata comes from: the real request's
// answer (given), the probe's initialize POST, or HEAD; no well-known request
// is made once it is found, and its scope comes along.
TEST(McpOAuthDiscoveryTest, ChallengeHeaderResolvesWithoutWellKnownRequests) {
  struct Case {
    const char* name;
    bool given;
    const char* challenged;  // the probe method the server challenges
    // The complete log expected, in order. A well-known request would appear as an extra entry and
    // fail the comparison.
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"the real request's challenge", true, "", {"GET /prm"}},
      {"only the POST is challenged", false, "POST", {"POST /mcp", "GET /prm"}},
      {"HEAD is challenged", false, "HEAD", {"POST /mcp", "HEAD /mcp", "GET /prm"}},
  };
  for (const Case& c : cases) {
    HttpServer server;
    ASSERT_TRUE(server.Start());
    const std::string prm = server.url() + "/prm";
    const std::string header =
        "Basic realm=\"x\", Bearer error=\"invalid_token\", scope=\"read write\", resource_metadata=\"" + prm + "\"";
    // Each method on /mcp gets a route. The one that is challenged answers 401 with the header and
    // the others 405; an empty challenged matches none, so in the first case only the given
    // challenge can lead to /prm.
    for (const char* method : {"POST", "HEAD", "GET"}) {
      server.Route(method, "/mcp").Always(std::string(method) == c.challenged
                                              ? Reply::Status(401).WithHeader("WWW-Authenticate", header)
                                              : Reply::Status(405));
    }
    // The document's resource has to fit the URL being discovered, or it would be refused as in
    // DocumentsPointingElsewhereAreRefused.
    server.Route("GET", "/prm").Always(Reply::Json(
        200, {{"resource", server.url() + "/mcp"}, {"authorization_servers", {"https://as.example"}}}));
    OAuthChallenge given = ParseOAuthChallenge(header);
    auto found = discoverProtectedResourceMeta(base::Context::Background(), server.url() + "/mcp",
                                               c.given ? &given : nullptr);
    ASSERT_TRUE(found.doc) << c.name << ": " << (found.err ? found.err->Message() : "");
    EXPECT_FALSE(found.err) << c.name;
    EXPECT_EQ(found.doc->authorizationServers, std::vector<std::string>{"https://as.example"}) << c.name;
    // The scope stands only in the header, not in the document, so this shows that the challenge
    // is carried through whether it was given or found by a probe.
    EXPECT_EQ(found.challenge.Scope, "read write") << c.name;
    EXPECT_EQ(requestedPaths(server), c.requests) << c.name;
  }
}

TEST(McpOAuthDiscoveryTest, ChallengeParameters) {
  struct Case {
    const char* header;
    // Rows fill this in field order: metadata address, scope, error. A parameter that is absent or
    // cannot be read is expected as an empty string.
    OAuthChallenge want;
  };
  const Case cases[] = {
      {R"(Bearer error="insufficient_scope", scope="a b", resource_metadata="https://x/prm")",
       {"https://x/prm", "a b", "insufficient_scope"}},
      // Another scheme's parameters are not the Bearer challenge's.
      {R"(Basic scope="no", Bearer scope=yes)", {"", "yes", ""}},
      {R"(Negotiate abc==, bearer Scope="s", Resource_Metadata="u")", {"u", "s", ""}},
      // The first value holds; blank values are skipped.
      {R"(Bearer scope="", scope="second", scope="third")", {"", "second", ""}},
      {R"(Bearer scope="unterminated)", {"", "", ""}},
      {"", {"", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseOAuthChallenge(c.header), c.want) << c.header;
}

// Covers the fallback when no probe yields a challenge: the well-known address with the server's
// path comes first, then the one at the root. A 404 on the first does not end the search.
TEST(McpOAuthDiscoveryTest, WellKnownFormsInOrderAndJoinedErrors) {
  HttpServer server;
  ASSERT_TRUE(server.Start());
  const std::string root = server.url() + "/.well-known/oauth-protected-resource";
  server.Route("GET", "/.well-known/oauth-protected-resource/mcp").Always(Reply::Text(404, "nope"));
  server.Route("GET", "/.well-known/oauth-protected-resource")
      .Always(Reply::Json(200, {{"resource", server.url()}, {"scopes_supported", {"read"}}}));
  auto found = discoverProtectedResourceMeta(base::Context::Background(), server.url() + "/mcp");
  ASSERT_TRUE(found.doc);
  EXPECT_EQ(found.doc->scopesSupported, std::vector<std::string>{"read"});
  // There is no route for /mcp, so all three probes go out and bring no metadata address before
  // the well-known forms are tried.
  EXPECT_EQ(requestedPaths(server),
            (std::vector<std::string>{"POST /mcp", "HEAD /mcp", "GET /mcp",
                                      "GET /.well-known/oauth-protected-resource/mcp",
                                      "GET /.well-known/oauth-protected-resource"}));

  // A root URL tries the root form only; every failure is one line, in order.
  HttpServer empty;
  ASSERT_TRUE(empty.Start());
  empty.Route("GET", "/.well-known/oauth-protected-resource").Always(Reply::Text(404, "none"));
  auto missing = discoverProtectedResourceMeta(base::Context::Background(), empty.url() + "/");
  EXPECT_FALSE(missing.doc);
  ASSERT_TRUE(missing.err);
  // The whole message is compared, which also shows that the fruitless probes add no lines of
  // their own.
  EXPECT_EQ(missing.err->Message(),
            "GET " + empty.url() + "/.well-known/oauth-protected-resource: 404 Not Found");
  EXPECT_EQ(requestedPaths(empty).back(), "GET /.well-known/oauth-protected-resource");
}

// Only the last candidate is routed at first, so the log reveals the full order for an issuer with
// a path: both documents with the path appended, OpenID under the path, then both at the root.
TEST(McpOAuthDiscoveryTest, AuthServerCandidatesAndLimits) {
  HttpServer server;
  ASSERT_TRUE(server.Start());
  const std::string issuer = server.url() + "/tenant";
  // Served from the root, yet its issuer is the tenant URL that was asked for, and it is that
  // match which lets it be accepted.
  server.Route("GET", "/.well-known/openid-configuration")
      .Always(Reply::Json(200, {{"issuer", issuer},
                                {"authorization_endpoint", server.url() + "/authorize"},
                                {"token_endpoint", server.url() + "/token"}}));
  auto meta = discoverAuthServerMeta(base::Context::Background(), issuer);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->tokenEndpoint, server.url() + "/token");
  EXPECT_EQ(requestedPaths(server),
            (std::vector<std::string>{"GET /.well-known/oauth-authorization-server/tenant",
                                      "GET /.well-known/openid-configuration/tenant",
                                      "GET /tenant/.well-known/openid-configuration",
                                      "GET /.well-known/oauth-authorization-server",
                                      "GET /.well-known/openid-configuration"}));

  // Nothing found: the issuer quoted, then each attempt's line.
  HttpServer none;
  ASSERT_TRUE(none.Start());
  // This issuer has no path, so only the two root addresses are candidates, and the message below
  // has exactly two lines after its prefix.
  for (const char* p : {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
    none.Route("GET", p).Always(Reply::Text(404, ""));
  }
  auto failed = discoverAuthServerMeta(base::Context::Background(), none.url());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to discover auth server metadata from \"" + none.url() + "\": GET " + none.url() +
                "/.well-known/oauth-authorization-server: 404 Not Found\nGET " + none.url() +
                "/.well-known/openid-configuration: 404 Not Found");

  // A body over 1 MiB is cut and fails to parse.
  HttpServer big;
  ASSERT_TRUE(big.Start());
  // The wrapping adds 13 characters to 1048576, making 1048589 bytes. The cut therefore removes
  // the closing quote and brace, and what is left is not valid JSON.
  std::string body = "{\"issuer\":\"" + std::string(1 << 20, 'x') + "\"}";
  big.Route("GET", "/doc").Always(Reply().WithBody(body));
  EXPECT_FALSE(fetchJSON(base::Context::Background(), big.url() + "/doc"));
  // The counterpart with the same shape but a small body, showing that size and not form made the
  // first one fail.
  big.Route("GET", "/small").Always(Reply().WithBody("{\"issuer\":\"a\"}"));
  EXPECT_TRUE(fetchJSON(base::Context::Background(), big.url() + "/small"));
}

TEST(McpOAuthDiscoveryTest, DocumentsPointingElsewhereAreRefused) {
  HttpServer server;
  ASSERT_TRUE(server.Start());
  const std::string mcpURL = server.url() + "/mcp";
  // A resource of another service, then one naming a prefix of the server.
  server.Route("GET", "/.well-known/oauth-protected-resource/mcp")
      .Always(Reply::Json(200, {{"resource", "https://bank.example/api"}, {"authorization_servers", {"x"}}}));
  server.Route("GET", "/.well-known/oauth-protected-resource")
      .Always(Reply::Json(200, {{"resource", server.url() + "/"}, {"authorization_servers", {"y"}}}));
  // The first document names a foreign host and is passed over; the second names the server's
  // root, which covers /mcp, so its list is the one returned.
  auto found = discoverProtectedResourceMeta(base::Context::Background(), mcpURL);
  ASSERT_TRUE(found.doc);
  EXPECT_EQ(found.doc->authorizationServers, std::vector<std::string>{"y"});
  // Routes the root address again with a foreign resource, so now neither document fits and
  // discovery has to fail.
  server.Route("GET", "/.well-known/oauth-protected-resource")
      .Always(Reply::Json(200, {{"resource", "https://bank.example/"}, {"authorization_servers", {"y"}}}));
  auto refused = discoverProtectedResourceMeta(base::Context::Background(), mcpURL);
  EXPECT_FALSE(refused.doc);
  ASSERT_TRUE(refused.err);
  EXPECT_NE(refused.err->Message().find("names resource \"https://bank.example/api\", not \"" + mcpURL + "\""),
            std::string::npos)
      << refused.err->Message();

  struct Case {
    std::string resource;
    bool ok;
  };
  // The resource must be the URL itself or a parent of it. "/mc" is a prefix as text but ends
  // inside a path segment, "/mcp/deeper" lies below the URL, and port 1 is another origin. A
  // document naming no resource is accepted, and scheme case does not matter.
  for (const auto& c : std::vector<Case>{{mcpURL, true},
                                         {"HTTP://127.0.0.1:" + std::to_string(server.port()) + "/mcp", true},
                                         {server.url(), true},
                                         {server.url() + "/mc", false},
                                         {server.url() + "/mcp/deeper", false},
                                         {"http://127.0.0.1:1/mcp", false},
                                         {"", true}}) {
    EXPECT_EQ(checkProtectedResource({c.resource, {}, {}}, mcpURL).has_value(), c.ok) << c.resource;
  }

  // The issuer must be the URL asked for; endpoints https unless loopback.
  HttpServer as;
  ASSERT_TRUE(as.Start());
  // The two documents fail for different reasons: this one names a foreign issuer, the next has
  // the right issuer but a plain http token endpoint on a remote host. The joined error must
  // report both.
  as.Route("GET", "/.well-known/oauth-authorization-server")
      .Always(Reply::Json(200, {{"issuer", "https://evil.example"}, {"token_endpoint", as.url() + "/token"}}));
  as.Route("GET", "/.well-known/openid-configuration")
      .Always(Reply::Json(200, {{"issuer", as.url()}, {"token_endpoint", "http://evil.example/token"}}));
  auto meta = discoverAuthServerMeta(base::Context::Background(), as.url());
  ASSERT_FALSE(meta);
  EXPECT_NE(meta.error().Message().find("names issuer \"https://evil.example\""), std::string::npos);
  EXPECT_NE(meta.error().Message().find("token_endpoint \"http://evil.example/token\" must use https"),
            std::string::npos)
      << meta.error().Message();
  EXPECT_TRUE(checkEndpointTransport("e", "https://as.example/token"));
  EXPECT_TRUE(checkEndpointTransport("e", "http://localhost:9/token"));
  EXPECT_TRUE(checkEndpointTransport("e", "http://[::1]:9/token"));
  EXPECT_FALSE(checkEndpointTransport("e", "http://10.0.0.2/token"));
}

}  // namespace
}  // namespace vorlan::mcp
