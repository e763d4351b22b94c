/*
 * Checks the pairing function directly, then drives a real gateway over HTTP with curl and
 * compares the replies with what the gateway recorded. Each gateway test parses a small script,
 * starts its own gateway, posts requests one after another and then reads Problems(), Log() or
 * TurnsServed(). Request numbers, response ids and turns are all counted per gateway, so the order
 * of the posts within a test is part of what it expects.
 */
#include "scripted/gateway.h"
#include "scripted/test_support.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// The arguments are a string holding JSON, as on the wire, while the scripts below give them as an
// object. The default name matters to the tests, because the text of a break quotes it.
Json call(const std::string& id, const std::string& name = "read_file") {
  return {{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", "{}"}};
}
Json output(const std::string& id) { return {{"type", "function_call_output"}, {"call_id", id}, {"output", "ok"}}; }
Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

// A break list opens with the call ids and the output ids in input order, then gives "-" lines for
// unanswered calls and "+" lines for outputs without an earlier call. An output placed before its
// own call counts as both: with output a then call a, both id lists read "a", yet two breaks
// follow.
TEST(GatewayPairing, EachBreakIsOneLineOfTheDiff) {
  struct Case {
    const char* name;
    std::vector<Json> items;
    std::vector<std::string> want;
  } cases[] = {
      {"paired", {user("u"), call("a"), output("a"), call("b"), output("b")}, {}},
      {"call without output",
       {user("u"), call("a"), output("a"), call("b", "shell")},
       {"calls:   a b", "outputs: a", "- b: function_call (shell) has no function_call_output"}},
      {"output without call",
       {user("u"), output("z")},
       {"calls:   ", "outputs: z", "+ z: function_call_output has no function_call before it"}},
      {"output before its call",
       {output("a"), call("a")},
       {"calls:   a", "outputs: a", "- a: function_call (read_file) has no function_call_output",
        "+ a: function_call_output has no function_call before it"}},
      {"custom tool calls pair too",
       {Json{{"type", "custom_tool_call"}, {"call_id", "p"}, {"name", "apply_patch"}},
        Json{{"type", "custom_tool_call_output"}, {"call_id", "p"}}},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(PairingBreaks(c.items), c.want) << c.name;
}

// A real HTTP client for the gateway: curl.
struct Posted {
  int status = 0;
  std::string body;
};
// The body goes through a temporary file, so its JSON needs no shell quoting. The header is put
// between single quotes in the command, so it must not contain one itself.
Posted post(const std::string& url, const Json& body, const std::string& header = "") {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/gateway-body-XXXXXX";
  int fd = mkstemp(path);
  std::string text = body.dump();
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string cmd = "curl -s -N -w '\\n%{http_code}' -H 'Content-Type: application/json' " +
                    (header.empty() ? std::string() : "-H '" + header + "' ") + "--data-binary @" +
                    std::string(path) + " " + url + "/responses";
  const std::string out = testing::Sh(cmd).out;
  unlink(path);
  Posted r;
  // curl's -w adds a newline and the status after the body, and a streamed body has newlines of
  // its own, so only the last one separates the two. Output "a\nb\n200" gives body "a\nb" and
  // status 200.
  auto nl = out.rfind('\n');
  r.status = std::atoi(out.substr(nl + 1).c_str());
  r.body = out.substr(0, nl);
  return r;
}

Script twoTurns() {
  auto s = ParseScript(R"({"turns": [
    {"output": [{"type": "function_call", "call_id": "c1", "name": "read_file", "arguments": {"path": "a"}}]},
    {"output": [{"type": "message", "text": "done"}]}
  ]})");
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a good result.
  EXPECT_TRUE(s) << s.error().Message();
  return *s;
}

TEST(Gateway, ServesTurnsInOrderAndChecksTheChainedInput) {
  Gateway g(twoTurns());
  ASSERT_TRUE(g.Start());
  // The inner braces become a one-element array: nlohmann builds an object from a list only when
  // every element is itself a two-element array that starts with a string.
  Posted first = post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"input", {user("go")}}});
  EXPECT_EQ(first.status, 200);
  EXPECT_THAT(first.body, HasSubstr(R"("call_id":"c1")"));
  EXPECT_THAT(first.body, HasSubstr("response.completed"));

  // A side call takes no turn.
  Posted side = post(g.BaseURL(), {{"model", "title"}, {"text", {{"format", {{"name", "commit_name"}}}}}});
  EXPECT_EQ(side.status, 200);
  EXPECT_THAT(side.body, HasSubstr(kScriptedCommitTitle));

  // The call lives in the response the request continues.
  Posted second = post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"previous_response_id", "resp_1"},
                                     {"input", {output("c1")}}});
  // The request carries the output of c1 but no call, so it can pair only if turn 1's own output
  // was added to the chain under resp_1.
  EXPECT_EQ(second.status, 200);
  EXPECT_THAT(second.body, HasSubstr("done"));
  EXPECT_TRUE(g.Problems().empty());
  EXPECT_EQ(g.TurnsServed(), 2u);

  Posted extra = post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"input", {user("again")}}});
  EXPECT_EQ(extra.status, 400);
  // The two numbers count different things: 4 includes the side call, which was the second
  // request, while 2 is the number of turns in the script.
  EXPECT_THAT(g.Problems(), ElementsAre("request 4: the script has no turn left (it has 2)"));

  std::vector<std::string> answers;
  for (const auto& r : g.Log()) answers.push_back(r.answer);
  EXPECT_THAT(answers, ElementsAre("turn 1", "side call", "turn 2", "no turn left"));
}

