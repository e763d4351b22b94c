/*
 * Checks which inference clients get built for each mix of sign-ins and what each of them puts on
 * the wire. A test writes sign-in files into a ModelHome, builds a RoutedAccess against fake
 * servers, sends a request through one client and reads it back from the fake of that route.
 * Sign-ins and session fields must be in place before Build or a reload, because that is when the
 * code under test reads them. A reply has to be queued on a fake before the request that consumes
 * it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "agent/model/model_testing.h"
#include "base/clock.h"
#include "config/config.h"
#include "context/request_tags.h"
#include "testing/http_server.h"

namespace vorlan::agent {
namespace {

using ::testing::HasSubstr;

// Compared as a whole with the text BuildClients returns, so the two must change together.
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

// Walks kRouteHeaders and not the expectation, so an extra header fails just as a missing one
// does. A header newly added to a route must be added to that list too, or nothing here looks at
// it.
void ExpectExactHeaders(const testing::Request& got, const std::map<std::string, std::string>& want,
                        const std::string& route) {
  for (const auto& name : kRouteHeaders) {
    // The map lookup is by exact spelling, so the keys of want must be written as in
    // kRouteHeaders. With "x-user-id" as the key, "X-User-Id" would be reported as unexpected.
    auto it = want.find(name);
    if (it == want.end()) {
      EXPECT_FALSE(got.headers.Has(name)) << route << ": unexpected " << name << ": " << got.Header(name);
    } else {
      EXPECT_EQ(got.Header(name), it->second) << route << ": " << name;
    }
  }
}

// The values have blanks around them so that the header checks also prove the trimming. The origin
// is capitalised as well: " Desktop " has to arrive as "desktop".
context::AppContextPtr FullContext() {
  auto app = context::NewContext();
  app->WithSessionID(" sess-1 ");
  app->WithSubagentID(" sub-2 ");
  // The first two fields are the ones that end up in X-User-Id and Vorlan-Team-Id.
  app->WithCurrentUser(context::CurrentUser{" user-3 ", " team-4 ", "", ""});
  app->WithOrigin(" Desktop ");
  app->WithProjectID(" proj-5 ");
  return app;
}

// Built once by the real function and compared whole, so the tests do not depend on its format.
const std::string kUA = context::BuildUserAgent("1.2.3");

// The clients of a session that sets every mark a route may carry: the full
// context, an upstream and a provider context.
std::unique_ptr<RoutedAccess> BuiltWithEveryMark(const ModelHome& home, RouteFakes& fakes) {
  auto r = std::make_unique<RoutedAccess>(home, fakes.gateway.base_url());
  // The marks are set before Build, since the clients take their headers from the session while
  // they are being built.
  r->session.app = FullContext();
  r->session.upstreamBaseURL = "http://upstream.test";
  r->session.providerContext = {{"trace", "t-1"}};
  r->Build(kUA);
  return r;
}

// ---- the header matrix ----

TEST(InferenceClients, GatewayHeadersWithAFullContextBlanksAndNone) {
  RouteFakes fakes;
  ModelHome home;
  // Only a gateway token is written, so the loop below can also check that both subscription
  // clients stay null.
  home.AuthJSON(R"({"token": "tok-gw"})");

  // want is the complete set of route headers for the case, and metadata says whether the body
  // must carry the provider context.
  struct Case {
    const char* name;
    context::AppContextPtr app;
    std::string upstream;
    std::map<std::string, base::Json> providerContext;
    std::map<std::string, std::string> want;
    bool metadata;
  };
  // A context whose values are blank is a different case from no context: it still sends an origin
  // header, while a null context sends none.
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
    // Each case gets its own access, but the gateway fake is shared, which is why the request and
    // body are read with back().
    RoutedAccess r(home, fakes.gateway.base_url());
    r.session.upstreamBaseURL = c.upstream;
    r.session.providerContext = c.providerContext;
    r.session.app = c.app;
    r.Build(kUA);
    // Built holds the error from construction, so no value means success.
    ASSERT_FALSE(r.built.has_value()) << c.name;
    ASSERT_NE(r.access.Clients().gateway, nullptr) << c.name;
    EXPECT_EQ(r.access.Clients().chatgpt, nullptr);
    EXPECT_EQ(r.access.Clients().copilot, nullptr);
    fakes.gateway.Push(testing::ResponsesStream("resp_gw").Created().Completed());
    SendThrough(*r.access.Clients().gateway, "gpt-5.4");
    auto got = fakes.gateway.Requests().back();
    ExpectExactHeaders(got, c.want, c.name);
    auto body = fakes.gateway.Bodies().back();
    if (c.metadata) {
      // The provider context must sit under its own key inside "metadata", not directly in it.
      EXPECT_EQ(body["metadata"], testing::Json::parse(R"({"provider_context": {"trace": "t-1"}})")) << c.name;
    } else {
      EXPECT_FALSE(body.contains("metadata")) << c.name;
    }
  }
}

// The session sets every mark, so this also proves what must not reach the subscription route: the
// user ID, X-Session-Id, the affinity header, the upstream address and the provider context.
TEST(InferenceClients, ChatGPTRouteHeadersAndBearer) {
  RouteFakes fakes;
  ModelHome home;
  home.ConfigToml(kOAuthConfig);
  // Two hours ahead is far enough from expiry for the stored token to be sent as it is, without a
  // renewal.
  WriteOpenAITokens(home.VorlanDir(), "oa-access", base::RealClock()->Now() + std::chrono::hours(2));
  auto r = BuiltWithEveryMark(home, fakes);
  // The subscription alone is a sign-in: no gateway token is needed.
  EXPECT_FALSE(r->built.has_value());
  ASSERT_NE(r->access.Clients().chatgpt, nullptr);
  fakes.chatgpt.Push(testing::ResponsesStream("resp_c").Created().Completed());
  SendThrough(*r->access.Clients().chatgpt, "gpt-5.4");
  ASSERT_EQ(fakes.chatgpt.Requests().size(), 1u);
  auto got = fakes.chatgpt.Requests()[0];
  EXPECT_EQ(got.path, "/backend-api/codex/responses");
  // The account, beta and originator headers come with the sign-in options; the vorlan ones are
  // added from the context.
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
  EXPECT_FALSE(fakes.chatgpt.Bodies()[0].contains("metadata"));
}

// Copilot gets the narrowest set: its bearer, the user agent, the session and the subagent. The
// team, origin and project are set on the session and must still be absent.
TEST(InferenceClients, CopilotRouteHeadersAndBearer) {
  RouteFakes fakes;
  ModelHome home;
  home.AuthJSON(R"({"token": "tok-gw"})");
  // The second argument is the access token of the sign-in, the third the Copilot token. When both
  // are there the third is the bearer, hence "cop-bearer" below.
  WriteCopilotTokens(home.VorlanDir(), "gho-access", "cop-bearer");
  auto r = BuiltWithEveryMark(home, fakes);
  ASSERT_NE(r->access.Clients().copilot, nullptr);
  fakes.copilot.Push(testing::ResponsesStream("resp_p").Created().Completed());
  SendThrough(*r->access.Clients().copilot, "gpt-4.1");
  ASSERT_EQ(fakes.copilot.Requests().size(), 1u);
  auto got = fakes.copilot.Requests()[0];
  EXPECT_EQ(got.path, "/v1/copilot/responses");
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
  ModelHome home;
  // Nothing is signed in at all: the error comes back and no client exists.
  RoutedAccess bare(home, fakes.gateway.base_url());
  bare.Build(kUA);
  ASSERT_TRUE(bare.built.has_value());
  EXPECT_EQ(bare.built->Message(), kNotLoggedIn);
  EXPECT_EQ(bare.access.Clients().gateway, nullptr);
  EXPECT_EQ(bare.access.Clients().copilot, nullptr);

  WriteCopilotTokens(home.VorlanDir(), "gho-access", "");
  // A new access is needed, because the first one read the Copilot sign-in during its own Build
  // and found none.
  RoutedAccess withCopilot(home, fakes.gateway.base_url());
  withCopilot.Build(kUA);
  ASSERT_TRUE(withCopilot.built.has_value());
  // The login error is still returned although a Copilot client was made, so the error alone does
  // not tell whether there is a usable client.
  EXPECT_EQ(withCopilot.built->Message(), kNotLoggedIn);
  EXPECT_EQ(withCopilot.access.Clients().gateway, nullptr);
  EXPECT_EQ(withCopilot.access.Clients().chatgpt, nullptr);
  ASSERT_NE(withCopilot.access.Clients().copilot, nullptr);
  // Without a Copilot token of its own the sign-in's access token is the bearer.
  fakes.copilot.Push(testing::ResponsesStream("resp_p").Created().Completed());
  SendThrough(*withCopilot.access.Clients().copilot, "gpt-4.1");
  EXPECT_EQ(fakes.copilot.Requests().back().Header("Authorization"), "Bearer gho-access");

  // A blank access token is no sign-in.
  WriteCopilotTokens(home.VorlanDir(), "  ", "cop-bearer");
  // The file does hold a Copilot token, but the check looks at the access token alone.
  RoutedAccess blank(home, fakes.gateway.base_url());
  blank.Build(kUA);
  EXPECT_EQ(blank.access.Clients().copilot, nullptr);
}

// Two spaces trim to an empty address. The error and both clients come back together; no request
// is sent here.
TEST(InferenceClients, BlankBaseAddressStillBuildsTheClients) {
  RouteFakes fakes;
  ModelHome home;
  home.AuthJSON(R"({"token": "tok-gw"})");
  WriteCopilotTokens(home.VorlanDir(), "gho-access", "cop-bearer");
  RoutedAccess r(home, "  ");
  r.Build(kUA);
  ASSERT_TRUE(r.built.has_value());
  EXPECT_EQ(r.built->Message(), kNoEndpoint);
  EXPECT_NE(r.access.Clients().gateway, nullptr);
  EXPECT_NE(r.access.Clients().copilot, nullptr);
}

// The token ran out five minutes ago and the token endpoint answers 400, so the renewal made
// during Build must fail.
TEST(InferenceClients, FailedRenewalTurnsTheSubscriptionOff) {
  RouteFakes fakes;
  ModelHome home;
  testing::HttpServer tokenEndpoint;
  ASSERT_TRUE(tokenEndpoint.Start().has_value());
  tokenEndpoint.Route("POST", "/oauth/token").Push(testing::Reply::Json(400, {{"error", "invalid_grant"}}));
  // Has to be set before Build, which is where the renewal request is sent.
  buildsettings::ScopedSetting tokenURL(buildsettings::Setting::kOpenAIOAuthTokenURL,
                                        tokenEndpoint.url() + "/oauth/token");
  // Gives the gateway a sign-in of its own, so construction can succeed without the subscription.
  home.AuthJSON(R"({"token": "tok-gw"})");
  home.ConfigToml(kOAuthConfig);
  WriteOpenAITokens(home.VorlanDir(), "oa-secret-access", base::RealClock()->Now() - std::chrono::minutes(5));

  RoutedAccess r(home, fakes.gateway.base_url());
  ::testing::internal::CaptureStderr();
  r.Build(kUA);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(r.access.Clients().chatgpt, nullptr);
  EXPECT_NE(r.access.Clients().gateway, nullptr);
  // Losing the subscription is only a warning as long as the gateway can serve.
  EXPECT_FALSE(r.built.has_value());
  EXPECT_THAT(log, HasSubstr("Warning: OpenAI OAuth is configured but tokens are not available or refresh failed: "));
  EXPECT_THAT(log, HasSubstr("Disabling OpenAI OAuth. Run 'vordev login-with-chatgpt' to re-enable."));
  // The warning includes the text of the renewal error, so this checks that no token value gets
  // into the log with it.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("oa-secret-access")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("refresh-1")));

  // The saved configuration reads back with the subscription off.
  auto reloaded = home.Load();
  EXPECT_FALSE(reloaded->Properties->Config.LoggedInWithOpenAI);
  EXPECT_FALSE(reloaded->ShouldUseOpenAIOAuth());
  // The models that would have used it go to the gateway.
  EXPECT_EQ(r.access.ClientForModel("gpt-5.4"), r.access.Clients().gateway);
}

// Thirty seconds before expiry the token is still valid, yet it has to be renewed during Build and
// not when a request fails.
TEST(InferenceClients, TokensNearExpiryAreRenewedAndSavedBeforeTheFirstRequest) {
  RouteFakes fakes;
  ModelHome home;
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
  WriteOpenAITokens(home.VorlanDir(), "oa-old", base::RealClock()->Now() + std::chrono::seconds(30));

  RoutedAccess r(home, fakes.gateway.base_url());
  r.Build(kUA);
  ASSERT_NE(r.access.Clients().chatgpt, nullptr);
  // Counted before any model request is sent, which ties the single renewal to construction.
  EXPECT_EQ(tokenEndpoint.Requests().size(), 1u);

  const std::string file = home.VorlanDir() + "/auth.openai.json";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode: 0100600 & 0777 is 0600, read and write for the
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::stringstream saved;
  saved << std::ifstream(file).rdbuf();
  auto tokens = openai::UnmarshalTokens(saved.str());
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->AccessToken, "oa-renewed");
  // The refresh token was replaced along with the access token, so both new values must be on disk
  // for the next renewal.
  EXPECT_EQ(tokens->RefreshToken, "refresh-2");

  fakes.chatgpt.Push(testing::ResponsesStream("resp_c").Created().Completed());
  SendThrough(*r.access.Clients().chatgpt, "gpt-5.4");
  // The client built in the same run must already use the renewed token, not only the file.
  EXPECT_EQ(fakes.chatgpt.Requests().back().Header("Authorization"), "Bearer oa-renewed");
}

TEST(InferenceClients, ReloadRebuildsTheSubscriptionClients) {
  RouteFakes fakes;
  ModelHome home;
  home.AuthJSON(R"({"token": "tok-gw"})");
  RoutedAccess r(home, fakes.gateway.base_url());
  r.Build(kUA);
  // Kept so that the pointer can be compared after the reload: the gateway client must be the same
  // object, not an equal one.
  auto gateway = r.access.Clients().gateway;
  EXPECT_EQ(r.access.Clients().copilot, nullptr);

  // Sign-ins after construction: the configuration object is the session's.
  WriteCopilotTokens(home.VorlanDir(), "gho-access", "cop-bearer");
  WriteOpenAITokens(home.VorlanDir(), "oa-access", base::RealClock()->Now() + std::chrono::hours(2));
  // Changed in memory only. The reload reads these settings from the session's configuration
  // object and the tokens from disk.
  r.session.cfg->Properties->Auth.OpenAI.AuthMethod = "oauth";
  r.session.cfg->Properties->Config.LoggedInWithOpenAI = true;
  ASSERT_TRUE(r.access.ReloadSubscriptionClients().has_value());
  EXPECT_NE(r.access.Clients().chatgpt, nullptr);
  EXPECT_NE(r.access.Clients().copilot, nullptr);
  EXPECT_EQ(r.access.Clients().gateway, gateway);

  // Failing OAuth options are returned and leave the Copilot client; the
  // configuration is not touched.
  auto copilotBefore = r.access.Clients().copilot;
  // With the file gone and the login flag still on, the reload tries the subscription and fails.
  std::remove((home.VorlanDir() + "/auth.openai.json").c_str());
  auto reloaded = r.access.ReloadSubscriptionClients();
  ASSERT_FALSE(reloaded.has_value());
  EXPECT_THAT(reloaded.error().Message(), HasSubstr("no OpenAI OAuth tokens found"));
  // The earlier client is not kept as a fallback, since it is dropped before the rebuild.
  EXPECT_EQ(r.access.Clients().chatgpt, nullptr);
  // The same pointer shows that the reload returned before it reached Copilot.
  EXPECT_EQ(r.access.Clients().copilot, copilotBefore);
  EXPECT_TRUE(r.session.cfg->Properties->Config.LoggedInWithOpenAI);
}

}  // namespace
}  // namespace vorlan::agent
