// The scripted model layer against the engine's own classifiers and stream
// reader, and against the real model call on the loopback gateway: a reply
// must read the same through both.
#include "agent/testing/scripted_model.h"
#include "agent/model_call_testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/model/provider_errors.h"
#include "agent/model/rate_limit.h"
#include "base/context.h"
#include "http/transport/request_option.h"

namespace vorlan::agent {
namespace {

namespace st = vorlan::agent::testing;

// Each failure the scripted layer offers, as the loop's classifiers judge it.
TEST(ScriptedModelFailures, ClassifiedAsTheRealLayerReportsThem) {
  // The flags sit in the order of the classifier checks below, because the rows fill them by
  // position. A tokenLimit of 0 stands for an error that names no limit.
  struct Case {
    const char* name;
    st::Failure failure;
    bool badToolCall, promptTooLong, replayMismatch, recoverable, rateLimit;
    int64_t tokenLimit;
    int status;
  };
  // Two rows are easy to misread. A 503 counts as a rate limit just as a 429 does, and the 401 is
  // the one row the loop must not try to recover from.
  const std::vector<Case> cases = {
      {"malformed arguments", st::MalformedToolCallArguments(), true, false, false, true, false, 0, 400},
      {"prompt too long, no limit", st::PromptTooLong(), false, true, false, true, false, 0, 400},
      {"prompt too long, limit", st::PromptTooLong(120000), false, true, false, true, false, 120000, 400},
      {"missing tool output", st::MissingToolOutput("call_7"), false, false, true, true, false, 0, 400},
      {"server unavailable", st::ServerUnavailable(), false, false, false, true, true, 0, 503},
      {"rate limited", st::RateLimited(), false, false, false, true, true, 0, 429},
      {"unauthorized", st::Unauthorized(), false, false, false, false, false, 0, 401},
      {"bad request", st::BadRequest("Invalid value for 'model'."), false, false, false, true, false, 0, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The classifiers take the optional as it is, while the API view below needs the error inside
    // it.
    std::optional<base::Error> err = c.failure.ToError();
    EXPECT_EQ(isBadToolCallError(err), c.badToolCall);
    EXPECT_EQ(isPromptTooLongError(err), c.promptTooLong);
    EXPECT_EQ(isStatefulToolReplayMismatchError(err), c.replayMismatch);
    EXPECT_EQ(isRecoverableAgentLoopError(err), c.recoverable);
    EXPECT_EQ(isRateLimitError(err), c.rateLimit);
    EXPECT_EQ(extractTokenLimitFromError(err), c.tokenLimit);
    auto api = responses::AsAPIError(*err);
    // Stops the test before the status is read through a null pointer, which would mean the
    // failure carries no API error.
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->status_code, c.status);
  }
  EXPECT_EQ(missingToolOutputCallID(st::MissingToolOutput("call_7").ToError()).call_id, "call_7");
  // Cancellation is checked apart from the table, since each row there must yield an API error
  // with a status. It has to be unrecoverable, or the loop would carry on after being cancelled.
  std::optional<base::Error> canceled = st::Canceled().ToError();
  EXPECT_TRUE(canceled->Is(base::kCanceled));
  EXPECT_FALSE(isRecoverableAgentLoopError(canceled));
}

// The outcome of one scripted call. The result starts out as a failure, so a call that was not run
// cannot pass for an empty response.
struct Served {
  std::vector<StreamEvent> events;
  base::Result<responses::Response> result = base::Fail("not served");
};

// Runs the reply on the calling thread and collects its events in arrival order. The events
// gathered before a failure are kept beside the error, which the failure and gate tests rely on.
Served ServeScripted(const st::ScriptedReply& reply, const base::Context& ctx = base::Context::Background()) {
  Served s;
  s.result = reply.Serve(ctx, [&](const StreamEvent& ev) { s.events.push_back(ev); });
  return s;
}

std::vector<std::string> EventTypes(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Type);
  return out;
}

// The fields of stream events a turn reads, side by side.
std::vector<std::string> Described(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // The separators keep a text in its own field: "Hel" as a text delta gives
    // "text_delta|Hel||||||" when the other fields are empty, and the same word as a reasoning
    // delta would land one bar further on.
    out.push_back(e.Type + "|" + e.TextDelta + "|" + e.ReasoningDelta + "|" + e.ReasoningText + "|" + e.ToolCallID +
                  "|" + e.ToolCallCallID + "|" + e.ToolName + "|" + e.ArgumentsDelta);
  }
  return out;
}

