/*
 * Pins the behaviour of the text prediction helpers, from the check that a draft is worth a
 * request to the cleaning of the text that comes back. The first group of tests calls the helpers
 * directly, mostly through tables that pair an input with its exact result. The ExecuteTest cases
 * then send real HTTP requests to a test server and check what it received and how its replies,
 * refusals and silence are reported. Many expectations fix exact bytes, limits and wording, so a
 * change to a prompt, a budget or a header has to be made here as well.
 */
#include "textprediction/textprediction.h"

#include <chrono>

#include <gtest/gtest.h>

#include "agent/window/window_items.h"
#include "base/json.h"
#include "context/request_tags.h"
#include "testing/http_server.h"

namespace vorlan::textprediction {
namespace {

using agent::WindowItem;
using base::Json;

TEST(TextPredictionTest, ShouldRequest) {
  // The threshold is eight code points after trimming, not eight bytes: eight "é" pass, while
  // seven fail although they already take 14 bytes. "hello wo" has exactly eight characters with
  // its inner space counted, and "  hello  " falls to five once trimmed. A slash rejects the draft
  // however long it is, even behind leading spaces and a tab.
  const std::pair<const char*, bool> cases[] = {
      {"  hello  ", false},          {"hello wo", true},     {"/compact the history now", false},
      {"éééééééé", true},            {"   ", false},         {"ééééééé", false},
      {"  \t/x but more words", false},
  };
  for (const auto& [draft, want] : cases) EXPECT_EQ(ShouldRequest(draft), want) << draft;
}

// Builds a window whose items hold the given JSON texts unparsed, so a test can also insert
// something that is not JSON. The list is taken by value, which lets the loop move the strings out
// of it without touching the caller's data.
agent::WindowSavePayload windowOf(std::vector<std::string> items) {
  agent::WindowSavePayload p;
  for (auto& s : items) p.Window.push_back(WindowItem::Verbatim(std::move(s)));
  return p;
}

TEST(TextPredictionTest, ContextTranscript) {
  // A missing snapshot and one without items both give an empty transcript, so a caller needs no
  // check of its own.
  EXPECT_EQ(BuildContextTranscript(nullptr), "");
  agent::WindowSavePayload empty;
  EXPECT_EQ(BuildContextTranscript(&empty), "");

  auto p = windowOf({
      R"({"role":"user","content":"  Fix the tests  "})",
      R"({"type":"reasoning","summary":[],"content":[{"type":"output_text","text":"hidden"}]})",
      R"({"type":"function_call","call_id":"c","name":"run","arguments":"{}"})",
      R"({"type":"function_call_output","call_id":"c","output":"ran"})",
      R"({"type":"message","role":"developer","content":"Be brief."})",
      R"({"role":"system","content":"untyped system text"})",
      R"({"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_image","image_url":"x"},{"type":"output_text","text":"b"},{"type":"text","text":"","content":"c"}]})",
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done."}]})",
      "not json",
  });
  // Five of the nine items leave no trace: the reasoning item although it holds output text, the
  // call and its output, the untyped system item and the line that is not JSON. The developer
  // message does appear, labelled Assistant, because its type is "message". In the list of parts
  // the image is dropped and the last part falls back to its "content" member, since its "text" is
  // empty.
  EXPECT_EQ(BuildContextTranscript(&p),
            "User:\nFix the tests\n\nAssistant:\nBe brief.\n\nUser:\na\nb\nc\n\nAssistant:\nDone.");
}

TEST(TextPredictionTest, ContextTranscriptKeepsTheNewestBlocksThatFit) {
  const std::string k7000(7000, 'x'), k2000(2000, 'o');
  // Blocks are "User:\n" + text: the newest two fit (14014 bytes), with the
  // oldest (2006 more and a gap) they do not.
  auto p = windowOf({R"({"role":"user","content":")" + k2000 + "\"}", R"({"role":"user","content":")" + k7000 + "\"}",
                     R"({"role":"user","content":")" + k7000 + "\"}"});
  // The oldest block would bring the total to 14014 + 2 + 2006 = 16022 bytes, over the 16000
  // budget. With the comparison inside EXPECT_TRUE, a mismatch reports a plain false instead of
  // printing two strings of 14 KB.
  EXPECT_TRUE(BuildContextTranscript(&p) == "User:\n" + k7000 + "\n\nUser:\n" + k7000);

  // Exactly 16000 with the gap still fits.
  const std::string a(7994, 'a'), b(7994, 'b');  // 8000 + 2 + 8000 - 2
  // The middle text loses two characters to pay for the blank line between blocks: 7992 + 6 = 7998
  // bytes, plus 2 for the gap, plus 7994 + 6 = 8000, makes 16000. The "old" block in front would
  // need another 11 bytes and is dropped.
  auto exact = windowOf({R"({"role":"user","content":"old"})", R"({"role":"user","content":")" + a.substr(2) + "\"}",
                         R"({"role":"user","content":")" + b + "\"}"});
  EXPECT_EQ(BuildContextTranscript(&exact).size(), 16000u);

  const std::string huge(20000, 'h');
  // The newest block is kept whole even when it exceeds the budget by itself, here at 20011 bytes
  // with its label. Nothing older is added to it and the text is not cut.
  auto alone = windowOf({R"({"role":"user","content":"older"})", R"({"role":"assistant","content":")" + huge + "\"}"});
  EXPECT_TRUE(BuildContextTranscript(&alone) == "Assistant:\n" + huge);
}