// The requests file holds each request once it is answered, while the run
// goes on, and the log holds no body it was not asked to keep.
TEST(Gateway, RecordsEachRequestAsItIsAnswered) {
  vorlan::testing::TempDir dir("gateway-record");
  // The file is created empty first, because RecordTo needs one that already exists.
  const std::string path = dir.Write("requests.jsonl", "");
  Gateway g(twoTurns(), /*keepBodies=*/false);
  ASSERT_TRUE(g.RecordTo(path));
  ASSERT_TRUE(g.Start());
  ASSERT_EQ(post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"input", {user("go")}}}).status, 200);
  // Read as soon as curl has returned, so the line must be in the file by the time the client has
  // its whole answer. The exact comparison works because ordered_json keeps keys in insertion
  // order.
  EXPECT_EQ(testsupport::ReadText(path),
            R"({"n":1,"path":"/v1/responses","answer":"turn 1","body":{"model":"m","stream":true,"input":)" +
                Json::array({user("go")}).dump() + "}}\n");
  ASSERT_EQ(post(g.BaseURL(), {{"model", "title"}, {"text", {{"format", {{"name", "commit_name"}}}}}}).status, 200);
  const std::string text = testsupport::ReadText(path);
  // Two newlines after two requests show that the second line was appended and the first was kept.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_THAT(text, HasSubstr(R"({"n":2,"path":"/v1/responses","answer":"side call","body":{"model":"title")"));
  for (const auto& r : g.Log()) EXPECT_TRUE(r.body.is_null()) << r.answer;
  EXPECT_FALSE(g.RecordTo(dir / "missing/requests.jsonl"));
}

TEST(Gateway, ABrokenRequestTakesNoTurnAndIsKeptWithItsDiff) {
  Gateway g(twoTurns());
  ASSERT_TRUE(g.Start());
  ASSERT_EQ(post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"input", {user("go")}}}).status, 200);
  // The whole window resent, without the output of c1.
  Posted broken = post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"input", {user("go"), call("c1"), user("?")}}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_THAT(broken.body, HasSubstr("scripted gateway"));
  ASSERT_EQ(g.Problems().size(), 1u);
  // User messages play no part in the diff; the empty outputs list still gets its line, with a
  // space after the colon.
  EXPECT_EQ(g.Problems()[0],
            "request 2 breaks tool pairing:\n  calls:   c1\n  outputs: \n"
            "  - c1: function_call (read_file) has no function_call_output");
  EXPECT_EQ(g.TurnsServed(), 1u);

  // The turn is still there for a sound request.
  Posted fixed = post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"input", {user("go"), call("c1"), output("c1")}}});
  // Without a previous_response_id the whole resent window is checked by itself, and here c1 is
  // both called and answered in it.
  EXPECT_EQ(fixed.status, 200);
  EXPECT_EQ(g.TurnsServed(), 2u);

  // The empty input is spelled Json::array() because empty braces would make it null.
  Posted unknownChain =
      post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"previous_response_id", "resp_9"}, {"input", Json::array()}});
  EXPECT_EQ(unknownChain.status, 400);
  // Both turns are used up by now, so the status alone could also mean that no turn is left. The
  // text shows that the unknown id is what gets reported.
  EXPECT_THAT(g.Problems().back(), HasSubstr("previous_response_id resp_9 names no response the gateway served"));
}

