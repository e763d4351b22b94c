/*
 * Drives a conversation through the decisions behind a stateful request: which window items to
 * send, whether to name the previous response, whether to store, and what to record once a
 * response arrives. S writes the selection, chain state and window straight into the agent, then
 * calls the conversation's own methods, so a case needs no real turn to set it up. The strip tests
 * call the pure functions directly, and the last test runs the same steps in order over a fake
 * server.
 */
#include "agent/stateful.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/window/window_items_testing.h"
#include "agent/session_controls_testing.h"
#include "http/transport/request_option.h"
#include "responses/responses.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {

template <typename Tag>
struct AgentAccess;
namespace {

// The chain state the stateful request reads, through the session-controls door.
struct S {
  // A maker-managed selection (or another) with server state allowed.
  static void select(Agent& a, const std::string& selectionID, bool withContext = true) {
    // The two flags are kept opposite: server state is on only for a managed selection, and naming
    // a previous response is disabled exactly when it is off.
    SC::modelSelectionID(a) = selectionID;
    SC::statefulResponsesEnabled(a) = config::IsVorlanManagedSelectionID(selectionID);
    SC::disablePreviousResponseID(a) = !SC::statefulResponsesEnabled(a);
    SC::appContext(a) = withContext ? context::NewContext() : nullptr;
  }
  static void state(Agent& a, std::string id, int64_t synced) {
    SC::previousResponseID(a) = std::move(id);
    SC::serverSyncedWindowSize(a) = synced;
  }
  static Window& window(Agent& a) { return SC::window(a); }
  static std::string& previousResponseID(Agent& a) { return SC::previousResponseID(a); }
  static int64_t synced(Agent& a) { return SC::serverSyncedWindowSize(a); }
  static StatefulInput input(Agent& a) { return a.History().statefulRequestInput(SC::window(a)); }
  static bool store(Agent& a) { return a.History().shouldStoreResponses(); }
  static void synced(Agent& a, const std::string& id) { a.History().markStatefulResponseSynced(id); }
};

}  // namespace

