/*
 * Checks which inference clients an agent holds after construction and after a reload, and which
 * headers, bearer and body metadata they send. Each test prepares a fake home, builds an agent
 * with New and reaches its private clients through Routing. Where a request matters, a streamed
 * reply is queued on the fake server first, SendThrough drives one client, and the recorded
 * request is compared. Sign-in files must be written before New or ReloadAuthClients runs, because
 * that is when the clients are built from them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/agent_routing_testing.h"
#include "agent/agent_test_home.h"
#include "base/clock.h"
#include "config/config.h"
#include "context/request_tags.h"
#include "testing/http_server.h"

namespace vorlan::agent {
namespace {

using ::testing::HasSubstr;

// Compared for equality with authError, so this text must match the message in
// buildInferenceClients character for character.
constexpr const char* kNotLoggedIn =
    "you are not logged in. Please run 'vor login' to authenticate, or 'vor login-with-chatgpt' to use your ChatGPT "
    "subscription for OpenAI direct routing";
constexpr const char* kNoEndpoint = "inference endpoint not configured. This is a misconfiguration with the binary itself";

// Every header a route may set; a name missing from the expectation must be
// absent from the request.
const std::vector<std::string> kRouteHeaders = {
    "Authorization",    "x-drovane-upstream-base-url", "User-Agent",       "X-Session-Id",    "x-session-affinity",
    "vorlan-session-id", "Vorlan-Subagent-Id",         "X-User-Id",        "Vorlan-Team-Id",  "Vorlan-Origin",
    "Vorlan-Project-Id", "Vorlan-Tags",                 "ChatGPT-Account-Id", "OpenAI-Beta",    "originator"};

// Checks both directions: a listed header must have the wanted value, and one missing from want
// must be absent. The loop runs over kRouteHeaders, so a name that appears only in want is not
// checked; a new route header has to be added to that list.
void ExpectExactHeaders(const testing::Request& got, const std::map<std::string, std::string>& want,
                        const std::string& route) {
  for (const auto& name : kRouteHeaders) {
    auto it = want.find(name);
    if (it == want.end()) {
      EXPECT_FALSE(got.headers.Has(name)) << route << ": unexpected " << name << ": " << got.Header(name);
    } else {
      EXPECT_EQ(got.Header(name), it->second) << route << ": " << name;
    }
  }
}

// The values are padded with spaces and the origin has a capital letter, so the expected "sess-1"
// and "desktop" prove that trimming and lower-casing happen on the way to the request.
context::AppContextPtr FullContext() {
  auto app = context::NewContext();
  app->WithSessionID(" sess-1 ");
  app->WithSubagentID(" sub-2 ");
  app->WithCurrentUser(context::CurrentUser{" user-3 ", " team-4 ", "", ""});
  app->WithOrigin(" Desktop ");
  app->WithProjectID(" proj-5 ");
  return app;
}

// The option runs later, inside New, so it captures copies instead of references to the arguments.
Option Upstream(std::string url, std::map<std::string, base::Json> providerContext) {
  return [url, providerContext](Agent& a) {
    Routing::upstreamBaseURL(a) = url;
    Routing::providerContext(a) = providerContext;
  };
}

// Built from the same version string the tests pass to WithCLIVersion; the two have to change
// together.
const std::string kUA = context::BuildUserAgent("1.2.3");

// ---- the header matrix ----

TEST(InferenceClients, GatewayHeadersWithAFullContextBlanksAndNone) {
  RouteFakes fakes;
  FakeHome home;
  home.AuthJSON(R"({"token": "tok-gw"})");

  // One row of the matrix. The want map is the complete set of expected headers, not a sample, and
  // metadata tells whether the body must carry the provider context.
  struct Case {
    const char* name;
    context::AppContextPtr app;
    std::string upstream;
    std::map<std::string, base::Json> providerContext;
    std::map<std::string, std::string> want;
    bool metadata;
  };
  // Has a context object but only blank values, which differs from the row with no context: this
  // one still sends an origin, that one sends none.
  auto blanks = context::NewContext();
  blanks->WithSessionID("  ").WithSubagentID(" ").WithProjectID(" ");
  std::vector<Case> cases = {
      {"full context",
       FullContext(),
       " http://upstream.test ",
       {{"trace", "t-1"}},
       {{"Authorization", "Bearer tok-gw"},
        {"x-drovane-upstream-base-url", "http://upstream.test"},
        {"User-Agent", kUA},
        {"X-Session-Id", "sess-1"},
        {"x-session-affinity", "sess-1"},
        {"vorlan-session-id", "sess-1"},
        {"Vorlan-Subagent-Id", "sub-2"},
        {"X-User-Id", "user-3"},
        {"Vorlan-Team-Id", "team-4"},
        {"Vorlan-Origin", "desktop"},
        {"Vorlan-Project-Id", "proj-5"}},
       true},
      // Blank values leave their headers out; the origin is "cli" then.
      {"blank context",
       blanks,
       "  ",
       {},
       {{"Authorization", "Bearer tok-gw"}, {"User-Agent", kUA}, {"Vorlan-Origin", "cli"}},
       false},
      {"no context", nullptr, "", {}, {{"Authorization", "Bearer tok-gw"}, {"User-Agent", kUA}}, false},
  };
  for (const Case& c : cases) {
    // Each row gets its own agent, while the gateway fake is shared by all rows.
    std::vector<Option> opts = {WithBaseURL(fakes.gateway.base_url()), WithCLIVersion("1.2.3"),
                                Upstream(c.upstream, c.providerContext)};
    // The null row leaves the option out altogether, so the agent is built as if no context had
    // been given.
    if (c.app) opts.push_back(WithAppContext(c.app));
    auto agent = New(home.Workspace(), home.Load(), opts);
    ASSERT_FALSE(Routing::authError(*agent).has_value()) << c.name;
    ASSERT_NE(Routing::defaultClient(*agent), nullptr) << c.name;
    // The home holds just a gateway token, so neither subscription route may appear.
    EXPECT_EQ(Routing::codexClient(*agent), nullptr);
    EXPECT_EQ(Routing::copilotClient(*agent), nullptr);
    fakes.gateway.Push(testing::ResponsesStream("resp_gw").Created().Completed());
    SendThrough(*Routing::defaultClient(*agent), "gpt-5.4");
    // The shared server keeps the requests of earlier rows, so the latest one belongs to this row.
    auto got = fakes.gateway.Requests().back();
    ExpectExactHeaders(got, c.want, c.name);
    auto body = fakes.gateway.Bodies().back();
    if (c.metadata) {
      // The whole object is compared, so an extra key next to provider_context would fail as well.
      EXPECT_EQ(body["metadata"], testing::Json::parse(R"({"provider_context": {"trace": "t-1"}})")) << c.name;
    } else {
      EXPECT_FALSE(body.contains("metadata")) << c.name;
    }
  }
}

TEST(InferenceClients, ChatGPTRouteHeadersAndBearer) {
  RouteFakes fakes;
  FakeHome home;
  home.ConfigToml(kOAuthConfig);
  // Two hours of validity keep token renewal out of this test; the stored access token is expected
  // unchanged as the bearer.
  WriteOpenAITokens(home, "oa-access", base::RealClock()->Now() + std::chrono::hours(2));
  auto agent = New(home.Workspace(), home.Load(),
                   {WithBaseURL(fakes.gateway.base_url()), WithCLIVersion("1.2.3"), WithAppContext(FullContext()),
                    Upstream("http://upstream.test", {{"trace", "t-1"}})});
  // The subscription alone is a sign-in: no gateway token is needed.
  EXPECT_FALSE(Routing::authError(*agent).has_value());
  ASSERT_NE(Routing::codexClient(*agent), nullptr);
  fakes.chatgpt.Push(testing::ResponsesStream("resp_c").Created().Completed());
  SendThrough(*Routing::codexClient(*agent), "gpt-5.4");
  ASSERT_EQ(fakes.chatgpt.Requests().size(), 1u);
  auto got = fakes.chatgpt.Requests()[0];
  EXPECT_EQ(got.path, "/backend-api/codex/responses");
  // The context is full and an upstream address is set, yet X-Session-Id, x-session-affinity,
  // X-User-Id and the upstream header are not in the map and so must be absent: they belong to the
  // gateway route.
  ExpectExactHeaders(got,
                     {{"Authorization", "Bearer oa-access"},
                      {"ChatGPT-Account-Id", "acct-7"},
                      {"OpenAI-Beta", "responses=experimental"},
                      {"originator", "opencode"},
                      {"User-Agent", kUA},
                      {"vorlan-session-id", "sess-1"},
                      {"Vorlan-Subagent-Id", "sub-2"},
                      {"Vorlan-Team-Id", "team-4"},
                      {"Vorlan-Origin", "desktop"},
                      {"Vorlan-Project-Id", "proj-5"}},
                     "chatgpt");
  // Provider context was set on the agent, so this shows that it stays off the subscription route.
  EXPECT_FALSE(fakes.chatgpt.Bodies()[0].contains("metadata"));
}

TEST(InferenceClients, CopilotRouteHeadersAndBearer) {
  RouteFakes fakes;
  FakeHome home;
  home.AuthJSON(R"({"token": "tok-gw"})");
  // Writes two different tokens so the request shows which is used: "cop-bearer" must be sent, not
  // "gho-access".
  WriteCopilotTokens(home, "gho-access", "cop-bearer");
  auto agent = New(home.Workspace(), home.Load(),
                   {WithBaseURL(fakes.gateway.base_url()), WithCLIVersion("1.2.3"), WithAppContext(FullContext()),
                    Upstream("http://upstream.test", {{"trace", "t-1"}})});
  ASSERT_NE(Routing::copilotClient(*agent), nullptr);
  fakes.copilot.Push(testing::ResponsesStream("resp_p").Created().Completed());
  SendThrough(*Routing::copilotClient(*agent), "gpt-4.1");
  ASSERT_EQ(fakes.copilot.Requests().size(), 1u);
  auto got = fakes.copilot.Requests()[0];
  EXPECT_EQ(got.path, "/v1/copilot/responses");
  // The narrowest set of the three routes: of the context, only the session and subagent ids are
  // sent. Team, origin and project are filled in above and must still be absent.
  ExpectExactHeaders(got,
                     {{"Authorization", "Bearer cop-bearer"},
                      {"User-Agent", kUA},
                      {"vorlan-session-id", "sess-1"},
                      {"Vorlan-Subagent-Id", "sub-2"}},
                     "copilot");
  EXPECT_FALSE(fakes.copilot.Bodies()[0].contains("metadata"));
}

// ---- construction ----

TEST(InferenceClients, NotLoggedInBuildsOnlyACopilotClient) {
  RouteFakes fakes;
  FakeHome home;
  // Built before any Copilot file exists, so this agent has no client of any kind.
  auto bare = New(home.Workspace(), home.Load(), {WithBaseURL(fakes.gateway.base_url())});
  ASSERT_TRUE(Routing::authError(*bare).has_value());
  EXPECT_EQ(Routing::authError(*bare)->Message(), kNotLoggedIn);
  EXPECT_TRUE(Routing::skipInference(*bare));
  EXPECT_EQ(Routing::defaultClient(*bare), nullptr);
  EXPECT_EQ(Routing::copilotClient(*bare), nullptr);

  WriteCopilotTokens(home, "gho-access", "");
  auto withCopilot = New(home.Workspace(), home.Load(), {WithBaseURL(fakes.gateway.base_url())});
  // A Copilot sign-in does not clear the gateway error; the agent has both the error and a usable
  // Copilot client.
  EXPECT_EQ(Routing::authError(*withCopilot)->Message(), kNotLoggedIn);
  EXPECT_EQ(Routing::defaultClient(*withCopilot), nullptr);
  EXPECT_EQ(Routing::codexClient(*withCopilot), nullptr);
  ASSERT_NE(Routing::copilotClient(*withCopilot), nullptr);
  // Without a Copilot token of its own the sign-in's access token is the bearer.
  fakes.copilot.Push(testing::ResponsesStream("resp_p").Created().Completed());
  SendThrough(*Routing::copilotClient(*withCopilot), "gpt-4.1");
  EXPECT_EQ(fakes.copilot.Requests().back().Header("Authorization"), "Bearer gho-access");

  // A blank access token is no sign-in.
  WriteCopilotTokens(home, "  ", "cop-bearer");
  // The Copilot token beside it is filled in, so the blank access token alone decides that no
  // client is built.
  auto blank = New(home.Workspace(), home.Load(), {WithBaseURL(fakes.gateway.base_url())});
  EXPECT_EQ(Routing::copilotClient(*blank), nullptr);
}

TEST(InferenceClients, BlankBaseAddressStillBuildsTheClients) {
  RouteFakes fakes;
  FakeHome home;
  home.AuthJSON(R"({"token": "tok-gw"})");
  WriteCopilotTokens(home, "gho-access", "cop-bearer");
  // Two spaces trim to an empty address. The gateway token is present, so the error is about the
  // endpoint and not about signing in.
  auto agent = New(home.Workspace(), home.Load(), {WithBaseURL("  ")});
  ASSERT_TRUE(Routing::authError(*agent).has_value());
  EXPECT_EQ(Routing::authError(*agent)->Message(), kNoEndpoint);
  EXPECT_TRUE(Routing::skipInference(*agent));
  // The endpoint error does not stop construction, unlike the missing sign-in, which leaves this
  // pointer null.
  EXPECT_NE(Routing::defaultClient(*agent), nullptr);
  EXPECT_NE(Routing::copilotClient(*agent), nullptr);
}

TEST(InferenceClients, FailedRenewalTurnsTheSubscriptionOff) {
  RouteFakes fakes;
  FakeHome home;
  testing::HttpServer tokenEndpoint;
  ASSERT_TRUE(tokenEndpoint.Start().has_value());
  tokenEndpoint.Route("POST", "/oauth/token").Push(testing::Reply::Json(400, {{"error", "invalid_grant"}}));
  // Declared after the server, so it is destroyed before the server whose address it holds.
  buildsettings::ScopedSetting tokenURL(buildsettings::Setting::kOpenAIOAuthTokenURL,
                                        tokenEndpoint.url() + "/oauth/token");
  home.AuthJSON(R"({"token": "tok-gw"})");
  home.ConfigToml(kOAuthConfig);
  // Expired five minutes ago, so New has to attempt a renewal, and the endpoint answers it with a
  // 400.
  WriteOpenAITokens(home, "oa-secret-access", base::RealClock()->Now() - std::chrono::minutes(5));

  ::testing::internal::CaptureStderr();
  // Stderr is captured around New alone, because the warnings are written during construction.
  auto agent = New(home.Workspace(), home.Load(), {WithBaseURL(fakes.gateway.base_url())});
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Routing::codexClient(*agent), nullptr);
  EXPECT_NE(Routing::defaultClient(*agent), nullptr);
  // The gateway token is still a valid sign-in, so losing the subscription is no authentication
  // error.
  EXPECT_FALSE(Routing::authError(*agent).has_value());
  EXPECT_THAT(log, HasSubstr("Warning: OpenAI OAuth is configured but tokens are not available or refresh failed: "));
  EXPECT_THAT(log, HasSubstr("Disabling OpenAI OAuth. Run 'vordev login-with-chatgpt' to re-enable."));
  // The log must explain the failure without printing the stored access token.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("oa-secret-access")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("refresh-1")));

  // The saved configuration reads back with the subscription off.
  auto reloaded = home.Load();
  EXPECT_FALSE(reloaded->Properties->Config.LoggedInWithOpenAI);
  EXPECT_FALSE(reloaded->ShouldUseOpenAIOAuth());
  // The models that would have used it go to the gateway.
  EXPECT_EQ(Routing::clientForModel(*agent, "gpt-5.4"), Routing::defaultClient(*agent));
}

TEST(InferenceClients, TokensNearExpiryAreRenewedAndSavedBeforeTheFirstRequest) {
  RouteFakes fakes;
  FakeHome home;
  testing::HttpServer tokenEndpoint;
  ASSERT_TRUE(tokenEndpoint.Start().has_value());
  tokenEndpoint.Route("POST", "/oauth/token")
      .Push(testing::Reply::Json(200, {{"access_token", "oa-renewed"},
                                       {"refresh_token", "refresh-2"},
                                       {"expires_in", 3600},
                                       {"token_type", "Bearer"}}));
  buildsettings::ScopedSetting tokenURL(buildsettings::Setting::kOpenAIOAuthTokenURL,
                                        tokenEndpoint.url() + "/oauth/token");
  home.ConfigToml(kOAuthConfig);
  // Thirty seconds of validity are left, so this covers renewal ahead of expiry, not after it.
  WriteOpenAITokens(home, "oa-old", base::RealClock()->Now() + std::chrono::seconds(30));

  auto agent = New(home.Workspace(), home.Load(), {WithBaseURL(fakes.gateway.base_url())});
  ASSERT_NE(Routing::codexClient(*agent), nullptr);
  // Construction alone causes exactly one renewal; no model request has been sent yet.
  EXPECT_EQ(tokenEndpoint.Requests().size(), 1u);

  const std::string file = home.vorlanDir() + "/auth.openai.json";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 lets only the owner read and write the file, which now
  // holds the renewed tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::stringstream saved;
  saved << std::ifstream(file).rdbuf();
  auto tokens = openai::UnmarshalTokens(saved.str());
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->AccessToken, "oa-renewed");
  // The refresh token is replaced along with the access token; keeping the old one would make the
  // next renewal use a stale value.
  EXPECT_EQ(tokens->RefreshToken, "refresh-2");

  fakes.chatgpt.Push(testing::ResponsesStream("resp_c").Created().Completed());
  SendThrough(*Routing::codexClient(*agent), "gpt-5.4");
  // The client built in New already carries the renewed token, with no reload in between.
  EXPECT_EQ(fakes.chatgpt.Requests().back().Header("Authorization"), "Bearer oa-renewed");
}

TEST(InferenceClients, ReloadRebuildsTheSubscriptionClients) {
  RouteFakes fakes;
  FakeHome home;
  home.AuthJSON(R"({"token": "tok-gw"})");
  auto agent = New(home.Workspace(), home.Load(), {WithBaseURL(fakes.gateway.base_url())});
  // Kept to show later that a reload leaves this very object in place.
  auto gateway = Routing::defaultClient(*agent);
  EXPECT_EQ(Routing::copilotClient(*agent), nullptr);

  // Sign-ins after construction: the configuration object is the agent's.
  WriteCopilotTokens(home, "gho-access", "cop-bearer");
  WriteOpenAITokens(home, "oa-access", base::RealClock()->Now() + std::chrono::hours(2));
  // Changes the agent's own configuration object in memory, since ReloadAuthClients reads that and
  // does not load the file again.
  Routing::cfg(*agent)->Properties->Auth.OpenAI.AuthMethod = "oauth";
  Routing::cfg(*agent)->Properties->Config.LoggedInWithOpenAI = true;
  ASSERT_TRUE(agent->ReloadAuthClients().has_value());
  EXPECT_NE(Routing::codexClient(*agent), nullptr);
  EXPECT_NE(Routing::copilotClient(*agent), nullptr);
  // Pointer equality: the gateway client is kept, not rebuilt with equal settings.
  EXPECT_EQ(Routing::defaultClient(*agent), gateway);

  // Failing OAuth options are returned and leave the Copilot client; the
  // configuration is not touched.
  auto copilotBefore = Routing::copilotClient(*agent);
  // Removing the token file while the configuration still says signed in makes the OAuth step fail
  // during the reload.
  std::remove((home.vorlanDir() + "/auth.openai.json").c_str());
  auto reloaded = agent->ReloadAuthClients();
  ASSERT_FALSE(reloaded.has_value());
  EXPECT_THAT(reloaded.error().Message(), HasSubstr("no OpenAI OAuth tokens found"));
  // The old client was dropped before the failed rebuild, so it must not linger.
  EXPECT_EQ(Routing::codexClient(*agent), nullptr);
  // The same pointer as before shows that the reload returned before reaching the Copilot step.
  EXPECT_EQ(Routing::copilotClient(*agent), copilotBefore);
  // Unlike construction, which switches the subscription off after a failure, a reload leaves that
  // choice to its caller.
  EXPECT_TRUE(Routing::cfg(*agent)->Properties->Config.LoggedInWithOpenAI);
}

}  // namespace
}  // namespace vorlan::agent
