// Whole runs of RunStreaming through the real model layer: the scripted
// replies of the loop's unit suite served as SSE bodies (or HTTP errors) by
// the loopback gateway, which checks every request's tool pairing.
#include "agent/model_choice_testing.h"
#include "agent/model_call_testing.h"
#include "agent/testing/scripted_model.h"
#include "agent/tool_exec_testing.h"
#include "agent/session_controls_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "context/context.h"

namespace vorlan::agent {

namespace {

namespace st = vorlan::agent::testing;

// No title task and no observers; attempts follow each other at once, so no
// test waits for a backoff.
void prepare(Agent& a) {
  // The empty title task replaces whatever a new conversation would run for its title, so the
  // request counts checked below cover just the run's own model calls.
  a.Titles().SetTask([](const base::Context&, const std::string&) {});
  a.Watchers().SetRegistry(nullptr);
  a.Models().Settings().rateLimit.InitialDelay = base::Duration::zero();
  a.Models().Settings().rateLimit.MaxDelay = base::Duration::zero();
  a.Models().Settings().rateLimit.JitterMin = 0;
  a.Models().Settings().rateLimit.JitterMax = 0;
}

// A signed-in agent on the gateway with one instant fake tool.
struct WireLoop {
  // The callback turns a complaint of the gateway into a failure of the running test. The gateway
  // has to be started before the agent is built, because its base_url() goes into the agent's
  // options.
  WireLoop() : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-loop"})");
    tool = Fake({"read_file"});
    agent = New(home.Workspace(), home.Load(),
                {WithBaseURL(fake.base_url()), WithSkipMCP(true), WithToolset(std::vector<ToolPtr>{tool}),
                 WithAppContext(context::NewContext())});
    prepare(*agent);
    // Stateless is the starting mode; a test that wants the other one calls SC::stateful again
    // before its first run.
    SC::stateful(*agent, false);
    // The recorder is made once the agent is prepared and before a run starts, so the first event
    // of a run is already recorded and whole sequences can be compared.
    events = std::make_unique<Responder>(agent, nullptr);
  }
  ~WireLoop() {
    // The recorder goes first, while the agent is still open; Close() comes after it.
    events.reset();
    agent->Close();
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : events->Events()) out.push_back(e.Type);
    return out;
  }

  // Members are destroyed in reverse order, so the loop lets go of its agent before the gateway
  // the agent points at and the home it was loaded from.
  FakeHome home;
  st::ResponsesFake fake;
  std::shared_ptr<FakeTool> tool;
  AgentPtr agent;
  std::unique_ptr<Responder> events;
};

// Joins the parts in order. An empty part adds nothing, which lets an event that depends on the
// mode stand in the middle of an expected sequence.
std::vector<std::string> ConcatEvents(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One call answered with text. turn_usage is left out here because it shows up just for replies
// scripted with Usage(); each test adds it where it belongs.
const std::vector<std::string> kLoopbackTextCallEvents = {"api_request_started", "message_start", "text_delta"};
const std::vector<std::string> kLoopbackToolCallEvents = {"api_request_started", "tool_call_start", "tool_call_delta",
                                                  "tool_call_complete"};

std::vector<std::string> LoopbackWhenStateful(bool stateful, std::vector<std::string> events) {
  return stateful ? events : std::vector<std::string>{};
}

// Both modes give the same answer and nearly the same events: the stateful run adds
// sync_api_session after the call, and its request asks the server to store the response.
TEST(RunStreamingLoopback, NewConversationAnsweredWithoutTools) {
  for (bool stateful : {false, true}) {
    SCOPED_TRACE(stateful ? "stateful" : "stateless");
    WireLoop loop;
    SC::stateful(*loop.agent, stateful);
    st::ScriptedReply("resp_1").Text("Hi there.").Usage(40, 5).PushTo(loop.fake);

    auto [text, err] = loop.agent->RunStreaming(base::Context::Background(), "vexil", "hello", {});
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(text, "Hi there.");
    // The first windowSave comes before api_request_started, so the prompt is saved before the
    // model is asked. The second one, after the answer, comes just before complete.
    EXPECT_EQ(loop.Types(), ConcatEvents({{"context_token_totals", "windowSave"},
                                    kLoopbackTextCallEvents,
                                    {"turn_usage", "context_token_totals"},
                                    LoopbackWhenStateful(stateful, {"sync_api_session"}),
                                    {"context_window_updated", "context_token_totals", "windowSave", "complete"}}));
    auto bodies = loop.fake.Bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["stream"], true);
    EXPECT_EQ(bodies[0]["tool_choice"], "auto");
    EXPECT_EQ(bodies[0]["store"], stateful);
  }
}

