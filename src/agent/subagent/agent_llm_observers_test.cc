// The model-driven observers on a real agent: the loopback gateway answers
// the verdict side agent, whose only tool is the real verdict tool.
#include "agent/defaults/defaults.h"
#include "agent/subagent/agent_llm_observers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/agent_testing.h"
#include "agent/session_controls_testing.h"
#include "agent/testing/scripted_model.h"
#include "base/clock.h"
#include "context/context.h"
#include "observers/llm_observer.h"
#include "testing/eventually.h"
#include "testing/responses_fake.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

namespace {

namespace lst = vorlan::agent::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// An agent wired to a scripted loopback gateway. Its observers work through WatchAgentObservers,
// so an observation builds a real side agent that inherits the base URL, sends its requests to the
// same gateway and takes the replies the test pushed.
struct ObserverAgent {
  ObserverAgent() : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    EXPECT_TRUE(fake.Start().has_value());
    // Written before home.Load() below, which would otherwise load a home without the token.
    home.AuthJSON(R"({"token": "tok-observers"})");
    agent = New(home.Workspace(), home.Load(),
                {WithBaseURL(fake.base_url()), WithSkipMCP(true), WithToolset(std::vector<ToolPtr>{}),
                 WithAppContext(context::NewContext())});
    AgentTestPeer::PlainPromptForTests(*agent);
  }
  // Runs before any member is destroyed, so the agent closes while its gateway and home still
  // exist.
  ~ObserverAgent() { agent->Close(); }
  std::shared_ptr<observers::LLMObserver> Observer(observers::Trigger trigger, int interval = 0,
                                                   std::string model = "") {
    observers::LLMObserverConfig cfg;
    cfg.Name = "test-observer";
    cfg.PromptID = "observerWorker";
    cfg.Triggers = {trigger};
    cfg.ToolResultInterval = interval;
    cfg.Model = std::move(model);
    return std::make_shared<observers::LLMObserver>(cfg, WatchAgentObservers(*agent));
  }
  // Blocks until the side run has ended or hit its limit. The trigger is fixed, so the observer
  // must be built for kConversationEnd. A test that drives time passes a context with its own
  // clock.
  observers::Action EndWith(observers::LLMObserver& o, std::string context = "1. user: build it",
                            const base::Context& ctx = base::Context::Background()) {
    observers::Snapshot s;
    s.Turn = 3;
    s.ContextText = std::move(context);
    return o.Observe(ctx, observers::Trigger::kConversationEnd, s);
  }

  FakeHome home;
  vorlan::testing::ResponsesFake fake;
  AgentPtr agent;
};

// Real-time wait until the gateway has seen n requests.
bool VerdictRequestsReached(const vorlan::testing::ResponsesFake& fake, std::size_t n) {
  return vorlan::testing::Eventually([&] { return fake.Requests().size() >= n; });
}

