// The final-answer turn driven directly on a real agent: fake sub-agent
// manager, QA dispatcher, swarm engine and observers behind the agent's
// seams, the window and the published events checked whole.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/events/agent_policies.h"
#include "agent/defaults/agent_qa_dispatch.h"
#include "agent/agent_test_home.h"
#include "agent/subagent_control_testing.h"
#include "agent/swarm_node_testing.h"
#include "agent/turn_gates_testing.h"
#include "agent/window/window_snapshot.h"
#include "base/json.h"
#include "context/context.h"
#include "testing/eventually.h"
#include "tools/qa/qa.h"
#include "tools/subagent/fake_runner.h"
#include "tools/subagent/manager.h"

namespace vorlan::agent {

namespace {

// The automatic model router's controller and selection, through the model
// choice's door.
struct GatesAccess {
  static void autoModel(Agent& a, std::shared_ptr<autoModelController> c) {
    ModelChoiceTestAccess::autoModel(a.Choice()) = std::move(c);
  }
  static void selection(Agent& a, std::string id) { ModelChoiceTestAccess::selectionID(a.Choice()) = std::move(id); }
  static std::string selectionID(Agent& a) { return a.Choice().SelectionID(); }
  // The final argument is fixed at 0; the router test reads it back as ConsecutiveErrors.
  static base::Result<void> route(Agent& a, const std::string& trigger, int64_t calls) {
    return a.Choice().MaybeRunAutoModelRouter(base::Context::Background(), trigger, calls, 0);
  }
};

using base::Json;
using Gates = FinalAnswerGatesTestAccess;
using namespace std::chrono_literals;

// ---- fakes ----

class GatesFakeSubagents : public SubagentManager {
 public:
  // Returned unchanged by GetAllSubagents, so a test sets the statuses the sub-agent gate scans.
  // The two fields below feed the observer snapshot instead.
  std::vector<SubagentInstance> all;
  bool workers = false;
  std::string summary;

  void SetOrchestratorImages(std::vector<ImageContent>) override {}
  std::vector<SubagentInstance> GetAllSubagents() const override { return all; }
  bool HasSpawnedWorkers() const override { return workers; }
  std::string WorkerSummary() const override { return summary; }
};

// Answers a foreground check at once with the scripted result and leaves a background check open.
// Both record the summary they were given, so a test can tell which route was taken and how often.
class FakeQA : public QADispatcher {
 public:
  // The values are positional: id, output, completed, timed out, error text and the blocking flag.
  // The default is therefore a completed check without blocking findings.
  base::Result<QAResult> answer = QAResult{"qa_1", "All good.", true, false, "", false};
  base::Result<std::string> started = std::string("qa_bg");
  std::vector<std::string> foreground;
  std::vector<std::string> background;
  CompletionFunc onComplete;

  std::vector<std::string> agentNames;

  base::Result<QAResult> Dispatch(const base::Context&, const std::string& summary, const std::string& agentName,
                                  int64_t) override {
    foreground.push_back(summary);
    agentNames.push_back(agentName);
    return answer;
  }
  base::Result<std::string> DispatchBackground(const base::Context&, const std::string& summary,
                                               const std::string&, int64_t, CompletionFunc done) override {
    background.push_back(summary);
    // The callback is kept, not run, so the work stays in flight until a test calls onComplete
    // itself.
    onComplete = std::move(done);
    return started;
  }
};

// The last flag is what makes DispatchQA return true as its second value, which sends the text
// back to the model.
QAResult Blocking(std::string output) { return QAResult{"qa_2", std::move(output), true, false, "", true}; }

class FakeSwarm : public SwarmEngine {
 public:
  std::map<std::string, std::string> roles;
  int64_t pending = 0;
  bool blocking = false;

  // An unknown node yields nullopt, a known node without a role yields an empty string. The role
  // table near the end of the tests exercises both.
  std::optional<std::string> NodeRole(const std::string& id) const override {
    auto it = roles.find(id);
    if (it == roles.end()) return std::nullopt;
    return it->second;
  }
  int64_t PendingQARemediation() const override { return pending; }
  bool HasBlockingQARemediation() const override { return blocking; }
};

// Reports itself enabled so that debug lines are really written, and stores each as "[category]
// message".
class RecordingSwarmLog : public SwarmDebugLog {
 public:
  bool Enabled() const override { return true; }
  void Write(std::string_view category, int, std::string_view message) override {
    lines.push_back(fmt::format("[{}] {}", category, message));
  }
  // Matches from the start of a line only, so an expectation may leave out the tail but must
  // include the category in brackets.
  bool Has(std::string_view prefix) const {
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// Plays both observer parts: verdict answers the conversation-end question, pending is work left
// over from earlier turns. A test sets one of them to choose which branch of the gate runs.
class FakeObserver : public observers::Observer, public observers::PendingDrainer {
 public:
  FakeObserver(std::vector<observers::Trigger> triggers) : triggers_(std::move(triggers)) {}
  std::string Name() const override { return "fake"; }
  std::vector<observers::Trigger> Triggers() const override { return triggers_; }
  observers::Action Observe(const base::Context&, observers::Trigger trigger,
                            const observers::Snapshot& snap) override {
    seen.push_back({trigger, snap});
    // Without a scripted verdict an empty action is returned, which neither kills, injects nor
    // asks for QA, so the gate goes on.
    return verdict.value_or(observers::Action{});
  }
  std::optional<observers::Action> AwaitInflight(base::Duration limit) override {
    drainLimits.push_back(limit);
    // The exchange hands the pending action out once. A second drain finds nothing, so the same
    // action cannot settle two turns.
    return std::exchange(pending, std::nullopt);
  }
  std::optional<observers::Action> DrainPending() override { return std::exchange(pending, std::nullopt); }

  std::optional<observers::Action> verdict;
  std::optional<observers::Action> pending;
  std::vector<std::pair<observers::Trigger, observers::Snapshot>> seen;
  std::vector<base::Duration> drainLimits;

 private:
  std::vector<observers::Trigger> triggers_;
};

// Every stream event the agent publishes.
class Events {
 public:
  // Subscribes for the object's lifetime and keeps stream events only, in order of arrival. The
  // handler captures this, so the object must stay at one address until the destructor
  // unsubscribes.
  explicit Events(const AgentPtr& agent) {
    remove_ = agent->Events().Bus()->Subscribe("gates-test", [this](const base::Context&, const Event& ev) {
      if (ev.Kind != kEventStream) return;
      std::lock_guard lock(mu_);
      events_.push_back(ev.StreamEvent());
    });
  }
  ~Events() { remove_(); }

  std::vector<std::string> Types() const {
    // Readers take the same lock as the handler and return copies, so a test can inspect the
    // events while background checks are still publishing.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Type);
    return out;
  }
  std::vector<StreamEvent> Of(const std::string& type) const {
    std::lock_guard lock(mu_);
    std::vector<StreamEvent> out;
    for (const auto& e : events_) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<StreamEvent> events_;
  RemoveFunc remove_;
};

// ---- responses and window reading ----

// A completed response with one assistant message of the given phase ("" for
// none) and the texts as its output_text parts.
responses::Response Answer(std::vector<std::string> texts, std::string phase = "", std::string id = "resp_1") {
  Json content = Json::array();
  for (auto& t : texts) content.push_back({{"type", "output_text"}, {"text", t}, {"annotations", Json::array()}});
  // The message id is built from id here, before id is moved into the response below.
  Json item = {{"type", "message"}, {"id", "msg_" + id}, {"role", "assistant"}, {"status", "completed"},
               {"content", content}};
  // The field is left out altogether for an empty phase, so the gate sees a message without a
  // phase and not one with a blank phase.
  if (!phase.empty()) item["phase"] = phase;
  responses::Response resp;
  resp.id = std::move(id);
  resp.status = "completed";
  // The item goes through the real parser, so the gates read the same kind of output item a
  // service response would give them.
  auto parsed = responses::ParseOutputItem(item.dump());
  EXPECT_TRUE(parsed.has_value());
  if (parsed) resp.output.push_back(*parsed);
  return resp;
}

// An absent metadata value is kept apart from an empty one: ExpectPlainUser requires that there is
// none at all.
struct Message {
  std::string role;
  std::string text;
  std::optional<ItemMetadata> metadata;
};

Message Read(const WindowItem& item) {
  return {item.Role(), messageContentFromItem(item), itemMetadata(item)};
}

// ExpectHidden compares the whole map with this one, so an additional key fails the check as much
// as a missing one.
const ItemMetadata kHidden = {{"vorlan:display", "none"}};

void ExpectHidden(const WindowItem& item, const std::string& text) {
  Message m = Read(item);
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.text, text);
  EXPECT_EQ(m.metadata, kHidden);
}

void ExpectPlainUser(const WindowItem& item, const std::string& text) {
  Message m = Read(item);
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.text, text);
  EXPECT_FALSE(m.metadata.has_value());
}

// The gate's own constants have internal linkage in their source file, so the three texts are
// repeated here. A change of wording has to be made in both places.
const char* kContinueText =
    "Continue working on the task. Do not conclude yet. Continue with tools if needed and only provide a final "
    "answer when complete.";
const char* kCommentaryText =
    "You are still in commentary mode without progressing. Now either make concrete progress with tool calls or "
    "emit the final answer.";
const char* kSubagentsText =
    "You have active subagents still running. Wait for them to complete or check their status with read_subagent "
    "before concluding.";

class FinalAnswerGates : public ::testing::Test {
 public:
  // Table tests also call this by hand for each case. It replaces the agent, the event recorder,
  // the log and the run state, so counts and window contents from one case do not leak into the
  // next.
  void SetUp() override {
    agent = New(home.Workspace(), nullptr,
                {WithToolset(std::vector<ToolPtr>{}), WithSkipMCP(true), WithAppContext(context::NewContext())});
    // The window starts with exactly one user message. That is the 1 behind the window sizes
    // below: 2 means the response was added, 3 means a message followed it.
    Gates::window(*agent) = {buildUserMessageItem("do the work", {}, {})};
    events = std::make_unique<Events>(agent);
    log = std::make_shared<RecordingSwarmLog>();
    agent->Node().SetDebugLog(log);
    // Stateful requests are off, so the usual event lists contain no "sync_api_session".
    Gates::stateful(*agent, false);
    st = runState{};
  }

