// Plan mode on a real agent: the scripted model drives the planning tool
// through whole runs, the user's answers come over the real bus (inside
// the request's own delivery or from another thread), and the tool lists,
// window and events are checked after each step.
#include "agent/testing/scripted_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdio.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "agent/agent_test_home.h"
#include "agent/model_choice_testing.h"
#include "agent/agent_testing.h"
#include "agent/plan_mode_testing.h"
#include "agent/session_controls_testing.h"
#include "agent/turn_loop_testing.h"
#include "context/context.h"
#include "mcp/mcp.h"
#include "planmode/planmode.h"
#include "testing/command.h"
#include "tools/planning/planning.h"
#include "tools/questionnaire/questionnaire.h"

namespace vorlan::agent {

namespace {

namespace st = vorlan::agent::testing;

// Plan mode's view of an agent, through the session-controls and turn-loop
// doors.
struct PA {
  static void prepare(Agent& a) { SC::readyWholeWindow(a); }
  static Window& window(Agent& a) { return SC::window(a); }
  static int64_t preserved(Agent& a) { return SC::preservedMessageCount(a); }
  static int64_t synced(Agent& a) { return SC::serverSyncedWindowSize(a); }
  static bool pending(Agent& a) { return TL::pendingImplementation(a); }
  static void setPending(Agent& a, std::string promptID) { TL::setPendingImplementation(a, std::move(promptID)); }
  static std::optional<base::Error> applyPending(Agent& a) { return TL::applyPendingImplementation(a); }
  static bool disabled(Agent& a, const std::string& name) { return a.Tools().List().isToolDisabled(name); }
  static std::set<std::string> transient(Agent& a) { return ToolSetsTestAccess::transient(a.Tools()); }
  static std::string& originalPrompt(Agent& a) { return SC::originalPrompt(a); }
  static std::string& promptID(Agent& a) { return SC::currentSystemPromptID(a); }
  static std::string& instructions(Agent& a) { return SC::currentInstructions(a); }
  static ToolPtr& code2(Agent& a) { return SC::code2Tool(a); }
  static ToolPtr todo(Agent& a) { return a.Todo().Tool(); }
};

// Must be an ID that prompts::Render accepts, in contrast to "no-such-prompt", which the failure
// test uses.
constexpr const char* kPlanPromptID = "vexil";
// Compared byte for byte and also hashed through sha256sum, so the newline at the end counts.
constexpr const char* kPlanText = "# Plan\n- add the flag\n";

// A plan file manager that only lists the files it was given.
class ListedPlanFiles final : public planmode::PlanFileManager {
 public:
  explicit ListedPlanFiles(std::vector<std::string> files) : files_(std::move(files)) {}
  std::string Model() const override { return "m"; }
  std::string Root() const override { return "/"; }
  std::vector<std::string> PlanFiles() const override { return files_; }

 private:
  std::vector<std::string> files_;
};

// Every stream event of an agent's bus, and an optional answerer called
// inside the delivery.
class PlanEvents {
 public:
  using Answer = std::function<void(const StreamEvent&)>;

