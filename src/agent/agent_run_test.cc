// RunStreaming on a real agent behind the scripted model: the preparation
// before the first turn, the request each turn builds, and the recovery
// after a failed model call. Waits run on a fake clock; the published
// events and the window are checked whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/agent_test_home.h"
#include "agent/persistence_testing.h"
#include "agent/testing/scripted_model.h"
#include "agent/tool_exec_testing.h"
#include "agent/window/tool_pairing.h"
#include "agent/session_controls_testing.h"
#include "agent/turn_loop_testing.h"
#include "base/clock.h"
#include "base/context.h"
#include "context/context.h"

namespace vorlan::agent {

namespace {

using CompactFn =
    std::function<base::Result<CompactionOutcome>(const base::Context&, const Window&, const CompactionInputs&)>;

// The agent's compaction scripted through the persistence's test door.
void ScriptCompaction(Agent& a, CompactFn fn) {
  // The override stays in place for the agent's later runs. A callback that captures a test's
  // locals by reference needs those locals to outlive the run.
  SessionPersistenceTestAccess::compactContextOverride(a.Persistence()) = std::move(fn);
}

namespace sm = vorlan::agent::testing;

// The run's record, through the session-controls and turn-loop doors.
struct RunT {
  // An agent that may call the model: no sign-in problem, a fixed prompt.
  static void ready(Agent& a) {
    // Without a reset sign-in error the run would stop before its first turn, as the sign-in test
    // below shows.
    SC::authError(a).reset();
    a.Prompt().SetOverride("You are a test agent.");
    // A fixed size keeps the compaction figures predictable; tests that need a smaller window
    // overwrite it after the fixture is built.
    SC::maxContextTokens(a) = 200000;
  }
  // The accessors that return references serve both ways: a test sets the state before a run
  // through them and reads it back afterwards.
  static Window& window(Agent& a) { return SC::window(a); }
  static int64_t& turns(Agent& a) { return SC::turns(a); }
  static int64_t& maxContextTokens(Agent& a) { return SC::maxContextTokens(a); }
  static int64_t& maxTurns(Agent& a) { return SC::maxTurns(a); }
  static int64_t& commentaryTurns(Agent& a) { return TL::commentaryNoToolTurns(a); }
  static int64_t& preserved(Agent& a) { return SC::preservedMessageCount(a); }
  static int64_t& lastCompactionFailTurn(Agent& a) { return SC::lastCompactionFailTurn(a); }
  static std::optional<base::Error>& authError(Agent& a) { return SC::authError(a); }
  static std::string& selection(Agent& a) { return ModelChoiceTestAccess::selectionID(a.Choice()); }
  static std::string& originalPrompt(Agent& a) { return SC::originalPrompt(a); }
  static std::string& currentSystemPromptID(Agent& a) { return SC::currentSystemPromptID(a); }
  static std::string& previousResponseID(Agent& a) { return SC::previousResponseID(a); }
  static int64_t& syncedSize(Agent& a) { return SC::serverSyncedWindowSize(a); }
  static base::Context& runCtx(Agent& a) { return TL::runCtx(a); }
  static std::shared_ptr<tokenizer::Tokenizer> tokenizer(Agent& a) { return SC::tokenizer(a); }
  static void stateful(Agent& a, bool on) { SC::stateful(a, on); }
  static void serverSideCompaction(Agent& a, bool on) { TL::serverSideCompaction(a) = on; }
  // Sets the mode and its retry count together, so a test cannot turn the mode on and be left with
  // a count it did not choose.
  static void resilient(Agent& a, int64_t maxRetries) {
    SC::resilientMode(a) = true;
    SC::resilienceConfig(a).MaxAgentLoopRetries = maxRetries;
  }
  static void toolCallLimits(Agent& a, std::map<std::string, int64_t> limits) {
    a.Tools().List().SetToolCallLimits(std::move(limits));
  }
  // Asking uses up a call. With a limit of 1 the first question answers true and the second false,
  // so a test must count its own checks as calls.
  static bool callAllowed(Agent& a, const std::string& name) { return std::get<0>(a.Tools().List().checkToolCallLimit(name)); }
  static int64_t turnLimitAfterPreparation(Agent& a) { return TL::turnLimitAfterPreparation(a); }
};

using namespace std::chrono_literals;
using Json = nlohmann::json;

// An agent over a workspace with one instant tool, ready to run.
struct Fixture {
  // Declared first and so destroyed last: the workspace object outlives the fixture's hold on the
  // agent built over its root.
  Workspace ws;
  AgentPtr agent;
  sm::ScriptedModel model;
  std::unique_ptr<Responder> events;