// The verdict is read only after the side run has ended, so a later call replaces an earlier one.
// mark_ok, a refused call and no call at all look the same from outside: an action with nothing
// set.
TEST(LLMObserverAgent, TheLastVerdictCountsAndMapsToAnAction) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> calls;
    observers::Action want;
  };
  const Case cases[] = {
      {"intervene then kill",
       {{"intervene", R"({"message":"run the tests"})"}, {"kill", R"({"reason":"looping on one file"})"}},
       {.Kill = true, .KillReason = "looping on one file"}},
      // An empty reason is refused by the tool, so no verdict is recorded.
      {"kill with an empty reason", {{"kill", R"({"reason":""})"}}, {}},
      {"blank intervene", {{"intervene", R"({"message":"  \n"})"}}, {}},
      {"intervene", {{"intervene", R"({"message":"check the diff"})"}}, {.InjectPrompt = "check the diff"}},
      {"ready for qa", {{"ready_for_qa", R"({"summary":"all done"})"}}, {.ReadyForQA = true, .QASummary = "all done"}},
      {"ok", {{"mark_ok", "{}"}}, {}},
      {"no verdict", {}, {}},
  };
  for (const Case& c : cases) {
    // A fresh agent and gateway for each case, so that bodies[0] below is this case's first
    // request.
    ObserverAgent t;
    auto o = t.Observer(observers::Trigger::kConversationEnd);
    // One call a turn: the calls of one response run side by side, so only
    // calls on later turns are later.
    int n = 0;
    for (const auto& [name, args] : c.calls) {
      ++n;
      lst::ScriptedReply("resp_v" + std::to_string(n)).FunctionCall("c" + std::to_string(n), name, args).PushTo(t.fake);
    }
    // A reply without a call ends the run. The longest case takes two calls and this text, three
    // replies in all, which just fits kObserverAgentMaxTurns.
    lst::ScriptedReply("resp_v" + std::to_string(n + 1)).Text(c.calls.empty() ? "Nothing to say." : "Done.").PushTo(t.fake);
    observers::Action got = t.EndWith(*o);
    EXPECT_EQ(got.Kill, c.want.Kill) << c.name;
    EXPECT_EQ(got.KillReason, c.want.KillReason) << c.name;
    EXPECT_EQ(got.InjectPrompt, c.want.InjectPrompt) << c.name;
    EXPECT_EQ(got.ReadyForQA, c.want.ReadyForQA) << c.name;
    EXPECT_EQ(got.QASummary, c.want.QASummary) << c.name;
    auto bodies = t.fake.Bodies();
    ASSERT_FALSE(bodies.empty()) << c.name;
    std::vector<std::string> names;
    for (const auto& def : bodies[0]["tools"]) names.push_back(def.value("name", ""));
    // One verdict tool defines all four functions. The list is compared whole and in order, so any
    // other tool reaching the side agent fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"mark_ok", "intervene", "kill", "ready_for_qa"})) << c.name;
    // dump() escapes line breaks, hence the doubled backslashes in the expected text.
    EXPECT_THAT(bodies[0]["input"].dump(), HasSubstr("Trigger: conversation_end\\nTurn: 3\\n")) << c.name;
  }
}

// The gate holds back the only reply, so nothing but the time limit can end the observation.
TEST(LLMObserverAgent, AHangingSideAgentGivesNothingAtTheLimit) {
  ObserverAgent t;
  auto o = t.Observer(observers::Trigger::kConversationEnd);
  lst::ScriptGate gate;
  lst::ScriptedReply("resp_h").Gate(gate).Text("late").PushTo(t.fake);
  // The 60 s limit runs on the caller's clock.
  auto clock = std::make_shared<base::FakeClock>();
  std::atomic<bool> returned{false};
  observers::Action got;
  // Observing blocks, so it runs on its own thread while this one moves the clock.
  std::thread caller([&] {
    got = t.EndWith(*o, "1. user: build it", base::Context::Background(clock));
    returned = true;
  });
  // The clock may move only once the side run is under way. A limit set after the first advance
  // would count from there, and 59 s plus 1 s would not reach it.
  ASSERT_TRUE(VerdictRequestsReached(t.fake, 1));
  clock->Advance(59s);
  // Real time, to let a run that ends too early show itself before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  clock->Advance(1s);
  // The caller thread writes got without a lock, so it is read only after the join.
  caller.join();
  EXPECT_FALSE(got.Acting());
  gate.Open();
}

