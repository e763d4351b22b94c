/*
 * Plays scripted provider replies through a fake server and a client stream into processStream,
 * then checks which events come out and whether a response or an error is returned. A test builds
 * a ResponsesStream, pushes it to the fixture's fake and calls Read, which flattens the emitted
 * events to strings so that their order and content are compared together. The table tests do this
 * once per case on the same fake, pushing a script and reading it before the next push. The last
 * test calls the text helpers directly and needs no server.
 */
#include "agent/model/process_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/model/provider_errors.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vorlan::testing::Json;
using vorlan::testing::ResponsesFake;
using vorlan::testing::ResponsesStream;

namespace t = http::transport;

// One emitted event as "type|field" for whole-sequence comparisons.
std::string Describe(const StreamEvent& e) {
  // A type without a branch below stays a bare name, such as "message_start". Fields are joined
  // even when empty, so a completed call named f without ids reads "tool_call_complete|||f", and a
  // missing id shows up in the comparison.
  std::string s = e.Type;
  auto add = [&](const std::string& v) { s += "|" + v; };
  if (e.Type == kStreamEventTextDelta) add(e.TextDelta);
  if (e.Type == kStreamEventReasoningDelta) add(e.ReasoningDelta);
  if (e.Type == kStreamEventReasoningComplete) add(e.ReasoningText);
  if (e.Type == kStreamEventToolCallStart || e.Type == kStreamEventToolCallComplete) {
    add(e.ToolCallID);
    add(e.ToolCallCallID);
    add(e.ToolName);
  }
  if (e.Type == kStreamEventToolCallDelta) {
    add(e.ToolCallID);
    add(e.ArgumentsDelta);
  }
  if (e.Type == kStreamEventToolResult) {
    add(e.ToolCallID);
    add(e.ToolResult);
  }
  // An error event that carries no error object still gives "error|" instead of dereferencing an
  // empty value.
  if (e.Type == kStreamEventError) add(e.Error ? e.Error->Message() : "");
  return s;
}

class ProcessStreamTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test asks for the base URL of
  // a server that did not start.
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  struct Run {
    std::vector<std::string> events;
    StreamResult result;
    // Seconds from the default TimePoint to the last recorded activity; stays 0 when the stream
    // could not be opened.
    int64_t clock = 0;
  };
  // Performs one whole model call against the fake. A failure to open the stream goes into the
  // same result.error that processStream would fill, so tests have one place to look; the events
  // are then empty.
  Run Read(bool with_callback = true) {
    responses::Client client({t::WithBaseURL(fake_.base_url())});
    responses::CreateRequest req;
    req.model = "gpt-test";
    Run run;
    auto stream = client.NewStreaming(base::Context::Background(), req);
    if (!stream) {
      run.result.error = stream.error();
      return run;
    }
    // The source borrows the stream; the local that owns it lives until Read returns, after
    // processStream is done with it.
    ClientEventSource source(stream->get());
    // Touched at the fake clock's start, then by every event a moment later.
    auto clock = std::make_shared<base::FakeClock>();
    // The record must be built before the clock advances. Its own first touch then carries the
    // start time, and a final reading of 7 proves that an event touched it during the read.
    StreamActivity activity(clock);
    clock->Advance(std::chrono::seconds(7));
    StreamCallback cb = [&](const StreamEvent& e) { run.events.push_back(Describe(e)); };
    // Passing an empty StreamCallback, not a lambda that does nothing, is what exercises the path
    // where there is nothing to call.
    run.result = processStream(source, with_callback ? cb : StreamCallback(), &activity);
    run.clock = std::chrono::duration_cast<std::chrono::seconds>(activity.Last() - base::TimePoint{}).count();
    return run;
  }

  // Complaints the fake makes through this handler become non-fatal failures of the running test,
  // so the test still goes on to its own checks.
  ResponsesFake fake_{[](const std::string& v) { ADD_FAILURE() << v; }};
};

TEST_F(ProcessStreamTest, TextReplyReturnsTheCompletedResponse) {
  ResponsesStream s("resp_1");
  s.Created().InProgress().Message(0, "msg_1", {"Hel", "lo"}).Completed();
  fake_.Push(s);
  auto run = Read();
  EXPECT_THAT(run.events, ElementsAre("message_start", "text_delta|Hel", "text_delta|lo"));
  // The message after the macro is evaluated only when the check fails, that is when an error
  // exists, so dereferencing the optional there is fine.
  ASSERT_FALSE(run.result.error) << run.result.error->Message();
  ASSERT_TRUE(run.result.response);
  // The two deltas "Hel" and "lo" have to come back as one text in the response, not just as
  // events.
  EXPECT_EQ(run.result.response->OutputText(), "Hello");
  EXPECT_EQ(run.result.response->usage->output_tokens, 5);
  EXPECT_EQ(run.clock, 7);
}

