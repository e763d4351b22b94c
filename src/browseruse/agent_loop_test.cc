// The browser-use agent's construction and both step loops, against a
// scripted DevTools endpoint and a scripted Responses gateway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "browseruse/agent.h"
#include "browseruse/fake_browser.h"
#include "browseruse/prompts/prompts.h"
#include "testing/responses_fake.h"
#include "testing/temp_dir.h"

namespace vorlan::browseruse {
namespace {

using testfixture::FakeAnswer;
using testfixture::FakeBrowser;
namespace vt = ::vorlan::testing;

const base::Context kLoopCtx = base::Context::Background();

// Fixture that runs real agents against a scripted browser and a scripted model gateway. A test
// queues the model's answers in the order the steps will ask for them, runs an agent, then checks
// the request bodies the gateway kept, the agent's history, the captured log lines and the
// recorded sleeps.
class AgentLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(browser_.ok());
    ASSERT_TRUE(gateway_.Start());
    browser_.On("Page.captureScreenshot", base::Json{{"data", "SU1H"}});
    // Every script evaluated in the page returns an empty string, except the marker expression
    // probe(), which returns 250 characters so that a result longer than the 200-byte cut can be
    // produced on demand.
    browser_.On("Runtime.evaluate", [](const base::Json& p) {
      const std::string e = p.value("expression", "");
      if (e == "probe()") return FakeAnswer{{{"result", {{"type", "string"}, {"value", std::string(250, 'x')}}}}};
      return FakeAnswer{{{"result", {{"type", "string"}, {"value", ""}}}}};
    });
    session_ = NewBrowserSession(browser_.url());
    auto fs = FileSystem::New(dir_);
    ASSERT_TRUE(fs.has_value());
    session_->SetFileSystem(std::move(*fs));
    client_ = std::make_shared<responses::Client>(
        http::transport::RequestOptions{http::transport::WithBaseURL(gateway_.base_url()),
                                        http::transport::WithAPIKey("sk-test")});
  }

  AgentSettings settings() {
    AgentSettings s;
    s.task = "do it";
    s.session = session_.get();
    s.client = client_;
    // The logger captures the fixture, so an agent must not outlive the test body. Lines are
    // appended under the mutex that logs() also takes before copying them out.
    s.logger = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    };
    return s;
  }
  // Builds the agent and swaps its sleeper for one that only records durations, so wait actions
  // cost no real time and slept_ tells how many ran. It uses EXPECT because the ASSERT macros
  // cannot be used in a function that returns a value.
  std::unique_ptr<Agent> agent(AgentSettings s) {
    auto a = NewAgent(std::move(s));
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    (*a)->sleeper = [this](base::Duration d) { slept_.push_back(d); };
    return std::move(*a);
  }

  // One whole response holding a message with this text.
  void answer(const std::string& text, const std::string& id = "resp") {
    gateway_.PushReply(vt::Reply::Json(200, vt::ResponseObject(id, "completed",
                                                               vt::Json::array({vt::MessageItem("msg_" + id, text)}),
                                                               vt::UsageObject(1, 0, 1, 0))));
  }
  // Takes the output list as it is, for answers that hold function calls, several items or none at
  // all; answer() covers the case of a single message.
  void reply(const std::string& id, const vt::Json& output) {
    gateway_.PushReply(vt::Reply::Json(200, vt::ResponseObject(id, "completed", output, vt::UsageObject(1, 0, 1, 0))));
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  // Members are destroyed in reverse order, so the client and the session go away before the
  // gateway, the temporary folder and the browser endpoint they were set up with. Keep the session
  // declared after the endpoint.
  FakeBrowser browser_;
  vorlan::testing::TempDir tmp_{"agent-loop"};
  const std::string dir_ = tmp_.Str();
  vt::ResponsesFake gateway_{[](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }};
  std::unique_ptr<BrowserSession> session_;
  std::shared_ptr<responses::Client> client_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<base::Duration> slept_;
};

bool hasImage(const vt::Json& body) {
  // Item 1 of the input is the user's state message. Its content is a plain string when the step
  // carries no screenshot and a list of parts when it does, so a string means no image.
  const auto& content = body["input"][1]["content"];
  if (!content.is_array()) return false;
  for (const auto& part : content) {
    if (part["type"] == "input_image") return true;
  }
  return false;
}