// Two requests make one run: the first reply asks for the tool, the tool's result goes into the
// window, and the second request gets the final text. The gateway checks that the second request
// pairs call_1 with its output.
TEST(RunStreamingLoopback, ToolCallTurnThenFinalAnswer) {
  for (bool stateful : {false, true}) {
    SCOPED_TRACE(stateful ? "stateful" : "stateless");
    WireLoop loop;
    SC::stateful(*loop.agent, stateful);
    st::ScriptedReply("resp_1")
        .FunctionCall("call_1", "read_file", R"({"path":"a.txt"})")
        .Usage(50, 8)
        .PushTo(loop.fake);
    st::ScriptedReply("resp_2").Text("Read it.").Usage(70, 4).PushTo(loop.fake);

    auto [text, err] = loop.agent->RunStreaming(base::Context::Background(), "vexil", "read a.txt", {});
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(text, "Read it.");
    // The call is saved before tool_execution_start and the window is saved again after
    // turn_complete, so the tool turn has a save on both sides of the tool's work. complete
    // appears once, at the end of the run and not of the turn.
    EXPECT_EQ(loop.Types(), ConcatEvents({{"context_token_totals", "windowSave"},
                                    kLoopbackToolCallEvents,
                                    {"turn_usage", "context_token_totals"},
                                    LoopbackWhenStateful(stateful, {"sync_api_session"}),
                                    {"windowSave", "tool_execution_start", "tool_result"},
                                    {"context_token_totals", "context_window_updated", "turn_complete", "windowSave"},
                                    kLoopbackTextCallEvents,
                                    {"turn_usage", "context_token_totals"},
                                    LoopbackWhenStateful(stateful, {"sync_api_session"}),
                                    {"context_window_updated", "context_token_totals", "windowSave", "complete"}}));
    auto bodies = loop.fake.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The stateful run points back at the earlier response; the stateless one has no such field
    // and depends on the input it sends.
    EXPECT_EQ(bodies[1].contains("previous_response_id"), stateful);
  }
}

TEST(RunStreamingLoopback, MalformedArgumentsAreRetriedOnTheNextTurn) {
  WireLoop loop;
  st::ScriptedReply::Failing(st::MalformedToolCallArguments()).PushTo(loop.fake);
  st::ScriptedReply("resp_2").Text("Fine now.").PushTo(loop.fake);

  auto [text, err] = loop.agent->RunStreaming(base::Context::Background(), "vexil", "hello", {});
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "Fine now.");
  // This recovery is reported through the rate-limit event. Attempts count from 1, and the limit
  // is 5 although the test sets no retry limit of its own.
  auto retrying = loop.events->Events("rate_limit_retrying");
  ASSERT_EQ(retrying.size(), 1u);
  EXPECT_EQ(retrying[0].RateLimitAttempt, 1);
  EXPECT_EQ(retrying[0].RateLimitMaxRetries, 5);
  EXPECT_EQ(retrying[0].RateLimitError, "Model produced malformed tool call arguments (attempt 1/5), retrying...");
  // The failed turn added nothing: the retry sends the same input.
  auto bodies = loop.fake.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["input"], bodies[1]["input"]);
}

TEST(RunStreamingLoopback, RateLimitThenSuccessWithinOneTurn) {
  WireLoop loop;
  st::ScriptedReply::Failing(st::RateLimited()).PushTo(loop.fake);
  st::ScriptedReply("resp_1").Text("After the wait.").PushTo(loop.fake);

  auto [text, err] = loop.agent->RunStreaming(base::Context::Background(), "vexil", "hello", {});
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "After the wait.");
  // Each attempt publishes its own api_request_started, so the event stands on both sides of
  // rate_limit_retrying. rate_limit_resolved follows the text of the attempt that worked, and
  // turn_usage is missing because the reply has no Usage().
  EXPECT_EQ(loop.Types(), ConcatEvents({{"context_token_totals", "windowSave", "api_request_started",
                                         "rate_limit_retrying"},
                                  kLoopbackTextCallEvents,
                                  {"rate_limit_resolved", "context_token_totals", "context_window_updated",
                                   "context_token_totals", "windowSave", "complete"}}));
  EXPECT_EQ(loop.fake.Bodies().size(), 2u);
}

TEST(RunStreamingLoopback, FatalErrorEndsTheRunAndTakesBackAContinuedMessage) {
  WireLoop loop;
  st::ScriptedReply("resp_1").Text("First answer.").PushTo(loop.fake);
  auto first = loop.agent->RunStreaming(base::Context::Background(), "vexil", "hello", {});
  ASSERT_FALSE(first.second);
  // The prompt and its answer. This is the size the window must return to after the second run
  // fails.
  ASSERT_EQ(SC::window(*loop.agent).size(), 2u);

  st::ScriptedReply::Failing(st::Unauthorized()).PushTo(loop.fake);
  auto [text, err] = loop.agent->RunStreaming(base::Context::Background(), "vexil", "and again", {});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(text, "");
  // The turn number counts within one run: this is the conversation's second prompt, yet the error
  // says turn 1.
  EXPECT_EQ(err->Message().rfind("turn 1: POST ", 0), 0u) << err->Message();
  // The text prefix is added around the API error without hiding it, so callers can still read the
  // status code.
  auto api = responses::AsAPIError(*err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 401);
  // Nothing followed the continued conversation's message: it is taken back.
  EXPECT_EQ(SC::window(*loop.agent).size(), 2u);
  // The run ends on the save of the shortened window; a failed run does not publish complete.
  EXPECT_EQ(loop.Types().back(), "windowSave");
}

