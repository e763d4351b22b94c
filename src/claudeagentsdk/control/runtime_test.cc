/*
 * Runs a Runtime against a scripted fake agent in a real child process and checks what crosses the
 * line in both directions. Each fixture test writes a list of JSON steps, builds a transport on
 * it, connects, and then compares replies, messages and errors with exact values. The initialize
 * exchange comes first, because Connect returns once its request has been answered or has failed;
 * later control requests and Receive depend on it. Threads appear where a blocking call must be in
 * flight while the test or the script does something else. The last test starts no child and
 * covers the initialize time limit alone.
 */
#include "claudeagentsdk/control/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock.h"
#include "claudeagentsdk/transport/errors.h"
#include "testing/temp_dir.h"

namespace vorlan::claudeagentsdk::control {
namespace {

using base::Json;
namespace fs = std::filesystem;

// Builds scripts for the fake agent. The static helpers return single steps or patterns, and
// fake() turns a list of them into a transport. A step that captures a request under a name lets
// later steps insert that request's id as {{name}}, which is needed because the runtime picks its
// ids at run time.
class RuntimeFakeClaudeTest : public ::testing::Test {
 protected:
  // Steps are JSON values, one a line of the script.
  std::shared_ptr<transport::SubprocessCLITransport> fake(const std::vector<Json>& steps) {
    // The stream is flushed and closed when the helper returns, so the script is complete on disk
    // before the test can use the transport. dump() without indentation escapes line breaks inside
    // strings, which keeps one step on one line.
    std::ofstream out(dir_ + "/script");
    for (const auto& s : steps) out << s.dump() << "\n";
    transport::Options o;
    o.CLIPath = VORLAN_FAKE_CLAUDE;
    o.Env["FAKE_CLAUDE_SCRIPT"] = dir_ + "/script";
    return std::make_shared<transport::SubprocessCLITransport>(o);
  }

  // The pattern leaves out request_id, since the test can't know it beforehand; the capture keeps
  // it as "init" for a later answer("init", ...). Tests that register hooks pass a fuller request
  // to compare with.
  static Json expectInit(const Json& request = {{"subtype", "initialize"}}) {
    return {{"expect", {{"type", "control_request"}, {"request", request}}}, {"capture", "init"}};
  }
  // Gives a success reply to a request captured earlier as var. The result is sent as text rather
  // than as a JSON value, with a placeholder that the fake fills in: answer("init", ...) carries
  // "request_id":"{{init}}".
  static Json answer(const std::string& var, const Json& payload) {
    Json line = {{"type", "control_response"},
                 {"response", {{"subtype", "success"}, {"request_id", "@@"}, {"response", payload}}}};
    std::string text = line.dump();
    // The id precedes the payload in the dumped text, so the first "@@" found is the one meant for
    // replacement.
    text.replace(text.find("@@"), 2, "{{" + var + "}}");
    return {{"send", text}};
  }
  // Plays a request from the agent to the runtime, with an id chosen by the test. A null body
  // leaves the "request" key out altogether, which is how c4 provokes the missing payload error.
  static Json request(const std::string& id, const Json& body) {
    Json line = {{"type", "control_request"}, {"request_id", id}};
    if (!body.is_null()) line["request"] = body;
    return {{"send", line}};
  }
  // This is a pattern for an expect_set entry and not a step of its own. The id ties the expected
  // reply to one request, whatever order the replies come in.
  static Json success(const std::string& id, const Json& payload) {
    return {{"match",
             {{"type", "control_response"},
              {"response", {{"subtype", "success"}, {"request_id", id}, {"response", payload}}}}}};
  }
  static Json error(const std::string& id, const std::string& text) {
    return {{"match",
             {{"type", "control_response"},
              {"response", {{"subtype", "error"}, {"request_id", id}, {"error", text}}}}}};
  }