TEST_F(AgentLoopTest, ThreeStepsClickScreenshotDone) {
  // The y coordinate arrives as the string "20" on purpose: the result line checked below reads
  // 10,20, which shows that numeric text is accepted as a coordinate.
  answer(R"({"memory": "m1", "action": [{"click": {"coordinate_x": 10, "coordinate_y": "20"}}]})");
  answer(R"({"memory": "m2", "action": [{"screenshot": {}}]})");
  // The last answer is wrapped in a Markdown code fence, and its done action must still be found.
  answer("```json\n{\"memory\": \"m3\", \"action\": [{\"done\": {\"text\": \"ok\"}}]}\n```");
  auto a = agent(settings());
  auto text = a->Run(kLoopCtx);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "ok");

  auto bodies = gateway_.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& b : bodies) {
    // Each step sends just the system prompt and one fresh state message. Earlier steps travel as
    // text inside that message, hence no previous_response_id.
    ASSERT_EQ(b["input"].size(), 2u);
    EXPECT_EQ(b["input"][0]["role"], "system");
    EXPECT_EQ(b["input"][0]["content"], a->systemPrompt);
    EXPECT_EQ(b["input"][1]["role"], "user");
    EXPECT_EQ(b["model"], "gpt-4.1-mini");
    EXPECT_FALSE(b.contains("tools"));
    EXPECT_FALSE(b.contains("instructions"));
    EXPECT_FALSE(b.contains("previous_response_id"));
  }
  // With vision left at "auto", an image is attached only to the step after a screenshot action.
  // The action is chosen in the second answer, so the third request is the one that carries it.
  EXPECT_FALSE(hasImage(bodies[0]));
  EXPECT_FALSE(hasImage(bodies[1]));
  ASSERT_TRUE(hasImage(bodies[2]));
  const auto& parts = bodies[2]["input"][1]["content"];
  EXPECT_EQ(parts[0]["type"], "input_text");
  EXPECT_EQ(parts[1]["image_url"], "data:image/webp;base64,SU1H");
  EXPECT_EQ(parts[1]["detail"], "auto");
  const std::string second = bodies[1]["input"][1]["content"];
  EXPECT_NE(second.find("Action Results: \n- click: Clicked on coordinate 10,20\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("<browser_vision>"), std::string::npos);
  const std::string third = parts[0]["text"];
  EXPECT_NE(third.find("<browser_vision>Screenshot attached.</browser_vision>\n"), std::string::npos);
  EXPECT_EQ(third.find("<read_state>"), std::string::npos);
  ASSERT_EQ(gateway_.Requests().size(), 3u);
  EXPECT_EQ(gateway_.Requests()[0].Header("authorization"), "Bearer sk-test");
  // The finishing step is recorded too, but done leaves no result line.
  ASSERT_EQ(a->history.size(), 3u);
  EXPECT_TRUE(a->history[2].ActionOutput.empty());
}

TEST_F(AgentLoopTest, TenStepsWithoutDoneEndWithTheLastMemory) {
  // The doubled braces are fmt escapes for literal ones. Each answer holds a harmless wait, so no
  // step ends the run early and the default budget of 10 is used up.
  for (int i = 1; i <= 10; ++i) answer(fmt::format(R"({{"memory": "m{}", "action": [{{"wait": {{"seconds": 0}}}}]}})", i));
  auto a = agent(settings());
  auto text = a->Run(kLoopCtx);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "max steps reached");
  // Run returns either a text or an error, so the last memory is visible only by calling the loop
  // directly. A second agent does this with its own history and another ten answers, which makes
  // 20 requests in total.
  auto loop = agent(settings());  // the text beside the error
  for (int i = 1; i <= 10; ++i) answer(fmt::format(R"({{"memory": "n{}", "action": [{{"wait": {{"seconds": 0}}}}]}})", i));
  auto out = loop->runBrowserUse(kLoopCtx);
  EXPECT_EQ(out.text, "n10");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Message(), "max steps reached");
  EXPECT_EQ(gateway_.Requests().size(), 20u);
}

