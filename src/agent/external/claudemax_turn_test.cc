// Whole external coding-agent turns: the real agent, fake-claude as the
// Claude Code program and a loopback fake of the gateway's transform
// endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/external/claudemax_testing.h"
#include "claudemax/claudemax.h"
#include "testing/eventually.h"

namespace vorlan::agent {
namespace {

using Fault = FakeTransformGateway::Fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A reply streamed as two raw text deltas, then the whole message and the
// result.
void claudeMaxStreamedReply(claudeagentsdk::testing::FakeClaudeScript& f) {
  // Four raw events go out here: message_start, two text deltas and message_stop. The assistant
  // message and the result are not stream events, so a full turn forwards exactly four
  // transform.event messages. The assistant message repeats the joined deltas, so both sources of
  // text agree on "Hello there".
  f.Stream({{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"role", "assistant"}}}})
      .TextDelta("Hello")
      .TextDelta(" there")
      .Stream({{"type", "message_stop"}})
      .Assistant("Hello there")
      .Result();
}

// Gives one entry per window item, in window order. An item without a role, such as a
// function_call, shows its type instead, and one that does not parse to an object shows "?", so a
// broken item still changes the list.
std::vector<std::string> claudeMaxWindowRoles(Agent& a) {
  std::vector<std::string> out;
  for (const WindowItem& item : ClaudeMaxPeer::window(a)) {
    auto j = base::ParseJSON(item.JSON());
    out.push_back(j && j->is_object() ? j->value("role", j->value("type", "")) : "?");
  }
  return out;
}

// The window must not be empty, since back() is taken unchecked. String content comes back as it
// is; content of another shape comes back as its JSON text, so a comparison with plain text then
// fails.
std::string claudeMaxLastContent(Agent& a) {
  auto j = base::ParseJSON(ClaudeMaxPeer::window(a).back().JSON());
  return j ? (*j)["content"].is_string() ? (*j)["content"].get<std::string>() : base::DumpJSON((*j)["content"]) : "";
}

TEST(ClaudeMaxTurn, FullTurnStreamsThroughTheGatewayAndTakesOneAssistantMessage) {
  ClaudeMaxRig rig;
  rig.fake.Handshake().ExpectPrompt();
  claudeMaxStreamedReply(rig.fake);
  rig.Arm();

  auto [text, err] = rig.Run("say hello");
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "Hello there");

  std::vector<std::string> types = rig.Types();
  // Collects what follows the second delta: the counter reaches 2 on " there", and each later
  // event that is not a delta is stored. The exact match below therefore pins the order in which a
  // finished turn reports usage, saves the window and completes, and an extra event in that
  // stretch fails it.
  std::vector<std::string> afterDeltas;
  int deltas = 0;
  for (const std::string& t : types) {
    if (t == "text_delta") {
      ++deltas;
    } else if (deltas == 2) {
      afterDeltas.push_back(t);
    }
  }
  EXPECT_EQ(deltas, 2);
  EXPECT_THAT(afterDeltas, ElementsAre("context_window_updated", "context_token_totals", "windowSave", "complete"));
  EXPECT_EQ(rig.events->Events("complete").at(0).FinalText, "Hello there");
  EXPECT_THAT(claudeMaxWindowRoles(*rig.agent), ElementsAre("user", "assistant"));
  EXPECT_EQ(claudeMaxLastContent(*rig.agent), "Hello there");
  EXPECT_EQ(ClaudeMaxPeer::turns(*rig.agent), 1);

  EXPECT_EQ(rig.fake.Flag("--model"), "claude-opus-4-7");
  EXPECT_THAT(rig.fake.Argv(), ::testing::Contains("--include-partial-messages"));
  EXPECT_EQ(rig.fake.Flag("--mcp-config"), R"({"mcpServers":{"agent":{"name":"agent","type":"sdk"}}})");
  EXPECT_EQ(rig.fake.Flag("--permission-mode"), "bypassPermissions") << "confirmations are off";
  const std::string system = rig.fake.Flag("--system-prompt");
  // Compares the first line alone; the rest of the system prompt is checked in the prompt test
  // below.
  EXPECT_EQ(system.substr(0, system.find('\n')),
            "You are running as the Claude Max local provider inside Vorlan CLI2.");
  EXPECT_EQ(rig.fake.Recorded()["cwd"], rig.home.Workspace());

  // The prompt the external agent got is the transcript of the window.
  std::string sentPrompt;
  for (const base::Json& line : rig.fake.StdinLines()) {
    // A later user line would overwrite an earlier one, so this keeps the last prompt written to
    // the program's standard input.
    if (line.is_object() && line.value("type", "") == "user") sentPrompt = line["message"]["content"];
  }
  EXPECT_EQ(sentPrompt,
            "Continue the conversation and answer the latest user request.\n\n[Conversation transcript]\n[1] user: say "
            "hello\n\nReturn the next assistant reply only.");

  // The gateway saw the start, one event per raw event, then the end.
  EXPECT_THAT(rig.gateway.ReceivedTypes(), ElementsAre("transform.start", "transform.event", "transform.event",
                                                       "transform.event", "transform.event", "transform.end"));
  const auto conns = rig.gateway.Connections();
  ASSERT_EQ(conns.size(), 1u);
  // The base URL's own path, /api, stays in front of the fixed transform path; the endpoint does
  // not replace it.
  EXPECT_EQ(conns[0].handshake.path, "/api/responses/transform/claude-code/ws");
  EXPECT_EQ(conns[0].handshake.headers.Get("Authorization"), "Bearer tok-cm");
  const base::Json start = rig.gateway.Received().at(0);
  EXPECT_EQ(start["model"], "claude-opus-4-7");
  EXPECT_EQ(start["instructions"], system);
  EXPECT_EQ(start["tool_choice"], "auto");
  EXPECT_TRUE(start["tools"].is_array() && !start["tools"].empty());
  EXPECT_TRUE(start["parallel_tool_calls"].is_boolean());
  // Index 2 is the first text delta: 0 is transform.start and 1 carries message_start.
  EXPECT_EQ(rig.gateway.Received().at(2)["event"]["delta"]["text"], "Hello") << "raw events go unchanged";
  EXPECT_FALSE(ClaudeMaxPeer::reconnectSet(*rig.agent)) << "the reconnect hook is cleared";
}

