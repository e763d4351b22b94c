/*
 * Checks how scripted-model JSON is turned into a Script, and how bad input is refused. Most tests
 * hand text to ParseScript and then read either the parsed turns, items and settings or the
 * error's message; the last goes through LoadScript, which takes a path. Accepted scripts are
 * compared field by field, while refused ones are matched on parts of the message, so those
 * phrases and the line prefix are part of what is tested. The tests share no state and can run in
 * any order.
 */
#include "scripted/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorlan::scripted {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

TEST(ScriptFormat, ReadsRepliesFaultsAndSettings) {
  auto s = ParseScript(R"({
  "prompt": "fix it",
  "mode": "manual",
  "settings": {"idle_stream_limit_ms": 300, "retry_initial_delay_ms": 0, "max_context_tokens": 9000},
  "turns": [
    {"output": [
      {"type": "reasoning", "summary": "look first"},
      {"type": "function_call", "call_id": "c1", "name": "shell", "arguments": {"command": "ls"}, "confirm": "reject"},
      {"type": "function_call", "call_id": "c2", "name": "read_file", "arguments": "{\"path\": "}
    ], "usage": {"input_tokens": 7}},
    {"fault": "http", "status": 429, "headers": {"Retry-After": "1"}},
    {"fault": "hang"},
    {"id": "last", "output": [{"type": "message", "text": ["Do", "ne"]}]}
  ]
})");
  // The message after << is evaluated only when the assertion fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->prompt, "fix it");
  EXPECT_EQ(s->mode, "manual");
  EXPECT_EQ(s->settings.idleStreamLimit, std::chrono::milliseconds(300));
  // Zero is a setting in its own right and must survive parsing, unlike the tick below, which the
  // script leaves out and which stays unset.
  EXPECT_EQ(s->settings.retryInitialDelay, std::chrono::milliseconds(0));
  EXPECT_FALSE(s->settings.idleStreamTick);
  EXPECT_EQ(s->settings.maxContextTokens, 9000);
  EXPECT_FALSE(s->allowWorkspaceServers) << "refused unless the script allows them";
  // Faults take a place in the list just as replies do: two replies and two faults make four. The
  // assertion stops the test before a short list is indexed.
  ASSERT_EQ(s->turns.size(), 4u);

  const Turn& first = s->turns[0];
  EXPECT_EQ(first.line, 6);
  // This turn gives no id, so the parser supplies one; the fourth turn's own "last" is kept.
  EXPECT_EQ(first.responseID, "resp_1");
  EXPECT_EQ(first.inputTokens, 7);
  ASSERT_EQ(first.items.size(), 3u);
  EXPECT_EQ(first.items[0].kind, ItemKind::kReasoning);
  // Arguments written as an object are serialized again without blanks, so {"command": "ls"}
  // becomes {"command":"ls"}. Arguments written as a string skip this, which lets c2 carry
  // deliberately broken JSON.
  EXPECT_EQ(first.items[1].arguments, R"({"command":"ls"})");
  EXPECT_EQ(first.items[1].id, "fc_c1");
  EXPECT_EQ(first.items[1].line, 8);
  EXPECT_EQ(first.items[2].arguments, R"({"path": )") << "raw argument text is kept as written";

  EXPECT_EQ(s->turns[1].fault, FaultKind::kHTTPStatus);
  EXPECT_EQ(s->turns[1].httpStatus, 429);
  ASSERT_EQ(s->turns[1].headers.size(), 1u);
  EXPECT_EQ(s->turns[1].headers[0], (std::pair<std::string, std::string>{"Retry-After", "1"}));
  EXPECT_EQ(s->turns[2].fault, FaultKind::kHang);
  EXPECT_EQ(s->turns[3].responseID, "last");
  // A text given as a list stays in separate pieces, not joined into "Done".
  EXPECT_EQ(s->turns[3].items[0].deltas, (std::vector<std::string>{"Do", "ne"}));

  // Three answers are possible: "reject" gives false, and a call without "confirm", such as c2,
  // gives nullopt. An empty optional does not equal false, so the two cannot be confused here.
  EXPECT_EQ(s->ConfirmFor("c1"), false);
  EXPECT_EQ(s->ConfirmFor("fc_c1"), false) << "the item id finds the call too";
  EXPECT_EQ(s->ConfirmFor("c2"), std::nullopt);
  EXPECT_EQ(s->Calls().size(), 2u);
}