  // tmp_ has to stay above dir_: members are initialised in declaration order and dir_ is built
  // from tmp_.Str().
  vorlan::testing::TempDir tmp_{"fake-claude"};
  const std::string dir_ = tmp_.Str();
};

// The agent sends five requests before it answers initialize, so the runtime must serve incoming
// requests while Connect is still waiting. The replies are then matched as a set together with the
// two requests made by the test, since handlers and threads may finish in any order. Finally "b"
// is answered before "a", which would swap the results if answers were paired by arrival instead
// of by id.
TEST_F(RuntimeFakeClaudeTest, ConcurrentRequestsBothWaysPairById) {
  Json suggestion = {{"type", "setMode"}, {"mode", "plan"}, {"destination", "session"}};
  auto t = fake({
      expectInit({{"subtype", "initialize"}, {"hooks", Json::parse(R"({"PreToolUse":[{"hookCallbackIds":["hook_0"],"matcher":null}]})")}}),
      request("c1", {{"subtype", "can_use_tool"},
                     {"tool_name", "Bash"},
                     {"input", {{"command", "ls"}}},
                     {"permission_suggestions", {suggestion}}}),
      request("c2", {{"subtype", "hook_callback"}, {"callback_id", "hook_0"}, {"input", {{"x", 1}}},
                     {"tool_use_id", "tu_9"}}),
      request("c3", {{"subtype", "mcp_message"}, {"server_name", "nope"}, {"message", {{"id", 7}, {"method", "m"}}}}),
      request("c4", nullptr),
      request("c5", {{"subtype", "weird"}}),
      answer("init", {{"commands", Json::array()}}),
      {{"expect_set",
        {success("c1", {{"behavior", "allow"},
                        {"updatedInput", {{"command", "ls"}}},
                        {"updatedPermissions", {{{"type", "setMode"}, {"mode", "plan"}, {"destination", "session"}}}}}),
         success("c2", {{"continue", false}}),
         success("c3", {{"mcp_response",
                         {{"jsonrpc", "2.0"},
                          {"id", 7},
                          {"error", {{"code", -32601}, {"message", "Server 'nope' not found"}}}}}}),
         error("c4", "missing request payload"), error("c5", "unsupported control request subtype: weird"),
         Json{{"match", {{"type", "control_request"}, {"request", {{"subtype", "first"}}}}}, {"capture", "a"}},
         Json{{"match", {{"type", "control_request"}, {"request", {{"subtype", "second"}}}}}, {"capture", "b"}}}}},
      answer("b", {{"which", "second"}}),
      answer("a", {{"which", "first"}}),
      {{"send", R"({"type":"assistant","n":1})"}},
  });
  // Atomic because the runtime may call the hook on a thread other than the one that reads the
  // count at the end.
  std::atomic<int> hook_calls{0};
  std::map<hooks::Event, std::vector<hooks::HookMatcher>> cfg;
  cfg["PreToolUse"] = {hooks::HookMatcher{
      std::nullopt,
      {[&](const base::Context&, const Json& input, const std::optional<std::string>& tool_use_id,
           const hooks::Context&) -> base::Result<hooks::Result> {
        EXPECT_EQ(input, Json({{"x", 1}}));
        EXPECT_EQ(tool_use_id, "tu_9");
        ++hook_calls;
        hooks::Result r;
        r.Continue = false;
        return r;
      }},
      {}}};
  hooks::PermissionHandler allow = [&](const base::Context&, const std::string& tool, const Json& input,
                                       const hooks::ToolPermissionContext& pctx) -> base::Result<hooks::PermissionResult> {
    EXPECT_EQ(tool, "Bash");
    EXPECT_EQ(input, Json({{"command", "ls"}}));
    hooks::PermissionResultAllow a;
    // The handler hands back the suggestions and leaves the input alone. The expected c1 reply
    // still contains updatedInput, so the runtime has to fill it with the original
    // {"command":"ls"}.
    a.UpdatedPermissions = pctx.Suggestions;
    return hooks::PermissionResult(a);
  };
  auto rt = Runtime::NewRuntime(t, std::chrono::seconds(10), allow, std::make_shared<hooks::Registry>(cfg), {});
  auto connected = rt->Connect(base::Context::Background());
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  EXPECT_EQ(rt->ServerInfo(), Json({{"commands", Json::array()}}));
  // SendControl blocks until its answer arrives, so the two calls need their own threads to be
  // pending together. Which one is sent first is left open; the script tells them apart by
  // subtype.
  auto first = std::async(std::launch::async, [&] {
    return rt->SendControl(base::Context::Background(), {{"subtype", "first"}}, std::chrono::seconds(10));
  });
  auto second = std::async(std::launch::async, [&] {
    return rt->SendControl(base::Context::Background(), {{"subtype", "second"}}, std::chrono::seconds(10));
  });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(**a, Json({{"which", "first"}}));
  EXPECT_EQ(**b, Json({{"which", "second"}}));
  // The first thing Receive yields is the assistant line, as its raw text, although many control
  // lines came before it. Control traffic must not leak into the message stream.
  auto msg = rt->Receive(base::Context::Background());
  ASSERT_TRUE(msg.has_value()) << msg.error().Message();
  EXPECT_EQ(**msg, R"({"type":"assistant","n":1})");
  // Once the script has run out, the end of the stream is a successful result holding no value,
  // not an error.
  auto end = rt->Receive(base::Context::Background());
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(hook_calls.load(), 1);
  // Sending is refused as soon as the stream has ended, even before Close is called.
  EXPECT_EQ(rt->SendUser(base::Context::Background(), Json::object()).error().Message(),
            "Not connected. Call Connect() first.");
  EXPECT_TRUE(rt->Close().has_value());
  EXPECT_EQ(rt->Receive(base::Context::Background()).error().Message(), "Not connected. Call Connect() first.");
  // A second Close must succeed as well, so callers may close again without tracking state.
  EXPECT_TRUE(rt->Close().has_value());
  // A closed runtime can't be revived on the same transport: Connect now fails with the
  // transport's state as the reason.
  EXPECT_EQ(rt->Connect(base::Context::Background()).error().Message(), "transport is not connected");
}

TEST_F(RuntimeFakeClaudeTest, UnansweredInitializeTimesOutAndClosesTheRuntime) {
  // The limit runs on the connect context's clock; the fake is still in its
  // silence when the limit's timer fires.
  auto t = fake({expectInit(), {{"sleep_ms", 60000}}});
  auto rt = Runtime::NewRuntime(t, std::chrono::milliseconds(200), nullptr, nullptr, {});
  auto clock = std::make_shared<base::FakeClock>();
  auto connecting = std::async(std::launch::async, [&] { return rt->Connect(base::Context::Background(clock)); });
  // Waiting for the timer to be armed matters: if the clock advanced first, Connect would set its
  // 200 ms limit from the later time and then wait for an advance that never comes.
  ASSERT_TRUE(clock->WaitForTimerIn(std::chrono::milliseconds(200), std::chrono::milliseconds(30000)));
  // A zero wait just polls. Connect must still be pending here, because fake time has not moved
  // yet.
  EXPECT_EQ(connecting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const pid_t pid = t->Pid();
  // Signal 0 delivers nothing and merely tests whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the fake is still silent";
  clock->Advance(std::chrono::milliseconds(200));
  auto err = connecting.get();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "initialize: control request timeout");
  ASSERT_NE(AsRequestError(err.error()), nullptr);
  EXPECT_EQ(AsRequestError(err.error())->Subtype, "initialize");
  // The failed Connect must have both ended and reaped the child, since an unreaped zombie would
  // still make this call return 0.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(rt->SendUser(base::Context::Background(), Json::object()).error().Message(),
            "Not connected. Call Connect() first.");
}

// The fake stays alive for 10 s after its error reply, so Connect has to fail because of that
// reply and not because the stream ended.
TEST_F(RuntimeFakeClaudeTest, ErrorAnswerToInitializeFailsConnect) {
  auto t = fake({expectInit(),
                 {{"send", R"({"type":"control_response","response":{"subtype":"error","request_id":"{{init}}","error":"bad auth"}})"}},
                 {{"sleep_ms", 10000}}});
  auto rt = Runtime::NewRuntime(t, std::chrono::seconds(10), nullptr, nullptr, {});
  auto err = rt->Connect(base::Context::Background());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "error: bad auth");
}

