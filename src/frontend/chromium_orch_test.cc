// The orchestration page in Debian's chromium (testdata/scenarios_page_orch.mjs)
// against the real application and its workflow routes: agents and
// workflows made through the forms, runs started by hand, by the webhook
// and by the cron scheduler on a fake clock, each agent step served by the
// scripted gateway, then the audit log, the dashboard and a thread started
// with a saved agent from the model picker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "desktop/app/app.h"
#include "frontend/chromium_fixture_test_support.h"
#include "testing/eventually.h"

namespace vorlan::frontend::orchtest {
namespace {

namespace fs = std::filesystem;
using chromiumtest::Slurp;

// Four model turns, in the order the scenario asks for them: the run by
// hand, the webhook's, the schedule's, then the thread's.
constexpr const char* kScript = R"({"turns": [
  {"output": [{"type": "message", "text": "Build checked: all green."}]},
  {"output": [{"type": "message", "text": "Webhook run: nothing to do."}]},
  {"output": [{"type": "message", "text": "Scheduled run: still green."}]},
  {"output": [{"type": "message", "text": "Looked over the build."}]}
]})";

// The workflow routes' clock is a fake one, started on the minute before a
// multiple of five (the scenario's schedule is every five minutes), a few
// minutes before the real time so the dashboard's last day holds the runs.
base::TimePoint FakeStart() {
  const auto now = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  const auto five = std::chrono::floor<std::chrono::minutes>(now.time_since_epoch()).count() / 5 * 5;
  return base::TimePoint(std::chrono::minutes(five - 1));
}

class OrchChromium : public chromiumtest::FrontendChromium {
 protected:
  void SetUp() override {
    FrontendChromium::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clock_ = std::make_shared<base::FakeClock>(FakeStart());
    prepare_ = [clock = clock_](desktop::app::App& app) { app.Workflows().clock = clock; };
    StartGateway(Script());
    StartProgram();
    // The scheduler as the start-up hook starts it; the program's
    // shut-down closes its signal and joins it.
    program_->app->Workflows().StartCronScheduler();
  }

  virtual std::string Script() const { return kScript; }
  fs::path Orch() const { return home_ / ".vorlan/orchestration"; }
  std::set<std::string> Files(const std::string& folder) const {
    std::set<std::string> out;
    if (!fs::exists(Orch() / folder)) return out;
    for (const auto& e : fs::directory_iterator(Orch() / folder)) out.insert(e.path().filename().string());
    return out;
  }
  std::vector<std::string> AuditEvents() const {
    std::vector<std::string> out;
    std::istringstream in(Slurp(Orch() / "audit/audit.log"));
    for (std::string line; std::getline(in, line);) {
      auto j = base::Json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j.value("event", ""));
    }
    return out;
  }
  // The request bodies of the gateway's scripted turns, in order.
  std::vector<std::string> TurnBodies() const {
    std::vector<std::string> out;
    for (const auto& r : gateway_->Log()) {
      if (r.answer.starts_with("turn ")) out.push_back(r.body.dump());
    }
    return out;
  }

  std::shared_ptr<base::FakeClock> clock_;
};

