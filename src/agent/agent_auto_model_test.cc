// The automatic model router on a real agent: the router's requests go
// through the real model layer to the loopback gateway, which answers them
// with scripted bodies; the decisions are applied to the agent and the
// system messages read off its event bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/agent_test_home.h"
#include "agent/model/auto_model.h"
#include "agent/testing/scripted_model.h"
#include "agent/session_controls_testing.h"
#include "base/clock.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "context/context.h"
#include "prompts/prompts.h"

namespace vorlan::agent {

namespace {

namespace amt = vorlan::agent::testing;

// The router's part of an agent and the prompt it renders, through the
// session-controls door.
struct AutoAccess {
  // Leaves the router as the only source of requests a test does not expect: the gateway answers
  // from one queue of scripted replies, so a stray request would take a reply meant for the router
  // and spoil the exact counts the tests check.
  static void prepare(Agent& a, std::shared_ptr<base::Clock> clock) {
    // The title request runs in the background, so without this empty task it could reach the
    // gateway at an unpredictable point between two scripted replies.
    a.Titles().SetTask([](const base::Context&, const std::string&) {});
    a.Watchers().SetRegistry(nullptr);
    // Expected prompts are rendered a second time and compared as whole strings, so anything that
    // depends on the time must come out the same in both renderings.
    a.Prompt().SetClock(std::move(clock));
    // A failed router call must count as exactly one request, which the test with the 500 answer
    // relies on.
    a.Models().Settings().rateLimit.MaxRetries = 0;
    SC::statefulResponsesEnabled(a) = false;
    SC::disablePreviousResponseID(a) = true;
  }
  // Hands out the agent's own window by reference. The conversation has no lock of its own, so
  // tests may write to it only while no run is active.
  static Window& window(Agent& a) { return SC::window(a); }
  static std::string& selection(Agent& a) { return ModelChoiceTestAccess::selectionID(a.Choice()); }
  static std::string& instructions(Agent& a) { return SC::currentInstructions(a); }
  static std::string& promptID(Agent& a) { return SC::currentSystemPromptID(a); }
  // Passes 0 as the count of consecutive errors, which is why the expected request text below
  // reads "consecutive_errors: 0".
  static base::Result<void> route(Agent& a, const std::string& trigger, int64_t calls) {
    return a.Choice().MaybeRunAutoModelRouter(base::Context::Background(), trigger, calls, 0);
  }
  // Applies a ready-made decision without asking the gateway. The result is true when something
  // changed, false when the decision left the agent as it was, and an error for a route that is
  // not known.
  static base::Result<bool> apply(Agent& a, const autoModelDecision& d, const std::string& trigger) {
    return ModelChoiceTestAccess::apply(a.Choice(), d, trigger);
  }
  // What the instructions of prompt id are once rendered for the agent now.
  static base::Result<std::string> rendered(Agent& a, const std::string& id) {
    // The arguments are read from the agent at the moment of the call, so a test that wants the
    // prompt of the new model must call this after the switch has been applied.
    auto text = prompts::Render(id, a.Prompt().systemPromptArgs());
    if (!text) return text;
    return a.Prompt().systemPromptWithExtra(*text);
  }
};

using ::testing::HasSubstr;

// The router's answer as the gateway sends a whole response.
amt::Reply RouterReply(const std::vector<std::string>& parts) {
  // Each part becomes its own output_text entry of a single message, so a test can cut one JSON
  // decision into several pieces.
  amt::Json content = amt::Json::array();
  for (const std::string& p : parts) {
    content.push_back({{"type", "output_text"}, {"text", p}, {"annotations", amt::Json::array()}});
  }
  return amt::Reply::Json(200, {{"id", "resp_router"},
                                {"object", "response"},
                                {"status", "completed"},
                                {"model", "gemini-3-flash-preview"},
                                {"output",
                                 {{{"type", "message"},
                                   {"id", "msg_router"},
                                   {"role", "assistant"},
                                   {"status", "completed"},
                                   {"content", content}}}}});
}

// The system messages published on a bus.
class SystemMessages {
 public:
  // The callback keeps a pointer to this object, so the object must stay at its address for as
  // long as the subscription lives.
  explicit SystemMessages(const std::shared_ptr<EventBus>& bus) {
    remove_ = bus->Subscribe("auto-model-test", [this](const base::Context&, const Event& ev) {
      // The kind is tested first, so StreamEvent() is read only from events that carry one.
      if (ev.Kind != kEventStream || ev.StreamEvent().Type != kStreamEventSystemMessage) return;
      std::lock_guard lock(mu_);
      texts_.push_back(ev.StreamEvent().SystemMessage);
    });
  }
  // Ends the subscription before the members go, since the callback writes to texts_ under mu_.
  ~SystemMessages() { remove_(); }
  // Returns a copy made under the lock, so the caller can compare it while further events may
  // still be delivered.
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  RemoveFunc remove_;
};

// A signed-in agent on the "vorlan:auto" selection against the gateway.
struct RouterGateway {
  // The fake clock stands still at 20,000 days (24 * 20000 hours) after the zero time point.
  // Complaints of the gateway are turned into test failures through the callback.
  explicit RouterGateway(std::vector<Option> extra = {})
      : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }),
        clock(std::make_shared<base::FakeClock>(base::TimePoint{} + std::chrono::hours(24 * 20000))) {
    // The gateway must be running before its base URL is read for the options below.
    EXPECT_TRUE(fake.Start().has_value());
    // The login has to be written before New builds the agent, because New settles the login error
    // once and keeps it for the first run.
    home.AuthJSON(R"({"token": "tok-auto"})");
    std::vector<Option> options = {WithBaseURL(fake.base_url()), WithSkipMCP(true), WithModel("vorlan:auto"),
                                   WithToolset(std::vector<ToolPtr>{}), WithAppContext(context::NewContext())};
    // Options are applied in order, so the extra ones come last and can override the defaults
    // above.
    options.insert(options.end(), extra.begin(), extra.end());
    agent = New(home.Workspace(), home.Load(), options);
    AutoAccess::prepare(*agent, clock);
    messages = std::make_unique<SystemMessages>(agent->Events().Bus());
  }
  ~RouterGateway() {
    // The listener goes while the agent and its bus still exist. Close then ends the agent's
    // background work before the members are destroyed.
    messages.reset();
    agent->Close();
  }
  void User(const std::string& text) { AutoAccess::window(*agent).push_back(buildUserMessageItem(text, {}, {})); }
  // Counts every request the gateway received, whichever part of the agent sent it.
  size_t Sent() const { return fake.Requests().size(); }
  void Answer(const std::vector<std::string>& parts) { fake.PushReply(RouterReply(parts)); }
  void Keep() { Answer({R"({"action":"keep"})"}); }