  turnStep Run(const responses::Response& resp) { return Gates::run(*agent, ctx, st, resp); }
  Window& W() { return Gates::window(*agent); }
  // Changed files a QA check would review.
  void EditedFiles(std::vector<std::string> files) {
    // The list is captured by value because the function is called later, long after the argument
    // has gone.
    agent->Checkpoints().SetEditedFilesFunc([files] { return files; });
  }
  // Registers one observer for the conversation's end and returns it, so the test can set its
  // verdict or pending action afterwards. A registry must be present for the task owner's fallback
  // check to run as well, even if the observer stays silent.
  std::shared_ptr<FakeObserver> Observe() {
    auto obs = std::make_shared<FakeObserver>(std::vector<observers::Trigger>{observers::Trigger::kConversationEnd});
    auto registry = std::make_shared<observers::Registry>();
    registry->Register(obs);
    Gates::observers(*agent, registry);
    return obs;
  }

  FakeHome home;
  AgentPtr agent;
  std::unique_ptr<Events> events;
  std::shared_ptr<RecordingSwarmLog> log = std::make_shared<RecordingSwarmLog>();
  base::Context ctx = base::Context::Background();
  runState st;
};

// The order follows the completion path: window size, token totals, the window save, and the
// complete event last.
const std::vector<std::string> kCompletionEvents = {"context_window_updated", "context_token_totals", "windowSave",
                                                    "complete"};

// ---- commentary ----

TEST_F(FinalAnswerGates, CommentaryAnswersAreSentBackTwiceThenWarned) {
  struct Step {
    std::string hidden;
    std::vector<std::string> events;
  };
  // The counter goes 1, 2, 3 and the warning needs more than 2, so the third answer gets the stern
  // text. That branch does not publish token totals, which is why its event list is one shorter.
  const std::vector<Step> steps = {
      {kContinueText, {"context_window_updated", "context_token_totals", "turn_complete", "windowSave"}},
      {kContinueText, {"context_window_updated", "context_token_totals", "turn_complete", "windowSave"}},
      {kCommentaryText, {"context_window_updated", "turn_complete", "windowSave"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    events->Clear();
    const size_t before = W().size();
    st.turnIndex = static_cast<int64_t>(i);
    turnStep step = Run(Answer({"Looking into it."}, "commentary", "resp_" + std::to_string(i)));
    EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
    // Two items are added on each turn: the assistant's response and, after it, the hidden
    // message.
    ASSERT_EQ(W().size(), before + 2);
    EXPECT_EQ(Read(W()[before]).text, "Looking into it.");
    ExpectHidden(W().back(), steps[i].hidden);
    EXPECT_EQ(events->Types(), steps[i].events);
    EXPECT_EQ(agent->Turns(), static_cast<int64_t>(i + 1));
  }
}

TEST_F(FinalAnswerGates, AnswerOutsideCommentaryResetsTheCommentaryCount) {
  // Starting at 2 puts the next commentary answer on the edge of the warning. If the final answer
  // failed to reset the counter, the second run would count 3 and show the stern text.
  Gates::commentaryTurns(*agent) = 2;
  turnStep step = Run(Answer({"Done."}, "final_answer"));
  EXPECT_EQ(step.kind, turnStep::Kind::EndRun);
  EXPECT_EQ(Gates::commentaryTurns(*agent), 0);

  // The next commentary answer is the first again: the gentle text.
  Run(Answer({"Thinking aloud."}, "commentary", "resp_2"));
  ExpectHidden(W().back(), kContinueText);
}

// ---- sub-agents ----

TEST_F(FinalAnswerGates, SubagentsStillWorkingHoldTheRunWithoutCompletingTheTurn) {
  struct Case {
    std::string status;
    bool holds;
  };
  for (const Case& c : std::vector<Case>{{"running", true}, {"pending", true}, {"completed", false}, {"failed", false}}) {
    SCOPED_TRACE(c.status);
    SetUp();
    auto subs = std::make_shared<GatesFakeSubagents>();
    // A finished sub-agent stands first, so the gate has to look past it to find the one whose
    // status the case sets.
    subs->all = {{"sa_done", "completed"}, {"sa_x", c.status}};
    SubagentControlTestAccess::setView(agent->Subagents(), subs);
    turnStep step = Run(Answer({"All finished."}));
    if (c.holds) {
      EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
      ExpectHidden(W().back(), kSubagentsText);
      EXPECT_EQ(Read(W()[W().size() - 2]).text, "All finished.");
      // Holding the run publishes the window size only: no turn_complete event, no window save,
      // and the agent's turn count stays at 0.
      EXPECT_EQ(events->Types(), std::vector<std::string>{"context_window_updated"});
      EXPECT_EQ(agent->Turns(), 0);
    } else {
      EXPECT_EQ(step.kind, turnStep::Kind::EndRun);
      EXPECT_EQ(events->Types(), kCompletionEvents);
    }
  }
}

// ---- completion and nudges ----

TEST_F(FinalAnswerGates, CompletionPublishesTheFinalTextAndTheResponseID) {
  struct Case {
    std::string name;
    bool stateful;
    std::string responseID;
    std::string previousID;
    std::string expectedID;
  };
  // Taking the response in rewrites the stored previous id, so the blank case relies on the id
  // remembered before that. " resp_prev " comes out as "resp_prev" because it is trimmed; with
  // both ids blank the event carries an empty string.
  const std::vector<Case> cases = {
      {"own id", false, "resp_9", "resp_old", "resp_9"},
      {"own id, stateful", true, "resp_9", "resp_old", "resp_9"},
      {"blank id falls back to the previous one", false, "  ", " resp_prev ", "resp_prev"},
      {"neither", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Gates::stateful(*agent, c.stateful);
    Gates::previousResponseID(*agent) = c.previousID;
    turnStep step = Run(Answer({"Part one. ", "Part two."}, "", c.responseID));
    EXPECT_EQ(step.kind, turnStep::Kind::EndRun);
    EXPECT_EQ(step.text, "Part one. Part two.");
    EXPECT_FALSE(step.err.has_value());
    auto expected = kCompletionEvents;
    // The session sync is emitted while the response is being taken in, ahead of the completion
    // events, so it belongs at the front.
    if (c.stateful) expected.insert(expected.begin(), "sync_api_session");
    EXPECT_EQ(events->Types(), expected);
    auto complete = events->Of("complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].FinalText, "Part one. Part two.");
    EXPECT_EQ(complete[0].ToolCallID, c.expectedID);
    EXPECT_EQ(agent->Turns(), 1);
    ASSERT_EQ(W().size(), 2u);
    EXPECT_EQ(W().back().Role(), "assistant");
  }
}

TEST_F(FinalAnswerGates, QueuedUserNudgeOpensAnotherTurnWithTools) {
  agent->SetInferenceMode("agent");
  agent->Nudges().SetQueuedUserNudges({{"nudge_1", "Also update the docs.", {}}});
  agent->Nudges().QueueNudge("internal note");  // waits: the user's nudge goes first
  // Set to true so that the test can see the nudge path clear it; a nudged turn may use tools
  // again.
  st.forceNoTools = true;

  turnStep step = Run(Answer({"Finished."}));
  EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
  EXPECT_FALSE(st.forceNoTools);
  // The window size appears twice: once when the response goes in, and once more after the nudge
  // has been appended. The save comes before "nudge_inserted".
  EXPECT_EQ(events->Types(), (std::vector<std::string>{"context_window_updated", "context_token_totals",
                                                       "context_window_updated", "turn_complete", "windowSave",
                                                       "nudge_inserted"}));
  auto inserted = events->Of("nudge_inserted");
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].NudgeID, "nudge_1");
  EXPECT_EQ(inserted[0].NudgeMessage, "Also update the docs.");
  Message m = Read(W().back());
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.text, "Also update the docs.");
  // A user's nudge is visible and carries the inference mode and the queued mark, unlike the
  // internal nudge below, which is hidden.
  EXPECT_EQ(m.metadata, (ItemMetadata{{"vorlan:mode", "agent"}, {"vorlan:queued", "true"}}));
  EXPECT_EQ(agent->Turns(), 1);

  // The internal nudge comes next, hidden and without an id.
  events->Clear();
  st.forceNoTools = true;
  step = Run(Answer({"Docs updated."}, "", "resp_2"));
  EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
  // The flag is cleared on the internal nudge's path separately, so it is set and checked again
  // here.
  EXPECT_FALSE(st.forceNoTools);
  ExpectHidden(W().back(), "internal note");
  inserted = events->Of("nudge_inserted");
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].NudgeID, "");
  EXPECT_EQ(inserted[0].NudgeMessage, "internal note");