TEST_F(RuntimeFakeClaudeTest, FloodWithoutConsumerDoesNotHoldClose) {
  auto t = fake({expectInit(), answer("init", Json::object()),
                 {{"send", R"({"type":"assistant"})"}, {"repeat", 150}}, {{"sleep_ms", 30000}}});
  auto rt = Runtime::NewRuntime(t, std::chrono::seconds(10), nullptr, nullptr, {});
  ASSERT_TRUE(rt->Connect(base::Context::Background()).has_value());
  const pid_t pid = t->Pid();
  // Real time passes here so that the 150 unread messages can pile up before Close is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Close must not wait for a consumer of the flood nor for the fake's 30 s
  // silence: the cap only tells those apart.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt->Close().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(::kill(pid, 0), 0) << "fake-claude " << pid << " is still there";
}

// The fake echoes the ids it captured, which makes the runtime's numbering visible to the test,
// and then exits without answering the second request.
TEST_F(RuntimeFakeClaudeTest, RequestIdsCountFromOneAndChildExitEndsWaitingRequests) {
  auto t = fake({{{"expect", {{"type", "control_request"}, {"request", {{"subtype", "initialize"}}}}}, {"capture", "init"}},
                 answer("init", Json::object()),
                 {{"expect", {{"type", "control_request"}}}, {"capture", "x"}},
                 {{"send", R"({"type":"echo","ids":["{{init}}","{{x}}"]})"}},
                 {{"sleep_ms", 100}},
                 {{"exit", 0}}});
  auto rt = Runtime::NewRuntime(t, std::chrono::seconds(10), nullptr, nullptr, {});
  ASSERT_TRUE(rt->Connect(base::Context::Background()).has_value());
  auto waiting = std::async(std::launch::async, [&] {
    return rt->SendControl(base::Context::Background(), {{"subtype", "mcp_reconnect"}, {"serverName", "s"}},
                           std::chrono::seconds(10));
  });
  // The echo is sent after the fake has seen the second request, so receiving it also proves that
  // the request is on its way.
  auto echo = rt->Receive(base::Context::Background());
  ASSERT_TRUE(echo.has_value() && echo->has_value());
  auto ids = Json::parse(**echo)["ids"];
  // The counter is the last part of the id. Initialize takes 1, so the first request made by a
  // caller gets 2.
  EXPECT_THAT(ids[0].get<std::string>(), ::testing::MatchesRegex("req_[0-9]{19}_1"));
  EXPECT_THAT(ids[1].get<std::string>(), ::testing::MatchesRegex("req_[0-9]{19}_2"));
  auto got = waiting.get();
  ASSERT_FALSE(got.has_value());
  // Losing the child fails the pending request at once with the end of stream error, well ahead of
  // its 10 s limit, while Receive below reports the same event as a normal end.
  EXPECT_TRUE(got.error().Is(kEndOfStream));
  auto end = rt->Receive(base::Context::Background());
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_FALSE(end->has_value());
}