  // The counter gives each subscription its own name, starting with "plan-events-1", so two
  // recorders in one process do not share one.
  explicit PlanEvents(const AgentPtr& agent) : agent_(agent) {
    static std::atomic<int> counter{0};
    remove_ = agent->Events().Bus()->Subscribe("plan-events-" + std::to_string(++counter),
                                               [this](const base::Context&, const Event& ev) {
                                                 if (ev.Kind != kEventStream) return;
                                                 Answer answer;
                                                 {
                                                   std::lock_guard lock(mu_);
                                                   events_.push_back(ev.StreamEvent());
                                                   // The answer is copied under the lock and called
                                                   // after it is released. Answers publish further
                                                   // events and start waiting threads, which may come
                                                   // back into this handler or read the list; with the
                                                   // non-recursive mutex still held, that would
                                                   // deadlock.
                                                   answer = answer_;
                                                 }
                                                 cv_.notify_all();
                                                 if (answer) answer(ev.StreamEvent());
                                               });
  }
  // Unsubscribes in the destructor's body, while the mutex, the list and the answer that the
  // handler uses still exist.
  ~PlanEvents() { remove_(); }

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  std::vector<StreamEvent> All() const {
    // Returns a copy, so Types and Count can walk it without the lock while further events arrive.
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : All()) out.push_back(e.Type);
    return out;
  }
  int Count(const std::string& type) const {
    int n = 0;
    for (const auto& e : All()) n += e.Type == type;
    return n;
  }
  // The first event of type, waited for up to 2 s.
  std::optional<StreamEvent> WaitFor(const std::string& type, int nth = 1) {
    // The whole list is scanned on each wake-up, so an event recorded before the call counts too.
    // nth counts from 1: with types a, b, a and a call for the second a, seen reaches 1 at the
    // first item and 2 at the third, which is returned. The result is empty after the timeout.
    std::unique_lock lock(mu_);
    std::optional<StreamEvent> found;
    cv_.wait_for(lock, std::chrono::seconds(2), [&] {
      int seen = 0;
      for (const auto& e : events_) {
        if (e.Type == type && ++seen == nth) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  AgentPtr agent_;
  RemoveFunc remove_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StreamEvent> events_;  // guarded by mu_
  Answer answer_;                    // guarded by mu_
};

// A real agent in a temporary home with a scripted model, an MCP tool and an event recorder. Tests
// script the replies, set an answerer, call Run and then look at the agent. The recorder is made
// last, so events sent while the agent is being built are not in its list.
struct PlanAgent {
  explicit PlanAgent(std::vector<Option> options, std::shared_ptr<planmode::PlanFileManager> manager = nullptr) {
    Seams seams = DefaultSeams();
    // Builds the real plan mode parts, but keeps the planning tool so that tests can call it
    // directly, and swaps in the test's file manager if one was given.
    seams.initPlanMode = [this, manager](const planmode::Args& args) {
      planmode::Parts parts = planmode::Build(args);
      planning = std::dynamic_pointer_cast<tools::planning::Tool>(parts.planningTool);
      if (manager) parts.planFileManager = manager;
      return parts;
    };
    options.push_back(WithSkipMCP(true));
    options.push_back(WithAppContext(app));
    agent = NewWithSeams(seams, home.Workspace(), home.Load(), std::move(options));
    PA::prepare(*agent);
    // Added by hand because the agent starts with MCP skipped; without it, the checks that plan
    // mode removes MCP tools would have nothing to remove.
    mcpTool = mcp::NewTool();
    agent->Tools().AddTools({mcpTool});
    model.InstallOn(*agent);
    events = std::make_unique<PlanEvents>(agent);
  }
  ~PlanAgent() {
    // Unsubscribing waits for a delivery in progress, so no answer can be
    // added while the answerers are joined.
    events.reset();
    // The threads are taken out under the lock and joined without it, so the lock is not held
    // while they finish. The agent is closed after that because the answerers still call into it.
    std::vector<std::thread> joined;
    {
      std::lock_guard lock(answerersMu);
      joined.swap(answerers);
    }
    for (auto& t : joined) t.join();
    agent->Close();
  }

  std::pair<std::string, std::optional<base::Error>> Run(const base::Context& ctx = base::Context::Background()) {
    // This prompt text returns as the first item of the implementation window, where the first
    // test checks it.
    return agent->RunStreaming(ctx, kPlanPromptID, "add a flag", {});
  }
  std::vector<ToolPtr> Tools() const { return AgentTestPeer(agent).Tools(); }
  bool Has(const ToolPtr& t) const {
    auto list = Tools();
    // Compares pointers, so another tool of the same type does not count as a match.
    return std::find(list.begin(), list.end(), t) != list.end();
  }
  // Answers the run's events; once enter_plan_mode has answered, the plan
  // is written with edit_plan.
  void Answer(PlanEvents::Answer fn) {
    events->SetAnswer([this, fn = std::move(fn)](const StreamEvent& ev) {
      // A tool result also arrives when entry was not granted, so InPlanMode is checked before the
      // plan is written. Calling edit_plan on the tool directly keeps it out of the conversation:
      // the script needs no reply for it, and the window sizes checked below do not include it.
      if (ev.Type == kStreamEventToolResult && ev.ToolName == "enter_plan_mode" && planning->InPlanMode()) {
        auto wrote = planning->Exec("edit_plan", tools::Json{{"file", planning->CurrentPlanFile()},
                                                             {"status", "added"},
                                                             {"new_content", kPlanText}});
        EXPECT_TRUE(wrote && (*wrote)["success"] == true) << (wrote ? wrote->dump() : wrote.error().Message());
      }
      // The test's own answer is optional; the auto-accept test passes nullptr and still gets the
      // plan written.
      if (fn) fn(ev);
    });
  }
  // An answer from another thread, joined at the end.
  void AnswerLater(std::function<void()> fn) {
    // Called from inside event deliveries while the test thread waits in the run, so the list
    // needs its lock. The destructor joins the thread, and the objects it captures must live until
    // then.
    std::lock_guard lock(answerersMu);
    answerers.emplace_back(std::move(fn));
  }

  FakeHome home;
  context::AppContextPtr app = context::NewContext();
  std::shared_ptr<tools::planning::Tool> planning;
  std::shared_ptr<mcp::Tool> mcpTool;
  AgentPtr agent;
  st::ScriptedModel model;
  std::unique_ptr<PlanEvents> events;
  std::mutex answerersMu;
  std::vector<std::thread> answerers;  // guarded by answerersMu
};

// One tool can define several names: the planning tool alone gives enter_plan_mode, edit_plan and
// exit_plan_mode. The result can therefore be longer than the tool list.
std::vector<std::string> planToolNames(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    for (const auto& d : t->Definitions()) out.push_back(d.name);
  }
  return out;
}

// Three replies mean three model requests: enter, exit, then the text that ends the run. Tests
// read calls[2] as the first request after plan mode was left.
void scriptEnterAndExit(st::ScriptedModel& model) {
  model.Then(st::ScriptedReply("resp_1").FunctionCall("call_enter", "enter_plan_mode", "{}"))
      .Then(st::ScriptedReply("resp_2").FunctionCall("call_exit", "exit_plan_mode", "{}"))
      .Then(st::ScriptedReply("resp_3").Text("Implementing."));
}

TEST(PlanModeRun, EntryInsideTheListenerAndExitWithAFreshWindowFromAnotherThread) {
  PlanAgent p({WithInteractiveMode(true)});
  // plan mode disables this name as well, so it shows that leaving plan mode does not lift what
  // the user's config disabled.
  p.agent->Tools().SetUserDisabledToolsFromConfig({"delete_file"});
  scriptEnterAndExit(p.model);

  std::vector<ToolPtr> planTools;
  std::vector<std::string> planNames;
  std::map<std::string, bool> disabledInPlan;
  p.Answer([&](const StreamEvent& ev) {
    // Confirms from within the delivery of the request itself, so an answer that comes this early
    // must not be lost.
    if (ev.Type == kStreamEventPlanModeEnterRequested) p.agent->Plan().SendPlanModeConfirmation(true);
    if (ev.Type == kStreamEventPlanModeEntered) {
      // Captured during the event, because the default list and names are back by the time the run
      // returns.
      planTools = p.Tools();
      planNames = planToolNames(planTools);
      for (const char* name : {"find_replace_in_file", "move_file", "delete_file", "read_file"}) {
        disabledInPlan[name] = PA::disabled(*p.agent, name);
      }
    }
    if (ev.Type == kStreamEventPlanModeExitRequested) {
      // Waits until the agent reports that it is awaiting the answer, then accepts from a
      // different thread. The last argument, true, asks for the fresh window.
      p.AnswerLater([&p] {
        while (!p.agent->Plan().IsAwaitingPlanAccept()) std::this_thread::yield();
        p.agent->Plan().SendPlanAcceptance(true, "", true);
      });
    }
  });

  auto [text, err] = p.Run();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "Implementing.");

  // The plan-mode list: no code edits, todo or MCP; the question tool, then
  // the planning tool last.
  ASSERT_FALSE(planTools.empty());
  for (const ToolPtr& gone : {PA::code2(*p.agent), PA::todo(*p.agent), ToolPtr(p.mcpTool)}) {
    // A null tool would not be found in the list either, and the check below would then pass
    // without proving anything.
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(std::find(planTools.begin(), planTools.end(), gone), planTools.end());
  }
  // The names as offered in plan mode.
  const std::vector<std::string>& names = planNames;
  // Guards the iterator arithmetic below, which steps back four names from the end.
  ASSERT_GE(names.size(), 4u);
  // Four names from two tools: the first belongs to the question tool, the other three to the
  // planning tool.
  EXPECT_THAT(std::vector<std::string>(names.end() - 4, names.end()),
              ::testing::ElementsAre("ask_user_question", "enter_plan_mode", "edit_plan", "exit_plan_mode"));
  // read_file is the control: reading stays possible while the editing names are disabled.
  EXPECT_EQ(disabledInPlan, (std::map<std::string, bool>{
                                {"find_replace_in_file", true}, {"move_file", true}, {"delete_file", true}, {"read_file", false}}));

  // After the exit: the default list, the user's name still disabled.
  EXPECT_FALSE(p.agent->Plan().Active());
  EXPECT_TRUE(p.Has(p.mcpTool));
  EXPECT_TRUE(p.Has(PA::code2(*p.agent)));
  // delete_file stays disabled through the user's config, while move_file was disabled by plan
  // mode alone and is free again.
  EXPECT_TRUE(PA::disabled(*p.agent, "delete_file"));
  EXPECT_FALSE(PA::disabled(*p.agent, "move_file"));
  EXPECT_TRUE(PA::transient(*p.agent).empty());

  // The request after the batch carries exactly the implementation window.
  auto calls = p.model.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[2].body.contains("previous_response_id"));
  const auto input = calls[2].Input();
  // The planning calls and their outputs are gone; the original prompt, the plan and the approval
  // remain.
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[0]["role"], "user");
  EXPECT_EQ(input[0]["content"], "add a flag");
  EXPECT_EQ(input[1]["role"], "assistant");
  EXPECT_EQ(input[1]["content"], std::string("I've created the following implementation plan:\n\n") + kPlanText);
  EXPECT_EQ(input[2]["content"],
            "The plan has been approved. Please start the implementation. You should now create a todo list using "
            "create_todo_list based on your plan to track progress through the implementation steps.");
  EXPECT_EQ(PA::preserved(*p.agent), 3);
  EXPECT_EQ(PA::synced(*p.agent), 0);
  EXPECT_FALSE(PA::pending(*p.agent));
  EXPECT_EQ(p.agent->Plan().Content(), kPlanText);

