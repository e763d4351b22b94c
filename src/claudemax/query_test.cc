// Query against fake-claude: the options on the command line, the updates,
// the end of the exchange and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "claudeagentsdk/testing/fake_script.h"
#include "claudemax/internal.h"

namespace vorlan::claudemax {
namespace {

using base::Json;
using claudeagentsdk::testing::FakeClaudeScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The smallest request that runs: a prompt, the fake program and the environment that ties the
// child to this script. The prompt must stay "say hi", since the first test's script expects
// exactly that text.
QueryRequest requestFor(FakeClaudeScript& fake) {
  QueryRequest r;
  r.Prompt = "say hi";
  r.CLIPath = VORLAN_FAKE_CLAUDE;
  r.Env = fake.Env();
  return r;
}

// Records the updates in the order they arrive. Deltas and texts are kept for assistant updates
// only, so their lists are shorter than kinds.
struct Seen {
  std::vector<std::string> kinds;
  std::vector<std::string> deltas;
  std::vector<std::string> texts;
  UpdateHandler handler() {
    // Captures this, so the object must outlive the query that uses the handler.
    return [this](const QueryUpdate& u) -> base::Result<void> {
      kinds.push_back(u.Kind);
      if (u.Kind == "assistant") {
        deltas.push_back(u.Delta);
        texts.push_back(u.Text);
      }
      return base::Ok();
    };
  }
};

// Runs a whole exchange with the options set and checks both directions: the updates that came out
// and the flags that went in. The script has an assistant message after the result; its absence
// from the lists shows that the query stops reading there.
TEST(ClaudeMaxQuery, RunsOneExchangeAndStopsAfterTheResult) {
  FakeClaudeScript fake;
  fake.Handshake()
      .Expect({{"type", "user"}, {"session_id", "default"}, {"message", {{"role", "user"}, {"content", "say hi"}}}})
      .Send({{"type", "system"}, {"subtype", "init"}})
      .TextDelta("Hel")
      .Assistant("Hel")
      .Assistant("Hello")
      .Send({{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "allowed"}}}, {"uuid", "u"}, {"session_id", "s"}})
      .Result()
      .Assistant("after the result");
  QueryRequest r = requestFor(fake);
  // Given with blanks and a capital, so the flag checked below proves that the name went through
  // ResolveModel.
  r.Model = " Opus ";
  r.SystemPrompt = "  be brief \n";
  r.Cwd = "/tmp";
  r.MaxTurns = 3;
  Seen seen;
  auto done = Query(base::Context::Background(), r, seen.handler());
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_THAT(seen.kinds, ElementsAre("system", "stream", "assistant", "assistant", "rate_limit", "result"));
  // The two assistant messages share a key, so the second gives only what "Hello" adds to "Hel".
  // The partial text event is of kind "stream" and leaves no delta here.
  EXPECT_THAT(seen.deltas, ElementsAre("Hel", "lo"));
  EXPECT_THAT(seen.texts, ElementsAre("Hel", "Hello"));

  EXPECT_EQ(fake.Flag("--model"), "claude-opus-4-7");
  EXPECT_EQ(fake.Flag("--system-prompt"), "be brief");
  // No CanUseTool callback is set in this request, which is what selects this mode.
  EXPECT_EQ(fake.Flag("--permission-mode"), "bypassPermissions");
  EXPECT_EQ(fake.Flag("--setting-sources"), "user,project,local");
  EXPECT_EQ(fake.Flag("--max-turns"), "3");
  EXPECT_THAT(fake.Argv(), ::testing::Contains("--include-partial-messages"));
  EXPECT_EQ(fake.Recorded()["cwd"], "/tmp");
}

