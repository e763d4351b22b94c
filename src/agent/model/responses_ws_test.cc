/*
 * Tests the WebSocket route to the Responses API, from the pure address and payload functions,
 * through the choice of route and its handshake, to whole calls against a loopback server. Each
 * script pushed on the server answers one connection, and each Then in it answers one client
 * message, so scripts are pushed before the call that needs them and in the order of the dials.
 * After a call the tests compare its result, the stream events it logged and the messages the
 * server recorded. Where the warm-up is not the subject, the gateway request already names a
 * previous response, which keeps the warm-up out of the script.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/model/model_testing.h"
#include "agent/model/responses_ws.h"
#include "base/context.h"
#include "buildsettings/buildsettings.h"
#include "openai/openai.h"
#include "testing/http_server.h"
#include "testing/ws_server.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using WireJson = testing::Json;
using testing::WsMessage;
using testing::WsScript;

// The frames of a stream, one event each.
std::vector<WsMessage> Frames(const testing::ResponsesStream& s) {
  std::vector<WsMessage> out;
  for (const auto& d : s.Data()) out.push_back(WsMessage::Text(d.dump()));
  return out;
}
// A complete good reply. The message id is built from the response id, so "resp_1" carries message
// "msg_resp_1", and the closing completed event is what lets the call stop reading.
std::vector<WsMessage> Reply(const std::string& id, const std::string& text = "ok") {
  testing::ResponsesStream s(id);
  s.Created().Message(0, "msg_" + id, {text}).Completed();
  return Frames(s);
}

// Messages count from zero in the order the client sent them, warm-ups included: after one warm-up
// the real request is at index 1. Asking past the last recorded message throws instead of reading
// out of bounds.
WireJson Sent(const testing::WsConnection& c, size_t i) { return WireJson::parse(c.received.at(i).data); }

// Model access whose inference base URL is a loopback WebSocket server.
struct WSAccess {
  // The server has to be started before its address goes into the base URL. The check is EXPECT
  // because GoogleTest's fatal assertions return from the function and cannot be used in a
  // constructor.
  WSAccess() {
    EXPECT_TRUE(ws.Start().has_value());
    g.session.baseURL = "http://" + ws.address() + "/v1?x=1";
  }
  base::Result<responses::Response> Call(const responses::CreateRequest& req, EventLog* log = nullptr,
                                         const std::vector<base::Json>& cm = {}) {
    // Goes straight to the WebSocket call, so the responsesWebSocket switch plays no part here.
    // Without a log an empty callback is passed and the events go nowhere.
    return g.access.CallOverWebSocket(base::Context::Background(), g.access.Clients().gateway,
                                      log ? log->Callback() : StreamCallback(), cm, req);
  }

  // Members are destroyed in reverse order, so the server goes first, while the access may still
  // hold an open session to it.
  GatewayAccess g;
  testing::WsServer ws;
};

// The subscription's client beside the others.
void UseChatGPTClient(ModelAccess& access, std::shared_ptr<ResponsesClient> client) {
  // Works on a copy of the whole set and stores it back, so the gateway client stays in place next
  // to the new one.
  InferenceClients clients = access.Clients();
  clients.chatgpt = std::move(client);
  access.SetClients(std::move(clients));
}

// A request that already continues a response goes out on the gateway route without a warm-up and
// with its own id, so a single script step is enough to answer it.
responses::CreateRequest Continuing(std::string previous = "resp_prev") {
  responses::CreateRequest req = TextRequest();
  req.previous_response_id = std::move(previous);
  return req;
}

// ---- addresses and headers ----

TEST(ResponsesWebSocketURL, MapsTheInferenceBaseURL) {
  struct Case {
    std::string base, want, error;
  };
  const Case cases[] = {
      {"http://user@127.0.0.1:8080/v1/x?q=1#frag", "ws://user@127.0.0.1:8080/responses", ""},
      {" https://api.openai.com/v1 ", "wss://api.openai.com/v1/responses", ""},
      {"https://team.openai.azure.com/openai", "wss://team.openai.azure.com/v1/responses", ""},
      {"wss://gw.example/a/b", "wss://gw.example/responses", ""},
      {"  ", "", "inference base URL is not configured"},
      {"ftp://gw.example", "", "unsupported inference base URL scheme \"ftp\""},
      {"http://[::1", "", "invalid inference base URL \"http://[::1\": parse \"http://[::1\""},
  };
  for (const Case& c : cases) {
    auto got = responsesWebSocketURL(c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base;
    } else {
      ASSERT_FALSE(got.has_value()) << c.base;
      // Only the start is compared, because for a malformed URL the parser's own reason follows
      // the quoted address.
      EXPECT_THAT(got.error().Message(), StartsWith(c.error)) << c.base;
    }
  }
  EXPECT_FALSE(isOpenAIInferenceBaseURL(""));
  // The host is matched without regard to case.
  EXPECT_TRUE(isOpenAIInferenceBaseURL("HTTPS://API.OPENAI.COM"));
  EXPECT_FALSE(isOpenAIInferenceBaseURL("https://gw.example/v1"));
}

TEST(ResponsesWebSocketRoute, OnlyWhenSwitchedOnAndTheSelectionAllowsIt) {
  GatewayAccess g;
  ModelAccess& a = g.access;
  auto client = a.Clients().gateway;
  g.session.selectionID = "vorlan:gpt-5";
  g.session.app = context::NewContext();
  EXPECT_FALSE(a.UsesWebSocket(client)) << "the switch is off";
  // From here each step changes one condition while the switch stays on, so a changed answer can
  // be traced to that condition.
  a.Settings().responsesWebSocket = true;
  EXPECT_TRUE(a.UsesWebSocket(client));
  EXPECT_FALSE(a.UsesWebSocket(nullptr));
  // The result is discarded, so this relies on the setter changing the shared app context in
  // place. The setting stays off for the rest of the test.
  g.session.app->WithAPISessionsEnabled(false);
  EXPECT_FALSE(a.UsesWebSocket(client));
  UseChatGPTClient(a, std::make_shared<ResponsesClient>());
  // API sessions are still disabled at this point, and the subscription's selection uses the route
  // all the same: that setting holds back only the gateway selection here.
  g.session.selectionID = "chatgpt:gpt-5";
  EXPECT_TRUE(a.UsesWebSocket(a.Clients().chatgpt));
}

TEST(ResponsesWebSocketRoute, GatewayHeadersAndAMissingKey) {
  GatewayAccess g;
  g.session.baseURL = "https://gw.example/v1";
  g.session.upstreamBaseURL = " http://upstream.test ";
  auto app = context::NewContext();
  // The padded values and the capital in the origin are deliberate: the expected headers hold them
  // trimmed, and " Desktop " arrives as "desktop".
  app->WithSessionID(" sess-1 ").WithSubagentID("sub-2").WithProjectID("proj-5").WithOrigin(" Desktop ");
  app->WithCurrentUser(context::CurrentUser{"user-3", " team-4 ", "", ""});
  g.session.app = app;
  auto info = g.access.WebSocketDialTarget(base::Context::Background(), g.access.Clients().gateway);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->first, "wss://gw.example/responses");
  std::vector<std::pair<std::string, std::string>> want = {
      {"Authorization", "Bearer tok-gw"},  {"X-Drovane-Upstream-Base-Url", "http://upstream.test"},
      {"Vorlan-Session-Id", "sess-1"},     {"Vorlan-Subagent-Id", "sub-2"},
      {"Vorlan-Team-Id", "team-4"},        {"Vorlan-Origin", "desktop"},
      {"Vorlan-Project-Id", "proj-5"}};
  // Compared as an ordered list, so an extra, missing or reordered header fails, not only a wrong
  // value.
  EXPECT_EQ(info->second.All(), want);

  // The key-less auth file must be written before the second session loads its configuration from
  // it. The error then comes from building the dial target, before any connection is tried.
  g.home.AuthJSON("{}");
  FakeModelSession keylessSession;
  keylessSession.cfg = g.home.Load();
  keylessSession.baseURL = "https://gw.example/v1";
  ModelAccess keyless(keylessSession);
  auto none = keyless.WebSocketDialTarget(base::Context::Background(), std::make_shared<ResponsesClient>());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "inference API key is required for websocket responses mode");
}

// ---- payloads ----

TEST(ResponsesWebSocketPayload, KeyOrderAndPresence) {
  // Payloads are compared as text because the order of keys is part of what is checked. Even a
  // default request writes an empty input array and "store":false, while the other unset fields
  // are left out.
  responses::CreateRequest r;
  EXPECT_EQ(*buildResponseCreateWebSocketPayloadWithGenerate(std::nullopt, {}, {}, r),
            R"({"type":"response.create","input":[],"store":false})");

  r.model = "gpt-5";
  // Input items and tools are held as JSON text and must appear in the payload as objects, not as
  // quoted strings.
  r.input = {R"({"type":"message","role":"user","content":"hi"})"};
  r.tools = {R"({"type":"function","name":"f"})"};
  r.instructions = "be brief";
  r.previous_response_id = "resp_1";
  r.store = base::Tristate<bool>::Of(true);
  r.include = {"reasoning.encrypted_content"};
  r.parallel_tool_calls = base::Tristate<bool>::Of(false);
  r.service_tier = base::Tristate<std::string>::Of("priority");
  r.reasoning = {"high", "auto"};
  r.text = responses::TextConfig{std::nullopt, "low"};
  r.user = base::Tristate<std::string>::Of("u-1");
  // The request's own metadata must not reach the wire: the expected payload has only
  // provider_context under that key.
  r.metadata = {{"ignored", "yes"}};
  r.tool_choice = "auto";
  r.service_tier = base::Tristate<std::string>::Of("priority");
  auto full = buildResponseCreateWebSocketPayloadWithGenerate(true, {{"trace", "t-1"}},
                                                              {base::Json{{"type", "compaction"}}}, r);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full,
            R"({"type":"response.create","generate":true,"model":"gpt-5",)"
            R"("input":[{"type":"message","role":"user","content":"hi"}],"tools":[{"type":"function","name":"f"}],)"
            R"("instructions":"be brief","previous_response_id":"resp_1","store":true,)"
            R"("include":["reasoning.encrypted_content"],"parallel_tool_calls":false,"service_tier":"priority",)"
            R"("reasoning":{"effort":"high","summary":"auto"},"text":{"verbosity":"low"},"user":"u-1",)"
            R"("metadata":{"provider_context":{"trace":"t-1"}},"context_management":[{"type":"compaction"}]})");

  // Nulled options count as unset; an empty user or tier is left out.
  responses::CreateRequest nulls;
  nulls.parallel_tool_calls = base::Tristate<bool>::Null();
  nulls.store = base::Tristate<bool>::Null();
  nulls.user = base::Tristate<std::string>::Of("");
  EXPECT_EQ(*buildResponseCreateWebSocketPayloadWithGenerate(std::nullopt, {}, {}, nulls),
            R"({"type":"response.create","input":[],"store":false})");

  // The same full request is used on purpose: its input must be emptied and its previous response
  // id removed, or the warm-up would carry part of the real conversation.
  auto warm = buildWarmupWebSocketPayload({}, r);
  ASSERT_TRUE(warm.has_value());
  WireJson w = WireJson::parse(*warm);
  EXPECT_EQ(w["generate"], false);
  EXPECT_EQ(w["input"], WireJson::array());
  EXPECT_FALSE(w.contains("previous_response_id"));
  EXPECT_FALSE(w.contains("context_management"));

  // The hash is readable JSON of four fields, not a digest. The request also sets input,
  // reasoning, user and tier, and none of them shows up, so changing those alone keeps the
  // existing warm-up valid.
  EXPECT_EQ(*warmupConfigHash(r),
            R"({"instructions":"be brief","model":"gpt-5","parallel_tool_calls":false,)"
            R"("tools":[{"type":"function","name":"f"}]})");
}

TEST(ResponsesWebSocketPayload, InjectedIDSortsKeysAndPassesNumbersThroughDoubles) {
  // The payload is decoded and written again, not patched as text. A double keeps about 17
  // significant digits, so 12345678901234567890 returns as 12345678901234567000 and 2.50 as 2.5,
  // and keys are sorted in nested objects too.
  auto got = injectPreviousResponseID(R"({"z":1,"type":"response.create","a":{"y":2.50,"x":[3]},"big":12345678901234567890})",
                                      "resp_w");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, R"({"a":{"x":[3],"y":2.5},"big":12345678901234567000,"previous_response_id":"resp_w",)"
                  R"("type":"response.create","z":1})");
  // Text that does not parse is an error, not something passed on unchanged.
  EXPECT_FALSE(injectPreviousResponseID("not json", "r").has_value());
}

// ---- calls on the loopback server ----

TEST(ResponsesWebSocketCall, WarmsOncePerConfigurationAndChainsOntoIt) {
  WSAccess w;
  testing::ResponsesStream warm1("resp_warm1");
  warm1.Created().Completed();
  testing::ResponsesStream warm2("resp_warm2");
  warm2.Created().Completed();
  // Six steps for four calls: the first and third calls each need a warm-up of their own before
  // the real request.
  w.ws.Push(WsScript()
                .Then(Frames(warm1))
                .Then(Reply("resp_1"))
                .Then(Reply("resp_2"))
                .Then(Frames(warm2))
                .Then(Reply("resp_3"))
                .Then(Reply("resp_4")));
  responses::CreateRequest req = TextRequest();
  req.tools = {R"({"type":"function","name":"a"})"};
  req.instructions = "sys";
  req.parallel_tool_calls = base::Tristate<bool>::Of(true);

  auto r1 = w.Call(req);
  ASSERT_TRUE(r1.has_value()) << r1.error().Message();
  EXPECT_EQ(r1->id, "resp_1");
  // The configuration is unchanged, so no second warm-up is sent, and the request chains onto
  // resp_warm1 again rather than onto resp_1.
  auto r2 = w.Call(req);
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(r2->id, "resp_2");
  responses::CreateRequest changed = req;
  // One more tool changes the configuration hash, which forces a new warm-up on the connection
  // that is already open.
  changed.tools.push_back(R"({"type":"function","name":"b"})");
  auto r3 = w.Call(changed);
  ASSERT_TRUE(r3.has_value()) << r3.error().Message();
  // This request has no tools, so its configuration differs again, yet the caller's own previous
  // id wins and no warm-up is sent.
  auto r4 = w.Call(Continuing("resp_3"));
  ASSERT_TRUE(r4.has_value()) << r4.error().Message();
  EXPECT_EQ(r4->id, "resp_4");

  auto conns = w.ws.Connections();
  ASSERT_EQ(conns.size(), 1u);
  const auto& c = conns[0];
  EXPECT_EQ(c.handshake.path, "/responses");
  EXPECT_EQ(c.handshake.Header("Authorization"), "Bearer tok-gw");
  ASSERT_EQ(c.received.size(), 6u);
  struct Want {
    bool warm;
    std::string previous;
  };
  const Want want[] = {{true, ""},           {false, "resp_warm1"}, {false, "resp_warm1"},
                       {true, ""},           {false, "resp_warm2"}, {false, "resp_3"}};
  for (size_t i = 0; i < 6; ++i) {
    WireJson m = Sent(c, i);
    EXPECT_EQ(m["type"], "response.create") << i;
    // Only warm-ups carry the generate key. A real request leaves it out instead of sending true.
    EXPECT_EQ(m.contains("generate"), want[i].warm) << i;
    if (want[i].warm) {
      EXPECT_EQ(m["generate"], false);
      EXPECT_EQ(m["input"], WireJson::array());
    }
    // A missing key reads as the empty string here, which is how the table marks a warm-up that
    // chains onto nothing.
    EXPECT_EQ(m.value("previous_response_id", ""), want[i].previous) << i;
    EXPECT_TRUE(m.contains("store")) << i;
    EXPECT_FALSE(m.contains("metadata")) << i;
    EXPECT_FALSE(m.contains("context_management")) << i;
  }
}

TEST(ResponsesWebSocketCall, SubscriptionClientRenewsTokensNeverWarmsAndRedialsOnAKindChange) {
  WSAccess w;
  testing::HttpServer tokens;
  ASSERT_TRUE(tokens.Start().has_value());
  // A single renewal is scripted, and both subscription calls below have to manage with it.
  tokens.Route("POST", "/oauth/token")
      .Push(testing::Reply::Json(200, {{"access_token", "access-2"}, {"refresh_token", "refresh-2"},
                                       {"expires_in", 3600}, {"account_id", "acct-8"}}));
  buildsettings::ScopedSetting tokenURL(buildsettings::Setting::kOpenAIOAuthTokenURL, tokens.url() + "/oauth/token");
  buildsettings::ScopedSetting codexBase(buildsettings::Setting::kCodexBaseURL,
                                         "http://" + w.ws.address() + "/backend-api/codex");
  openai::OAuthTokens expired;
  expired.AccessToken = "access-1";
  expired.RefreshToken = "refresh-1";
  expired.AccountID = "acct-7";
  // An expiry one hour in the past makes the stored token unusable, so the dial has to renew it
  // first.
  expired.Expiry = std::chrono::time_point_cast<base::TimePoint::duration>(std::chrono::system_clock::now() -
                                                                         std::chrono::hours(1));
  config::testfixture::PutFile(w.g.home.VorlanDir() + "/auth.openai.json", openai::MarshalTokens(expired));
  auto codex = std::make_shared<ResponsesClient>();
  UseChatGPTClient(w.g.access, codex);

  // One script for each connection: the gateway's comes first, then one with two replies for the
  // subscription session.
  w.ws.Push(WsScript().Then(Reply("resp_gw")));
  w.ws.Push(WsScript().Then(Reply("resp_sub_1")).Then(Reply("resp_sub_2")));
  responses::CreateRequest req = TextRequest();
  ASSERT_TRUE(w.Call(Continuing()).has_value());
  // The first pass finds a session of the other kind, closes it and dials. The second reuses the
  // new session, which is why only two connections are expected for three calls.
  for (const char* want : {"resp_sub_1", "resp_sub_2"}) {
    auto r = w.g.access.CallOverWebSocket(base::Context::Background(), codex, nullptr, {}, req);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->id, want);
  }
  // The server notices the close in its own time, so the test waits before it reads the ended flag
  // below.
  ASSERT_TRUE(w.ws.WaitForEnded(1, seconds(5))) << "the gateway connection closes on the kind change";
  auto conns = w.ws.Connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_TRUE(conns[0].ended);
  const auto& sub = conns[1];
  // Unlike a gateway address, the subscription's base path is kept and "/v1/responses" is appended
  // to it.
  EXPECT_EQ(sub.handshake.path, "/backend-api/codex/v1/responses");
  EXPECT_EQ(sub.handshake.Header("Authorization"), "Bearer access-2");
  EXPECT_EQ(sub.handshake.Header("ChatGPT-Account-Id"), "acct-8");
  EXPECT_EQ(sub.handshake.Header("OpenAI-Beta"), "responses=experimental");
  EXPECT_EQ(sub.handshake.Header("originator"), "opencode");
  ASSERT_EQ(sub.received.size(), 2u) << "no warm-up on the subscription route";
  EXPECT_FALSE(Sent(sub, 0).contains("generate"));
  EXPECT_FALSE(Sent(sub, 0).contains("previous_response_id"));
  // Reads the token file back to show that the renewed tokens were stored, not merely used for
  // this handshake.
  std::ifstream saved(w.g.home.VorlanDir() + "/auth.openai.json");
  std::stringstream text;
  text << saved.rdbuf();
  auto stored = openai::UnmarshalTokens(text.str());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->AccessToken, "access-2");
}

TEST(ResponsesWebSocketCall, ErrorFramesEndTheCallAndCloseTheSession) {
  testing::ResponsesStream failed("resp_f");
  failed.Created().Failed("model overloaded", "server_error", /*with_status=*/false);
  // With no top-level error object there is no message to extract, so the expected text is the
  // whole raw frame.
  const std::string failedFrame = failed.Data().back().dump();
  struct Case {
    const char* name;
    std::vector<WsMessage> frames;
    std::string want;
  };
  // A message that is empty or only spaces gives way to the error's code, and the error object
  // counts whatever the frame's type is.
  std::vector<Case> cases = {
      {"response.failed without a top-level error", Frames(failed), failedFrame},
      {"empty message, code kept",
       {WsMessage::Text(R"({"type":"error","error":{"message":"","code":"rate_limit_exceeded"}})")},
       "rate_limit_exceeded"},
      {"any frame type with an error object",
       {WsMessage::Text(R"({"type":"response.in_progress","error":{"message":" ","code":"rate_limit_exceeded"}})")},
       "rate_limit_exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WSAccess w;
    w.ws.Push(WsScript().Then(c.frames));
    // The failed call closes its session, so the next call dials again and needs a second script.
    w.ws.Push(WsScript().Then(Reply("resp_after")));
    EventLog log;
    auto res = w.Call(Continuing(), &log);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), "responses websocket error: " + c.want);
    auto errors = log.OfType(kStreamEventError);
    ASSERT_EQ(errors.size(), 1u);
    // The event carries the bare message, while the returned error puts "responses websocket
    // error: " in front of it.
    EXPECT_EQ(errors[0]->ev.Error->Message(), c.want);
    EXPECT_FALSE(w.g.access.WebSocketSessionOpen());
    auto next = w.Call(Continuing());
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ(w.ws.Connections().size(), 2u) << "a new session is dialled";
  }
}