  // Nothing waits any more: the run completes.
  EXPECT_EQ(Run(Answer({"All done."}, "", "resp_3")).kind, turnStep::Kind::EndRun);
}

// ---- observers ----

TEST_F(FinalAnswerGates, WithoutObserversNothingIsAskedAndNoQAFallbackRuns) {
  // A null registry skips the whole observer block, including the task owner's fallback inside it.
  // Everything else the fallback needs is set up below, so the missing registry is the only thing
  // that holds it back.
  Gates::observers(*agent, nullptr);
  auto qa = std::make_shared<FakeQA>();
  agent->Node().SetQADispatcher(qa);
  auto engine = std::make_shared<FakeSwarm>();
  engine->roles["primary"] = "task_owner";
  SwarmNodeTestAccess::setEngine(agent->Node(), engine);
  EditedFiles({"src/main.cc"});

  turnStep step = Run(Answer({"Done."}));
  EXPECT_EQ(step.kind, turnStep::Kind::EndRun);
  EXPECT_TRUE(qa->foreground.empty());
  EXPECT_TRUE(qa->background.empty());
  // The prefix covers both "qa_trigger" and "qa_skip" lines, so this shows that the QA path was
  // not even considered.
  EXPECT_FALSE(log->Has("[swarm.qa] qa_"));
  EXPECT_EQ(st.qaDispatchCount, 0);
}

TEST_F(FinalAnswerGates, ObserverKillEndsTheRunWithItsReason) {
  struct Case {
    std::string name;
    bool drained;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pending work", true, "observer killed agent (drained): looping on the same file"},
      {"conversation end", false, "observer killed agent: looping on the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto obs = Observe();
    observers::Action kill;
    kill.Kill = true;
    kill.KillReason = "looping on the same file";
    (c.drained ? obs->pending : obs->verdict) = kill;

    turnStep step = Run(Answer({"Done."}));
    EXPECT_EQ(step.kind, turnStep::Kind::EndRun);
    EXPECT_EQ(step.text, "");
    ASSERT_TRUE(step.err.has_value());
    EXPECT_EQ(step.err->Message(), c.error);
    EXPECT_EQ(W().size(), 1u);  // the response is not taken in
    EXPECT_TRUE(events->Of("complete").empty());
    ASSERT_EQ(obs->drainLimits.size(), 1u);
    // The limit is checked as a range because the observer may be handed slightly less than the
    // full five seconds.
    EXPECT_GT(obs->drainLimits[0], 4s);
    EXPECT_LE(obs->drainLimits[0], 5s);
  }
}

TEST_F(FinalAnswerGates, ObserverInjectedPromptIsAddedHidden) {
  for (bool drained : {true, false}) {
    SCOPED_TRACE(drained ? "pending work" : "conversation end");
    SetUp();
    auto obs = Observe();
    observers::Action inject;
    inject.InjectPrompt = "Run the tests before finishing.";
    (drained ? obs->pending : obs->verdict) = inject;

    turnStep step = Run(Answer({"Done."}));
    EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
    // The starting message, the response and the injected prompt, in that order. The model has to
    // see its own answer before the objection to it.
    ASSERT_EQ(W().size(), 3u);
    EXPECT_EQ(W()[1].Role(), "assistant");
    ExpectHidden(W()[2], "Run the tests before finishing.");
    EXPECT_TRUE(events->Of("turn_complete").empty());
    // A drained action settles the turn before the conversation-end question.
    EXPECT_EQ(obs->seen.size(), drained ? 0u : 1u);
  }
}

TEST_F(FinalAnswerGates, ConversationEndObserverSeesTheTurn) {
  auto obs = Observe();
  auto subs = std::make_shared<GatesFakeSubagents>();
  subs->workers = true;
  subs->summary = "2 workers done";
  SubagentControlTestAccess::setView(agent->Subagents(), subs);
  st.turnIndex = 4;
  st.toolCallsSoFar = 7;
  // Taken before the run because the observer is asked before the response enters the window. The
  // answer reaches it separately, as ModelOutputText.
  const std::string expectedContext = formatContextWindowSnapshot(W(), nullptr);

  Run(Answer({"The fix is in."}));
  ASSERT_EQ(obs->seen.size(), 1u);
  const auto& [trigger, snap] = obs->seen[0];
  EXPECT_EQ(trigger, observers::Trigger::kConversationEnd);
  EXPECT_EQ(snap.ContextText, expectedContext);
  EXPECT_EQ(snap.ContextText, "[1] user: do the work");
  EXPECT_EQ(snap.Turn, 4);
  // The run state's toolCallsSoFar is what the snapshot reports under this name.
  EXPECT_EQ(snap.ToolCallsSinceUser, 7);
  EXPECT_EQ(snap.ModelOutputText, "The fix is in.");
  EXPECT_EQ(snap.LastToolName, "");
  EXPECT_TRUE(snap.HasSpawnedWorkers);
  EXPECT_EQ(snap.WorkerSummary, "2 workers done");
}

TEST_F(FinalAnswerGates, ObserverQARequestWithBlockingFindingsSendsThemToTheModel) {
  struct Case {
    std::string name;
    bool drained;
    bool blocking;
    std::string debugLine;
  };
  const std::vector<Case> cases = {
      {"drained, blocking", true, true, "[swarm.qa] qa_trigger agent=primary source=drained_pending_observer"},
      {"conversation end, blocking", false, true,
       "[swarm.qa] qa_trigger agent=primary source=conversation_end_observer"},
      {"conversation end, clean", false, false,
       "[swarm.qa] qa_trigger agent=primary source=conversation_end_observer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto obs = Observe();
    auto qa = std::make_shared<FakeQA>();
    if (c.blocking) qa->answer = Blocking("The parser drops the last line.");
    agent->Node().SetQADispatcher(qa);
    observers::Action ready;
    ready.ReadyForQA = true;
    ready.QASummary = "Check the parser change.";
    (c.drained ? obs->pending : obs->verdict) = ready;

    turnStep step = Run(Answer({"Done."}));
    EXPECT_EQ(qa->foreground, std::vector<std::string>{"Check the parser change."});
    EXPECT_EQ(st.qaDispatchCount, 1);
    EXPECT_TRUE(log->Has(c.debugLine));
    auto system = events->Of("system_message");
    // DispatchQA publishes the result as a system message in each case. Only a blocking result
    // also enters the window, with the very same text.
    ASSERT_EQ(system.size(), 1u);
    if (c.blocking) {
      EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
      ASSERT_EQ(W().size(), 3u);
      ExpectPlainUser(W()[2], system[0].SystemMessage);
      EXPECT_NE(system[0].SystemMessage.find("The parser drops the last line."), std::string::npos);
    } else {
      // With nothing blocking, the gate falls through. The count is already 1, so the fallback
      // check does not run, and the inference mode is not "swarm", so the orchestrator's gate is
      // passed over and the run completes.
      EXPECT_EQ(step.kind, turnStep::Kind::EndRun);
      EXPECT_EQ(step.text, "Done.");
    }
  }
}

TEST_F(FinalAnswerGates, TaskOwnerWithChangedFilesGetsTheDeterministicQACheck) {
  // The observer gives no verdict here; it is needed only because the fallback sits inside the
  // block that requires a registry.
  Observe();
  auto qa = std::make_shared<FakeQA>();
  qa->answer = Blocking("Missing null check.");
  agent->Node().SetQADispatcher(qa);
  auto engine = std::make_shared<FakeSwarm>();
  engine->roles["primary"] = "task_owner";
  SwarmNodeTestAccess::setEngine(agent->Node(), engine);
  // The cached file does not count as substantive work, so src/a.cc alone makes the fallback fire.
  EditedFiles({"src/a.cc", "build/__pycache__/x.pyc"});

  turnStep step = Run(Answer({"Done."}));
  EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
  ASSERT_EQ(qa->foreground.size(), 1u);
  EXPECT_EQ(qa->foreground[0], agent->Node().AutoQASummary());
  EXPECT_TRUE(log->Has(
      "[swarm.qa] qa_trigger agent=primary source=deterministic_fallback has_substantive_work=true"));
  EXPECT_NE(messageContentFromItem(W().back()).find("Missing null check."), std::string::npos);
  // The finding arrives as a plain user message without metadata, whereas the orchestrator's final
  // check adds its finding hidden.
  EXPECT_FALSE(itemMetadata(W().back()).has_value());
}

TEST_F(FinalAnswerGates, FallbackThatDoesNotFireSaysWhy) {
  Observe();
  // Changed files are present but no dispatcher is, so one condition fails. The logged values tell
  // a reader which one.
  EditedFiles({"src/a.cc"});
  turnStep step = Run(Answer({"Done."}));
  EXPECT_EQ(step.kind, turnStep::Kind::EndRun);
  EXPECT_TRUE(log->Has("[swarm.qa] qa_skip_fallback agent=primary has_dispatcher=false has_substantive_work=true "
                       "prior_dispatches=0"));
}

// ---- the swarm orchestrator ----

class OrchestratorGate : public FinalAnswerGates {
 protected:
  // The fake engine knows no roles, so the top-level agent falls back to "orchestrator". Observers
  // are removed to keep their QA triggers from raising the dispatch count before the final gate is
  // reached.
  void SetUp() override {
    FinalAnswerGates::SetUp();
    Gates::observers(*agent, nullptr);
    Gates::inferenceMode(*agent, "swarm");
    engine = std::make_shared<FakeSwarm>();
    SwarmNodeTestAccess::setEngine(agent->Node(), engine);
    qa = std::make_shared<FakeQA>();
    agent->Node().SetQADispatcher(qa);
    EditedFiles({"src/a.cc"});
  }
  std::shared_ptr<FakeSwarm> engine;
  std::shared_ptr<FakeQA> qa;
};

TEST_F(OrchestratorGate, PendingRemediationHoldsTheRun) {
  // Pending remediation is tested before the final check, so the dispatcher must not be called at
  // all. The number also appears in the message.
  engine->pending = 2;
  turnStep step = Run(Answer({"Done."}));
  EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
  ExpectHidden(W().back(),
               "Do not finish yet. QA remediation work is still in progress (2 pending item(s)). Wait for remediation "
               "workers to complete before final QA and completion.");
  EXPECT_EQ(events->Types(), std::vector<std::string>{"context_window_updated"});
  EXPECT_TRUE(qa->foreground.empty());
}

TEST_F(OrchestratorGate, BlockingFinalCheckIsAddedHidden) {
  qa->answer = Blocking("Two tests fail.");
  turnStep step = Run(Answer({"Done."}));
  EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
  EXPECT_TRUE(log->Has("[swarm.qa] qa_trigger agent=primary source=final_orchestrator_gate has_substantive_work=true"));
  ASSERT_EQ(W().size(), 3u);
  // The final gate marks its message as hidden, in contrast to the plain message used after an
  // observer's QA request.
  EXPECT_EQ(itemMetadata(W().back()), kHidden);
  EXPECT_NE(messageContentFromItem(W().back()).find("Two tests fail."), std::string::npos);
}

TEST_F(OrchestratorGate, CleanFinalCheckRepeatsTheTurnOnceThenConverges) {
  turnStep step = Run(Answer({"Done."}));
  EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
  EXPECT_EQ(W().size(), 1u);  // not added: the next request repeats this input
  // The count went from 0 to 1, and that difference is what tells the gate a check really ran, so
  // it asks for one more turn.
  EXPECT_EQ(st.qaDispatchCount, 1);

  // With the count at 1 the gate takes the converged branch, logs it and lets the run complete, so
  // the dispatcher is not called a second time.
  step = Run(Answer({"Done, verified."}, "", "resp_2"));
  EXPECT_EQ(step.kind, turnStep::Kind::EndRun);
  EXPECT_EQ(step.text, "Done, verified.");
  EXPECT_EQ(qa->foreground.size(), 1u);
  EXPECT_TRUE(log->Has("[swarm.qa] orchestrator_converged agent=primary blocking_findings=false prior_dispatches=1"));
}

TEST_F(OrchestratorGate, SkippedFinalCheckCompletesOnTheSameTurn) {
  // An earlier run verified these very changes; this run's check is skipped
  // and must not send the identical request again and again.
  turnStep first = Run(Answer({"Done."}));
  ASSERT_EQ(first.kind, turnStep::Kind::NextTurn);
  ASSERT_EQ(Run(Answer({"Done."}, "", "resp_2")).kind, turnStep::Kind::EndRun);

  // A fresh run state sets the count back to 0, so the gate tries a check again. The agent's swarm
  // node still remembers the verified files and skips it. The count is unchanged, and the run
  // therefore completes at once.
  st = runState{};
  events->Clear();
  const size_t before = W().size();
  turnStep step = Run(Answer({"Still done."}, "", "resp_3"));
  EXPECT_EQ(step.kind, turnStep::Kind::EndRun);
  EXPECT_EQ(step.text, "Still done.");
  EXPECT_EQ(st.qaDispatchCount, 0);
  EXPECT_EQ(qa->foreground.size(), 1u);
  EXPECT_TRUE(log->Has("[swarm.qa] qa_skip agent=primary reason=fingerprint_already_verified fp=src/a.cc"));
  // One more item: the response alone, with no message to the model after it.
  EXPECT_EQ(W().size(), before + 1);
  EXPECT_EQ(events->Of("complete").size(), 1u);
}

TEST_F(OrchestratorGate, NoDispatcherMeansNoCheck) {
  // Without a dispatcher the check is not attempted, and the count of 0 keeps the converged branch
  // out too, so control reaches the ordinary completion.
  agent->Node().SetQADispatcher(nullptr);
  turnStep step = Run(Answer({"Done."}));
  EXPECT_EQ(step.kind, turnStep::Kind::EndRun);
  EXPECT_FALSE(log->Has("[swarm.qa] qa_trigger"));
}

// ---- QA dispatch ----

class QADispatch : public FinalAnswerGates {
 protected:
  void SetUp() override {
    FinalAnswerGates::SetUp();
    qa = std::make_shared<FakeQA>();
    agent->Node().SetQADispatcher(qa);
    // Reported out of order and with one file that does not count, so the fingerprint
    // "src/a.cc|src/b.cc" shows both the sorting and the filtering.
    EditedFiles({"src/b.cc", "src/a.cc", "node_modules/x/index.js"});
  }
  // The count is passed by reference and raised by the dispatch. Callers keep one variable across
  // calls to follow how much of the cap is used.
  std::pair<std::string, bool> Dispatch(int64_t& count, int64_t cap = 3) {
    return agent->Node().DispatchQA(ctx, "review it", count, cap);
  }
  std::shared_ptr<FakeQA> qa;
};

TEST_F(QADispatch, SkipsLeaveTheCountAlone) {
  struct Case {
    std::string name;
    std::function<void(QADispatch&)> setup;
    int64_t count;
    std::string line;
  };
  // The cap is reached at equality: a count of 3 with a cap of 3 is refused. The first case
  // removes the dispatcher, and SetUp puts a new one in place for the second.
  const std::vector<Case> cases = {
      {"no dispatcher", [](QADispatch& t) { t.agent->Node().SetQADispatcher(nullptr); }, 0,
       "[swarm.qa] qa_skip agent=primary reason=no_dispatcher"},
      {"cap reached", [](QADispatch&) {}, 3,
       "[swarm.qa] qa_skip agent=primary reason=dispatch_cap_reached count=3 max=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup(*this);
    int64_t count = c.count;
    // An empty text with false is the mark of a skipped check, which callers can tell from a
    // completed one because that returns its text.
    EXPECT_EQ(Dispatch(count), (std::pair<std::string, bool>{"", false}));
    EXPECT_EQ(count, c.count);
    EXPECT_TRUE(log->Has(c.line));
    EXPECT_TRUE(qa->foreground.empty());
  }
}

TEST_F(QADispatch, VerifiedWorkIsCheckedAgainOnlyAfterBlockingFindings) {
  int64_t count = 0;
  qa->answer = Blocking("Broken.");
  auto first = Dispatch(count);
  EXPECT_TRUE(first.second);
  EXPECT_EQ(count, 1);

  // The last check found problems: the same work is checked again.
  qa->answer = QAResult{"qa_3", "Fine now.", true, false, "", false};
  auto second = Dispatch(count);
  EXPECT_FALSE(second.second);
  // A check that passes still returns its text; only the flag says there is nothing to act on.
  EXPECT_FALSE(second.first.empty());
  EXPECT_EQ(count, 2);

  // Verified clean: skipped.
  EXPECT_EQ(Dispatch(count), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(log->Has("[swarm.qa] qa_skip agent=primary reason=fingerprint_already_verified fp=src/a.cc|src/b.cc"));
  // The number logged already includes the dispatch being made, so the second of at most three
  // reads 2/3.
  EXPECT_TRUE(log->Has("[swarm.qa] qa_dispatching agent=primary dispatch=2/3 tier=0 fp=src/a.cc|src/b.cc"));
}

TEST_F(QADispatch, FailedOrTimedOutCheckDoesNotVerifyTheWork) {
  int64_t count = 0;
  qa->answer = QAResult{"qa_4", "", false, true, "", false};
  Dispatch(count);
  // The dispatcher itself fails here, unlike the result above, which reports a check that timed
  // out. Neither may mark the files as verified.
  qa->answer = std::unexpected(base::Error("gateway down"));
  EXPECT_EQ(Dispatch(count), (std::pair<std::string, bool>{"", false}));
  // A failed dispatch uses up one of the allowed attempts as well, so repeated failures run into
  // the cap.
  EXPECT_EQ(count, 2);
  auto system = events->Of("system_message");
  ASSERT_EQ(system.size(), 2u);
  EXPECT_EQ(system[1].SystemMessage, "[QA dispatch failed: gateway down]");
  // Neither verified anything: a third check runs.
  qa->answer = QAResult{"qa_5", "ok", true, false, "", false};
  Dispatch(count);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(qa->foreground.size(), 3u);
}

TEST_F(QADispatch, TaskOwnerInASwarmChecksInTheBackground) {
  // The background route needs both the swarm mode and the task owner's role; with the default
  // mode the same call would run in the foreground.
  Gates::inferenceMode(*agent, "swarm");
  auto engine = std::make_shared<FakeSwarm>();
  engine->roles["primary"] = "task_owner";
  SwarmNodeTestAccess::setEngine(agent->Node(), engine);
  const std::string fp = agent->Node().QAFingerprint();
  ASSERT_EQ(fp, "src/a.cc|src/b.cc");

  int64_t count = 0;
  // The flag is false because there is no verdict yet, so the caller treats the text as nothing to
  // act on and the run need not wait.
  EXPECT_EQ(Dispatch(count), (std::pair<std::string, bool>{"[QA started in background: qa_bg]", false}));
  EXPECT_EQ(qa->background, std::vector<std::string>{"review it"});
  EXPECT_TRUE(SwarmNodeTestAccess::inFlight(agent->Node(), fp));
  // While it runs, the same work is not sent again.
  EXPECT_EQ(Dispatch(count).first, "");
  EXPECT_TRUE(log->Has("[swarm.qa] qa_skip agent=primary reason=fingerprint_in_flight fp=src/a.cc|src/b.cc"));

  ASSERT_TRUE(qa->onComplete);
  // The fake ends the check only now. An error must clear the in-flight mark too, or the same
  // files could not be sent again.
  qa->onComplete(base::Result<QAResult>(std::unexpected(base::Error("sub-agent crashed"))));
  EXPECT_FALSE(SwarmNodeTestAccess::inFlight(agent->Node(), fp));
  auto system = events->Of("system_message");
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0].SystemMessage, "[Background QA failed: sub-agent crashed]");
  // The second call was skipped and left the count alone, so only the first is included.
  EXPECT_EQ(count, 1);
}

TEST_F(QADispatch, FailedBackgroundStartIsPublished) {
  Gates::inferenceMode(*agent, "swarm");
  auto engine = std::make_shared<FakeSwarm>();
  engine->roles["primary"] = "task_owner";
  SwarmNodeTestAccess::setEngine(agent->Node(), engine);
  // The start itself fails, so there is no callback to wait for. The failure is published at once
  // and the caller gets the same empty answer as for a skip.
  qa->started = std::unexpected(base::Error("no manager"));
  int64_t count = 0;
  EXPECT_EQ(Dispatch(count), (std::pair<std::string, bool>{"", false}));
  auto system = events->Of("system_message");
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0].SystemMessage, "[QA dispatch failed: no manager]");
}

TEST_F(QADispatch, AutomaticSummaryListsTheSubstantiveFilesInOrder) {
  // The summary keeps the order in which the files were reported, b before a, while the
  // fingerprint sorts them. The node_modules file appears in neither.
  EXPECT_EQ(agent->Node().AutoQASummary(),
            "Automatic QA triggered at end of agent trajectory.\n\nFiles modified:\n- src/b.cc\n- src/a.cc\n\n"
            "Please verify all changes are correct and the implementation is complete.");
  // When no file counts, the whole "Files modified" section disappears and the fingerprint is
  // empty.
  EditedFiles({".coverage", "pkg/.mypy_cache/a.json"});
  EXPECT_EQ(agent->Node().AutoQASummary(),
            "Automatic QA triggered at end of agent trajectory.\n\n"
            "Please verify all changes are correct and the implementation is complete.");
  EXPECT_EQ(agent->Node().QAFingerprint(), "");
}

TEST(QAResultText, BlockingCompletedAndInconclusive) {
  tools::subagent::QAFindingsPayload high;
  high.Findings = {{"b", "bug", "T", "D", "high", "open", "general"}};
  // Total, counts by severity, and whether anything blocks. Severities with a count of 0 are left
  // out of the text, so five entries become "(1 high)".
  high.Summary = {1, {{"critical", 0}, {"high", 1}, {"medium", 0}, {"low", 0}, {"info", 0}}, true};
  tools::subagent::QAFindingsPayload low;
  low.Findings = {{"a", "observation", "A", "x", "low", "open", "ui"}, {"p", "pass", "P", "y", "info", "open", "ui"}};
  low.Summary = {2, {{"low", 1}, {"info", 1}}, false};
  struct Case {
    // Recorded findings take the place of the output text, which is why "ignored" does not show
    // up. For a timeout the partial output is shown and the error text "boom" is not.
    const char* name;
    QAResult result;
    std::string want;
  } cases[] = {
      {"blocking", {"q", "ignored", true, false, "", true, high},
       "[QA BLOCKING — critical/high/medium issues must be fixed before proceeding]\n\nTotal findings: 1 (1 high)\n\n"
       "- [HIGH/BUG] T: D\n\nYou MUST fix the critical/high/medium severity issues listed above before proceeding "
       "to the next phase."},
      {"clean findings", {"q", "out", true, false, "", false, low},
       "[QA completed]\n\nTotal findings: 2 (1 low, 1 info)\n\n- [LOW/OBSERVATION] A: x\n- [INFO/PASS] P: y"},
      {"nothing recorded", {"q", "", true, false, "", false, std::nullopt}, "[QA completed — no findings recorded]"},
      {"output only", {"q", "All fine.", true, false, "", false, std::nullopt}, "[QA completed]\n\nAll fine."},
      {"timed out", {"q", "half", false, true, "boom", false, std::nullopt},
       "[QA INCONCLUSIVE — timed out before completing verification]\n\nPartial output:\nhalf"},
      {"failed", {"q", "", false, false, "boom", false, std::nullopt}, "[QA INCONCLUSIVE — did not complete: boom]"},
      {"failed silently", {"q", "", false, false, "", false, std::nullopt}, "[QA INCONCLUSIVE — did not complete]"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatQAResultForAgent(c.result), c.want) << c.name;
}

TEST(QAResultText, NonSubstantivePaths) {
  // The cases separate three kinds of match: a cache directory anywhere in the path, tasks.json in
  // any directory, and "myserver" only as the whole path. Outer blanks are trimmed and letter case
  // matters, so "MyServer" counts as work.
  struct Case {
    const char* path;
    bool substantive;
  } cases[] = {
      {"src/__pycache__/x.pyc", false}, {"web/node_modules/a.js", false}, {"myserver", false},
      {"tasks.json", false},            {"cfg/tasks.json", false},         {" myserver ", false},
      {"app/myserver", true},           {"MyServer", true},                {"main.go", true},
  };
  for (const Case& c : cases) EXPECT_EQ(!isNonSubstantivePath(c.path), c.substantive) << c.path;
}

// A QA child that records through the real findings tool; the manager
// reads its digest when the run ends.
class RecordingQARunner : public tools::subagent::testing::FakeRunner, public tools::subagent::QAFindingsProvider {
 public:
  RecordingQARunner(std::vector<tools::subagent::testing::Attempt> script, std::vector<Json> findings)
      : FakeRunner(std::move(script)), findings_(std::move(findings)) {}
  tools::subagent::RunOutcome Run(const base::Context& ctx, const std::string& id, const std::string& prompt,
                                  const std::vector<std::string>& images) override {
    // The findings are recorded before the scripted run starts, so they are in place when the
    // manager asks for the digest at the end.
    for (const auto& f : findings_) (void)tool.Exec("record_finding", f);
    return FakeRunner::Run(ctx, id, prompt, images);
  }
  std::optional<tools::subagent::QAFindingsPayload> GetQAFindings() override {
    auto list = tool.GetList();
    // No findings means no payload rather than an empty one; the result text then falls back to
    // the run's output.
    if (list.Items.empty()) return std::nullopt;
    tools::subagent::QAFindingsPayload out;
    for (const auto& f : list.Items) {
      out.Findings.push_back({f.ID, f.Type, f.Title, f.Description, f.Severity, f.Status, f.Category});
      ++out.Summary.BySeverity[f.Severity];
      // Once a critical, high or medium finding has set the flag it stays set; low and info
      // findings do not clear it.
      out.Summary.HasBlocking |= f.Severity == "critical" || f.Severity == "high" || f.Severity == "medium";
    }
    out.Summary.Total = static_cast<int64_t>(list.Items.size());
    return out;
  }
  tools::qa::Tool tool;

 private:
  std::vector<Json> findings_;
};

// QA dispatch through the real dispatcher over a manager whose QA children
// are recording fakes.
class RealQADispatch : public QADispatch {
 protected:
  void SetUp() override {
    QADispatch::SetUp();
    // The factory reads script and findings each time a child is created, so a test can change
    // them between two dispatches and give the second child a different course.
    manager = tools::subagent::SubagentManager::NewManager(
        home.Workspace(), [this](const base::Context&, const std::string&, const std::string&, bool,
                                 const std::vector<tools::subagent::ImageContent>&)
                              -> base::Result<tools::subagent::RunnerPtr> {
          // Tests poll Runners() while a dispatch may be running elsewhere, so the factory adds to
          // the list under the lock.
          std::lock_guard lock(mu);
          auto r = std::make_shared<RecordingQARunner>(script, findings);
          runners.push_back(r);
          return r;
        });
    manager->SetWallClockTimeout(base::Duration::zero());
    agent->Node().SetQADispatcher(NewManagerQADispatcher(manager, agent->Events().Bus()));
    removeBus = agent->Events().Bus()->Subscribe("qa-kinds", [this](const base::Context&, const Event& ev) {
      std::lock_guard lock(mu);
      if (ev.Kind == kEventQAStarted || ev.Kind == kEventQACompleted) kinds.push_back(ev.Kind);
    });
  }
  // The subscription goes first because its handler uses this fixture. The runners are released
  // next so that a blocked script can end before the dispatcher is dropped and the manager kills
  // what remains.
  void TearDown() override {
    if (removeBus) removeBus();
    for (auto& r : Runners()) r->Release();
    agent->Node().SetQADispatcher(nullptr);
    manager->KillAllSubagents();
  }
  std::vector<std::shared_ptr<RecordingQARunner>> Runners() {
    // A copy is returned, so callers can wait on or release a runner without holding the lock the
    // factory needs.
    std::lock_guard lock(mu);
    return runners;
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lock(mu);
    return kinds;
  }
  std::mutex mu;
  // One attempt with default settings, which ends by itself with the output "done", as the check
  // without findings below shows.
  std::vector<tools::subagent::testing::Attempt> script = {{}};
  std::vector<Json> findings;
  std::vector<std::shared_ptr<RecordingQARunner>> runners;
  std::vector<std::string> kinds;
  std::shared_ptr<tools::subagent::SubagentManager> manager;
  std::function<void()> removeBus;
};

const char* kHighBugText =
    "[QA BLOCKING — critical/high/medium issues must be fixed before proceeding]\n\nTotal findings: 1 (1 high)\n\n- "
    "[HIGH/BUG] T: D\n\nYou MUST fix the critical/high/medium severity issues listed above before proceeding to the "
    "next phase.";

TEST_F(RealQADispatch, BlockingFindingsReachTheModelAndTheWorkIsCheckedAgain) {
  findings = {Json{{"id", "b"}, {"type", "bug"}, {"title", "T"}, {"description", "D"}, {"severity", "high"}}};
  auto obs = Observe();
  observers::Action ready;
  ready.ReadyForQA = true;
  ready.QASummary = "Check it.";
  // The verdict makes the conversation-end gate call DispatchQA, so the finding travels the whole
  // way: recording tool, manager, dispatcher, result text and window.
  obs->verdict = ready;
  turnStep step = Run(Answer({"Done."}));
  EXPECT_EQ(step.kind, turnStep::Kind::NextTurn);
  ExpectPlainUser(W().back(), kHighBugText);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{kEventQAStarted, kEventQACompleted}));