TEST(LLMObserverAgent, AnOverLongPromptIsCutAndSentAsASplitWindow) {
  ObserverAgent t;
  const std::string model = "gpt-5.3-codex-spark";
  // The token figure expected at the end is derived from this limit, so a changed limit should
  // fail here first.
  ASSERT_EQ(tokenizer::GetMaxPromptLength(model), 128000u);
  auto o = t.Observer(observers::Trigger::kConversationEnd, 0, model);
  auto tok = tokenizer::Tokenizer::New(model);
  // Paragraphs are counted one at a time (recounting the whole text after
  // each would be quadratic); the whole is counted once at the end.
  std::string context;
  size_t estimate = 0;
  // The cheap sum of paragraph counts is tested first, and the full recount runs only once that
  // sum reaches 150000. If the whole still counts less, paragraphs are added until it does not.
  for (int i = 0; estimate < 150000 || tok->CountTokens(context) < 150000; ++i) {
    // Each paragraph starts with its number, so the check at the end can tell whether the oldest
    // one is still there.
    std::string paragraph = (i ? "\n\n" : "") + std::to_string(i) + ". tool: " + std::string(400, 'a' + i % 26) +
                            " result line";
    estimate += tok->CountTokens(paragraph);
    context += paragraph;
  }
  lst::ScriptedReply("resp_s1").FunctionCall("c1", "mark_ok", "{}").PushTo(t.fake);
  lst::ScriptedReply("resp_s2").Text("OK.").PushTo(t.fake);
  EXPECT_FALSE(t.EndWith(*o, context).Acting());
  auto bodies = t.fake.Bodies();
  ASSERT_FALSE(bodies.empty());
  const auto& input = bodies[0]["input"];
  // More than two items shows that the prompt was spread over several window items, with the
  // closing instruction in the last.
  ASSERT_GT(input.size(), 2u);
  std::string last = input.back().dump();
  EXPECT_THAT(last, HasSubstr(std::string(kObserverSplitPrompt)));
  // Gathers the text of all user items, whether the content is a plain string or a list of parts,
  // to measure what was really sent.
  std::string carried;
  for (const auto& item : input) {
    if (item.value("role", "") != "user" || !item.contains("content")) continue;
    if (item["content"].is_string()) {
      carried += item["content"].get<std::string>();
      continue;
    }
    for (const auto& part : item["content"]) {
      if (part.is_object()) carried += part.value("text", "");
    }
  }
  const double tokens = static_cast<double>(tok->CountTokens(carried));
  // 102400 is 80% of the 128000 limit. The 3% leeway, 3072 tokens either way, allows for text
  // being counted in a different arrangement than when it was cut.
  EXPECT_NEAR(tokens, 102400, 102400 * 0.03);
  // The head of the prompt survives the cut, which falls on the context behind it.
  EXPECT_THAT(carried, HasSubstr("Trigger: conversation_end"));
  EXPECT_THAT(carried, Not(HasSubstr("---\n0. tool: ")));  // the oldest paragraph went first
}

// A role without observers of its own, such as "reviewer", adds nothing and is not an error.
TEST(LLMObserverAgent, RoleObserversByRole) {
  struct Case {
    const char* role;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"worker", {"worker-tool-observer", "worker-inactivity-observer", "worker-completion-observer"}},
      {"orchestrator", {"orchestrator-tool-observer", "orchestrator-completion-observer"}},
      {"task_owner", {"subplanner-completion-guard"}},
      {"reviewer", {}},
  };
  for (const Case& c : cases) {
    ObserverAgent t;
    const auto before = t.agent->Watchers().Registry()->Names();
    RegisterRoleObservers(*t.agent, c.role);
    auto after = t.agent->Watchers().Registry()->Names();
    // Skips the names that were there before. This relies on Names() listing new observers after
    // the old ones.
    std::vector<std::string> added(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
    EXPECT_EQ(added, c.names) << c.role;
  }
  ObserverAgent training;
  // Set before registering, since RegisterRoleObservers reads the setting when it is called. Even
  // "worker", which otherwise gets three observers, must then leave the registry unchanged.
  SC::trainingMode(*training.agent) = true;
  const auto before = training.agent->Watchers().Registry()->Names();
  RegisterRoleObservers(*training.agent, "worker");
  EXPECT_EQ(training.agent->Watchers().Registry()->Names(), before);
}

}  // namespace
}  // namespace vorlan::agent
