/*
 * Checks which reasoning effort is in force, what a request carries for it, and what text a turn's
 * events leave behind. The effort tests build dry-run agents in a fake home, set the inputs
 * through Peer and read the answer back through the model choice. The request tests call
 * responseReasoningConfig directly, and one follows its result into the marshalled JSON. The
 * capture tests feed event lists to a fresh turnReasoningCapture and compare its content. Most
 * cases sit in tables, with SCOPED_TRACE naming the row that failed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/plan_mode_testing.h"
#include "agent/session_controls_testing.h"
#include "agent/agent_test_home.h"
#include "agent/events/reasoning.h"

namespace vorlan::agent {

namespace {

// The effort's inputs set directly: the model and the override through the
// model choice's door, plan mode through its own, the app context through
// the session controls' door.
struct Peer {
  // The accessors hand back references, so a test can assign through them as well as read.
  static auto& model(Agent& a) { return ModelChoiceTestAccess::model(a.Choice()); }
  static auto& inPlanMode(Agent& a) { return PlanModeTestAccess::active(a.Plan()); }
  static auto& appContext(Agent& a) { return SC::appContext(a); }
  static auto& reasoningEffortOverride(Agent& a) { return ModelChoiceTestAccess::reasoningEffortOverride(a.Choice()); }
};

// ---- the effort in force ----

TEST(ReasoningEffort, FirstSourceThatAppliesWins) {
  // The rows pin the order: override, session choice, plan mode, then the model's own default. In
  // the fifth row "high" beats the session's "low" even with plan mode on, and in the last "none"
  // counts as a set override, unlike "".
  struct Case {
    const char* name;
    std::string model;
    std::string override;
    // nullopt skips the call altogether, which differs from choosing an empty effort.
    std::optional<std::string> session;  // chosen through SetReasoningEffort
    bool planMode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"adaptive model, nothing set", "claude-opus-4-7", "", std::nullopt, false, "adaptive"},
      {"plain model, nothing set", "gpt-5.4", "", std::nullopt, false, "medium"},
      {"plan mode over the model", "claude-opus-4-7", "", std::nullopt, true, "xhigh"},
      {"session choice over plan mode", "gpt-5.4", "", "low", true, "low"},
      {"override over the session choice", "gpt-5.4", "high", "low", true, "high"},
      {"override alone", "claude-opus-4-7", "none", std::nullopt, false, "none"},
  };
  FakeHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own app context and agent, because the session choice is stored on the app
    // context and would carry over into the next row.
    auto app = context::NewContext();
    auto agent = New(home.Workspace(), home.Load(), {WithDryRun(true), WithAppContext(app)});
    Peer::model(*agent) = c.model;
    Peer::inPlanMode(*agent) = c.planMode;
    agent->Choice().SetReasoningEffortOverride(c.override);
    if (c.session) agent->Choice().SetReasoningEffort(*c.session);
    EXPECT_EQ(agent->Choice().EffectiveReasoningEffort(), c.want);
    agent->Close();
  }
}

// Follows one agent through a chain of changes, so the order of the steps matters: the final
// "xhigh" shows that removing the override uncovers the session choice made earlier, not the
// model's default.
TEST(ReasoningEffort, SessionChoiceLivesOnTheAppContextAndAnEmptyOverrideIsRemoved) {
  FakeHome home;
  auto app = context::NewContext();
  auto agent = New(home.Workspace(), home.Load(), {WithDryRun(true), WithAppContext(app)});
  Peer::model(*agent) = "gpt-5.4";
  // The app context's default effort is not a choice.
  EXPECT_FALSE(app->HasReasoningEffort());
  EXPECT_EQ(agent->Choice().EffectiveReasoningEffort(), "medium");

  agent->Choice().SetReasoningEffort("high");
  EXPECT_TRUE(app->HasReasoningEffort());
  EXPECT_EQ(app->ReasoningEffort(), "high");
  // The desktop may change it directly; the next read sees it.
  app->WithReasoningEffort("xhigh");
  EXPECT_EQ(agent->Choice().EffectiveReasoningEffort(), "xhigh");

  agent->Choice().SetReasoningEffortOverride("low");
  EXPECT_EQ(agent->Choice().EffectiveReasoningEffort(), "low");
  agent->Choice().SetReasoningEffortOverride("");
  // Checked apart from the effective effort, to show that the override is really gone and not
  // merely outranked.
  EXPECT_EQ(Peer::reasoningEffortOverride(*agent), "");
  EXPECT_EQ(agent->Choice().EffectiveReasoningEffort(), "xhigh");
  agent->Close();
}

TEST(ReasoningEffort, WithoutAnAppContextTheSessionChoiceIsIgnored) {
  FakeHome home;
  auto agent = New(home.Workspace(), home.Load(), {WithDryRun(true)});
  // Cleared by hand, so the test does not depend on whether New supplies an app context when no
  // option names one.
  Peer::appContext(*agent) = nullptr;
  Peer::model(*agent) = "gpt-5.4";
  // With nowhere to store it the choice has no effect, and the answer stays at the model's
  // default, "medium".
  agent->Choice().SetReasoningEffort("low");
  EXPECT_EQ(agent->Choice().EffectiveReasoningEffort(), "medium");
  agent->Close();
}

// ---- request parameters ----

TEST(ResponseReasoningConfig, EffortSummaryAndIncludeByModel) {
  // The include list expected for models that support encrypted reasoning; the rows for
  // gemini-3.1-pro and copilot-gpt-5 expect an empty one although they do send an effort.
  const std::vector<std::string> enc = {"reasoning.encrypted_content"};
  struct Case {
    std::string model;
    std::string effort;
    ResponseReasoning want;
  };
  const std::vector<Case> cases = {
      {"gpt-5.4", "medium", {{"medium", "detailed"}, enc}},
      {"gpt-5.4", "high", {{"high", "detailed"}, enc}},
      {"gpt-5.4", "xhigh", {{"xhigh", "detailed"}, enc}},
      // Adaptive where the model has no adaptive reasoning.
      {"gpt-5.4", "adaptive", {{"high", "detailed"}, enc}},
      {"claude-opus-4-7", "adaptive", {{"adaptive", "detailed"}, enc}},
      {"gpt-5.4", "low", {{"low", "detailed"}, enc}},
      // Unknown efforts are sent as the weakest one; "max" as the strongest.
      {"gpt-5.4", "minimal", {{"low", "detailed"}, enc}},
      {"gpt-5.4", "max", {{"xhigh", "detailed"}, enc}},
      {"gpt-5.4", "", {}},
      {"gpt-5.4", "none", {}},
      {"gemini-3-flash-preview", "high", {}},
      {"gemini-3-flash-preview", "adaptive", {}},
      {"gemini-3.1-pro", "high", {{"high", "detailed"}, {}}},
      {"gpt-5.3-codex-spark", "medium", {{"medium", ""}, enc}},
      {"  GPT-5.3-Codex-Spark ", "medium", {{"medium", ""}, enc}},
      {"copilot-gpt-5", "medium", {{"medium", "detailed"}, {}}},
  };
  // The fields are compared one by one, so a failure shows which of the effort, the summary or the
  // include list differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " / " + c.effort);
    const ResponseReasoning got = responseReasoningConfig(c.model, c.effort);
    EXPECT_EQ(got.reasoning.effort, c.want.reasoning.effort);
    EXPECT_EQ(got.reasoning.summary, c.want.reasoning.summary);
    EXPECT_EQ(got.include, c.want.include);
  }
}

// Carries the empty result through to the wire: the keys must be missing from the body, not
// present with empty values.
TEST(ResponseReasoningConfig, ReasoningLeftOutOfTheRequestBody) {
  responses::CreateRequest req;
  req.model = "gemini-3-flash-preview";
  const ResponseReasoning r = responseReasoningConfig(req.model, "high");
  req.reasoning = r.reasoning;
  req.include = r.include;
  auto body = responses::MarshalRequest(req, true, {});
  // An assertion rather than an expectation, since the next line dereferences body.
  ASSERT_TRUE(body.has_value());
  const auto json = base::Json::parse(*body);
  EXPECT_FALSE(json.contains("reasoning")) << *body;
  EXPECT_FALSE(json.contains("include")) << *body;
}

// ---- the turn's capture ----

StreamEvent Ev(const char* type, std::string text = "") {
  // Puts the text in the field its event type uses. For other types the text is dropped, so the
  // text delta "t" in the table only proves that the type is ignored.
  StreamEvent ev;
  ev.Type = type;
  if (ev.Type == kStreamEventReasoningDelta) ev.ReasoningDelta = text;
  if (ev.Type == kStreamEventReasoningComplete) ev.ReasoningText = text;
  return ev;
}

// Each row is a whole turn played in order. In the third the completed "  final \n" is trimmed and
// replaces the delta "draft"; in the fourth a block blank in both forms adds no part, so no
// separator comes before "z".
TEST(TurnReasoningCapture, ContentOfTheTurnsEvents) {
  const auto start = [] { return Ev(kStreamEventReasoningStart); };
  const auto delta = [](std::string t) { return Ev(kStreamEventReasoningDelta, std::move(t)); };
  const auto complete = [](std::string t = "") {
    return Ev(kStreamEventReasoningComplete, std::move(t));
  };
  struct Case {
    const char* name;
    std::vector<StreamEvent> events;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"deltas of a block completed without text",
       {start(), delta("a"), delta("b"), complete()},
       "ab"},
      {"two completed blocks", {start(), complete("x"), start(), complete("y")}, "x\n\ny"},
      {"completed text wins over the deltas",
       {start(), delta("draft"), complete("  final \n")},
       "final"},
      {"blank block left out",
       {start(), delta("  "), complete(" "), start(), delta("z"), complete()},
       "z"},
      {"block that never completed", {start(), delta(" half"), delta(" done ")}, "half done"},
      {"completed blocks hide an unfinished one",
       {start(), complete("x"), start(), delta("tail")},
       "x"},
      {"start empties a stale builder",
       {delta("stale"), start(), delta("fresh"), complete()},
       "fresh"},
      {"other events ignored",
       {start(), Ev(kStreamEventTextDelta, "t"), delta("r"), Ev(kStreamEventModelFallback),
        complete()},
       "r"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, as completed parts pile up and no event clears them.
    turnReasoningCapture capture;
    for (const auto& ev : c.events) capture.HandleEvent(ev);
    EXPECT_EQ(capture.Content(), c.want);
  }
}

}  // namespace
}  // namespace vorlan::agent