TEST(RunStreamingLoopback, RateLimitAfterAFullReplaySendsTheReplayAgainAndTheTurnCompletes) {
  WireLoop loop;
  SC::stateful(*loop.agent, true);
  st::ScriptedReply("resp_1").FunctionCall("call_1", "read_file", R"({"path":"a.txt"})").PushTo(loop.fake);
  st::ScriptedReply("resp_2").Text("Read it.").PushTo(loop.fake);
  auto first = loop.agent->RunStreaming(base::Context::Background(), "vexil", "read a.txt", {});
  ASSERT_FALSE(first.second) << first.second->Message();
  ASSERT_EQ(SC::previousResponseID(*loop.agent), "resp_2");

  // The server no longer pairs the stored history: the continued request
  // and the rewind to resp_1 are refused, the full replay is rate limited,
  // and the next attempt answers.
  st::ScriptedReply::Failing(st::MissingToolOutput("call_1")).PushTo(loop.fake);
  st::ScriptedReply::Failing(st::MissingToolOutput("call_1")).PushTo(loop.fake);
  st::ScriptedReply::Failing(st::RateLimited()).PushTo(loop.fake);
  st::ScriptedReply("resp_3").Text("Still here.").PushTo(loop.fake);
  auto [text, err] = loop.agent->RunStreaming(base::Context::Background(), "vexil", "and again", {});
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "Still here.");

  auto bodies = loop.fake.Bodies();
  // Bodies 0 and 1 belong to the first run. Bodies 2 to 5 are the second run's four scripted
  // replies: the continued request, the rewind, the full replay, and the attempt after the rate
  // limit.
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(bodies[2]["previous_response_id"], "resp_2");
  EXPECT_EQ(bodies[3]["previous_response_id"], "resp_1") << "the rewind";
  EXPECT_FALSE(bodies[4].contains("previous_response_id")) << "the full replay";
  EXPECT_FALSE(bodies[5].contains("previous_response_id")) << "the attempt after the rate limit";
  // The retry must repeat the replay's input. Going back to a response id here would bring back
  // the history the server has just refused.
  EXPECT_EQ(bodies[5]["input"], bodies[4]["input"]);
  auto types = loop.Types();
  // The whole repair is done by resending; the window is not compacted along the way.
  EXPECT_EQ(std::count(types.begin(), types.end(), "compaction_started"), 0);
  EXPECT_EQ(types.back(), "complete");
}

// MaxRetries counts all requests of the turn, not those after the first: with 3, the gateway sees
// three bodies. The wording differs by cause, "attempts" for the 5xx cases and "retries" for 429.
TEST(RunStreamingLoopback, ExhaustedRetriesNameWhatFailedLast) {
  st::Failure serverError{500, {{"error", {{"message", "The server had a bad day."}, {"type", "api_error"}}}}};
  struct Case {
    const char* name;
    st::Failure failure;
    const char* prefix;
    const char* names;
  } cases[] = {
      {"500", serverError, "turn 1: model call failed after 3 attempts: ", "500"},
      {"503", st::ServerUnavailable(), "turn 1: model call failed after 3 attempts: ", "503"},
      {"429", st::RateLimited(), "turn 1: rate limit exceeded after 3 retries: ", "429"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireLoop loop;
    loop.agent->Models().Settings().rateLimit.MaxRetries = 3;
    for (int i = 0; i < 3; ++i) st::ScriptedReply::Failing(c.failure).PushTo(loop.fake);
    auto [text, err] = loop.agent->RunStreaming(base::Context::Background(), "vexil", "hello", {});
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->Message(), ::testing::StartsWith(c.prefix));
    EXPECT_THAT(err->Message(), ::testing::HasSubstr(c.names));
    auto api = responses::AsAPIError(*err);
    ASSERT_NE(api, nullptr) << "the last failure stays reachable";
    // The names column serves twice, as text to find in the message and as the expected status:
    // 503 becomes "503" and is compared with it.
    EXPECT_EQ(std::to_string(api->status_code), c.names);
    EXPECT_EQ(loop.fake.Bodies().size(), 3u);
  }
}

}  // namespace
}  // namespace vorlan::agent