// One reply with each kind of item. The tests index the output by this order: reasoning 0, message
// 1, read_file 2, apply_patch 3, shell 4. The arguments of call_2 are cut off on purpose, to show
// that broken JSON passes through.
st::ScriptedReply MixedReply() {
  st::ScriptedReply r("resp_mixed");
  r.Reasoning({"Think", "ing"})
      .TextDeltas({"Hel", "lo"}, "commentary")
      .FunctionCall("call_1", "read_file", R"({"path":"a.txt"})")
      .FunctionCall("call_2", "apply_patch", R"({"patch":)")
      .CustomToolCall("call_3", "shell", "ls -la")
      .Usage(120, 30);
  return r;
}

TEST(ScriptedModelReply, StreamsItemsAsTheStreamReaderReportsThem) {
  Served s = ServeScripted(MixedReply());
  ASSERT_TRUE(s.result.has_value()) << s.result.error().Message();
  // Fourteen events for five items: one for the request, four for the reasoning, three for the
  // message and three for each function call. The custom tool call adds none, so it shows up in
  // the response's output alone.
  EXPECT_EQ(EventTypes(s.events),
            (std::vector<std::string>{"api_request_started", "reasoning_start", "reasoning_delta", "reasoning_delta",
                                      "reasoning_complete", "message_start", "text_delta", "text_delta",
                                      "tool_call_start", "tool_call_delta", "tool_call_complete", "tool_call_start",
                                      "tool_call_delta", "tool_call_complete"}));
  // Index 4 is reasoning_complete, which carries both deltas joined, "Think" and "ing". Index 8 is
  // the first tool_call_start, which already names the call and its tool.
  EXPECT_EQ(s.events[4].ReasoningText, "Thinking");
  EXPECT_EQ(s.events[8].ToolCallCallID, "call_1");
  EXPECT_EQ(s.events[8].ToolName, "read_file");

  const responses::Response& resp = *s.result;
  EXPECT_EQ(resp.id, "resp_mixed");
  EXPECT_EQ(resp.status, "completed");
  ASSERT_TRUE(resp.usage.has_value());
  EXPECT_EQ(resp.usage->input_tokens, 120);
  EXPECT_EQ(resp.usage->output_tokens, 30);
  // Guards the indexing below, up to output[4].
  ASSERT_EQ(resp.output.size(), 5u);
  // Just the message counts as output text; the reasoning and the tool arguments stay out of it.
  EXPECT_EQ(resp.OutputText(), "Hello");
  auto msg = responses::AsMessage(resp.output[1]);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->phase, "commentary");
  auto bad = responses::AsFunctionCall(resp.output[3]);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->arguments, R"({"patch":)");  // malformed text kept as sent
  auto custom = responses::AsCustomToolCall(resp.output[4]);
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->input, "ls -la");
}

TEST(ScriptedModelReply, StatusesIdsAndStreamFailures) {
  {
    // A cancelled status is still a served response, not an error, so a caller has to look at the
    // status to notice it.
    Served s = ServeScripted(st::ScriptedReply("resp_c").Text("partial").Status("cancelled"));
    ASSERT_TRUE(s.result.has_value());
    EXPECT_EQ(s.result->status, "cancelled");
  }
  {
    Served s = ServeScripted(st::ScriptedReply("resp_b").Text("x").ResponseID(""));
    // A blank final id replaces the created event's.
    ASSERT_TRUE(s.result.has_value());
    EXPECT_EQ(s.result->id, "");
  }
  {
    // The failure comes after the text has streamed, so the events end with "error" and the result
    // is the failure. The 503 then reads as a rate limit, as in the table above.
    Served s = ServeScripted(st::ScriptedReply("resp_f").Text("half").FailAfterEvents(st::ServerUnavailable()));
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(EventTypes(s.events).back(), "error");
    EXPECT_TRUE(isRateLimitError(s.result.error()));
  }
  {
    // A reply that fails from the start differs from one that breaks off: it reports the request
    // and no "error" event. The limit of 9000 must survive into the returned error.
    Served s = ServeScripted(st::ScriptedReply::Failing(st::PromptTooLong(9000)));
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(EventTypes(s.events), (std::vector<std::string>{"api_request_started"}));
    EXPECT_EQ(extractTokenLimitFromError(s.result.error()), 9000);
  }
}