// Each request is checked only for what is new since the response it names,
// against that response's own chain: a request may continue any served
// response, not just the newest, and a break still shows its whole chain.
TEST(Gateway, ChainedRequestsAreJudgedAgainstTheResponseTheyContinue) {
  auto script = ParseScript(R"({"turns": [
    {"output": [{"type": "function_call", "call_id": "c1", "name": "read_file", "arguments": {}}]},
    {"output": [{"type": "function_call", "call_id": "c2", "name": "shell", "arguments": {}}]},
    {"output": [{"type": "message", "text": "one"}]},
    {"output": [{"type": "message", "text": "two"}]}
  ]})");
  ASSERT_TRUE(script) << script.error().Message();
  Gateway g(*script);
  ASSERT_TRUE(g.Start());
  // An empty prev leaves previous_response_id out of the body, which starts a new chain.
  auto send = [&](const char* prev, std::vector<Json> items) {
    Json body = {{"model", "m"}, {"stream", true}, {"input", Json(std::move(items))}};
    if (*prev) body["previous_response_id"] = prev;
    return post(g.BaseURL(), body).status;
  };
  ASSERT_EQ(send("", {call("x"), output("x")}), 200);  // resp_1, calls c1
  ASSERT_EQ(send("", {user("go")}), 200);              // resp_2, calls c2
  // x was called in resp_1's chain, so answering it again is no break...
  EXPECT_EQ(send("resp_1", {output("c1"), output("x")}), 200);
  // ...but resp_2's chain never called it.
  EXPECT_EQ(send("resp_2", {output("c2"), output("x")}), 400);
  // The new input has no tool item at all; the break comes from c2, which resp_2 called and this
  // request leaves open.
  EXPECT_EQ(send("resp_2", {user("skip")}), 400);
  // The two refusals used no turn and left resp_2 open to be continued, so this sixth request gets
  // the fourth turn.
  EXPECT_EQ(send("resp_2", {output("c2")}), 200);
  // The refused requests are numbered like the others. Each diff lists c2 among the calls although
  // neither request sent that call, since it comes from the chain.
  EXPECT_THAT(g.Problems(),
              ElementsAre("request 4 breaks tool pairing:\n  calls:   c2\n  outputs: c2 x\n"
                          "  + x: function_call_output has no function_call before it",
                          "request 5 breaks tool pairing:\n  calls:   c2\n  outputs: \n"
                          "  - c2: function_call (shell) has no function_call_output"));
  EXPECT_EQ(g.TurnsServed(), 4u);
}

TEST(Gateway, CompactionCallsTakeNoTurnButArePairChecked) {
  Gateway g(twoTurns());
  ASSERT_TRUE(g.Start());
  const std::string tags = "Vorlan-Tags: mode:agent,feature:compaction";
  // This asks for a stream just as a turn request does, so the tag in the header is what sets it
  // apart.
  Posted summary = post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"input", {user("summarize")}}}, tags);
  EXPECT_EQ(summary.status, 200);
  EXPECT_THAT(summary.body, HasSubstr(kScriptedSummary));
  EXPECT_THAT(summary.body, HasSubstr("response.completed"));
  Posted broken = post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"input", {user("s"), output("gone")}}}, tags);
  EXPECT_EQ(broken.status, 400);
  ASSERT_EQ(g.Problems().size(), 1u);
  EXPECT_THAT(g.Problems()[0], HasSubstr("request 2 (compaction) breaks tool pairing"));
  // The first turn is still the next one served.
  Posted first = post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"input", {user("go")}}});
  EXPECT_THAT(first.body, HasSubstr(R"("call_id":"c1")"));
  std::vector<std::string> answers;
  for (const auto& r : g.Log()) answers.push_back(r.answer);
  // A refused compaction request is logged as a violation, not as a compaction call.
  EXPECT_THAT(answers, ElementsAre("compaction call", "pairing violation", "turn 1"));
}

TEST(Gateway, AChildAgentsRunTakesNoTurn) {
  Gateway g(twoTurns());
  ASSERT_TRUE(g.Start());
  Posted side = post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"input", {user("any tip?")}}},
                     "Vorlan-Subagent-Id: sess-1/tip_observer");
  // The script defines no turns for sub-agents, so the child gets the fixed message and c1 is
  // still there for the main request after it.
  EXPECT_EQ(side.status, 200);
  EXPECT_THAT(side.body, HasSubstr("Nothing to add."));
  Posted first = post(g.BaseURL(), {{"model", "m"}, {"stream", true}, {"input", {user("go")}}});
  EXPECT_THAT(first.body, HasSubstr(R"("call_id":"c1")"));
  std::vector<std::string> answers;
  for (const auto& r : g.Log()) answers.push_back(r.answer);
  EXPECT_THAT(answers, ElementsAre("side agent call", "turn 1"));
  EXPECT_TRUE(g.Problems().empty());
}

TEST(Gateway, ScriptedStatusCarriesItsHeaders) {
  auto s = ParseScript(R"({"turns": [{"fault": "http", "status": 429, "headers": {"Retry-After": "3"}}]})");
  ASSERT_TRUE(s);
  Gateway g(*s);
  ASSERT_TRUE(g.Start());
  // post() returns only status and body, so this test runs curl itself, with -i to put the
  // response headers into the output.
  std::string cmd = "curl -s -i -H 'Content-Type: application/json' --data '{\"stream\":true,\"input\":[]}' " +
                    g.BaseURL() + "/responses";
  const std::string out = testing::Sh(cmd).out;
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 429"));
  EXPECT_THAT(out, HasSubstr("Retry-After: 3"));
  EXPECT_THAT(out, HasSubstr("scripted status 429"));
}

}  // namespace
}  // namespace vorlan::scripted