TEST(ClaudeMaxTurn, WithoutStreamEventsTheSessionIsCancelledAndTheLastAssistantTextAnswers) {
  ClaudeMaxRig rig;
  // Three assistant messages arrive and no raw event. The last one is blank and is passed over, so
  // the answer comes from msg_2, trimmed from "  final words " to "final words".
  rig.fake.Handshake().ExpectPrompt().Assistant("first").Assistant("  final words ", "msg_2").Assistant("  ", "msg_3").Result();
  rig.Arm();
  auto [text, err] = rig.Run("hi");
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "final words");
  // The wait comes before the list of received messages is read, because the gateway runs apart
  // from the turn and may record the cancel after Run has returned.
  EXPECT_TRUE(rig.gateway.WaitForEnded(std::chrono::seconds(5)));
  EXPECT_THAT(rig.gateway.ReceivedTypes(), ElementsAre("transform.start", "transform.cancel"));
}

TEST(ClaudeMaxTurn, CompletedResponseWithoutTextFallsBackToTheStreamedText) {
  // Deltas that the gateway does not turn into output text: the turn keeps
  // the text deltas it saw, or has nothing.
  ClaudeMaxRig rig(Fault::kNone);
  // Two raw events but no delta and no assistant message, so neither the stream nor the messages
  // hold any text. The query itself succeeds, and the turn must still fail rather than complete
  // with an empty answer.
  rig.fake.Handshake().ExpectPrompt()
      .Stream({{"type", "message_start"}})
      .Stream({{"type", "message_stop"}})
      .Result();
  rig.Arm();
  auto [text, err] = rig.Run("hi");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "claude max returned an empty response");
  // The window was empty before this turn, so the failed message started the conversation and is
  // kept. With an earlier exchange in place it would be removed, as the fault cases below show.
  EXPECT_THAT(claudeMaxWindowRoles(*rig.agent), ElementsAre("user")) << "the first message stays";
}