TEST(ResponsesWebSocketCall, SkipsFramesThatAreNotEventsAndEmitsCustomToolCalls) {
  WSAccess w;
  testing::ResponsesStream s("resp_c");
  s.Created()
      .Added(0, testing::CustomToolCallItem("ctc_1", " call_p ", " apply_patch ", ""))
      .Event("response.custom_tool_call_input.delta", {{"item_id", "ctc_1"}, {"output_index", 0}, {"delta", "*** Begin"}})
      .Event("response.custom_tool_call_input.done", {{"item_id", "ctc_1"}, {"output_index", 0}, {"input", "*** Begin"}})
      .Done(0, testing::CustomToolCallItem("ctc_1", " call_p ", " apply_patch ", "*** Begin"))
      .Completed();
  std::vector<WsMessage> frames = Frames(s);
  // Both odd frames go in right after the created event. The second is valid JSON but an array, so
  // it shows that a frame which parses is still skipped when it is not an object.
  frames.insert(frames.begin() + 1, WsMessage::Text("not json at all"));
  frames.insert(frames.begin() + 2, WsMessage::Text("[1,2]"));
  w.ws.Push(WsScript().Then(frames));
  EventLog log;
  auto res = w.Call(Continuing(), &log);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->id, "resp_c");
  // Four tool frames give three events: the finished input and the finished item together must
  // report completion once, not twice.
  EXPECT_THAT(log.Types(), ElementsAre(kStreamEventToolCallStart, kStreamEventToolCallDelta,
                                       kStreamEventToolCallComplete));
  // The item id and the call id are separate fields, and the call id and tool name come out
  // without the spaces they had in the frames.
  EXPECT_EQ(log.entries[0].ev.ToolCallID, "ctc_1");
  EXPECT_EQ(log.entries[0].ev.ToolCallCallID, "call_p");
  EXPECT_EQ(log.entries[0].ev.ToolName, "apply_patch");
  EXPECT_EQ(log.entries[1].ev.ArgumentsDelta, "*** Begin");
  EXPECT_EQ(log.entries[2].ev.ToolName, "apply_patch");
  EXPECT_TRUE(w.g.access.WebSocketSessionOpen()) << "a good call keeps the session";
}

