// The agent as model access's session: what a model call changes of the
// agent and reports with the agent's own fields, and the agent's close
// reaching a call in progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "agent/model_call_testing.h"
#include "base/context.h"
#include "telemetry/sentry/sentry.h"
#include "testing/ws_server.h"

namespace vorlan::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using testing::WsMessage;
using testing::WsScript;

// A stateful request the server refuses for its tool history, with no
// stored response in the window to rewind to, is sent again in full: the
// agent's chain is dropped, the step reaches the error tracker with the
// agent's counts as they were, and the refusal of the replay is reported
// with the agent's selection and route.
TEST(AgentModelSession, AReplayInFullDropsTheAgentsChainAndReportsWithTheAgentsFields) {
  GatewayAgent g;
  Agent& a = *g.agent;
  // The stored response the request continues.
  g.fake.Push(testing::ResponsesStream("resp_B").Created().Message(0, "msg_B", {"hello"}).Completed());
  ASSERT_TRUE(ModelCallPeer::retry(a, base::Context::Background(), "gpt-5", nullptr, TextRequest()).has_value());
  ModelCallPeer::window(a) = {WindowItem::Verbatim(R"({"type":"message","role":"user","content":"hi"})")};
  ModelCallPeer::previousResponseID(a) = "resp_B";
  ModelCallPeer::serverSyncedWindowSize(a) = 1;
  const testing::Json refusal = {{"error",
                                  {{"message", "No tool output found for function call call_x."},
                                   {"type", "invalid_request_error"},
                                   {"code", nullptr}}}};
  g.fake.PushError(400, refusal);
  g.fake.PushError(400, refusal);
  telemetry::sentry::ResetScopeForTest();
  std::vector<telemetry::sentry::Event> events;
  telemetry::sentry::CaptureObserver observer{[&](const telemetry::sentry::Event& e) { events.push_back(e); }};

  responses::CreateRequest req = TextRequest();
  req.previous_response_id = "resp_B";
  auto res = ModelCallPeer::retry(a, base::Context::Background(), "gpt-5", nullptr, req, /*stateful=*/true);
  ASSERT_FALSE(res.has_value());
  ASSERT_EQ(g.fake.Requests().size(), 3u);
  EXPECT_EQ(g.fake.Bodies()[1]["previous_response_id"], "resp_B");
  EXPECT_FALSE(g.fake.Bodies()[2].contains("previous_response_id"));
  EXPECT_EQ(ModelCallPeer::previousResponseID(a), "");
  EXPECT_EQ(ModelCallPeer::serverSyncedWindowSize(a), 0);

  std::vector<telemetry::sentry::Breadcrumb> recoveries;
  for (auto& b : telemetry::sentry::Breadcrumbs()) {
    if (b.category == "agent.responses.recovery") recoveries.push_back(b);
  }
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_EQ(recoveries[0].message, "stateful_tool_replay_full_window");
  ASSERT_TRUE(recoveries[0].data.has_value());
  EXPECT_EQ((*recoveries[0].data)["window_len"], 1);
  EXPECT_EQ((*recoveries[0].data)["server_synced_window_size"], 1) << "taken before the chain is dropped";
  EXPECT_EQ((*recoveries[0].data)["replay_input_len"], 1);

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tags.at("error_scope"), "agent.run_streaming_with_retry.non_retryable");
  EXPECT_EQ(events[0].tags.at("client_route"), "vorlan");
  EXPECT_EQ(events[0].extras.at("window_len"), 1);
  EXPECT_EQ(events[0].extras.at("model_selection_id"), ModelCallPeer::modelSelectionID(a));
}

TEST(ResponsesWebSocketCall, AgentCloseDuringASilentReplyReturnsPromptly) {
  GatewayAgent g;
  testing::WsServer ws;
  ASSERT_TRUE(ws.Start().has_value());
  ModelCallPeer::baseURL(*g.agent) = "http://" + ws.address() + "/v1";
  testing::ResponsesStream s("resp_s");
  s.Created();
  std::vector<WsMessage> frames;
  for (const auto& d : s.Data()) frames.push_back(WsMessage::Text(d.dump()));
  ws.Push(WsScript().Then(frames));
  responses::CreateRequest req = TextRequest();
  req.previous_response_id = "resp_prev";
  ModelAccess& models = ModelCallPeer::models(*g.agent);
  std::optional<base::Result<responses::Response>> res;
  std::thread call([&] {
    res = models.CallOverWebSocket(base::Context::Background(), models.Clients().gateway, nullptr, {}, req);
  });
  ASSERT_TRUE(ws.WaitForMessages(1, seconds(5)));
  std::this_thread::sleep_for(milliseconds(50));
  auto t0 = Clock::now();
  g.agent->Close();
  call.join();
  // The reply never comes: the cap only bounds that hang, far below the
  // 180 s idle limit.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(), 20000);
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->has_value());
  EXPECT_FALSE(models.WebSocketSessionOpen());
  EXPECT_TRUE(ws.WaitForEnded(1, seconds(5)));
}

}  // namespace
}  // namespace vorlan::agent
