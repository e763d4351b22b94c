// The tip observer on a real agent: the loopback gateway answers the
// "tip_observer" side agent, whose only tool is the real tip tool, and the
// agent's bus shows the "tip" event.
#include "agent/defaults/agent_tips.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "agent/agent_test_home.h"
#include "agent/defaults/defaults.h"
#include "agent/testing/scripted_model.h"
#include "agent/window/window_snapshot.h"
#include "context/context.h"
#include "observers/tip_observer.h"
#include "testing/eventually.h"
#include "testing/responses_fake.h"
#include "tips/tips.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

namespace {

namespace tst = vorlan::agent::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Fixture that joins a fake gateway, a real agent without tools of its own and a tip observer
// watching that agent. Members are destroyed in reverse order, so the recorder's mu and tipTexts
// go before the agent does; the destructor has to unsubscribe the recorder first.
struct TipAgent {
  explicit TipAgent(bool interactive, std::string teamSlug = "")
      : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-tips"})");
    auto app = context::NewContext();
    context::CurrentUser user;
    // The slug is what lets a test choose whether the watched agent's user counts as internal.
    user.TeamSlug = teamSlug;
    app->WithCurrentUser(user);
    agent = New(home.Workspace(), home.Load(),
                {WithBaseURL(fake.base_url()), WithSkipMCP(true), WithToolset(std::vector<ToolPtr>{}),
                 WithInteractiveMode(interactive), WithAppContext(app)});
    AgentTestPeer::PlainPromptForTests(*agent);
    remove = agent->Events().Bus()->Subscribe("tip-test-recorder", [this](const base::Context&, const Event& ev) {
      // Both the kind and the payload type are checked before StreamEvent() is read, since the bus
      // carries other events too.
      if (ev.Kind != kEventStream || !std::holds_alternative<StreamEvent>(ev.Payload())) return;
      if (ev.StreamEvent().Type != kStreamEventTip) return;
      // The handler may run on the observer's evaluation thread while the test thread reads, hence
      // the lock.
      std::lock_guard lock(mu);
      tipTexts.push_back(ev.StreamEvent().TipText);
    });
    // The constant function makes whatever the observer takes from it the same on every run.
    observer = std::make_shared<observers::TipObserver>(WatchAgentTips(*agent), [] { return 0.0; });
  }
  // Waits for a running evaluation before taking anything apart, then unsubscribes, then closes
  // the agent. The two checks are there because a test may already have cleared remove and agent
  // itself.
  ~TipAgent() {
    observer->WaitIdle(20s);
    if (remove) remove();
    if (agent) agent->Close();
  }
  // Feeds one turn to the observer and waits until it is idle, so the caller can inspect requests
  // and tips straight away. A failed ASSERT leaves only this helper; the test that called it goes
  // on.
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

// Finds the first tip with the wanted visibility and throws when there is none, so a test
// depending on such a tip fails loudly.
const tips::Tip& AnyTip(bool internalOnly) {
  for (const auto& t : tips::Tips()) {
    if (t.InternalOnly == internalOnly) return t;
  }
  throw std::logic_error("no such tip");
}

// Covers the two steps of a tip: the evaluation at turn 5 picks one but shows nothing, and the
// observation at turn 6 emits it.
TEST(TipObserverAgent, TheSideAgentPicksATipThatTheNextCallEmits) {
  TipAgent t(true);
  const tips::Tip& tip = AnyTip(false);
  tst::ScriptedReply("resp_t1")
      .FunctionCall("c1", "show_tip",
                    R"({"tip_id":")" + std::string(tip.ID) + R"(","confidence":0.9,"user_already_doing":false})")
      .PushTo(t.fake);
  // The reply to the tool result. Having no further call, it ends the run on its second request,
  // within kTipObserverMaxTurns.
  tst::ScriptedReply("resp_t2").Text("Done.").PushTo(t.fake);
  t.ObserveAt(5);
  auto bodies = t.fake.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::vector<std::string> toolNames;
  for (const auto& def : bodies[0]["tools"]) toolNames.push_back(def.value("name", ""));
  EXPECT_EQ(toolNames, (std::vector<std::string>{"show_tip", "no_tip"}));
  const std::string input = bodies[0]["input"].dump();
  // dump() writes JSON text, where a newline appears as a backslash and an n, so the expected
  // strings need the doubled backslash.
  EXPECT_THAT(input, HasSubstr("Turn: 5\\n"));
  EXPECT_THAT(input, HasSubstr("--- Recent Context Window ---\\n1. user: fix the parser"));
  EXPECT_TRUE(t.Tips().empty());

  t.ObserveAt(6);
  EXPECT_EQ(t.Tips(), std::vector<std::string>{std::string(tip.Content)});
  // The count is still 2: emitting the tip at turn 6 did not ask the model again.
  EXPECT_EQ(t.fake.Requests().size(), 2u);
}