// Each bad script names its fault and the line the fault is on.
TEST(ScriptFormat, RejectsBadScriptsNamingTheLine) {
  struct Case {
    const char* name;
    std::string text;
    int line;
    const char* fault;
  } cases[] = {
      {"syntax", "{\n  \"turns\": [\n    {\"output\": [}\n  ]\n}", 3, "not valid JSON"},
      {"not an object", "[1, 2]", 1, "must be a JSON object"},
      {"no turns", "{\"prompt\": \"x\"}", 1, "needs a \"turns\" list"},
      {"empty turns", "{\"turns\": []}", 1, "\"turns\" is empty"},
      {"unknown top key", "{\"turns\": [{\"output\": [{\"type\": \"message\", \"text\": \"a\"}]}],\n \"extra\": 1}", 1,
       "unknown key \"extra\""},
      {"unknown fault", "{\"turns\": [\n{\"fault\": \"explode\"}]}", 2, "unknown fault \"explode\""},
      {"http without status", "{\"turns\": [\n\n{\"fault\": \"http\"}]}", 3, "needs a \"status\""},
      {"reply without output", "{\"turns\": [\n{\"id\": \"r\"}]}", 2, "needs an \"output\" list"},
      {"item without type", "{\"turns\": [{\"output\": [\n{\"text\": \"a\"}]}]}", 2, "needs a \"type\""},
      {"call without name", "{\"turns\": [{\"output\": [\n\n{\"type\": \"function_call\", \"call_id\": \"c\"}]}]}",
       3, "needs a \"name\""},
      {"bad confirm",
       "{\"turns\": [{\"output\": [\n{\"type\": \"function_call\", \"call_id\": \"c\", \"name\": \"shell\", "
       "\"confirm\": \"maybe\"}]}]}",
       2, "\"approve\" or \"reject\""},
      {"call id twice",
       "{\"turns\": [{\"output\": [{\"type\": \"function_call\", \"call_id\": \"c\", \"name\": \"a\"}]},\n"
       "{\"output\": [{\"type\": \"function_call\", \"call_id\": \"c\", \"name\": \"b\"}]}]}",
       2, "used again (first on line 1)"},
      {"bad setting", "{\"settings\": {\n\"idle_stream_limit_ms\": -1}, \"turns\": [{\"fault\": \"hang\"}]}", 1,
       "whole number"},
      {"workspace servers neither true nor false",
       "{\"turns\": [{\"output\": [{\"type\": \"message\", \"text\": \"a\"}]}],\n"
       "\"allow_workspace_servers\": \"yes\"}",
       1, "\"allow_workspace_servers\" must be true or false"},
      {"subagents not a map", "{\"turns\": [{\"output\": [{\"type\": \"message\", \"text\": \"a\"}]}], "
       "\"subagents\": [1]}", 1, "must map a sub-agent type"},
      {"a child's bad turn", "{\"turns\": [{\"output\": [{\"type\": \"message\", \"text\": \"a\"}]}],\n"
       "\"subagents\": {\"explore\": [\n{\"fault\": \"nope\"}]}}", 3, "unknown fault"},
      {"a child reuses a call id",
       "{\"turns\": [{\"output\": [{\"type\": \"function_call\", \"call_id\": \"c\", \"name\": \"a\"}]}],\n"
       "\"subagents\": {\"explore\": [\n{\"output\": [{\"type\": \"function_call\", \"call_id\": \"c\", \"name\": \"b\"}]}]}}",
       3, "used again (first on line 1)"},
      {"braces inside strings do not shift lines",
       "{\"prompt\": \"{{{\",\n\"turns\": [\n{\"output\": [{\"type\": \"message\", \"text\": \"}{\"}]},\n"
       "{\"fault\": \"nope\"}]}",
       4, "unknown fault"},
  };
  for (const Case& c : cases) {
    auto s = ParseScript(c.text);
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().Message(), HasSubstr("script line " + std::to_string(c.line) + ":")) << c.name;
    EXPECT_THAT(s.error().Message(), HasSubstr(c.fault)) << c.name;
  }
}

// The browser endpoint goes into config.toml: only a loopback address in
// plain URL characters gets there.
TEST(ScriptFormat, BrowserEndpointIsALoopbackAddress) {
  // Takes Json, not a string, so that a bare number can be tried too. The single hang turn
  // completes the script, leaving the address as the only thing to refuse, and dump() escapes
  // quotes and line feeds so that they reach the parser as part of the value.
  auto parse = [](const Json& url) {
    return ParseScript(Json{{"settings", {{"browser_cdp_url", url}}}, {"turns", {{{"fault", "hang"}}}}}.dump());
  };
  for (const char* ok : {"http://127.0.0.1:9222", "http://localhost:41234/", "ws://127.0.0.1:9/devtools/browser/a-b"}) {
    auto s = parse(ok);
    ASSERT_TRUE(s) << ok << ": " << s.error().Message();
    EXPECT_EQ(s->settings.browserCDPURL, ok);
  }
  // In turn: a remote host, a remote name that merely begins with the loopback address, a quote
  // and line feed that could end a TOML string and open a table, a wrong scheme, no scheme, and a
  // number.
  for (const Json& bad : {Json("http://example.com:9222"), Json("http://127.0.0.1.example.com"),
                          Json("http://127.0.0.1:9222\"\n[inference]"), Json("file:///etc/passwd"),
                          Json("localhost:9222"), Json(9222)}) {
    auto s = parse(bad);
    ASSERT_FALSE(s) << bad.dump();
    EXPECT_THAT(s.error().Message(), HasSubstr("\"browser_cdp_url\" must be an http:// or ws:// address")) << bad.dump();
  }
}

TEST(ScriptFormat, LoadNamesTheFile) {
  auto missing = LoadScript("/nonexistent/script.json");
  ASSERT_FALSE(missing);
  // The message has to repeat the path it was given.
  EXPECT_THAT(missing.error().Message(), HasSubstr("/nonexistent/script.json"));
}

}  // namespace
}  // namespace vorlan::scripted
