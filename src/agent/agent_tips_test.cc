// The tip observer on a real agent: the loopback gateway answers the
// "tip_observer" side agent, whose only tool is the real tip tool, and the
// agent's bus shows the "tip" event.
#include "agent/agent_tips.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/testing/scripted_model.h"
#include "context/context.h"
#include "observers/tip_observer.h"
#include "testing/responses_fake.h"
#include "tips/tips.h"

namespace vorlan::agent {

// Drives the tip observer against an agent whose model calls go to a loopback gateway, then checks
// the requests that arrived and the tip events that reached the agent's bus. TipAgent wires up the
// home, gateway, agent, bus subscription and observer; a test first queues scripted replies on the
// gateway, then feeds turn-end snapshots through ObserveAt. A tip picked during one observation
// shows on the bus only with the following one, so the emitting test observes twice.
struct TipWatchTag {};

template <>
struct AgentAccess<TipWatchTag> {
  // The empty title task keeps the agent from asking for a session title, whose model call would
  // otherwise count among the requests the tests check.
  static void prepare(Agent& a) {
    a.titleTaskOverride = [](const base::Context&, const std::string&) {};
    a.systemPromptOverride = "You are a test agent.";
  }
};

namespace {

namespace tst = vorlan::agent::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Members are destroyed in reverse order, so home, declared first, restores HOME only after the
// fake and this fixture's agent handle are gone.
struct TipAgent {
  explicit TipAgent(bool interactive, std::string teamSlug = "")
      : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    // The gateway has to be up and auth.json written before New below, which takes base_url() and
    // the configuration loaded from home.
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-tips"})");
    auto app = context::NewContext();
    context::CurrentUser user;
    user.TeamSlug = teamSlug;
    app->WithCurrentUser(user);
    agent = New(home.Workspace(), home.Load(),
                {WithBaseURL(fake.base_url()), WithSkipMCP(true), WithToolset(std::vector<ToolPtr>{}),
                 WithInteractiveMode(interactive), WithAppContext(app)});
    AgentAccess<TipWatchTag>::prepare(*agent);
    // The kind and the payload's type are checked before StreamEvent() is read. The callback
    // captures this, so it must be removed before the fixture dies.
    remove = agent->EventBus()->Subscribe("tip-test-recorder", [this](const base::Context&, const Event& ev) {
      if (ev.Kind != kEventStream || !std::holds_alternative<StreamEvent>(ev.Payload())) return;
      if (ev.StreamEvent().Type != kStreamEventTip) return;
      std::lock_guard lock(mu);
      tipTexts.push_back(ev.StreamEvent().TipText);
    });
    // A constant 0.0 makes whatever the observer derives from this callback repeat from run to
    // run.
    observer = std::make_shared<observers::TipObserver>(WatchAgentTips(*agent), [] { return 0.0; });
  }
  // Waiting first lets a running observation finish while the recorder and the agent still exist.
  ~TipAgent() {
    observer->WaitIdle(20s);
    remove();
    agent->Close();
  }
  // The fatal assertion on a timeout leaves only this helper; the calling test carries on.
  void ObserveAt(int64_t turn, std::string context = "1. user: fix the parser") {
    observers::Snapshot s;
    s.Turn = turn;
    s.ContextText = std::move(context);
    observer->Observe(base::Context::Background(), observers::Trigger::kTurnEnd, s);
    ASSERT_TRUE(observer->WaitIdle(20s));
  }
  std::vector<std::string> Tips() {
    std::lock_guard lock(mu);
    return tipTexts;
  }

  FakeHome home;
  vorlan::testing::ResponsesFake fake;
  AgentPtr agent;
  std::shared_ptr<observers::TipObserver> observer;
  std::mutex mu;
  std::vector<std::string> tipTexts;  // guarded by mu
  RemoveFunc remove;
};

const tips::Tip& AnyTip(bool internalOnly) {
  for (const auto& t : tips::Tips()) {
    if (t.InternalOnly == internalOnly) return t;
  }
  throw std::logic_error("no such tip");
}

// Turn 5 uses both replies, the tool call and the closing text, hence two bodies and no tip yet.
// Turn 6 emits the stored tip without a third request.
TEST(TipObserverAgent, TheSideAgentPicksATipThatTheNextCallEmits) {
  TipAgent t(true);
  const tips::Tip& tip = AnyTip(false);
  tst::ScriptedReply("resp_t1")
      .FunctionCall("c1", "show_tip",
                    R"({"tip_id":")" + std::string(tip.ID) + R"(","confidence":0.9,"user_already_doing":false})")
      .PushTo(t.fake);
  tst::ScriptedReply("resp_t2").Text("Done.").PushTo(t.fake);
  t.ObserveAt(5);
  auto bodies = t.fake.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::vector<std::string> toolNames;
  for (const auto& def : bodies[0]["tools"]) toolNames.push_back(def.value("name", ""));
  EXPECT_EQ(toolNames, (std::vector<std::string>{"show_tip", "no_tip"}));
  const std::string input = bodies[0]["input"].dump();
  // The body is compared as dumped JSON, where a newline is a backslash and an n, hence the
  // doubled backslash.
  EXPECT_THAT(input, HasSubstr("Turn: 5\\n"));
  EXPECT_THAT(input, HasSubstr("--- Recent Context Window ---\\n1. user: fix the parser"));
  EXPECT_TRUE(t.Tips().empty());

  t.ObserveAt(6);
  EXPECT_EQ(t.Tips(), std::vector<std::string>{std::string(tip.Content)});
  EXPECT_EQ(t.fake.Requests().size(), 2u);
}

TEST(TipObserverAgent, NonInteractiveAgentsAskNothing) {
  TipAgent t(false);
  for (int64_t turn : {5, 20, 40}) t.ObserveAt(turn);
  EXPECT_TRUE(t.fake.Requests().empty());
  EXPECT_TRUE(t.Tips().empty());
}

TEST(TipObserverAgent, InternalTipsAreOfferedToTheTeamSlugOnly) {
  // The brackets keep the search from matching an ID that is merely part of a longer one.
  const std::string internalID = "[" + std::string(AnyTip(true).ID) + "]";
  for (const auto& [slug, listed] : std::vector<std::pair<std::string, bool>>{{"vorlan", true}, {"acme", false}}) {
    TipAgent t(true, slug);
    tst::ScriptedReply("resp_n1").FunctionCall("c1", "no_tip", "{}").PushTo(t.fake);
    tst::ScriptedReply("resp_n2").Text("No tip.").PushTo(t.fake);
    t.ObserveAt(5);
    auto bodies = t.fake.Bodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies[0]["input"].dump().find(internalID) != std::string::npos, listed) << slug;
    EXPECT_TRUE(t.Tips().empty());
  }
}

}  // namespace
}  // namespace vorlan::agent
