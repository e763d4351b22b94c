/*
 * Drives a RemoteRunner through its public operations against a scripted websocket server and
 * checks both what goes out on the wire and what comes back through WaitForEvent. The server plays
 * one script per connection and releases one step of it for each message it receives, so a step's
 * position decides which request it answers. Message 0 is the initialize request and message 1 the
 * environment.start bootstrap, which is why most checks of an operation's own message begin at
 * index 2. Request ids count from 1 and run on across reconnects, so the scripted replies name
 * them as fixed numbers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "remote/runner.h"
#include "testing/testing.h"

namespace vorlan::remote {
namespace {

using namespace std::chrono_literals;
using ::vorlan::testing::WsMessage;
using ::vorlan::testing::WsScript;
using ::vorlan::testing::WsServer;

// The id has to equal that of the initialize request being answered: 1 on a fresh runner, a later
// number after a reconnect. The doubled braces are fmt escapes for single ones.
WsMessage InitOK(int id) {
  return WsMessage::Text(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"acceptedCapabilities":[]}}}})", id));
}

// Builds a JSON-RPC message without an id, which is what marks it as a notification. The params
// text is pasted in unquoted, so it must itself be valid JSON.
WsMessage Notify(const std::string& method, const std::string& params) {
  return WsMessage::Text(fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{}}})", method, params));
}

// Each test declares its peer before the runner, so the runner is destroyed first and the server
// and clock outlive it. The clock is fake and nothing in these tests advances it, so a wait ends
// through a reply, an error or a cancelled context and not through a timeout on that clock.
struct OpsPeer {
  OpsPeer() { EXPECT_TRUE(server.Start().has_value()); }
  std::unique_ptr<RemoteRunner> Make(std::string key = "tok", std::string agentID = "A") {
    RemoteInit init;
    init.AgentID = std::move(agentID);
    init.WorkspaceSessionID = "E";
    init.APIKey = std::move(key);
    init.APIEndpoint = server.url() + "/api/";
    return std::make_unique<RemoteRunner>(init, "", RemoteRunnerOptions{std::nullopt, clock});
  }
  // The k-th message (from 0) over all connections in order, as JSON.
  base::Json Sent(size_t k) {
    // Waits in real time, because the runner's writes reach the server asynchronously. Numbering
    // continues over connections: if the first one received three messages, index 3 is the first
    // message of the second.
    EXPECT_TRUE(server.WaitForMessages(k + 1, 5s));
    size_t i = 0;
    for (const auto& c : server.Connections()) {
      for (const auto& m : c.received) {
        if (i++ == k) return base::Json::parse(m.data);
      }
    }
    return nullptr;
  }
  size_t Count() {
    size_t n = 0;
    for (const auto& c : server.Connections()) n += c.received.size();
    return n;
  }
  WsServer server;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
};

TEST(RemoteRunnerOpsTest, StartsSendTheTrimmedPromptByForm) {
  OpsPeer peer;
  // Only the initialize request gets a reply. The bootstrap and the starts below go unanswered, so
  // this also shows that Start does not wait for a response to its prompt.
  peer.server.Push(WsScript().Then({InitOK(1)}));
  auto runner = peer.Make();
  // Start returns a command, and the second pair of parentheses runs it.
  auto msg = runner->Start("  hi  ", {}, "plan")();
  ASSERT_TRUE(std::holds_alternative<AgentStartedMsg>(msg));
  EXPECT_EQ(std::get<AgentStartedMsg>(msg).AgentID, "A");
  EXPECT_TRUE(runner->IsRunning());
  EXPECT_EQ(peer.Sent(1)["params"]["mode"], "plan");  // the start stored the mode before the bootstrap
  auto send = peer.Sent(2);
  EXPECT_EQ(send["method"], "environment.send");
  // Comparing the whole dump also proves that nothing else is sent: the mode given to Start is
  // absent here, since the bootstrap already carried it.
  EXPECT_EQ(send["params"].dump(),
            fmt::format(R"({{"apiEndpoint":"{}/api/","apiKey":"tok","message":"hi"}})", peer.server.url()));

  // Images change the form of the request: the same kind of start now goes out as
  // environment.start with a prompt field, not as environment.send with a message field.
  runner->Start(" look ", {"img1"}, "plan")();
  auto withImages = peer.Sent(3);
  EXPECT_EQ(withImages["method"], "environment.start");
  EXPECT_EQ(withImages["params"]["prompt"], "look");
  EXPECT_EQ(withImages["params"]["images"], base::Json::array({"img1"}));
  EXPECT_EQ(withImages["params"]["mode"], "plan");
  EXPECT_FALSE(withImages["params"].contains("forceNoTools"));

  // Answering now takes the environment.start form even without images, because it has to carry
  // forceNoTools. An ordinary start leaves that field out instead of sending false, as checked
  // above.
  runner->StartAnswerNow("now", {}, "bogus")();
  auto answerNow = peer.Sent(4);
  EXPECT_EQ(answerNow["method"], "environment.start");
  EXPECT_EQ(answerNow["params"]["forceNoTools"], true);
  EXPECT_FALSE(answerNow["params"].contains("mode"));  // an unknown mode is sent as empty, so left out
  // The runner keeps the mode as it was given; the mapping to a wire value happens when a message
  // is built.
  EXPECT_EQ(runner->GetMode(), "bogus");
}

TEST(RemoteRunnerOpsTest, StartWithoutKeyOrBeforeAnyRun) {
  OpsPeer peer;
  // A key made of blanks counts as no key at all.
  auto runner = peer.Make("  ", "");
  // With no run begun, waiting returns a finished message without an error at once, so a caller
  // that polls too early does not block.
  auto before = runner->WaitForEvent()();
  ASSERT_TRUE(std::holds_alternative<AgentFinishedMsg>(before));
  EXPECT_FALSE(std::get<AgentFinishedMsg>(before).Error.has_value());

  auto msg = runner->Start("hi", {}, "manual")();
  ASSERT_TRUE(std::holds_alternative<AgentFinishedMsg>(msg));
  const auto& fin = std::get<AgentFinishedMsg>(msg);
  EXPECT_EQ(fin.AgentID, "E");  // the environment id stands in for an empty agent id
  ASSERT_TRUE(fin.Error.has_value());
  EXPECT_EQ(fin.Error->Message(), "you are not logged in. Please run 'vor login' to authenticate");
  EXPECT_FALSE(runner->IsRunning());
  // The failed start is reported twice: as the result of the command and as the end of the run, so
  // a consumer that looks only at WaitForEvent learns of it too.
  auto end = runner->WaitForEvent()();
  ASSERT_TRUE(std::holds_alternative<AgentFinishedMsg>(end));
  EXPECT_EQ(std::get<AgentFinishedMsg>(end).Error->Message(), fin.Error->Message());
  EXPECT_TRUE(peer.server.Connections().empty());
}

TEST(RemoteRunnerOpsTest, NotificationsReachWaitForEventAndTheRunEndsWithTheRuntimesError) {
  OpsPeer peer;
  // The empty second step stands against the bootstrap. The events are in the third step, which
  // the prompt sent by Start releases.
  peer.server.Push(WsScript().Then({InitOK(1)}).Then({}).Then({
      Notify("environment.event.text_delta", R"({"delta":"he"})"),
      WsMessage::Text("{not json"),
      Notify("environment.event.tool_call_start", R"({"toolCallId":"a","requestId":"b"})"),
      Notify("environment.event.finished", R"({"error":"x"})"),
  }));
  auto runner = peer.Make();
  ASSERT_TRUE(std::holds_alternative<AgentStartedMsg>(runner->Start("go", {}, "manual")()));
  auto first = runner->WaitForEvent()();
  ASSERT_TRUE(std::holds_alternative<AgentEventMsg>(first));
  EXPECT_EQ(std::get<AgentEventMsg>(first).AgentID, "A");
  EXPECT_EQ(std::get<AgentEventMsg>(first).Event.TextDelta, "he");
  // The unparsable frame between the two events yields no message of its own. Where a tool call
  // carries both ids, requestId wins over toolCallId, so the event shows b and not a.
  auto second = runner->WaitForEvent()();
  ASSERT_TRUE(std::holds_alternative<AgentEventMsg>(second));
  EXPECT_EQ(std::get<AgentEventMsg>(second).Event.ToolCallID, "b");
  auto end = runner->WaitForEvent()();
  ASSERT_TRUE(std::holds_alternative<AgentFinishedMsg>(end));
  ASSERT_TRUE(std::get<AgentFinishedMsg>(end).Error.has_value());
  EXPECT_EQ(std::get<AgentFinishedMsg>(end).Error->Message(), "x");
  EXPECT_FALSE(runner->IsRunning());
  EXPECT_TRUE(runner->Connected());  // the garbage frame did not take the connection down
  EXPECT_EQ(peer.server.Connections().size(), 1u);
}

// A long stream of deltas read straight from their frames, mixed with
// frames that take the general road (a delta with a call id or a \u
// escape, a system message, garbage), against a consumer that lags: with
// adjacent mergeable events joined on both sides, what arrives is what was
// sent, in order.
TEST(RemoteRunnerOpsTest, AMixedStreamArrivesWholeAndInOrderPastASlowConsumer) {
  // One event reduced to what the comparison needs. The call stays empty for events that have no
  // call id.
  struct Piece {
    std::string type, call, text;
  };
  std::vector<WsMessage> frames;
  std::vector<Piece> sent;
  // The first matching branch wins, so the order of the tests matters. For example 0 is a system
  // message although it also divides by 997, and 997 is a tool call delta because 997 % 7 is 3;
  // the first garbage frame comes at 1994.
  for (int i = 0; i < 20000; ++i) {
    const std::string tok = std::string(1, static_cast<char>('a' + i % 26));
    if (i % 50 == 0) {
      frames.push_back(Notify("environment.event.system_message", fmt::format(R"({{"message":"m{}"}})", i)));
      sent.push_back({"system_message", "", fmt::format("m{}", i)});
    } else if (i % 7 == 3) {
      // Neighbours can share a type and differ in call: 3 gives a delta for c0 and 4 a delta
      // without a call id, and these two must not be merged.
      const std::string call = fmt::format("c{}", i / 100);
      frames.push_back(
          Notify("environment.event.tool_call_delta", fmt::format(R"({{"delta":"{}","toolCallId":"{}"}})", tok, call)));
      sent.push_back({"tool_call_delta", call, tok});
    } else if (i % 11 == 5) {
      // In a raw string the backslash stays in the frame as a JSON escape. The runner has to
      // decode it to the two UTF-8 bytes that are expected on the next line.
      frames.push_back(Notify("environment.event.text_delta", R"({"delta":"\u00e9"})"));
      sent.push_back({"text_delta", "", "\xC3\xA9"});
    } else if (i % 997 == 0) {
      // Nothing is added to the expected list, so a garbage frame must vanish without splitting or
      // losing its neighbours.
      frames.push_back(WsMessage::Text("{not json"));
    } else if (i % 13 == 4) {
      frames.push_back(Notify("environment.event.tool_call_delta", fmt::format(R"({{"delta":"{}"}})", tok)));
      sent.push_back({"tool_call_delta", "", tok});
    } else if (i % 3 == 1) {
      frames.push_back(Notify("environment.event.reasoning_delta", fmt::format(R"({{"delta":"{}"}})", tok)));
      sent.push_back({"reasoning_delta", "", tok});
    } else {
      // The frame holds a backslash and an n, the expected text a real newline, so the escape must
      // be decoded on this path as well.
      frames.push_back(Notify("environment.event.text_delta", fmt::format(R"({{"delta":"{}\n"}})", tok)));
      sent.push_back({"text_delta", "", tok + "\n"});
    }
  }
  frames.push_back(Notify("environment.event.finished", "{}"));
  // How many deltas arrive merged into one event depends on timing, so both lists are brought to
  // the same form first. For example 5 and 6 are both text deltas and become one piece, an
  // accented e followed by g and a newline. System messages are kept apart, so each must arrive as
  // its own event.
  auto joined = [](const std::vector<Piece>& pieces) {
    std::vector<Piece> out;
    for (const auto& p : pieces) {
      const bool mergeable = p.type != "system_message";
      if (!out.empty() && mergeable && out.back().type == p.type && out.back().call == p.call) {
        out.back().text += p.text;
      } else {
        out.push_back(p);
      }
    }
    return out;
  };

  OpsPeer peer;
  peer.server.Push(WsScript().Then({InitOK(1)}).Then({}).Then(frames));
  auto runner = peer.Make();
  ASSERT_TRUE(std::holds_alternative<AgentStartedMsg>(runner->Start("go", {}, "manual")()));
  std::vector<Piece> got;
  RemoteMsg msg;
  // The message is declared outside the loop because the one that ends it is checked afterwards.
  for (msg = runner->WaitForEvent()(); std::holds_alternative<AgentEventMsg>(msg); msg = runner->WaitForEvent()()) {
    const auto& e = std::get<AgentEventMsg>(msg).Event;
    if (e.Type == agent::kStreamEventTextDelta) {
      got.push_back({e.Type, "", e.TextDelta});
    } else if (e.Type == agent::kStreamEventReasoningDelta) {
      got.push_back({e.Type, "", e.ReasoningDelta});
    } else if (e.Type == agent::kStreamEventToolCallDelta) {
      got.push_back({e.Type, e.ToolCallID, e.ArgumentsDelta});
    } else {
      // An event of an unexpected type also lands here and then fails the comparison by its type.
      got.push_back({e.Type, "", e.SystemMessage});
    }
    if (got.size() % 64 == 0) std::this_thread::yield();  // lag behind the read task
  }
  ASSERT_TRUE(std::holds_alternative<AgentFinishedMsg>(msg));
  EXPECT_FALSE(std::get<AgentFinishedMsg>(msg).Error.has_value());
  const auto want = joined(sent), have = joined(got);
  // Equal sizes are required before the loop indexes both lists.
  ASSERT_EQ(have.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(have[i].type, want[i].type) << i;
    ASSERT_EQ(have[i].call, want[i].call) << i;
    ASSERT_EQ(have[i].text, want[i].text) << i;
  }
}

TEST(RemoteRunnerOpsTest, SettingsSendOnlyWhileConnectedButAutoAcceptPlansConnects) {
  OpsPeer peer;
  peer.server.Push(WsScript().Then({InitOK(1)}));
  auto runner = peer.Make();
  // These three setters store their values without dialling, as the empty connection list below
  // confirms.
  runner->SetModel("m1");
  runner->SetMode("plan");
  // The value is trimmed and lowercased before it is stored.
  runner->SetExperienceMode("  WorkFlow ");
  EXPECT_EQ(runner->ExperienceMode(), "workflow");
  EXPECT_TRUE(peer.server.Connections().empty());
  // Unlike the setters above, this one opens the connection, so messages 0 and 1 are the handshake
  // and the bootstrap and the setting itself is message 2.
  runner->SetAutoAcceptPlans(true);
  auto boot = peer.Sent(1);
  EXPECT_EQ(boot["method"], "environment.start");
  EXPECT_EQ(boot["params"]["mode"], "plan");  // stored values reach the runtime in the start configuration
  EXPECT_EQ(boot["params"]["model"], "m1");
  EXPECT_EQ(boot["params"]["experienceMode"], "workflow");
  EXPECT_EQ(peer.Sent(2)["method"], "environment.setAutoAcceptPlans");
  EXPECT_EQ(peer.Sent(2)["params"], base::Json::parse(R"({"enabled":true})"));
  // Pairs of given mode and wire value. An unknown mode goes out here as an empty string, whereas
  // environment.start leaves the field out.
  const std::vector<std::pair<std::string, std::string>> modes = {{"manual", "chat"}, {"plan", "plan"}, {"x", ""}};
  size_t k = 3;
  for (const auto& [mode, wire] : modes) {
    runner->SetMode(mode);
    auto sent = peer.Sent(k++);
    EXPECT_EQ(sent["method"], "environment.setMode");
    EXPECT_EQ(sent["params"], base::Json({{"mode", wire}})) << mode;
  }
  // An unknown experience mode falls back to developer instead of being passed on.
  runner->SetExperienceMode("other");
  EXPECT_EQ(peer.Sent(k++)["params"], base::Json::parse(R"({"experienceMode":"developer"})"));
}

TEST(RemoteRunnerOpsTest, AnswersAndQueuedMessagesKeepEmptyAndMissingListsApart) {
  OpsPeer peer;
  peer.server.Push(WsScript().Then({InitOK(1)}));
  auto runner = peer.Make();
  // This first call also opens the connection, so its own message has index 2. An empty list must
  // arrive as [] and not as null.
  runner->SendQuestionnaireResponse({});
  agent::QuestionnaireResult answer;
  answer.QuestionText = "q";
  answer.SelectedOptions = {"a", "b"};
  // The flag has no counterpart in the message: the expected params below hold just the texts and
  // the options.
  answer.Cancelled = true;
  runner->SendQuestionnaireResponse({answer});
  // Missing paths are sent as null, while the empty image list in the next call is sent as []. The
  // runtime can thus tell not given from given but empty.
  runner->SendExternalAccessConfirmation(true, false, std::nullopt);
  runner->QueueNudge("n", std::vector<std::string>{});
  runner->SetQueuedUserNudges({agent::QueuedNudge{"i", "m", {"x"}}});
  runner->SendSecretResponse("r", {{"K", "v"}}, false);
  EXPECT_EQ(peer.Sent(2)["params"].dump(), R"({"answers":[]})");
  EXPECT_EQ(peer.Sent(3)["params"].dump(),
            R"({"answers":[{"customInput":"","questionText":"q","selectedOption":"","selectedOptions":["a","b"]}]})");
  EXPECT_EQ(peer.Sent(4)["params"].dump(), R"({"accepted":true,"allowForSession":false,"paths":null})");
  EXPECT_EQ(peer.Sent(5)["params"].dump(), R"({"images":[],"message":"n"})");
  EXPECT_EQ(peer.Sent(6)["params"].dump(), R"({"nudges":[{"id":"i","images":["x"],"message":"m"}]})");
  EXPECT_EQ(peer.Sent(7)["params"].dump(), R"({"cancelled":false,"requestId":"r","secrets":{"K":"v"}})");
}

TEST(RemoteRunnerOpsTest, WaitedRequestsOneAtATimeWithTheirReplies) {
  OpsPeer peer;
  // The plan-file reply waits for the cancel after it, so the first
  // request is still waiting when the second comes.
  peer.server.Push(WsScript()
                       .Then({InitOK(1)})
                       .Then({})
                       .Then({})
                       .Then({Notify("environment.event.planFileCreated", R"({"path":"/p.md","context":"ctx"})")})
                       .Then({Notify("environment.event.compactionForced",
                                     R"({"before":10,"after":10,"beforeTokens":500,"afterTokens":500,"error":"nope"})")})
                       .Then({Notify("environment.event.diffResult", R"({"diff":"D"})")}));
  auto runner = peer.Make();
  // Connecting up front uses the first two script steps, so the plan-file request is message 2
  // whatever the threads do.
  ASSERT_TRUE(runner->ensureStream().has_value());
  std::optional<base::Result<std::string>> first;
  std::thread waiter([&] { first = runner->CreatePlanFile(base::Context::Background(), "make a plan"); });
  EXPECT_EQ(peer.Sent(2)["method"], "environment.createPlanFile");  // its slot was installed before the send
  // The refusal happens before anything is written. Had this request been sent, it would have
  // released the plan-file reply in place of the cancel and shifted the later indexes.
  auto again = runner->CreatePlanFile(base::Context::Background(), "again");
  // The error may be read only from a failed result, so a success is turned into a text that fails
  // the comparison.
  EXPECT_EQ(again ? std::string("sent") : again.error().Message(), "plan file request already pending");
  runner->Cancel();
  waiter.join();
  // The optional tells whether the thread stored a result, the result inside whether the request
  // succeeded. Reading both is sound only after the join.
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value()) << first->error().Message();
  EXPECT_EQ(**first, "/p.md");
  // The notification answers the waiting call and also updates the stored plan path and context.
  EXPECT_EQ(runner->GetCurrentPlanFile(), "/p.md");
  EXPECT_EQ(runner->GetPlanFilesContext(), "ctx");
  EXPECT_EQ(peer.Sent(2)["params"], base::Json::parse(R"({"userPrompt":"make a plan"})"));

  // The reply carries counts and an error together, and both are handed back; the error does not
  // blank the counts.
  auto [counts, err] = runner->ForceCompaction(base::Context::Background());
  EXPECT_EQ(counts.before, 10);
  EXPECT_EQ(counts.after, 10);
  EXPECT_EQ(counts.beforeTokens, 500);
  EXPECT_EQ(counts.afterTokens, 500);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "nope");

  auto diff = runner->GetDiff(base::Context::Background(), "main", std::nullopt, true);
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(*diff, "D");
  EXPECT_EQ(peer.Sent(5)["params"].dump(), R"({"baseBranch":"main","editedFiles":null,"forApply":true})");

  // Cancellation gives the context's error and frees the slot.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A structured binding cannot be captured by its plain name before C++20, hence the init
  // capture. The delay gives the call below time to send its request and start waiting.
  std::thread stop([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // The six script steps are used up by messages 0 to 5, so no reply comes and the cancelled
  // context is what ends the wait.
  auto cancelled = runner->CreatePlanFile(ctx, "never answered");
  stop.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
  auto msg = runner->SquashCheckpointsAsync()();
  ASSERT_TRUE(msg.Error.has_value());
  EXPECT_EQ(msg.Error->Message(), "squash is not supported for remote sessions");
  EXPECT_EQ(runner->RunReview("a", "b")().Err->Message(), "review is not supported for remote sessions");
}

TEST(RemoteRunnerOpsTest, BrokenPipeWriteReconnectsOnceAndRetries) {
  OpsPeer peer;
  peer.server.Push(WsScript().Then({InitOK(1)}));
  // The second connection's initialize has id 5: 1 to 3 went to the first handshake, bootstrap and
  // prompt, and 4 to the cancel whose write fails.
  peer.server.Push(WsScript().Then({InitOK(5)}));
  auto runner = peer.Make();
  ASSERT_TRUE(std::holds_alternative<AgentStartedMsg>(runner->Start("go", {}, "manual")()));
  // Makes the next write fail with this text, so the cancel never reaches the first connection and
  // that one ends with three messages, 0 to 2.
  runner->failNextWriteForTest("write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe");
  runner->Cancel();  // id 4 fails on the first connection, goes out again as id 7 on the second
  auto init = peer.Sent(3);
  EXPECT_EQ(init["method"], "environment.initialize");
  EXPECT_EQ(init["id"], 5);
  EXPECT_EQ(peer.Sent(4)["method"], "environment.start");  // the new connection's bootstrap
  auto retried = peer.Sent(5);
  EXPECT_EQ(retried["method"], "environment.cancel");
  EXPECT_EQ(retried["id"], 7);
  EXPECT_EQ(peer.server.Connections().size(), 2u);
  // The run survives the reconnect, and its consumer sees the loss and the recovery as two system
  // messages in this order.
  auto lost = runner->WaitForEvent()();
  auto restored = runner->WaitForEvent()();
  ASSERT_TRUE(std::holds_alternative<AgentEventMsg>(lost) && std::holds_alternative<AgentEventMsg>(restored));
  EXPECT_EQ(std::get<AgentEventMsg>(lost).Event.SystemMessage, "Remote connection lost. Reconnecting...");
  EXPECT_EQ(std::get<AgentEventMsg>(restored).Event.SystemMessage, "Remote connection restored.");
}

}  // namespace
}  // namespace vorlan::remote
