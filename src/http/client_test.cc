/*
 * Runs the client against a local HTTP server that plays back scripted replies, then checks both
 * what the caller gets and what the server recorded. Replies are set on a route before the call:
 * Push queues one for a single request, Always repeats it. Most cases sit in tables that loop over
 * one server, so each pass reads the last recorded request. The WebSocket and user-agent tests
 * need no server, as those functions only build strings.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "telemetry/tracing/tracing.h"
#include "testing/http_server.h"

namespace vorlan::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with the address of a
  // server that did not start.
  void SetUp() override { ASSERT_TRUE(server_.Start().has_value()); }
  std::shared_ptr<Client> NewFor(std::string token = "tok", std::string ua = "ua/1") {
    return Client::NewClient(server_.url(), std::move(token), std::move(ua));
  }
  HttpServer server_;
};

TEST_F(ClientTest, StatusRules) {
  // One row is one reply and the outcome expected from Do. result_after defaults to the value the
  // target starts with, so a row that leaves it out claims the target was not touched.
  struct Case {
    std::string name;
    Reply reply;
    bool with_target;
    std::string error;  // "" for success; a trailing '*' matches a prefix
    std::string result_after = "keep";
  };
  std::vector<Case> cases = {
      {"204 empty", Reply::Status(204), true, ""},
      {"200 blank", Reply::Text(200, " \n\t "), true, ""},
      {"201 json", Reply::Json(201, {{"result", "made"}}), true, "", "made"},
      {"200 non-json with target", Reply::Text(200, "hello"), true, "failed to parse response: *"},
      {"200 non-json without target", Reply::Text(200, "hello"), false, ""},
      {"200 wrong type", Reply::Json(200, {{"result", 5}}), true,
       "failed to parse response: json: cannot unmarshal number into Go struct field Response.result of type string"},
      {"401", Reply::Text(401, "nope"), true, "unauthorized: please check your authentication token"},
      {"500 boom", Reply::Text(500, "boom"), true, "API error (status 500): boom"},
      {"404 untrimmed", Reply::Text(404, " gone \n"), true, "API error (status 404):  gone \n"},
  };
  auto client = NewFor();
  for (auto& c : cases) {
    server_.Route("POST", "/x").Push(c.reply);
    // Filled in beforehand so that an untouched target shows. The 204 and blank rows must leave
    // "keep", and the 201 row must replace it with "made".
    Response target{"keep"};
    auto r = c.with_target ? client->Do("POST", "/x", base::Json{{"a", 1}}, &target)
                           : client->Do("POST", "/x", base::Json{{"a", 1}}, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(target.result, c.result_after) << c.name;
    } else if (c.error.back() == '*') {
      ASSERT_FALSE(r) << c.name;
      // Drops the trailing '*' and compares the rest as a prefix, since the parser's own wording
      // follows it.
      EXPECT_TRUE(r.error().Message().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().Message();
      // Parse failures are wrapped, so the parser's error must still be reachable as the cause.
      EXPECT_NE(r.error().Cause(), nullptr) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

TEST_F(ClientTest, HeadersFollowTokenAndUserAgent) {
  server_.Route("GET", "/h").Always(Reply::Json(200, {{"result", "ok"}}));
  struct Case {
    std::string token, ua;
  };
  // The first pass has neither value and the second has both, so each header is seen absent and
  // present.
  for (const Case& c : {Case{"", ""}, Case{"t1", "agent/2"}}) {
    auto r = NewFor(c.token, c.ua)->Get("/h");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->result, "ok");
    auto seen = server_.Requests().back();
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    EXPECT_EQ(seen.headers.Has("Authorization"), !c.token.empty());
    EXPECT_EQ(seen.headers.Has("User-Agent"), !c.ua.empty());
    if (!c.token.empty()) {
      EXPECT_EQ(seen.Header("Authorization"), "Bearer " + c.token);
    }
    if (!c.ua.empty()) {
      EXPECT_EQ(seen.Header("User-Agent"), c.ua);
    }
    // Get passes no request value, so the body is empty although Content-Type was sent.
    EXPECT_EQ(seen.body, "");
  }
}

TEST_F(ClientTest, RequestFailuresKeepTheirCause) {
  auto client = NewFor();
  // The space is not a token character, so the request is refused before anything goes out.
  auto bad_method = client->Do("BAD METHOD", "/x", nullptr, nullptr);
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().Message(), "failed to create request: net/http: invalid method \"BAD METHOD\"");
  // NaN has no JSON form, so encoding fails, and that happens before the request is checked or
  // sent.
  auto nan = client->Do("POST", "/x", base::Json{{"v", std::nan("")}}, nullptr);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "failed to marshal request: json: unsupported value: NaN");
  // Covers both calls above: neither may reach the server.
  EXPECT_TRUE(server_.Requests().empty());

  // Relies on nothing listening on port 1 of the loopback address. Just the prefix is compared,
  // because the rest is the system's connection error.
  auto closed = Client::NewClient("http://127.0.0.1:1", "", "")->Do("GET", "/x", nullptr, nullptr);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Message().starts_with("request failed: Get \"http://127.0.0.1:1/x\": "))
      << closed.error().Message();
}

TEST_F(ClientTest, PostsGoJsonBytes) {
  server_.Route("POST", "/tools/read-url").Push(Reply::Json(200, {{"result", "page"}}));
  auto r = NewFor()->Post("/tools/read-url", base::OrderedJson{{"url", "http://a/?x=<1>&y"}, {"b", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, "page");
  EXPECT_EQ(server_.Requests().back().body, R"({"url":"http://a/?x=\u003c1\u003e\u0026y","b":true})");
}

TEST_F(ClientTest, TwoClientsOverOneHTTPClientWrapItOnce) {
  auto shared = std::make_shared<HTTPClient>();
  auto a = Client::NewClientWithHTTPClient(server_.url(), "", "", shared);
  auto first = shared->transport;
  auto b = Client::NewClientWithHTTPClient(server_.url(), "", "", shared);
  // The same pointer after the second construction shows that the existing wrapper was recognised
  // and left in place.
  EXPECT_EQ(shared->transport, first);
  auto wrapper = std::dynamic_pointer_cast<telemetry::tracing::PropagatingRoundTripper>(first);
  ASSERT_NE(wrapper, nullptr);
  // Looks one layer down: what the wrapper forwards to must not be another wrapper.
  EXPECT_EQ(std::dynamic_pointer_cast<telemetry::tracing::PropagatingRoundTripper>(wrapper->next()), nullptr);
  EXPECT_EQ(a->HTTPClientUsed(), shared);
  EXPECT_EQ(b->HTTPClientUsed(), shared);
}

TEST_F(ClientTest, CheckAuthRules) {
  struct Case {
    Reply reply;
    std::string error;
  };
  std::vector<Case> cases = {
      {Reply::Json(200, {{"id", "u1"}, {"email", "e@x"}, {"team_id", "t"}}), ""},
      {Reply::Status(401), "not authenticated"},
      {Reply::Status(403), "not authenticated"},
      {Reply::Text(404, "no such user"), "not authenticated"},
      {Reply::Text(502, "bad gateway"), "API error (status 502): bad gateway"},
      {Reply::Status(200), "failed to parse response: EOF"},
  };
  // Built without a token so that the check below can show Authorization left out, while the user
  // agent still goes along.
  auto client = Client::NewClient(server_.url(), "", "ua/1");
  for (auto& c : cases) {
    server_.Route("GET", "/users/me").Push(c.reply);
    auto me = client->CheckAuth();
    if (c.error.empty()) {
      ASSERT_TRUE(me) << me.error().Message();
      // The two empty strings are fields this reply did not carry.
      EXPECT_EQ(*me, (UserMeResponse{"u1", "e@x", "", "t", ""}));
    } else {
      ASSERT_FALSE(me);
      EXPECT_EQ(me.error().Message(), c.error);
    }
    auto seen = server_.Requests().back();
    // Unlike Do, the probe sets no Content-Type.
    EXPECT_FALSE(seen.headers.Has("Content-Type"));
    EXPECT_FALSE(seen.headers.Has("Authorization"));
    EXPECT_EQ(seen.Header("User-Agent"), "ua/1");
  }
}

TEST_F(ClientTest, HangingServiceEndsByTimeoutOrCancel) {
  // Always is used with Hang so that these routes never answer, however often they are asked.
  server_.Route("GET", "/users/me").Always(Reply::Hang());
  server_.Route("GET", "/slow").Always(Reply::Hang());
  auto client = NewFor();

  auto start = std::chrono::steady_clock::now();
  // Really waits out the 5 s limit of CheckAuth, so this test takes at least that long.
  auto me = client->CheckAuth();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Message().starts_with("request failed: ")) << me.error().Message();
  // Finds the deadline through the "request failed" wrapper, which works only while the cause
  // stays attached.
  EXPECT_TRUE(base::Is(me.error(), base::kDeadlineExceeded));
  // Slightly under 5 s, to leave room for timer and clock rounding.
  EXPECT_GE(took, 4900ms);
  // The service never answers: the cap only bounds that hang.
  EXPECT_LT(took, 30s);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels from a second thread, because DoWithContext blocks this one. The 150 ms give the
  // request time to get under way first.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  auto r = client->DoWithContext(ctx, "GET", "/slow", nullptr, nullptr);
  took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: a fatal one returns at once, and destroying a thread that is
  // still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("request failed: ")) << r.error().Message();
  // The cancel, not the 5 s limit, ended it: the error says which.
  EXPECT_LT(took, 30s);
}

TEST(LatestVersionTest, SchemeLessHostReachesTheTlsServer) {
  HttpServer tls(HttpServer::Options{.tls = true});
  ASSERT_TRUE(tls.Start().has_value());
  // The replies are used in order: the first call below gets the 200, the second the 503.
  tls.Route("GET", "/desktop/latest")
      .Push(Reply::Json(200, {{"latest", "2.0.0"}, {"should_update", true}, {"download_url", "https://d/x"}}))
      .Push(Reply::Text(503, "later"));
  transport::SetExtraRootCAs(tls.ca_pem());
  // The address has no scheme, so https is added, and the blanks and both trailing slashes go. The
  // zero timeout selects the 4 s default.
  auto got = GetDesktopCurrentVersionWithTimeout("  " + tls.address() + "//  ", " 1.2.3 ", 0s);
  auto failed = GetDesktopCurrentVersionWithTimeout(tls.address(), "1.2.3", 2s);
  // Undone before the assertions, because a fatal one would return early and skip it, leaving the
  // extra root in place for later tests.
  transport::SetExtraRootCAs("");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (UpdateCheckResponse{"2.0.0", true, "https://d/x"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "update check failed with status 503");

  auto seen = tls.Requests().at(0);
  // The keys come out in alphabetical order, not in the order they were set, and the version is
  // trimmed.
  EXPECT_EQ(seen.target, "/desktop/latest?arch=amd64&os=linux&version=1.2.3");
  EXPECT_EQ(seen.Header("User-Agent"), "Vorlan CLI/1.2.3 (linux) vorlan-responses/0.1.0");
  // The version check has no Client behind it, so there is no token to send.
  EXPECT_FALSE(seen.headers.Has("Authorization"));
  EXPECT_FALSE(seen.headers.Has("Content-Type"));

  // A blank address is success without a value, so the two checks are needed to tell it from an
  // error.
  auto blank = GetDesktopCurrentVersionWithTimeout(" \t", "1.0", 0s);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
}

TEST(LatestVersionTest, KeepsThePathPrefixAndNamesABlankVersionUnknown) {
  HttpServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.Route("GET", "/p/desktop/latest").Push(Reply::Json(200, {{"latest", "1"}}));
  // The base's own path stays in front: "/p" leads to "/p/desktop/latest". The blank version shows
  // up in two ways, as an empty version key and as "unknown" in the user agent.
  auto got = GetDesktopCurrentVersionWithTimeout(server.url() + "/p", "", 0s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(server.Requests().at(0).target, "/p/desktop/latest?arch=amd64&os=linux&version=");
  EXPECT_EQ(server.Requests().at(0).Header("User-Agent"), "Vorlan CLI/unknown (linux) vorlan-responses/0.1.0");
}

TEST(UserAgentTest, NamesVersionPlatformAndTheClientLibrary) {
  EXPECT_EQ(BuildCLIUserAgent(" 2.0.0-alpha "), "Vorlan CLI/2.0.0-alpha (linux) vorlan-responses/0.1.0");
  EXPECT_EQ(BuildCLIUserAgent("   "), "Vorlan CLI/unknown (linux) vorlan-responses/0.1.0");
}

TEST(WebSocketURLTest, RewritesOnlyTheLeadingScheme) {
  struct Case {
    std::string base, workspace;
  };
  const Case cases[] = {
      {"https://api.example/v1", "wss://api.example/v1/workspace/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/workspace/ws"},
      {"http", "http/workspace/ws"},
      {"https", "wss/workspace/ws"},
      {"HTTPS://x", "HTTPS://x/workspace/ws"},
      {"ftp://x", "ftp://x/workspace/ws"},
  };
  for (const auto& c : cases) {
    auto client = Client::NewClient(c.base, "t", "");
    EXPECT_EQ(client->WebSocketURL(), c.workspace) << c.base;
  }
  auto client = Client::NewClient("https://h", "tok", "");
  // A query inside the path passes through unescaped.
  EXPECT_EQ(client->WebSocketURLForPath("/a?b=c"), "wss://h/a?b=c");
  EXPECT_EQ(client->EnvironmentRuntimeWebSocketURL("env-1"), "wss://h/environment/runtime/ws?environmentId=env-1");
  // The id is escaped as a query value: & becomes %26, = becomes %3D and the space becomes +, so
  // it stays a single environmentId.
  EXPECT_EQ(client->EnvironmentRuntimeWebSocketURL("e&x=1 2"),
            "wss://h/environment/runtime/ws?environmentId=e%26x%3D1+2");
  EXPECT_EQ(client->AuthToken(), "tok");
  EXPECT_EQ(client->BaseURL(), "https://h");
}

}  // namespace
}  // namespace vorlan::http