TEST(ResponsesWebSocketCall, TextClosesOpenReasoning) {
  WSAccess w;
  testing::ResponsesStream s("resp_r");
  s.Created()
      .Added(0, testing::ReasoningItem("rs_1", {}))
      .SummaryDelta("rs_1", 0, "thinking")
      .Added(1, testing::MessageItem("msg_1", "", "in_progress"));
  s.TextDelta("msg_1", 1, "answer").Completed();
  // Only the text delta comes between the reasoning delta and the end:
  // drop the message's added event so text arrives with reasoning open.
  std::vector<WsMessage> frames = Frames(s);
  // Index 3 follows from the order above: created, reasoning added, summary delta, message added.
  // Adding an event earlier in the stream would make this remove the wrong frame.
  frames.erase(frames.begin() + 3);
  w.ws.Push(WsScript().Then(frames));
  EventLog log;
  ASSERT_TRUE(w.Call(Continuing(), &log).has_value());
  // No frame says that the reasoning is done, so its completion comes from the text delta and must
  // be reported before the text.
  EXPECT_THAT(log.Types(), ElementsAre(kStreamEventReasoningStart, kStreamEventReasoningDelta,
                                       kStreamEventReasoningComplete, kStreamEventTextDelta));
  EXPECT_EQ(log.entries[2].ev.ReasoningText, "thinking");
}