  // Members are destroyed in reverse order, so the agent is released before the gateway and the
  // home directory it works with.
  FakeHome home;
  amt::ResponsesFake fake;
  std::shared_ptr<base::FakeClock> clock;
  AgentPtr agent;
  std::unique_ptr<SystemMessages> messages;
};

TEST(AutoModelRouter, AsksOnlyForTheAutomaticSelection) {
  RouterGateway g;
  g.User("do the work");
  // No reply is queued for this call: with a fixed model selected, the router must return before
  // it sends anything.
  AutoAccess::selection(*g.agent) = "vorlan:gpt-5.4";
  ASSERT_TRUE(AutoAccess::route(*g.agent, "turn-end", 0));
  EXPECT_EQ(g.Sent(), 0u);

  // Case and surrounding blanks do not matter: the selection is trimmed and lowercased before it
  // is compared with "vorlan:auto".
  AutoAccess::selection(*g.agent) = " VORLAN:AUTO ";
  g.Keep();
  ASSERT_TRUE(AutoAccess::route(*g.agent, "turn-end", 0));
  EXPECT_EQ(g.Sent(), 1u);
}

TEST(AutoModelRouter, ToolCallTriggerRoutesOncePerNewMultipleOfTwenty) {
  RouterGateway g;
  g.User("do the work");
  // The count is divided by 20 and the router is asked only when the quotient rises: 5 and 19 give
  // 0, 20 gives 1 and asks, 35 is still 1, 40 gives 2 and asks. The last 20 repeats the input of
  // the first one and still asks, because only the latest input is remembered, and that was the
  // one for 40.
  struct Step {
    int64_t calls;
    bool asks;
  };
  // 3 starts a new run: its bucket starts over, so 20 routes again.
  const std::vector<Step> steps = {{5, false}, {19, false}, {20, true}, {35, false}, {40, true},
                                   {3, false}, {20, true}};
  size_t sent = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.calls);
    if (s.asks) g.Keep();
    ASSERT_TRUE(AutoAccess::route(*g.agent, "tool-call-interval", s.calls));
    sent += s.asks ? 1 : 0;
    EXPECT_EQ(g.Sent(), sent);
  }
}

