// Whole runs of RunStreaming on a real agent with the scripted model behind
// its model-call seam: fake tools through the real batch executor, answers
// on the real bus, and every stream event the run publishes checked in
// order. One parameterised test walks every way a run ends.
#include "agent/model_choice_testing.h"
#include "agent/testing/scripted_model.h"
#include "agent/plan_mode_testing.h"
#include "agent/tool_exec_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/window/tool_pairing.h"
#include "agent/session_controls_testing.h"
#include "base/clock.h"
#include "base/context.h"
#include "context/context.h"
#include "observers/observers.h"
#include "testing/eventually.h"

namespace vorlan::agent {

namespace {

namespace st = vorlan::agent::testing;
using Trigger = observers::Trigger;

// Must name a prompt that can be rendered. It comes back in the request's tags as "feature:vexil".
constexpr const char* kPromptID = "vexil";

// Answers a scripted action per trigger and, when set, from its drain.
class ScriptedObserver : public observers::Observer, public observers::PendingDrainer {
 public:
  // The name the exit cases look the observer up by in the registry.
  std::string Name() const override { return "scripted"; }
  // Leaves out the inactivity trigger, so an action scripted here doesn't come through the
  // monitor; QuietObserver covers that way.
  std::vector<Trigger> Triggers() const override {
    return {Trigger::kTurnEnd, Trigger::kConversationEnd, Trigger::kToolResult};
  }
  observers::Action Observe(const base::Context&, Trigger trigger, const observers::Snapshot&) override {
    auto it = actions.find(trigger);
    // A trigger with nothing scripted gets an empty action, which lets the run go on. That is why
    // the observer can be installed in nearly every exit case without changing its outcome.
    if (it == actions.end()) return {};
    return it->second;
  }
  // Answers at once, whatever time it is given, and doesn't clear the action: a scripted kill is
  // returned at every drain.
  std::optional<observers::Action> AwaitInflight(base::Duration) override { return drained; }
  std::optional<observers::Action> DrainPending() override { return drained; }

  // Filled in by a case's set-up before the run starts; there is no lock around it.
  std::map<Trigger, observers::Action> actions;
  std::optional<observers::Action> drained;
};

// Asked by the inactivity monitor only; answers its action every time.
class QuietObserver : public observers::Observer {
 public:
  explicit QuietObserver(observers::Action action) : action_(std::move(action)) {}
  std::string Name() const override { return "quiet"; }
  std::vector<Trigger> Triggers() const override { return {Trigger::kInactivity}; }
  observers::Action Observe(const base::Context&, Trigger trigger, const observers::Snapshot&) override {
    // Marks the test as failed but still returns the action, so the run can finish and show its
    // events.
    if (trigger != Trigger::kInactivity) ADD_FAILURE() << "asked outside the inactivity monitor";
    return action_;
  }

 private:
  const observers::Action action_;
};

observers::Action Kill(std::string reason) {
  observers::Action a;
  a.Kill = true;
  a.KillReason = std::move(reason);
  return a;
}

// One agent with fake tools, the scripted model installed and every stream
// event recorded.
struct Loop {
  // The tool's function captures this, so a Loop must stay where it was built. It looks at onExec
  // when a tool runs, which lets a case set the hook after construction.
  explicit Loop(Responder::Answer answer = nullptr) {
    // One fake stands for three tools. Each call succeeds and echoes the tool's name, so an exit
    // is caused by the case's set-up and not by a failing tool.
    tool = Fake({"read_file", "apply_patch", "shell"}, [this](FakeTool&, const std::string& name, tools::Json&) {
      if (onExec) onExec(name);
      return base::Result<tools::Json>(tools::Json{{"success", true}, {"tool", name}});
    });
    agent = MakeAgent(ws.root, {tool}, {WithAppContext(context::NewContext()), WithInteractiveMode(true)});
    SC::readyWholeWindow(*agent);
    // Starts without observers, so no inactivity monitor runs unless WithObserver or a case
    // installs a registry.
    agent->Watchers().SetRegistry(nullptr);
    model.InstallOn(*agent);
    // Created last, so the list of events begins with the run and not with the set-up above. The
    // cases that expect no events at all rely on this.
    events = std::make_unique<Responder>(agent, std::move(answer));
  }
  // The recorder goes first, so what closing the agent may publish no longer reaches it.
  ~Loop() {
    events.reset();
    agent->Close();
  }

