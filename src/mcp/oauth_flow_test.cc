/*
 * Runs the MCP client's OAuth sign-in against fake servers on loopback, first as a bare flow and
 * then through the tool set that connects with the resulting tokens. A sign-in goes from
 * StartOAuthFlow, which yields an authorization URL and a results channel, to a simulated browser
 * that follows the redirect into the callback listener, and then to a token exchange whose outcome
 * arrives on the channel and in the token store. SignInFixture wires an authorization server to
 * the MCP server that accepts its tokens. The token store lives under the Vorlan home and is
 * shared between fixtures, so the order of building fixtures and saving tokens matters. Deadlines
 * and retry delays are tested on a fake clock, which moves only after the code under test has
 * armed its timers.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agentfs/agentfs.h"
#include "base/random.h"
#include "base/subprocess.h"
#include "mcp/client_tool.h"
#include "mcp/oauth_internal.h"
#include "testing/command.h"
#include "testing/http_server.h"
#include "testing/jupyter_server.h"
#include "testing/oauth_fakes.h"
#include "testing/temp_dir.h"

namespace vorlan::mcp {
namespace {

using vorlan::testing::FakeAuthServer;
using vorlan::testing::FakeProtectedMCP;

// A port nothing listens on right now.
// What a browser does with the authorization URL: GET it and follow the
// redirect to the callback listener.
base::Result<std::pair<int, std::string>> browse(const std::string& url) {
  ht::Request req;
  req.url = url;
  auto resp = plainHTTPClient().Do(req);
  // Failing to get any response is an error, while a refusal such as 400 is an ordinary result
  // with its status. Callers rely on this to tell a listener that says no from one that is gone.
  if (!resp) return base::Fail(resp.error());
  auto body = resp->body->ReadAll();
  resp->body->Close();
  return std::pair<int, std::string>{resp->status_code, body.value_or("")};
}

std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  auto values = ht::ParseQuery(url.substr(url.find('?') + 1));
  for (const auto& [k, v] : values->All()) out[k] = v.front();
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search for its text.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A tool set whose sign-ins browse the authorization URL as a user's browser
// does, noting each URL in opened.
ClientTool::Options browsingSignIns(std::vector<std::string>& opened) {
  ClientTool::Options opts;
  // The callback holds a reference to the caller's vector, which must therefore outlive the tool
  // set given these options.
  opts.openSignInURL = [&opened](const std::string& url) -> base::Result<void> {
    // Noted before browsing, so a sign-in that fails in the browser still counts as opened.
    opened.push_back(url);
    auto r = browse(url);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  return opts;
}

// The fakes of one sign-in: an authorization server and the MCP server it
// protects, which accepts the tokens the former issued.
struct SignInFixture {
  // The order here matters: the authorization server starts first because the MCP server needs its
  // issuer, and the MCP server starts before its URL is handed back as the expected resource and
  // put into cfg. Both option sets are taken by value, so a test can reuse its own copy for a
  // second fixture.
  explicit SignInFixture(FakeProtectedMCP::Options mcpOpts = {}, FakeAuthServer::Options asOpts = {}) {
    // The redirect is settled before anything starts, because the authorization server and the
    // client configuration must carry the same address.
    redirect = "http://127.0.0.1:" + std::to_string(vorlan::testing::FreeLoopbackPort()) + "/oauth/callback";
    asOpts.redirect_uri = redirect;
    as = std::make_unique<FakeAuthServer>(asOpts);
    EXPECT_TRUE(as->Start());
    mcpOpts.authorization_server = as->issuer();
    // The lambdas below keep a raw pointer to the authorization server. That holds because as is
    // declared before mcp, and members are destroyed in reverse order, so the MCP server goes
    // first.
    FakeAuthServer* issuer = as.get();
    mcpOpts.accepts = [issuer](const std::string& auth) {
      // rfind with position 0 is a prefix test, and substr(7) drops the seven characters of
      // "Bearer ", so "Bearer abc" looks up "abc". A header without the prefix is refused before
      // the lookup.
      return auth.rfind("Bearer ", 0) == 0 && issuer->IsLiveAccessToken(auth.substr(7));
    };
    // By default a token carries the scope its issuer recorded. A test that sets granted itself
    // keeps its own version, which is how a scope that is never granted is simulated.
    if (!mcpOpts.granted) {
      mcpOpts.granted = [issuer](const std::string& auth) {
        return auth.rfind("Bearer ", 0) == 0 ? issuer->GrantedScope(auth.substr(7)) : std::string();
      };
    }
    if (mcpOpts.scopes.empty()) mcpOpts.scopes = {"read", "write"};
    mcp = std::make_unique<FakeProtectedMCP>(mcpOpts);
    EXPECT_TRUE(mcp->Start());
    as->ExpectResource(mcp->url());
    cfg.Transport = "http";
    cfg.URL = mcp->url();
    cfg.OAuth = config::MCPOAuthConfig{};
    cfg.OAuth->RedirectURI = redirect;
    std::error_code ec;
    // Clears what earlier tests left in the store. The directory belongs to the home, not to the
    // fixture, so building a second fixture also wipes tokens saved since the first: build every
    // fixture before saving tokens. The error_code overload reports failure through ec instead of
    // throwing.
    std::filesystem::remove_all(agentfs::VorlanHome() + "/mcp_oauth", ec);
  }

  std::string redirect;
  std::unique_ptr<FakeAuthServer> as;
  std::unique_ptr<FakeProtectedMCP> mcp;
  config::MCPServerConfig cfg;
};

// Follows one sign-in with nothing configured but the redirect: discovery, registration, the
// authorization URL, two bad callbacks, the good one, the stored tokens, and the listener's end.
// The bad callbacks must come first, since they show that the flow survives them.
TEST(McpOAuthFlowTest, SignInWithDiscoveryRegistrationAndPKCE) {
  SignInFixture f;
  auto flow = StartOAuthFlow(base::Context::Background(), "Proto", f.cfg);
  ASSERT_TRUE(flow) << flow.error().Message();

  // The URL: the endpoint, then the sorted form with "+" for spaces.
  const std::string& url = flow->AuthorizationURL;
  ASSERT_EQ(url.rfind(f.as->url() + "/authorize?client_id=client-1&code_challenge=", 0), 0u) << url;
  auto q = queryOf(url);
  // An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url: 256 bits at 6 bits a
  // character round up to 43 characters.
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  EXPECT_EQ(q["state"].size(), 32u);
  // The challenge is random and was checked by length alone. What follows it is fixed except for
  // the state, which is read back from the URL, so the tail can be compared as one string,
  // parameter order included.
  std::string rest = url.substr(url.find("&code_challenge_method="));
  EXPECT_EQ(rest, "&code_challenge_method=S256&redirect_uri=" + ht::QueryEscape(f.redirect) +
                      "&resource=" + ht::QueryEscape(f.mcp->url()) + "&response_type=code&scope=read+write&state=" +
                      q["state"]);

  // A wrong state or a missing code is refused and the flow keeps waiting.
  auto wrong = browse(f.redirect + "?state=nope&code=c");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(*wrong, (std::pair<int, std::string>{400, "invalid state parameter\n"}));
  auto noCode = browse(f.redirect + "?state=" + q["state"]);
  ASSERT_TRUE(noCode);
  EXPECT_EQ(*noCode, (std::pair<int, std::string>{400, "missing code parameter\n"}));
  // TryReceive does not wait, so this shows that neither refused callback put a result, not even
  // an error, on the channel.
  EXPECT_FALSE(flow->Results->TryReceive());

  auto page = browse(url);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->first, 200);
  for (const char* text : {"<title>Connected — Vorlan</title>", "Authentication complete",
                           "You're connected. You can close this tab and return to the terminal.",
                           "Vorlan will now load the MCP tools from this integration.", "VORLAN"}) {
    EXPECT_NE(page->second.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(page->second.find("<script"), std::string::npos);

  auto result = flow->Results->Receive(base::Context::Background());
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->Error) << result->Error->Message();
  EXPECT_EQ(result->ServerName, "Proto");
  ASSERT_TRUE(result->Tokens);
  EXPECT_EQ(result->Tokens->ClientID, "client-1");
  EXPECT_EQ(result->Tokens->Resource, f.mcp->url());
  EXPECT_TRUE(f.as->IsLiveAccessToken(result->Tokens->AccessToken));
  auto stored = LoadOAuthTokens("Proto");
  // Two checks in one: the load itself succeeded, and it found tokens. An absent entry is a
  // successful load of an empty optional.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *result->Tokens);
  EXPECT_FALSE(flow->Results->Receive(base::Context::Background())) << "one result, then closed";

  // A late callback with the right state still gets the page.
  auto late = browse(f.redirect + "?state=" + q["state"] + "&code=again");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->first, 200);
  flow->Stop();
  // The late callback above was still answered after the result had been delivered, so it is Stop
  // that closes the listener. Here browse fails without a response; a live listener would have
  // answered 400 for this state.
  EXPECT_FALSE(browse(f.redirect + "?state=x")) << "the listener is gone";
}

// Covers the configurations that skip discovery, those refused before any request goes out, and
// the PKCE demand made of a discovered server.
TEST(McpOAuthFlowTest, ConfiguredEndpointsAndRefusals) {
  SignInFixture f;
  auto ctx = base::Context::Background();

  // Both endpoints and a client id configured: nothing is discovered.
  auto configured = f.cfg;
  configured.OAuth->ClientID = "mine";
  configured.OAuth->AuthorizationURL = "https://login.example/authorize";
  configured.OAuth->TokenURL = "https://login.example/token";
  // A single entry holding a space is encoded like two separate scopes would be, as a+b.
  configured.OAuth->Scopes = {"a b"};
  {
    auto flow = StartOAuthFlow(ctx, "cfg", configured);
    ASSERT_TRUE(flow) << flow.error().Message();
    EXPECT_EQ(flow->AuthorizationURL.rfind("https://login.example/authorize?client_id=mine&", 0), 0u);
    EXPECT_NE(flow->AuthorizationURL.find("&scope=a+b&"), std::string::npos);
    // Both request logs are empty, so neither discovery nor registration took place. The example
    // host is not contacted either, since starting a flow only builds its URL.
    EXPECT_TRUE(f.as->server().Requests().empty());
    EXPECT_TRUE(f.mcp->server().Requests().empty());
    flow->Stop();
  }

  // Each case edits a copy of a working configuration and names the exact message that
  // StartOAuthFlow must then return.
  struct Case {
    std::string name;
    std::function<void(config::MCPServerConfig&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"disabled", [](auto& c) { c.Disabled = true; }, "cannot start OAuth flow for disabled MCP server"},
      {"no url", [](auto& c) { c.URL.clear(); }, "server URL is required for OAuth"},
      {"bad url", [](auto& c) { c.URL = "mcp.example/x"; }, "invalid MCP server URL: invalid server URL \"mcp.example/x\""},
      {"any-address redirect", [](auto& c) { c.OAuth->RedirectURI = "http://0.0.0.0:19877/oauth/callback"; },
       "could not start OAuth callback server: redirect URI must use a loopback host"},
      {"lan redirect", [](auto& c) { c.OAuth->RedirectURI = "http://192.168.1.5:19877/cb"; },
       "could not start OAuth callback server: redirect URI must use a loopback host"},
      {"http client metadata document", [](auto& c) { c.OAuth->ClientMetadataURL = "http://client.example/meta.json"; },
       "oauth.client_metadata_url must be an https address"},
      {"no port", [](auto& c) {
         // With a client id and both endpoints given there is nothing to discover or register, so
         // the error comes from the redirect's missing port.
         c.OAuth->ClientID = "x";
         c.OAuth->AuthorizationURL = "https://a";
         c.OAuth->TokenURL = "https://t";
         c.OAuth->RedirectURI = "http://localhost/cb";
       },
       "could not start OAuth callback server: listen tcp localhost: address localhost: missing port in address"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's change from reaching the next.
    auto cfg = f.cfg;
    c.change(cfg);
    auto flow = StartOAuthFlow(ctx, "s", cfg);
    ASSERT_FALSE(flow) << c.name;
    EXPECT_EQ(flow.error().Message(), c.want) << c.name;
  }
  EXPECT_TRUE(f.as->server().Requests().empty()) << "a refused redirect URI is never registered";

  // S256 is required of a discovered server, in any case.
  FakeAuthServer::Options none;
  // An empty list stands for a server that does not advertise PKCE methods. The expected error
  // treats that as missing metadata, which is distinct from a list that lacks S256.
  none.challenge_methods = {};
  SignInFixture noPKCE({}, none);
  auto refused = StartOAuthFlow(ctx, "s", noPKCE.cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "OAuth discovery failed: authorization server metadata missing code_challenge_methods_supported");
  AuthServerMeta meta;
  EXPECT_EQ(validateDiscoveredPKCESupport(nullptr).error().Message(), "authorization server metadata missing");
  // Entries are compared trimmed and without regard to case, so " s256 " is enough even next to
  // "plain". With "plain" alone the check fails.
  meta.codeChallengeMethodsSupported = {"plain", " s256 "};
  EXPECT_TRUE(validateDiscoveredPKCESupport(&meta));
  meta.codeChallengeMethodsSupported = {"plain"};
  EXPECT_EQ(validateDiscoveredPKCESupport(&meta).error().Message(),
            "authorization server metadata does not support S256 PKCE");
}

// A server of the protocol's first OAuth revision publishes no metadata at
// all and serves /authorize, /token and /register at its origin; the whole
// sign-in goes through those. A document that is there but refused, or an
// authorization server the resource names that publishes nothing, is an
// error: endpoints are guessed only when nothing was published.
TEST(McpOAuthFlowTest, DefaultEndpointsOnlyWhenNothingIsPublished) {
  // publish adds metadata routes to a server that otherwise has only the origin endpoints. It
  // receives running servers because the documents must contain their URLs.
  struct Case {
    std::string name;
    std::function<void(vorlan::testing::HttpServer& mcp, const std::string& elsewhere)> publish;
    std::string wantError;  // "" : signs in through the origin's endpoints
  };
  const std::vector<Case> cases = {
      {"nothing published", [](auto&, const auto&) {}, ""},
      {"a refused document",
       [](vorlan::testing::HttpServer& mcp, const std::string&) {
         // The document sits at the origin's well-known address but names an issuer under
         // /elsewhere. The mismatch makes it a refused document, which must not be treated like an
         // absent one.
         mcp.Route("GET", "/.well-known/oauth-authorization-server")
             .Always(vorlan::testing::Reply::Json(200, {{"issuer", mcp.url() + "/elsewhere"},
                                                        {"authorization_endpoint", mcp.url() + "/authorize"},
                                                        {"token_endpoint", mcp.url() + "/token"},
                                                        {"code_challenge_methods_supported", {"S256"}}}));
       },
       "names issuer"},
      {"a named server without metadata",
       [](vorlan::testing::HttpServer& mcp, const std::string& elsewhere) {
         // The resource's metadata points at the second server, which has no routes added to it,
         // so the lookup that follows finds no metadata there.
         mcp.Route("GET", "/.well-known/oauth-protected-resource/mcp")
             .Always(vorlan::testing::Reply::Json(
                 200, {{"resource", mcp.url() + "/mcp"}, {"authorization_servers", {elsewhere}}}));
       },
       "failed to discover auth server metadata from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string redirect = "http://127.0.0.1:" + std::to_string(vorlan::testing::FreeLoopbackPort()) + "/oauth/callback";
    vorlan::testing::HttpServer mcp, elsewhere;
    ASSERT_TRUE(mcp.Start());
    ASSERT_TRUE(elsewhere.Start());
    // The challenge is a bare "Bearer" with no metadata address, which leaves the client to look
    // in the well-known places itself.
    mcp.Route("POST", "/mcp").Always(vorlan::testing::Reply::Text(401, "no").WithHeader("WWW-Authenticate", "Bearer"));
    mcp.Route("POST", "/register").Always(vorlan::testing::Reply::Json(201, {{"client_id", "legacy-1"}}));
    // Plays the consent page by redirecting at once, with a fixed code and the caller's state
    // echoed back. Without the right state the callback listener would answer 400.
    mcp.Route("GET", "/authorize").Handle([](const vorlan::testing::Request& req) {
      return vorlan::testing::Reply::Status(302).WithHeader(
          "Location", req.Query("redirect_uri") + "?code=legacy-code&state=" + req.Query("state"));
    });
    mcp.Route("POST", "/token").Handle([](const vorlan::testing::Request& req) {
      // Tokens are issued only for the code that /authorize handed out, so reaching "legacy-at"
      // proves the code travelled through the callback into the exchange.
      if (req.body.find("code=legacy-code") == std::string::npos) {
        return vorlan::testing::Reply::Json(400, {{"error", "invalid_grant"}});
      }
      return vorlan::testing::Reply::Json(200, {{"access_token", "legacy-at"}, {"token_type", "bearer"}});
    });
    c.publish(mcp, elsewhere.url());
    config::MCPServerConfig cfg;
    cfg.Transport = "http";
    cfg.URL = mcp.url() + "/mcp";
    cfg.OAuth = config::MCPOAuthConfig{};
    cfg.OAuth->RedirectURI = redirect;
    auto flow = StartOAuthFlow(base::Context::Background(), "legacy", cfg);
    // Reads the request log anew on each call and adds one for every request to /register, since a
    // true comparison counts as 1.
    auto registrations = [&] {
      int n = 0;
      for (const auto& r : mcp.Requests()) n += r.path == "/register";
      return n;
    };
    if (!c.wantError.empty()) {
      ASSERT_FALSE(flow);
      EXPECT_NE(flow.error().Message().find(c.wantError), std::string::npos) << flow.error().Message();
      // The error must come before registration, so that a failed discovery leaves no client
      // behind on the server.
      EXPECT_EQ(registrations(), 0);
      continue;
    }
    ASSERT_TRUE(flow) << flow.error().Message();
    EXPECT_EQ(flow->AuthorizationURL.rfind(mcp.url() + "/authorize?client_id=legacy-1&", 0), 0u)
        << flow->AuthorizationURL;
    EXPECT_EQ(registrations(), 1);
    ASSERT_TRUE(browse(flow->AuthorizationURL));
    auto result = flow->Results->Receive(base::Context::Background());
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->Error) << result->Error->Message();
    EXPECT_EQ(result->Tokens->AccessToken, "legacy-at");
    flow->Stop();
  }
}

// A client metadata document's address stands in for a registration only
// where the authorization server says it takes one; a configured client id
// comes first either way.
TEST(McpOAuthFlowTest, ClientMetadataDocumentOnlyWhereTheServerTakesIt) {
  const std::string doc = "https://client.example/vorlan.json";
  // Pairs what the server advertises and what is configured with the client id expected in the URL
  // and the number of registrations that takes. In the middle case the document cannot be used, so
  // one registration yields "client-1".
  struct Case {
    std::string name;
    bool serverTakesDocuments;
    std::string configuredID;
    std::string wantClientID;
    int wantRegistrations;
  };
  const std::vector<Case> cases = {
      {"server takes documents", true, "", doc, 0},
      {"server does not", false, "", "client-1", 1},
      {"a configured id", true, "mine", "mine", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer::Options as;
    as.client_id_metadata_documents = c.serverTakesDocuments;
    SignInFixture f({}, as);
    auto cfg = f.cfg;
    cfg.OAuth->ClientMetadataURL = doc;
    cfg.OAuth->ClientID = c.configuredID;
    auto flow = StartOAuthFlow(base::Context::Background(), "cimd", cfg);
    ASSERT_TRUE(flow) << flow.error().Message();
    EXPECT_EQ(queryOf(flow->AuthorizationURL)["client_id"], c.wantClientID);
    int registrations = 0;
    // Counting registrations matters beyond the id itself: a needless one would not show in the
    // authorization URL.
    for (const auto& r : f.as->server().Requests()) registrations += r.path == "/register";
    EXPECT_EQ(registrations, c.wantRegistrations);
    flow->Stop();
  }
}

// Covers the ways a flow ends without a callback: the listener cannot bind, the deadline passes,
// or the caller cancels.
TEST(McpOAuthFlowTest, BusyDefaultPortAndNoCallback) {
  SignInFixture f;
  auto cfg = f.cfg;
  cfg.OAuth->ClientID = "client-1";
  cfg.OAuth->RedirectURI.clear();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(19876);
  // If another process already holds the port, the whole test is skipped, including the deadline
  // and cancellation checks further down.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port 19876 is taken by someone else";
  }
  // The socket stays open across this call, so the port is certain to be busy, and is closed
  // before the assertions so that a failure does not leave it occupied.
  auto busy = StartOAuthFlow(base::Context::Background(), "s", cfg);
  ::close(fd);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "could not start OAuth callback server: listen tcp 127.0.0.1:19876: bind: address already in use");

  // Nobody completes the browser step: the deadline (on the flow's clock),
  // or the caller's cancellation, ends the flow.
  auto clock = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
  auto flow = StartOAuthFlow(base::Context::Background(clock), "s", f.cfg);
  ASSERT_TRUE(flow) << flow.error().Message();
  // The deadline timer must be armed before the clock moves; otherwise the advances could be spent
  // before the flow starts counting. The five seconds are real time.
  ASSERT_TRUE(clock->WaitForTimers(1, std::chrono::seconds(5)));
  clock->Advance(std::chrono::minutes(9));
  // Nine minutes in, the flow must still be waiting; the extra minute below brings it to ten,
  // where it expires. The 50 milliseconds are real time, giving a premature result a chance to
  // appear.
  EXPECT_FALSE(flow->Results->ReceiveFor(std::chrono::milliseconds(50)));
  clock->Advance(std::chrono::minutes(1));
  auto timedOut = flow->Results->Receive(base::Context::Background());
  ASSERT_TRUE(timedOut);
  ASSERT_TRUE(timedOut->Error);
  EXPECT_EQ(timedOut->Error->Message(), "context deadline exceeded");
  // The next flow uses the same configuration and so the same redirect port, which Stop has to
  // free first.
  flow->Stop();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cancelled = StartOAuthFlow(ctx, "s", f.cfg);
  ASSERT_TRUE(cancelled);
  cancel();
  auto r = cancelled->Results->Receive(base::Context::Background());
  ASSERT_TRUE(r && r->Error);
  EXPECT_EQ(r->Error->Message(), "context canceled");
  // The load succeeds and finds nothing, which covers both the timed-out flow and the cancelled
  // one, as they share the server name.
  EXPECT_FALSE(LoadOAuthTokens("s")->has_value()) << "a failed flow stores nothing";
  cancelled->Stop();
}

TEST(McpOAuthFlowTest, SmallSteps) {
  auto pkce = generatePKCE();
  ASSERT_TRUE(pkce);
  EXPECT_EQ(pkce->verifier.size(), 43u);
  // The challenge is recomputed independently by the test helper, so the pair is checked against
  // the same rule the fake server side uses.
  EXPECT_EQ(pkce->challenge, vorlan::testing::S256Challenge(pkce->verifier));
  auto hex = base::RandomHex(32);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The argument to RandomHex counts digits, not bytes: 32 gives 32 characters.
  EXPECT_EQ(hex->size(), 32u);

  AuthServerMeta meta;
  EXPECT_EQ(filterScopesForAuthServer({"a", "b"}, nullptr), (std::vector<std::string>{"a", "b"}));
  // Metadata without a scope list says nothing about support, so the request passes through
  // unchanged, just as it does without metadata.
  EXPECT_EQ(filterScopesForAuthServer({"a", "b"}, &meta), (std::vector<std::string>{"a", "b"}));
  meta.scopesSupported = {" b ", "c"};
  // Both sides are trimmed before matching: " a" is not supported, " b" matches " b ", and the
  // blank entry is dropped, leaving "b".
  EXPECT_EQ(filterScopesForAuthServer({" a", " b", " "}, &meta), (std::vector<std::string>{"b"}));
  // When nothing matches, the requested scopes are kept rather than reduced to none.
  EXPECT_EQ(filterScopesForAuthServer({"x"}, &meta), (std::vector<std::string>{"x"}));

  // Only an http or https address with an empty path gains a slash, placed before any query.
  // Surrounding spaces go and the scheme is lowercased, while an existing path, another scheme or
  // an empty string is left alone.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" https://mcp.example ", "https://mcp.example/"},
           {"HTTP://mcp.example:8080", "http://mcp.example:8080/"},
           {"https://mcp.example/mcp", "https://mcp.example/mcp"},
           {"https://mcp.example?x=1", "https://mcp.example/?x=1"},
           {"ws://mcp.example", "ws://mcp.example"},
           {"", ""}}) {
    EXPECT_EQ(normalizeRootHTTPEndpoint(in), want) << in;
  }
}

// ---- the tool set ----

TEST(McpOAuthConnectTest, BrowserSignInThenRetriesWhileUnauthorized) {
  FakeProtectedMCP::Options o;
  // The MCP server turns away the first two connection attempts even with a live token, so the
  // third is the one that succeeds.
  o.unauthorized_first = 2;
  SignInFixture f(o);
  auto clock = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
  const auto start = clock->Now();
  ClientTool tool;
  std::optional<base::Result<void>> outcome;
  // The connect call blocks in sleeps on the fake clock, so it runs on its own thread while this
  // one advances time. outcome is read only after join, which makes the unsynchronized write
  // visible.
  std::thread run([&] {
    outcome = tool.ConnectWithBrowserAuth(base::Context::Background(clock), "proto", f.cfg,
                                          [](const std::string& url) { EXPECT_TRUE(browse(url)); });
  });
  std::vector<base::Duration> attemptTimes;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Attempt n has failed once its sleep is armed beside the 5-minute limit.
    ASSERT_TRUE(clock->WaitForTimers(2, std::chrono::seconds(20))) << attempt;
    EXPECT_EQ(f.mcp->Initializes(), attempt);
    // The wait grows with the attempt number, 2 seconds and then 4, so the recorded times since
    // the start are 2 and 6 seconds.
    clock->Advance(std::chrono::seconds(2 * attempt));
    attemptTimes.push_back(clock->Now() - start);
  }
  run.join();
  ASSERT_TRUE(outcome && *outcome) << outcome->error().Message();
  EXPECT_EQ(f.mcp->Initializes(), 3);
  EXPECT_EQ(attemptTimes, (std::vector<base::Duration>{std::chrono::seconds(2), std::chrono::seconds(6)}));
  const std::string log = readAll(agentfs::VorlanHome() + "/mcp.log");
  EXPECT_NE(log.find("server \"proto\": post-OAuth connect attempt 1 failed, retrying in 2s"), std::string::npos);
  EXPECT_NE(log.find("server \"proto\": post-OAuth connect attempt 2 failed, retrying in 4s"), std::string::npos);
  EXPECT_NE(log.find("server \"proto\": discovered 1 tools after OAuth"), std::string::npos);

  ASSERT_EQ(tool.Definitions().size(), 1u);
  EXPECT_EQ(tool.Definitions()[0].name, "mcp_proto_whoami");
  auto called = tool.Exec("mcp_proto_whoami", base::Json::object());
  ASSERT_TRUE(called) << called.error().Message();
  // The fake tool replies with the Authorization header it received, so this ties the token on the
  // wire to the one in the store.
  EXPECT_EQ((*called)["content"][0]["text"], "called with Bearer " + (*LoadOAuthTokens("proto"))->AccessToken);
  tool.Close();
}

// The desktop hands the URL to the system's opener; here a stub xdg-open on
// PATH plays the browser with curl, following the redirect to the listener.
TEST(McpOAuthConnectTest, SignInThroughAStubOpenerOnPath) {
  SignInFixture f;
  const vorlan::testing::TempDir tmp("oauth-opener");
  const std::string& bin = tmp.Str();
  // The -f flag turns an HTTP error into a failing exit, which the opener check below notices, and
  // -L follows the redirect to the callback. --noproxy '*' keeps a proxy set in the environment
  // from intercepting loopback addresses.
  tmp.Write("xdg-open", "#!/bin/sh\nexec /usr/bin/curl --noproxy '*' -sSfL -o /dev/null \"$1\"\n", 0755);
  const char* oldPath = std::getenv("PATH");
  // The value is copied because setenv may invalidate the pointer that getenv returned. The copy
  // is also what restores PATH afterwards.
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  ClientTool tool;
  auto r = tool.ConnectWithBrowserAuth(base::Context::Background(), "stub", f.cfg, [](const std::string& url) {
    auto opened = vorlan::testing::RunArgv({"xdg-open", url});
    EXPECT_TRUE(opened.ok()) << opened.Describe();
  });
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(tool.Has("mcp_stub_whoami"));
  tool.Close();
}

// A tool set that may sign in does so when a server refuses it, from the
// refusal's own challenge (the server names its metadata nowhere else), and
// connects with the new tokens; a browser that cannot open leaves the server
// refused.
TEST(McpOAuthConnectTest, ToolSetSignsInWhenTheServerRefusesIt) {
  FakeProtectedMCP::Options o;
  // Moves the metadata to an address that cannot be guessed, so the sign-in can succeed only by
  // reading it from the 401 challenge.
  o.metadata_path = "/only/in/the/challenge.json";
  SignInFixture f(o);
  std::vector<std::string> opened;
  ClientTool tool(browsingSignIns(opened));
  // The sign-in happens inside Reload, so the status read right after it already shows the
  // connection.
  ASSERT_TRUE(tool.Reload(base::Context::Background(), {{"guarded", f.cfg}}));
  auto status = tool.Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].Connected) << status[0].Error;
  EXPECT_EQ(status[0].ToolNames, std::vector<std::string>{"whoami"});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(f.as->TokenRequests(), 1);
  EXPECT_EQ(f.as->LastAuthorize()["scope"], "read write");
  EXPECT_EQ(f.as->LastAuthorize()["resource"], f.mcp->url());
  // Nothing was asked of the well-known addresses.
  for (const auto& r : f.mcp->server().Requests()) {
    EXPECT_EQ(r.path.find("/.well-known/"), std::string::npos) << r.method << " " << r.path;
  }
  auto called = tool.Exec("mcp_guarded_whoami", nlohmann::json::object());
  ASSERT_TRUE(called) << called.error().Message();
  tool.Close();

  // Building this fixture empties the token store, so the second "guarded" starts without the
  // tokens of the first.
  SignInFixture g(o);
  ClientTool::Options noBrowser;
  noBrowser.openSignInURL = [](const std::string&) -> base::Result<void> { return base::Fail("no display"); };
  ClientTool refused(noBrowser);
  ASSERT_TRUE(refused.Reload(base::Context::Background(), {{"guarded", g.cfg}}));
  auto st = refused.Status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_FALSE(st[0].Connected);
  EXPECT_EQ(st[0].Error.rfind("sign-in failed: could not open browser: no display", 0), 0u) << st[0].Error;
  // The browser never opened, so there was no code to exchange.
  EXPECT_EQ(g.as->TokenRequests(), 0);
  refused.Close();
}

// A server that wants a larger scope for one method answers 403
// insufficient_scope naming it: the tool set signs in once more with that
// scope and goes on, whether the refusal came while connecting (the listing)
// or on a call. When the new sign-in still does not get the scope, it stops
// there: one sign-in for the refusal, never a loop through the browser.
TEST(McpOAuthConnectTest, InsufficientScopeStepsUpOnceThenStops) {
  struct Case {
    std::string name;
    std::string method;  // the one that needs "read write"
    bool grants;         // the authorization server grants what is asked
  };
  const std::vector<Case> cases = {
      {"call steps up", "tools/call", true},
      {"listing steps up", "tools/list", true},
      {"call never gets the scope", "tools/call", false},
      {"listing never gets the scope", "tools/list", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProtectedMCP::Options o;
    // The server asks for "read" alone, which makes the first sign-in too narrow for the method
    // that wants "read write".
    o.scopes = {"read"};
    o.method_scopes = {{c.method, "read write"}};
    // Has the MCP server see every token as holding just "read", whatever the sign-in asked for,
    // so the second sign-in cannot help.
    if (!c.grants) o.granted = [](const std::string&) { return std::string("read"); };
    SignInFixture f(o);
    std::vector<std::string> opened;
    ClientTool tool(browsingSignIns(opened));
    ASSERT_TRUE(tool.Reload(base::Context::Background(), {{"scoped", f.cfg}}));
    auto status = tool.Status();
    ASSERT_EQ(status.size(), 1u);
    // The listing fails in just one of the four cases, where tools/list itself needs the scope and
    // never gets it. When tools/call is the restricted method, the server connects and the refusal
    // waits for Exec.
    const bool listed = c.grants || c.method != "tools/list";
    EXPECT_EQ(status[0].Connected && status[0].Error.empty(), listed) << status[0].Error;
    if (listed) {
      auto called = tool.Exec("mcp_scoped_whoami", nlohmann::json::object());
      if (c.grants) {
        ASSERT_TRUE(called) << called.error().Message();
        EXPECT_EQ((*called)["content"][0]["text"], "called with Bearer " + (*LoadOAuthTokens("scoped"))->AccessToken);
      } else {
        ASSERT_FALSE(called);
        EXPECT_NE(called.error().Message().find("403"), std::string::npos) << called.error().Message();
      }
    } else {
      EXPECT_TRUE(status[0].NeedsAuth);
      EXPECT_TRUE(tool.Definitions().empty());
    }
    std::vector<std::string> scopes;  // of each authorization request opened
    for (const auto& url : opened) scopes.push_back(queryOf(url)["scope"]);
    // Exactly two browser trips in all four cases: the ordinary sign-in and one step-up. A third
    // entry would mean the client kept asking.
    EXPECT_EQ(scopes, (std::vector<std::string>{"read", "read write"}));
    EXPECT_EQ(f.as->TokenRequests(), 2);
    // A granted scope leaves the single refusal that triggered the step-up. Otherwise the retry
    // with the new token is refused as well, which makes two.
    EXPECT_EQ(f.mcp->RefusedForScope(), c.grants ? 1 : 2);
    tool.Close();
  }
}

TEST(McpOAuthConnectTest, ServerErrorIsNotRetried) {
  FakeProtectedMCP::Options o;
  // Unlike the 401 replies that are retried after a sign-in, a 500 must end the connect after one
  // attempt, hence the single initialize below.
  o.fail_status = 500;
  SignInFixture f(o);
  ClientTool tool;
  auto r = tool.ConnectWithBrowserAuth(base::Context::Background(), "proto", f.cfg,
                                       [](const std::string& url) { EXPECT_TRUE(browse(url)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("connect failed after OAuth: ", 0), 0u) << r.error().Message();
  EXPECT_NE(r.error().Message().find("500"), std::string::npos);
  EXPECT_EQ(f.mcp->Initializes(), 1);
  EXPECT_TRUE(tool.Definitions().empty());

  auto blank = f.cfg;
  // A URL of spaces counts as none. The check comes before the browser step, so the empty opener
  // passed here is not called.
  blank.URL = "  ";
  EXPECT_EQ(tool.ConnectWithBrowserAuth(base::Context::Background(), "b", blank, {}).error().Message(),
            "server \"b\" has no URL");
}

TEST(McpOAuthConnectTest, ToolSetAuthBranches) {
  // The result points into the vector passed in and is null for an unknown name. The vector must
  // outlive the pointer, which is why the status below is kept in a local.
  auto find = [](const std::vector<ServerStatus>& all, const std::string& name) -> const ServerStatus* {
    for (const auto& s : all) {
      if (s.Name == name) return &s;
    }
    return nullptr;
  };
  // Stale stored tokens: deleted, and the server needs a sign-in.
  // No oauth block, no tokens: the probe finds the metadata.
  // Tokens near expiry before a call: refreshed, reconnected, called.
  SignInFixture stale, probed, live;
  OAuthTokens old;
  // This token was never issued by the fake authorization server, so the MCP server refuses it as
  // it would a revoked one.
  old.AccessToken = "revoked";
  ASSERT_TRUE(SaveOAuthTokens("stale", &old));
  auto probedCfg = probed.cfg;
  probedCfg.OAuth.reset();
  auto liveCfg = live.cfg;
  liveCfg.OAuth->TokenURL = live.as->url() + "/token";
  liveCfg.OAuth->ClientID = "client-1";
  std::string access;
  OAuthTokens good;
  // IssueTokens returns the refresh token and writes the matching access token through its
  // argument.
  good.RefreshToken = live.as->IssueTokens(&access);
  good.AccessToken = access;
  // Five minutes is far enough from expiry to connect without a refresh. The 30 seconds set later
  // are not.
  good.Expiry = std::chrono::system_clock::now() + std::chrono::minutes(5);
  ASSERT_TRUE(SaveOAuthTokens("live", &good));

  ClientTool tool;
  // Reload succeeds even though two of the servers end up refused; their failures are reported
  // through Status.
  ASSERT_TRUE(tool.Reload(base::Context::Background(),
                          {{"stale", stale.cfg}, {"probed", probedCfg}, {"live", liveCfg}}));
  auto status = tool.Status();
  const ServerStatus* s = find(status, "stale");
  EXPECT_TRUE(s->NeedsAuth);
  EXPECT_EQ(s->Error, "authentication required");
  EXPECT_FALSE(LoadOAuthTokens("stale")->has_value());
  EXPECT_EQ(s->OAuthStatus, "not authenticated");
  const ServerStatus* p = find(status, "probed");
  EXPECT_TRUE(p->NeedsAuth);
  EXPECT_EQ(p->Error, "authentication required");
  EXPECT_EQ(p->OAuthStatus, "");
  const ServerStatus* l = find(status, "live");
  ASSERT_TRUE(l->Connected) << l->Error;
  EXPECT_EQ(l->OAuthStatus, "authenticated");

  // The stored tokens are replaced while the server stays connected, so the change must be picked
  // up from the store when the status is read and before the next call.
  good.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(SaveOAuthTokens("live", &good));
  // Of the three servers only "live" has a refresh token, so this also expects it at the front of
  // the list, although it was passed last.
  EXPECT_EQ(tool.Status()[0].OAuthStatus, "token expired (refreshable)");
  auto called = tool.Exec("mcp_live_whoami", base::Json::object());
  ASSERT_TRUE(called) << called.error().Message();
  // The total is one, which shows both that the call refreshed the tokens and that connecting
  // earlier did not.
  EXPECT_EQ(live.as->RefreshRequests(), 1);
  auto fresh = LoadOAuthTokens("live");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_NE((*fresh)->AccessToken, access);
  // The call carried the refreshed token and not the old one, which was still live at the server
  // when the fixture issued it.
  EXPECT_EQ((*called)["content"][0]["text"], "called with Bearer " + (*fresh)->AccessToken);
  EXPECT_EQ(find(tool.Status(), "live")->OAuthStatus, "authenticated");
  tool.Close();
}

}  // namespace
}  // namespace vorlan::mcp