TEST(ResponsesWebSocketCall, ADropMidReplyFailsAndClosesTheSession) {
  WSAccess w;
  testing::ResponsesStream s("resp_d");
  // The stream stops after a partial text with no completed event, so the text already received
  // must not pass for a finished reply.
  s.Created().Added(0, testing::MessageItem("msg_1", "", "in_progress")).TextDelta("msg_1", 0, "half");
  w.ws.Push(WsScript().Then(Frames(s)).Drop());
  w.ws.Push(WsScript().Then(Reply("resp_next")));
  auto res = w.Call(Continuing());
  ASSERT_FALSE(res.has_value());
  // The reason given by the connection follows this prefix, so only the prefix is compared.
  EXPECT_THAT(res.error().Message(), StartsWith("upstream stream ended before response.completed: "));
  EXPECT_FALSE(w.g.access.WebSocketSessionOpen());
  auto next = w.Call(Continuing());
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(w.ws.Connections().size(), 2u);
}

TEST(ResponsesWebSocketCall, CancelledContextEndsABlockedRead) {
  WSAccess w;
  // The empty step accepts the request and sends nothing back, which leaves the client blocked in
  // its read.
  w.ws.Push(WsScript().Then({}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel function is copied into the capture by name because a structured binding cannot be
  // captured by reference before C++20. Waiting for the message and then 50 milliseconds more
  // gives the call time to reach its read, so that the cancellation does not hit the dial instead.
  std::thread canceller([&, cancel = cancel] {
    w.ws.WaitForMessages(1, seconds(5));
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  auto res = w.g.access.CallOverWebSocket(ctx, w.g.access.Clients().gateway, nullptr, {}, Continuing());
  // Joined before the first fatal assertion: returning early with the thread still joinable would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(res.has_value());
  // The caller must see the context's cancellation itself, not just a read failure caused by the
  // broken connection.
  EXPECT_TRUE(res.error().Is(base::kCanceled)) << res.error().Message();
  EXPECT_FALSE(w.g.access.WebSocketSessionOpen());
}

TEST(ResponsesWebSocketCall, RefusedHandshakeFailsTheDial) {
  WSAccess w;
  // The server answers the upgrade with an ordinary HTTP status. The status shows up in the dial
  // error, the body does not.
  w.ws.Push(WsScript().Reject(503, "busy"));
  auto res = w.Call(Continuing());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(),
            "responses websocket dial failed: expected handshake response status code 101 but got 503");
}

TEST(ResponsesWebSocketCall, ContextManagementAndProviderContextAreSent) {
  WSAccess w;
  // The provider context comes from the session, not from the request, and is expected under
  // metadata.
  w.g.session.providerContext = {{"trace", "t-9"}};
  w.ws.Push(WsScript().Then(Reply("resp_m")));
  ASSERT_TRUE(w.Call(Continuing(), nullptr, {base::Json{{"type", "compaction"}, {"compact_threshold", 1000}}}));
  WireJson m = Sent(w.ws.Connections()[0], 0);
  EXPECT_EQ(m["metadata"], WireJson::parse(R"({"provider_context":{"trace":"t-9"}})"));
  // Entries are written as Go writes a map: keys in order.
  EXPECT_EQ(m["context_management"].dump(), R"([{"compact_threshold":1000,"type":"compaction"}])");
}

// ---- through the model call ----

TEST(ResponsesWebSocketCall, ModelCallTakesTheRouteAndItsWatchdogCutsSilence) {
  WSAccess w;
  ModelCallSettings& settings = w.g.access.Settings();
  // The switch matters here because the model call chooses the route itself, whereas the tests
  // above call the WebSocket directly.
  settings.responsesWebSocket = true;
  w.g.session.selectionID = "vorlan:gpt-5";
  w.g.session.app = context::NewContext();
  // The call's timers run on a fake clock moved only once the first event
  // has come: the first-response limit (kept on, so its retry could show)
  // is passed without a retry, and the idle limit cuts the silence. Both
  // are longer than a test waits in real time.
  settings.firstResponseTimeout = std::chrono::seconds(30);
  settings.idleStreamLimit = std::chrono::seconds(120);
  // The expected cut at 125 seconds is the 120-second limit plus one 5-second tick.
  settings.idleStreamTick = std::chrono::seconds(5);
  testing::ResponsesStream s("resp_quiet");
  s.Created().Added(0, testing::MessageItem("msg_1", "", "in_progress")).TextDelta("msg_1", 0, "Hel");
  // The script neither completes the reply nor drops the connection, so after "Hel" only the idle
  // watchdog can end the call.
  w.ws.Push(WsScript().Then(Frames(s)));
  ClockedAttempt call(w.g, Continuing());
  call.ExpectCutAfterSilenceOf(std::chrono::seconds(125));
  EXPECT_EQ(w.ws.Connections().size(), 1u) << "the first event came in time: no second try";
}

}  // namespace
}  // namespace vorlan::agent