  // Observers with one scripted observer; the registry is returned to check
  // the inactivity monitor.
  std::shared_ptr<ScriptedObserver> WithObserver() {
    // Must be called before Run, which reads the registry once at its start to decide on the
    // monitor. The registry is kept in the fixture for the check after the run.
    auto o = std::make_shared<ScriptedObserver>();
    registry = std::make_shared<observers::Registry>();
    registry->Register(o);
    agent->Watchers().SetRegistry(registry);
    return o;
  }

  std::pair<std::string, std::optional<base::Error>> Run(const std::string& prompt = "hello",
                                                         const base::Context& ctx = base::Context::Background(),
                                                         const std::string& promptID = kPromptID) {
    return agent->RunStreaming(ctx, promptID, prompt, {});
  }

  // The event types in the order recorded, which is what the sequence checks compare.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : events->Events()) out.push_back(e.Type);
    return out;
  }

  // Declared first and so destroyed last: the agent is gone before the workspace it worked in.
  Workspace ws;
  std::shared_ptr<FakeTool> tool;
  std::function<void(const std::string&)> onExec;
  AgentPtr agent;
  st::ScriptedModel model;
  std::unique_ptr<Responder> events;
  std::shared_ptr<observers::Registry> registry;
};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The events one scripted call delivers for a text reply and for a reply of
// one function call.
const std::vector<std::string> kTextCallEvents = {"api_request_started", "message_start", "text_delta"};
// The call arrives in three steps between the request's start and the turn's own events.
const std::vector<std::string> kToolCallEvents = {"api_request_started", "tool_call_start", "tool_call_delta",
                                                  "tool_call_complete"};

// The stateless case gives an empty list, which adds nothing in Concat, so one expected sequence
// serves both modes.
std::vector<std::string> WhenStateful(bool stateful, std::vector<std::string> events) {
  return stateful ? events : std::vector<std::string>{};
}

// ---- the two event sequences ----

TEST(RunStreamingEvents, NewConversationAnsweredWithoutTools) {
  // Both modes run the same script on a fresh agent; they differ in one event, the store flag and
  // the remembered response id.
  for (bool stateful : {false, true}) {
    SCOPED_TRACE(stateful ? "stateful" : "stateless");
    Loop loop;
    SC::stateful(*loop.agent, stateful);
    loop.model.Then(st::ScriptedReply("resp_1").Text("Hi there.").Usage(40, 5));

    auto [text, err] = loop.Run("hello");
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(text, "Hi there.");
    // The first two events come from the preparation: the token totals, then the save that puts
    // the prompt on disk before the model is called. The closing group saves once more, with the
    // answer, before "complete".
    EXPECT_EQ(loop.Types(), Concat({{"context_token_totals", "windowSave"},
                                    kTextCallEvents,
                                    {"turn_usage", "context_token_totals"},
                                    WhenStateful(stateful, {"sync_api_session"}),
                                    {"context_window_updated", "context_token_totals", "windowSave", "complete"}}));
    auto complete = loop.events->Events("complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].FinalText, "Hi there.");
    // The complete event carries the response's id in this field, not the id of a tool call.
    EXPECT_EQ(complete[0].ToolCallID, "resp_1");
    auto usage = loop.events->Events("turn_usage");
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].TurnInputTokens, 40);
    EXPECT_EQ(usage[0].TurnOutputTokens, 5);

    const Window& w = SC::window(*loop.agent);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].Role(), "user");
    EXPECT_EQ(w[1].Role(), "assistant");
    EXPECT_EQ(SC::turns(*loop.agent), 1);
    // The id is remembered only when responses are stored. A stateless run has nothing on the
    // server to continue, so it stays empty.
    EXPECT_EQ(SC::previousResponseID(*loop.agent), stateful ? "resp_1" : "");

    auto calls = loop.model.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body["store"], stateful);
    // Holds in both modes: before the first answer there is no response to continue.
    EXPECT_FALSE(calls[0].body.contains("previous_response_id"));
    // Sent because the fake tools are on offer, even though the model doesn't use them here.
    EXPECT_EQ(calls[0].body["tool_choice"], "auto");
    EXPECT_EQ(calls[0].headers.Get("Vorlan-Tags").find("feature:vexil") != std::string::npos, true)
        << calls[0].headers.Get("Vorlan-Tags");
  }
}