// One row of the fault table. The defaults describe a failure that is quick, carries no bridge
// error code and leaves no streamed text, so a row states just what differs.
struct ClaudeMaxFaultCase {
  std::string name;
  Fault fault = Fault::kNone;
  // Runs on a fresh rig before Arm, so it may script the fake program or change the environment
  // the turn will see.
  std::function<void(ClaudeMaxRig&)> script;
  std::string error;     // substring of the turn's error
  std::string code;      // the bridge's error code, when it is one
  bool keepsText = false;  // the streamed text stays as an assistant message
  // Lower bound on the turn's duration, which proves that a limit was really waited out. The
  // missing acknowledgement uses 4 s against a 5 s limit, leaving a second of slack; with the 20 s
  // margin added below, that turn must take between 4 and 24 s.
  std::chrono::seconds atLeast{0};
};

TEST(ClaudeMaxTurn, FaultsFailTheTurnAndKeepWhatStreamed) {
  const ClaudeMaxFaultCase cases[] = {
      {"gateway never acknowledges the end", Fault::kNoAck,
       [](ClaudeMaxRig& r) {
         r.fake.Handshake().ExpectPrompt();
         claudeMaxStreamedReply(r.fake);
       },
       "claude max transform websocket end ack timed out: context deadline exceeded", "", true,
       std::chrono::seconds(4)},
      {"gateway reports an error while ending", Fault::kErrorWhileEnding,
       [](ClaudeMaxRig& r) {
         // The reply has streamed in full before the gateway breaks, so the failure comes at the
         // very end of the turn and the text is already there to keep.
         r.fake.Handshake().ExpectPrompt();
         claudeMaxStreamedReply(r.fake);
       },
       "claude max transform websocket error: gateway broke", "", true},
      {"program not found", Fault::kNone, [](ClaudeMaxRig& r) { r.env.Set("CLAUDE_CODE_CLI_PATH", "/nope/claude"); },
       "no such file or directory", "cli_not_found"},
      {"not signed in", Fault::kNone,
       [](ClaudeMaxRig& r) {
         // The exit status alone would say little; the text on standard error is what lets the
         // failure be reported as a missing sign-in with its own code.
         r.fake.Handshake().ExpectPrompt().Step(R"({"stderr":"not authenticated\n"})").Step(R"({"exit":1})");
       },
       "Claude Code CLI is not authenticated.", "unauthenticated"},
      {"run ended in error", Fault::kNone,
       [](ClaudeMaxRig& r) {
         // The subtype and the text given to Result both appear in the turn's error: the subtype
         // in brackets, the text after the colon.
         r.fake.Handshake().ExpectPrompt().Assistant("partial").Result(true, "error_during_execution", "tool crashed");
       },
       "claude code run failed (error_during_execution): tool crashed"},
  };
  for (const ClaudeMaxFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeMaxRig rig(c.fault);
    // An earlier exchange, so a turn that keeps nothing takes its message
    // back out.
    ClaudeMaxPeer::window(*rig.agent) = Window{plainUserMessage("earlier"), WindowItem::Built(base::OrderedJson{
                                                                                {"role", "assistant"},
                                                                                {"content", "ok"}})};
    c.script(rig);
    rig.Arm();
    const auto started = std::chrono::steady_clock::now();
    auto [text, err] = rig.Run("go on");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(err);
    // A failed turn returns no text even when it keeps some: partial text goes to the window, and
    // the caller gets just the error.
    EXPECT_TRUE(text.empty());
    EXPECT_THAT(err->Message(), HasSubstr(c.error));
    if (!c.code.empty()) {
      // AsError gives null for an error that did not come from the bridge, so the pointer is
      // asserted before Code is read.
      const claudemax::Error* e = claudemax::AsError(*err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code, c.code);
    }
    EXPECT_GE(took, c.atLeast);
    // The caps only bound a turn that waits on a dead or silent peer.
    EXPECT_LT(took, c.atLeast + std::chrono::seconds(20));
    // Keeping partial text does not make the turn count: the turn counter stays at 0 and no
    // complete event is sent in each of these cases.
    EXPECT_EQ(ClaudeMaxPeer::turns(*rig.agent), 0);
    EXPECT_TRUE(rig.events->Events("complete").empty());
    if (c.keepsText) {
      // Two items from the earlier exchange, then "go on" and the partial reply. The user message
      // stays because the kept reply needs the question it answers.
      EXPECT_THAT(claudeMaxWindowRoles(*rig.agent), ElementsAre("user", "assistant", "user", "assistant"));
      EXPECT_EQ(claudeMaxLastContent(*rig.agent), "Hello there");
    } else if (c.name == "run ended in error") {
      EXPECT_THAT(claudeMaxWindowRoles(*rig.agent), ElementsAre("user", "assistant", "user", "assistant"));
      EXPECT_EQ(claudeMaxLastContent(*rig.agent), "partial") << "nothing streamed: the last assistant text";
    } else {
      EXPECT_THAT(claudeMaxWindowRoles(*rig.agent), ElementsAre("user", "assistant")) << "the message is taken back";
    }
    EXPECT_FALSE(ClaudeMaxPeer::reconnectSet(*rig.agent));
  }
}