TEST(TextPredictionTest, Prompt) {
  Request req;
  req.BaseText = "Please fix ";
  // Context made of white space counts as none and is replaced by the placeholder sentence, while
  // the trailing space of the draft has to survive, since the model continues from that exact end.
  req.ContextText = "  \n ";
  EXPECT_EQ(BuildPrompt(req),
            "You are completing an unsent outgoing message from the human user.\n"
            "The conversation context below contains only already-sent turns. Do not continue those turns.\n"
            "The draft after that has not been sent yet, and the assistant has not responded to it.\n\n"
            "Conversation context (sent turns only):\n"
            "(No user/assistant messages are currently in the context window.)\n\n"
            "Unsent outgoing user draft (continue from the end of this draft only):\n"
            "Please fix \n\n"
            "Return only the exact continuation text the user will type before sending.");
  // Context with real text goes in untrimmed: the leading space stays, and its final newline adds
  // to the two that follow, which gives three before "Unsent".
  req.ContextText = " User:\nhi\n";
  EXPECT_NE(BuildPrompt(req).find("(sent turns only):\n User:\nhi\n\n\nUnsent"), std::string::npos);
  // The length and the number of newlines catch an accidental edit of the instructions, such as a
  // lost line end where literals are joined, without repeating the whole text here.
  EXPECT_EQ(Instructions().size(), 1462u);
  EXPECT_EQ(std::count(Instructions().begin(), Instructions().end(), '\n'), 18);
}

TEST(TextPredictionTest, Normalize) {
  // The rows cover, in order: line ends unified and the third line dropped, a code fence removed,
  // a repeated draft stripped, and space trimmed from the end but not from the front. Then come
  // replies that sound like an assistant or carry a speaker label, which yield nothing. "surely
  // not" passes, so an opening "sure" must be a whole word to count. "Docs" is refused directly
  // after "fix" but accepted after an open bracket.
  const struct {
    const char* draft;
    const char* raw;
    const char* want;
  } cases[] = {
      {"Please fix", " the\r\ntests\rnow", " the\ntests"},
      {"Please fix", "```text\n the tests\n```", " the tests"},
      {"Please fix", "Please fix the build", " the build"},
      {"Please fix", " one\ntwo\nthree", " one\ntwo"},
      {"Please fix", "  \n trailing  \n\n", "  \n trailing"},
      {"Please fix", " \n\t ", ""},
      {"Please fix", "Sure, I can do that", ""},
      {"Please fix", "Certainly.", ""},
      {"Please fix", "OF COURSE", ""},
      {"Please fix", "assistant: here", ""},
      {"Please fix", " ok\nUser: next", ""},
      {"Please fix", "surely not", "surely not"},
      {"Please fix", "Docs", ""},
      {"Please fix (", "Docs", "Docs"},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.draft, c.raw), c.want) << c.raw;
  const std::string long200 = " " + std::string(199, 'x');
  // The cap is 160 characters including the leading space, so 159 of the 199 letters remain.
  EXPECT_EQ(Normalize("Please fix", long200), long200.substr(0, 160));
  const std::string dashes = " " + std::string(150, 'x') + "—————————————";  // cut by code points
  // The space and 150 letters make 151 code points, which leaves room for nine dashes up to 160.
  // At three bytes a dash the result is 178 bytes long, so a cut by bytes would fail here and
  // could split a dash.
  EXPECT_EQ(Normalize("Please fix", dashes), " " + std::string(150, 'x') + "—————————");
}