TEST(RunStreamingEvents, ToolCallTurnThenFinalAnswer) {
  for (bool stateful : {false, true}) {
    SCOPED_TRACE(stateful ? "stateful" : "stateless");
    Loop loop;
    SC::stateful(*loop.agent, stateful);
    // Two replies for two turns: the first asks for the tool, the second answers with its result
    // in the window.
    loop.model.Then(st::ScriptedReply("resp_1").FunctionCall("call_1", "read_file", R"({"path":"a.txt"})").Usage(50, 8))
        .Then(st::ScriptedReply("resp_2").Text("Read it.").Usage(70, 4));

    auto [text, err] = loop.Run("read a.txt");
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(text, "Read it.");
    EXPECT_EQ(loop.tool->Calls(), std::vector<std::string>{"read_file"});
    // The preparation's two events appear once, although there are two model calls. Between the
    // calls, the window is saved before the tool runs and again when the turn is complete, so a
    // stop in either gap loses no finished step.
    EXPECT_EQ(loop.Types(), Concat({{"context_token_totals", "windowSave"},
                                    kToolCallEvents,
                                    {"turn_usage", "context_token_totals"},
                                    WhenStateful(stateful, {"sync_api_session"}),
                                    {"windowSave", "tool_execution_start", "tool_result"},
                                    {"context_token_totals", "context_window_updated", "turn_complete", "windowSave"},
                                    kTextCallEvents,
                                    {"turn_usage", "context_token_totals"},
                                    WhenStateful(stateful, {"sync_api_session"}),
                                    {"context_window_updated", "context_token_totals", "windowSave", "complete"}}));

    const Window& w = SC::window(*loop.agent);
    // The prompt, the call, its output and the final answer, in that order.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[1].Type(), "function_call");
    EXPECT_EQ(w[2].Type(), "function_call_output");
    EXPECT_EQ(w[2].CallID(), "call_1");
    EXPECT_TRUE(validateWindowToolPairing(w).has_value());
    // Each answered model call counts as a turn, the one with the tool call included.
    EXPECT_EQ(SC::turns(*loop.agent), 2);

    // The second request continues the stored response with only what
    // followed it, or carries the whole window.
    auto calls = loop.model.Calls();
    ASSERT_EQ(calls.size(), 2u);
    if (stateful) {
      EXPECT_EQ(calls[1].body["previous_response_id"], "resp_1");
      // The server already holds the prompt and the call through resp_1, so just the tool's output
      // is sent. The stateless request below sends all three items so far.
      ASSERT_EQ(calls[1].request.input.size(), 1u);
      EXPECT_EQ(calls[1].Input()[0]["type"], "function_call_output");
    } else {
      EXPECT_FALSE(calls[1].body.contains("previous_response_id"));
      EXPECT_EQ(calls[1].request.input.size(), 3u);
    }
  }
}

// ---- every way a run ends ----

struct ExitCase {
  // Also becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores, as GoogleTest requires.
  std::string name;
  // Scripts the model and sets the agent up; may replace the context.
  std::function<void(Loop&, base::Context&)> setup;
  std::string prompt = "hello";
  std::string promptID = kPromptID;
  // Empty unless a case sets it, so each exit with an error is also checked to return no text.
  std::string text;
  // The whole error text, or its start when errPrefix.
  std::optional<std::string> err;
  // For messages whose end is not fixed by the case, such as a token count or the details of a
  // failed request.
  bool errPrefix = false;
  // The run's last events, from the exit's own back to what came before it.
  std::vector<std::string> tail;
  // The run published nothing at all.
  bool noEvents = false;
  // Observers are installed, so the inactivity monitor ran and must be
  // stopped.
  bool observed = true;
  // An event type a detached tool worker may publish at any point once the
  // run is cancelled (before or after the exit's own events); left out of
  // the comparison.
  std::optional<std::string> racyType;
};