// An answer that holds no JSON object is taken as the final text. A blank one also ends the run
// successfully, with an empty text, and neither case asks the model again: two runs, two requests.
TEST_F(AgentLoopTest, ProseAndEmptyAnswersEndAtOnce) {
  answer("I could not find any such page.");
  auto a = agent(settings());
  auto text = a->Run(kLoopCtx);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "I could not find any such page.");
  answer("   ");
  auto b = agent(settings());
  auto empty = b->Run(kLoopCtx);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(gateway_.Requests().size(), 2u);
}

TEST_F(AgentLoopTest, OnlyTheFirstActionsUnderTheLimitRun) {
  // The default limit is one action per step, so only the wait runs. The done behind it is dropped
  // rather than obeyed, which is why the loop asks again and ends with "finished" instead of
  // "early".
  answer(R"({"memory": "m", "action": [{"wait": {"seconds": 1}}, {"done": {"text": "early"}}, {"go_back": {}}]})");
  answer("finished");
  auto s = settings();
  s.logResponses = true;
  auto a = agent(std::move(s));
  auto text = a->Run(kLoopCtx);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "finished");
  EXPECT_EQ(slept_.size(), 1u);
  bool sawResults = false;
  for (const auto& line : logs()) {
    if (!line.starts_with("BrowserUse tool results:\n")) continue;
    sawResults = true;
    // The log lists the wait alone, so actions beyond the limit leave no trace in the results.
    EXPECT_EQ(line, "BrowserUse tool results:\n{\n  \"tool_calls\": [\n    \"wait\"\n  ],\n  \"tool_results\": [\n"
                    "    \"wait: Waited for 1.0 seconds\"\n  ]\n}");
  }
  EXPECT_TRUE(sawResults);

  // With a limit of 2 the click runs and done ends the run.
  answer(R"({"memory": "m", "action": [{"click": {"coordinate_x": 1, "coordinate_y": 2}}, {"done": {"text": "early"}}]})");
  auto two = settings();
  two.maxActionsPerStep = 2;
  auto b = agent(std::move(two));
  auto early = b->Run(kLoopCtx);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, "early");
}

TEST_F(AgentLoopTest, AFailedActionSkipsTheRestAndLongResultsAreCut) {
  // No element has index 99, so the click fails. The limit is raised to 3 below, so it is the
  // failure and not the limit that keeps the wait from running. The run goes on, and the model
  // reads the error in its next state message.
  answer(R"({"memory": "m1", "action": [{"click": {"index": 99}}, {"wait": {}}]})");
  // The raw string needs the J delimiter because the code ends in )" and would otherwise close the
  // literal early.
  answer(R"J({"memory": "m2", "action": [{"evaluate": {"code": "probe()"}}]})J");
  answer("stop");
  auto s = settings();
  s.maxActionsPerStep = 3;
  auto a = agent(std::move(s));
  ASSERT_TRUE(a->Run(kLoopCtx).has_value());
  EXPECT_TRUE(slept_.empty());
  ASSERT_EQ(a->history.size(), 3u);
  EXPECT_EQ(a->history[0].ActionOutput, std::vector<std::string>{"click error: no element for index 99"});
  // The 250 characters from probe() are cut to 200 before the marker is added; the "evaluate: "
  // prefix does not count towards the limit.
  EXPECT_EQ(a->history[1].ActionOutput,
            std::vector<std::string>{"evaluate: " + std::string(200, 'x') + "...<truncated>"});
  auto bodies = gateway_.Bodies();
  const std::string second = bodies[1]["input"][1]["content"];
  // The closing step tag directly after the error line shows that the skipped wait added no line
  // of its own.
  EXPECT_NE(second.find("Action Results: \n- click error: no element for index 99\n</step_1>\n"), std::string::npos);
}

