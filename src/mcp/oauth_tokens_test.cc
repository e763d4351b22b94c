/*
 * Tests the OAuth token store, the token-endpoint request, the refresh path and the bearer
 * transport layer against scripted in-process HTTP servers. The tests share one folder under
 * VorlanHome that is wiped before each of them. A typical test saves a record, drives a refresh or
 * a request through a layer, then compares the stored file, the headers the server saw and the
 * number of refreshes. Expiry times are set relative to the wall clock, so whether a record counts
 * as near expiry depends on the seconds it was given. Pushed replies are used up in order, so
 * calls must follow the order of the Push lines.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "mcp/oauth_internal.h"
#include "testing/http_server.h"
#include "testing/oauth_fakes.h"

namespace vorlan::mcp {
namespace {

using vorlan::testing::FakeAuthServer;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

// A path that cannot be stat'ed gives 0, which equals neither 0600 nor 0700, so a missing file
// fails the mode checks.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file-type bits: a regular file's 0100600 compares as 0600.
  return st.st_mode & 0777;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A negative left gives a record that has already expired, and an empty refresh gives one that
// cannot be refreshed. The time is counted from this call, so a slow test sees less of it
// remaining.
OAuthTokens expiringIn(std::chrono::seconds left, const std::string& refresh = "rt") {
  OAuthTokens t;
  t.AccessToken = "at";
  t.RefreshToken = refresh;
  t.Expiry = std::chrono::system_clock::now() + left;
  return t;
}

// A server whose token endpoint is configured, so refreshes go straight to
// the fake authorization server.
config::MCPServerConfig configuredServer(const std::string& mcpURL, const std::string& tokenURL) {
  config::MCPServerConfig cfg;
  cfg.Transport = "http";
  cfg.URL = mcpURL;
  // The OAuth section is optional, so it must be filled with an empty config before its members
  // are set through the arrow.
  cfg.OAuth = config::MCPOAuthConfig{};
  cfg.OAuth->TokenURL = tokenURL;
  cfg.OAuth->ClientID = "client-1";
  return cfg;
}

// Starts each test from an empty store. Several tests save under the same name, "srv", and would
// otherwise read back a record left by an earlier one.
class McpOAuthStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // The error_code overload does not throw, and a folder that does not exist yet is not an error
    // for remove_all.
    std::filesystem::remove_all(agentfs::VorlanHome() + "/mcp_oauth", ec);
  }
};

// Pins the on-disk form: "My Server" is stored as my_server.json, and the content is compared byte
// for byte with a golden file, so a change in member order or spacing fails here even if loading
// still works.
TEST_F(McpOAuthStoreTest, FileNameModesAndMemberOrder) {
  OAuthTokens t;
  t.AccessToken = "at";
  t.RefreshToken = "rt";
  t.TokenType = "Bearer";
  t.Scope = "read write";
  t.Resource = "https://mcp.example/mcp";
  t.ClientID = "client-1";
  t.ClientSecret = "s3cret";
  ASSERT_TRUE(SaveOAuthTokens("My Server", &t));
  const std::string path = agentfs::VorlanHome() + "/mcp_oauth/my_server.json";
  EXPECT_EQ(OAuthTokensPath("My Server"), path);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(agentfs::VorlanHome() + "/mcp_oauth"), 0700u);
  EXPECT_EQ(slurp(path), slurp(std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/oauth_tokens_golden.json"));

  auto loaded = LoadOAuthTokens("My Server");
  ASSERT_TRUE(loaded && *loaded);
  // t was saved with no ServerName, but the loaded record carries the name given to the store, so
  // the expected value needs it before the comparison.
  t.ServerName = "My Server";
  EXPECT_EQ(**loaded, t);
  EXPECT_FALSE(SaveOAuthTokens("x", nullptr));
  EXPECT_EQ(SaveOAuthTokens("x", nullptr).error().Message(), "cannot save nil tokens");

  // A looser file and folder from before end owner-only.
  ::chmod(path.c_str(), 0644);
  ::chmod((agentfs::VorlanHome() + "/mcp_oauth").c_str(), 0755);
  ASSERT_TRUE(SaveOAuthTokens("My Server", &t));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(agentfs::VorlanHome() + "/mcp_oauth"), 0700u);

  ASSERT_TRUE(DeleteOAuthTokens("My Server"));
  ASSERT_TRUE(DeleteOAuthTokens("My Server"));  // missing is fine
  auto gone = LoadOAuthTokens("My Server");
  // The result has two levels: the outer one says that the lookup worked, the inner one is empty
  // when there is no record. A missing file is therefore no error, while the broken JSON written
  // below is one.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  std::ofstream(path) << "{not json";
  EXPECT_FALSE(LoadOAuthTokens("My Server"));
}

TEST_F(McpOAuthStoreTest, ExpiryTextRoundTrips) {
  OAuthTokens t = expiringIn(std::chrono::hours(1));
  // Cutting to whole seconds and adding 250 ms gives a known short fraction, so the value can
  // survive the trip through text exactly and be compared with equality.
  t.Expiry = std::chrono::time_point_cast<std::chrono::seconds>(*t.Expiry) + std::chrono::milliseconds(250);
  std::string text = MarshalOAuthTokens(t);
  EXPECT_NE(text.find("\"expiry\": \"" + base::FormatRFC3339Nano(*t.Expiry, false) + "\""), std::string::npos);
  auto back = UnmarshalOAuthTokens(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Expiry, t.Expiry);
  OAuthTokens never;
  never.AccessToken = "at";
  // A record without expiry is written with the year 1 date instead of leaving the member out.
  // Reading that text must give an empty Expiry again, since a real date so far back would count
  // as expired.
  EXPECT_NE(MarshalOAuthTokens(never).find("\"expiry\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_FALSE(UnmarshalOAuthTokens(MarshalOAuthTokens(never))->Expiry);
}

TEST_F(McpOAuthStoreTest, StatusTexts) {
  config::MCPServerConfig plain, withOAuth;
  withOAuth.OAuth = config::MCPOAuthConfig{};
  // A server with no OAuth section has no status text at all; with the section but no stored
  // record it is "not authenticated".
  EXPECT_EQ(OAuthStatus("s", plain), "");
  EXPECT_EQ(OAuthStatus("s", withOAuth), "not authenticated");
  struct Case {
    OAuthTokens t;
    std::string want;
  };
  OAuthTokens noExpiry;
  noExpiry.AccessToken = "at";
  // Has an hour left but no access token, so the check for the token must win over the check of
  // the expiry.
  OAuthTokens blank = expiringIn(std::chrono::hours(1));
  blank.AccessToken.clear();
  // 59 seconds left already counts as expired and 61 does not, which puts the limit about a minute
  // ahead of the real expiry. Time only runs down, so the 61 second case is the one that needs the
  // save and the check to be quick.
  for (const auto& c : std::vector<Case>{{expiringIn(std::chrono::seconds(59)), "token expired (refreshable)"},
                                         {expiringIn(std::chrono::seconds(59), ""), "token expired"},
                                         {expiringIn(std::chrono::seconds(-5)), "token expired (refreshable)"},
                                         {expiringIn(std::chrono::seconds(61)), "authenticated"},
                                         {noExpiry, "authenticated"},
                                         {blank, "not authenticated"}}) {
    ASSERT_TRUE(SaveOAuthTokens("s", &c.t));
    EXPECT_EQ(OAuthStatus("s", withOAuth), c.want);
  }
}

TEST_F(McpOAuthStoreTest, TokenRequestForm) {
  HttpServer server;
  ASSERT_TRUE(server.Start());
  // One reply for each call below, in this order: a lifetime of 0, a normal lifetime, an answer
  // without access token, a lifetime too large to add to the clock, and a rejection with blanks
  // around its body.
  server.Route("POST", "/token")
      .Push(Reply::Json(200, {{"access_token", "a1"}, {"token_type", "bearer"}, {"expires_in", 0}}))
      .Push(Reply::Json(200, {{"access_token", "a2"}, {"expires_in", 120}}))
      .Push(Reply::Json(200, {{"refresh_token", "only"}}))
      .Push(Reply::Json(200, {{"access_token", "a3"}, {"expires_in", 9223372036854775807LL}}))
      .Push(Reply::Text(400, "  {\"error\":\"invalid_grant\"}\n"));
  ht::Values form;
  form.Set("b", "2 3");
  form.Set("a", "1");
  auto first = doTokenRequest(base::Context::Background(), server.url() + "/token", "id", "secret", form);
  ASSERT_TRUE(first) << first.error().Message();
  // An expires_in of 0 is taken as no known expiry, not as a token that has expired at once.
  EXPECT_FALSE(first->Expiry);
  EXPECT_EQ(first->TokenType, "bearer");
  auto second = doTokenRequest(base::Context::Background(), server.url() + "/token", "id", "", form);
  ASSERT_TRUE(second && second->Expiry);
  // The reply gave 120 seconds; asking for more than 100 leaves 20 seconds of slack for a slow
  // run.
  EXPECT_GT(*second->Expiry, std::chrono::system_clock::now() + std::chrono::seconds(100));
  auto third = doTokenRequest(base::Context::Background(), server.url() + "/token", "id", "", form);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "token endpoint did not return an access_token");
  auto huge = doTokenRequest(base::Context::Background(), server.url() + "/token", "id", "", form);
  ASSERT_TRUE(huge && huge->Expiry);
  // Adding 2^63-1 seconds to the current time would overflow the clock's range. The expiry must
  // stay far in the future and not wrap into the past, where the token would be refreshed on every
  // use.
  EXPECT_FALSE(huge->ExpiredOrNear());
  auto fourth = doTokenRequest(base::Context::Background(), server.url() + "/token", "id", "", form);
  ASSERT_FALSE(fourth);
  // The body is trimmed before it goes into the message: the two leading spaces and the newline of
  // the reply are gone.
  EXPECT_EQ(fourth.error().Message(), "token endpoint returned 400 Bad Request: {\"error\":\"invalid_grant\"}");
  EXPECT_TRUE(shouldDeleteOAuthTokensOnRefreshError(fourth.error()));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  // The fields were set as b, then a, but go out sorted by key, with the space in the value
  // encoded as a plus sign.
  EXPECT_EQ(requests[0].body, "a=1&b=2+3");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic aWQ6c2VjcmV0");
  // This call had an empty secret, so no Basic header is sent, not even one with the client id
  // alone.
  EXPECT_FALSE(requests[1].headers.Has("Authorization"));
}

// How the client authenticates at the token endpoint: what the
// registration named, else what the server lists, and how each goes out.
TEST_F(McpOAuthStoreTest, TokenEndpointAuthMethods) {
  struct Choice {
    const char* registered;
    std::vector<std::string> supported;
    const char* secret;
    const char* want;
  };
  // A registered method wins, even "none" with a secret at hand. If none is registered, or it is
  // one the client does not use, such as private_key_jwt, the server's list decides: basic is
  // preferred wherever it stands in the list and is also the choice for an empty list. Without a
  // secret the answer is "none", even if the server lists basic.
  const Choice choices[] = {
      {"client_secret_post", {"client_secret_basic"}, "s", "client_secret_post"},
      {"none", {}, "s", "none"},
      {"", {"client_secret_post"}, "s", "client_secret_post"},
      {"", {"client_secret_post", "client_secret_basic"}, "s", "client_secret_basic"},
      {"", {}, "s", "client_secret_basic"},
      {"", {"client_secret_basic"}, "", "none"},
      {"private_key_jwt", {"client_secret_post"}, "s", "client_secret_post"},
  };
  for (const Choice& c : choices) {
    EXPECT_EQ(chooseTokenEndpointAuthMethod(c.registered, c.supported, c.secret), c.want)
        << c.registered << " / " << c.supported.size() << " / " << c.secret;
  }

  struct Sent {
    const char* method;
    const char* authorization;
    const char* body;
  };
  // Of these three methods, client_secret_post alone adds client_id to the form. With "none" the
  // body is just what the caller passed, so the caller has to put client_id in, as the refresh
  // body in the next test has it.
  const Sent sent[] = {
      {"client_secret_basic", "Basic aWQ6c2VjcmV0", "grant_type=x"},
      {"client_secret_post", "", "client_id=id&client_secret=secret&grant_type=x"},
      {"none", "", "grant_type=x"},
  };
  HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("POST", "/token").Always(Reply::Json(200, {{"access_token", "a"}}));
  ht::Values form;
  form.Set("grant_type", "x");
  // The same form is sent three times, with "none" after client_secret_post, so credentials left
  // behind in it would show up in the last body.
  for (const Sent& c : sent) {
    ASSERT_TRUE(doTokenRequest(base::Context::Background(), server.url() + "/token", "id", "secret", form, c.method));
    auto got = server.Requests().back();
    EXPECT_EQ(got.Header("Authorization"), c.authorization) << c.method;
    EXPECT_EQ(got.body, c.body) << c.method;
  }
}

TEST_F(McpOAuthStoreTest, RefreshKeepsOrReplacesAndDeletesOnlyOnRejection) {
  FakeAuthServer as;
  ASSERT_TRUE(as.Start());
  const auto cfg = configuredServer("https://mcp.example/mcp", as.url() + "/token");
  std::string access;
  // IssueTokens returns the refresh token and writes the access token through its argument, so
  // access can be copied into t only after this line.
  OAuthTokens t = expiringIn(std::chrono::seconds(10), as.IssueTokens(&access));
  t.AccessToken = access;
  ASSERT_TRUE(SaveOAuthTokens("srv", &t));

  // The fake rotates nothing and always answers a new refresh token; an
  // answer without one keeps the old (checked through a scripted reply).
  auto fresh = RefreshOAuthTokens(base::Context::Background(), "srv", &t, cfg);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(fresh->RefreshToken, t.RefreshToken);
  // t had neither Resource nor ClientID; the refresh filled them from the configured URL and
  // client id.
  EXPECT_EQ(fresh->Resource, "https://mcp.example/mcp");
  EXPECT_EQ(fresh->ClientID, "client-1");
  // The refresh stores what it returns, so the file and the returned record must agree.
  EXPECT_EQ(LoadOAuthTokens("srv")->value(), *fresh);

  HttpServer bare;
  ASSERT_TRUE(bare.Start());
  bare.Route("POST", "/token").Push(Reply::Json(200, {{"access_token", "new"}}));
  auto kept = RefreshOAuthTokens(base::Context::Background(), "srv", &*fresh,
                                 configuredServer("https://mcp.example/mcp", bare.url() + "/token"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->RefreshToken, fresh->RefreshToken);
  EXPECT_EQ(kept->Scope, "");
  EXPECT_EQ(bare.Requests()[0].body,
            "client_id=client-1&grant_type=refresh_token&refresh_token=" + fresh->RefreshToken +
                "&resource=https%3A%2F%2Fmcp.example%2Fmcp");

  config::MCPServerMap servers = {{"srv", cfg}};
  // 500 keeps the file; invalid_grant deletes it.
  ASSERT_TRUE(SaveOAuthTokens("srv", &t));
  as.SetRefreshFault(FakeAuthServer::Fault::kServerError);
  // t has about 10 seconds left, which is inside the one-minute limit, so it counts as expired and
  // the call does reach the token endpoint.
  auto failed = RefreshExpiredOAuthTokens(base::Context::Background(), servers);
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // rest of the message open.
  EXPECT_EQ(failed.error().Message().rfind("srv: token refresh request failed: token endpoint returned 500", 0), 0u)
      << failed.error().Message();
  EXPECT_TRUE(LoadOAuthTokens("srv")->has_value());
  as.SetRefreshFault(FakeAuthServer::Fault::kInvalidGrant);
  EXPECT_FALSE(RefreshExpiredOAuthTokens(base::Context::Background(), servers));
  EXPECT_FALSE(LoadOAuthTokens("srv")->has_value());

  // Without a file, or without expiry, nothing is refreshed.
  EXPECT_TRUE(RefreshExpiredOAuthTokens(base::Context::Background(), servers));
  OAuthTokens forever;
  forever.AccessToken = "at";
  forever.RefreshToken = "rt";
  ASSERT_TRUE(SaveOAuthTokens("srv", &forever));
  // A record without expiry is not due for refresh even though it has a refresh token. Earlier
  // steps have already raised the counter, so it is compared with its value from just before the
  // call.
  const int before = as.TokenRequests();
  EXPECT_TRUE(RefreshExpiredOAuthTokens(base::Context::Background(), servers));
  EXPECT_EQ(as.TokenRequests(), before);
  // Errors of the steps before the request.
  OAuthTokens noRefresh = expiringIn(std::chrono::seconds(1), "");
  EXPECT_EQ(RefreshOAuthTokens(base::Context::Background(), "srv", &noRefresh, cfg).error().Message(),
            "no refresh token available");
  auto disabled = cfg;
  disabled.Disabled = true;
  // t still has a refresh token, so it is the Disabled flag alone that stops this refresh.
  EXPECT_EQ(RefreshOAuthTokens(base::Context::Background(), "srv", &t, disabled).error().Message(),
            "cannot refresh OAuth tokens for disabled MCP server");
}

TEST_F(McpOAuthStoreTest, ServerRequiresOAuthProbes) {
  // Each of the first three servers gives a single sign of OAuth, so each sign must be enough by
  // itself: a 401 to HEAD, protected-resource metadata, or authorization-server metadata. The
  // fourth has no routes and gives none.
  HttpServer head401, prm, asMeta, plain;
  for (auto* s : {&head401, &prm, &asMeta, &plain}) ASSERT_TRUE(s->Start());
  head401.Route("HEAD", "/mcp").Always(Reply::Status(401));
  // The protected-resource path ends in the server's own path, /mcp, while the
  // authorization-server document below is found at the root.
  prm.Route("GET", "/.well-known/oauth-protected-resource/mcp")
      .Always(Reply::Json(200, {{"resource", prm.url() + "/mcp"}, {"authorization_servers", {"https://as"}}}));
  asMeta.Route("GET", "/.well-known/oauth-authorization-server")
      .Always(Reply::Json(200, {{"issuer", asMeta.url()}, {"authorization_endpoint", asMeta.url() + "/a"}}));
  auto ctx = base::Context::Background();
  EXPECT_TRUE(ServerRequiresOAuth(ctx, head401.url() + "/mcp"));
  EXPECT_TRUE(ServerRequiresOAuth(ctx, prm.url() + "/mcp"));
  EXPECT_TRUE(ServerRequiresOAuth(ctx, asMeta.url() + "/mcp"));
  EXPECT_FALSE(ServerRequiresOAuth(ctx, plain.url() + "/mcp"));
  plain.Stop();
  // A server that cannot be reached, like a text that is no URL, gives a false result.
  EXPECT_FALSE(ServerRequiresOAuth(ctx, plain.url() + "/mcp"));
  EXPECT_FALSE(ServerRequiresOAuth(ctx, "not a url"));
}

// ---- the bearer layer ----

class McpOAuthBearerTest : public McpOAuthStoreTest {
 protected:
  // Sends one GET through t and closes the body of a successful answer, so callers may use the
  // status and headers of the result but not read its body.
  base::Result<ht::Response> get(ht::Transport& t, const std::string& url) {
    ht::Request req;
    req.url = url;
    auto resp = t.RoundTrip(req);
    if (resp) resp->body->Close();
    return resp;
  }
};

TEST_F(McpOAuthBearerTest, ConcurrentRequestsNearExpiryShareOneRefresh) {
  FakeAuthServer as;
  ASSERT_TRUE(as.Start());
  HttpServer mcp;
  ASSERT_TRUE(mcp.Start());
  mcp.Route("GET", "/mcp").Always(Reply::Status(200));
  const auto cfg = configuredServer(mcp.url() + "/mcp", as.url() + "/token");
  // With 30 seconds left the record is already due for refresh, so all the threads start with a
  // token that needs replacing.
  OAuthTokens t = expiringIn(std::chrono::seconds(30), as.IssueTokens());
  ASSERT_TRUE(SaveOAuthTokens("srv", &t));
  auto layer = oauthBearerLayer(ht::DefaultTransport(), "srv", cfg);
  const int before = as.RefreshRequests();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 100; ++i) {
    threads.emplace_back([&] {
      // The threads only raise an atomic counter; the checks run on the main thread once all of
      // them have been joined.
      if (auto r = get(*layer, mcp.url() + "/mcp"); r && r->status_code == 200) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(as.RefreshRequests() - before, 1);
  auto stored = LoadOAuthTokens("srv");
  ASSERT_TRUE(stored && *stored);
  // Every request must carry the new token: none may go ahead with the old one while another
  // thread's refresh is still running.
  for (const auto& r : mcp.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer " + (*stored)->AccessToken);
}

TEST_F(McpOAuthBearerTest, RotatingRefreshTokensAcrossTwoLayers) {
  FakeAuthServer::Options o;
  // With rotation a refresh token is spent by its first use, so a layer that sent an old one again
  // would show up in RejectedRefreshTokens.
  o.rotate_refresh_tokens = true;
  FakeAuthServer as(o);
  ASSERT_TRUE(as.Start());
  HttpServer mcp;
  ASSERT_TRUE(mcp.Start());
  mcp.Route("GET", "/mcp").Always(Reply::Status(200));
  const auto cfg = configuredServer(mcp.url() + "/mcp", as.url() + "/token");
  OAuthTokens t = expiringIn(std::chrono::seconds(30), as.IssueTokens());
  ASSERT_TRUE(SaveOAuthTokens("srv", &t));
  // Three connections loaded the same record.
  auto first = oauthBearerLayer(ht::DefaultTransport(), "srv", cfg);
  auto second = oauthBearerLayer(ht::DefaultTransport(), "srv", cfg);
  auto third = oauthBearerLayer(ht::DefaultTransport(), "srv", cfg);
  ASSERT_TRUE(get(*first, mcp.url() + "/mcp"));
  // The second layer still holds the record that is near expiry, but must pick up the one the
  // first layer wrote to the file, so the refresh count stays at 1.
  ASSERT_TRUE(get(*second, mcp.url() + "/mcp"));
  EXPECT_EQ(as.RefreshRequests(), 1);
  EXPECT_TRUE(as.RejectedRefreshTokens().empty());
  auto stored = LoadOAuthTokens("srv");
  ASSERT_TRUE(stored && *stored);
  auto reqs = mcp.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer " + (*stored)->AccessToken);

  // When the file's newer record is near expiry too, its live refresh token
  // is spent, not the third layer's used one.
  OAuthTokens nearAgain = **stored;
  nearAgain.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(5);
  ASSERT_TRUE(SaveOAuthTokens("srv", &nearAgain));
  ASSERT_TRUE(get(*third, mcp.url() + "/mcp"));
  EXPECT_EQ(as.RefreshRequests(), 2);
  EXPECT_TRUE(as.RejectedRefreshTokens().empty());
  stored = LoadOAuthTokens("srv");
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((*stored)->RefreshToken, nearAgain.RefreshToken);
  EXPECT_EQ(mcp.Requests().back().Header("Authorization"), "Bearer " + (*stored)->AccessToken);

  // A rejection that races a new sign-in leaves the new file alone; without
  // the race the rejected record's file goes.
  HttpServer racing;
  ASSERT_TRUE(racing.Start());
  // Saves a new record while the refresh is waiting for this answer, so when the rejection arrives
  // the file no longer holds the rejected record. The refresh must not hold a lock that
  // SaveOAuthTokens needs during its request, or neither side could go on.
  racing.Route("POST", "/token").Handle([](const vorlan::testing::Request&) {
    OAuthTokens signedIn;
    signedIn.AccessToken = "new-sign-in";
    signedIn.RefreshToken = "rt-new";
    (void)SaveOAuthTokens("srv", &signedIn);
    return Reply::Json(400, {{"error", "invalid_grant"}});
  });
  OAuthTokens dying = expiringIn(std::chrono::seconds(5), "rt-dying");
  ASSERT_TRUE(SaveOAuthTokens("srv", &dying));
  EXPECT_FALSE(refreshSharedOAuthTokens(base::Context::Background(), "srv", dying,
                                        configuredServer(mcp.url() + "/mcp", racing.url() + "/token")));
  auto now = LoadOAuthTokens("srv");
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->AccessToken, "new-sign-in");
  ASSERT_TRUE(SaveOAuthTokens("srv", &dying));
  // cfg points at the fake server, which never issued "rt-dying" and rejects it. This time the
  // file still holds that same record, so it is deleted.
  EXPECT_FALSE(refreshSharedOAuthTokens(base::Context::Background(), "srv", dying, cfg));
  EXPECT_FALSE(LoadOAuthTokens("srv")->has_value());
}

TEST_F(McpOAuthBearerTest, FailedRefreshStopsRequestsAndSchemesAndOrigins) {
  FakeAuthServer as;
  ASSERT_TRUE(as.Start());
  HttpServer mcp, other;
  ASSERT_TRUE(mcp.Start());
  ASSERT_TRUE(other.Start());
  mcp.Route("GET", "/mcp").Always(Reply::Status(200));
  const auto cfg = configuredServer(mcp.url() + "/mcp", as.url() + "/token");
  as.SetRefreshFault(FakeAuthServer::Fault::kServerError);
  OAuthTokens t = expiringIn(std::chrono::seconds(30), as.IssueTokens());
  ASSERT_TRUE(SaveOAuthTokens("srv", &t));
  auto layer = oauthBearerLayer(ht::DefaultTransport(), "srv", cfg);
  // Goes round twice because a failed refresh must not let the next request out with the old
  // token, even though that has some seconds left.
  for (int i = 0; i < 2; ++i) {
    auto r = get(*layer, mcp.url() + "/mcp");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "oauth token expired for server srv and no refresh token available");
  }
  EXPECT_TRUE(mcp.Requests().empty());
  EXPECT_TRUE(LoadOAuthTokens("srv")->has_value());  // a 500 keeps the file

  // Token types, and a redirect to another port carries no token.
  struct Case {
    std::string type, want;
  };
  // An empty type falls back to Bearer and "bearer" gets its capital, while another scheme is
  // trimmed and otherwise kept: " MAC " goes out as "MAC at".
  for (const auto& c : std::vector<Case>{{"", "Bearer at"}, {"bearer", "Bearer at"}, {" MAC ", "MAC at"}}) {
    OAuthTokens good;
    good.AccessToken = "at";
    good.TokenType = c.type;
    ASSERT_TRUE(SaveOAuthTokens("srv", &good));
    // A new layer is built after each save so that it loads the record just written.
    auto l = oauthBearerLayer(ht::DefaultTransport(), "srv", cfg);
    ASSERT_TRUE(get(*l, mcp.url() + "/mcp"));
    EXPECT_EQ(mcp.Requests().back().Header("Authorization"), c.want);
  }
  OAuthTokens good;
  good.AccessToken = "at";
  ASSERT_TRUE(SaveOAuthTokens("srv", &good));
  mcp.Route("GET", "/moved").Always(Reply::Status(302).WithHeader("Location", other.url() + "/landing"));
  mcp.Route("GET", "/401").Always(Reply::Status(401));
  other.Route("GET", "/landing").Always(Reply::Status(200));
  // The redirect layer wraps the bearer layer, so each hop passes through the bearer layer as a
  // request of its own, and the token can be held back when the target is another origin.
  RedirectLayer client(oauthBearerLayer(ht::DefaultTransport(), "srv", cfg));
  auto moved = get(client, mcp.url() + "/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status_code, 200);
  EXPECT_EQ(mcp.Requests().back().Header("Authorization"), "Bearer at");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].headers.Has("Authorization"));
  // A 401 comes back as it is: no refresh, no retry.
  const int before = as.TokenRequests();
  auto denied = get(client, mcp.url() + "/401");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status_code, 401);
  EXPECT_EQ(as.TokenRequests(), before);
}

}  // namespace
}  // namespace vorlan::mcp
