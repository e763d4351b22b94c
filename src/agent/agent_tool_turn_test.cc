// The tool-call turn driven directly on a real agent: fake tools through the
// real batch executor, confirmations answered on the real bus, the window
// and the published events checked whole.
#include "agent/model_choice_testing.h"
#include "agent/window/tool_turn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/plan_mode_testing.h"
#include "agent/tool_exec_testing.h"
#include "agent/window/tool_pairing.h"
#include "agent/window_ops.h"
#include "context/context.h"
#include "agent/window/window_snapshot.h"
#include "agent/session_controls_testing.h"
#include "agent/turn_loop_testing.h"
#include "observers/observers.h"
#include "tools/testing/families.h"

namespace vorlan::agent {

namespace {

using tools::Json;

// One tool-call turn and the record it changes, through the session-controls
// and turn-loop doors.
struct ToolTurnT {
  // Hands the turn to the agent's own toolCallTurn. Its effects are spread over three places,
  // which the tests check apart: the returned step says whether the run goes on, st carries the
  // running counts, and the agent's window holds the answers.
  static turnStep run(Agent& a, const base::Context& ctx, runState& st, const responses::Response& resp,
                      const std::vector<ToolCall>& calls) {
    return TL::toolCallTurn(a, ctx, st, resp, calls);
  }
  static Window& window(Agent& a) { return SC::window(a); }
  static int64_t turns(Agent& a) { return SC::turns(a); }
  // The observers' context text of the window as it is now.
  static std::string contextText(Agent& a) {
    // Rendered with the agent's own tokenizer, so the text can be compared for equality with what
    // an observer was shown at the same moment.
    return formatContextWindowSnapshot(SC::window(a), SC::tokenizer(a).get());
  }
  // Native tool search on, for a model without it: the load-tools fallback.
  static void loadToolsFallback(Agent& a, ToolPtr search) {
    // All three settings are made here together: native search switched on, a model that lacks it,
    // and a tool to search with. The test of calls outside the fallback undoes one of them at a
    // time and sees load_tools executed instead.
    a.Tools().SetNativeToolSearchEnabled(true);
    ModelChoiceTestAccess::model(a.Choice()) = "gpt-5.4-nano";
    a.Tools().SetToolSearchTool(std::move(search));
  }
  static void setPlanOnlyDone(Agent& a) { PlanModeTestAccess::planOnlyDone(a.Plan()) = true; }
  // The duplicate tool is replaced by one that counts its turn-end scans, which is how a scheduled
  // scan becomes visible to a test.
  static void duplicateTool(Agent& a, ToolPtr t) { SC::duplicateTool(a) = std::move(t); }
  static void planningTool(Agent& a, ToolPtr t) { PlanModeTestAccess::planningTool(a.Plan()) = std::move(t); }
  static void stateful(Agent& a, bool on) { SC::stateful(a, on); }
  static std::string previousResponseID(Agent& a) { return SC::previousResponseID(a); }
  static void inferenceMode(Agent& a, std::string mode) { SC::inferenceMode(a) = std::move(mode); }
};

// One tool call of a scripted response: a function call unless custom.
struct Spec {
  // The bare suffix from which MakeTurn builds both ids: "1" becomes call_id "call_1" and item id
  // "fc_1", or "ctc_1" for a custom call.
  std::string id;
  std::string name;
  // Sent as JSON text for a function call. A custom call given a JSON string sends that string as
  // it is.
  Json args = Json::object();
  bool custom = false;
};

// A completed response holding the calls, and the calls as the loop reads
// them back from it.
struct Turn {
  // The same calls in two forms. The turn is given both, so they must come from one MakeTurn.
  responses::Response resp;
  std::vector<ToolCall> calls;
};

// Builds each item as JSON, parses it with the real output parser, then collects the calls from
// the finished response. A test therefore runs on calls in the form the loop would extract, not on
// hand-made ToolCall values.
Turn MakeTurn(const std::vector<Spec>& specs, std::string id = "resp_1") {
  Turn t;
  t.resp.id = std::move(id);
  t.resp.status = "completed";
  for (const Spec& s : specs) {
    Json item;
    if (s.custom) {
      // Custom input is free text, so a JSON string is unwrapped: Json("x") is sent as x, where
      // dump() would have sent it with its quotes. A value that is not a string is still dumped.
      item = {{"type", "custom_tool_call"}, {"id", "ctc_" + s.id}, {"call_id", "call_" + s.id},
              {"name", s.name}, {"input", s.args.is_string() ? s.args.get<std::string>() : s.args.dump()}};
    } else {
      // Arguments are a string that contains JSON, hence the dump: a spec without args sends the
      // two characters {} and not a nested object.
      item = {{"type", "function_call"}, {"id", "fc_" + s.id}, {"call_id", "call_" + s.id},
              {"name", s.name}, {"arguments", s.args.dump()}, {"status", "completed"}};
    }
    auto parsed = responses::ParseOutputItem(item.dump());
    EXPECT_TRUE(parsed.has_value());
    t.resp.output.push_back(*parsed);
  }
  // The calls keep the order of the specs, and the tests rely on this when they match outputs to
  // calls by position.
  auto calls = collectFunctionCalls(ResponseView{t.resp.id, t.resp.OutputJSON()});
  EXPECT_TRUE(calls.has_value());
  // A failed collection leaves calls empty. The EXPECT above has already failed the test by then,
  // since ASSERT cannot be used in a function that returns a value.
  if (calls) t.calls = *calls;
  return t;
}

// The agent with a user message already in its window.
AgentPtr TurnAgent(const Workspace& ws, std::vector<ToolPtr> toolset, std::vector<Option> extra = {}) {
  // The vector is taken by value, so adding the app context leaves the caller's options as they
  // were.
  extra.push_back(WithAppContext(context::NewContext()));
  auto agent = MakeAgent(ws.root, std::move(toolset), std::move(extra));
  // The window is replaced, not appended to, so it holds exactly one item. Index arithmetic in the
  // tests starts from this: the response's items begin at 1 and the outputs at 1 plus the number
  // of calls.
  ToolTurnT::window(*agent) = {buildUserMessageItem("do the work", {}, {})};
  // With stateful on, a turn also publishes sync_api_session and keeps the response id. The event
  // lists below expect neither, apart from the test that turns it back on.
  ToolTurnT::stateful(*agent, false);
  return agent;
}

// Reduces events to their type names in publishing order, so that a whole sequence can be compared
// in one expectation.
std::vector<std::string> Types(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Type);
  return out;
}

// The window's items from index from on, as Outputs reads them.
std::vector<std::string> TailOutputs(const Window& w, size_t from) {
  // The start index must not exceed the window's size, because it is added to begin() unchecked.
  // Callers pass the user message plus the response's items, for example 1 + 2 = 3 for two calls.
  return Outputs(Window(w.begin() + static_cast<std::ptrdiff_t>(from), w.end()));
}

// An item that cannot be read as an object gives a null value, so the caller's comparison fails as
// well and nothing is dereferenced.
Json OutputJSON(const WindowItem& item) {
  auto obj = item.Object();
  EXPECT_TRUE(obj.has_value());
  return obj ? (*obj)["output"] : Json();
}

// The tool-search family's lookup, answering by query.
class FakeSearch : public FakeTool, public tools::ToolCatalogSearchTool {
 public:
  FakeSearch() : FakeTool({"tool_search_family"}, nullptr) {}
  std::vector<tools::ToolDefinition> Search(const std::string& query) override {
    // Recorded before the empty check, so an empty query still leaves a trace. Tests can then tell
    // a search that found nothing from one that was not made.
    queries.push_back(query);
    if (query.empty()) return {};
    // Four definitions, one for each way a result is rendered: grep in full, apply_patch by name
    // alone because it is custom, a blank name that is left out, and lookup without the fields it
    // has no content for.
    tools::ToolDefinition grep;
    grep.name = "grep";
    grep.description = "Search file contents";
    grep.parameters = Json{{"type", "object"}, {"properties", {{"pattern", {{"type", "string"}}}}}};
    tools::ToolDefinition patch;
    patch.type = "custom";
    patch.name = "apply_patch";
    patch.description = "not sent for a custom tool";
    tools::ToolDefinition nameless;
    // Two spaces rather than an empty string, so the case covers trimming: the expected answer
    // lists three tools out of these four.
    nameless.name = "  ";
    tools::ToolDefinition bare;
    bare.name = "lookup";
    // An object with no keys is treated like no parameters at all. The expected schema for this
    // tool is just its name.
    bare.parameters = Json::object();
    return {grep, patch, nameless, bare};
  }
  std::vector<std::string> queries;
};

// Sets a promise when the thread it was armed on exits: a worker's thread
// ends only after the batch has its answer.
struct ThreadExit {
  // Null until a handler arms it, so threads that were not armed do nothing on exit. A promise may
  // be fulfilled once only, so one promise must not be armed on two threads or be set by hand as
  // well.
  std::shared_ptr<std::promise<void>> done;
  ~ThreadExit() {
    if (done) done->set_value();
  }
};

// Being thread_local, it is destroyed when its own thread ends. A handler can arm it and return
// normally, and the signal still comes after everything the worker does with the returned value.
thread_local ThreadExit tThreadExit;

// Answers a scripted action per trigger, keeps what it was shown, and calls
// onCall (may be empty) before answering.
class TurnScriptedObserver : public observers::Observer {
 public:
  using Trigger = observers::Trigger;
  TurnScriptedObserver(std::map<Trigger, observers::Action> actions, std::function<void(Trigger)> onCall = nullptr)
      : actions_(std::move(actions)), onCall_(std::move(onCall)) {}
  std::string Name() const override { return "scripted"; }
  std::vector<Trigger> Triggers() const override { return {Trigger::kToolResult, Trigger::kTurnEnd}; }
  observers::Action Observe(const base::Context&, Trigger trigger, const observers::Snapshot& snapshot) override {
    // Stored before the callback runs. A second call for the same trigger overwrites the first, so
    // shown holds the latest snapshot per trigger.
    shown[trigger] = snapshot;
    // Runs inside the turn, which lets a test read the window or the published events as they
    // stand at this trigger rather than after the turn.
    if (onCall_) onCall_(trigger);
    auto it = actions_.find(trigger);
    // A trigger without a script gets a default action, which neither kills nor injects, so an
    // observer with an empty map only watches.
    if (it == actions_.end()) return {};
    return it->second;
  }
  std::map<Trigger, observers::Snapshot> shown;

