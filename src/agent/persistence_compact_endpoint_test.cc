/*
 * Exercises compaction by the endpoint against a loopback server, so that URLs, headers and body
 * bytes are checked as they arrive. Except for the last, the tests build a CompactFixture; those
 * that send a request first queue a reply on a route, and may then read back what the server
 * recorded. The gateway and subscription routes share one server and differ by path.
 * SessionPersistenceTestAccess reaches the URL and header builders directly where no compact
 * request is wanted. The last test uses RouteFakes instead and runs a whole streaming turn,
 * checking the events, the window left behind and the next model request.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/persistence_testing.h"
#include "agent/agent_routing_testing.h"
#include "agent/agent_test_home.h"
#include "agent/events/stream_event.h"
#include "agent/session_controls_testing.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/json.h"
#include "buildsettings/buildsettings.h"
#include "openai/openai.h"
#include "testing/http_server.h"

namespace vorlan::agent {

namespace {

using testing::HttpServer;
using testing::Reply;

// Builds an unsigned token in the three-part JWT shape, header.claims.signature, with the account
// id in the middle part. The last part is plain text rather than a signature, so the token suits
// code that reads the claims without verifying them.
std::string compactJWT(const std::string& account) {
  base::Json claims = {{"chatgpt_account_id", account}};
  return base::EncodeBase64(R"({"alg":"none"})", base::Base64::kRawURL) + "." +
         base::EncodeBase64(claims.dump(), base::Base64::kRawURL) + ".sig";
}

// One agent against a loopback server standing in for both routes: the
// gateway's base URL and the subscription backend (the Codex base setting)
// point at it, and so does the token endpoint.
struct CompactFixture {
  // Members are destroyed in reverse order: the agent goes before the two settings, and those
  // before the server whose address they hold.
  FakeHome home;
  HttpServer server;
  std::unique_ptr<buildsettings::ScopedSetting> codexBase, tokenURL;
  AgentPtr agent;
  Window window;

  CompactFixture() {
    // The padding around the token must be trimmed before it reaches the Authorization header.
    home.AuthJSON(R"({"token": " tok-gw "})");
    EXPECT_TRUE(server.Start().has_value());
    // The trailing slash makes the URL builder strip it, or the path would hold a double slash
    // before responses.
    codexBase = std::make_unique<buildsettings::ScopedSetting>(buildsettings::Setting::kCodexBaseURL,
                                                               server.url() + "/backend-api/codex/");
    tokenURL = std::make_unique<buildsettings::ScopedSetting>(buildsettings::Setting::kOpenAIOAuthTokenURL,
                                                              server.url() + "/oauth/token");
    agent = New(home.Workspace(), home.Load());
    SC::model(*agent) = "gpt-5";
    // Spaces, a path, a query and a fragment, all of which the gateway route must drop: the
    // request has to arrive at plain /responses/compact.
    SC::baseURL(*agent) = " " + server.url() + "/v1?x=1#frag ";
    SC::currentInstructions(*agent) = "  You are <the> agent.\n";
    window = {buildUserMessageItem("fix the \"bug\"", {}, {}),
              WindowItem::Verbatim(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"caf\u00e9 \/ 1.0"}]})")};
  }
  Agent& a() { return *agent; }
  // Switches the agent to the subscription route and writes its token file. This works after the
  // agent is built because the tokens are loaded afresh when the headers are made.
  void Subscription(const std::string& access, base::TimePoint expiry, const std::string& account) {
    SC::modelSelectionID(a()) = "chatgpt:gpt-5";
    openai::OAuthTokens t;
    t.AccessToken = access;
    t.RefreshToken = "refresh-1";
    t.Expiry = expiry;
    t.AccountID = account;
    home.Write(home.vorlanDir() + "/auth.openai.json", openai::MarshalTokens(t));
  }
};

TEST(CompactEndpoint, URLs) {
  CompactFixture f;
  struct Case {
    std::string base;
    std::string want;  // "" for an error
    std::string err;
  };
  // The first row keeps user info, host and port but replaces the path and drops the query and
  // fragment. The OpenAI and Azure hosts get /v1 in front. The last two rows fail, one blank and
  // one with an unclosed IPv6 bracket.
  const Case cases[] = {
      {" http://user:pw@host.test:8080/some/path/?q=1#frag ", "http://user:pw@host.test:8080/responses/compact", ""},
      {"https://api.openai.com/v1", "https://api.openai.com/v1/responses/compact", ""},
      {"https://team.openai.azure.com/openai?api-version=1", "https://team.openai.azure.com/v1/responses/compact", ""},
      {"   ", "", "inference base URL is not configured"},
      {"http://[::1", "", "invalid inference base URL \"http://[::1\": "},
  };
  for (const auto& c : cases) {
    SC::baseURL(f.a()) = c.base;
    auto got = SessionPersistenceTestAccess::url(f.a().Persistence());
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.base;
      EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  SC::modelSelectionID(f.a()) = "chatgpt:gpt-5";
  SC::baseURL(f.a()) = "";
  EXPECT_EQ(*SessionPersistenceTestAccess::url(f.a().Persistence()),
            f.server.url() + "/backend-api/codex/responses/compact");
}

TEST(CompactEndpoint, GatewayRequestAndVerbatimReplyItems) {
  CompactFixture f;
  SC::upstreamBaseURL(f.a()) = "http://upstream.test";
  // The spaces around the elements sit outside them and are dropped, while the escapes, 1.0 and
  // 1e5 inside them must survive. Decoding to numbers and writing them again could turn 1.0 into
  // 1.
  const std::string reply =
      R"({"id":"x", "output": [ {"type":"compaction","encrypted_content":"caf\u00e9\/"} ,)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"n"}],"n":1.0,"m":1e5}],"usage":{}})";
  f.server.Route("POST", "/responses/compact").Push(Reply::Text(200, reply));
  auto got = f.a().Persistence().CompactWithOpenAIResponsesAPI(base::Context::Background(), f.window);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->compacted);
  ASSERT_EQ(got->window.size(), 2u);
  EXPECT_EQ(got->window[0].JSON(), R"({"type":"compaction","encrypted_content":"caf\u00e9\/"})");
  EXPECT_EQ(got->window[1].JSON(),
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"n"}],"n":1.0,"m":1e5})");

  auto requests = f.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.target, "/responses/compact");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-gw");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("x-drovane-upstream-base-url"), "http://upstream.test");
  // The whole body is compared, so the member order (input, instructions, model) and the joining
  // of raw items by a bare comma are fixed here too.
  EXPECT_EQ(req.body, R"({"input":[)" + f.window[0].JSON() + "," + f.window[1].JSON() +
                          R"(],"instructions":"You are \u003cthe\u003e agent.","model":"gpt-5"})");

  // The kept bytes go out again as they came.
  f.server.Route("POST", "/responses/compact").Push(Reply::Text(200, R"({"output":[]})"));
  auto again = f.a().Persistence().CompactWithOpenAIResponsesAPI(base::Context::Background(), got->window);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->compacted) << "an empty output compacts nothing";
  EXPECT_EQ(again->window.size(), 2u);
  EXPECT_TRUE(again->window[0].SameAs(got->window[0]));
  EXPECT_NE(f.server.Requests().at(1).body.find(
                R"([{"type":"compaction","encrypted_content":"caf\u00e9\/"},{"type":"message")"),
            std::string::npos);
}

TEST(CompactEndpoint, FailuresLeaveTheWindow) {
  struct Case {
    const char* name;
    Reply reply;
    std::string err;  // prefix
  };
  std::vector<Case> cases;
  // The error body is printed as a Go map, with sorted keys: code comes before message although
  // the reply sent them the other way round.
  cases.push_back({"rate limited",
                   Reply::Text(429, R"({"error":{"message":"slow down","code":"rate_limit_exceeded"}})"),
                   "responses compact failed with status 429: map[error:map[code:rate_limit_exceeded message:slow down]]"});
  cases.push_back({"unreadable error body", Reply::Text(502, "<html>bad gateway</html>"),
                   "responses compact failed with status 502: map[]"});
  // Cut off inside the list, so the JSON check rejects it before the elements are scanned. The
  // empty prefix leaves the parser's wording unchecked.
  cases.push_back({"unreadable reply", Reply::Text(200, "{\"output\": [1,"), ""});
  cases.push_back({"output not a list", Reply::Text(200, R"({"output":{"a":1}})"), "json: cannot unmarshal"});
  for (auto& c : cases) {
    CompactFixture f;
    f.server.Route("POST", "/responses/compact").Push(c.reply);
    auto got = f.a().Persistence().CompactWithOpenAIResponsesAPI(base::Context::Background(), f.window);
    ASSERT_FALSE(got) << c.name;
    if (!c.err.empty()) EXPECT_EQ(got.error().Message().substr(0, c.err.size()), c.err) << c.name;
  }
  {
    CompactFixture f;
    f.server.Route("POST", "/responses/compact").Push(Reply::Text(200, R"({"id":"r"})"));
    auto got = f.a().Persistence().CompactWithOpenAIResponsesAPI(base::Context::Background(), f.window);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->compacted) << "a missing output compacts nothing";
  }
  {
    CompactFixture f;
    // Blank after trimming, which is refused before a URL is built or anything sent, as the empty
    // request list shows.
    SC::currentInstructions(f.a()) = " \n ";
    auto got = f.a().Persistence().CompactWithOpenAIResponsesAPI(base::Context::Background(), f.window);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "system prompt instructions are not set");
    EXPECT_TRUE(f.server.Requests().empty());
  }
  {
    CompactFixture f;
    // The fixture's agent was built with a key, so the home is rewritten and loaded again for a
    // second agent without one. Its base URL is valid, so the call gets past the URL step and
    // fails at the headers.
    f.home.AuthJSON("{}");
    auto cfg = f.home.Load();
    AgentPtr keyless = New(f.home.Workspace(), cfg);
    SC::currentInstructions(*keyless) = "x";
    SC::baseURL(*keyless) = f.server.url();
    auto got = keyless->Persistence().CompactWithOpenAIResponsesAPI(base::Context::Background(), f.window);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "inference API key is required for responses compact");
  }
}

TEST(CompactEndpoint, CancelDuringAHangReturnsTheError) {
  CompactFixture f;
  f.server.Route("POST", "/responses/compact").Push(Reply::Hang());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits for the server to have the request before cancelling, so that the cancellation lands
  // while the client is waiting for a reply. The ten second limit keeps the thread from waiting
  // for ever if none arrives.
  std::thread canceller([&, cancel = cancel] {
    f.server.WaitForRequests(1, std::chrono::seconds(10));
    cancel();
  });
  auto got = f.a().Persistence().CompactWithOpenAIResponsesAPI(ctx, f.window);
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a joinable
  // thread ends the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error().Message();
}

TEST(CompactEndpoint, SubscriptionTokensNearExpiryAreRenewedAndSavedFirst) {
  CompactFixture f;
  const auto now = std::chrono::system_clock::now();
  // Thirty seconds left counts as near expiry, so renewal must happen first. The empty account
  // means that the header's id has to come out of the new token's claims.
  f.Subscription("old-access", std::chrono::time_point_cast<base::Duration>(now + std::chrono::seconds(30)), "");
  const std::string fresh = compactJWT("acct-from-jwt");
  f.server.Route("POST", "/oauth/token")
      .Push(Reply::Json(200, {{"access_token", fresh}, {"refresh_token", "refresh-2"}, {"expires_in", 3600}}));
  f.server.Route("POST", "/backend-api/codex/responses/compact")
      .Push(Reply::Text(200, R"({"output":[{"type":"compaction","encrypted_content":"e"}]})"));
  auto got = f.a().Persistence().CompactWithOpenAIResponsesAPI(base::Context::Background(), f.window);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->compacted);

  auto requests = f.server.Requests();
  // Order matters: the renewal is request 0, and the compact call already carries the new token.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/oauth/token");
  const auto& post = requests[1];
  EXPECT_EQ(post.Header("Authorization"), "Bearer " + fresh);
  EXPECT_EQ(post.Header("ChatGPT-Account-Id"), "acct-from-jwt");
  EXPECT_EQ(post.Header("OpenAI-Beta"), "responses=experimental");
  EXPECT_EQ(post.Header("originator"), "opencode");

  const std::string file = f.home.vorlanDir() + "/auth.openai.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = openai::LoadTokens();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->AccessToken, fresh);
  EXPECT_EQ((*saved)->RefreshToken, "refresh-2");
}

TEST(CompactEndpoint, SubscriptionHeadersWithoutAnAccount) {
  CompactFixture f;
  const auto later = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now() +
                                                                  std::chrono::hours(2));
  // Two hours left needs no renewal, and this access token is not a JWT, so no account id can be
  // extracted from it and the header stays out.
  f.Subscription("plain-access", later, "");
  auto headers = SessionPersistenceTestAccess::headers(f.a().Persistence(), base::Context::Background());
  ASSERT_TRUE(headers) << headers.error().Message();
  EXPECT_EQ(headers->Get("Authorization"), "Bearer plain-access");
  EXPECT_EQ(headers->Get("ChatGPT-Account-Id"), "");
  EXPECT_TRUE(f.server.Requests().empty()) << "no renewal before expiry";

  // Removing the file is enough to make the next call fail, since the header builder loads the
  // tokens each time.
  std::filesystem::remove(f.home.vorlanDir() + "/auth.openai.json");
  auto missing = SessionPersistenceTestAccess::headers(f.a().Persistence(), base::Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "openai oauth tokens not found");
}

// The turn loop on a subscription selection: past 80 % of the context
// window the compact endpoint replaces the window before the request, after
// a snapshot of the old one, and the request sends the kept items back.
TEST(CompactEndpoint, TheTurnLoopCompactsASubscriptionWindowPastEightyPercent) {
  RouteFakes fakes;
  fakes.chatgpt.AllowPairingViolations();
  FakeHome home;
  home.AuthJSON(R"({"token": "tok-gw"})");
  home.ConfigToml(kOAuthConfig);
  WriteOpenAITokens(home.vorlanDir(), "oa-access", base::RealClock()->Now() + std::chrono::hours(2));
  auto agent = New(home.Workspace(), home.Load(), {WithBaseURL(fakes.gateway.base_url()), WithSkipMCP(true)});
  Routing::setModelSelection(*agent, "gpt-5.4", "chatgpt:gpt-5.4");
  SC::tokenizer(*agent) = nullptr;  // estimates are JSON bytes / 4
  // Six messages of 40000 bytes come to about 60000 tokens at four bytes each, above the 48000
  // that are 80 % of this limit.
  SC::maxContextTokens(*agent) = 60000;
  Window old;
  for (int i = 0; i < 6; ++i) old.push_back(buildUserMessageItem(std::string(40000, 'a' + i), {}, {}));
  SC::window(*agent) = old;
  SC::turns(*agent) = 3;

  const std::string kept = R"({"type":"compaction","encrypted_content":"caf\u00e9\/","n":1.0})";
  fakes.chatgpt.server()
      .Route("POST", "/backend-api/codex/responses/compact")
      .Push(Reply::Text(200, R"({"output":[)" + kept + R"(]})"));
  fakes.chatgpt.Push(testing::ResponsesStream("resp_1").Created().Message(0, "msg_1", {"done"}).Completed());

  std::mutex mu;
  std::vector<StreamEvent> events;
  agent->Events().Bus()->Subscribe("compact-endpoint-test", [&](const base::Context&, const Event& e) {
    if (e.Kind != kEventStream) return;
    std::lock_guard lock(mu);
    events.push_back(e.StreamEvent());
  });
  auto [text, err] = agent->RunStreaming(base::Context::Background(), "vexil", "carry on", {});
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "done");

  std::vector<std::string> order;
  std::optional<StreamEvent> complete;
  {
    std::lock_guard lock(mu);
    for (const auto& ev : events) {
      if (!std::string(ev.Type).starts_with("compaction_")) continue;
      order.push_back(ev.Type);
      if (ev.Type == kStreamEventCompactionComplete) complete = ev;
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{kStreamEventCompactionStarted, kStreamEventCompactionSnapshot,
                                             kStreamEventCompactionComplete}));
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->CompactionBeforeMessages, 7) << "the old items and the new prompt";
  EXPECT_EQ(complete->CompactionAfterMessages, 1);
  EXPECT_GT(complete->CompactionBeforeTokens, complete->CompactionAfterTokens);

  const Window& now = SC::window(*agent);
  ASSERT_GE(now.size(), 2u);
  EXPECT_EQ(now[0].JSON(), kept);
  auto compactRequests = fakes.chatgpt.server().Requests();
  // Without this flag the loop would pass even if the model request was never sent.
  bool sawModelRequest = false;
  for (const auto& req : compactRequests) {
    if (req.path == "/backend-api/codex/responses/compact") {
      EXPECT_EQ(req.Header("Authorization"), "Bearer oa-access");
      EXPECT_EQ(req.Header("ChatGPT-Account-Id"), "acct-7");
    } else if (req.path == "/backend-api/codex/responses") {
      sawModelRequest = true;
      EXPECT_NE(req.body.find(kept), std::string::npos) << "the kept bytes go out again";
    }
  }
  EXPECT_TRUE(sawModelRequest);
}

}  // namespace
}  // namespace vorlan::agent