// The request starts with all three faults at once, and mending one uncovers the next, which pins
// the order of the checks.
TEST(ClaudeMaxQuery, OptionsCheckThePromptThenTheModelThenTheProgram) {
  QueryRequest r;
  r.Prompt = "  ";
  r.Model = "gpt-5";
  r.CLIPath = "/nope/claude";
  EXPECT_EQ(buildOptions(r).error().Message(), "claudemax: prompt is required");
  r.Prompt = "hi";
  EXPECT_EQ(AsError(buildOptions(r).error())->Code, "unsupported_model");
  r.Model = "";
  EXPECT_EQ(AsError(buildOptions(r).error())->Code, "cli_not_found");

  r.CLIPath = VORLAN_FAKE_CLAUDE;
  const char* saved = ::getenv("CLAUDE_CONFIG_DIR");
  // Copied into a string, as the pointer from getenv may not survive the setenv below.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("CLAUDE_CONFIG_DIR", "/from/process", 1);
  // From here on the request is valid, and the rest looks at how the options are filled.
  auto o = buildOptions(r);
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->Model.has_value()) << "no model: the agent's own default";
  // The request's map was empty, so the comparison also shows that nothing else of the process
  // environment is copied in.
  EXPECT_EQ(o->Env, (std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", "/from/process"}}));
  r.Env = {{"CLAUDE_CONFIG_DIR", "/given"}, {"X", "1"}};
  EXPECT_EQ(buildOptions(r)->Env, r.Env) << "the request's value wins";
  // Its answer is never asked for here; the callback only has to be present for buildOptions to
  // leave the permission mode unset.
  r.CanUseTool = [](const base::Context&, const std::string&, const Json&,
                    const claudeagentsdk::hooks::ToolPermissionContext&)
      -> base::Result<claudeagentsdk::hooks::PermissionResult> { return claudeagentsdk::hooks::PermissionResultAllow{}; };
  auto asking = buildOptions(r);
  EXPECT_FALSE(asking->PermissionMode.has_value()) << "questions go to the callback";
  EXPECT_TRUE(static_cast<bool>(asking->CanUseTool));
  // Puts the process environment back, since later tests in the same program read it too.
  if (keep) {
    ::setenv("CLAUDE_CONFIG_DIR", keep->c_str(), 1);
  } else {
    ::unsetenv("CLAUDE_CONFIG_DIR");
  }
}

// Each row scripts one way for an exchange to end and names the outcome. An empty message means
// success; an empty code with a message means a plain error that AsError does not recognise.
TEST(ClaudeMaxQuery, EndsAndFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeClaudeScript&)> script;
    std::string code;     // the package's code, or "" for a plain error
    std::string message;  // substring; "" : success
  } cases[] = {
      {"stream ends before a result", [](FakeClaudeScript& f) { f.Handshake().ExpectPrompt().Assistant("hi"); }, "",
       ""},
      {"result with is_error",
       [](FakeClaudeScript& f) { f.Handshake().ExpectPrompt().Result(true, "error_max_turns", "  ran out \n"); }, "",
       "claude code run failed (error_max_turns): ran out"},
      {"assistant says authentication_failed",
       [](FakeClaudeScript& f) {
         // The message has no content, so only its error field can cause the failure. A normal
         // message and a successful result follow, and the query must still fail.
         f.Handshake().ExpectPrompt()
             .Send({{"type", "assistant"},
                    {"error", "authentication_failed"},
                    {"message", {{"model", "claude-opus-4-7"}, {"content", Json::array()}}}})
             .Assistant("still going")
             .Result();
       },
       "unauthenticated", "Run `claude login`"},
      {"child exits asking for a sign-in",
       [](FakeClaudeScript& f) { f.Handshake().ExpectPrompt().Step(R"({"stderr":"not authenticated\n"})").Step(R"({"exit":1})"); },
       "unauthenticated", "Claude Code CLI is not authenticated."},
      {"child names an unknown model",
       [](FakeClaudeScript& f) {
         f.Handshake().ExpectPrompt().Step(R"({"stderr":"model 'claude-foo-1' is unknown"})").Step(R"({"exit":1})");
       },
       "unsupported_model", "Unsupported Claude Max model \"claude-foo-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClaudeScript fake;
    c.script(fake);
    Seen seen;
    // The same handler serves all rows, though only the outcome is checked here and not the
    // recorded updates.
    auto done = Query(base::Context::Background(), requestFor(fake), seen.handler());
    if (c.message.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().Message();
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error().Message(), HasSubstr(c.message));
    const Error* e = AsError(done.error());
    // The result with is_error lands here: its text is built in Query itself and carries none of
    // the package's codes.
    if (c.code.empty()) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code, c.code);
    }
  }
}