// The cancel comes about 50 ms in and the answer no sooner than 300 ms after the request, so the
// answer finds nobody waiting. It must vanish: the next message received is "after".
TEST_F(RuntimeFakeClaudeTest, CancelledRequestIsRemovedAndItsLateAnswerDropped) {
  auto t = fake({expectInit(), answer("init", Json::object()),
                 {{"expect", {{"type", "control_request"}}}, {"capture", "x"}},
                 {{"sleep_ms", 300}},
                 answer("x", {{"late", true}}),
                 {{"send", R"({"type":"after"})"}}});
  auto rt = Runtime::NewRuntime(t, std::chrono::seconds(10), nullptr, nullptr, {});
  ASSERT_TRUE(rt->Connect(base::Context::Background()).has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init capture copies cancel into the thread; a structured binding can't be captured by
  // plain name before C++20.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto got = rt->SendControl(ctx, {{"subtype", "interrupt"}}, std::chrono::seconds(10));
  // Join before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread terminates the program.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::kCanceled));
  auto next = rt->Receive(base::Context::Background());
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, R"({"type":"after"})");
}

// The variable is read as milliseconds and 60 s is the floor. "120000" gives 120 s, "30000" would
// give 30 s and is lifted to 60 s, and "90000.5" keeps its fraction as 90000500 microseconds. Text
// that isn't a plain number, such as "2m", counts as unset.
TEST(DefaultInitializeTimeoutTest, MillisecondsRaiseTheLimitOnly) {
  struct Case {
    const char* value;
    base::Duration want;
  };
  const std::vector<Case> cases = {{nullptr, std::chrono::seconds(60)},
                                   {"120000", std::chrono::seconds(120)},
                                   {"30000", std::chrono::seconds(60)},
                                   {"2m", std::chrono::seconds(60)},
                                   {"90000.5", std::chrono::microseconds(90000500)},
                                   {"-5", std::chrono::seconds(60)},
                                   {"", std::chrono::seconds(60)}};
  for (const auto& c : cases) {
    // A null value stands for an unset variable, which is a different case from one set to empty
    // text.
    if (c.value) {
      ::setenv("CLAUDE_CODE_STREAM_CLOSE_TIMEOUT", c.value, 1);
    } else {
      ::unsetenv("CLAUDE_CODE_STREAM_CLOSE_TIMEOUT");
    }
    EXPECT_EQ(defaultInitializeTimeout(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("CLAUDE_CODE_STREAM_CLOSE_TIMEOUT");
  auto rt = Runtime::NewRuntime(nullptr, std::chrono::milliseconds(200), nullptr, nullptr, {});
  // The floor belongs to the default alone; a limit passed in explicitly is kept even when it is
  // shorter.
  EXPECT_EQ(rt->InitializeTimeout(), std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace vorlan::claudeagentsdk::control