  // The old window is saved as a snapshot before it is replaced.
  const auto types = p.events->Types();
  // Each search starts at the previous hit, so this checks the order too: exit, snapshot, then the
  // next request. If the exit event is missing, the second search starts at the end, finds
  // nothing, and the assertion fails.
  const auto exited = std::find(types.begin(), types.end(), "plan_mode_exited");
  const auto snapshot = std::find(exited, types.end(), "compaction_snapshot");
  ASSERT_NE(snapshot, types.end());
  const auto thirdCall =
      std::find(snapshot, types.end(), "api_request_started");
  EXPECT_NE(thirdCall, types.end());
  auto snap = p.events->WaitFor("compaction_snapshot");
  ASSERT_TRUE(snap && snap->CompactionSnapshot);
  // The planning conversation before its replacement: the prompt, then a call and its output for
  // entering and for leaving, 1 + 2 + 2 = 5.
  EXPECT_EQ(snap->CompactionSnapshot->Window.size(), 5u);
  EXPECT_EQ(p.events->Count("plan_mode_enter_requested"), 1);
  EXPECT_EQ(p.events->Count("plan_mode_exit_requested"), 1);
}

TEST(PlanModeRun, AcceptedWithoutAFreshWindowKeepsTheConversation) {
  PlanAgent p({WithInteractiveMode(true)});
  scriptEnterAndExit(p.model);
  p.Answer([&](const StreamEvent& ev) {
    if (ev.Type == kStreamEventPlanModeEnterRequested) p.agent->Plan().SendPlanModeConfirmation(true);
    if (ev.Type == kStreamEventPlanModeExitRequested) {
      // The last argument, false, keeps the conversation, so no pending window is noted and no
      // snapshot goes out.
      p.AnswerLater([&p] { p.agent->Plan().SendPlanAcceptance(true, "go ahead", false); });
    }
  });
  auto [text, err] = p.Run();
  ASSERT_FALSE(err) << err->Message();
  auto calls = p.model.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The same 1 + 2 + 2 items as in the snapshot of the test above, but here they are sent to the
  // model. Index 4 is therefore the output of the exit call.
  EXPECT_EQ(calls[2].Input().size(), 5u);
  EXPECT_EQ(PA::preserved(*p.agent), 2);
  EXPECT_FALSE(PA::pending(*p.agent));
  EXPECT_EQ(p.events->Count("compaction_snapshot"), 0);
  EXPECT_EQ(calls[2].Input()[4]["call_id"], "call_exit");
}

TEST(PlanModeRun, AutoAcceptAsksNothingUnlessComparisonPlansArePending) {
  {
    // Automatic acceptance is enough to offer the planning tool; the agent is not interactive
    // here.
    PlanAgent p({WithAutoAcceptPlans(true)});
    scriptEnterAndExit(p.model);
    p.Answer(nullptr);
    auto [text, err] = p.Run();
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(p.events->Count("plan_mode_enter_requested"), 0);
    EXPECT_EQ(p.events->Count("plan_mode_exit_requested"), 0);
    EXPECT_EQ(p.events->Count("plan_mode_entered"), 1);
    // An automatic acceptance takes the fresh window too, so the third request has its three items
    // and the preserved count is 3.
    EXPECT_EQ(p.model.Calls()[2].Input().size(), 3u);
    EXPECT_EQ(PA::preserved(*p.agent), 3);
  }
  {
    PlanAgent p({WithAutoAcceptPlans(true)});
    // With other plans still to be compared, the exit is put to the user although plans are
    // accepted automatically.
    p.agent->Plan().SetMultiPlanPending(true);
    scriptEnterAndExit(p.model);
    p.Answer([&](const StreamEvent& ev) {
      if (ev.Type == kStreamEventPlanModeExitRequested) {
        // The rejection carries a message and leaves plan mode on; the run still ends normally
        // with the third scripted reply.
        p.AnswerLater([&p] { p.agent->Plan().SendPlanAcceptance(false, "fold in the other plans", false); });
      }
    });
    auto [text, err] = p.Run();
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(p.events->Count("plan_mode_exit_requested"), 1);
    EXPECT_TRUE(p.agent->Plan().Active()) << "a rejection keeps plan mode";
    EXPECT_FALSE(p.agent->Plan().IsAwaitingPlanAccept());
  }
}

TEST(PlanModeArtifact, OncePerPathAndTextAndAgainAfterANewEntry) {
  PlanAgent p({WithInteractiveMode(true)});
  std::vector<context::ExportedArtifact> published;
  // The list holds what was really published, so an unchanged size below means the call was
  // suppressed as a repeat.
  p.app->AddExportedArtifactHandler([&](const context::ExportedArtifact& a) { published.push_back(a); });

  // No plan file yet: the synthetic path in the plan folder.
  PlanModeTestAccess::artifact(p.agent->Plan(), kPlanText);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_THAT(published[0].Path, ::testing::EndsWith("/implementation-plan.md"));

  const std::string file = p.home.Dir() + "/plan.md";
  p.agent->Plan().SetCurrentPlanFile(file);
  // Entering starts a new round of publishing. The two equal calls that follow add one artifact
  // between them, taking the count from 1 to 2.
  p.agent->Plan().Enter();
  PlanModeTestAccess::artifact(p.agent->Plan(), kPlanText);
  PlanModeTestAccess::artifact(p.agent->Plan(), kPlanText);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].Path, file);
  EXPECT_EQ(published[1].Content, kPlanText);
  // any_cast throws if the value is not stored as a std::string, so the type of the metadata is
  // checked as well.
  EXPECT_EQ(std::any_cast<std::string>(published[1].Metadata.at("category")), "plan");

  // The key: the path and the plan's SHA-256 as sha256sum prints it.
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sha256sum reads it. Binary mode keeps the newlines as they are.
    std::ofstream(file, std::ios::binary) << kPlanText;
    const auto sum = vorlan::testing::RunArgv({"sha256sum", file});
    // A SHA-256 sum prints as 64 hex digits, 256 bits at 4 bits a digit; the file name that
    // follows them is cut off below.
    ASSERT_GE(sum.out.size(), 64u) << sum.Describe();
    EXPECT_EQ(PlanModeTestAccess::artifactKey(p.agent->Plan()), file + ":" + sum.out.substr(0, 64));
  }

  // Text of nothing but whitespace is not published. The new version after it is, so the count
  // goes from 2 to 3.
  PlanModeTestAccess::artifact(p.agent->Plan(), "   \n");
  PlanModeTestAccess::artifact(p.agent->Plan(), "# Plan v2\n");
  EXPECT_EQ(published.size(), 3u);
  p.agent->Plan().ActivateTools();
  PlanModeTestAccess::artifact(p.agent->Plan(), "# Plan v2\n");
  EXPECT_EQ(published.size(), 3u) << "an activation keeps the key";
  p.agent->Plan().Enter();
  PlanModeTestAccess::artifact(p.agent->Plan(), "# Plan v2\n");
  EXPECT_EQ(published.size(), 4u) << "a new entry publishes again";
}