 private:
  std::map<Trigger, observers::Action> actions_;
  std::function<void(Trigger)> onCall_;
};

TEST(ToolCallTurn, LoadToolsOnlyCallsAreAnsweredWithoutExecution) {
  Workspace ws;
  // This fake also offers load_tools, so a call that slipped through to execution would be
  // recorded here instead of failing as an unknown name.
  auto executed = Fake({"load_tools"});
  auto search = std::make_shared<FakeSearch>();
  auto agent = TurnAgent(ws, {executed});
  ToolTurnT::loadToolsFallback(*agent, search);
  ASSERT_TRUE(agent->Tools().UsesLoadToolsFallback(agent->Choice().Model()));
  Responder r(agent, nullptr);

  Turn t = MakeTurn({{"1", "load_tools", {{"query", "grep"}}}, {"2", "load_tools", {{"query", ""}}}});
  runState st;
  // Not used to steer the turn here; it is set to an unusual value so that the saved record can be
  // shown to carry it.
  st.turnIndex = 4;
  turnStep step = ToolTurnT::run(*agent, base::Context::Background(), st, t.resp, t.calls);

  EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
  EXPECT_TRUE(executed->Calls().empty());
  EXPECT_EQ(search->queries, (std::vector<std::string>{"grep", ""}));
  const Window& w = ToolTurnT::window(*agent);
  // One user message, two calls and two answers: indexes 1 and 2 are the calls, 3 and 4 their
  // outputs in call order.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[3].CallID(), "call_1");
  EXPECT_EQ(w[3].Type(), "function_call_output");
  // The output is a string holding JSON, so the comparison is textual and key order counts. Inside
  // the parameters, properties comes before type although the definition above gives type first.
  EXPECT_EQ(OutputJSON(w[3]),
            R"({"loaded_tools":["grep","apply_patch","lookup"],"schemas":[{"name":"grep","description":"Search file contents","parameters":{"properties":{"pattern":{"type":"string"}},"type":"object"}},{"name":"apply_patch"},{"name":"lookup"}]})");
  EXPECT_EQ(w[4].CallID(), "call_2");
  EXPECT_EQ(OutputJSON(w[4]), R"({"loaded_tools":[],"schemas":[]})");
  // The names come back in alphabetical order here, while the answer above keeps the order of the
  // search results.
  EXPECT_EQ(agent->Tools().LoadedToolNames(), (std::vector<std::string>{"apply_patch", "grep", "lookup"}));
  EXPECT_TRUE(validateWindowToolPairing(w).has_value());
  EXPECT_EQ(ToolTurnT::turns(*agent), 1);
  // No tool_execution_start or tool_result appears, since nothing was executed, and there is a
  // single save, at the end. A turn that does execute also saves before its calls run.
  EXPECT_EQ(Types(r.Events()), (std::vector<std::string>{"context_window_updated", "context_token_totals",
                                                         "turn_complete", "windowSave"}));
  ASSERT_TRUE(r.Events("windowSave").back().WindowSave);
  EXPECT_EQ(r.Events("windowSave").back().WindowSave->Turn, 4);
}

// A query that is absent, null or not text is refused as the tools' strict
// decoder refuses it: the model reads why, nothing is searched, and the call
// counts as failed.
TEST(ToolCallTurn, LoadToolsRefusesAQueryThatIsNotText) {
  // The expected texts name types in Go's terms, so the number 5 is reported as float64 and a list
  // as []interface {}. A missing key has its own message, distinct from a key that is present but
  // null.
  struct Case {
    std::string what;
    Json args;
    std::string error;
  } cases[] = {
      {"null", {{"query", nullptr}}, "invalid value for query: expected string, got null"},
      {"absent", Json::object(), "missing required args: query"},
      {"a number", {{"query", 5}}, "invalid value for query: expected string, got float64"},
      {"a list", {{"query", Json::array({"grep"})}}, "invalid value for query: expected string, got []interface {}"},
  };
  for (const Case& c : cases) {
    Workspace ws;
    auto executed = Fake({"load_tools"});
    auto search = std::make_shared<FakeSearch>();
    auto agent = TurnAgent(ws, {executed});
    ToolTurnT::loadToolsFallback(*agent, search);
    // A valid search goes first so that one turn shows both effects on the failure count, a
    // restart followed by an increase.
    Turn t = MakeTurn({{"1", "load_tools", {{"query", "grep"}}}, {"2", "load_tools", c.args}});
    runState st;
    // Starts above zero to make the restart visible: 3 goes to 0 on the answered search and to 1
    // on the refusal. Without the restart it would end at 4.
    st.consecutiveFailedCalls = 3;
    turnStep step = ToolTurnT::run(*agent, base::Context::Background(), st, t.resp, t.calls);

    EXPECT_EQ(step.kind, turnStep::Kind::NextTurn) << c.what;
    EXPECT_TRUE(executed->Calls().empty()) << c.what;
    EXPECT_EQ(search->queries, (std::vector<std::string>{"grep"})) << c.what;
    const Window& w = ToolTurnT::window(*agent);
    ASSERT_EQ(w.size(), 5u) << c.what;
    EXPECT_EQ(w[4].CallID(), "call_2") << c.what;
    // Json built from a std::string is a string value and is not parsed, so this compares the raw
    // text, including the space after the colon.
    EXPECT_EQ(OutputJSON(w[4]), Json("{\"error\": \"" + c.error + "\"}")) << c.what;
    EXPECT_TRUE(validateWindowToolPairing(w).has_value()) << c.what;
    // The answered search started the count again; the refusal adds one.
    EXPECT_EQ(st.consecutiveFailedCalls, 1) << c.what;
  }
}

// The fallback needs both native search switched on and a tool that can search. Each case takes
// one of these away, and load_tools is then run like any other tool.
TEST(ToolCallTurn, LoadToolsGoesToExecutionOutsideTheFallback) {
  struct Case {
    std::string what;
    bool nativeSearch;
    bool searchable;
  } cases[] = {
      {"native tool search off", false, true},
      {"a tool-search tool that cannot search", true, false},
  };
  for (const Case& c : cases) {
    Workspace ws;
    auto executed = Fake({"load_tools"});
    auto agent = TurnAgent(ws, {executed});
    // The second choice claims the name load_tools but offers no catalog search, so having the
    // name is not enough to be used for the lookup.
    ToolPtr search = c.searchable ? ToolPtr(std::make_shared<FakeSearch>())
                                  : ToolPtr(std::make_shared<tools::testing::PlainFamily>(
                                        "toolsearch", std::vector<std::string>{"load_tools"}));
    ToolTurnT::loadToolsFallback(*agent, search);
    // Must follow loadToolsFallback, which switches native search on; in the opposite order the
    // first case would be overwritten.
    agent->Tools().SetNativeToolSearchEnabled(c.nativeSearch);
    Turn t = MakeTurn({{"1", "load_tools", {{"query", "grep"}}}});
    runState st;
    turnStep step = ToolTurnT::run(*agent, base::Context::Background(), st, t.resp, t.calls);
    EXPECT_EQ(step.kind, turnStep::Kind::NextTurn) << c.what;
    EXPECT_EQ(executed->Calls(), (std::vector<std::string>{"load_tools"})) << c.what;
    // Index 2 skips the user message and the one call. What remains is the fake's default result,
    // not a list of loaded tools.
    EXPECT_EQ(TailOutputs(ToolTurnT::window(*agent), 2), (std::vector<std::string>{R"({"success":true})"})) << c.what;
  }
}

// The load_tools call is answered without a worker, and the other calls run as a batch. The slow
// tool cancels the run from inside its own call, so the cancellation is certain to arrive while
// two calls are still open.
TEST(ToolCallTurn, CancellingDuringExecutionInterruptsWhatHasNoOutput) {
  struct Case {
    std::string what;
    bool withFinishedCall;
    std::vector<std::string> tail;  // the window after the response's items
  };
  // The empty query makes FakeSearch return nothing, which keeps this expected answer short.
  const std::string loadAnswer = R"({"loaded_tools":[],"schemas":[]})";
  const std::string bridge(kInterruptedContinuityBridge);
  // In the expected texts a call without arguments has no "with args" part, as for slow, and a
  // custom call's free text is shown under the key patchText.
  const Case cases[] = {
      {"one call finished, one blocked",
       true,
       {loadAnswer, R"({"name":"fast"})",
        R"([interrupted by user] Tool 'load_tools' with args {"query":""} was interrupted before completion.)",
        "[interrupted by user] Tool 'slow' was interrupted before completion.",
        R"([interrupted by user] Tool 'slow_custom' with args {"patchText":"x"} was interrupted before completion.)",
        "<assistant>"}},
      {"nothing finished",
       false,
       {loadAnswer,
        R"([interrupted by user] Tool 'load_tools' with args {"query":""} was interrupted before completion.)",
        "[interrupted by user] Tool 'slow' was interrupted before completion.",
        R"([interrupted by user] Tool 'slow_custom' with args {"patchText":"x"} was interrupted before completion.)",
        "<assistant>"}},
  };
  for (const Case& c : cases) {
    Workspace ws;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto fastExited = std::make_shared<std::promise<void>>();
    std::shared_future<void> fastGone = fastExited->get_future().share();
    // Without a fast call no worker would ever fulfil the promise, and slow would wait its full 20
    // seconds and fail. Setting it here lets that wait return at once.
    if (!c.withFinishedCall) fastExited->set_value();
    // Runs on the batch's workers. The promise is captured as a shared pointer, so it lives until
    // the last holder is gone, and the cancel function is copied in under the same name.
    auto tool = Fake({"fast", "slow", "slow_custom"},
                     [fastExited, fastGone, cancel = cancel](FakeTool& self, const std::string& name,
                                                      Json&) -> base::Result<Json> {
                       if (name == "fast") {
                         // Arms the signal on this worker's thread and returns. The promise is
                         // fulfilled when the thread exits, not when the handler returns.
                         tThreadExit.done = fastExited;
                         return Json{{"name", name}};
                       }
                       if (name == "slow") {
                         // Cancel only once the finished call's worker is gone, so
                         // its answer is in the batch.
                         EXPECT_EQ(fastGone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
                         cancel();
                       }
                       // Blocks until the call's context ends. For slow that has just happened;
                       // slow_custom stays here until slow cancels. Both then return a value, yet
                       // the window is expected to record them as interrupted.
                       self.CallContext().Wait();
                       return Json{{"name", name}};
                     });
    auto agent = TurnAgent(ws, {tool});
    ToolTurnT::loadToolsFallback(*agent, std::make_shared<FakeSearch>());
    Responder r(agent, nullptr);
    std::vector<Spec> specs{{"1", "load_tools", {{"query", ""}}}};
    if (c.withFinishedCall) specs.push_back({"2", "fast"});
    specs.push_back({"3", "slow"});
    specs.push_back({"4", "slow_custom", Json("x"), true});
    Turn t = MakeTurn(specs);
    runState st;
    turnStep step = ToolTurnT::run(*agent, ctx, st, t.resp, t.calls);

    EXPECT_EQ(step.kind, turnStep::Kind::EndRun) << c.what;
    EXPECT_EQ(step.text, "") << c.what;
    ASSERT_TRUE(step.err) << c.what;
    // Compared by message with the context's own error: the turn passes on the reason for the
    // cancellation.
    EXPECT_EQ(step.err->Message(), ctx.Err()->Message()) << c.what;
    const Window& w = ToolTurnT::window(*agent);
    // The user message plus one item per call, so 1 + 4 = 5 with the finished call and 1 + 3 = 4
    // without it.
    const size_t first = 1 + specs.size();
    EXPECT_EQ(TailOutputs(w, first), c.tail) << c.what;
    EXPECT_EQ(messageContentFromItem(w.back()), bridge) << c.what;
    // The item just before the closing assistant message. With the finished call that is index 5 +
    // 6 - 2 = 9. An interrupted custom call must be answered with the custom output type, not
    // function_call_output.
    EXPECT_EQ(w[first + c.tail.size() - 2].Type(), "custom_tool_call_output") << c.what;
    EXPECT_TRUE(validateWindowToolPairing(w).has_value()) << c.what;
    // An interrupted turn is not counted, and below no turn_complete may be published for it.
    EXPECT_EQ(ToolTurnT::turns(*agent), 0) << c.what;
    // A worker cut off by the cancellation may still report its result
    // after the turn has ended; the turn's own events end with the save.
    std::vector<std::string> types;
    for (const std::string& type : Types(r.Events())) {
      if (type != "tool_execution_start" && type != "tool_result") types.push_back(type);
    }
    ASSERT_FALSE(types.empty()) << c.what;
    EXPECT_EQ(types.back(), "windowSave") << c.what;
    EXPECT_EQ(std::count(types.begin(), types.end(), "turn_complete"), 0) << c.what;
  }
}

// Two ways to reach the same ending: a refused confirmation, where neither tool runs, and a
// rejected plan, where both tools run and their results are kept. In both the outputs come first,
// so no call is left unanswered.
TEST(ToolCallTurn, RejectionsEndTheRunAfterTheOutputsWithTheAwaitingMessage) {
  struct Case {
    std::string what;
    bool planRejected;
    std::vector<std::string> names;
    std::vector<std::string> outputs;
  };
  // In the first case edit was approved and still gets the not-executed text, because a later
  // rejection in the same batch holds back the calls approved before it.
  const Case cases[] = {
      {"the second of two confirmations rejected",
       false,
       {"edit", "delete_file"},
       {kNotExecutedAfterRejection, R"({"message":"Tool execution was rejected by user","status":"rejected"})"}},
      {"the plan rejected during the batch", true, {"probe", "lookup"}, {R"({"success":true})", R"({"success":true})"}},
  };
  for (const Case& c : cases) {
    Workspace ws;
    auto tool = Fake(c.names);
    auto agent = TurnAgent(ws, {tool}, {WithInteractiveMode(true)});
    auto planning = std::make_shared<tools::testing::PlanningFamily>("planning", std::vector<std::string>{});
    ToolTurnT::planningTool(*agent, planning);
    if (c.planRejected) {
      planning->SetPlanRejected(true);
    } else {
      agent->Executor().SetRequireConfirmation(true);
    }
    int asked = 0;
    // Answers by count: the first request gets true and the second false. In the plan case
    // confirmation is not switched on, so this counter has no part in the result.
    Responder r(agent, [&asked](Agent& a, const StreamEvent&) { a.Executor().SendConfirmation(++asked == 1); });
    Turn t = MakeTurn({{"1", c.names[0]}, {"2", c.names[1]}});
    runState st;
    turnStep step = ToolTurnT::run(*agent, base::Context::Background(), st, t.resp, t.calls);

    EXPECT_EQ(step.kind, turnStep::Kind::EndRun) << c.what;
    EXPECT_EQ(step.text, "") << c.what;
    // Ending on a rejection is a normal stop, so the step carries no error, unlike a cancellation
    // or an observer's kill.
    EXPECT_FALSE(step.err) << c.what;
    const Window& w = ToolTurnT::window(*agent);
    std::vector<std::string> tail = c.outputs;
    tail.push_back("<assistant>");
    // The tail starts at 3, after the user message and two calls, and ends with the assistant
    // message that waits for the user.
    EXPECT_EQ(TailOutputs(w, 3), tail) << c.what;
    EXPECT_EQ(messageContentFromItem(w.back()), "Understood, awaiting next user instruction.") << c.what;
    auto types = Types(r.Events());
    EXPECT_EQ(std::count(types.begin(), types.end(), "turn_complete"), 0) << c.what;
    EXPECT_EQ(types.back(), "windowSave") << c.what;
    EXPECT_EQ(ToolTurnT::turns(*agent), 0) << c.what;
  }
}

TEST(ToolCallTurn, PlanOnlyWorkDoneCompletesWithoutAddingTheOutputs) {
  Workspace ws;
  // Declared before the tool because the handler refers to the agent, while the agent is built
  // from the tool. The reference is used only once the turn runs, after the assignment below.
  AgentPtr agent;
  auto tool = Fake({"exit_plan_mode"}, [&agent](FakeTool&, const std::string&, Json&) -> base::Result<Json> {
    // Set while the call is executing, so the turn has to look at the flag after the batch and not
    // just before it.
    ToolTurnT::setPlanOnlyDone(*agent);
    return Json{{"success", true}};
  });
  agent = TurnAgent(ws, {tool});
  Responder r(agent, nullptr);
  Turn t = MakeTurn({{"1", "exit_plan_mode"}});
  runState st;
  st.turnIndex = 2;
  turnStep step = ToolTurnT::run(*agent, base::Context::Background(), st, t.resp, t.calls);

  EXPECT_EQ(step.kind, turnStep::Kind::EndRun);
  EXPECT_EQ(step.text, "");
  EXPECT_FALSE(step.err);
  EXPECT_EQ(tool->Calls(), (std::vector<std::string>{"exit_plan_mode"}));
  EXPECT_EQ(ToolTurnT::window(*agent).size(), 2u);  // the user message and the call
  auto events = r.Events();
  // Guards the index two lines down: with fewer than two events, size() - 2 would wrap round to a
  // huge unsigned number.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].Type, "windowSave");
  EXPECT_EQ(events.back().Type, "complete");
  EXPECT_EQ(events.back().FinalText, "");
}

// Pending snippets are added to an output after a blank line. The place is found by output type
// and not by position, so a custom call at the end is passed over and the nearest function call
// before it gets the text.
TEST(ToolCallTurn, MemorySnippetsReachOnlyTheLastFunctionCallOutput) {
  struct Case {
    std::string what;
    std::vector<Spec> calls;
    std::vector<std::string> outputs;
  };
  const std::string ok = R"({"success":true})";
  const Case cases[] = {
      {"two function calls: the second",
       {{"1", "probe"}, {"2", "probe"}},
       {ok, ok + "\n\nremember: tabs"}},
      {"a custom call last: the function call before it",
       {{"1", "probe"}, {"2", "probe", Json("x"), true}},
       {ok + "\n\nremember: tabs", ok}},
      {"custom calls only: dropped", {{"1", "probe", Json("x"), true}}, {ok}},
  };
  for (const Case& c : cases) {
    Workspace ws;
    auto agent = TurnAgent(ws, {Fake({"probe"})});
    agent->Memory().setPendingMemorySnippets("remember: tabs");
    Turn t = MakeTurn(c.calls);
    runState st;
    ToolTurnT::run(*agent, base::Context::Background(), st, t.resp, t.calls);
    EXPECT_EQ(TailOutputs(ToolTurnT::window(*agent), 1 + c.calls.size()), c.outputs) << c.what;
    // Reading the pending text also clears it, and nothing may be left even where no output could
    // take it. Otherwise a later turn would receive snippets meant for this one.
    EXPECT_EQ(agent->Memory().consumePendingMemorySnippets(), "") << c.what;
  }
}

// The names of the calls decide, and one edit anywhere in the batch is enough. A batch of reads
// schedules no scan.
TEST(ToolCallTurn, OnlyFileEditsScheduleTheDuplicateScan) {
  struct Case {
    std::vector<std::string> names;
    int scans;
  } cases[] = {
      {{"read_file", "apply_patch"}, 1},
      {{"read_file", "read_file"}, 0},
      {{"move_file"}, 1},
  };
  for (const Case& c : cases) {
    Workspace ws;
    auto agent = TurnAgent(ws, {Fake({"read_file", "apply_patch", "move_file"})});
    auto duplicate = std::make_shared<tools::testing::DuplicateFamily>("duplicate", std::vector<std::string>{});
    ToolTurnT::duplicateTool(*agent, duplicate);
    std::vector<Spec> specs;
    for (size_t i = 0; i < c.names.size(); ++i) specs.push_back({std::to_string(i), c.names[i]});
    Turn t = MakeTurn(specs);
    runState st;
    turnStep step = ToolTurnT::run(*agent, base::Context::Background(), st, t.resp, t.calls);
    EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
    EXPECT_EQ(duplicate->turnEndScans(), c.scans) << c.names.back();
  }
  // The rule is also checked directly on names. It matches whole names: edit counts, while
  // code_edit and edit_plan, which merely contain the word, do not.
  EXPECT_TRUE(hasPotentialFileEditToolCalls({Call("1", "find_replace_in_file")}));
  EXPECT_TRUE(hasPotentialFileEditToolCalls({Call("1", "delete_file"), Call("2", "probe")}));
  EXPECT_TRUE(hasPotentialFileEditToolCalls({Call("1", "edit")}));
  EXPECT_FALSE(hasPotentialFileEditToolCalls({Call("1", "code_edit"), Call("2", "edit_plan")}));
}

TEST(ToolCallTurn, NudgesJoinBeforeTurnCompleteAndAreAnnouncedLast) {
  struct Case {
    std::string what;
    bool queued;  // a queued user nudge, else an internal one
  } cases[] = {{"queued user nudge", true}, {"internal nudge", false}};
  for (const Case& c : cases) {
    Workspace ws;
    auto agent = TurnAgent(ws, {Fake({"probe"})});
    // Sets the mode that a queued user nudge is expected to carry as vorlan:mode; an internal
    // nudge carries only the mark that hides it.
    ToolTurnT::inferenceMode(*agent, "agent");
    if (c.queued) {
      agent->Nudges().SetQueuedUserNudges({QueuedNudge{"n-1", "also fix the tests", {"data:image/png;base64,AA=="}}});
    } else {
      agent->Nudges().QueueNudge("also fix the tests");
    }
    Responder r(agent, nullptr);
    std::vector<std::string> seenAtTurnEnd;
    ASSERT_TRUE(agent->Watchers().Registry());
    // This observer has no actions. It is used as a probe that copies the list of events published
    // so far when the turn-end trigger fires.
    agent->Watchers().Registry()->Register(std::make_shared<TurnScriptedObserver>(
        std::map<observers::Trigger, observers::Action>{}, [&](observers::Trigger trigger) {
          if (trigger == observers::Trigger::kTurnEnd) seenAtTurnEnd = Types(r.Events());
        }));
    Turn t = MakeTurn({{"1", "probe"}});
    runState st;
    turnStep step = ToolTurnT::run(*agent, base::Context::Background(), st, t.resp, t.calls);
    EXPECT_EQ(step.kind, turnStep::Kind::NextTurn) << c.what;
    // Announced only once the turn-end observers have looked.
    ASSERT_FALSE(seenAtTurnEnd.empty()) << c.what;
    EXPECT_EQ(seenAtTurnEnd.back(), "windowSave") << c.what;
    EXPECT_EQ(std::count(seenAtTurnEnd.begin(), seenAtTurnEnd.end(), "nudge_inserted"), 0) << c.what;

    const Window& w = ToolTurnT::window(*agent);
    // User message, call, output and nudge. The nudge has to come after the output, so that the
    // call and its answer are not separated.
    ASSERT_EQ(w.size(), 4u) << c.what;
    EXPECT_EQ(messageContentFromItem(w[3]), "also fix the tests") << c.what;
    auto meta = itemMetadata(w[3]);
    ASSERT_TRUE(meta) << c.what;
    if (c.queued) {
      EXPECT_EQ(*meta, (ItemMetadata{{"vorlan:mode", "agent"}, {"vorlan:queued", "true"}})) << c.what;
      // The image of a queued nudge is searched for in the item's raw JSON, since the message text
      // read above shows only the words.
      EXPECT_NE(w[3].JSON().find("data:image/png;base64,AA=="), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(*meta, (ItemMetadata{{"vorlan:display", "none"}})) << c.what;
    }
    auto types = Types(r.Events());
    // Takes the last four events, so the check fixes the end of the sequence and leaves the events
    // of the execution before it open.
    const std::vector<std::string> end(types.end() - 4, types.end());
    EXPECT_EQ(end, (std::vector<std::string>{"context_window_updated", "turn_complete", "windowSave",
                                             "nudge_inserted"}))
        << c.what;
    const StreamEvent announced = r.Events("nudge_inserted").back();
    // An internal nudge has no id, so its announcement carries an empty one.
    EXPECT_EQ(announced.NudgeID, c.queued ? "n-1" : "") << c.what;
    EXPECT_EQ(announced.NudgeMessage, "also fix the tests") << c.what;
  }
}

TEST(ToolCallTurn, ObserversActAfterTheResultsAndAtTurnEnd) {
  using Trigger = observers::Trigger;
  // The turn count shows when each trigger fires. A kill after the results ends the run before the
  // turn is counted, giving 0, while a kill at turn end comes after the count, giving 1.
  struct Case {
    std::string what;
    Trigger trigger;
    observers::Action action;
    std::string err;           // "" : the run goes on
    int64_t turns;
    std::string lastMessage;   // the hidden message added, if any
  };
  observers::Action kill;
  kill.Kill = true;
  kill.KillReason = "looping";
  observers::Action inject;
  inject.InjectPrompt = "check the logs first";
  const Case cases[] = {
      {"tool_result kill", Trigger::kToolResult, kill, "observer killed agent: looping", 0, ""},
      {"tool_result injection", Trigger::kToolResult, inject, "", 1, "check the logs first"},
      {"turn_end kill", Trigger::kTurnEnd, kill, "observer \"turn-end\" killed agent: looping", 1, ""},
      {"turn_end injection", Trigger::kTurnEnd, inject, "", 1, "check the logs first"},
  };
  for (const Case& c : cases) {
    Workspace ws;
    auto agent = TurnAgent(ws, {Fake({"probe", "read_file"})});
    // Filled from the callback, because the window may still grow after the trigger. Rendering it
    // after the turn could include a message the observer was not shown.
    std::map<Trigger, std::string> windowText;
    auto observer = std::make_shared<TurnScriptedObserver>(std::map<Trigger, observers::Action>{{c.trigger, c.action}},
                                                       [&](Trigger trigger) { windowText[trigger] = ToolTurnT::contextText(*agent); });
    ASSERT_TRUE(agent->Watchers().Registry());
    agent->Watchers().Registry()->Register(observer);
    // Queued in each case, for two checks: on which side of it an injected message lands, and that
    // a killed run does not announce it.
    agent->Nudges().QueueNudge("a nudge");
    Responder r(agent, nullptr);
    Turn t = MakeTurn({{"1", "probe"}, {"2", "read_file"}});
    runState st;
    st.turnIndex = 6;
    st.toolCallsSoFar = 9;
    turnStep step = ToolTurnT::run(*agent, base::Context::Background(), st, t.resp, t.calls);

    auto types = Types(r.Events());
    if (c.err.empty()) {
      EXPECT_EQ(step.kind, turnStep::Kind::NextTurn) << c.what;
      EXPECT_EQ(types.back(), "nudge_inserted") << c.what;
    } else {
      EXPECT_EQ(step.kind, turnStep::Kind::EndRun) << c.what;
      EXPECT_EQ(step.text, "") << c.what;
      ASSERT_TRUE(step.err) << c.what;
      EXPECT_EQ(step.err->Message(), c.err) << c.what;
      EXPECT_EQ(std::count(types.begin(), types.end(), "nudge_inserted"), 0) << c.what;
    }
    EXPECT_EQ(ToolTurnT::turns(*agent), c.turns) << c.what;
    const Window& w = ToolTurnT::window(*agent);
    if (!c.lastMessage.empty()) {
      // A tool_result injection comes before the nudge, a turn_end one after it.
      const WindowItem& hidden = c.trigger == Trigger::kToolResult ? w[w.size() - 2] : w.back();
      EXPECT_EQ(messageContentFromItem(hidden), c.lastMessage) << c.what;
      EXPECT_EQ(itemMetadata(hidden), (ItemMetadata{{"vorlan:display", "none"}})) << c.what;
    }
    // at() throws if the observer was not called for this trigger, which fails the test instead of
    // comparing an empty snapshot.
    const observers::Snapshot& shown = observer->shown.at(c.trigger);
    EXPECT_EQ(shown.Turn, 6) << c.what;
    // The value set before the turn is shown unchanged: the two calls of this turn have not been
    // added to the 9.
    EXPECT_EQ(shown.ToolCallsSinceUser, 9) << c.what;
    // After the results the last call of the batch is named; at turn end the field is empty.
    EXPECT_EQ(shown.LastToolName, c.trigger == Trigger::kToolResult ? "read_file" : "") << c.what;
    EXPECT_NE(shown.ContextText.find("do the work"), std::string::npos) << c.what;
    EXPECT_EQ(shown.ContextText, windowText.at(c.trigger)) << c.what;
    EXPECT_EQ(shown.LastToolResult, "") << c.what;
    EXPECT_EQ(shown.ConsecutiveErrors, 0) << c.what;
  }
}

// Failed calls are counted in call order across turns: a call that did not
// run (an unknown name) or whose tool failed adds one, a call that succeeded
// starts the count again, and the turn whose calls reach the limit ends the
// run after its answers, with a note to the model and one to the user.
TEST(ToolCallTurn, FailedCallsInARowStopTheRunAndASuccessStartsTheCountAgain) {
  // Traced for the first case: 8, then 9 after broken, 0 after ok, 1 after the last broken. In the
  // second the count touches 10 and returns to 0 without stopping the run, because the limit is
  // compared after the whole batch. The twelve calls count to 12 and are not cut off at the limit.
  struct Case {
    std::string what;
    int64_t before;
    std::vector<std::string> calls;
    int64_t after;
    bool stops;
  } cases[] = {
      {"a success between failures", 8, {"broken", "ok", "broken"}, 1, false},
      {"a success ends the batch", 9, {"broken", "ok"}, 0, false},
      {"one short of the limit", 7, {"broken", "nope"}, 9, false},
      {"the limit reached", 8, {"broken", "nope"}, kMaxConsecutiveFailedToolCalls, true},
      {"past the limit in one batch", 0, std::vector<std::string>(12, "nope"), 12, true},
  };
  for (const Case& c : cases) {
    Workspace ws;
    // No tool is offered under the name nope, so those calls fail as unknown names, while broken
    // does run and returns an error. Both kinds must count alike.
    auto ok = Fake({"ok"});
    auto broken = Fake({"broken"}, [](FakeTool&, const std::string&, Json&) -> base::Result<Json> {
      return base::Fail("the disk is on fire");
    });
    auto agent = TurnAgent(ws, {ok, broken});
    Responder r(agent, nullptr);
    std::vector<Spec> specs;
    for (size_t i = 0; i < c.calls.size(); ++i) specs.push_back({std::to_string(i + 1), c.calls[i]});
    Turn t = MakeTurn(specs);
    runState st;
    st.turnIndex = 6;
    // Stands for failures from earlier turns, which is how the count is carried across them.
    st.consecutiveFailedCalls = c.before;
    turnStep step = ToolTurnT::run(*agent, base::Context::Background(), st, t.resp, t.calls);

    EXPECT_EQ(st.consecutiveFailedCalls, c.after) << c.what;
    const Window& w = ToolTurnT::window(*agent);
    EXPECT_TRUE(validateWindowToolPairing(w).has_value()) << c.what;
    if (!c.stops) {
      EXPECT_EQ(step.kind, turnStep::Kind::NextTurn) << c.what;
      EXPECT_TRUE(r.Events(kStreamEventSystemMessage).empty()) << c.what;
      // The checks below concern only a stopped run.
      continue;
    }
    ASSERT_EQ(step.kind, turnStep::Kind::EndRun) << c.what;
    ASSERT_TRUE(step.err) << c.what;
    EXPECT_TRUE(step.err->Is(kTooManyFailedToolCalls)) << c.what;
    // The message counts turns from one, so turnIndex 6 is reported as turn 7. The number of
    // failures is the actual count, 12 in the last case, and not the limit.
    EXPECT_EQ(step.err->Message(), fmt::format("turn 7: stopped after {} failed tool calls in a row", c.after))
        << c.what;
    // The note follows the last answer, hidden from the window's view.
    ASSERT_EQ(w.size(), 1 + 2 * c.calls.size() + 1) << c.what;
    // The raw item is searched because it holds both things to be checked, the wording for the
    // model and the metadata that hides it.
    const std::string note = w.back().JSON();
    EXPECT_NE(note.find(fmt::format("your last {} tool calls failed in a row", c.after)), std::string::npos) << note;
    EXPECT_NE(note.find(R"("vorlan:display":"none")"), std::string::npos) << note;
    const auto notices = r.Events(kStreamEventSystemMessage);
    // One notice in all, even when a single batch goes past the limit by two.
    ASSERT_EQ(notices.size(), 1u) << c.what;
    EXPECT_NE(notices[0].SystemMessage.find(fmt::format("the last {} tool calls failed in a row", c.after)),
              std::string::npos)
        << notices[0].SystemMessage;
    // Saved with the note, before the user is told; no further turn.
    const auto types = Types(r.Events());
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[types.size() - 2], "windowSave") << c.what;
    EXPECT_EQ(types.back(), kStreamEventSystemMessage) << c.what;
    EXPECT_TRUE(r.Events("turn_complete").empty()) << c.what;
  }
}

// Run with both settings because they differ in two places only: a stateful turn publishes
// sync_api_session first, and it keeps the response id for the next request.
TEST(ToolCallTurn, APlainTurnPublishesItsEventsInOrder) {
  for (bool stateful : {false, true}) {
    Workspace ws;
    auto agent = TurnAgent(ws, {Fake({"probe"})});
    ToolTurnT::stateful(*agent, stateful);
    Responder r(agent, nullptr);
    Turn t = MakeTurn({{"1", "probe"}}, "resp_7");
    runState st;
    st.turnIndex = 3;
    st.toolCallsSoFar = 1;
    turnStep step = ToolTurnT::run(*agent, base::Context::Background(), st, t.resp, t.calls);

    EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
    std::vector<std::string> want;
    if (stateful) want.push_back("sync_api_session");
    // The calls are saved before they run, the results after.
    for (const char* type : {"windowSave", "tool_execution_start", "tool_result", "context_token_totals",
                             "context_window_updated", "turn_complete", "windowSave"}) {
      want.push_back(type);
    }
    // The full list is compared, so an added, missing or reordered event fails the test. Here the
    // token totals precede the window update, the reverse of the load_tools-only turn.
    EXPECT_EQ(Types(r.Events()), want) << "stateful " << stateful;
    // Without state the id must stay empty, even though the response did carry one.
    EXPECT_EQ(ToolTurnT::previousResponseID(*agent), stateful ? "resp_7" : "");
    EXPECT_EQ(ToolTurnT::turns(*agent), 1);
    EXPECT_EQ(TailOutputs(ToolTurnT::window(*agent), 2), (std::vector<std::string>{R"({"success":true})"}));
    EXPECT_TRUE(validateWindowToolPairing(ToolTurnT::window(*agent)).has_value());
  }
}

}  // namespace
}  // namespace vorlan::agent