namespace {

using testing::ItemJSONs;
using testing::OkOutputItem;
using testing::ShellCallItem;
using testing::UserItem;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

WindowItem tagged(std::string_view text) {
  return buildUserMessageItem(text, {}, {{std::string(kMetadataMode), "auto"}});
}


// Both calls have their outputs, so pairing repair drops nothing. With 5 items synced, c2's call
// is in the synced part and its output comes first in the tail: what is sent is that output, u3
// and u4.
Window eightItems() {
  return {UserItem("u1"), ShellCallItem("c1"), OkOutputItem("c1"), UserItem("u2"), ShellCallItem("c2"), OkOutputItem("c2"), UserItem("u3"), UserItem("u4")};
}

class StatefulTest : public ::testing::Test {
 protected:
  FakeHome home;
  AgentPtr agent = New(home.Workspace(), nullptr, {});
};

TEST_F(StatefulTest, InputTable) {
  struct Case {
    std::string name;
    std::string selection;
    bool context;
    std::string id;
    int64_t synced;
    Window window;
    size_t firstSent;  // index into the repaired window
    bool chained;
  };
  // With the ghost in place the first five items are u1, ghost, c1, its output and u2. Dropping
  // the ghost leaves four of them, so sending starts at index 4, c2's call, and not at 5.
  Window orphaned = eightItems();
  orphaned.insert(orphaned.begin() + 1, OkOutputItem("ghost"));  // inside the synced prefix of 5
  // Chaining needs a managed selection, an app context, a non-blank ID and something left to send
  // after the synced part; the 8 of 8 row fails only the last of these. Where there is no chaining
  // the whole window goes out.
  for (const Case& c : std::vector<Case>{
           {"synced 5 of 8", "vorlan:auto", true, "resp_5", 5, eightItems(), 5, true},
           {"synced 8 of 8", "vorlan:auto", true, "resp_8", 8, eightItems(), 0, false},
           {"orphan dropped inside the prefix", "vorlan:auto", true, "resp_5", 5, orphaned, 4, true},
           {"capitals and blanks", " VORLAN:gpt-5.4 ", true, "resp_5", 5, eightItems(), 5, true},
           {"blank id", "vorlan:auto", true, "  ", 5, eightItems(), 0, false},
           {"no runtime context", "vorlan:auto", false, "resp_5", 5, eightItems(), 0, false},
           {"another provider", "chatgpt:gpt-5.4", true, "resp_5", 5, eightItems(), 0, false},
       }) {
    SCOPED_TRACE(c.name);
    // One agent serves all the rows, so each row sets selection, chain state and window afresh.
    S::select(*agent, c.selection, c.context);
    S::state(*agent, c.id, c.synced);
    S::window(*agent) = c.window;
    StatefulInput in = S::input(*agent);
    Window repaired = eightItems();
    EXPECT_EQ(ItemJSONs(in.input), ItemJSONs(Window(repaired.begin() + static_cast<long>(c.firstSent), repaired.end())));
    EXPECT_EQ(in.usePreviousResponseID, c.chained);
    EXPECT_EQ(in.previousResponseID, c.chained ? c.id : "");
  }
}

TEST_F(StatefulTest, MetadataKeptForTheGatewayStrippedElsewhere) {
  Window w = {tagged("one"), UserItem("two"), ShellCallItem("c"),
              WindowItem::Verbatim(R"({"type":"function_call_output","call_id":"c","output":"<b>","n":1.0,)"
                                   R"("metadata":{"vorlan:response_id":"r"},"a":"\u00e9"})")};
  S::window(*agent) = w;

  S::select(*agent, "vorlan:auto");
  EXPECT_EQ(ItemJSONs(S::input(*agent).input), ItemJSONs(w));

  S::select(*agent, "chatgpt:gpt-5.4");
  Window sent = S::input(*agent).input;
  ASSERT_EQ(sent.size(), 4u);
  // Re-encoded as a map: members in key order.
  EXPECT_EQ(sent[0].JSON(), R"({"content":"one","role":"user"})");
  // There is no metadata to remove, so the item comes back as it was, without re-encoding.
  EXPECT_TRUE(sent[1].SameAs(w[1]));
  EXPECT_TRUE(sent[2].SameAs(w[2]));
  // Members sorted, every other value's bytes kept.
  EXPECT_EQ(sent[3].JSON(), R"({"a":"\u00e9","call_id":"c","n":1.0,"output":"\u003cb\u003e","type":"function_call_output"})");
  EXPECT_TRUE(stripInputItemMetadata({}).empty());
}

TEST(StripSingleInputItemMetadata, OnlyTheTopLevelMemberGoes) {
  WindowItem spaced = WindowItem::Verbatim(
      R"({ "type" : "message", "content" : [ {"metadata": {"x":"y"}, "text":"a b"} ], "metadata" : {"k":"v"} })");
  EXPECT_EQ(stripSingleInputItemMetadata(spaced).JSON(),
            R"({"content":[{"metadata":{"x":"y"},"text":"a b"}],"type":"message"})");
  WindowItem nested = WindowItem::Verbatim(R"({"type":"message","content":[{"metadata":{"x":"y"}}]})");
  EXPECT_TRUE(stripSingleInputItemMetadata(nested).SameAs(nested));
  // Text that does not parse is returned untouched, even though it names the member.
  WindowItem unreadable = WindowItem::Verbatim(R"({"metadata":)");
  EXPECT_TRUE(stripSingleInputItemMetadata(unreadable).SameAs(unreadable));
}

TEST_F(StatefulTest, StoreAndSyncFollowTheSelection) {
  S::select(*agent, "vorlan:auto");
  S::window(*agent) = eightItems();
  EXPECT_TRUE(S::store(*agent));
  S::synced(*agent, "  resp_1 ");
  EXPECT_EQ(S::previousResponseID(*agent), "resp_1");
  EXPECT_EQ(S::synced(*agent), 8);

  // Without an app context, marking a response clears the chain: resp_1 and the count of 8 give
  // way to "" and 0, and resp_2 is not recorded.
  S::select(*agent, "vorlan:auto", false);
  EXPECT_FALSE(S::store(*agent));
  S::synced(*agent, "resp_2");
  EXPECT_EQ(S::previousResponseID(*agent), "");
  EXPECT_EQ(S::synced(*agent), 0);
}

TEST(ShortenResponseID, Lengths) {
  // The long ID keeps its first 9 and last 6 bytes around three dots, 18 bytes in all; an ID of 18
  // bytes is left whole.
  EXPECT_EQ(shortenResponseID("resp_0123456789abcdefghij"), "resp_0123...efghij");  // 25 bytes
  EXPECT_EQ(shortenResponseID("resp_0123456789abc"), "resp_0123456789abc");        // 18 bytes
  EXPECT_EQ(shortenResponseID("  resp_1 "), "resp_1");
  EXPECT_EQ(shortenResponseID("   "), "");
}

// Two turns through the fake gateway: the second names the first response
// and sends only what the server lacks; the fake's pairing check walks the
// stored chain.
TEST_F(StatefulTest, TwoTurnsOnTheGateway) {
  testing::ResponsesFake fake([](const std::string& v) { ADD_FAILURE() << v; });
  ASSERT_TRUE(fake.Start());
  responses::Client client({http::transport::WithBaseURL(fake.base_url()), http::transport::WithAPIKey("sk")});
  S::select(*agent, "vorlan:auto");

  // One turn, in the order the chain state needs: get the input, send it, append the answer to the
  // window, then mark the response. Marking records the window's size, so the answer has to be
  // appended first to count as synced. A failed ASSERT in here leaves only the lambda, not the
  // test.
  auto turn = [&](const testing::ResponsesStream& reply) {
    fake.Push(reply);
    StatefulInput in = S::input(*agent);
    responses::CreateRequest request;
    request.model = "gpt-5.4";
    for (const auto& item : in.input) request.input.push_back(item.JSON());
    if (in.usePreviousResponseID) request.previous_response_id = in.previousResponseID;
    request.store = base::Tristate<bool>::Of(S::store(*agent));
    auto stream = client.NewStreaming(base::Context::Background(), request);
    ASSERT_TRUE(stream) << stream.error().Message();
    std::optional<responses::Response> done;
    while ((*stream)->Next()) {
      if ((*stream)->Current().type == "response.completed") done = (*stream)->Current().response;
    }
    ASSERT_TRUE(done);
    S::window(*agent) = appendAssistantResponse(S::window(*agent), ResponseView{done->id, done->OutputJSON()});
    S::synced(*agent, done->id);
  };

  S::window(*agent) = {tagged("list the files")};
  testing::ResponsesStream first("resp_1");
  first.Created().FunctionCall(0, "fc_1", "call_1", "shell", {"{}"}).Completed();
  turn(first);
  ASSERT_EQ(S::window(*agent).size(), 2u);

  // The window now holds three items with two synced, so only this output is sent, chained to
  // resp_1, which holds the matching call. The second answer makes four, the count checked at the
  // end.
  S::window(*agent).push_back(OkOutputItem("call_1"));
  testing::ResponsesStream second("resp_2");
  second.Created().Message(0, "msg_2", {"done"}).Completed();
  turn(second);

  auto bodies = fake.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_FALSE(bodies[0].contains("previous_response_id"));
  EXPECT_EQ(bodies[0]["store"], true);
  EXPECT_EQ(bodies[0]["input"].size(), 1u);
  EXPECT_EQ(bodies[0]["input"][0]["metadata"]["vorlan:mode"], "auto");
  EXPECT_EQ(bodies[1]["previous_response_id"], "resp_1");
  ASSERT_EQ(bodies[1]["input"].size(), 1u);
  EXPECT_EQ(bodies[1]["input"][0]["call_id"], "call_1");
  EXPECT_THAT(fake.Violations(), ElementsAre());
  EXPECT_EQ(S::synced(*agent), 4);
}

}  // namespace
}  // namespace vorlan::agent