TEST_F(AgentLoopTest, ReadStateShowsOnceAndVisionModes) {
  ASSERT_TRUE(session_->GetFileSystem() != nullptr);
  ASSERT_TRUE(session_->GetFileSystem()->WriteFile("notes.md", "the note", false, false, false).has_value());
  // The file's content is shown in the read_state block of the very next request and is gone from
  // the one after, so the model has to carry what it needs in its memory.
  answer(R"({"memory": "m1", "action": [{"read_file": {"file_name": "notes.md"}}]})");
  answer(R"({"memory": "m2", "action": [{"wait": {"seconds": 0}}]})");
  answer("stop");
  auto s = settings();
  s.useVision = "always";
  auto a = agent(std::move(s));
  ASSERT_TRUE(a->Run(kLoopCtx).has_value());
  auto bodies = gateway_.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // With "always", even the first request has an image, before any action has been chosen.
  for (const auto& b : bodies) EXPECT_TRUE(hasImage(b));
  const std::string second = bodies[1]["input"][1]["content"][0]["text"];
  EXPECT_NE(second.find("<read_state>\nthe note\n</read_state>\n"), std::string::npos);
  const std::string third = bodies[2]["input"][1]["content"][0]["text"];
  EXPECT_EQ(third.find("<read_state>"), std::string::npos);

  answer(R"({"memory": "m", "action": [{"screenshot": {}}]})");
  answer("stop");
  auto n = settings();
  n.useVision = "never";
  auto never = agent(std::move(n));
  ASSERT_TRUE(never->Run(kLoopCtx).has_value());
  bodies = gateway_.Bodies();
  // The gateway keeps bodies across runs: 0 to 2 belong to the first agent, 3 and 4 to this one.
  // Body 4 follows the screenshot action and would carry an image in "auto" mode.
  EXPECT_FALSE(hasImage(bodies[4]));
}

TEST_F(AgentLoopTest, FunctionCallLoopChainsResponses) {
  gateway_.AllowPairingViolations();  // whole responses are not kept by the fake
  // The second call's arguments are not JSON. It is still executed, with no parameters, so
  // evaluate complains about its missing code, and the failure goes back to the model under call_2
  // instead of ending the run.
  reply("resp_1", vt::Json::array({vt::FunctionCallItem("fc_1", "call_1", "wait", R"({"seconds": 0})"),
                                   vt::FunctionCallItem("fc_2", "call_2", "evaluate", "not json")}));
  answer("all <done>", "resp_2");
  auto s = settings();
  s.useToolCalls = true;
  s.logRequests = true;
  s.logResponses = true;
  auto a = agent(std::move(s));
  auto text = a->Run(kLoopCtx);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "all <done>");
  auto bodies = gateway_.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The first request sends the bare task as its input, with the prompt in instructions. The
  // second sends only the two call outputs, in call order, chained to resp_1.
  EXPECT_EQ(bodies[0]["input"], "do it");
  EXPECT_EQ(bodies[0]["instructions"], a->systemPrompt);
  EXPECT_EQ(bodies[0]["tools"].size(), 23u);
  EXPECT_FALSE(bodies[0].contains("previous_response_id"));
  EXPECT_EQ(bodies[1]["previous_response_id"], "resp_1");
  ASSERT_EQ(bodies[1]["input"].size(), 2u);
  EXPECT_EQ(bodies[1]["input"][0]["type"], "function_call_output");
  EXPECT_EQ(bodies[1]["input"][0]["call_id"], "call_1");
  EXPECT_EQ(bodies[1]["input"][0]["output"], R"({"text":"Waited for 0.0 seconds"})");
  EXPECT_EQ(bodies[1]["input"][1]["call_id"], "call_2");
  EXPECT_EQ(bodies[1]["input"][1]["output"], R"({"error":"code required"})");
  bool parseLogged = false, failLogged = false, requestLogged = false;
  for (const auto& line : logs()) {
    parseLogged |= line.starts_with("failed to parse tool arguments: ");
    failLogged |= line == "tool evaluate failed: code required";
    // The length 5 is that of the task text "do it".
    requestLogged |= line.starts_with("OpenAI request summary:\n{\n  \"message_length\": 5,");
  }
  EXPECT_TRUE(parseLogged);
  EXPECT_TRUE(failLogged);
  EXPECT_TRUE(requestLogged);
}

