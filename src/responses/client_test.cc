/*
 * Runs the client against a fake HTTP server and checks three things: the bytes of the request,
 * the events or response decoded from the reply, and the errors that come out of broken replies. A
 * client test scripts its reply first, then makes the call, pulls events with Next where it
 * streams, and finally looks at Err or at the requests the fake recorded. The remaining tests need
 * no server and call the body writer, the response parser and the JSON scanner on literal text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "responses/json_scan.h"
#include "responses/responses.h"
#include "testing/responses_fake.h"

namespace vorlan::responses {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorlan::testing::Json;
using vorlan::testing::ResponsesFake;
using vorlan::testing::ResponsesStream;

namespace t = http::transport;

// Gives every test its own running fake, so scripted replies and recorded requests do not carry
// over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }
  // The base URL is read on each call, after SetUp has started the server.
  Client NewClient() { return Client({t::WithBaseURL(fake_.base_url()), t::WithAPIKey("sk-test")}); }
  CreateRequest Simple() {
    CreateRequest r;
    r.model = "gpt-test";
    // Input items are raw JSON text and must reach the body byte for byte, which lets the stream
    // test compare the request as a string.
    r.input = {R"({"role":"user","content":"hi"})"};
    return r;
  }
  // Problems the fake reports become non-fatal failures of the running test.
  ResponsesFake fake_{[](const std::string& v) { ADD_FAILURE() << v; }};
};

TEST(MarshalRequestTest, MembersInOrderWithThreeStateFields) {
  CreateRequest r;
  r.model = "m";
  // The number 1e5 shows that items are copied and not re-encoded; a parse and dump would be free
  // to write it differently.
  r.input = {R"({"type":"message","n":1e5})"};
  r.instructions = "be brief";
  r.tools = {R"({"type":"function","name":"f"})"};
  r.previous_response_id = "resp_0";
  // A Tristate tells three cases apart: a value, even false, is written, Null writes null, and an
  // unset field is left out, as the next test shows.
  r.store = base::Tristate<bool>::Of(false);
  r.user = base::Tristate<std::string>::Null();
  r.reasoning = {"high", "auto"};
  r.include = {"reasoning.encrypted_content"};
  // The empty last field does not appear in the expected text.
  JSONSchemaFormat format{"answer", base::OrderedJson{{"type", "object"}}, true, ""};
  r.text = TextConfig{format, "low"};
  r.metadata = {{"k", "v"}};
  r.parallel_tool_calls = base::Tristate<bool>::Of(true);
  r.tool_choice = "auto";
  t::RequestConfig config;
  // Options are applied over the finished members. "store" exists, so its false turns into true in
  // its old place, while "context_management" is new and lands at the end, behind "stream".
  t::ApplyRequestOptions(config, {t::WithJSONSet("context_management", {{"mode", "auto"}}),
                                  t::WithJSONSet("store", true)});
  auto body = MarshalRequest(r, true, config);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body,
            R"({"model":"m","input":[{"type":"message","n":1e5}],"instructions":"be brief",)"
            R"("tools":[{"type":"function","name":"f"}],"previous_response_id":"resp_0","store":true,)"
            R"("user":null,"reasoning":{"effort":"high","summary":"auto"},)"
            R"("include":["reasoning.encrypted_content"],)"
            R"("text":{"format":{"type":"json_schema","name":"answer","schema":{"type":"object"},"strict":true},)"
            R"("verbosity":"low"},"metadata":{"k":"v"},"parallel_tool_calls":true,"tool_choice":"auto",)"
            R"("stream":true,"context_management":{"mode":"auto"}})");
}

TEST(MarshalRequestTest, UnsetFieldsAreLeftOutAndTextInputIsAString) {
  CreateRequest r;
  r.model = "m";
  // Plain text goes out as a JSON string under "input" instead of a list of items.
  r.input_text = "hello";
  auto body = MarshalRequest(r, false, {});
  ASSERT_TRUE(body);
  // A call that does not stream omits "stream" rather than writing false.
  EXPECT_EQ(*body, R"({"model":"m","input":"hello"})");
}

TEST_F(ClientTest, StreamsDecodedEventsAndSendsTheRequest) {
  ResponsesStream s("resp_1");
  // The second delta carries a newline and quotes, so the text survives only if JSON escapes are
  // decoded correctly.
  s.Created().Message(0, "msg_1", {"Hel", "lo\n\"x\""}).Completed();
  // Line endings, comment lines and data split over several lines are framing variants of
  // server-sent events; none of them may show in the decoded events.
  fake_.Push(s, {.crlf = true, .comments = true, .multiline_data = true});
  auto stream = NewClient().NewStreaming(base::Context::Background(), Simple());
  ASSERT_TRUE(stream) << stream.error().Message();
  std::vector<std::string> types;
  std::string text;
  std::optional<Response> completed;
  while ((*stream)->Next()) {
    const Event& e = (*stream)->Current();
    types.push_back(e.type);
    if (e.type == "response.output_text.delta") {
      EXPECT_EQ(e.item_id, "msg_1");
      EXPECT_EQ(e.output_index, 0);
      text += e.delta;
    }
    // Copied out because the next call to Next replaces the current event.
    if (e.type == "response.completed") completed = e.response;
  }
  EXPECT_FALSE((*stream)->Err());
  // Created and Completed give one event each and Message gives five: item added, two deltas, text
  // done and item done.
  EXPECT_THAT(types, ElementsAre("response.created", "response.output_item.added", "response.output_text.delta",
                                 "response.output_text.delta", "response.output_text.done",
                                 "response.output_item.done", "response.completed"));
  EXPECT_EQ(text, "Hello\n\"x\"");
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->id, "resp_1");
  EXPECT_EQ(completed->status, "completed");
  EXPECT_EQ(completed->OutputText(), "Hello\n\"x\"");
  ASSERT_TRUE(completed->usage);
  EXPECT_EQ(completed->usage->cached_tokens, 2);
  EXPECT_EQ(completed->usage->reasoning_tokens, 1);

  // at() throws if no request was recorded, where an index would be undefined behaviour.
  auto req = fake_.Requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.Header("Accept"), "text/event-stream");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"model":"gpt-test","input":[{"role":"user","content":"hi"}],"stream":true})");
}

TEST_F(ClientTest, DoneMarkerEndsTheStream) {
  ResponsesStream s("resp_1");
  // Completed follows the marker as bait: if the marker were ignored, the second Next would return
  // it.
  s.Created().DoneMarker().Completed();
  fake_.Push(s);
  auto stream = NewClient().NewStreaming(base::Context::Background(), Simple());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->Next());
  // The marker is a regular end, so Next returns false and no error is set.
  EXPECT_FALSE((*stream)->Next());
  EXPECT_FALSE((*stream)->Err());
}

TEST_F(ClientTest, ErrorStatusIsAnAPIErrorBeforeAnyEvent) {
  fake_.PushError(429, {{"error", {{"message", "slow down"}, {"type", "rate_limit_error"}, {"code", "rate_limit_exceeded"}}}},
                  "req-9");
  // The status is known before any event, so the failure comes from NewStreaming itself and there
  // is no stream to pull from.
  auto stream = NewClient().NewStreaming(base::Context::Background(), Simple());
  ASSERT_FALSE(stream);
  auto api = AsAPIError(stream.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status_code, 429);
  EXPECT_EQ(api->type, "rate_limit_error");
  EXPECT_EQ(api->code, "rate_limit_exceeded");
  EXPECT_EQ(api->message, "slow down");
  EXPECT_EQ(api->request_method, "POST");
  EXPECT_EQ(api->request_url, fake_.base_url() + "/responses");
  // raw_json holds just the inner error object; the dump checked below keeps the whole body,
  // starting at {"error":.
  EXPECT_EQ(api->raw_json, R"({"message":"slow down","type":"rate_limit_error","code":"rate_limit_exceeded"})");
  EXPECT_THAT(api->response_dump, StartsWith("HTTP/1.1 429 Too Many Requests\r\n"));
  EXPECT_THAT(api->response_dump, HasSubstr("\r\nvorlan-request-id: req-9\r\n"));
  EXPECT_THAT(api->response_dump, HasSubstr("\r\n\r\n{\"error\":"));
  // The message is made of the method, the quoted URL, the status with its text, and raw_json.
  EXPECT_EQ(stream.error().Message(), "POST \"" + fake_.base_url() + "/responses\": 429 Too Many Requests " +
                                          api->raw_json);
  // Wrapping keeps the record reachable.
  EXPECT_TRUE(AsAPIError(base::Error("model call", stream.error())));
  // An error that never held an APIError gives null, so callers can use the lookup as a test.
  EXPECT_FALSE(AsAPIError(base::Error("plain")));
}

TEST_F(ClientTest, BodyWithoutErrorObjectKeepsTheWholeBodyAsRaw) {
  // The body is not JSON at all, so the scan finds no fields and the whole text stays as raw_json.
  fake_.PushReply(vorlan::testing::Reply::Text(502, "upstream down"));
  auto stream = NewClient().NewStreaming(base::Context::Background(), Simple());
  ASSERT_FALSE(stream);
  auto api = AsAPIError(stream.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status_code, 502);
  EXPECT_EQ(api->raw_json, "upstream down");
  EXPECT_EQ(api->message, "");
}

TEST_F(ClientTest, CloseFromAnotherThreadUnblocksNext) {
  ResponsesStream s("resp_1");
  s.Created().TextDelta("m", 0, "a");
  auto served = s.ToStream();
  // After two events the server sends nothing more but keeps the connection open, so the third
  // Next has nothing to return and has to wait.
  served.HangAfter(2);
  fake_.Push(s, served);
  fake_.AllowPairingViolations();
  auto stream = NewClient().NewStreaming(base::Context::Background(), Simple());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->Next());
  ASSERT_TRUE((*stream)->Next());
  std::thread closer([&] {
    // The pause makes it likely that Next is already blocked in its read when Close arrives.
    std::this_thread::sleep_for(50ms);
    (*stream)->Close();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*stream)->Next());
  // Joined before the ASSERT below, because returning early with a joinable std::thread would
  // terminate the process.
  closer.join();
  // The stream hangs for ever: the cap only bounds that wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE((*stream)->Err());
  // The caller's own Close is reported under its own cause, which keeps it apart from a network
  // failure.
  EXPECT_TRUE(base::Is(*(*stream)->Err(), t::kBodyClosed));
  (*stream)->Close();  // idempotent
}

TEST_F(ClientTest, TransportFailuresCarryTheRetryPhrases) {
  struct Case {
    const char* name;
    // Edits the scripted stream so that the connection breaks after its first event.
    std::function<void(vorlan::testing::SseStream&)> fault;
    const char* phrase;
  } cases[] = {
      {"closed mid-body", [](auto& s) { s.CloseAfter(1); }, "unexpected EOF"},
      {"reset mid-body", [](auto& s) { s.ResetAfter(1); }, "connection reset by peer"},
  };
  for (const auto& c : cases) {
    ResponsesStream s("resp_1");
    s.Created().TextDelta("m", 0, "a");
    auto served = s.ToStream();
    c.fault(served);
    fake_.Push(s, served);
    auto stream = NewClient().NewStreaming(base::Context::Background(), Simple());
    ASSERT_TRUE(stream) << c.name;
    // The event sent before the break is still delivered; the error shows on the following call.
    EXPECT_TRUE((*stream)->Next()) << c.name;
    EXPECT_FALSE((*stream)->Next()) << c.name;
    ASSERT_TRUE((*stream)->Err()) << c.name;
    // Only the phrase is fixed here, as a substring, so the rest of the message may change.
    EXPECT_THAT((*stream)->Err()->Message(), HasSubstr(c.phrase)) << c.name;
  }
}

TEST_F(ClientTest, RefusedConnectionNamesTheRequest) {
  std::string url;
  {
    // The server goes out of scope before the call, which leaves a URL whose port nobody listens
    // on.
    vorlan::testing::HttpServer gone;
    ASSERT_TRUE(gone.Start());
    url = gone.url();
  }
  Client client({t::WithBaseURL(url + "/v1")});
  auto stream = client.NewStreaming(base::Context::Background(), Simple());
  ASSERT_FALSE(stream);
  // Transport errors start with "Post", whereas an APIError writes the method as "POST": here no
  // reply came back, so there is no status to report.
  EXPECT_THAT(stream.error().Message(), StartsWith("Post \"" + url + "/v1/responses\": connection refused"));
}

TEST_F(ClientTest, CancellationStaysTheCause) {
  ResponsesStream s("resp_1");
  s.Created();
  auto served = s.ToStream();
  // The stream stays open and silent after one event, so only the cancellation can end the second
  // Next.
  served.HangAfter(1);
  fake_.Push(s, served);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = NewClient().NewStreaming(ctx, Simple());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->Next());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_FALSE((*stream)->Next());
  canceller.join();
  ASSERT_TRUE((*stream)->Err());
  // Compare the Close test: a cancelled context must be recognisable as kCanceled and not as a
  // closed body.
  EXPECT_TRUE(base::Is(*(*stream)->Err(), base::kCanceled)) << (*stream)->Err()->Message();
}

TEST_F(ClientTest, MalformedEventDataFailsTheStream) {
  ResponsesStream s("resp_1");
  s.Created().Event("x", nullptr);
  vorlan::testing::SseStream served;
  // Handwritten chunks replace the generated stream. Both are well-formed messages, each ended by
  // a blank line, but the second holds invalid JSON, so the failure comes from decoding the event
  // and not from splitting the stream.
  served.Chunk("data: {\"type\":\"response.created\"}\n\n").Chunk("data: {oops}\n\n");
  fake_.Push(s, served);
  auto stream = NewClient().NewStreaming(base::Context::Background(), Simple());
  ASSERT_TRUE(stream);
  EXPECT_TRUE((*stream)->Next());
  EXPECT_FALSE((*stream)->Next());
  ASSERT_TRUE((*stream)->Err());
  // The prefix marks a decoding failure, in contrast to the transport phrases tested above.
  EXPECT_THAT((*stream)->Err()->Message(), StartsWith("decode stream event"));
}

TEST_F(ClientTest, NonStreamedCallReturnsTheWholeResponse) {
  // Three kinds of item in one reply, so that each typed view can be tried on a match and on a
  // mismatch.
  Json output = Json::array({vorlan::testing::ReasoningItem("rs_1", {"think"}, "enc"),
                             vorlan::testing::MessageItem("msg_1", "answer"),
                             vorlan::testing::FunctionCallItem("fc_1", "call_1", "read", R"({"p":1})")});
  Json body = vorlan::testing::ResponseObject("resp_2", "completed", output,
                                              vorlan::testing::UsageObject(100, 40, 20, 7));
  fake_.PushReply(vorlan::testing::Reply::Json(200, body));
  fake_.AllowPairingViolations();
  auto r = NewClient().New(base::Context::Background(), Simple());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->id, "resp_2");
  EXPECT_EQ(r->status, "completed");
  ASSERT_EQ(r->output.size(), 3u);
  // Items keep the bytes as served (the reply writes sorted keys).
  EXPECT_EQ(r->output[1].raw, nlohmann::json(output[1]).dump());
  auto reasoning = AsReasoning(r->output[0]);
  ASSERT_TRUE(reasoning);
  EXPECT_EQ(reasoning->summary, std::vector<std::string>{"think"});
  EXPECT_EQ(reasoning->encrypted_content, "enc");
  // A view of the wrong type is empty; the item at index 0 is reasoning, not a message.
  EXPECT_FALSE(AsMessage(r->output[0]));
  auto call = AsFunctionCall(r->output[2]);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->call_id, "call_1");
  // The arguments arrive as a JSON string that itself contains JSON. One level of escaping is
  // removed and the inner text is left unparsed.
  EXPECT_EQ(call->arguments, R"({"p":1})");
  // The reasoning summary "think" is not part of the output text.
  EXPECT_EQ(r->OutputText(), "answer");
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(r->usage->input_tokens, 100);
  EXPECT_EQ(r->usage->cached_tokens, 40);
  EXPECT_EQ(r->usage->output_tokens, 20);
  EXPECT_EQ(r->usage->reasoning_tokens, 7);
  // The total is 100 input plus 20 output tokens. The 40 cached and 7 reasoning tokens are shares
  // of those and are not added again.
  EXPECT_EQ(r->usage->total_tokens, 120);
  EXPECT_EQ(fake_.Requests().at(0).Header("Accept"), "application/json");
  // The recorded body has no "stream" member at all.
  EXPECT_EQ(fake_.Bodies().at(0).count("stream"), 0u);
}

TEST(ParseResponseTest, ErrorIncompleteAndOtherItemViews) {
  auto r = ParseResponse(
      R"({"id":"r","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
      R"("error":{"code":"c","message":"m"},"output":[)"
      R"({"type":"custom_tool_call","id":"ct","call_id":"c1","name":"apply_patch","input":"*** Begin"},)"
      R"({"type":"compaction","id":"cp","encrypted_content":"E"},)"
      R"({"type":"tool_search_call","id":"ts","arguments":{"q":"x"}},)"
      R"({"type":"tool_search_output","id":"to","tools":[{"name":"a"}]}]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->incomplete_reason, "max_output_tokens");
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, "c");
  EXPECT_EQ(r->error->message, "m");
  // The views are dereferenced unchecked here, which relies on the items standing in the order of
  // the literal above.
  EXPECT_EQ(AsCustomToolCall(r->output[0])->input, "*** Begin");
  EXPECT_EQ(AsCompaction(r->output[1])->encrypted_content, "E");
  // These arguments were served as an object, not a string, and come back as its raw JSON text;
  // the tools list below does the same.
  EXPECT_EQ(AsToolSearchCall(r->output[2])->arguments, R"({"q":"x"})");
  EXPECT_EQ(AsToolSearchOutput(r->output[3])->tools, R"([{"name":"a"}])");
  // Without a "usage" member the field stays empty, so missing counts can be told from zeros.
  EXPECT_FALSE(r->usage);
  // Valid JSON is not enough: the top level must be an object.
  EXPECT_FALSE(ParseResponse("[1]"));
  EXPECT_FALSE(ParseResponse(R"({"output":[1,}")"));
}

TEST(ParseResponseTest, OutputTextOfEveryItemSkipsPartsItCannotRead) {
  // Parts with a type or text that is not a string, a content that is not a
  // list and a non-message item's text, as a hostile reply may hold them.
  auto r = ParseResponse(
      R"({"output":[{"type":"message","content":[{"type":5,"text":"x"},{"type":"output_text","text":"a"},)"
      R"({"type":"output_text","text":7},{"type":"output_text"}]},{"type":"message","content":"b"},)"
      R"({"type":"other","content":[{"type":"output_text","text":"c"}]}]})");
  ASSERT_TRUE(r) << r.error().Message();
  // The first message yields "a" alone, since a numeric type, a numeric text and a missing text
  // are skipped. The second has a string for its content and yields nothing, and the item of type
  // "other" adds "c".
  EXPECT_EQ(r->OutputTextOfEveryItem(), "ac");
  // OutputText reads message items only, so the "c" is missing.
  EXPECT_EQ(r->OutputText(), "a");
}

TEST(JsonScanTest, StringsAndRejects) {
  std::string s;
  ASSERT_TRUE(json::StringValue(R"("a\n\u00e9\ud83d\ude00\ud800x\/")", &s));
  EXPECT_EQ(s, "a\n\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx/");
  // In order: unclosed object, missing value, trailing comma, leading zero, raw control character,
  // misspelt literal, text after the object, unknown escape.
  for (std::string_view bad : {"{", "{\"a\":}", "{\"a\":1,}", "{\"a\":01}", "{\"a\":\"\x01\"}", "{\"a\":tru}",
                               "{\"a\":1} x", "{\"a\":\"\\q\"}"}) {
    EXPECT_FALSE(json::ScanObject(bad, [](auto, auto) {})) << bad;
  }
  std::vector<std::string> keys;
  ASSERT_TRUE(json::ScanObject(R"( {"a\u0062":[1,{"x":[]}],"c":-1.5e+3} )",
                               [&](std::string_view k, std::string_view) { keys.emplace_back(k); }));
  EXPECT_THAT(keys, ElementsAre("ab", "c"));
}

}  // namespace
}  // namespace vorlan::responses