TEST(ClaudeMaxTurn, RefusedDialTakesTheMessageBackUnlessItStartedTheConversation) {
  // Both rows end with a single user item, for opposite reasons. With an earlier message, "hi" is
  // added and then taken back; without one, "hi" opens the conversation and stays.
  for (bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "later message" : "first message");
    ClaudeMaxRig rig(Fault::kRefuseDial);
    if (earlier) ClaudeMaxPeer::window(*rig.agent) = Window{plainUserMessage("earlier")};
    rig.Arm();
    auto [text, err] = rig.Run("hi");
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Message(), HasSubstr("claude max transform websocket dial failed: "));
    EXPECT_THAT(claudeMaxWindowRoles(*rig.agent), ElementsAre("user"));
    // The gateway is dialled before the program is launched, so a refused dial leaves no child
    // process to end.
    EXPECT_TRUE(rig.fake.Recorded().is_null()) << "no program started";
  }
}

TEST(ClaudeMaxTurn, NeverCompletingGatewayTimesOutAfterTheQuery) {
  ClaudeMaxRig rig(Fault::kNeverComplete);
  *rig.responseWait = std::chrono::milliseconds(300);
  // The wait was cut to 300 ms above in place of the default 60 s. It starts once the query has
  // ended, so the time the fake program takes to stream does not count against it.
  rig.fake.Handshake().ExpectPrompt();
  claudeMaxStreamedReply(rig.fake);
  rig.Arm();
  auto [text, err] = rig.Run("hi");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "claude max transform response timed out");
  EXPECT_EQ(claudeMaxLastContent(*rig.agent), "Hello there") << "the streamed text is kept";
}

TEST(ClaudeMaxTurn, CancellingTheRunEndsTheTurnAndTheChild) {
  ClaudeMaxRig rig;
  // The sleep holds the query open after one delta, so the turn can end early by the cancel alone.
  rig.fake.Handshake().ExpectPrompt().TextDelta("Work").Step(R"({"sleep_ms":30000})").Result();
  rig.Arm();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The new thread waits for the first text_delta event, so the cancel lands in mid-stream and
  // there is text to keep. The init-capture copies cancel because a structured binding could not
  // be captured by name before C++20.
  std::thread canceller([&rig, cancel = cancel] {
    vorlan::testing::Eventually([&] { return !rig.events->Events("text_delta").empty(); });
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto [text, err] = rig.Run("hi", ctx);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::kCanceled)) << err->Message();
  // Far below the fake's 30 s silence: the cap only tells the cancel from it.
  EXPECT_LT(took, std::chrono::seconds(20));
  const pid_t pid = rig.fake.Recorded()["pid"].get<pid_t>();
  // Signal 0 delivers nothing and just asks whether the process exists. A dead child that nobody
  // has waited for still counts as existing, so this also shows that the child was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the fake child is gone";
  EXPECT_EQ(claudeMaxLastContent(*rig.agent), "Work") << "the streamed text is kept";
  EXPECT_TRUE(rig.gateway.WaitForEnded(std::chrono::seconds(5)));
}