TEST(AutoModelRouter, NothingToReadOrNothingNewSendsNothing) {
  RouterGateway g;
  auto item = [](const base::Json& j) { return WindowItem::Verbatim(j.dump()); };
  // System and developer messages and tool traffic are all left out of the text shown to the
  // router, so this window of four items yields an empty text and no request.
  AutoAccess::window(*g.agent) = {
      item({{"role", "system"}, {"content", "rules"}}),
      item({{"type", "message"}, {"role", "developer"}, {"content", "more rules"}}),
      item({{"type", "function_call"}, {"call_id", "c1"}, {"name", "shell"}, {"arguments", "{}"}}),
      item({{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "ok"}}),
  };
  ASSERT_TRUE(AutoAccess::route(*g.agent, "turn-end", 0));
  EXPECT_EQ(g.Sent(), 0u);

  g.User("now there is something");
  g.Keep();
  ASSERT_TRUE(AutoAccess::route(*g.agent, "turn-end", 1));
  // The count of tool calls is part of the remembered input, so it has to be 1 in both calls for
  // the second to count as identical. Only one reply was queued.
  ASSERT_TRUE(AutoAccess::route(*g.agent, "turn-end", 1));
  EXPECT_EQ(g.Sent(), 1u) << "identical input is never asked twice";
}

TEST(AutoModelRouter, TheRequestOnTheWire) {
  RouterGateway g;
  g.User("refactor the parser");
  g.Keep();
  // Seven tool calls are no multiple of 20, but that rule holds only for the "tool-call-interval"
  // trigger; the end of a turn asks at any count.
  ASSERT_TRUE(AutoAccess::route(*g.agent, "turn-end", 7));

  auto requests = g.fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/responses");
  const std::string tags = requests[0].Header("Vorlan-Tags");
  EXPECT_THAT(tags, HasSubstr("feature:auto_model"));
  EXPECT_THAT(tags, HasSubstr("router"));

  const amt::Json body = g.fake.Bodies()[0];
  // The catalogue may give the model another name at the provider. An empty result means it has
  // none, and the plain name is what goes out.
  std::string routerModel = config::ProviderModelIDForAlias("gemini-3-flash-preview");
  if (routerModel.empty()) routerModel = "gemini-3-flash-preview";
  EXPECT_EQ(body["model"], routerModel);
  EXPECT_EQ(body["store"], false);
  // A missing "stream" field passes as well as an explicit false. The check on the tools likewise
  // accepts a missing or an empty list.
  EXPECT_NE(body.value("stream", false), true);
  EXPECT_FALSE(body.contains("tools") && !body["tools"].empty());
  EXPECT_FALSE(body.contains("reasoning"));
  // The router's system prompt travels as the first input item, checked below, and not in the
  // top-level instructions field.
  EXPECT_FALSE(body.contains("instructions"));
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(body["text"]["format"].dump(),
            R"({"type":"json_schema","name":"auto_model_decision","schema":)" + autoModelRouterSchema().dump() +
                R"(,"strict":true})");

  autoModelRouterInput input;
  input.Trigger = "turn-end";
  input.CurrentModel = "gemini-3-flash-preview";
  input.CurrentReasoning = "medium";
  input.ToolCallsSinceUser = 7;
  input.ConversationWindow = "## User\n\nrefactor the parser";
  ASSERT_EQ(body["input"].size(), 2u);
  EXPECT_EQ(body["input"][0], amt::Json({{"role", "system"}, {"content", autoModelRouterSystemPrompt(input)}}));
  EXPECT_EQ(body["input"][1],
            amt::Json({{"role", "user"},
                       {"content",
                        "## Context\n\ncurrent_model: gemini-3-flash-preview\ncurrent_reasoning: medium\n"
                        "tool_calls_since_user: 7\nconsecutive_errors: 0\ntrigger: turn-end\n\n---\n\n"
                        "## User\n\nrefactor the parser"}}));
}