  // The order matters: the agent is made ready and its title task emptied before the scripted
  // model goes in, so Calls() counts the run's own requests. The recorder comes last, before the
  // first run.
  explicit Fixture(std::vector<ToolPtr> tools = {Fake({"read_file"})}) {
    agent = MakeAgent(ws.root, std::move(tools), {WithAppContext(context::NewContext())});
    RunT::ready(*agent);
    agent->Titles().SetTask([](const base::Context&, const std::string&) {});
    model.InstallOn(*agent);
    events = std::make_unique<Responder>(agent, nullptr);
  }
  // A continued conversation: one earlier exchange in the window.
  void Continued() {
    // State is written as an answered exchange would leave it: two items and one turn. The next
    // prompt becomes the third item, which is where the sizes of 3 and more below come from.
    RunT::window(*agent) = {buildUserMessageItem("earlier question", {}, {}),
                         WindowItem::Built(base::OrderedJson{{"role", "assistant"}, {"content", "earlier answer"}})};
    RunT::turns(*agent) = 1;
  }
  // The id "agent" is passed along, but the prompt text comes from the override set in ready(). A
  // test that wants the id looked up has to clear the override first.
  std::pair<std::string, std::optional<base::Error>> Run(const base::Context& ctx, const std::string& prompt = "hi") {
    return agent->RunStreaming(ctx, "agent", prompt, {});
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : events->Events()) out.push_back(e.Type);
    return out;
  }
  std::vector<StreamEvent> Of(const std::string& type) const { return events->Events(type); }
};

// Gives a missing error a text of its own, so comparing with an expected message fails readably
// and does not read an empty optional.
std::string ErrText(const std::optional<base::Error>& err) { return err ? err->Message() : "<none>"; }

// A context on a fake clock with its cancel.
struct ClockedContext {
  // The context carries this clock, so a wait made under it ends when the test advances the clock.
  // The test keeps the shared pointer to do so while the run is on another thread.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx;
  base::CancelFunc cancel;
  ClockedContext() {
    auto [c, cancelFn] = base::WithCancel(base::Context::Background(clock));
    ctx = c;
    cancel = cancelFn;
  }
};

// ---- preparation ----

TEST(RunPreparation, BlankPromptFailsBeforeAnyEventWithTheResetsDone) {
  Fixture f;
  // Leftovers of an earlier run: a commentary count of 4 and a used-up tool limit. Both must be
  // cleared even though the prompt is then refused.
  RunT::commentaryTurns(*f.agent) = 4;
  RunT::toolCallLimits(*f.agent, {{"read_file", 1}});
  // The first check uses up the single allowed call and the second proves that it is gone;
  // otherwise the check after the run would show nothing.
  ASSERT_TRUE(RunT::callAllowed(*f.agent, "read_file"));
  ASSERT_FALSE(RunT::callAllowed(*f.agent, "read_file"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  // Spaces and a tab count as empty, so the prompt is judged by its content and not by its length.
  auto [text, err] = f.Run(ctx, "   \t ");

  EXPECT_EQ(text, "");
  EXPECT_EQ(ErrText(err), "empty prompt");
  EXPECT_TRUE(f.Types().empty());
  EXPECT_EQ(RunT::commentaryTurns(*f.agent), 0);
  EXPECT_TRUE(RunT::callAllowed(*f.agent, "read_file")) << "the call counts start afresh";
  EXPECT_FALSE(RunT::runCtx(*f.agent).IsDone());
  // Cancelling after the run has returned still reaches the stored context, which shows that it is
  // tied to the caller's context and is not one left from before.
  cancel();
  EXPECT_TRUE(RunT::runCtx(*f.agent).IsDone()) << "the run's context is kept as runCtx";
  EXPECT_TRUE(RunT::window(*f.agent).empty());
}

TEST(RunPreparation, SignInProblemStopsEveryRouteButClaudeCode) {
  {
    Fixture f;
    RunT::authError(*f.agent) = base::Error("not signed in");
    auto [text, err] = f.Run(base::Context::Background());
    EXPECT_EQ(ErrText(err), "not signed in");
    EXPECT_TRUE(RunT::window(*f.agent).empty());
    EXPECT_TRUE(f.Types().empty());
  }
  {
    // The Claude Code route does not need the sign-in: it takes the message
    // and hands the run to the external turn, which here has no gateway to
    // open its transform session on (the first message stays).
    Fixture f;
    RunT::authError(*f.agent) = base::Error("not signed in");
    // The selected model decides the route. With the same sign-in error as above, this run gets
    // past the sign-in check and fails later, for another reason.
    RunT::selection(*f.agent) = "claudemax:opus";
    auto [text, err] = f.Run(base::Context::Background());
    EXPECT_EQ(ErrText(err), "inference base URL is not configured");
    EXPECT_EQ(RunT::window(*f.agent).size(), 1u);
    // The message was counted and saved before the external turn failed. There is no
    // api_request_started, because no model call was begun.
    EXPECT_EQ(f.Types(), (std::vector<std::string>{"context_token_totals", "windowSave"}));
  }
}

TEST(RunPreparation, TemplateRenderFailureNamesThePromptID) {
  Fixture f;
  // The fixture's fixed prompt would hide the lookup; with an empty override the run loads the
  // prompt by its id, and the error carries that id.
  f.agent->Prompt().SetOverride("");
  auto [text, err] = f.agent->RunStreaming(base::Context::Background(), "no-such-prompt", "hi", {});
  EXPECT_EQ(ErrText(err), "load system prompt \"no-such-prompt\": unknown prompt: no-such-prompt");
  EXPECT_TRUE(f.Types().empty());
}

TEST(RunPreparation, PromptAtEightyPercentPassesAndOneTokenMoreFails) {
  const std::string prompt = "please look at the failing build and fix the linker error in the tests";
  struct Case {
    const char* name;
    int64_t limitOffset;  // the 80% limit minus the prompt's tokens
    bool passes;
  };
  for (const Case& c : {Case{"exactly at the limit", 0, true}, Case{"one token above", -1, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto tok = RunT::tokenizer(*f.agent);
    ASSERT_NE(tok, nullptr);
    // The count comes from the agent's own tokenizer, so the test holds whatever number of tokens
    // the sentence comes to.
    const int64_t count = tok->CountTokens(prompt);
    // The prompt stays the same and the limit moves: an offset of -1 puts the limit one below the
    // prompt's count, so the prompt is one token too long.
    const int64_t wantLimit = count + c.limitOffset;
    // The smallest window whose 80% (integer division) is wantLimit.
    int64_t window = wantLimit;
    while (window * 80 / 100 < wantLimit) ++window;
    // For a wantLimit of 15 the loop stops at 19, since 18 * 80 / 100 is 14 and 19 * 80 / 100 is
    // 15. One step adds less than one to the quotient, so the loop cannot jump over the wanted
    // value.
    ASSERT_EQ(window * 80 / 100, wantLimit);
    RunT::maxContextTokens(*f.agent) = window;
    // The failing case gets no reply, since it must be refused before the model is asked.
    if (c.passes) f.model.Then(sm::ScriptedReply("resp_1").Text("done"));

    auto [text, err] = f.Run(base::Context::Background(), prompt);

    if (c.passes) {
      EXPECT_EQ(text, "done") << ErrText(err);
      EXPECT_FALSE(err);
    } else {
      ASSERT_TRUE(err);
      // The error can be recognised by its kind as well as by its text, so callers need not match
      // the message.
      EXPECT_TRUE(err->Is(kPromptTooLong));
      EXPECT_EQ(err->Message(),
                fmt::format("prompt too long: prompt is {} tokens which exceeds the limit of {} tokens (80% of {} "
                            "context window)",
                            count, wantLimit, window));
      // The size check comes before anything is published or stored, so a refused prompt leaves
      // neither an event nor a message behind.
      EXPECT_TRUE(f.Types().empty());
      EXPECT_TRUE(RunT::window(*f.agent).empty());
    }
  }
}

TEST(RunPreparation, TurnLimitBelowOneMeans1200) {
  for (int64_t maxTurns : {int64_t{0}, int64_t{-3}, int64_t{1}, int64_t{7}}) {
    Fixture f;
    RunT::maxTurns(*f.agent) = maxTurns;
    // 0 and -3 both become 1200, while 1 and 7 stay as they are: 1 is the smallest value taken
    // literally.
    EXPECT_EQ(RunT::turnLimitAfterPreparation(*f.agent), maxTurns < 1 ? 1200 : maxTurns) << maxTurns;
  }
}

TEST(RunPreparation, NewConversationStartsFreshAndAsksForATitle) {
  // Two things are decided separately. A title is asked for only in the new conversation, while
  // the original prompt is also replaced when a continued one runs under another prompt id.
  struct Case {
    const char* name;
    bool continued;
    std::string promptID;  // the id of the run; the window's earlier one is "agent"
    bool wantTitle;
    bool wantOriginalReplaced;
  };
  const std::vector<Case> cases = {
      {"new conversation", false, "agent", true, true},
      {"continued, same prompt id", true, "agent", false, false},
      {"continued, another prompt id", true, "planner", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::string> titles;
    // Replaces the fixture's empty task with one that records what it was given, so the test sees
    // both whether it was called and with which prompt.
    f.agent->Titles().SetTask([&](const base::Context&, const std::string& p) { titles.push_back(p); });
    if (c.continued) {
      // Puts in what an earlier run under the id "agent" would have left. A preserved count of 2
      // differs from the 1 of a fresh start, so a wrong reset would be noticed.
      f.Continued();
      RunT::currentSystemPromptID(*f.agent) = "agent";
      RunT::originalPrompt(*f.agent) = "earlier question";
      RunT::previousResponseID(*f.agent) = "resp_old";
      RunT::preserved(*f.agent) = 2;
    }
    f.model.Then(sm::ScriptedReply("resp_1").Text("fine"));

    auto [text, err] = f.agent->RunStreaming(base::Context::Background(), c.promptID, "what now?", {});

    EXPECT_EQ(text, "fine") << ErrText(err);
    EXPECT_EQ(titles, c.wantTitle ? std::vector<std::string>{"what now?"} : std::vector<std::string>{});
    EXPECT_EQ(RunT::originalPrompt(*f.agent), c.wantOriginalReplaced ? "what now?" : "earlier question");
    const auto calls = f.model.Calls();
    ASSERT_EQ(calls.size(), 1u);
    if (!c.continued) {
      EXPECT_EQ(calls[0].request.input.size(), 1u);
      EXPECT_EQ(RunT::preserved(*f.agent), 1);
      EXPECT_EQ(RunT::turns(*f.agent), 1) << "counted from 0 at the start";
    } else {
      // The two seeded items and the new prompt. The preserved count also stays at 2, so the
      // earlier exchange is still treated as it was.
      EXPECT_EQ(calls[0].request.input.size(), 3u);
      EXPECT_EQ(RunT::preserved(*f.agent), 2);
    }
  }
}

// ---- the request ----

TEST(RunRequest, ToolChoiceGoesWithToolsOnly) {
  for (bool forceNoTools : {false, true}) {
    SCOPED_TRACE(forceNoTools ? "force-no-tools" : "tools");
    Fixture f;
    // Set before the run, the request holds for the first turn the run makes.
    if (forceNoTools) f.agent->Tools().ForceNoToolsNextTurn();
    f.model.Then(sm::ScriptedReply("resp_1").Text("answer"));
    auto [text, err] = f.Run(base::Context::Background());
    EXPECT_EQ(text, "answer") << ErrText(err);
    const auto calls = f.model.Calls();
    ASSERT_EQ(calls.size(), 1u);
    if (forceNoTools) {
      EXPECT_TRUE(calls[0].ToolNames().empty());
      // The field has to disappear together with the tools; an empty tool list with tool_choice
      // "auto" would not pass.
      EXPECT_FALSE(calls[0].body.contains("tool_choice"));
    } else {
      EXPECT_EQ(calls[0].ToolNames(), std::vector<std::string>{"read_file"});
      EXPECT_EQ(calls[0].body["tool_choice"], "auto");
    }
    // Just the beginning is compared, so the run may add text after the fixed prompt.
    EXPECT_EQ(calls[0].body["instructions"].get<std::string>().rfind("You are a test agent.", 0), 0u);
  }
}

// A window big enough to trip compaction at a 2,000-token window.
void FillWindow(Agent& a, int exchanges) {
  // Twelve exchanges give 24 items with 60 filler words each, 1,440 words in all. Each word
  // carries its exchange and position, so no two words within one message are the same.
  Window w;
  for (int i = 0; i < exchanges; ++i) {
    std::string words;
    for (int j = 0; j < 60; ++j) words += fmt::format(" w{}x{}", i, j);
    w.push_back(buildUserMessageItem("question" + words, {}, {}));
    w.push_back(WindowItem::Built(base::OrderedJson{{"role", "assistant"}, {"content", "answer" + words}}));
  }
  RunT::window(a) = std::move(w);
  // The turn count marks the conversation as under way, and the single preserved item leaves the
  // rest open to compaction. The small window makes the filler exceed the 80% mark of 1,600
  // tokens.
  RunT::turns(a) = 3;
  RunT::preserved(a) = 1;
  RunT::maxContextTokens(a) = 2000;
}

TEST(RunRequest, ServerSideCompactionAsksTheProviderAndCompactsNothingHere) {
  Fixture f;
  FillWindow(*f.agent, 12);
  RunT::stateful(*f.agent, true);
  RunT::serverSideCompaction(*f.agent, true);
  // A tripwire: the window is large enough for local compaction, so a call here means that the run
  // ignored the server-side setting. It returns the window unchanged to let the run finish and
  // report.
  ScriptCompaction(*f.agent, [](const base::Context&, const Window& w, const CompactionInputs&) {
    ADD_FAILURE() << "no local compaction with the provider's";
    return base::Result<CompactionOutcome>(CompactionOutcome{w, false, ""});
  });
  f.model.Then(sm::ScriptedReply("resp_1").Text("ok"));

  auto [text, err] = f.Run(base::Context::Background());

  EXPECT_EQ(text, "ok") << ErrText(err);
  const auto calls = f.model.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The threshold is 80% of the window set by FillWindow: 2000 * 80 / 100 = 1600.
  EXPECT_EQ(calls[0].body["context_management"], Json::parse(R"([{"type":"compaction","compact_threshold":1600}])"));
  EXPECT_TRUE(f.Of("compaction_started").empty());
}

TEST(RunRequest, LocalCompactionBeforeTheCallReplacesTheWindow) {
  Fixture f;
  FillWindow(*f.agent, 12);
  std::vector<CompactionInputs> seen;
  ScriptCompaction(*f.agent, [&](const base::Context&, const Window& w, const CompactionInputs& in) {
    seen.push_back(in);
    // The last item is the new prompt, which was added before the compaction ran. Keeping it
    // beside the summary leaves the model something to answer.
    Window out{buildUserMessageItem("summary of the work so far", {}, {}), w.back()};
    return base::Result<CompactionOutcome>(CompactionOutcome{out, true, "summary of the work so far"});
  });
  f.model.Then(sm::ScriptedReply("resp_1").Text("ok"));

  auto [text, err] = f.Run(base::Context::Background());

  EXPECT_EQ(text, "ok") << ErrText(err);
  ASSERT_EQ(seen.size(), 1u);
  // A compaction made ahead of a call gets the usual threshold and the measured overhead. The
  // forced one after a refused prompt, tested below, gets 0 for both.
  EXPECT_EQ(seen[0].threshold, 0.8);
  EXPECT_GT(seen[0].overheadTokens, 0);
  EXPECT_EQ(seen[0].contextWindowSize, 2000);
  const auto done = f.Of("compaction_complete");
  ASSERT_EQ(done.size(), 1u);
  // The 24 filler items and the new prompt make 25; the summary and that prompt make 2.
  EXPECT_EQ(done[0].CompactionBeforeMessages, 25);
  EXPECT_EQ(done[0].CompactionAfterMessages, 2);
  EXPECT_GT(done[0].CompactionBeforeTokens, done[0].CompactionAfterTokens);
  EXPECT_EQ(done[0].CompactionSummary, "summary of the work so far");
  EXPECT_EQ(f.model.Calls()[0].request.input.size(), 2u);
  // A compaction that worked leaves no failed turn behind, so it does not hold off a later one.
  EXPECT_EQ(RunT::lastCompactionFailTurn(*f.agent), 0);
}

TEST(RunRequest, FailedCompactionHoldsCompactionOffForThreeTurns) {
  Fixture f;
  FillWindow(*f.agent, 12);
  int compactions = 0;
  ScriptCompaction(*f.agent, [&](const base::Context&, const Window& w, const CompactionInputs&) {
    ++compactions;
    // Returning the window with the flag false means that nothing was compacted, which counts as a
    // failure just as an error would.
    return base::Result<CompactionOutcome>(CompactionOutcome{w, false, ""});
  });
  // Commentary answers keep the run going: turn indexes 0 to 5.
  for (int i = 0; i < 5; ++i) f.model.Then(sm::ScriptedReply(fmt::format("resp_{}", i)).Text("thinking", "commentary"));
  f.model.Then(sm::ScriptedReply("resp_last").Text("done"));
  RunT::lastCompactionFailTurn(*f.agent) = 0;

  auto [text, err] = f.Run(base::Context::Background());

  EXPECT_EQ(text, "done") << ErrText(err);
  // Turn 0 fails and records 0, which holds nothing off; turn 1 fails and
  // holds turns 2 to 4 off; turn 5 tries again.
  EXPECT_EQ(compactions, 3);
  // The attempts fall on turn indexes 0, 1 and 5, and the last of them is recorded again, which
  // would hold off the turns after it.
  EXPECT_EQ(RunT::lastCompactionFailTurn(*f.agent), 5);
  // An attempt that changed nothing must not report a message count as if it had shortened the
  // window.
  for (const auto& ev : f.Of("compaction_complete")) EXPECT_EQ(ev.CompactionBeforeMessages, 0);
}

TEST(RunRequest, WindowThatFailsValidationIsStillSentWhole) {
  Fixture f;
  f.Continued();
  // An output whose call is not in the window.
  RunT::window(*f.agent).push_back(buildFunctionCallOutputItem("call_gone", "stale output"));
  // Left to itself this state would continue from resp_prev and send just the items after the
  // first two. The broken pairing must override that and give a request without an id.
  RunT::stateful(*f.agent, true);
  RunT::previousResponseID(*f.agent) = "resp_prev";
  RunT::syncedSize(*f.agent) = 2;
  f.model.Then(sm::ScriptedReply("resp_1").Text("ok"));

  auto [text, err] = f.Run(base::Context::Background());

  EXPECT_EQ(text, "ok") << ErrText(err);
  const auto calls = f.model.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.previous_response_id, "");
  // The orphan is dropped from what is sent; the window itself is unchanged.
  EXPECT_EQ(calls[0].request.input.size(), 3u);
  // The two earlier messages, the orphaned output, the new prompt and the answer. The repair is
  // made on what is sent, so the orphan is still here.
  EXPECT_EQ(RunT::window(*f.agent).size(), 5u);
}

// ---- recovery ----

TEST(RunRecovery, MalformedArgumentsAreRetriedFiveTimes) {
  // Five failures use up the retries and the sixth call succeeds; a sixth failure finds none left
  // and ends the run.
  for (int failures : {5, 6}) {
    SCOPED_TRACE(failures);
    Fixture f;
    for (int i = 0; i < failures; ++i) f.model.Then(sm::ScriptedReply::Failing(sm::MalformedToolCallArguments()));
    if (failures == 5) f.model.Then(sm::ScriptedReply("resp_ok").Text("fixed"));

    auto [text, err] = f.Run(base::Context::Background());

    std::vector<int64_t> attempts;
    for (const auto& ev : f.Of("rate_limit_retrying")) {
      attempts.push_back(ev.RateLimitAttempt);
      EXPECT_EQ(ev.RateLimitMaxRetries, 5);
      EXPECT_EQ(ev.RateLimitError, fmt::format("Model produced malformed tool call arguments (attempt {}/5), retrying...",
                                               ev.RateLimitAttempt));
    }
    EXPECT_EQ(attempts, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    if (failures == 5) {
      EXPECT_EQ(text, "fixed") << ErrText(err);
      // The success after these retries publishes no rate_limit_resolved, while giving up does, as
      // the other branch checks. Listeners cannot count on it after a malformed call that was
      // repaired.
      EXPECT_TRUE(f.Of("rate_limit_resolved").empty());
    } else {
      EXPECT_EQ(text, "");
      ASSERT_TRUE(err);
      // Each retry takes a turn of its own, so the sixth failure in a row is reported as turn 6.
      EXPECT_EQ(err->Message().rfind("turn 6: model produced malformed tool call arguments 6 times consecutively: ", 0),
                0u)
          << err->Message();
      const auto types = f.Types();
      EXPECT_EQ(types.back(), "rate_limit_resolved");
    }
  }
}

TEST(RunRecovery, PromptTooLongLowersTheWindowOnlyDownwardAndCompacts) {
  struct Case {
    const char* name;
    int64_t providerLimit;
    int64_t wantMax;
  };
  // The window starts at 200000. A named limit of 120000 is lower and is adopted, 500000 would
  // raise it and is ignored, and 0 stands for no limit given and changes nothing.
  for (const Case& c : {Case{"lower limit", 120000, 120000}, Case{"higher limit", 500000, 200000},
                        Case{"no limit named", 0, 200000}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Continued();
    std::vector<CompactionInputs> seen;
    ScriptCompaction(*f.agent, [&](const base::Context&, const Window& w, const CompactionInputs& in) {
      seen.push_back(in);
      return base::Result<CompactionOutcome>(
          CompactionOutcome{Window{buildUserMessageItem("summary", {}, {}), w.back()}, true, "summary"});
    });
    f.model.Then(sm::ScriptedReply::Failing(sm::PromptTooLong(c.providerLimit)));
    f.model.Then(sm::ScriptedReply("resp_2").Text("short now"));

    auto [text, err] = f.Run(base::Context::Background());

    EXPECT_EQ(text, "short now") << ErrText(err);
    EXPECT_EQ(RunT::maxContextTokens(*f.agent), c.wantMax);
    ASSERT_EQ(seen.size(), 1u);
    // A threshold of 0 leaves no size below which compaction would be skipped: the provider has
    // already refused the prompt, whatever the local count says.
    EXPECT_EQ(seen[0].threshold, 0);
    EXPECT_EQ(seen[0].overheadTokens, 0);
    // The limit is lowered before the compaction runs, so the compaction already works with the
    // new size.
    EXPECT_EQ(seen[0].contextWindowSize, c.wantMax);
    const auto done = f.Of("compaction_complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].CompactionBeforeMessages, 0) << "the forced compaction reports no figures";
    EXPECT_EQ(f.Of("compaction_snapshot").size(), 1u);
    // The second request carries the summary and the prompt in place of the three items that were
    // refused.
    EXPECT_EQ(f.model.Calls()[1].request.input.size(), 2u);
  }
}

TEST(RunRecovery, StaleServerStateWithoutCompactionResendsTheWholeWindow) {
  Fixture f;
  f.Continued();
  RunT::stateful(*f.agent, true);
  RunT::previousResponseID(*f.agent) = "resp_prev";
  // The server is taken to know the first two items, so the first request sends just the new
  // prompt. Once the id is dropped, the second must send all three.
  RunT::syncedSize(*f.agent) = 2;
  // Nothing is compacted, yet this run goes on, unlike after a prompt that is too long: sending
  // the whole window again is itself a remedy for stale server state.
  ScriptCompaction(*f.agent, [](const base::Context&, const Window& w, const CompactionInputs&) {
    return base::Result<CompactionOutcome>(CompactionOutcome{w, false, ""});
  });
  f.model.Then(sm::ScriptedReply::Failing(sm::MissingToolOutput("call_7")));
  f.model.Then(sm::ScriptedReply("resp_2").Text("ok"));

  auto [text, err] = f.Run(base::Context::Background());

  EXPECT_EQ(text, "ok") << ErrText(err);
  const auto calls = f.model.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.previous_response_id, "resp_prev");
  EXPECT_EQ(calls[0].request.input.size(), 1u);
  EXPECT_EQ(calls[1].request.previous_response_id, "");
  EXPECT_EQ(calls[1].request.input.size(), 3u);
  EXPECT_EQ(f.Of("compaction_started").size(), 1u);
  // The attempt is closed even though it compacted nothing, so starts and completions stay in
  // balance.
  EXPECT_EQ(f.Of("compaction_complete").size(), 1u);
}

// A forced compaction that fails after a prompt-too-long error still closes
// the "compaction_started" it opened, so no listener waits for it; the error
// then ends the run.
TEST(RunRecovery, FailedForcedCompactionClosesWhatItStartedThenTheErrorEndsTheRun) {
  struct Case {
    const char* name;
    CompactFn compact;
  };
  // The two ways a compaction can fail to help, an error and an unchanged window, must look the
  // same from outside.
  const Case cases[] = {
      {"compaction failed",
       [](const base::Context&, const Window&, const CompactionInputs&) {
         return base::Result<CompactionOutcome>(base::Fail("summary request failed"));
       }},
      {"nothing compacted",
       [](const base::Context&, const Window& w, const CompactionInputs&) {
         return base::Result<CompactionOutcome>(CompactionOutcome{w, false, ""});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Continued();
    ScriptCompaction(*f.agent, c.compact);
    f.model.Then(sm::ScriptedReply::Failing(sm::PromptTooLong()));

    auto [text, err] = f.Run(base::Context::Background());

    EXPECT_EQ(text, "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message().rfind("turn 1: ", 0), 0u) << err->Message();
    const auto types = f.Types();
    const auto started = std::find(types.begin(), types.end(), "compaction_started");
    const auto complete = std::find(types.begin(), types.end(), "compaction_complete");
    ASSERT_NE(started, types.end());
    ASSERT_NE(complete, types.end());
    EXPECT_LT(started, complete);
    EXPECT_EQ(std::count(types.begin(), types.end(), "compaction_complete"), 1);
    // The run still saves the window at the end, after the compaction events have been closed.
    EXPECT_EQ(types.back(), "windowSave");
    const auto done = f.Of("compaction_complete");
    EXPECT_EQ(done[0].CompactionBeforeMessages, 0);
    EXPECT_EQ(done[0].CompactionAfterMessages, 0);
    // The window is no shorter than the one just refused, so it is not sent again.
    EXPECT_EQ(f.model.Calls().size(), 1u);
  }
}

// Runs the agent on its own thread; the test drives the fake clock.
struct BackgroundRun {
  // The future of std::async waits for the thread when it is destroyed. The fixture is captured by
  // reference, so declare it before the BackgroundRun; it is then destroyed after the thread has
  // ended.
  std::future<std::pair<std::string, std::optional<base::Error>>> result;
  BackgroundRun(Fixture& f, const base::Context& ctx) {
    result = std::async(std::launch::async, [&f, ctx] { return f.Run(ctx); });
  }
};

TEST(RunRecovery, ResilientRetriesWaitTwoFourAndSixSecondsThenEnd) {
  Fixture f;
  RunT::resilient(*f.agent, 3);
  // The first call and its three retries all fail, which takes four replies.
  for (int i = 0; i < 4; ++i) f.model.Then(sm::ScriptedReply::Failing(sm::ServerUnavailable()));
  ClockedContext cc;
  BackgroundRun run(f, cc.ctx);

  for (int seconds : {2, 4, 6}) {
    // Waits in real time until the run has set its timer. Advancing earlier would move the clock
    // before the wait began, and the wait would then end later than expected.
    ASSERT_TRUE(cc.clock->WaitForTimers(1, 10s)) << "waiting " << seconds << " s";
    // Stopping 1 ms short shows that the wait is not shorter than stated, and the last millisecond
    // shows that it is not longer.
    cc.clock->Advance(std::chrono::seconds(seconds) - 1ms);
    EXPECT_EQ(cc.clock->PendingTimers(), 1u) << "still waiting just before " << seconds << " s";
    cc.clock->Advance(1ms);
  }
  auto [text, err] = run.result.get();

  EXPECT_EQ(text, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message().rfind("turn 4: ", 0), 0u) << err->Message();
  std::vector<std::pair<int64_t, int64_t>> retries;
  for (const auto& ev : f.Of("rate_limit_retrying")) {
    retries.push_back({ev.RateLimitAttempt, ev.RateLimitDelay});
    EXPECT_EQ(ev.RateLimitMaxRetries, 3);
    EXPECT_EQ(ev.RateLimitError.rfind(fmt::format("Resilient mode: recovering from error (attempt {}/3): ",
                                                  ev.RateLimitAttempt),
                                      0),
              0u);
  }
  // Attempt n waits 2 * n seconds: 2, 4 and 6. The event gives the delay in seconds.
  EXPECT_EQ(retries, (std::vector<std::pair<int64_t, int64_t>>{{1, 2}, {2, 4}, {3, 6}}));
  const auto types = f.Types();
  auto resolved = std::find(types.begin(), types.end(), "rate_limit_resolved");
  ASSERT_NE(resolved, types.end());
  EXPECT_EQ(types.back(), "windowSave");
  // Resolved is published once when the retries are over, not after each wait, and here it follows
  // a failure and not a success.
  EXPECT_EQ(std::count(types.begin(), types.end(), "rate_limit_resolved"), 1);
}

// The swarm debug log's lines, kept in order.
class LinesLog : public SwarmDebugLog {
 public:
  bool Enabled() const override { return true; }
  // The run writes from its own thread while the test reads from another, so both sides take the
  // mutex.
  void Write(std::string_view category, int, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.push_back(fmt::format("[{}] {}", category, message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(RunRequest, InferenceLinesTimeTheCallOnTheContextsClockAsAGoDuration) {
  Fixture f;
  auto log = std::make_shared<LinesLog>();
  f.agent->Node().SetDebugLog(log);
  // The gate holds the reply back, so the clock can be moved while the call is still open.
  // Advancing before the call was reached would leave the time out of the measured duration.
  sm::ScriptGate gate;
  f.model.Then(sm::ScriptedReply("resp_1").Gate(gate).Text("done"));
  ClockedContext cc;
  BackgroundRun run(f, cc.ctx);
  ASSERT_TRUE(gate.WaitUntilReached());
  cc.clock->Advance(90s + 250ms);
  gate.Open();
  auto [text, err] = run.result.get();
  EXPECT_EQ(text, "done") << ErrText(err);
  std::lock_guard lock(log->mu);
  std::vector<std::string> inference;
  for (const std::string& line : log->lines) {
    if (line.starts_with("[swarm.inference]")) inference.push_back(line);
  }
  // The 90 seconds and 250 ms become 1m30.25s, with no trailing zero. The turn is an index from 0
  // here, while error messages count turns from 1. The single window item is the prompt.
  EXPECT_EQ(inference, (std::vector<std::string>{
                            "[swarm.inference] inference_start agent=primary turn=0 window_items=1 model=" +
                                f.agent->Choice().Model(),
                            "[swarm.inference] inference_complete agent=primary turn=0 took=1m30.25s err=false"}));
}

TEST(RunRecovery, CancelDuringAResilientWaitEndsWithTheContextError) {
  Fixture f;
  RunT::resilient(*f.agent, 3);
  f.model.Then(sm::ScriptedReply::Failing(sm::ServerUnavailable()));
  ClockedContext cc;
  BackgroundRun run(f, cc.ctx);
  // The cancel has to hit the wait itself, so the test first makes sure that the timer is set.
  ASSERT_TRUE(cc.clock->WaitForTimers(1, 10s));
  cc.cancel();
  auto [text, err] = run.result.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::kCanceled));
  // The context's error comes back bare, without the "turn 1: " prefix that a failed model call
  // gets.
  EXPECT_EQ(err->Message(), base::kCanceled.Message());
  // Only the prompt's save, made before the first call.
  EXPECT_EQ(f.Of("windowSave").size(), 1u);
}

TEST(RunRecovery, WithoutResilientModeATransientErrorIsFatalAtOnce) {
  Fixture f;
  // The same failure that resilient mode retries. A single reply is scripted, because no second
  // call may follow.
  f.model.Then(sm::ScriptedReply::Failing(sm::ServerUnavailable()));
  auto [text, err] = f.Run(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message().rfind("turn 1: ", 0), 0u) << err->Message();
  EXPECT_TRUE(f.Of("rate_limit_retrying").empty());
}

TEST(RunRecovery, FatalErrorTakesBackOnlyAContinuedConversationsUntouchedMessage) {
  struct Case {
    const char* name;
    bool continued;
    bool compactFirst;  // a prompt-too-long compaction earlier in the run
    // In the first case the earlier exchange is left, in the second the prompt alone, and in the
    // third the summary and the prompt.
    size_t wantWindow;
  };
  const std::vector<Case> cases = {
      {"continued conversation", true, false, 2},
      {"new conversation", false, false, 1},
      {"after a compaction in the run", true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.continued) f.Continued();
    ScriptCompaction(*f.agent, [](const base::Context&, const Window& w, const CompactionInputs&) {
      return base::Result<CompactionOutcome>(
          CompactionOutcome{Window{buildUserMessageItem("summary", {}, {}), w.back()}, true, "summary"});
    });
    if (c.compactFirst) f.model.Then(sm::ScriptedReply::Failing(sm::PromptTooLong()));
    f.model.Then(sm::ScriptedReply::Failing(sm::BadRequest("Invalid value for 'model'.")));

    auto [text, err] = f.Run(base::Context::Background(), "the new question");

    ASSERT_TRUE(err);
    // The refused first call counts as a turn, so the fatal error after the compaction is named
    // turn 2.
    EXPECT_EQ(err->Message().rfind(c.compactFirst ? "turn 2: " : "turn 1: ", 0), 0u) << err->Message();
    EXPECT_EQ(RunT::window(*f.agent).size(), c.wantWindow);
    // The first and third cases both end with two items, so the size alone cannot tell them apart.
    // The last message shows whether the prompt was taken back.
    if (c.continued && !c.compactFirst) {
      EXPECT_EQ(messageContentFromItem(RunT::window(*f.agent).back()), "earlier answer");
    } else {
      EXPECT_EQ(messageContentFromItem(RunT::window(*f.agent).back()), "the new question");
    }
    EXPECT_EQ(f.Types().back(), "windowSave");
  }
}

// The texts of a request's input, one entry per message, in order.
std::vector<std::string> MessageTexts(const sm::RecordedCall& call) {
  std::vector<std::string> out;
  // Content may be a plain string or a list of parts, whose texts are joined. Items without
  // content, such as tool calls, are skipped, and a part without text adds an empty string.
  for (const Json& item : call.Input()) {
    const auto content = item.find("content");
    if (content == item.end()) continue;
    if (content->is_string()) out.push_back(content->get<std::string>());
    if (!content->is_array()) continue;
    std::string text;
    for (const Json& part : *content) text += part.value("text", "");
    out.push_back(text);
  }
  return out;
}

// Retry and Regenerate as the desktop asks for them: a failed turn whose
// prompt the engine took back is sent again as it is; an answered turn goes
// out whole (PopLastTurn) first. Either way the next request reads each
// prompt once, and the earlier answer stays.
TEST(RunRecovery, ATurnTriedAgainReadsItsPromptOnceAndKeepsTheEarlierAnswer) {
  Fixture f;
  RunT::stateful(*f.agent, false);  // each request carries the whole conversation
  f.model.Then(sm::ScriptedReply("resp_1").Text("first answer"))
      .Then(sm::ScriptedReply::Failing(sm::BadRequest("refused")))
      .Then(sm::ScriptedReply("resp_3").Text("second answer"))
      .Then(sm::ScriptedReply("resp_4").Text("second answer, again"));
  ASSERT_FALSE(f.Run(base::Context::Background(), "first prompt").second);
  ASSERT_TRUE(f.Run(base::Context::Background(), "second prompt").second);
  ASSERT_EQ(RunT::window(*f.agent).size(), 2u);  // nothing answered it: the prompt is out again
  ASSERT_FALSE(f.Run(base::Context::Background(), "second prompt").second);
  // The second prompt has been answered by now, so it is no longer taken back by itself. Without
  // this step the next request would hold that prompt twice, with its old answer in between.
  ASSERT_TRUE(f.agent->History().PopLastTurn());
  ASSERT_FALSE(f.Run(base::Context::Background(), "second prompt").second);

  const auto calls = f.model.Calls();
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<std::string> want = {"first prompt", "first answer", "second prompt"};
  // The retried request and the regenerated one must read the same. A stray "refused" turn or a
  // leftover "second answer" would show as an extra entry.
  EXPECT_EQ(MessageTexts(calls[2]), want) << calls[2].Summary();
  EXPECT_EQ(MessageTexts(calls[3]), want) << calls[3].Summary();
}

TEST(RunRecovery, FatalErrorKeepsTheStreamedTextAsAPartialAnswer) {
  Fixture f;
  f.Continued();
  // The text is streamed first and the error follows, so the run has something of an answer in
  // hand when it fails.
  f.model.Then(sm::ScriptedReply("resp_1").Text("half an ans").FailAfterEvents(sm::BadRequest("stream broke")));
  auto [text, err] = f.Run(base::Context::Background());
  ASSERT_TRUE(err);
  const Window& w = RunT::window(*f.agent);
  // The two earlier messages, the prompt and the partial text. The prompt of a continued
  // conversation is kept here, because an answer to it had begun.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(messageContentFromItem(w[2]), "hi");
  EXPECT_EQ(messageContentFromItem(w[3]), "half an ans");
}

// Stop pressed after an answer was taken in, while the run goes on with a
// message the user queued: the answer stays once, as the window showed it,
// and is not kept again as a partial answer of the turn that never started.
TEST(RunRecovery, AStopBeforeTheNextTurnKeepsTheAnsweredTextOnce) {
  Fixture f;
  f.model.Then(sm::ScriptedReply("resp_1").Text("first answer"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool queued = false;
  auto remove = f.agent->Events().Bus()->Subscribe("stop-after-nudge", [&](const base::Context&, const Event& ev) {
    if (ev.Kind != kEventStream) return;
    const StreamEvent& se = ev.StreamEvent();
    // The exchange sets the flag as it reads it, so the message is queued once however many text
    // pieces arrive.
    if (se.Type == kStreamEventTextDelta && !std::exchange(queued, true)) {
      f.agent->Nudges().QueueUserNudge(QueuedNudge{"n1", "and one more thing", {}});
    }
    // The insertion of the queued message falls between the two turns: the first answer is already
    // in the window and the next call has not started.
    if (se.Type == kStreamEventNudgeInserted) cancel();
  });
  auto [text, err] = f.Run(ctx);
  // The callback refers to locals of this test, so it is removed as soon as the run is over.
  remove();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::kCanceled)) << err->Message();
  // No second reply is scripted, and the stop must take effect before a second call is made.
  EXPECT_EQ(f.model.Calls().size(), 1u);
  std::vector<std::string> texts;
  for (const WindowItem& item : RunT::window(*f.agent)) texts.push_back(messageContentFromItem(item));
  EXPECT_EQ(texts, (std::vector<std::string>{"hi", "first answer", "and one more thing"}));
}

TEST(RunRecovery, FailedOrCancelledResponseEndsWithoutTakingItIn) {
  for (const char* status : {"failed", "cancelled"}) {
    SCOPED_TRACE(status);
    Fixture f;
    f.model.Then(sm::ScriptedReply("resp_1").Text("partial").Status(status));
    auto [text, err] = f.Run(base::Context::Background());
    // The stream itself ended normally, so the error comes from the response's status and carries
    // no turn prefix.
    EXPECT_EQ(ErrText(err), fmt::format("response {}", status));
    // The prompt alone: unlike a stream that breaks off, a response with this status leaves no
    // partial answer.
    EXPECT_EQ(RunT::window(*f.agent).size(), 1u);
  }
}

// Argument texts a model may produce that do not read as an object; rows
// are easy to add (deep nesting belongs here once the parser bounds it).
struct UnreadableArguments {
  const char* name;
  std::string text;
};
std::vector<UnreadableArguments> unreadableArgumentTexts() {
  // The rows fail in different ways: some do not parse at all, and the list is valid JSON but no
  // object. The last is 10 * 1,048,576 letters without a closing quote, which tests the size
  // limits checked below.
  return {
      {"cut off", R"({"query": )"},
      {"prose", "this is not json"},
      {"lone surrogate", R"({"query": "\ud800"})"},
      {"trailing garbage", R"({"query": "a.txt"} and more)"},
      {"not an object", R"(["a.txt"])"},
      {"ten megabytes unterminated", R"({"query": ")" + std::string(10 << 20, 'a')},
  };
}

TEST(RunRecovery, UnreadableArgumentsAreAskedOnceThenAnsweredWithTheParseError) {
  for (const UnreadableArguments& c : unreadableArgumentTexts()) {
    SCOPED_TRACE(c.name);
    // Kept outside the fixture so that the test can ask it afterwards whether it was run.
    auto tool = Fake({"read_file"});
    Fixture f({tool});
    RunT::stateful(*f.agent, false);  // every request carries the whole window
    f.model.Then(sm::ScriptedReply("resp_1").FunctionCall("call_1", "read_file", c.text));
    f.model.Then(sm::ScriptedReply("resp_2").FunctionCall("call_2", "read_file", c.text));
    f.model.Then(sm::ScriptedReply("resp_3").Text("fixed my call"));
    auto [text, err] = f.Run(base::Context::Background());
    EXPECT_EQ(text, "fixed my call") << ErrText(err);

    // One retry of the same request, then the call is answered, not run.
    std::vector<int64_t> attempts;
    for (const auto& ev : f.Of("rate_limit_retrying")) attempts.push_back(ev.RateLimitAttempt);
    // One retry here, against five when the provider itself reports malformed arguments.
    EXPECT_EQ(attempts, (std::vector<int64_t>{1}));
    EXPECT_TRUE(tool->Calls().empty());
    auto calls = f.model.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].request.input, calls[0].request.input);

    const Window& w = RunT::window(*f.agent);
    // The prompt, the second call, its error answer and the final text. The first call left no
    // trace, so the repeated request could be the same as the first.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[1].Type(), "function_call");
    EXPECT_EQ(w[1].CallID(), "call_2");
    EXPECT_LT(w[1].JSON().size(), 2048u) << "the unusable text is cut in the window";
    ASSERT_EQ(w[2].Type(), "function_call_output");
    EXPECT_EQ(w[2].CallID(), "call_2");
    auto answer = w[2].Object();
    ASSERT_TRUE(answer && (*answer)["output"].is_string());
    const std::string output = (*answer)["output"].get<std::string>();
    EXPECT_EQ(output.rfind(R"({"error": "Failed to parse tool call arguments for tool \"read_file\": )", 0), 0u)
        << output.substr(0, 400);
    EXPECT_LT(w[2].JSON().size(), 4096u);
    // The call was never run, but its error still stands as an output with the same id, so the
    // window remains valid for the next request.
    EXPECT_TRUE(validateWindowToolPairing(w).has_value());
    // The request after the answer grew by the call and its answer only.
    EXPECT_LT(calls[2].body.dump().size(), calls[0].body.dump().size() + 6144) << "request grew too much";
    auto results = f.Of("tool_result");
    // Listeners get a tool result for the refused call as well, so a call they were shown does not
    // stay open.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ToolName, "read_file");
  }
}

TEST(RunRecovery, ReadableCallsBesideAnUnreadableOneStillRun) {
  auto tool = Fake({"read_file"});
  Fixture f({tool});
  // Both replies hold a good and a bad call. The first reply is dropped whole and retried, its
  // good call included, so the tool runs once and not twice.
  for (const char* id : {"resp_1", "resp_2"}) {
    f.model.Then(sm::ScriptedReply(id)
                     .FunctionCall(std::string("good_") + id, "read_file", R"({"path":"a.txt"})")
                     .FunctionCall(std::string("bad_") + id, "read_file", "{broken"));
  }
  f.model.Then(sm::ScriptedReply("resp_3").Text("done"));
  auto [text, err] = f.Run(base::Context::Background());
  EXPECT_EQ(text, "done") << ErrText(err);
  EXPECT_EQ(tool->Calls(), std::vector<std::string>{"read_file"}) << "only the readable call of the answered turn";
  const Window& w = RunT::window(*f.agent);
  EXPECT_TRUE(validateWindowToolPairing(w).has_value());
  std::vector<std::string> answered;
  for (const WindowItem& item : w) {
    if (item.Type() == "function_call_output") answered.push_back(item.CallID());
  }
  // Each call of the second reply is answered in the order in which it was made, the good one with
  // the tool's result and the bad one with an error.
  EXPECT_EQ(answered, (std::vector<std::string>{"good_resp_2", "bad_resp_2"}));
}

TEST(RunRecovery, ToolCallsWithToolsDisabledAreAnsweredOnceThenEndTheRun) {
  Fixture f;
  RunT::stateful(*f.agent, false);  // every request carries the whole window
  f.agent->Tools().ForceNoToolsNextTurn();
  f.model.Then(sm::ScriptedReply("resp_1").FunctionCall("call_1", "read_file", "{}"));
  f.model.Then(sm::ScriptedReply("resp_2").FunctionCall("call_2", "read_file", "{}"));
  auto [text, err] = f.Run(base::Context::Background());
  // The second reply that still calls a tool ends the run with this bare message; a first one is
  // forgiven and answered.
  EXPECT_EQ(ErrText(err), "tool calls returned with tools disabled");
  const auto calls = f.model.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].ToolNames().empty()) << "tools stay off";
  const auto input = calls[1].Input();
  // The prompt, the call, its placeholder output and an added message asking for text. The output
  // keeps the call paired even though the tool was not run.
  ASSERT_EQ(input.size(), 4u) << Json(input).dump();
  EXPECT_EQ(input[2]["output"], "[tool use disabled: answer now]");
  EXPECT_EQ(messageContentFromItem(WindowItem::Verbatim(input[3].dump())),
            "Tool use is disabled. Answer with text only.");
  // The first turn is completed with the placeholder answer; the second ends the run before it
  // completes.
  EXPECT_EQ(f.Of("turn_complete").size(), 1u);
}

}  // namespace
}  // namespace vorlan::agent