TEST(ClaudeMaxTurn, PromptsAreTheTranscriptAndTheWrappedInstructions) {
  ClaudeMaxRig rig;
  Agent& a = *rig.agent;
  ClaudeMaxPeer::instructions(a) = "  You are careful.  \n";
  EXPECT_EQ(claudeMaxTurn::buildClaudeMaxSystemPrompt(a),
            "You are running as the Claude Max local provider inside Vorlan CLI2.\n"
            "Use Claude Code's native local tools/runtime when needed, including the attached Vorlan CLI2 MCP tools "
            "when they help.\n"
            "Do not refer to unavailable Vorlan-specific tool APIs by name; translate the task into your own native "
            "Claude Code capabilities.\n\n[Vorlan system prompt]\nYou are careful.");
  // Instructions that are blank after trimming drop the whole "[Vorlan system prompt]" section,
  // heading included.
  ClaudeMaxPeer::instructions(a) = " \n";
  EXPECT_THAT(claudeMaxTurn::buildClaudeMaxSystemPrompt(a), ::testing::EndsWith("native Claude Code capabilities."));

  EXPECT_EQ(claudeMaxTurn::buildClaudeMaxPrompt(a),
            "Continue the conversation and answer the latest user request.\n\nReturn the next assistant reply only.")
      << "an empty window has no transcript";
  auto item = [](const char* json) { return WindowItem::Built(*base::ParseOrderedJSON(json)); };
  ClaudeMaxPeer::window(a) = Window{
      item(R"({"role":"system","content":"hidden"})"),
      plainUserMessage("read a.txt"),
      item(R"({"type":"function_call","call_id":"c1","name":"read_file","arguments":" {\"query\":\"a.txt\"} "})"),
      item(R"({"type":"function_call_output","call_id":"c1","output":"alpha"})"),
      item(R"({"role":"assistant","content":"It says alpha."})"),
  };
  // Numbers follow the position in the window, not the count of lines shown: the system item is
  // left out but still uses up 1, so the transcript begins at [2]. Tool arguments are trimmed and
  // appear as plain JSON text.
  EXPECT_EQ(claudeMaxTurn::buildClaudeMaxPrompt(a),
            "Continue the conversation and answer the latest user request.\n\n[Conversation transcript]\n"
            "[2] user: read a.txt\n\n[3] tool_call read_file (call_id=c1): {\"query\":\"a.txt\"}\n\n"
            "[4] tool_result (call_id=c1): alpha\n\n[5] assistant: It says alpha.\n\n"
            "Return the next assistant reply only.");
}

TEST(ClaudeMaxTurn, TransformConnectionAndStartMessage) {
  ClaudeMaxRig rig;
  Agent& a = *rig.agent;
  struct URLCase {
    std::string base;
    std::string url;  // "" : fails with error
    std::string error;
  } urls[] = {
      {"https://gw.example/api/", "wss://gw.example/api/responses/transform/claude-code/ws"},
      {"http://gw.example", "ws://gw.example/responses/transform/claude-code/ws"},
      {"gw.example/v2", "wss://gw.example/v2/responses/transform/claude-code/ws"},
      {"  ", "", "inference base URL is not configured"},
      {"ftp://gw.example", "", "invalid inference base URL \"ftp://gw.example\": unsupported base URL scheme \"ftp\""},
  };
  // The scheme maps https to wss and http to ws, and a base without a scheme is taken as wss. A
  // trailing slash is not doubled, and a blank base is refused with a different error from an
  // unsupported scheme.
  for (const URLCase& c : urls) {
    SCOPED_TRACE(c.base);
    ClaudeMaxPeer::baseURL(a) = c.base;
    auto info = claudeMaxTurn::claudeMaxTransformConnectionInfo(a);
    if (c.url.empty()) {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().Message(), c.error);
    } else {
      ASSERT_TRUE(info.has_value()) << info.error().Message();
      EXPECT_EQ(info->first, c.url);
    }
  }
  ClaudeMaxPeer::baseURL(a) = "https://gw.example";
  ClaudeMaxPeer::upstreamBaseURL(a) = "https://up.example";
  auto info = claudeMaxTurn::claudeMaxTransformConnectionInfo(a);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->second.Get("Authorization"), "Bearer tok-cm");
  EXPECT_EQ(info->second.Get("X-Drovane-Upstream-Base-Url"), "https://up.example");

  // Model and instructions are trimmed first, so blanks count as empty. With no tools, tool_choice
  // and parallel_tool_calls are left out as well.
  EXPECT_EQ(base::DumpJSON(claudeMaxTurn::buildClaudeMaxTransformStartPayload(a, "  ", " \n", {})),
            R"({"type":"transform.start"})")
      << "empty fields are left out";
  ClaudeMaxPeer::providerContext(a) = {{"thread", "t1"}};
  tools::ToolDefinition def;
  def.name = "read_file";
  def.parameters = {{"type", "object"}};
  a.Tools().SetDisabledTools({});
  base::Json start = claudeMaxTurn::buildClaudeMaxTransformStartPayload(a, " m ", " sys ", {ToolDefinition(def)});
  EXPECT_EQ(start["model"], "m");
  EXPECT_EQ(start["instructions"], "sys");
  EXPECT_EQ(start["tools"].size(), 1u);
  EXPECT_EQ(start["tools"][0]["name"], "read_file");
  EXPECT_EQ(start["tool_choice"], "auto");
  EXPECT_EQ(start["parallel_tool_calls"], a.Choice().ParallelToolCalls());
  EXPECT_EQ(start["metadata"], (base::Json{{"provider_context", {{"thread", "t1"}}}}));

  ClaudeMaxPeer::baseURL(a) = "https://gw.example";
  // The credentials are emptied before a second agent is built from a fresh load. Its base URL is
  // valid, so the missing key is the sole reason for the error.
  rig.home.AuthJSON("{}");
  auto keyless = New(rig.home.Workspace(), rig.home.Load(), {WithBaseURL("https://gw.example"), WithSkipMCP(true)});
  EXPECT_EQ(claudeMaxTurn::claudeMaxTransformConnectionInfo(*keyless).error().Message(),
            "inference API key is required for Claude Max transform websocket mode");
  keyless->Close();
}

}  // namespace
}  // namespace vorlan::agent