TEST(AutoModelRouter, SplitAnswerIsJoinedAndABadOneAskedAgain) {
  RouterGateway g;
  g.User("build a settings page");
  // The three pieces must be joined with nothing between them: the first cut falls inside the word
  // "switch", so a separator would change the action.
  g.Answer({R"({"action":"sw)", R"(itch","model":"kimi",)", R"("reasoning_effort":"low"})"});
  ASSERT_TRUE(AutoAccess::route(*g.agent, "tool-call-interval", 20));
  EXPECT_EQ(g.agent->Choice().Model(), "kimi-k2.5");
  // The selection leaves "vorlan:auto" along with the model, and a fixed selection is not routed
  // any further.
  EXPECT_EQ(AutoAccess::selection(*g.agent), "vorlan:kimi-k2.5");
  EXPECT_EQ(g.messages->Texts(),
            std::vector<std::string>{"AutoModel updated model=vorlan:kimi-k2.5, reasoning=low (tool-call-interval)"});

  RouterGateway bad;
  bad.User("hello");
  bad.Answer({"not json"});
  auto failed = AutoAccess::route(*bad.agent, "turn-end", 0);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("decode auto-model router output: "));
  // The window, trigger and count are the same as in the failed call, so this second request shows
  // that an input is remembered only after a usable answer.
  bad.Keep();
  ASSERT_TRUE(AutoAccess::route(*bad.agent, "turn-end", 0));
  EXPECT_EQ(bad.Sent(), 2u) << "a failed answer is not remembered";

  RouterGateway down;
  down.User("hello");
  down.fake.PushError(500, {{"error", {{"message", "boom"}, {"type", "server_error"}}}});
  EXPECT_FALSE(AutoAccess::route(*down.agent, "turn-end", 0));
  EXPECT_EQ(down.agent->Choice().Model(), "gemini-3-flash-preview");
  EXPECT_EQ(down.Sent(), 1u) << "no retries";
}