TEST(PlanModeFiles, PreviousFilesOnly) {
  PlanAgent p({WithInteractiveMode(true)}, std::make_shared<ListedPlanFiles>(std::vector<std::string>{"/p/one.md"}));
  // With no current file the text opens with a newline and the list of earlier files.
  EXPECT_EQ(p.agent->Plan().PlanFilesContext(), "\n[Previous plan files from this conversation:\n  - /p/one.md]");
  // Once the listed file is the current one, it is named as that and no longer repeated among the
  // previous files.
  p.agent->Plan().SetCurrentPlanFile("/p/one.md");
  EXPECT_EQ(p.agent->Plan().PlanFilesContext(), "[Current plan file: /p/one.md]");
}

TEST(PlanModeImplementationWindow, ARenderFailureLeavesTheWindowAndIsReported) {
  PlanAgent p({WithInteractiveMode(true)});
  // The ID cannot be rendered, so preparing the window stops before it has changed the
  // conversation.
  PA::setPending(*p.agent, "no-such-prompt");
  PA::window(*p.agent).push_back(buildUserMessageItem("keep me", {}, {}));
  auto err = PA::applyPending(*p.agent);
  ASSERT_TRUE(err.has_value());
  // The flag is cleared before rendering is tried, so a failed window is not tried again on the
  // next turn.
  EXPECT_FALSE(PA::pending(*p.agent));
  ASSERT_EQ(PA::window(*p.agent).size(), 1u);

  // In a run: a tool call that leaves such a pending window; the loop
  // reports the error and carries on with its window.
  auto leaver = tools::questionnaire::New();
  leaver->SetQuestionnaireCallbacks({[&p](const base::Context&, const std::string&,
                                          const std::vector<planmode::QuestionnaireItem>&)
                                         -> base::Result<std::vector<planmode::QuestionnaireResult>> {
    // Raises the pending window from inside a tool call, the same point in a run at which an
    // accepted exit does it.
    PA::setPending(*p.agent, "no-such-prompt");
    return std::vector<planmode::QuestionnaireResult>{};
  }});
  // Removes the item added above, so that the second request holds exactly the prompt, the call
  // and its output.
  PA::window(*p.agent).clear();
  p.agent->Tools().AddTools({leaver});
  p.model.Then(st::ScriptedReply("resp_1").FunctionCall("call_q", "ask_user_question",
                                                          R"({"questions":[{"text":"?","options":[{"label":"a"},{"label":"b"}]}]})"))
      .Then(st::ScriptedReply("resp_2").Text("ok"));
  auto [text, runErr] = p.Run();
  ASSERT_FALSE(runErr) << runErr->Message();
  auto reported = p.events->WaitFor("error");
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(p.model.Calls()[1].Input().size(), 3u) << "prompt, call and output stay";
  // The prompt ID is replaced only after a successful render, so the run's own ID is still in
  // place.
  EXPECT_EQ(PA::promptID(*p.agent), kPlanPromptID);
}