  // Blocking last time: the same work is checked again; clean this time,
  // so a third trigger skips it.
  int64_t count = 1;
  findings.clear();
  EXPECT_EQ(Dispatch(count), (std::pair<std::string, bool>{"[QA completed]\n\ndone", false}));
  EXPECT_EQ(Dispatch(count), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(count, 2);
  // Three triggers, two children: one with the blocking finding, one without, and none for the
  // skipped third.
  EXPECT_EQ(Runners().size(), 2u);
}

TEST_F(RealQADispatch, Tier1CheckThatNeverEndsIsInconclusiveAfterSixMinutes) {
  for (int64_t tier : {1, 0}) {
    SCOPED_TRACE(tier);
    // Each tier gets its own fake clock starting at zero, so the time that has passed can be
    // compared exactly with the limit.
    auto clock = std::make_shared<base::FakeClock>();
    ctx = base::Context::Background(clock);
    // The script blocks, so the check cannot end by itself, and it lets cancellation through, so
    // the time limit can stop it.
    script = {{.output = "", .block = true, .ignore_cancel = false}};
    agent->Node().SetQATier(tier);
    int64_t count = 0;
    std::pair<std::string, bool> got;
    // Dispatch waits for the check to end, so it runs on its own thread while the test moves the
    // clock.
    std::thread t([&] { got = Dispatch(count); });
    while (Runners().size() < 1 + (tier == 0 ? 1u : 0u)) std::this_thread::sleep_for(1ms);
    // Time moves only once the child is running; advancing earlier could use up minutes before the
    // check has begun.
    ASSERT_TRUE(Runners().back()->WaitRunning());
    // Tier 1 gives up after 6 minutes and tier 0 after 20. The loop advances one minute at a time
    // and reports tool use before each step, so the check is seen to be active right up to the
    // limit.
    const auto limit = tier == 1 ? 6min : 20min;
    for (auto at = 0min; at < limit; at += 1min) {
      Runners().back()->EmitTool("read_file", "a.cc");
      clock->Advance(1min);
    }
    t.join();
    EXPECT_EQ(got, (std::pair<std::string, bool>{"[QA INCONCLUSIVE — timed out before completing verification]", false}));
    EXPECT_EQ(clock->Now() - base::TimePoint{}, std::chrono::duration_cast<base::Duration>(limit));
  }
  // Neither verified the work.
  script = {{}};
  int64_t count = 0;
  // The fake clock is put aside for the last check. Non-empty text proves that it ran, since a
  // skipped check returns an empty one.
  ctx = base::Context::Background();
  EXPECT_FALSE(Dispatch(count).first.empty());
}

// A swarm engine with a remediation queue and a session context.
class QueueingSwarm : public FakeSwarm {
 public:
  std::optional<base::Context> SessionContext() const override { return session; }
  bool HasQAService() const override { return true; }
  // Records the source and the summary and returns how many findings were queued. A blocking
  // result counts as 1, the number shown in the "queued 1 blocking finding(s)" message.
  int64_t EnqueueFindings(const std::string& source, const std::string& summary, const QAResult& r) override {
    std::lock_guard lock(mu);
    sources.push_back(source + "|" + summary);
    return r.HasBlockingFindings ? 1 : 0;
  }
  std::optional<base::Context> session;
  mutable std::mutex mu;
  std::vector<std::string> sources;
};

TEST_F(RealQADispatch, BackgroundCheckOfATaskOwner) {
  Gates::inferenceMode(*agent, "swarm");
  auto engine = std::make_shared<QueueingSwarm>();
  engine->roles["primary"] = "task_owner";
  auto clock = std::make_shared<base::FakeClock>();
  // The background check takes its time from the session's context and not from the caller's, so
  // this clock is the one to advance.
  engine->session = base::Context::Background(clock);
  SwarmNodeTestAccess::setEngine(agent->Node(), engine);
  findings = {Json{{"id", "b"}, {"type", "bug"}, {"title", "T"}, {"description", "D"}, {"severity", "high"}}};
  // The child blocks until it is released, which proves that Dispatch returned its "started" text
  // without waiting for the result.
  script = {{.output = "", .block = true}};
  int64_t count = 0;
  auto [text, blocking] = Dispatch(count);
  EXPECT_FALSE(blocking);
  ASSERT_TRUE(text.starts_with("[QA started in background: "));
  while (Runners().empty()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(Runners()[0]->WaitRunning());
  Runners()[0]->Release();
  // Waits for both messages, advancing the fake clock by 500 ms for each millisecond slept. The
  // limit of 2000 rounds keeps a missing message from hanging the test.
  for (int i = 0; i < 2000 && events->Of("system_message").size() < 2; ++i) {
    clock->Advance(500ms);
    std::this_thread::sleep_for(1ms);
  }
  auto system = events->Of("system_message");
  ASSERT_EQ(system.size(), 2u);
  // Queueing the findings is announced first, and the full result text follows.
  EXPECT_EQ(system[0].SystemMessage, "[Background QA queued 1 blocking finding(s) for remediation]");
  EXPECT_EQ(system[1].SystemMessage, kHighBugText);
  EXPECT_EQ(engine->sources, std::vector<std::string>{"primary|review it"});
  // It passed: the same work is not sent again.
  EXPECT_EQ(Dispatch(count).first, "");
}

TEST_F(RealQADispatch, FailedBackgroundCheckLeavesTheWorkUnverified) {
  Gates::inferenceMode(*agent, "swarm");
  auto engine = std::make_shared<FakeSwarm>();
  engine->roles["primary"] = "task_owner";
  SwarmNodeTestAccess::setEngine(agent->Node(), engine);
  script = {{.output = "", .error = "crashed"}};
  int64_t count = 0;
  ASSERT_FALSE(Dispatch(count).first.empty());
  const std::string fp = agent->Node().QAFingerprint();
  // Waits for the mark to be cleared and for the message to be published, as the two happen
  // separately on the background path.
  vorlan::testing::Eventually(
      [&] { return !SwarmNodeTestAccess::inFlight(agent->Node(), fp) && !events->Of("system_message").empty(); });
  ASSERT_FALSE(SwarmNodeTestAccess::inFlight(agent->Node(), fp));
  EXPECT_TRUE(events->Of("system_message").at(0).SystemMessage.starts_with("[QA INCONCLUSIVE"));
  // The next trigger checks the same work again.
  script = {{}};
  EXPECT_TRUE(Dispatch(count).first.starts_with("[QA started in background: "));
  // A check that failed counts towards the cap although it verified nothing.
  EXPECT_EQ(count, 2);
}

TEST_F(FinalAnswerGates, SwarmRoleFallsBackWithoutAnEngine) {
  struct Case {
    std::string name;
    std::string nodeID;
    std::optional<std::map<std::string, std::string>> roles;  // none: no engine
    std::string role;
  };
  // Without a usable role from the engine, a node with a blank id counts as "orchestrator" and any
  // other node gets an empty role. An absent map means no engine, an empty map an engine that
  // knows nobody.
  const std::vector<Case> cases = {
      {"top level, no engine", "", std::nullopt, "orchestrator"},
      {"child, no engine", "sa_1", std::nullopt, ""},
      {"engine names the child's role", "sa_1", std::map<std::string, std::string>{{"sa_1", "task_owner"}}, "task_owner"},
      {"engine does not know the top level", "", std::map<std::string, std::string>{}, "orchestrator"},
      {"engine gives the top level no role", "", std::map<std::string, std::string>{{"primary", ""}}, "orchestrator"},
      {"engine gives a child no role", "sa_2", std::map<std::string, std::string>{{"sa_2", ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent->Node().SetID(c.nodeID);
    std::shared_ptr<FakeSwarm> engine;
    if (c.roles) {
      engine = std::make_shared<FakeSwarm>();
      engine->roles = *c.roles;
    }
    SwarmNodeTestAccess::setEngine(agent->Node(), engine);
    EXPECT_EQ(agent->Node().Role(), c.role);
  }
}

TEST_F(FinalAnswerGates, SwarmIdentityOfATopLevelAgentAndOfAChild) {
  auto qa = std::make_shared<FakeQA>();
  agent->Node().SetQADispatcher(qa);
  // The changed file is different before each dispatch. With the same file the second and third
  // checks would be skipped as already verified, and their names would not be recorded.
  EditedFiles({"src/a.go"});
  int64_t count = 0;
  EXPECT_EQ(agent->Node().ID(), "primary");
  EXPECT_EQ(agent->Node().Name(), "primary");
  EXPECT_EQ(agent->Node().Role(), "orchestrator");
  EXPECT_EQ(agent->Node().PendingQARemediation(), 0);
  EXPECT_FALSE(agent->Node().HasBlockingQARemediation());
  agent->Node().DispatchQA(ctx, "check it", count, 5);

  // Until a name is set, Name() returns the id, which is why the dispatcher sees "abc" here and
  // "api worker" after SetName.
  agent->Node().SetID("abc");
  EXPECT_EQ(agent->Node().ID(), "abc");
  EXPECT_EQ(agent->Node().Name(), "abc");
  EXPECT_EQ(agent->Node().Role(), "");
  EXPECT_EQ(agent->Node().PendingQARemediation(), 0);
  EXPECT_FALSE(agent->Node().HasBlockingQARemediation());
  EditedFiles({"src/b.go"});
  agent->Node().DispatchQA(ctx, "check it", count, 5);

  agent->Node().SetName("api worker");
  EXPECT_EQ(agent->Node().Name(), "api worker");
  EXPECT_EQ(agent->Node().ID(), "abc");
  EditedFiles({"src/c.go"});
  agent->Node().DispatchQA(ctx, "check it", count, 5);
  EXPECT_EQ(qa->agentNames, (std::vector<std::string>{"primary", "abc", "api worker"}));
}

// ---- the automatic model router ----

TEST_F(FinalAnswerGates, AutoRouterAsksOnNewToolCallBucketsAndNewInputOnly) {
  auto controller = std::make_shared<autoModelController>();
  std::vector<autoModelRouterInput> inputs;
  // Records each question and answers "keep", so the model stays the same and only the number of
  // questions changes.
  controller->router = [&](const base::Context&, const autoModelRouterInput& input) -> base::Result<autoModelDecision> {
    inputs.push_back(input);
    return autoModelDecision{"keep", "", ""};
  };
  GatesAccess::autoModel(*agent, controller);

  // Not the automatic selection: never asked.
  GatesAccess::selection(*agent, "vorlan:gpt-5");
  ASSERT_TRUE(GatesAccess::route(*agent, "turn-end", 0));
  EXPECT_TRUE(inputs.empty());

  // Blanks and capital letters do not matter when the automatic selection is recognised.
  GatesAccess::selection(*agent, " Vorlan:Auto ");
  struct Step {
    std::string trigger;
    int64_t calls;
    size_t asked;  // router calls so far
  };
  // Buckets are 20 calls wide: 5 and 19 fall in bucket 0 and ask nothing, 20 enters bucket 1, 39
  // stays there, 45 enters bucket 2. Dropping to 3 starts over, so 21 asks again. At the turn's
  // end a repeated input is not asked about twice, but 22 calls make it a new one.
  const std::vector<Step> steps = {
      {"tool-call-interval", 5, 0},  {"tool-call-interval", 19, 0}, {"tool-call-interval", 20, 1},
      {"tool-call-interval", 39, 1}, {"tool-call-interval", 45, 2},  {"tool-call-interval", 59, 2},
      {"tool-call-interval", 3, 2},  // a new run: the buckets start over
      {"tool-call-interval", 21, 3}, {"turn-end", 21, 4},            {"turn-end", 21, 4},  // same input
      {"turn-end", 22, 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(fmt::format("{} {}", s.trigger, s.calls));
    ASSERT_TRUE(GatesAccess::route(*agent, s.trigger, s.calls));
    EXPECT_EQ(inputs.size(), s.asked);
  }
  ASSERT_FALSE(inputs.empty());
  const autoModelRouterInput& last = inputs.back();
  EXPECT_EQ(last.Trigger, "turn-end");
  EXPECT_EQ(last.CurrentModel, agent->Choice().Model());
  EXPECT_EQ(last.CurrentReasoning, agent->Choice().EffectiveReasoningEffort());
  EXPECT_EQ(last.ToolCallsSinceUser, 22);
  EXPECT_EQ(last.ConsecutiveErrors, 0);
  EXPECT_EQ(last.ConversationWindow, "## User\n\ndo the work");
}

TEST_F(FinalAnswerGates, AutoRouterErrorIsAnsweredAndTheSameInputAskedAgain) {
  auto controller = std::make_shared<autoModelController>();
  int asked = 0;
  controller->router = [&](const base::Context&, const autoModelRouterInput&) -> base::Result<autoModelDecision> {
    ++asked;
    // Only the first question fails. The failed input must not be remembered as answered, or the
    // identical second call would be skipped and asked would stay at 1.
    if (asked == 1) return std::unexpected(base::Error("router down"));
    return autoModelDecision{"keep", "", ""};
  };
  GatesAccess::autoModel(*agent, controller);
  GatesAccess::selection(*agent, "vorlan:auto");
  auto first = GatesAccess::route(*agent, "turn-end", 1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "router down");
  EXPECT_TRUE(GatesAccess::route(*agent, "turn-end", 1));
  EXPECT_EQ(asked, 2);
}

TEST_F(FinalAnswerGates, CommentaryTurnConsultsTheRouterAndAppliesItsChoice) {
  auto controller = std::make_shared<autoModelController>();
  std::vector<std::string> triggers;
  controller->router = [&](const base::Context&, const autoModelRouterInput& input) -> base::Result<autoModelDecision> {
    triggers.push_back(input.Trigger);
    // A "switch" answer is applied during the commentary turn. It also replaces the automatic
    // selection with the named model, so later turns are no longer routed.
    return autoModelDecision{"switch", "gpt-5.4-mini", ""};
  };
  GatesAccess::autoModel(*agent, controller);
  GatesAccess::selection(*agent, "vorlan:auto");
  Run(Answer({"Let me think."}, "commentary"));
  EXPECT_EQ(triggers, std::vector<std::string>{"turn-end"});
  EXPECT_EQ(agent->Choice().Model(), "gpt-5.4-mini");
  EXPECT_EQ(GatesAccess::selectionID(*agent), "vorlan:gpt-5.4-mini");
}

// ---- the window snapshot ----

WindowItem Item(const Json& j) { return WindowItem::Verbatim(j.dump()); }

TEST(WindowSnapshot, RendersEachKindNumberedByItsPlaceInTheWindow) {
  // The numbers come from the place in the window and not from a count of what is shown. The
  // system message, the message with only blanks and the unreadable item are left out, so 1 and 8
  // are missing and the text ends at 10.
  const Window window = {
      Item({{"role", "system"}, {"content", "you are an agent"}}),
      Item({{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", "fix it"}}})}}),
      Item({{"type", "reasoning"}, {"summary", Json::array({{{"type", "summary_text"}, {"text", "look at main"}}})}}),
      Item({{"type", "function_call"}, {"call_id", "c1"}, {"name", "read_file"}, {"arguments", " {\"path\":\"a\"} "}}),
      Item({{"type", "function_call"}, {"name", " "}, {"arguments", "{}"}}),
      Item({{"type", "function_call_output"}, {"call_id", "c1"}, {"output", " contents\n"}}),
      Item({{"type", "function_call_output"}, {"output", Json::array()}}),
      Item({{"type", "message"}, {"content", Json::array({{{"type", "output_text"}, {"text", "  "}}})}}),
      Item({{"type", "compaction_summary"}, {"content", "earlier work"}}),
      Item({{"type", "message"}, {"content", Json::array({{{"output_text", "first"}}, {{"text", "second"}}})}}),
      WindowItem::Verbatim("not json"),
  };
  // Arguments and outputs are trimmed, a blank tool name becomes "(unknown tool)", and the call id
  // is shown only where there is one. An empty tool result still keeps its line.
  EXPECT_EQ(formatContextWindowSnapshot(window, nullptr),
            "[2] user: fix it\n\n"
            "[3] reasoning: look at main\n\n"
            "[4] tool_call read_file (call_id=c1): {\"path\":\"a\"}\n\n"
            "[5] tool_call (unknown tool): {}\n\n"
            "[6] tool_result (call_id=c1): contents\n\n"
            "[7] tool_result: \n\n"
            "[9] compaction_summary: earlier work\n\n"
            "[10] assistant: first\nsecond");
  EXPECT_EQ(formatContextWindowSnapshot({}, nullptr), "");
}

TEST(WindowSnapshot, KeepsTheNewestItemsWithinTheByteBudget) {
  Window window;
  // Each item takes 30,000 bytes plus a short label: the newest two come to about 60,000 and the
  // third passes 80,000, so items 5, 4 and 3 are kept and 2 and 1 are dropped.
  const std::string big(30000, 'x');
  for (int i = 0; i < 5; ++i) window.push_back(buildUserMessageItem(fmt::format("{}{}", i, big), {}, {}));
  const std::string text = formatContextWindowSnapshot(window, nullptr);
  // Three entries pass 80,000 bytes; the one that crossed the limit stays.
  EXPECT_TRUE(text.starts_with("[3] user: 2x"));
  EXPECT_NE(text.find("[5] user: 4x"), std::string::npos);
  EXPECT_EQ(text.find("[2] "), std::string::npos);
}

TEST(WindowSnapshot, LongItemsAreCutToTheTokenLimit) {
  auto tok = tokenizer::Tokenizer::New("gpt-5");
  std::string words;
  // Two thousand different words are far more than 500 tokens, so the first item has to be cut
  // while "short" stays whole.
  for (int i = 0; i < 2000; ++i) words += "word" + std::to_string(i) + " ";
  const Window window = {buildUserMessageItem(words, {}, {}), buildUserMessageItem("short", {}, {})};
  const std::string text = formatContextWindowSnapshot(window, tok.get());
  ASSERT_TRUE(text.starts_with("[1] user: word0 word1"));
  const std::string first = text.substr(0, text.find("\n\n"));
  EXPECT_TRUE(first.ends_with("... [truncated]"));
  // Leaves out the four characters of "[1] " and the truncation mark, so the limit is checked
  // against the role label and the text that was kept.
  EXPECT_LE(tok->CountTokens(first.substr(4, first.size() - 4 - std::string("... [truncated]").size())), 500u);
  EXPECT_TRUE(text.ends_with("[2] user: short"));

  // Multi-byte text is cut between code points.
  const std::string cut = truncateToTokens(std::string(3000, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9", 10, *tok);
  EXPECT_TRUE(cut.ends_with("... [truncated]"));
  // The mark "... [truncated]" is 15 bytes long and is added on top of the 10 tokens, so it is
  // removed before counting.
  EXPECT_LE(tok->CountTokens(cut.substr(0, cut.size() - 15)), 10u);
  EXPECT_EQ(truncateToTokens("short text", 10, *tok), "short text");
}

}  // namespace
}  // namespace vorlan::agent