TEST(TextPredictionTest, ContinuationAndBoundary) {
  // The two checks are tested side by side because they differ on purpose in the last three rows:
  // an acknowledgement such as "sure thing" joins well to the draft but does not read as the
  // user's own words. Before those rows they agree: a lowercase fragment may follow a letter, a
  // capital may not follow a letter or a full stop without a space, and an empty suggestion fails
  // both.
  const struct {
    const char* draft;
    const char* suggestion;
    bool continuation;
    bool boundary;
  } cases[] = {
      {"Please fix", " the tests", true, true},
      {"Please fix", "ing it", true, true},
      {"Please fix", "The tests", false, false},
      {"Fix the", ", please", true, true},
      {"Fix the docs", "Docs", false, false},
      {"Fix it ( ", "Docs", true, true},
      {"", "Anything", true, true},
      {"Use the \xff", "Foo", false, false},   // U+FFFD is no letter
      {"Use the \xff", "foo", false, false},
      {"Wait—", "Then", true, true},
      {"Done.", "Next", false, false},
      {"x", "", false, false},
      {"Please fix", "sure thing", false, true},
      {"Please fix", "happy to help!", false, true},
      {"Please fix", "sure—", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLikelyUserMessageContinuation(c.draft, c.suggestion), c.continuation) << c.draft << "|" << c.suggestion;
    EXPECT_EQ(hasPlausibleBoundary(c.draft, c.suggestion), c.boundary) << c.draft << "|" << c.suggestion;
  }
}

TEST(TextPredictionTest, Remaining) {
  // The suggestion was made for the draft at request time, and what counts is how much of it the
  // user has typed since. After "Hello wor" one more "l" leaves "d and more"; typing it all leaves
  // nothing. A draft that differs from the suggested path, as "Hello worx" does, also gives an
  // empty result, so a stale suggestion disappears.
  const struct {
    const char* current;
    const char* atRequest;
    const char* suggestion;
    const char* want;
  } cases[] = {
      {"Hello worl", "Hello wor", "ld and more", "d and more"},
      {"Hello world and more", "Hello wor", "ld and more", ""},
      {"Goodbye", "Hello wor", "ld and more", ""},
      {"Hello wor", "Hello wor", "ld and more", "ld and more"},
      {"Hello worx", "Hello wor", "ld and more", ""},
      {"x", "", "ld", ""},
      {"Hello wor", "Hello wor", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Remaining(c.current, c.atRequest, c.suggestion), c.want) << c.current;
}

TEST(TextPredictionTest, PropertiesCarrySizesOnly) {
  TelemetryRecord r;
  r.Status = " shown ";
  // One dash is a single character but three bytes, so the expected draft_chars of 3 shows that
  // the sizes count bytes.
  r.Request.BaseText = "—";
  r.Request.ContextText = "User:\nsecret token abc";
  r.Request.Mode = " agent ";
  r.Suggestion = " and more";
  r.Action = "the final text";
  auto p = r.Properties();
  using V = TelemetryRecord::Value;
  // The whole map is compared, so a new property fails here until it is added. Status and mode
  // arrive trimmed, the model name is filled in although the record sets none, and
  // context_window_tokens is absent while no count was given.
  EXPECT_EQ(p, (std::map<std::string, V>{{"status", V("shown")},
                                         {"mode", V("agent")},
                                         {"suggestion_model", V("gemini-3.1-flash-lite-preview")},
                                         {"draft_chars", V(int64_t(3))},
                                         {"suggestion_chars", V(int64_t(9))},
                                         {"context_window_chars", V(int64_t(22))}}));
  r.ContextWindowTokens = 1200;
  EXPECT_EQ(std::get<int64_t>(r.Properties().at("context_window_tokens")), 1200);
  // None of the texts may leave under its own key; the record holds a secret in its context and a
  // final text in Action to make that visible.
  for (const char* key : {"draft", "suggestion", "context_window", "action"}) EXPECT_FALSE(p.contains(key)) << key;
}

class ExecuteTest : public ::testing::Test {
 protected:
  // The fatal assertion makes gtest skip the test body when the server does not start. Since gtest
  // builds a new fixture object for each test, routes and recorded requests do not carry over.
  void SetUp() override { ASSERT_TRUE(server.Start()); }
  Request request() const {
    Request req;
    req.BaseText = "Please fix";
    req.ContextText = "User:\nhi";
    req.BaseURL = server.url() + "/v1";
    req.APIKey = "k-123";
    req.TeamID = "team-7";
    // The spaces around the user ID are there to be trimmed: the body is expected to carry
    // "user-9".
    req.UserID = " user-9 ";
    req.Version = "1.2.3";
    req.Mode = "agent";
    return req;
  }
  testing::HttpServer server;
};

TEST_F(ExecuteTest, OneNonStreamedRequestWithItsHeadersAndBody) {
  server.Route("POST", "/v1/responses")
      .Push(testing::Reply::Json(200, Json::parse(R"({"id":"r1","status":"completed","output":[
          {"type":"reasoning","id":"rs","summary":[]},
          {"type":"message","role":"assistant","content":[{"type":"output_text","text":" the"},
                                                          {"type":"output_text","text":" tests\n"}]}]})")));
  auto got = Execute(base::Context::Background(), request());
  ASSERT_TRUE(got) << got.error().Message();
  // The two text parts are joined with nothing between them and the final newline stays, so
  // Execute returns the model's text as received and leaves the cleaning to Normalize.
  EXPECT_EQ(*got, " the tests\n");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Header("Authorization"), "Bearer k-123");
  EXPECT_EQ(r.Header("User-Agent"), context::BuildUserAgent("1.2.3"));
  EXPECT_EQ(r.Header("Vorlan-Team-Id"), "team-7");
  EXPECT_EQ(r.Header("Vorlan-Origin"), "cli");
  EXPECT_EQ(r.Header("Vorlan-Tags"), "mode:agent,submitter:human,feature:text_prediction");
  auto body = r.JsonBody();
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "gemini-3.1-flash-lite-preview");
  EXPECT_EQ((*body)["instructions"], Instructions());
  EXPECT_EQ((*body)["input"], Json::array({Json{{"role", "user"}, {"content", BuildPrompt(request())}}}));
  EXPECT_EQ((*body)["max_output_tokens"], 48);
  EXPECT_EQ((*body)["temperature"], 0.2);
  EXPECT_EQ((*body)["store"], false);
  EXPECT_EQ((*body)["user"], "user-9");
  // These members have to be missing altogether, not merely false or empty.
  for (const char* absent : {"stream", "tools", "reasoning"}) EXPECT_FALSE(body->contains(absent)) << absent;
}