TEST(PlanModeSwitches, ExitRemovesOnlyPlanModesNamesAndRestoresInstructions) {
  PlanAgent p({WithInteractiveMode(true)});
  // Disabled by the agent before plan mode begins, not by the user's config; the end of the test
  // shows that the two are treated differently.
  p.agent->Tools().AddDisabledTool({"move_file"});
  p.agent->Tools().SetUserDisabledToolsFromConfig({"delete_file"});
  // No run has set an ID here, and without one the instructions would not be rendered on the
  // switch.
  PA::promptID(*p.agent) = kPlanPromptID;
  p.agent->Plan().SwitchTools(true);
  EXPECT_TRUE(p.agent->Plan().Active());
  EXPECT_TRUE(p.planning->InPlanMode());
  EXPECT_FALSE(p.Has(p.mcpTool));
  // A copy is needed: instructions returns a reference, and the text behind it is replaced when
  // plan mode ends.
  const std::string planInstructions = PA::instructions(*p.agent);
  EXPECT_FALSE(planInstructions.empty());
  p.agent->Plan().SwitchTools(false);
  EXPECT_FALSE(p.planning->InPlanMode());
  EXPECT_TRUE(p.Has(p.mcpTool));
  EXPECT_NE(PA::instructions(*p.agent), planInstructions) << "rendered again with mode not plan";
  // The name that was transient before plan mode leaves with it; the user's
  // stays disabled through the union.
  EXPECT_FALSE(PA::disabled(*p.agent, "move_file"));
  EXPECT_TRUE(PA::disabled(*p.agent, "delete_file"));
  // SwitchTools changes the tools, the instructions and the state without announcing an entry.
  EXPECT_EQ(p.events->Count("plan_mode_entered"), 0);
}