namespace vorlan::agent {
namespace {

TEST(ClaudeMaxTransformSession, ForwardsOnlyNonEmptyRawEventsAndReportsEndFailures) {
  vorlan::testing::WsServer server;
  ASSERT_TRUE(server.Start().has_value());
  // Event, end: nothing comes back, then the connection drops.
  server.Push(std::move(vorlan::testing::WsScript().Then({}).Then({}).Drop()));
  auto conn = websocket::Conn::Dial(base::Context::Background(), server.url());
  ASSERT_TRUE(conn.has_value());
  // consume is not called, so no reader thread runs here and end itself meets the dropped
  // connection.
  claudeMaxTransformSession session(*conn);

  claudeagentsdk::StreamEvent empty;
  claudeagentsdk::StreamEvent raw;
  raw.Event = {{"type", "message_stop"}};
  claudeagentsdk::AssistantMessage other;
  EXPECT_FALSE(extractClaudeMaxTransformEvent(empty).has_value());
  EXPECT_FALSE(extractClaudeMaxTransformEvent(other).has_value());
  // Having nothing to forward counts as success, so a caller can pass each message of the query
  // through without sorting them first.
  ASSERT_TRUE(session.sendRawEvent(base::Context::Background(), empty).has_value());
  ASSERT_TRUE(session.sendRawEvent(base::Context::Background(), other).has_value());
  ASSERT_TRUE(session.sendRawEvent(base::Context::Background(), raw).has_value());
  auto ended = session.end(base::Context::Background());
  ASSERT_FALSE(ended.has_value());
  // A dropped connection gives "end ack failed", while a gateway that stays silent gives "end ack
  // timed out", as in the fault table. Here transform.end was sent and just its answer is missing.
  EXPECT_THAT(ended.error().Message(), ::testing::StartsWith("claude max transform websocket end ack failed: "));
  ASSERT_TRUE(server.WaitForMessages(2, std::chrono::seconds(5)));
  const auto received = server.Connections().at(0).received;
  ASSERT_EQ(received.size(), 2u) << "the empty and the other message sent nothing";
  // Compared as text, so key order matters: "event" comes before "type".
  EXPECT_EQ(received[0].data, R"({"event":{"type":"message_stop"},"type":"transform.event"})");
  EXPECT_EQ(received[1].data, R"({"type":"transform.end"})");

  session.close();
  auto again = session.end(base::Context::Background());
  ASSERT_FALSE(again.has_value());
  // After close the write of transform.end already fails, so the message lacks "ack". The two
  // prefixes tell a failed send from a failed wait.
  EXPECT_THAT(again.error().Message(), ::testing::StartsWith("claude max transform websocket end failed: "));
}

}  // namespace
}  // namespace vorlan::agent