TEST(AutoModelDecisions, AppliedToModelEffortAndInstructions) {
  struct Case {
    std::string name;
    autoModelDecision decision;
    std::string model, selection, effort;
    std::string message;  // "" for no change
  };
  // The cases fix these rules: "keep" ignores a model named beside it but still takes an effort; a
  // blank action counts as a switch; a switch to a blank model changes the effort only. The effort
  // is fitted to the route: sonnet turns "low" into "adaptive", gpt-5.5 turns "adaptive" into
  // "high", the Gemini model turns "xhigh" into "high", and the unknown "minimal" leaves "medium"
  // in place.
  const std::vector<Case> cases = {
      {"keep alone", {"keep", "", ""}, "gemini-3-flash-preview", "vorlan:auto", "medium", ""},
      {"keep names no route", {"KEEP", "gpt-5.5", ""}, "gemini-3-flash-preview", "vorlan:auto", "medium", ""},
      {"keep with an effort",
       {"keep", "", "high"},
       "gemini-3-flash-preview",
       "vorlan:auto",
       "high",
       "AutoModel updated reasoning=high (turn-end)"},
      {"sonnet is always adaptive",
       {"switch", " Sonnet ", "low"},
       "claude-sonnet-4-6-1m",
       "vorlan:claude-sonnet-4-6-1m",
       "adaptive",
       "AutoModel updated model=vorlan:claude-sonnet-4-6-1m, reasoning=adaptive (turn-end)"},
      {"no adaptive on gpt-5.5",
       {"switch", "gpt-5.5", "adaptive"},
       "gpt-5.5",
       "vorlan:gpt-5.5",
       "high",
       "AutoModel updated model=vorlan:gpt-5.5, reasoning=high (turn-end)"},
      {"unknown effort",
       {"switch", "gpt-5.5", "minimal"},
       "gpt-5.5",
       "vorlan:gpt-5.5",
       "medium",
       "AutoModel updated model=vorlan:gpt-5.5 (turn-end)"},
      {"blank action switches",
       {"", "bastion", ""},
       "vexil-bastion",
       "vorlan:vexil-bastion",
       "medium",
       "AutoModel updated model=vorlan:vexil-bastion (turn-end)"},
      {"switch without a model",
       {"switch", "  ", "xhigh"},
       "gemini-3-flash-preview",
       "vorlan:auto",
       "high",
       "AutoModel updated reasoning=high (turn-end)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh agent, because an applied decision changes the model, the selection
    // and the effort that the next case would start from.
    RouterGateway g;
    // Plants a marker in the agent and keeps a copy of it, so that an unwanted rendering shows up
    // as a difference.
    const std::string before = AutoAccess::instructions(*g.agent) = "the instructions before";
    auto applied = AutoAccess::apply(*g.agent, c.decision, "turn-end");
    EXPECT_EQ(g.agent->Choice().Model(), c.model);
    EXPECT_EQ(AutoAccess::selection(*g.agent), c.selection);
    EXPECT_EQ(g.agent->Choice().EffectiveReasoningEffort(), c.effort);
    ASSERT_TRUE(applied) << applied.error().Message();
    // The result is true exactly when a system message was published, also for a change of the
    // effort alone.
    EXPECT_EQ(*applied, !c.message.empty());
    EXPECT_EQ(g.messages->Texts(), c.message.empty() ? std::vector<std::string>{}
                                                     : std::vector<std::string>{c.message});
    if (c.message.empty()) {
      EXPECT_EQ(AutoAccess::instructions(*g.agent), before);
      continue;
    }
    // A selection without a prompt of its own falls back to "vexil". The prompt is rendered again
    // after any change, even when only the effort moved.
    const std::string id = config::SystemPromptIDForSelection(c.selection, c.model).empty()
                               ? "vexil"
                               : config::SystemPromptIDForSelection(c.selection, c.model);
    EXPECT_EQ(AutoAccess::promptID(*g.agent), id);
    auto want = AutoAccess::rendered(*g.agent, id);
    ASSERT_TRUE(want) << want.error().Message();
    EXPECT_EQ(AutoAccess::instructions(*g.agent), *want);
  }
}

TEST(AutoModelDecisions, UnknownRouteChangesNothing) {
  RouterGateway g;
  AutoAccess::instructions(*g.agent) = "as before";
  // The valid effort "high" comes with an unknown route. It must not be applied either, so the
  // route has to be resolved before anything is changed.
  auto applied = AutoAccess::apply(*g.agent, {"switch", "GPT-6 turbo", "high"}, "turn-end");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(), "unknown auto-model route \"GPT-6 turbo\"");
  EXPECT_EQ(g.agent->Choice().Model(), "gemini-3-flash-preview");
  EXPECT_EQ(AutoAccess::selection(*g.agent), "vorlan:auto");
  EXPECT_EQ(g.agent->Choice().EffectiveReasoningEffort(), "medium");
  EXPECT_EQ(AutoAccess::instructions(*g.agent), "as before");
  EXPECT_TRUE(g.messages->Texts().empty());
}

TEST(AutoModelDecisions, WithoutAnApplicationContextTheEffortCannotChange) {
  FakeHome home;
  // Neither a configuration nor an application context is given. No gateway is needed, as
  // decisions are applied directly and nothing is sent.
  auto agent = New(home.Workspace(), nullptr, {WithModel("vorlan:auto"), WithSkipMCP(true)});
  SystemMessages messages(agent->Events().Bus());
  auto kept = AutoAccess::apply(*agent, {"keep", "", "high"}, "turn-end");
  ASSERT_TRUE(kept) << kept.error().Message();
  // An effort that cannot be stored is not an error: the call succeeds and reports no change.
  EXPECT_FALSE(*kept);
  EXPECT_EQ(agent->Choice().EffectiveReasoningEffort(), "medium");

  auto switched = AutoAccess::apply(*agent, {"switch", "bastion", "high"}, "turn-end");
  ASSERT_TRUE(switched) << switched.error().Message();
  EXPECT_TRUE(*switched);
  // The model switch goes through, but the message names no reasoning, since the requested "high"
  // did not take effect.
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{"AutoModel updated model=vorlan:vexil-bastion (turn-end)"});
  agent->Close();
}

TEST(AutoModelDecisions, OverriddenInstructionsStayAsTheyWere) {
  RouterGateway g({WithSystemPromptOverride("You follow the house rules.")});
  // The text after the override stands for what is added at run time. The whole string must
  // survive the switch, not just its overridden part.
  AutoAccess::instructions(*g.agent) = "You follow the house rules.\n\nruntime";
  AutoAccess::promptID(*g.agent) = "custom";
  auto applied = AutoAccess::apply(*g.agent, {"switch", "gpt-5.5", "high"}, "turn-end");
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(g.agent->Choice().Model(), "gpt-5.5");
  EXPECT_EQ(AutoAccess::instructions(*g.agent), "You follow the house rules.\n\nruntime");
  EXPECT_EQ(AutoAccess::promptID(*g.agent), "custom");
}