// The streamed items are the turn's output whatever the completed response
// lists: a response without an output list takes them, and one that lists
// fewer keeps the rest.
TEST_F(ProcessStreamTest, StreamedItemsAreTheOutputWhateverTheCompletedListSays) {
  struct Case {
    const char* name;
    std::function<void(ResponsesStream&)> script;
    std::vector<std::string> want;  // type:id of each output item
  } cases[] = {
      {"no output list",
       [](auto& s) {
         // Both items are streamed whole before the terminal event, so they are available although
         // the false argument below leaves the output list out of it.
         s.Message(0, "msg_1", {"reading"}).FunctionCall(1, "fc_1", "call_1", "read_file", {"{}"});
         s.Completed(vorlan::testing::UsageObject(10, 0, 5, 0), false);
       },
       {"message:msg_1", "function_call:fc_1"}},
      {"a list lacking a streamed call",
       [](auto& s) {
         s.Message(0, "msg_1", {"reading"}).FunctionCall(1, "fc_1", "call_1", "read_file", {"{}"});
         // The list holds just the first streamed item, the message. The expected fc_1 can
         // therefore come from nowhere but the items streamed earlier.
         Json listed = Json::array({s.output()[0]});
         s.Event("response.completed",
                 {{"response", {{"id", "resp_1"}, {"object", "response"}, {"status", "completed"}, {"output", listed}}}});
       },
       {"message:msg_1", "function_call:fc_1"}},
      {"a whole list",
       [](auto& s) { s.Message(0, "msg_1", {"hi"}).FunctionCall(1, "fc_1", "call_1", "grep", {"{}"}).Completed(); },
       {"message:msg_1", "function_call:fc_1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsesStream s("resp_1");
    s.Created();
    c.script(s);
    fake_.Push(s);
    auto run = Read();
    ASSERT_FALSE(run.result.error) << run.result.error->Message();
    ASSERT_TRUE(run.result.response);
    std::vector<std::string> got;
    // Type and id are collected in output order, so a duplicated, lost or swapped item fails the
    // comparison as well.
    for (const auto& item : run.result.response->output) got.push_back(item.type + ":" + item.id);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ProcessStreamTest, EventTable) {
  struct Case {
    const char* name;
    std::function<void(ResponsesStream&)> script;
    std::vector<std::string> want;
  } cases[] = {
      {"summary deltas then an empty done",
       [](auto& s) {
         // The closing event has an empty text, so the expected "AB" must be put together from the
         // deltas "A" and "B".
         s.SummaryDelta("rs", 0, "A").SummaryDelta("rs", 0, "B").SummaryDone("rs", 0, "").Completed();
       },
       {"reasoning_start", "reasoning_delta|A", "reasoning_delta|B", "reasoning_complete|AB"}},
      {"two reasoning items in a row, text between deltas keeps reasoning open",
       [](auto& s) {
         // The text delta for m does not close r1, whose "x" and "y" end up in one "xy". What
         // closes it is the arrival of r2. That item has no deltas, so its text comes from the
         // finished item, with " s2 " trimmed to "s2".
         s.Added(0, vorlan::testing::ReasoningItem("r1", {}))
             .SummaryDelta("r1", 0, "x")
             .TextDelta("m", 1, "t")
             .SummaryDelta("r1", 0, "y")
             .Added(1, vorlan::testing::ReasoningItem("r2", {}))
             .Done(1, vorlan::testing::ReasoningItem("r2", {" s2 "}))
             .Completed();
       },
       {"reasoning_start", "reasoning_delta|x", "text_delta|t", "reasoning_delta|y", "reasoning_complete|xy",
        "reasoning_start", "reasoning_complete|s2"}},
      {"function call with padded call id",
       [](auto& s) {
         // Padding is stripped from the call id and the tool name, so the start and complete
         // events carry the same "call_1" and can be matched by a consumer.
         s.Added(0, vorlan::testing::FunctionCallItem("fc_1", " call_1 ", " read ", "", "in_progress"))
             .ArgumentsDelta("fc_1", 0, "{}")
             .Done(0, vorlan::testing::FunctionCallItem("fc_1", " call_1 ", "read", "{}"))
             .Completed();
       },
       {"tool_call_start|fc_1|call_1|read", "tool_call_delta|fc_1|{}", "tool_call_complete|fc_1|call_1|read"}},
      {"function call without ids",
       [](auto& s) {
         // With neither an item id nor a call id there is nothing to tie a start to, so no start
         // event is expected; the finished call is still reported, with both ids empty.
         s.Added(0, vorlan::testing::FunctionCallItem("", "", "f", "", "in_progress"))
             .Done(0, vorlan::testing::FunctionCallItem("", "", "f", "{}"))
             .Completed();
       },
       {"tool_call_complete|||f"}},
      {"reasoning closed by a message and by completion",
       [](auto& s) { s.SummaryDelta("r", 0, "a").Message(1, "m", {"b"}).SummaryDelta("r", 0, "c").Completed(); },
       {"reasoning_start", "reasoning_delta|a", "reasoning_complete|a", "message_start", "text_delta|b",
        "reasoning_start", "reasoning_delta|c", "reasoning_complete|c"}},
      {"compaction item",
       [](auto& s) { s.Added(0, vorlan::testing::CompactionItem("cp", "E")).Completed(); },
       {"compaction_started"}},
  };
  for (const auto& c : cases) {
    ResponsesStream s("resp_1");
    s.Created();
    c.script(s);
    fake_.Push(s);
    // Some scripts are irregular on purpose, such as the call without ids. Pairing violations are
    // allowed here so that the event sequence alone decides the case.
    fake_.AllowPairingViolations();
    auto run = Read();
    EXPECT_EQ(run.events, c.want) << c.name;
    EXPECT_FALSE(run.result.error) << c.name << ": " << run.result.error->Message();
    EXPECT_TRUE(run.result.response) << c.name;
  }
}

// The search and its output are separate items linked by call id "c1". The output to_1 is reported
// under ts_1, the id of the search that was already announced, so the result lands on the entry
// shown for it.
TEST_F(ProcessStreamTest, ToolSearchCallsAndOutputs) {
  ResponsesStream s("resp_1");
  s.Created()
      .Added(0, vorlan::testing::ToolSearchCallItem("ts_1", "c1", {{"query", "files"}}))
      .Done(0, vorlan::testing::ToolSearchCallItem("ts_1", "c1", {{"query", "files"}}))
      .Done(1, vorlan::testing::ToolSearchOutputItem("to_1", "c1", Json::array({{{"name", "read"}}})))
      .Done(2, vorlan::testing::ToolSearchOutputItem("to_2", "zz", Json::array()))
      .Completed();
  fake_.Push(s);
  auto run = Read();
  // Fatal, because the lines below index the vector up to 5.
  ASSERT_EQ(run.events.size(), 6u);
  // The call id field stays empty for a tool search although the item carries "c1"; its events are
  // identified by item id.
  EXPECT_EQ(run.events[0], "tool_call_start|ts_1||tool_search");
  EXPECT_EQ(run.events[1], R"(tool_call_delta|ts_1|{"query":"files"})");
  EXPECT_EQ(run.events[2], "tool_call_complete|ts_1||tool_search");
  EXPECT_EQ(run.events[3], "tool_result|ts_1|Loaded 1 tool: read");
  // An output that pairs with no search first starts one of its own.
  EXPECT_EQ(run.events[4], "tool_call_start|to_2||tool_search");
  // An empty tool list still yields a result, with the plural and no colon. The expected sequence
  // for to_2 is a start and then this result, without a complete event between them.
  EXPECT_EQ(run.events[5], "tool_result|to_2|Loaded 0 tools");
}

// Message texts are trimmed, and an empty one falls back to the error code or to a fixed text. A
// failed response that lacks a status gets "response failed" even though the script gave it the
// message "x".
TEST_F(ProcessStreamTest, ProviderErrorsEndTheCall) {
  struct Case {
    const char* name;
    std::function<void(ResponsesStream&)> script;
    std::string message;
    // Whether the JSON behind the error is empty. Plain error events leave it empty; a failed
    // response supplies it unless its status is missing.
    bool raw_empty;
  } cases[] = {
      {"error event with empty message", [](auto& s) { s.SummaryDelta("r", 0, "a").Error(""); },
       "response stream error", true},
      {"error event", [](auto& s) { s.Error(" overloaded ", "server_error"); }, "overloaded", true},
      {"failed with a message", [](auto& s) { s.Failed("quota gone", "insufficient_quota"); }, "quota gone", false},
      {"failed with a code only", [](auto& s) { s.Failed("", "server_error"); }, "server_error", false},
      {"failed without status", [](auto& s) { s.Failed("x", "y", false); }, "response failed", true},
  };
  for (const auto& c : cases) {
    ResponsesStream s("resp_1");
    s.Created();
    c.script(s);
    // A completed event follows each failure, so a reader that carried on past the error would
    // return a response and fail the check below.
    s.Completed();
    fake_.Push(s);
    auto run = Read();
    EXPECT_FALSE(run.result.response) << c.name;
    ASSERT_TRUE(run.result.error) << c.name;
    EXPECT_EQ(run.result.error->Message(), c.message) << c.name;
    auto raw = errorRaw(*run.result.error);
    // Tells an error that carries a stream record with empty JSON from one that carries no record
    // at all; raw_empty has a meaning just for the first.
    ASSERT_TRUE(raw) << c.name;
    EXPECT_EQ(raw->empty(), c.raw_empty) << c.name;
    ASSERT_FALSE(run.events.empty()) << c.name;
    // The window has to see the failure last, with the same text the caller gets back in the
    // result.
    EXPECT_EQ(run.events.back(), "error|" + c.message) << c.name;
  }
}

// The open reasoning block is completed with the text received so far, "half", before the error is
// emitted, so a consumer is not left with a block that never ends.
TEST_F(ProcessStreamTest, ErrorWhileReasoningClosesItFirst) {
  ResponsesStream s("resp_1");
  s.Created().SummaryDelta("r", 0, "half").Error("boom");
  fake_.Push(s);
  auto run = Read();
  EXPECT_THAT(run.events, ElementsAre("reasoning_start", "reasoning_delta|half", "reasoning_complete|half",
                                      "error|boom"));
}

// The cases vary two things: how the stream ends and whether a terminal event or a response id
// came first. Once a terminal event has been read, a reset, a cut or undecodable data leaves the
// response standing.
TEST_F(ProcessStreamTest, EndOfStreamRules) {
  struct Case {
    const char* name;
    std::function<void(ResponsesStream&)> script;
    // Alters the served stream; it gets the number of scripted events, so that a cut or reset
    // falls right after the last of them. A null function leaves a clean end.
    std::function<void(vorlan::testing::SseStream&, size_t events)> fault;
    bool response;
    // Matched as a substring, because the transport's own wording may follow. A part that ends in
    // ": " requires that some failure text was appended.
    std::string error_part;  // "" for no error
  } cases[] = {
      {"closed before completed", [](auto& s) { s.Created().Message(0, "m", {"partial"}); },
       [](auto& st, size_t n) { st.CloseAfter(n); }, false, "upstream stream ended before response.completed: "},
      {"clean end before completed", [](auto& s) { s.Created().Message(0, "m", {"partial"}); }, nullptr, false,
       "upstream stream ended before response.completed"},
      {"reset after completed", [](auto& s) { s.Created().Message(0, "m", {"x"}).Completed(); },
       [](auto& st, size_t n) { st.ResetAfter(n); }, true, ""},
      {"reset before completed", [](auto& s) { s.Created().Message(0, "m", {"x"}); },
       [](auto& st, size_t n) { st.ResetAfter(n); }, false, "connection reset by peer"},
      {"cut after completed", [](auto& s) { s.Created().Message(0, "m", {"x"}).Completed(); },
       [](auto& st, size_t n) { st.CloseAfter(n); }, true, ""},
      {"incomplete is returned like completed", [](auto& s) { s.Created().Message(0, "m", {"x"}).Incomplete(); },
       nullptr, true, ""},
      {"clean end without any response id", [](auto& s) { s.TextDelta("m", 0, "x"); }, nullptr, false, ""},
      {"cut before any response id", [](auto& s) { s.TextDelta("m", 0, "x"); },
       [](auto& st, size_t n) { st.CloseAfter(n); }, false, "unexpected EOF"},
      // An event that is not JSON is a stream cut off there, wherever it
      // comes before the end; after the end the response stands.
      {"not JSON before any response id", [](auto& s) { s.TextDelta("m", 0, "x"); },
       [](auto& st, size_t) { st.Chunk("data: {\"type\":\"response.created\",\n\n"); }, false,
       "upstream stream ended before response.completed: decode stream event: "},
      {"not JSON before completed", [](auto& s) { s.Created().Message(0, "m", {"partial"}); },
       [](auto& st, size_t) { st.Chunk("data: not json\n\n"); }, false,
       "upstream stream ended before response.completed: decode stream event: "},
      {"not JSON after completed", [](auto& s) { s.Created().Message(0, "m", {"x"}).Completed(); },
       [](auto& st, size_t) { st.Chunk("data: {oops}\n\n"); }, true, ""},
  };
  for (const auto& c : cases) {
    ResponsesStream s("resp_1");
    c.script(s);
    // The fault works on this rendered copy, while the script itself is pushed along with it
    // unchanged.
    auto served = s.ToStream();
    if (c.fault) c.fault(served, s.events());
    fake_.Push(s, served);
    auto run = Read();
    EXPECT_EQ(run.result.response.has_value(), c.response) << c.name;
    // With response false as well, as in the clean end without a response id, this demands a
    // result that holds neither a response nor an error.
    if (c.error_part.empty()) {
      EXPECT_FALSE(run.result.error) << c.name << ": " << run.result.error->Message();
    } else {
      ASSERT_TRUE(run.result.error) << c.name;
      EXPECT_THAT(run.result.error->Message(), HasSubstr(c.error_part)) << c.name;
    }
  }
}

// Calling an empty std::function throws, so this test also shows that processStream checks the
// callback before each event it would emit here.
TEST_F(ProcessStreamTest, WithoutCallbackTheRulesHold) {
  ResponsesStream s("resp_1");
  s.Created().Message(0, "m", {"x"}).Completed();
  fake_.Push(s);
  auto run = Read(false);
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(run.result.response);
}

// A missing or blank error is not graceful, and the match ignores case, as "Unexpected EOF" shows.
// A connection reset is not graceful either, although the table above expects the response to
// survive one after completion.
TEST(StreamHelpersTest, GracefulErrorsAndInference) {
  EXPECT_FALSE(isGracefulPostCompletionStreamError(std::nullopt));
  EXPECT_FALSE(isGracefulPostCompletionStreamError(base::Error("  ")));
  EXPECT_TRUE(isGracefulPostCompletionStreamError(base::Error("read: Unexpected EOF")));
  EXPECT_TRUE(isGracefulPostCompletionStreamError(base::Error("http2: server sent GOAWAY")));
  EXPECT_FALSE(isGracefulPostCompletionStreamError(base::Error("connection reset by peer")));

  // The rows fix the order of choice: a trimmed message wins over a code, and a code is used when
  // there is no message. Status 500 marks a top-level message as an error where 200 does not. A
  // bare response.failed gives its whole JSON as the message, and text that is not JSON gives
  // nothing even with event type "error".
  struct Case {
    const char* raw;
    const char* type;
    InferredError want;
  } cases[] = {
      {R"({"error":{"message":" m ","code":"c"}})", "", {"m", true}},
      {R"({"error":{"code":"c"}})", "x", {"c", true}},
      {R"({"type":"Error","message":"top"})", "", {"top", true}},
      {R"({"status":500,"message":"s"})", "", {"s", true}},
      {R"({"status":200,"message":"fine"})", "", {"", false}},
      {R"({"type":"response.failed"})", "", {R"({"type":"response.failed"})", true}},
      {"not json", "error", {"", false}},
  };
  for (const auto& c : cases) {
    auto got = inferWebSocketErrorFromRaw(c.raw, c.type);
    EXPECT_EQ(got.found, c.want.found) << c.raw;
    EXPECT_EQ(got.message, c.want.message) << c.raw;
  }
  auto item = responses::ParseOutputItem(
      R"({"type":"reasoning","summary":[{"text":" "},{"text":" a "},{"text":"b"}],"content":[{"text":"c"}]})");
  ASSERT_TRUE(item);
  // The blank summary part is dropped, the others are trimmed and joined by a newline, and the
  // content "c" is left out because the summary already gave text.
  EXPECT_EQ(extractReasoningTextFromOutputItem(*item), "a\nb");
  auto content_only = responses::ParseOutputItem(R"({"type":"reasoning","summary":[],"content":[{"text":"c"}]})");
  // With no summary parts the content is the fallback.
  EXPECT_EQ(extractReasoningTextFromOutputItem(*content_only), "c");
}

}  // namespace
}  // namespace vorlan::agent