TEST(PlanModeSwitches, AutoAcceptAddsAndRemovesThePlanningTool) {
  // Neither interactive nor accepting plans automatically, so the planning tool is missing at
  // first.
  PlanAgent p({});
  EXPECT_FALSE(p.Has(p.planning));
  p.agent->Plan().SetAutoAcceptPlans(true);
  EXPECT_TRUE(p.agent->Plan().AutoAcceptPlans());
  EXPECT_TRUE(p.Has(p.planning));
  p.agent->Plan().ActivateTools();
  // The filtered list puts the planning tool last, also when it was added after the agent was
  // built.
  EXPECT_EQ(p.Tools().back(), ToolPtr(p.planning));
  // Plan mode is left first, so the removal below is checked against the normal tool list.
  p.agent->Plan().Exit();
  p.agent->Plan().SetAutoAcceptPlans(false);
  EXPECT_FALSE(p.Has(p.planning));
}

// ---- waits that end with the run ----

TEST(PlanModeWaits, CancellingTheRunEndsAnOpenEntryWait) {
  PlanAgent p({WithInteractiveMode(true)});
  p.model.Then(st::ScriptedReply("resp_1").FunctionCall("call_enter", "enter_plan_mode", "{}"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Set on the recorder directly, so no plan is written; the entry request is the only event that
  // gets a reaction. The init-capture copies cancel because a structured binding cannot be
  // captured portably before C++20.
  p.events->SetAnswer([&, cancel = cancel](const StreamEvent& ev) {
    if (ev.Type == kStreamEventPlanModeEnterRequested) p.AnswerLater([cancel] { cancel(); });
  });
  // Runs on its own thread so that a wait which does not end shows up as a failed two-second
  // limit.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return p.Run(ctx); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto [text, err] = done.get();
  EXPECT_TRUE(err.has_value());
  // Arrives after the wait has ended, so it must not switch plan mode on.
  p.agent->Plan().SendPlanModeConfirmation(true);
  // Lets the tool's worker finish first; otherwise the check below could pass simply because the
  // worker had not yet acted.
  p.agent->Executor().WaitWorkers(base::Context::Background());
  EXPECT_FALSE(p.agent->Plan().Active()) << "a late answer changes nothing";
}

TEST(PlanModeWaits, CancellingEndsAnOpenExitWaitAsNotAccepted) {
  PlanAgent p({WithInteractiveMode(true)});
  // Puts the agent in plan mode without a request to enter, so the exit is the one wait in this
  // test.
  p.agent->Plan().ActivateTools();
  p.planning->SetPlanContent(kPlanText);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // exit_plan_mode blocks until it is answered or its context ends, hence the separate thread;
  // SetContext gives it the context that is cancelled below.
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    p.planning->SetContext(ctx);
    return p.planning->Exec("exit_plan_mode", tools::Json::object());
  });
  // The event alone is not enough: the loop after it also waits for the awaiting state, so the
  // cancel hits a wait that is really open.
  ASSERT_TRUE(p.events->WaitFor("plan_mode_exit_requested").has_value());
  while (!p.agent->Plan().IsAwaitingPlanAccept()) std::this_thread::yield();
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto result = done.get();
  // Cancelling is not reported as an error: the tool returns a normal result that says the plan
  // was not approved.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["message"], tools::planning::kPlanNotApproved);
  EXPECT_FALSE(p.agent->Plan().IsAwaitingPlanAccept());
  // An acceptance after the wait has closed is dropped: plan mode stays on and no implementation
  // window becomes pending.
  p.agent->Plan().SendPlanAcceptance(true, "", true);
  EXPECT_TRUE(p.agent->Plan().Active());
  EXPECT_FALSE(PA::pending(*p.agent));
}

}  // namespace
}  // namespace vorlan::agent