TEST(ScriptedModelGate, HoldsTheCallUntilOpenedOrTheContextEnds) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled while held" : "opened");
    st::ScriptGate gate;
    st::ScriptedReply reply("resp_g");
    // The gate stands between the two items, so the text is out before the call blocks and the
    // function call comes after it is released.
    reply.Text("before").Gate(gate).FunctionCall("call_1", "read_file", "{}");
    auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
    Served s;
    // The thread gets its own copy of the context, while the reply and s are shared by reference
    // and must outlive it.
    std::thread call([&, c = ctx] { s = ServeScripted(reply, c); });
    // Waiting here fixes the order: the text has streamed before the gate opens or the context
    // ends. Without it a cancellation could come first, and the last event would not be
    // text_delta.
    ASSERT_TRUE(gate.WaitUntilReached());
    if (cancel) {
      cancelFn();
    } else {
      gate.Open();
    }
    // The thread writes s without a lock, so s may be read only after the join.
    call.join();
    if (cancel) {
      ASSERT_FALSE(s.result.has_value());
      EXPECT_TRUE(s.result.error().Is(base::kCanceled));
      // What streamed before the gate was delivered; nothing after it.
      EXPECT_EQ(EventTypes(s.events).back(), "text_delta");
    } else {
      ASSERT_TRUE(s.result.has_value()) << s.result.error().Message();
      // Both items arrive once the gate opens, the text from before it and the function call from
      // after it.
      EXPECT_EQ(s.result->output.size(), 2u);
    }
    // Ends the context in the opened case; after a cancellation it merely repeats the earlier
    // call.
    cancelFn();
  }
}

TEST(ScriptedModelGate, FailingReplyWaitsAtItsGateToo) {
  st::ScriptGate gate;
  st::ScriptedReply reply = st::ScriptedReply::Failing(st::Canceled());
  reply.Gate(gate);
  auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
  Served s;
  std::thread call([&, c = ctx] { s = ServeScripted(reply, c); });
  // Shows that a reply with no events still stops at its gate. Nothing opens this gate, so the
  // cancellation below is what lets the call return.
  ASSERT_TRUE(gate.WaitUntilReached());
  cancelFn();
  call.join();
  ASSERT_FALSE(s.result.has_value());
  EXPECT_TRUE(s.result.error().SameAs(base::kCanceled));
}

TEST(ScriptedModelCalls, RecordsRequestsWithTheirOptionsApplied) {
  st::ScriptedModel model;
  // Replies are served in the order they were added, one to a call.
  model.Then(st::ScriptedReply("resp_1").Text("one")).Then(st::ScriptedReply("resp_2").Text("two"));
  TurnLoop::ModelCallFunc call = model.AsModelCall();

  responses::CreateRequest req = TextRequest("gpt-5");
  req.tools = {R"({"type":"function","name":"read_file","parameters":{}})"};
  req.previous_response_id = "resp_0";
  req.store.Set(true);
  // These options are not fields of the request, so finding them in the recorded body and headers
  // proves that they were applied before the call was recorded.
  http::transport::RequestOptions opts = {
      http::transport::WithJSONSet("tool_choice", "auto"),
      http::transport::WithJSONSet("context_management", base::Json::array({{{"type", "compaction"}}})),
      http::transport::WithHeader("Vorlan-Tags", "feature:agent_run")};
  auto first = call(base::Context::Background(), "gpt-5", opts, nullptr, req);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, "resp_1");
  // A second call without options shows that nothing from the first one carries over; the checks
  // on calls[1] depend on it.
  auto second = call(base::Context::Background(), "gpt-5-mini", {}, nullptr, TextRequest("gpt-5-mini"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, "resp_2");

  auto calls = model.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Call numbers start at 1, while the vector index starts at 0.
  EXPECT_EQ(calls[0].number, 1);
  EXPECT_EQ(calls[0].model, "gpt-5");
  EXPECT_EQ(calls[0].ToolNames(), std::vector<std::string>{"read_file"});
  EXPECT_EQ(calls[0].body["tool_choice"], "auto");
  EXPECT_EQ(calls[0].body["context_management"][0]["type"], "compaction");
  EXPECT_EQ(calls[0].body["previous_response_id"], "resp_0");
  EXPECT_EQ(calls[0].body["store"], true);
  EXPECT_EQ(calls[0].headers.Get("Vorlan-Tags"), "feature:agent_run");
  EXPECT_EQ(calls[0].Input().at(0)["role"], "user");
  // The last part depends on the request: without a previous response id the summary ends after
  // the tool count, as the next test expects.
  EXPECT_EQ(calls[0].Summary(), "call 1 (model gpt-5, 1 input items, 1 tools, previous_response_id resp_0)");
  EXPECT_FALSE(calls[1].body.contains("tool_choice"));
  EXPECT_FALSE(calls[1].body.contains("previous_response_id"));
  // A script with replies left over fails its test when the model is destroyed, so this also means
  // a quiet end.
  EXPECT_EQ(model.Remaining(), 0u);
}