// ---- whole runs: the switch reaches the next turn's request ----

struct SwitchRun {
  explicit SwitchRun(std::vector<Option> extra = {},
                     std::string decision = R"({"action":"switch","model":"gpt-5.5","reasoning_effort":"high"})")
      : g(std::move(extra)) {
    // Replies are used in the order they are pushed: the first turn's commentary, the router's
    // decision, then the final answer. Commentary does not end the run, so the router is asked
    // after it and the loop goes on to a second turn. The bodies are therefore 0 for the first
    // turn, 1 for the router and 2 for the next turn.
    amt::ScriptedReply("resp_1").Text("Let me look at the parser first.", "commentary").PushTo(g.fake);
    g.Answer({decision});
    amt::ScriptedReply("resp_2").Text("Done.", "final_answer").PushTo(g.fake);
    auto [text, err] = g.agent->RunStreaming(base::Context::Background(), "vexil", "refactor the parser", {});
    EXPECT_FALSE(err) << err->Message();
    EXPECT_EQ(text, "Done.");
    bodies = g.fake.Bodies();
  }
  RouterGateway g;
  std::vector<amt::Json> bodies;
};

TEST(AutoModelRun, NextTurnRunsTheNewModelEffortAndPrompt) {
  SwitchRun run;
  ASSERT_EQ(run.bodies.size(), 3u);
  EXPECT_EQ(run.bodies[1]["text"]["format"]["name"], "auto_model_decision") << "the router asked between the turns";
  const amt::Json& next = run.bodies[2];
  EXPECT_EQ(next["model"], "gpt-5.5");
  EXPECT_EQ(next["reasoning"]["effort"], "high");
  EXPECT_EQ(AutoAccess::selection(*run.g.agent), "vorlan:gpt-5.5");

  auto want = AutoAccess::rendered(*run.g.agent, "agent_gpt5_4");
  ASSERT_TRUE(want) << want.error().Message();
  // The request carries the instructions without surrounding blanks, so the rendered text is
  // trimmed before the comparison.
  EXPECT_EQ(next["instructions"], base::TrimSpace(*want));
  EXPECT_NE(next["instructions"], run.bodies[0]["instructions"]);
}

TEST(AutoModelRun, ARouteWithoutItsOwnPromptRendersTheRunsPromptAgain) {
  SwitchRun run({}, R"({"action":"switch","model":"sonnet","reasoning_effort":"high"})");
  ASSERT_EQ(run.bodies.size(), 3u);
  EXPECT_EQ(run.g.agent->Choice().Model(), "claude-sonnet-4-6-1m");
  // This route has no prompt of its own, so the ID the run was started with stays, and its text is
  // rendered anew for the new model.
  EXPECT_EQ(AutoAccess::promptID(*run.g.agent), "vexil");
  const amt::Json& next = run.bodies[2];
  // The name on the wire may differ from the agent's own name for the model, so the test asks only
  // that it changed between the turns.
  EXPECT_NE(next["model"], run.bodies[0]["model"]);
  EXPECT_EQ(next["reasoning"]["effort"], "adaptive");
  auto want = AutoAccess::rendered(*run.g.agent, "vexil");
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(next["instructions"], base::TrimSpace(*want));
}

TEST(AutoModelRun, OverrideKeepsTheInstructionsAcrossTheSwitch) {
  SwitchRun run({WithSystemPromptOverride("You follow the house rules.")});
  ASSERT_EQ(run.bodies.size(), 3u);
  EXPECT_EQ(run.bodies[2]["model"], "gpt-5.5");
  EXPECT_THAT(run.bodies[0]["instructions"].get<std::string>(), ::testing::StartsWith("You follow the house rules."));
  // The model changes between the two turns while the instructions must stay identical, including
  // whatever follows the override text.
  EXPECT_EQ(run.bodies[2]["instructions"], run.bodies[0]["instructions"]);
}

}  // namespace
}  // namespace vorlan::agent