TEST(TipObserverAgent, NonInteractiveAgentsAskNothing) {
  TipAgent t(false);
  // Several turns are tried so that the silence cannot be put down to one turn number. No replies
  // are scripted, since no request is expected.
  for (int64_t turn : {5, 20, 40}) t.ObserveAt(turn);
  EXPECT_TRUE(t.fake.Requests().empty());
  EXPECT_TRUE(t.Tips().empty());
}

TEST(TipObserverAgent, InternalTipsAreOfferedToTheTeamSlugOnly) {
  // The prompt is searched for the ID in square brackets, which avoids matching the same word in
  // ordinary prose.
  const std::string internalID = "[" + std::string(AnyTip(true).ID) + "]";
  for (const auto& [slug, listed] : std::vector<std::pair<std::string, bool>>{{"vorlan", true}, {"acme", false}}) {
    // A new fixture for each slug, so neither requests nor observer state carry over from the
    // previous case.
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

// Real-time wait until the gateway has seen n requests.
bool TipRequestsReached(const vorlan::testing::ResponsesFake& fake, std::size_t n) {
  return vorlan::testing::Eventually([&] { return fake.Requests().size() >= n; });
}

// The evaluation runs on a thread of its own and holds the agent weakly: an
// agent dropped while its tip side run waits on the model goes at once, on
// the dropping thread, and the run ends without reaching it.
TEST(TipObserverAgent, AnAgentDroppedDuringAnEvaluationGoesAtOnce) {
  TipAgent t(true);
  const tips::Tip& tip = AnyTip(false);
  tst::ScriptGate gate;
  tst::ScriptedReply("resp_g1")
      .Gate(gate)
      .FunctionCall("c1", "show_tip",
                    R"({"tip_id":")" + std::string(tip.ID) + R"(","confidence":0.9,"user_already_doing":false})")
      .PushTo(t.fake);
  tst::ScriptedReply("resp_g2").Text("Done.").PushTo(t.fake);
  observers::Snapshot s;
  s.Turn = 5;
  t.observer->Observe(base::Context::Background(), observers::Trigger::kTurnEnd, s);
  // Once a request has arrived, RunTipAgent has left the block in which it held the watched agent,
  // so the reset below can drop the last reference.
  ASSERT_TRUE(TipRequestsReached(t.fake, 1));
  std::weak_ptr<Agent> weak = t.agent;
  // Unsubscribes while the agent still exists and clears the function, so the destructor does not
  // call it a second time.
  t.remove();
  t.remove = nullptr;
  t.agent->Close();
  t.agent.reset();
  // Checked before the gate opens: the side run is still waiting for its reply and yet does not
  // keep the agent alive.
  EXPECT_TRUE(weak.expired());
  gate.Open();
  ASSERT_TRUE(t.observer->WaitIdle(20s));
  // The tip it picked has no agent to be shown on.
  s.Turn = 6;
  t.observer->Observe(base::Context::Background(), observers::Trigger::kTurnEnd, s);
  EXPECT_TRUE(t.Tips().empty());
}

// The tip prompt's context header is capitalised, unlike the observers'
// marker, so fitting it to a limit cuts the whole prompt by tokens rather
// than dropping context paragraphs.
TEST(TipObserverAgent, AnOverLongTipPromptIsCutAsAWhole) {
  auto tok = tokenizer::Tokenizer::New("gpt-5");
  observers::Snapshot s;
  s.Turn = 9;
  // Forty paragraphs separated by blank lines give paragraph dropping plenty to remove, so the
  // test can tell the two ways of cutting apart.
  for (int i = 0; i < 40; ++i) s.ContextText += std::to_string(i) + ". tool: " + std::string(120, 'a' + i % 26) + "\n\n";
  const std::string prompt = observers::buildTipObserverPrompt({}, false, s);
  // Half of the prompt's own token count forces a cut, however long the fixed part of the prompt
  // is.
  const std::size_t limit = tok->CountTokens(prompt) / 2;
  const std::string cut = truncateObserverPromptToFit(prompt, limit, *tok);
  // Equality with the plain token cut shows which path was taken; the checks below confirm that
  // the tail is cut, no omission marker appears and the header survives.
  EXPECT_EQ(cut, truncateToTokens(prompt, limit, *tok));
  EXPECT_TRUE(cut.ends_with("... [truncated]"));
  EXPECT_THAT(cut, Not(HasSubstr(std::string(kObserverContextOmitted))));
  EXPECT_THAT(cut, HasSubstr("Turn: 9\n"));
}

}  // namespace
}  // namespace vorlan::agent