// Lets GoogleTest print a case by its name; a struct it can't print would otherwise appear as raw
// bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class RunStreamingExits : public ::testing::TestWithParam<ExitCase> {};

// Runs one case: the fixture and its observer are built, the case scripts the model and may swap
// the context, then the result, the last events and the stopped monitor are checked. The
// comparison uses the end of the event list, so a case names only what leads to its exit.
TEST_P(RunStreamingExits, EndsWithItsResultAndEvents) {
  const ExitCase& c = GetParam();
  int asked = 0;
  Loop loop([&asked](Agent& a, const StreamEvent& ev) {
    ++asked;
    // Turns down every confirmation the run asks for. A run that asks for none is not affected.
    a.Executor().SendConfirmation(false, ev.ToolCallID);
  });
  std::shared_ptr<ScriptedObserver> observer;
  // Must come before the set-up, since several cases look up "scripted" in the registry and add
  // their action to it.
  if (c.observed) observer = loop.WithObserver();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A copy the set-up may replace with a context of its own, cancelled already or later on.
  base::Context runCtx = ctx;
  c.setup(loop, runCtx);

  auto [text, err] = loop.Run(c.prompt, runCtx, c.promptID);
  cancel();

  EXPECT_EQ(text, c.text);
  if (c.err) {
    ASSERT_TRUE(err.has_value()) << "no error; want " << *c.err;
    if (c.errPrefix) {
      EXPECT_EQ(err->Message().substr(0, c.err->size()), *c.err) << err->Message();
    } else {
      EXPECT_EQ(err->Message(), *c.err);
    }
  } else {
    EXPECT_FALSE(err.has_value()) << err->Message();
  }
  std::vector<std::string> types = loop.Types();
  // Taken out wherever it stands, since its place differs from one execution to the next; the rest
  // of the order is still checked exactly.
  if (c.racyType) std::erase(types, *c.racyType);
  if (c.noEvents) {
    EXPECT_TRUE(types.empty()) << ::testing::PrintToString(types);
  } else {
    // Has to stop the test on failure: with fewer events than the tail, the iterator below would
    // point before the start of the list.
    ASSERT_GE(types.size(), c.tail.size()) << ::testing::PrintToString(types);
    EXPECT_EQ(std::vector<std::string>(types.end() - static_cast<std::ptrdiff_t>(c.tail.size()), types.end()), c.tail)
        << ::testing::PrintToString(types);
  }
  // Goes by the registry and not by observed, so it also covers the case that installs a registry
  // of its own.
  if (loop.registry) {
    EXPECT_FALSE(loop.registry->InactivityMonitorRunning());
  }
}

// Makes n different words: Words(3) is "word0 word1 word2 " with a space at the end.
std::string Words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "word" + std::to_string(i) + " ";
  return s;
}

// Derives the call's id from the response's, so resp_1 gives call_resp_1 and two scripted turns
// don't share a call id.
st::ScriptedReply ToolReply(const std::string& id, const std::string& name = "read_file") {
  return st::ScriptedReply(id).FunctionCall("call_" + id, name, R"({"path":"a.txt"})");
}

// What a tool turn publishes from the tool's start to its closing save. Cases that end at the next
// turn's start, or by the observer at the turn's end, expect exactly this tail, which shows that
// the exit itself published nothing more.
const std::vector<std::string> kToolTurnEnd = {"tool_execution_start",   "tool_result",   "context_token_totals",
                                               "context_window_updated", "turn_complete", "windowSave"};