TEST_F(ExecuteTest, ConfigurationRules) {
  // This request has neither URL nor key and still succeeds with an empty text, which shows that
  // the blank draft is recognised before the settings are checked.
  Request blank;
  blank.BaseText = " \n ";
  auto none = Execute(base::Context::Background(), blank);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  Request req = request();
  // With both settings unusable the URL is the one reported, and a URL of one space counts as not
  // configured.
  req.BaseURL = " ";
  req.APIKey = "";
  auto noURL = Execute(base::Context::Background(), req);
  ASSERT_FALSE(noURL);
  EXPECT_EQ(noURL.error().Message(), "text prediction inference base URL not configured");
  req.BaseURL = server.url();
  auto noKey = Execute(base::Context::Background(), req);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Message(), "text prediction API key not configured");

  server.Route("POST", "/v1/responses").Push(testing::Reply::Json(503, Json{{"error", {{"message", "busy"}}}}));
  auto failed = Execute(base::Context::Background(), request());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("503"), std::string::npos) << failed.error().Message();
  // The single recorded request is the one answered with 503, so a failed call is not repeated
  // either.
  EXPECT_EQ(server.Requests().size(), 1u) << "blank drafts and missing settings send nothing";
}

TEST_F(ExecuteTest, AHangEndsAtTheEightSecondDeadline) {
  server.Route("POST", "/v1/responses").Push(testing::Reply::Hang());
  // The clock is read before the call, so the measured time includes the whole wait and cannot
  // come out shorter than the deadline. The test sets no limit itself; the eight seconds have to
  // come from Execute.
  const auto start = std::chrono::steady_clock::now();
  auto got = Execute(base::Context::Background(), request());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_GE(took, std::chrono::seconds(8));
  // The server never answers: the cap only bounds that hang.
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_TRUE(got.error().Is(base::kDeadlineExceeded)) << got.error().Message();
}

}  // namespace
}  // namespace vorlan::textprediction