TEST(ScriptedModelCalls, FailsTheTestWhenTheScriptRunsOutOrIsLeftOver) {
  // The macro wants exactly one nonfatal failure containing the text. If the call returned a
  // value, the inner check would add a second failure and break the match.
  EXPECT_NONFATAL_FAILURE(
      {
        st::ScriptedModel model;
        auto res = model.AsModelCall()(base::Context::Background(), "gpt-5", {}, nullptr, TextRequest());
        EXPECT_FALSE(res.has_value());
      },
      "no reply left for call 1 (model gpt-5, 1 input items, 0 tools)");
  // The model lives inside the block because the leftover reply is reported when it is destroyed,
  // and that has to happen while the macro is listening.
  EXPECT_NONFATAL_FAILURE(
      {
        st::ScriptedModel model;
        model.Then(st::ScriptedReply("resp_left").Text("unused"));
      },
      "1 replies left unused after 0 calls; next: reply resp_left");
  st::ScriptedModel discarded;
  discarded.Then(st::ScriptedReply("resp_x"));
  // Without this, the unused reply would be reported at the end of the scope and fail this test.
  discarded.DiscardRemaining();
}

// The same reply through the real model call on the loopback gateway gives
// the same events and the same response as the scripted call.
TEST(ScriptedModelWire, SameReplyReadsTheSameThroughTheRealModelCall) {
  GatewayAgent gw;
  ASSERT_NE(gw.agent, nullptr);
  const std::vector<st::ScriptedReply> replies = {
      MixedReply(),
      st::ScriptedReply("resp_plain").Text("Done.", "final_answer").Usage(10, 2),
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.Describe());
    Served scripted = ServeScripted(reply);
    ASSERT_TRUE(scripted.result.has_value());

    // Pushed right before the call that consumes it, because one gateway serves the whole loop and
    // its replies must stay paired with the calls.
    reply.PushTo(gw.fake);
    std::vector<StreamEvent> wire;
    auto res = ModelCallPeer::retry(
        *gw.agent, base::Context::Background(), "gpt-5", [&](const StreamEvent& ev) { wire.push_back(ev); },
        TextRequest());
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(Described(wire), Described(scripted.events));
    EXPECT_EQ(res->id, scripted.result->id);
    EXPECT_EQ(res->status, scripted.result->status);
    // Compares the items themselves, which covers the custom tool call that the event lists do not
    // show.
    EXPECT_EQ(res->OutputJSON(), scripted.result->OutputJSON());
    EXPECT_EQ(res->OutputText(), scripted.result->OutputText());
  }

  // An HTTP failure: the real call formats it but the classifiers agree.
  st::ScriptedReply bad = st::ScriptedReply::Failing(st::MalformedToolCallArguments());
  Served scripted = ServeScripted(bad);
  bad.PushTo(gw.fake);
  // No event callback is passed, since this part compares the errors alone.
  auto res = ModelCallPeer::retry(*gw.agent, base::Context::Background(), "gpt-5", nullptr, TextRequest());
  ASSERT_FALSE(res.has_value());
  ASSERT_FALSE(scripted.result.has_value());
  EXPECT_TRUE(isBadToolCallError(res.error()));
  EXPECT_TRUE(isBadToolCallError(scripted.result.error()));
}

}  // namespace
}  // namespace vorlan::agent