// Builds the table of exits, roughly in the order a run meets them. The set-up functions run
// later, inside each test. The fields in each entry must follow their order in ExitCase, as
// designated initializers require.
std::vector<ExitCase> ExitCases() {
  std::vector<ExitCase> cases;
  auto add = [&](ExitCase c) { cases.push_back(std::move(c)); };
  auto none = [](Loop&, base::Context&) {};

  // Three spaces are trimmed to nothing, so the run ends before the prompt could be saved.
  add({.name = "BlankPrompt", .setup = none, .prompt = "   ", .err = "empty prompt", .noEvents = true});
  // The sign-in error is checked before the prompt enters the window, hence no save and no event.
  add({.name = "InferenceNotConfigured",
       .setup = [](Loop& l, base::Context&) { SC::authError(*l.agent) = base::Error("not signed in"); },
       .err = "not signed in",
       .noEvents = true});
  // Just the start of the message is compared; what follows is the renderer's own text.
  add({.name = "TemplateRenderFailed",
       .setup = none,
       .promptID = "no-such-prompt",
       .err = "load system prompt \"no-such-prompt\": ",
       .errPrefix = true,
       .noEvents = true});
  // A window of 100 tokens allows a prompt of 80, and 200 words go well beyond that.
  add({.name = "PromptAboveEightyPercent",
       .setup = [](Loop& l, base::Context&) { SC::maxContextTokens(*l.agent) = 100; },
       .prompt = Words(200),
       .err = "prompt too long: prompt is ",
       .errPrefix = true,
       .noEvents = true});
  // No model reply is scripted because the turn loop is not reached. The tail shows that the
  // prompt was still announced and saved before the external turn failed.
  add({.name = "ClaudeCodeSelection",
       .setup = [](Loop& l, base::Context&) { SC::modelSelectionID(*l.agent) = "claudemax:sonnet"; },
       .err = "inference base URL is not configured",
       .tail = {"context_token_totals", "windowSave"}});
  // Two saves in a row: one from the preparation, which doesn't look at the context, and one from
  // the check at the first turn's start. No model request appears between them.
  add({.name = "ContextDoneAtTurnStart",
       .setup =
           [](Loop&, base::Context& ctx) {
             auto [done, cancel] = base::WithCancel(ctx);
             cancel();
             ctx = done;
           },
       .err = "context canceled",
       .tail = {"context_token_totals", "windowSave", "windowSave"}});
  // The kill is queued while the first turn's tool runs and takes effect at the start of the
  // second turn, so the first one still completes with its full set of events. The case brings its
  // own registry because it needs the fake clock, hence observed is false.
  add({.name = "InactivityObserverKill",
       .setup =
           [](Loop& l, base::Context&) {
             // The monitor ticks on a fake clock; the tool of the first turn
             // moves it past the observer's quiet time and waits until the
             // verdict is in the queue (the monitor restarts the activity
             // clock once it has delivered). The next turn's start reads it.
             auto clock = std::make_shared<base::FakeClock>();
             // Must share the clock that the tool advances; with a real one the quiet time would
             // have to pass for real.
             l.registry = std::make_shared<observers::Registry>(clock);
             l.registry->Register(std::make_shared<QuietObserver>(Kill("quiet too long")));
             l.agent->Watchers().SetRegistry(l.registry);
             // Holds the registry by its own shared pointer, so the hook doesn't depend on the
             // fixture's field.
             l.onExec = [clock, registry = l.registry](const std::string&) {
               clock->Advance(observers::kDefaultInactivityThreshold);
               vorlan::testing::Eventually([&] { return registry->LastActivity() == clock->Now(); });
               EXPECT_EQ(registry->LastActivity(), clock->Now()) << "no inactivity verdict";
             };
             l.model.Then(ToolReply("resp_1"));
           },
       .err = "observer killed agent (inactivity): quiet too long",
       .tail = kToolTurnEnd,
       .observed = false});
  // The tool blanks the stored instructions after the first request has been sent, so that turn is
  // unharmed. The second turn trims " \n" to nothing and stops before its request.
  add({.name = "InstructionsNotSet",
       .setup =
           [](Loop& l, base::Context&) {
             // Blank by the second turn's request.
             l.onExec = [&l](const std::string&) { SC::currentInstructions(*l.agent) = " \n"; };
             l.model.Then(ToolReply("resp_1"));
           },
       .err = "system prompt instructions are not set",
       .tail = kToolTurnEnd});
  // The exit is reached through the failed call. No turn has been answered yet, so
  // runTurnCompaction passes over its check and one request goes out before the run ends.
  add({.name = "TrainingModeAtTheCompactionPoint",
       .setup =
           [](Loop& l, base::Context&) {
             SC::trainingMode(*l.agent) = true;
             l.model.Then(st::ScriptedReply::Failing(st::PromptTooLong()));
           },
       .err = "training mode: context window reached compaction threshold, ending rollout",
       .tail = {"context_token_totals", "windowSave", "api_request_started"}});
  // Five failures are tried again and the sixth ends the run. Each failed call uses up a turn,
  // which is why the message says turn 6 after 6 failures in a row.
  add({.name = "MalformedArgumentsASixthTime",
       .setup =
           [](Loop& l, base::Context&) {
             for (int i = 0; i < 6; ++i) l.model.Then(st::ScriptedReply::Failing(st::MalformedToolCallArguments()));
           },
       .err = "turn 6: model produced malformed tool call arguments 6 times consecutively: POST ",
       .errPrefix = true,
       .tail = {"rate_limit_retrying", "api_request_started", "rate_limit_resolved"}});
  // Retries are allowed, so the failure leads to a wait and not straight to an error. The result
  // must be the context's error, not the server's.
  add({.name = "ContextDoneDuringResilientWait",
       .setup =
           [](Loop& l, base::Context& ctx) {
             SC::resilientMode(*l.agent) = true;
             SC::resilienceConfig(*l.agent).MaxAgentLoopRetries = 3;
             l.model.Then(st::ScriptedReply::Failing(st::ServerUnavailable()));
             // Cancelled as the wait is announced: the wait ends with the
             // context, not after its 2 s.
             auto [c, cancel] = base::WithCancel(ctx);
             ctx = c;
             // Numbers the subscriptions, so each gets a name of its own even if the set-up runs
             // more than once in a process.
             static int n = 0;
             l.agent->Events().Bus()->Subscribe(
                 "cancel-on-wait-" + std::to_string(++n), [cancel](const base::Context&, const Event& ev) {
                   if (ev.Kind == kEventStream && ev.StreamEvent().Type == kStreamEventRateLimitRetrying) {
                     cancel();
                   }
                 });
           },
       .err = "context canceled",
       .tail = {"api_request_started", "rate_limit_retrying"}});
  // The first turn succeeds so that the failure falls in the second. Turn 2 in the message is
  // index 1 counted from one, and the window is saved once more after the failed request.
  add({.name = "FatalModelCallError",
       .setup =
           [](Loop& l, base::Context&) {
             l.model.Then(ToolReply("resp_1")).Then(st::ScriptedReply::Failing(st::Unauthorized()));
           },
       .err = "turn 2: POST ",
       .errPrefix = true,
       .tail = {"windowSave", "api_request_started", "windowSave"}});
  // The text "x" is streamed before the status is known, so its delta is in the tail, but the run
  // returns no text.
  add({.name = "ResponseCancelled",
       .setup = [](Loop& l,
                   base::Context&) { l.model.Then(st::ScriptedReply("resp_1").Text("x").Status("cancelled")); },
       .err = "response cancelled",
       .tail = {"text_delta", "context_token_totals"}});
  // The model asks for a tool although none was offered. The first time the run goes on to another
  // turn; the second time it gives up. No tool execution event appears in the tail.
  add({.name = "ToolCallsTwiceWithToolsDisabled",
       .setup =
           [](Loop& l, base::Context&) {
             // Set before the run, whose preparation picks it up as its last step.
             l.agent->Tools().ForceNoToolsNextTurn();
             l.model.Then(ToolReply("resp_1")).Then(ToolReply("resp_2"));
           },
       .err = "tool calls returned with tools disabled",
       .tail = {"context_token_totals", "context_window_updated", "context_token_totals"}});
  add({.name = "DrainedObserverKill",
       .setup =
           [](Loop& l, base::Context&) {
             // The cast to a reference throws if the registry holds another type under that name,
             // so a broken set-up fails at once.
             dynamic_cast<ScriptedObserver&>(*l.registry->Find("scripted")).drained = Kill("stalled");
             l.model.Then(st::ScriptedReply("resp_1").Text("done"));
           },
       .err = "observer killed agent (drained): stalled",
       .tail = {"text_delta", "context_token_totals"}});
  // The model's answer is complete, but the observer is asked before the run closes: its kill
  // means that "done" is not returned and no complete event is published.
  add({.name = "ConversationEndObserverKill",
       .setup =
           [](Loop& l, base::Context&) {
             dynamic_cast<ScriptedObserver&>(*l.registry->Find("scripted")).actions[Trigger::kConversationEnd] =
                 Kill("unfinished");
             l.model.Then(st::ScriptedReply("resp_1").Text("done"));
           },
       .err = "observer killed agent: unfinished",
       .tail = {"text_delta", "context_token_totals"}});
  // The ordinary ending, for comparison with the kills above: the answer is saved, then announced
  // as complete.
  add({.name = "FinalAnswer",
       .setup = [](Loop& l, base::Context&) { l.model.Then(st::ScriptedReply("resp_1").Text("All done.")); },
       .text = "All done.",
       .tail = {"context_token_totals", "windowSave", "complete"}});
  // The tool marks the plan work as done, and the run closes after that tool turn without asking
  // the model again, which is why one reply is enough. It ends with no error and no text, yet with
  // a complete event.
  add({.name = "PlanOnlyWorkDone",
       .setup =
           [](Loop& l, base::Context&) {
             l.onExec = [&l](const std::string&) { PlanModeTestAccess::planOnlyDone(l.agent->Plan()) = true; };
             l.model.Then(ToolReply("resp_1"));
           },
       .tail = {"tool_execution_start", "tool_result", "windowSave", "complete"}});
  // The tool itself cancels the context. Its result may or may not be published by then, so
  // "tool_result" is left out of the comparison; the window is saved after the tool has started
  // all the same.
  add({.name = "ContextDoneAfterToolExecution",
       .setup =
           [](Loop& l, base::Context& ctx) {
             auto [c, cancel] = base::WithCancel(ctx);
             ctx = c;
             l.onExec = [cancel](const std::string&) { cancel(); };
             l.model.Then(ToolReply("resp_1"));
           },
       .err = "context canceled",
       .tail = {"tool_call_complete", "context_token_totals", "windowSave", "tool_execution_start", "windowSave"},
       .racyType = "tool_result"});
  // The kill comes after the result is announced but before the turn is completed, so
  // "turn_complete" and the closing save are missing from the tail.
  add({.name = "ToolResultObserverKill",
       .setup =
           [](Loop& l, base::Context&) {
             dynamic_cast<ScriptedObserver&>(*l.registry->Find("scripted")).actions[Trigger::kToolResult] =
                 Kill("bad result");
             l.model.Then(ToolReply("resp_1"));
           },
       .err = "observer killed agent: bad result",
       .tail = {"tool_execution_start", "tool_result", "context_token_totals"}});
  // The test's answer turns the command down. No execution event appears, the tool result follows
  // the question directly, and the run ends without an error: a refusal is an ordinary ending
  // here.
  add({.name = "ConfirmationRejected",
       .setup =
           [](Loop& l, base::Context&) {
             l.agent->Executor().SetRequireConfirmation(true);
             l.model.Then(ToolReply("resp_1", "shell"));
           },
       .tail = {"tool_confirmation_needed", "tool_result", "context_token_totals", "windowSave"}});
  // This kill comes after the turn's closing save, so the turn's work is on disk when the run
  // ends.
  add({.name = "TurnEndObserverKill",
       .setup =
           [](Loop& l, base::Context&) {
             dynamic_cast<ScriptedObserver&>(*l.registry->Find("scripted")).actions[Trigger::kTurnEnd] = Kill("slow");
             l.model.Then(ToolReply("resp_1"));
           },
       .err = "observer \"turn-end\" killed agent: slow",
       .tail = kToolTurnEnd});
  // Both turns ask for a tool and neither gives a final answer, so the loop runs out after indexes
  // 0 and 1. Just two replies are scripted, as a third call must not happen.
  add({.name = "TurnLimitReached",
       .setup =
           [](Loop& l, base::Context&) {
             SC::maxTurns(*l.agent) = 2;
             l.model.Then(ToolReply("resp_1")).Then(ToolReply("resp_2"));
           },
       .err = "max turns (2) exceeded",
       .tail = kToolTurnEnd});
  return cases;
}

// Makes one test of each case and names it after the case, so a failing exit can be picked out and
// run alone.
INSTANTIATE_TEST_SUITE_P(AllExits, RunStreamingExits, ::testing::ValuesIn(ExitCases()),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorlan::agent