TEST_F(AgentLoopTest, FunctionCallLoopWithoutOutputOrSteps) {
  // A response with neither text nor calls ends the loop successfully with a fixed text.
  reply("resp_1", vt::Json::array());
  auto s = settings();
  s.useToolCalls = true;
  auto a = agent(std::move(s));
  auto text = a->Run(kLoopCtx);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "no output");

  gateway_.AllowPairingViolations();
  // Empty arguments are allowed, and wait then falls back to 3 seconds. The call is still executed
  // on the last permitted step, and the text beside it survives as the outcome's text next to the
  // budget error.
  reply("resp_2", vt::Json::array({vt::MessageItem("m", "looking"), vt::FunctionCallItem("fc", "c", "wait", "")}));
  auto one = settings();
  one.useToolCalls = true;
  one.maxSteps = 1;
  auto b = agent(std::move(one));
  auto out = b->runToolCalls(kLoopCtx);
  EXPECT_EQ(out.text, "looking");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Message(), "max steps reached");
  ASSERT_EQ(slept_.size(), 1u);
  EXPECT_EQ(slept_[0], std::chrono::seconds(3));
}

TEST_F(AgentLoopTest, FailuresEndTheRunWithTheTextSoFar) {
  gateway_.PushError(400, vt::Json{{"error", {{"message", "boom"}}}});
  auto a = agent(settings());
  auto out = a->Run(kLoopCtx);
  ASSERT_FALSE(out.has_value());
  // Capturing fails without a focused page.
  session_->AgentFocusTarget.clear();
  auto b = agent(settings());
  // No answer is queued here: reading the page state comes before the model call, so the run ends
  // with the page error.
  auto state = b->runBrowserUse(kLoopCtx);
  ASSERT_TRUE(state.err);
  EXPECT_EQ(state.err->Message(), "no current page");
  // A session that cannot connect.
  auto dead = NewBrowserSession("");
  auto s = settings();
  // The agent only borrows this session, so dead must stay declared before the agent that uses it.
  s.session = dead.get();
  auto c = agent(std::move(s));
  auto connect = c->Run(kLoopCtx);
  ASSERT_FALSE(connect.has_value());
  EXPECT_EQ(connect.error().Message(), "cdp url required");
}

TEST(NewAgentTest, ErrorsInOrderAndDefaults) {
  AgentSettings s;
  // NewAgent takes its settings by value, so the same object can be passed again after each
  // failure with one more field filled in. That pins the order of the checks: task, session, then
  // key.
  EXPECT_EQ(NewAgent(s).error().Message(), "task required");
  s.task = "t";
  EXPECT_EQ(NewAgent(s).error().Message(), "browser session required");
  auto session = NewBrowserSession("http://127.0.0.1:1");
  s.session = session.get();
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(NewAgent(s).error().Message(), "OPENAI_API_KEY is required");
  ::setenv("OPENAI_API_KEY", "sk-from-env", 1);
  // Negative limits count as unset and end up as 10 steps and 1 action.
  s.maxSteps = -4;
  s.maxActionsPerStep = -1;
  auto a = NewAgent(s);
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(a.has_value());
  const Agent& agent = **a;
  ASSERT_TRUE(agent.client);
  EXPECT_EQ(agent.model, "gpt-4.1-mini");
  EXPECT_EQ(agent.maxSteps, 10);
  EXPECT_EQ(agent.maxActionsPerStep, 1);
  EXPECT_EQ(agent.useVision, "auto");
  EXPECT_EQ(agent.tools.size(), 23u);
  EXPECT_FALSE(agent.useToolCalls);
  EXPECT_EQ(agent.promptStyle, "");
  EXPECT_TRUE(agent.logger);
  // The default action limit of 1 is what gets filled into the default prompt.
  EXPECT_EQ(agent.systemPrompt, prompts::Load("system_prompt.md", 1).value());
  // A given prompt is kept with its placeholders.
  s.systemPrompt = "limit {max_actions}";
  s.client = std::make_shared<responses::Client>();
  // The key variable is unset again by now, so this succeeds only because a client is given.
  auto given = NewAgent(s);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ((*given)->systemPrompt, "limit {max_actions}");
}

TEST(StdoutLoggerTest, LinesStartWithTheLocalDateAndTime) {
  ::testing::internal::CaptureStdout();
  StdoutLogger()("hello\nworld");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Only the start of the message gets the timestamp; a line break inside it is passed through
  // without a second prefix, and one newline is added at the end.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\nworld\n)"))) << out;
}