std::vector<std::string> Texts(const base::Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

base::Json Sorted(base::Json list) {
  std::sort(list.begin(), list.end());
  return list;
}

TEST_F(OrchChromium, AgentsAndWorkflowsMadeRunByHandByWebhookAndBySchedule) {
  // The scenario saves the schedule once the other runs are done; the
  // clock then moves to the next multiple of five minutes.
  auto drive = std::async(std::launch::async, [this] { return Drive("orchMain"); });
  const bool scheduled = testing::Eventually(
      [&] {
        for (const auto& f : Files("workflows")) {
          if (Slurp(Orch() / "workflows" / f).find("*/5 * * * *") != std::string::npos) return true;
        }
        return drive.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(240));
  ASSERT_TRUE(scheduled);
  ASSERT_TRUE(clock_->WaitForTimerIn(std::chrono::minutes(1), std::chrono::milliseconds(60000)));
  clock_->Advance(std::chrono::minutes(1));
  base::Json r = drive.get();
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  // Every form refused its bad input with a reason, and nothing was written.
  EXPECT_EQ(r["agentEmptyName"], "Give the agent a name.");
  EXPECT_EQ(r["agentFocusAfterRefusal"], "agent-name");
  EXPECT_EQ(r["agentBadID"], "An id is a single name: it may not hold “/” or “\\”.");
  EXPECT_EQ(r["agentBadTurns"], "The turn limit is a whole number (0 or blank for no limit).");
  EXPECT_EQ(r["agentsAfterRefusals"], base::Json::array());
  EXPECT_EQ(r["workflowEmpty"], base::Json::parse(R"({"name": "Give the workflow a name.", "step": "Say what this step should do."})"));
  EXPECT_EQ(r["workflowRefused"]["id"], "An id is a single name: it may not hold “/” or “\\”.");
  EXPECT_EQ(r["workflowRefused"]["cron"], "“25” is not a hour from 0 to 23.");
  EXPECT_EQ(r["workflowRefused"]["hook"],
            "A webhook path holds letters, digits, “.”, “_”, “~”, “-” and single “/” between them.");
  EXPECT_EQ(r["workflowRefused"]["cronWords"], 0);
  EXPECT_EQ(r["workflowsAfterRefusals"], base::Json::array());

  // The agent as typed, in its file.
  const std::string agent = r.value("agentID", "");
  ASSERT_EQ(agent.size(), 12u) << r.dump(2);
  EXPECT_EQ(r["agentList"], base::Json::array({"Reviewer"}));
  EXPECT_EQ(r["deleteAsks"], "Delete “Scratch” for good");
  EXPECT_EQ(r["workflowsAfterDelete"], base::Json::array({r.value("workflowID", "")}));
  EXPECT_EQ(r["agentsAfterDelete"], base::Json::array({agent}));
  EXPECT_EQ(Files("agents"), std::set<std::string>{agent + ".yaml"});
  auto stored = program_->app->Workflows().GetAgent(agent);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "Reviewer");
  EXPECT_EQ(stored->description, "Reads the build's output");
  EXPECT_EQ(stored->status, "active");
  EXPECT_EQ(stored->runtime.system_prompt, "You review code.");
  EXPECT_EQ(stored->runtime.reasoning_effort, "high");
  EXPECT_EQ(r["agentReopened"], base::Json::parse(R"({"turns": "12", "denied": "shell, delete_file", "effort": "high", "readOnly": true})"));
  EXPECT_EQ(stored->runtime.max_turns, 20);
  EXPECT_EQ(stored->tools.mode, "denylist");
  EXPECT_EQ(stored->tools.denied, (std::vector<std::string>{"shell", "delete_file"}));
  EXPECT_TRUE(stored->guardrails.read_only);

  // The workflow: its two steps chained, the webhook with the secret the
  // page showed once, then the schedule added.
  const std::string wf = r.value("workflowID", "");
  EXPECT_EQ(Files("workflows"), std::set<std::string>{wf + ".yaml"});
  auto def = program_->app->Workflows().GetWorkflow(wf);
  ASSERT_TRUE(def.has_value());
  ASSERT_EQ(def->nodes.size(), 2u);
  EXPECT_EQ(def->nodes[0].type, "agent");
  EXPECT_EQ(def->nodes[0].data.value("agent_ref", ""), agent);
  EXPECT_EQ(def->nodes[0].data.value("label", ""), "Check the build");
  EXPECT_EQ(def->nodes[1].type, "output");
  ASSERT_EQ(def->edges.size(), 1u);
  EXPECT_EQ(def->edges[0].source, def->nodes[0].id);
  EXPECT_EQ(def->edges[0].target, def->nodes[1].id);
  ASSERT_EQ(def->triggers.size(), 2u);
  EXPECT_EQ(def->triggers[0].type, "webhook");
  EXPECT_EQ(def->triggers[0].config.value("webhookPath", ""), "/deploy");
  const std::string secret = r.value("secret", "");
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(def->triggers[0].config.value("webhookSecret", ""), secret);
  EXPECT_EQ(def->triggers[1].type, "cron");
  EXPECT_EQ(def->triggers[1].config.value("schedule", ""), "*/5 * * * *");
  EXPECT_EQ(r["hookURL"], "/api/OrchWebhook/deploy");
  EXPECT_EQ(r["secretAfterSave"], base::Json::array({secret}));
  EXPECT_EQ(r["secretReopened"], base::Json::parse(R"j({"masked": "•••••••• (set, hidden)", "shown": 0, "inPage": false})j"));
  EXPECT_EQ(r["cronWords"], "At 09:00, Monday to Friday (UTC)");
  EXPECT_TRUE(r.value("cronNext", "").starts_with("Next: ")) << r.dump(2);
  EXPECT_EQ(r["everyFive"], "Every 5 minutes (UTC)");

  // The run by hand: the agent's answer as the step's output, seen live
  // until the run ended.
  EXPECT_EQ(r["manualSteps"], base::Json::parse(R"([
      {"node": "step-1", "status": "completed", "output": "Build checked: all green."},
      {"node": "step-2", "status": "completed", "output": "Output delivered"}])"))
      << r.dump(2);
  EXPECT_EQ(r["runsAfterManual"], base::Json::parse(R"([["Nightly check", "completed", "manual"]])"));

  // The webhook: without its secret and with a wrong one, the same 404
  // and no run; with it, a run recorded as the webhook's.
  EXPECT_EQ(r["hookRefused"], base::Json::parse(R"([404, "404 page not found\n", 404])"));
  EXPECT_EQ(r["runsAfterRefusedHook"], 1);
  EXPECT_EQ(r["hookAccepted"], base::Json::parse(R"([200, "running", "webhook"])"));
  // (Both carry the fake clock's one minute, so either may be listed first.)
  EXPECT_EQ(Sorted(r["runsAfterHook"]), base::Json::parse(R"([["Nightly check", "completed", "manual"], ["Nightly check", "completed", "webhook"]])"));

  // The schedule: one run once the clock reached the minute.
  ASSERT_EQ(r["runsAfterCron"].size(), 3u) << r.dump(2);
  EXPECT_EQ(r["runsAfterCron"][0], base::Json::parse(R"(["Nightly check", "completed", "cron"])")) << r.dump(2);
  EXPECT_EQ(r["cronSteps"][0]["output"], "Scheduled run: still green.");
  EXPECT_EQ(Files("runs").size(), 3u);

  // The audit log: newest first, as on disk; the filter keeps run events.
  const std::vector<std::string> events = AuditEvents();
  EXPECT_EQ(events, (std::vector<std::string>{"agent.created", "agent.updated", "agent.created", "agent.deleted", "workflow.created",
                                              "workflow.created", "workflow.deleted", "run.created",
                                              "run.completed", "run.created", "run.completed", "workflow.updated", "run.created",
                                              "run.completed"}));
  EXPECT_EQ(Texts(r["audit"]), std::vector<std::string>(events.rbegin(), events.rend()));
  EXPECT_EQ(Texts(r["auditRuns"]),
            (std::vector<std::string>{"run.completed", "run.created", "run.completed", "run.created", "run.completed", "run.created"}));
  EXPECT_EQ(r["auditNone"], "No event matches “nothing.like.this”.");

  // The dashboard: its figures and the three runs in the chart's last hours.
  EXPECT_EQ(r["figures"], base::Json::parse(R"([["Active agents", "1"], ["Active workflows", "0"], ["Running now", "0"],
      ["Runs, last 24 h", "3"], ["Succeeded, last 24 h", "100 %"], ["Cost, last 24 h", "$0.00"]])"))
      << r.dump(2);
  EXPECT_EQ(r["chartTotal"], "3");
  EXPECT_FALSE(r["chartBars"].empty());
  EXPECT_EQ(r["topAgents"], base::Json::parse(R"([["Reviewer", "3", "0", "100 %"]])")) << r.dump(2);

  // Each workflow step asked the model with the agent's task and prompt.
  const std::vector<std::string> turns = TurnBodies();
  ASSERT_EQ(turns.size(), 4u) << gateway_->Problems().size();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(turns[i].find("Execute the following workflow task: Check the build"), std::string::npos) << turns[i];
    EXPECT_NE(turns[i].find("You review code."), std::string::npos) << turns[i];
  }

  // The model picker lists the agent; a thread sent with it runs with the
  // agent's prompt.
  EXPECT_EQ(r["pickerAgents"], base::Json::parse("[[\"orch:" + agent + "\", \"Agent: Reviewer\"]]"));
  EXPECT_EQ(r["pickerAfter"], "orch:" + agent);
  EXPECT_NE(r.value("threadRun", "").find("Looked over the build."), std::string::npos) << r.dump(2);
  EXPECT_NE(turns[3].find("look over the build"), std::string::npos);
  EXPECT_NE(turns[3].find("You review code."), std::string::npos) << turns[3];
}

