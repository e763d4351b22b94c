/*
 * Runs a real agent and AgentRunner against a fake model server and checks which events a
 * comparison emits and where its plans end up. MultiPlanRig owns the server, agent and runner, and
 * its seam swaps in a scriptedManager that replays scriptedPlan entries on its own thread. A
 * release predicate holds back the finishes until the run has reached a chosen point, such as the
 * plan gate. Replies and plans must be scripted before the run starts, since both are used from
 * then on. The last test starts no run and checks only the choice of models.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_testing.h"
#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/testing/scripted_model.h"
#include "base/gostr.h"
#include "config/config.h"
#include "fmt/format.h"
#include "fmt/ranges.h"
#include "context/context.h"
#include "desktop/bridge/agent_runner.h"
#include "multiplan/multiplan.h"
#include "testing/responses_fake.h"

namespace vorlan::desktop::bridge {
namespace {

namespace st = vorlan::agent::testing;

// One plan agent of a scripted comparison: the stream events its child
// shows (type and tool name) and how it ends.
struct scriptedPlan {
  // The id also names the plan's file in Results, so "mp-a" gives "/plans/mp-a.md".
  std::string id, model, label;
  std::vector<std::pair<std::string, std::string>> childEvents;
  // The status and err are independent: the status decides the finish event's success, while err
  // decides whether the runner counts the result as failed. A failing plan therefore sets both.
  multiplan::Status status = multiplan::kStatusComplete;
  std::string content;
  std::optional<base::Error> err;
};

// A manager that plays its plans on a task of its own: every agent starts,
// their children's events go out, then (once release() allows) every agent
// finishes and the done signal closes.
class scriptedManager : public multiplan::Manager {
 public:
  scriptedManager(std::vector<scriptedPlan> plans, multiplan::AgentCreatorPtr creator,
                  multiplan::ProgressCallback cb, std::function<bool()> release)
      : plans_(std::move(plans)), creator_(std::move(creator)), cb_(std::move(cb)), release_(std::move(release)) {
    // Two separate signals are kept: done_ closes when the script has played to its end, and stop_
    // closes when someone cancels. A cancel thus does not by itself count as completion.
    auto [done, finish] = base::WithCancel(base::Context::Background());
    done_ = done;
    finish_ = finish;
    auto [stop, cancel] = base::WithCancel(base::Context::Background());
    stop_ = stop;
    cancel_ = cancel;
  }
  ~scriptedManager() override {
    // Cancelling comes before the join, because play may still be waiting for a release that will
    // not come. Without it the join could hang, and destroying a joinable std::thread would end
    // the process.
    cancel_();
    if (task_.joinable()) task_.join();
  }
  base::Result<void> Start(const base::Context& ctx, const std::string& prompt,
                           const std::vector<std::string>&) override {
    // The prompt is stored before the thread starts, so it is in place by the time the first
    // callback runs.
    prompt_ = prompt;
    task_ = std::thread([this, ctx] { play(ctx); });
    return {};
  }
  void Wait() override { done_.Wait(); }
  base::Context AllDone() override { return done_; }
  bool IsComplete() override { return done_.IsDone(); }
  // Builds the results straight from the script in its order, whatever has been played so far. The
  // content is given even for a failed plan, unlike in the finish event.
  std::vector<multiplan::PlanResult> Results() override {
    std::vector<multiplan::PlanResult> out;
    for (const auto& p : plans_) out.push_back({p.model, p.label, "/plans/" + p.id + ".md", p.content, p.err});
    return out;
  }
  std::vector<multiplan::PlanAgentPtr> Agents() override { return {}; }
  void Cancel() override { cancel_(); }

  std::string prompt_;

 private:
  void play(const base::Context& ctx) {
    // The runner installs its event callback on a DefaultAgentCreator. For a creator of another
    // type the cast gives null, and the child events are skipped rather than causing a crash.
    auto* creator = dynamic_cast<multiplan::DefaultAgentCreator*>(creator_.get());
    for (const auto& p : plans_)
      cb_({multiplan::EventType::EventAgentStarted, p.id, p.model, p.label, multiplan::kStatusRunning, "", {}});
    for (const auto& p : plans_) {
      for (const auto& [type, tool] : p.childEvents) {
        agent::StreamEvent ev;
        ev.Type = type;
        ev.ToolName = tool;
        if (creator && creator->OnAgentEvent) creator->OnAgentEvent(p.id, ev);
      }
    }
    while (release_ && !release_() && !stop_.IsDone() && !ctx.IsDone()) stop_.WaitFor(std::chrono::milliseconds(5));
    // The finishes also go out after a stop or a cancelled context, so anyone waiting on done_ is
    // let go in those cases too.
    for (const auto& p : plans_) {
      cb_({multiplan::EventType::EventAgentFinished, p.id, p.model, p.label, p.status,
           p.status == multiplan::kStatusComplete ? p.content : "", p.err});
    }
    // The done signal closes before the last callback, so the runner may already be reading
    // Results while EventAllComplete is delivered. The runner's callback does nothing for that
    // type.
    finish_();
    cb_({multiplan::EventType::EventAllComplete, "", "", "", multiplan::kStatusComplete, "", {}});
  }

  std::vector<scriptedPlan> plans_;
  multiplan::AgentCreatorPtr creator_;
  multiplan::ProgressCallback cb_;
  std::function<bool()> release_;
  base::Context done_, stop_;
  base::CancelFunc finish_, cancel_;
  std::thread task_;
};

// The real agent on the loopback gateway in plan mode, with plans accepted
// automatically: only a pending comparison makes it wait at its plan gate.
struct MultiPlanRig {
  // Complaints from the fake server become test failures through the callback. The server is
  // started before the agent is made, because the agent is given its address.
  MultiPlanRig() : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-runner"})");
    agent = agent::New(home.Workspace(), home.Load(),
                       {agent::WithBaseURL(fake.base_url()), agent::WithSkipMCP(true),
                        agent::WithAppContext(context::NewContext())});
    agent::AgentTestPeer::QuietForTests(*agent);
    runner = std::make_unique<AgentRunner>(agent);
    runner->SetSystemPromptID("vexil");
    runner->SetThreadID("th-1");
    runner->SetAutoAcceptPlans(true);
    runner->SetMultiPlanEnabled(true);
  }
  ~MultiPlanRig() {
    // The runner goes first, since its comparison thread calls into the agent and must not find it
    // closed.
    runner.reset();
    agent->Close();
  }

  // A plan file made before the run, so the run's own plan-mode entry asks
  // the model for no name; then the scripted turns write a plan and call the
  // plan exit, and (when the plan comes back) end with a text.
  void ScriptPlanAndExit() {
    // The naming reply has to be queued before CreatePlanFile, which sends the request it answers.
    // The three scripted replies follow it in the order the run will ask for them.
    PushPlanNaming();
    auto plan = runner->CreatePlanFile(base::Context::Background(), "multi plan");
    // A failed ASSERT leaves only this helper and not the test that called it, so the test goes on
    // with fewer scripted replies and fails later as well.
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    ASSERT_FALSE(plan->empty());
    planFile = *plan;
    runner->SetCurrentPlanFile(planFile);
    runner->SetMode("plan");
    // The path is spliced into the tool arguments, because the edit must hit the very file that
    // was made and set as current above.
    st::ScriptedReply("resp_1")
        .FunctionCall("c_edit", "edit_plan",
                      R"({"file": ")" + planFile +
                          R"(", "status": "added", "old_content": "", "new_content": "# Main plan\n"})")
        .PushTo(fake);
    st::ScriptedReply("resp_2").FunctionCall("c_exit", "exit_plan_mode", "{}").PushTo(fake);
    st::ScriptedReply("resp_3").Text("merged").PushTo(fake);
  }

  // The answer to the one request that names a plan file.
  void PushPlanNaming() {
    auto naming = vorlan::testing::ResponseObject(
        "resp_name", "completed",
        vorlan::testing::Json::array(
            {vorlan::testing::MessageItem("msg_n", "```json\n{\"filename\": \"multi plan\"}\n```")}),
        vorlan::testing::UsageObject(1, 0, 1, 0));
    // Dumping and parsing again turns the helper's object into the plain nlohmann::json value used
    // for the reply.
    fake.PushReply(vorlan::testing::Reply::Json(200, nlohmann::json::parse(naming.dump())));
  }

  // Installs a scripted comparison over table.
  void Script(std::vector<multiplan::ModelInfo> table, std::vector<scriptedPlan> plans,
              std::function<bool()> release = nullptr) {
    MultiPlanSeam seam;
    seam.table = std::move(table);
    // The factory runs only when a run launches its comparison, so Script must come before Start.
    // It copies the plans and the predicate but holds the rig by pointer, so the rig must still
    // exist at that time.
    seam.newManager = [this, plans, release](multiplan::AgentCreatorPtr creator,
                                             std::vector<multiplan::ModelInfo> models, multiplan::ProgressCallback cb,
                                             base::FileSystemPtr, std::shared_ptr<context::AppContext>, std::string) {
      std::lock_guard lock(mu);
      chosen = models;
      auto* def = dynamic_cast<multiplan::DefaultAgentCreator*>(creator.get());
      // This stays null for a creator of another type, which makes a later check against the rig's
      // agent fail.
      creatorParent = def ? def->Parent : nullptr;
      manager = std::make_shared<scriptedManager>(plans, creator, cb, release);
      return manager;
    };
    runner->SetMultiPlanSeam(std::move(seam));
  }

  // Every event until the run's end.
  std::vector<DesktopEvent> Drain() {
    std::vector<DesktopEvent> out;
    while (true) {
      auto r = runner->WaitForEvent();
      // Both an error and an empty value end the loop, and the events gathered so far are
      // returned. The call blocks while the run is waiting, for example at its plan gate.
      if (!r || !*r) return out;
      out.push_back(std::move(**r));
    }
  }

  // Being complete is not enough: the runner delivers the plans after the done signal and clears
  // its manager last, so the wait covers that too. There is no time limit, so call this only where
  // a comparison is sure to launch.
  void WaitComparisonEnd() {
    while (!manager || !manager->IsComplete() || runner->MultiPlanManager()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  agent::FakeHome home;
  vorlan::testing::ResponsesFake fake;
  agent::AgentPtr agent;
  std::unique_ptr<AgentRunner> runner;
  std::string planFile;
  std::mutex mu;
  std::vector<multiplan::ModelInfo> chosen;  // guarded by mu
  agent::AgentPtr creatorParent;             // guarded by mu
  // The rig's own reference keeps the manager alive after the runner drops its one, so tests can
  // still read the prompt and the done state.
  std::shared_ptr<scriptedManager> manager;  // guarded by mu
};

// The comparison's own events, one line each.
std::vector<std::string> multiPlanLines(const std::vector<DesktopEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // The rfind calls with position 0 are prefix tests. A tool event counts only with a
    // SubagentID, so "tool_call_start" from the main agent is left out while the same type from
    // mp-a is kept.
    const bool ours = e.Type.rfind("multiplan_", 0) == 0 || e.Type.rfind("subagent_", 0) == 0 || !e.SubagentID.empty();
    if (!ours) continue;
    std::string line = e.Type;
    if (e.Type == "multiplan_started") line += " " + base::TrimSpace(fmt::format("{}", fmt::join(e.MultiPlanModels, ",")));
    if (!e.MultiPlanAgentID.empty())
      line += " " + e.MultiPlanAgentID + " " + e.MultiPlanModel + " " + e.MultiPlanLabel;
    // The {:?} format quotes and escapes the text, so a plan with line breaks still gives one line
    // and outer blanks stay visible.
    if (e.Type == "multiplan_agent_completed")
      line += fmt::format(" success={} content={:?} error={:?}", e.MultiPlanSuccess, e.MultiPlanContent, e.MultiPlanError);
    if (!e.SubagentID.empty()) line += " [" + e.SubagentID + "]";
    if (!e.SubagentTask.empty()) line += " task=" + e.SubagentTask;
    if (!e.SubagentStatus.empty()) line += " status=" + e.SubagentStatus;
    if (!e.SubagentType.empty()) line += " type=" + e.SubagentType;
    if (!e.SubagentShortLabel.empty()) line += " label=" + e.SubagentShortLabel;
    // The tool is printed even when empty, so that a progress event caused by a tool result shows
    // up as "tool=" with nothing after it.
    if (e.Type == "subagent_progress") line += " tool=" + e.SubagentCurrentTool;
    if (e.Type == "subagent_completed") line += fmt::format(" success={}", e.SubagentSuccess);
    if (e.Type.rfind("tool_", 0) == 0) line += " " + e.ToolName;
    if (e.Type == "multiplan_all_completed" && !e.MultiPlanError.empty()) line += " error=" + e.MultiPlanError;
    out.push_back(std::move(line));
  }
  return out;
}

bool hasType(const std::vector<DesktopEvent>& events, const std::string& type) {
  for (const auto& e : events)
    if (e.Type == type) return true;
  return false;
}

// The plan exit's tool result as the model read it.
std::string planExitFeedback(const vorlan::testing::ResponsesFake& fake) {
  // The first request that carries the output of call c_exit decides, and an empty string means
  // that no request did.
  for (const auto& body : fake.Bodies()) {
    if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) continue;
    for (const auto& item : body["input"]) {
      if (item.value("type", "") != "function_call_output" || item.value("call_id", "") != "c_exit") continue;
      // Parsing with exceptions off gives a discarded value for output that is not JSON. That
      // value is no object, so the raw output is returned instead.
      auto out = nlohmann::json::parse(item.value("output", ""), nullptr, false);
      if (out.is_object() && out.contains("feedback")) return out["feedback"].get<std::string>();
      return item.value("output", "");
    }
  }
  return "";
}

// There are three rows although a comparison takes two, so the tests also show that model-c is
// left out.
const std::vector<multiplan::ModelInfo> kTable = {
    {"model-a", "Alpha", "pa"}, {"model-b", "Beta", "pb"}, {"model-c", "Gamma", "pc"}};

TEST(DesktopMultiPlanTest, AgentAtItsPlanGateGetsThePlansAsARejection) {
  MultiPlanRig rig;
  rig.ScriptPlanAndExit();
  auto agent = rig.agent;
  // Plan A has blanks around it on purpose: the finish event must keep them and the text sent to
  // the agent must not. The predicate delays the finishes until the agent waits at its gate, which
  // forces the rejection route.
  rig.Script(kTable,
             {{"mp-a", "model-a", "Alpha", {{"tool_call_start", "read_file"}, {"tool_call_start", "grep"}},
               multiplan::kStatusComplete, "  # Plan A\n\nstep one\n  ", {}},
              {"mp-b", "model-b", "Beta", {{"tool_result", "read_file"}}, multiplan::kStatusComplete, "# Plan B", {}}},
             [agent] { return agent->Plan().IsAwaitingPlanAccept(); });
  ASSERT_TRUE(rig.runner->Start("build it", {"img-1"}, "plan").has_value());
  // Draining first works here, because the comparison itself answers the gate and lets the run
  // end.
  auto events = rig.Drain();
  rig.WaitComparisonEnd();

  {
    std::lock_guard lock(rig.mu);
    EXPECT_EQ(rig.creatorParent, rig.agent);
    ASSERT_EQ(rig.chosen.size(), 2u);
    EXPECT_EQ(rig.chosen[0].ID, "model-a");
    EXPECT_EQ(rig.chosen[1].ID, "model-b");
    EXPECT_EQ(rig.manager->prompt_, "build it");
  }
  const std::vector<std::string> want = {
      "multiplan_started Alpha,Beta",
      "multiplan_agent_started mp-a model-a Alpha",
      "subagent_started [mp-a] task=MultiPlan: Alpha status=started type=subplanner label=Alpha",
      "multiplan_agent_started mp-b model-b Beta",
      "subagent_started [mp-b] task=MultiPlan: Beta status=started type=subplanner label=Beta",
      "tool_call_start [mp-a] read_file",
      "subagent_progress [mp-a] status=running type=subplanner tool=read_file",
      // The second call within 2 s gives no progress.
      "tool_call_start [mp-a] grep",
      "tool_result [mp-b] read_file",
      "subagent_progress [mp-b] status=running type=subplanner tool=",
      "multiplan_agent_completed mp-a model-a Alpha success=true content=\"  # Plan A\\n\\nstep one\\n  \" error=\"\"",
      "subagent_completed [mp-a] task=MultiPlan: Alpha status=completed type=subplanner success=true",
      "multiplan_agent_completed mp-b model-b Beta success=true content=\"# Plan B\" error=\"\"",
      "subagent_completed [mp-b] task=MultiPlan: Beta status=completed type=subplanner success=true",
      "multiplan_all_completed",
      "multiplan_integrating",
  };
  // The exact order can be compared: the launch pushes its event before the manager starts, one
  // thread plays the script, and the closing events follow only after the done signal.
  EXPECT_EQ(multiPlanLines(events), want);

  // The agent waited at its gate although plans are accepted automatically,
  // and the comparison's plans came back as the rejection's feedback.
  EXPECT_TRUE(hasType(events, "plan_mode_exit_requested"));
  // The first line is the agent's own wording for a rejected plan; the rest is the text that
  // handleMultiPlanComplete built, with both plans trimmed.
  EXPECT_EQ(planExitFeedback(rig.fake),
            "Plan was not approved by user\n\n"
            "We came up with other points of view for this problem using different AI models. Please integrate "
            "aspects of what you think is useful from them into your plan.\n"
            "\n"
            "## Sub-Plan from Alpha (model-a)\n\n# Plan A\n\nstep one\n"
            "\n"
            "## Sub-Plan from Beta (model-b)\n\n# Plan B\n"
            "\n"
            "Please review these alternative perspectives and incorporate any valuable insights into your existing "
            "plan using the edit_plan tool.");
  EXPECT_EQ(rig.runner->MultiPlanManager(), nullptr);
}

TEST(DesktopMultiPlanTest, NoUsablePlansEndsWithTheReasonsAndLeavesTheGateToTheUser) {
  MultiPlanRig rig;
  rig.ScriptPlanAndExit();
  auto agent = rig.agent;
  // The two plans are unusable for different reasons, one through its error and one because only
  // white space is left of a complete plan.
  rig.Script(kTable,
             {{"mp-a", "model-a", "A", {}, multiplan::kStatusFailed, "", base::Error("boom")},
              {"mp-b", "model-b", "B", {}, multiplan::kStatusComplete, " \n\t ", {}}},
             [agent] { return agent->Plan().IsAwaitingPlanAccept(); });
  ASSERT_TRUE(rig.runner->Start("build it", {}, "plan").has_value());
  // The wait must come before Drain here. The run stays at its gate until the acceptance below, so
  // draining first would block forever.
  rig.WaitComparisonEnd();
  // Nothing was sent to the agent: it still waits for the user.
  EXPECT_TRUE(rig.agent->Plan().IsAwaitingPlanAccept());
  rig.runner->SendPlanAcceptance(true, "", false);
  auto events = rig.Drain();
  const auto lines = multiPlanLines(events);
  ASSERT_FALSE(lines.empty());
  // The closing event has to be the last line, with the reasons in the order of the plans.
  EXPECT_EQ(lines.back(),
            "multiplan_all_completed error=sub-plan agents produced no usable plans \u2014 A: boom; B: empty plan");
  EXPECT_FALSE(hasType(events, "multiplan_integrating"));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "multiplan_agent_completed mp-a model-a A success=false content=\"\" error=\"boom\""),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "subagent_completed [mp-a] task=MultiPlan: A status=failed type=subplanner success=false"),
            lines.end());
}

// The process log's lines written while f ran.
template <typename F>
std::string capturedLog(F&& f) {
  ::testing::internal::CaptureStderr();
  // Only output written before f returns is captured, so the comparison as well as the run must
  // end inside it.
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Where the plans go when the agent is not at its plan gate: a nudge while
// the run goes on, a plan rejection (that nobody waits for) after it ended.
TEST(DesktopMultiPlanTest, DeliveryFollowsWhereTheRunIs) {
  const std::string integration =
      "We came up with other points of view for this problem using different AI models. Please integrate aspects "
      "of what you think is useful from them into your plan.\n\n## Sub-Plan from Alpha (model-a)\n\n# Plan A\n\n"
      "Please review these alternative perspectives and incorporate any valuable insights into your existing plan "
      "using the edit_plan tool.";
  for (const bool stillRunning : {true, false}) {
    SCOPED_TRACE(stillRunning ? "still running" : "finished");
    MultiPlanRig rig;
    // These runs have no plan file yet, so their first request asks for a name and takes this
    // reply. The run's own request is the second.
    rig.PushPlanNaming();
    st::ScriptGate gate;
    if (stillRunning) {
      st::ScriptedReply("resp_1").Gate(gate).Text("thinking").PushTo(rig.fake);
      st::ScriptedReply("resp_2").Text("merged").PushTo(rig.fake);
    } else {
      st::ScriptedReply("resp_1").Text("planned").PushTo(rig.fake);
    }
    AgentRunner* runner = rig.runner.get();
    auto* fake = &rig.fake;
    // Still running: the run's request is held at the gate.
    std::function<bool()> release = [fake, runner, stillRunning] {
      // Two requests mean that the naming is done and the run is now held in its own request,
      // hence running and not at the gate. In the other case the finishes wait until the run is
      // over.
      return stillRunning ? fake->Requests().size() >= 2 : !runner->IsRunning();
    };
    rig.Script(kTable,
               {{"mp-a", "model-a", "Alpha", {}, multiplan::kStatusComplete, "# Plan A", {}},
                {"mp-b", "model-b", "Beta", {}, multiplan::kStatusFailed, "", base::Error("boom")}},
               release);
    std::vector<DesktopEvent> events;
    const std::string log = capturedLog([&] {
      ASSERT_TRUE(rig.runner->Start("build it", {}, "plan").has_value());
      // The order differs by case. While the reply is held, the nudge must be queued before the
      // gate opens, and draining first would block. In the finished case the plans are released
      // only after the run's end, so the drain comes first.
      if (stillRunning) {
        rig.WaitComparisonEnd();
        gate.Open();
        events = rig.Drain();
      } else {
        events = rig.Drain();
        rig.WaitComparisonEnd();
      }
    });
    EXPECT_NE(log.find("[desktop-bridge] MultiPlan launching 2 sub-plan agents"), std::string::npos);
    const char* want = stillRunning
                           ? "[desktop-bridge] MultiPlan: integration nudge queued (primary still running)"
                           : "[desktop-bridge] MultiPlan: integration sent via plan rejection (primary finished)";
    EXPECT_NE(log.find(want), std::string::npos) << log;
    // After a finished run no further request follows, so only the log line can be checked for
    // that case.
    if (!stillRunning) continue;
    // The nudge reached the model in the run's next request.
    EXPECT_TRUE(hasType(events, "multiplan_integrating"));
    const auto bodies = rig.fake.Bodies();
    // The naming request, the held one, then the one after the nudge.
    ASSERT_EQ(bodies.size(), 3u);
    // The text is dumped as JSON so that it is escaped like the body. Taking 80 characters from
    // position 1 skips the opening quote and compares just the beginning.
    EXPECT_NE(bodies[2].dump().find(nlohmann::json(integration).dump().substr(1, 80)), std::string::npos)
        << bodies[2].dump();
  }
}

// Without two comparison models (or outside plan mode) a plan run stays
// ordinary: no comparison, and with plans accepted automatically the plan
// exit asks nobody.
TEST(DesktopMultiPlanTest, OrdinaryRunsLaunchNothing) {
  struct Case {
    const char* name;
    std::optional<std::vector<multiplan::ModelInfo>> table;  // none: the package's
    const char* mode;
  };
  const Case cases[] = {
      {"no comparison models", std::vector<multiplan::ModelInfo>{}, "plan"},
      {"one model", std::vector<multiplan::ModelInfo>{{"model-a", "Alpha", "pa"}}, "plan"},
      {"not plan mode", kTable, "auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiPlanRig rig;
    std::atomic<int> made{0};
    MultiPlanSeam seam;
    seam.table = c.table;
    seam.newManager = [&made](multiplan::AgentCreatorPtr, std::vector<multiplan::ModelInfo>,
                              multiplan::ProgressCallback, base::FileSystemPtr, std::shared_ptr<context::AppContext>,
                              std::string) -> multiplan::ManagerPtr {
      // A count above zero would show that a launch got as far as making a manager. Returning null
      // would then end that launch before its first event, so the events alone could not tell.
      ++made;
      return nullptr;
    };
    if (c.table) rig.runner->SetMultiPlanSeam(seam);
    if (std::string(c.mode) == "plan") {
      rig.ScriptPlanAndExit();
    } else {
      st::ScriptedReply("resp_1").Text("done").PushTo(rig.fake);
    }
    ASSERT_TRUE(rig.runner->Start("build it", {}, c.mode).has_value());
    auto events = rig.Drain();
    EXPECT_EQ(multiPlanLines(events), std::vector<std::string>{});
    // The scripted plan does call its exit, yet no question is asked, because the pending flag was
    // not set and plans are accepted automatically.
    EXPECT_FALSE(hasType(events, "plan_mode_exit_requested"));
    EXPECT_EQ(made.load(), 0);
  }
}

TEST(DesktopMultiPlanTest, ModelOverridesFillTheirSlots) {
  struct Case {
    const char* name;
    std::string current;
    std::vector<std::pair<int, multiplan::ModelInfo>> overrides;
    std::vector<std::string> want;
  };
  const std::vector<multiplan::ModelInfo> table = {
      {"claude-x", "Claude", "anthropic"}, {"gpt-x", "GPT", "openai"}, {"gemini-x", "Gemini", "google"}};
  // In the second case slot 1 turns the table into claude-x, kimi-1, gemini-x, and leaving out the
  // current claude-x gives kimi-1 and gemini-x. For Claude-9, the lower-cased name leads to
  // anthropic, so claude-x is dropped and gpt-x and m remain.
  const Case cases[] = {
      {"no override: the table's choice", "claude-x", {}, {"gpt-x", "gemini-x"}},
      {"an override replaces its slot", "claude-x", {{1, {"kimi-1", "Kimi", "moonshot"}}}, {"kimi-1", "gemini-x"}},
      {"the current model is left out", "kimi-1", {{1, {"kimi-1", "Kimi", "moonshot"}}}, {"claude-x", "gemini-x"}},
      {"other providers of the inferred one", "gpt-5", {{0, {"gpt-y", "GPT Y", "openai"}}}, {"gpt-y", "gpt-x"}},
      {"unknown provider: the first two", "zzz", {{2, {"m", "M", "p"}}}, {"claude-x", "gpt-x"}},
      {"provider inferred from the lower-cased id", "Claude-9", {{2, {"m", "M", "p"}}}, {"gpt-x", "m"}},
      {"an index out of range changes nothing", "claude-x", {{3, {"m", "M", "p"}}, {-1, {"m", "M", "p"}}},
       {"gpt-x", "gemini-x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::FakeHome home;
    auto a = agent::New(home.Workspace(), home.Load(), {agent::WithModel(c.current), agent::WithSkipMCP(true)});
    AgentRunner r(a);
    MultiPlanSeam seam;
    seam.table = table;
    r.SetMultiPlanSeam(seam);
    // Indexes 3 and -1 lie outside the slots and leave no override set, so that case ends in the
    // package's own selection, just like the first one.
    for (const auto& [i, m] : c.overrides) r.SetMultiPlanModelOverride(i, m);
    std::vector<std::string> got;
    // The choice is made directly, without starting a run, so this test needs neither a server nor
    // scripted replies.
    for (const auto& m : r.resolveMultiPlanModels()) got.push_back(m.ID);
    std::vector<std::string> want;
    for (const auto& w : c.want)
      if (!w.empty()) want.push_back(w);
    EXPECT_EQ(got, want) << "model " << a->Choice().Model();
    a->Close();
  }
}

}  // namespace
}  // namespace vorlan::desktop::bridge