// The script has more messages ready, so a count of one shows that the loop left at the first
// error. SameAs checks that the handler's error was neither wrapped nor mapped.
TEST(ClaudeMaxQuery, HandlerErrorEndsTheQueryUnchanged) {
  FakeClaudeScript fake;
  fake.Handshake().ExpectPrompt().Assistant("one").Assistant("two").Result();
  const base::Error stop("stop here");
  int calls = 0;
  auto done = Query(base::Context::Background(), requestFor(fake), [&](const QueryUpdate&) -> base::Result<void> {
    ++calls;
    return base::Fail(stop);
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().SameAs(stop));
  EXPECT_EQ(calls, 1);
}

// The fake waits for the reconnect request after its first assistant message, and echoes the
// captured request id in its reply. The handler makes the call while Query is between two reads,
// so a reply must be able to arrive without the query's loop receiving it.
TEST(ClaudeMaxQuery, ReconnectDuringTheQuery) {
  FakeClaudeScript fake;
  fake.Handshake()
      .ExpectPrompt()
      .Assistant("working")
      .Step(R"({"expect":{"type":"control_request","request":{"subtype":"mcp_reconnect","serverName":"agent"}},"capture":"rc"})")
      .Step(R"({"send":"{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"{{rc}}\",\"response\":{}}}"})")
      .Result();
  QueryRequest r = requestFor(fake);
  ReconnectFunc reconnect;
  // Keeps the function beyond the query, for the late call at the end.
  r.RegisterMCPReconnect = [&](ReconnectFunc f) { reconnect = std::move(f); };
  std::optional<base::Result<void>> answered;
  auto done = Query(base::Context::Background(), r, [&](const QueryUpdate& u) -> base::Result<void> {
    // Calling it here also proves that it was registered before the first update; an empty
    // function would throw.
    if (u.Kind == "assistant") answered = reconnect("agent");
    return base::Ok();
  });
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->has_value()) << answered->error().Message();
  // The function still holds the client, which Query closed on its way out, so the call gets an
  // error instead of touching a destroyed object.
  EXPECT_EQ(reconnect("agent").error().Message(), "Not connected. Call Connect() first.") << "after the query";
}

// Cancels while the child is silent, so the query is blocked in Receive and only the context can
// end it.
TEST(ClaudeMaxQuery, CancellingEndsTheQueryAndTheChild) {
  FakeClaudeScript fake;
  fake.Handshake().ExpectPrompt().Assistant("thinking").Step(R"({"sleep_ms":30000})").Result();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller;
  const auto started = std::chrono::steady_clock::now();
  // The script sends a single message before its sleep, so the thread is assigned once. Assigning
  // over a running std::thread would end the program. The thread takes its own copy of cancel.
  auto done = Query(ctx, requestFor(fake), [&, cancel = cancel](const QueryUpdate&) -> base::Result<void> {
    canceller = std::thread([cancel] {
      // Gives the query time to return from the handler and block in its next read.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    return base::Ok();
  });
  // Joined before the assertions, because a failing ASSERT returns early and destroying a joinable
  // thread ends the program.
  canceller.join();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(base::kCanceled)) << done.error().Message();
  // Far below the fake's 30 s silence: the cap only tells the cancel from it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  const pid_t pid = fake.Recorded()["pid"].get<pid_t>();
  // Signal 0 only asks whether the process exists. A dead child that nobody waited for would still
  // count, so this also checks that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the child is gone";
}

}  // namespace
}  // namespace vorlan::claudemax