// The same page over a model that holds its first answer until the test
// lets it go.
class OrchLiveChromium : public OrchChromium {
 protected:
  std::string Script() const override {
    return R"({"turns": [{"fault": "hang"}, {"output": [{"type": "message", "text": "Done after the wait."}]}]})";
  }
};

TEST_F(OrchLiveChromium, ARunsStepsShowAsTheyStartAndEnd) {
  auto drive = std::async(std::launch::async, [this] { return Drive("orchLive"); });
  const bool seen = testing::Eventually(
      [&] {
        for (const auto& c : program_->host->Calls()) {
          if (c.path == "/api/LogFromFrontend" && c.body.find("the step shows running") != std::string::npos) return true;
        }
        return drive.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(240));
  ASSERT_TRUE(seen);
  // The held answer ends; the engine asks again and gets the next turn.
  gateway_->ReleaseHangs();
  base::Json r = drive.get();
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["whileRunning"], base::Json::parse(R"({"run": "running", "steps": [["wait", "running"], ["out", "pending"]],
                                                      "listed": [["Slow one", "running", "manual"]]})"))
      << r.dump(2);
  EXPECT_EQ(r["afterRun"], base::Json::parse(R"([{"node": "wait", "status": "completed", "output": "Done after the wait."},
                                                 {"node": "out", "status": "completed", "output": "Output delivered"}])"))
      << r.dump(2);
  EXPECT_EQ(r["listedAfter"], base::Json::parse(R"([["Slow one", "completed", "manual"]])"));
}

TEST_F(OrchChromium, TheKeyboardAloneMakesAWorkflowAndLeavesThePage) {
  base::Json r = Drive("orchKeys");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["firstStop"], "orch-tab-agents");
  EXPECT_EQ(r["afterArrow"], "orch-tab-workflows");
  EXPECT_EQ(r["intoPanel"], "workflow-new");
  EXPECT_EQ(r["keyedProblem"], "Say what this step should do.");
  EXPECT_EQ(r["keyedList"], base::Json::array({"Keyed flow"}));
  EXPECT_EQ(Files("workflows").size(), 1u);
  // The focus goes back to where the page was opened from.
  EXPECT_EQ(r["afterEscape"], "orchestration");
}

}  // namespace
}  // namespace vorlan::frontend::orchtest