TEST(FormatToolOutputTest, KeysCutsAndEscapes) {
  // Fields that are empty are left out, so an empty result is an empty object.
  EXPECT_EQ(formatToolOutput(std::nullopt, {}), "{}");
  ActionResult r;
  r.Content = "<a&b>";
  r.Error = "soft";
  r.Screenshot = "QUJD";
  EXPECT_EQ(formatToolOutput(std::nullopt, r),
            R"({"error":"soft","screenshot":"QUJD","screenshot_length":4,"text":"\u003ca\u0026b\u003e"})");
  // The call's error replaces the action's "soft" one. Finding it at position 0 works because keys
  // are sorted and "error" comes first.
  EXPECT_EQ(formatToolOutput(base::Error("hard"), r).find(R"({"error":"hard")"), 0u);
  ActionResult longText;
  // The two-byte character occupies bytes 2000 and 2001, so a cut at 2000 would split it. The text
  // is therefore shortened to 1999 bytes before the marker.
  longText.Content = std::string(1999, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(formatToolOutput(std::nullopt, longText),
            "{\"text\":\"" + std::string(1999, 'a') + "...\\u003ctruncated\\u003e\"}");
}

TEST(LogHelpersTest, TruncateParamsToolNamesAndOutputs) {
  base::Json list = base::Json::array();
  for (int i = 0; i < 12; ++i) list.push_back(i);
  const base::Json params = {{"list", list}, {"text", std::string(300, 'b')}, {"n", 3}};
  base::Json cut = truncateParams(params, 200);
  // Twelve items become the first ten plus the marker, hence 11. The original list is checked
  // below to still have 12, since only the copy may be cut.
  EXPECT_EQ(cut["list"].size(), 11u);
  EXPECT_EQ(cut["list"][10], "...truncated");
  EXPECT_EQ(cut["text"], std::string(200, 'b') + "...<truncated>");
  EXPECT_EQ(cut["n"], 3);
  EXPECT_EQ(params["list"].size(), 12u);
  EXPECT_EQ(truncateParams(params, 0)["text"], std::string(300, 'b'));
  EXPECT_TRUE(truncateParams(base::Json(), 200).is_null());

  EXPECT_EQ(toolNames({R"({"type":"function","name":"click"})", R"({"type":"web_search_preview"})",
                       R"({"type":"mcp","server_label":"x"})", R"({"type":"weird"})"}),
            (std::vector<std::string>{"click", "web_search_preview", "mcp", "unknown"}));
  // The user message is skipped. Text output is summarized by length and preview, while output
  // that is not a string is only marked as structured.
  base::Json outputs = summarizeToolOutputs({R"({"type":"function_call_output","call_id":"c1","output":"hello"})",
                                             R"({"type":"message","role":"user","content":"x"})",
                                             R"({"type":"function_call_output","call_id":"c2","output":[{"a":1}]})"});
  EXPECT_EQ(outputs, base::Json::parse(R"([{"call_id":"c1","output_length":5,"output_preview":"hello"},
                                           {"call_id":"c2","output_type":"structured"}])"));
}

TEST(ExtractFromResponseTest, TextRefusalsAndCalls) {
  auto response = responses::ParseResponse(R"({"id":"r","output":[
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"refusal","refusal":"b"}]},
    {"type":"reasoning","summary":[]},
    {"type":"function_call","call_id":"c1","name":"click","arguments":"{\"index\":1}"},
    {"type":"function_call","call_id":"c2","name":"wait","arguments":{"seconds":2}},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"c"}]}]})");
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  // Texts are joined with no separator, across the reasoning and call items between the messages,
  // and the refusal "b" counts as text.
  EXPECT_EQ(extractOutputText(response->output), "abc");
  auto calls = extractFunctionCalls(response->output);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Name, "click");
  EXPECT_EQ(calls[0].Arguments, "{\"index\":1}");
  EXPECT_EQ(calls[0].CallID, "c1");
  // Arguments that arrive as an object instead of a string are turned into compact JSON text, so
  // later code has one form to parse.
  EXPECT_EQ(calls[1].Arguments, "{\"seconds\":2}");
}

}  // namespace
}  // namespace vorlan::browseruse
