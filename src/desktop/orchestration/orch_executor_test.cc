/*
 * Drives whole workflow runs through orch_ with a scripted runner in place of a real agent, then
 * checks the stored run, the audit lines and what the runtimes were asked. A test files a script
 * under a step's prompt, saves a workflow and starts it; the run goes on in the background, so the
 * test waits for it to go idle before reading the record back. The fixture and its runners share
 * one ExecLog, guarded by its own mutex. Time limits are tested by moving a fake clock by hand.
 * The last two tests call the step ordering and the condition rules directly, with no run at all.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/utf8.h"
#include "desktop/runtime/fake_runner_test_support.h"
#include "desktop/orchestration/orch_store_test_support.h"

namespace vorlan::desktop::app {
namespace {

using namespace std::chrono_literals;

// What one agent step's runner plays after Start: final texts with token
// counts, then the end of its events, an error, or nothing until Cancel.
struct StepScript {
  std::vector<std::string> finals;
  // Put on every final text, not on the step as a whole, so a script with two finals counts them
  // twice.
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  // Returned by WaitForEvent once the finals are drained, so a failing step can still leave
  // partial output.
  std::optional<std::string> error;
  bool hang = false;
};

// The runs' shared record of what the fake runtimes were asked.
struct ExecLog {
  // Guards the rest of the record, which the runners fill from the run's side while the test holds
  // the same object.
  std::mutex mu;
  std::map<std::string, StepScript> scripts;  // by prompt
  std::vector<std::string> starts;            // prompts
  std::vector<std::string> cancels;           // prompts
  // One entry for each SetMCPServers call, holding the server names without their settings.
  std::vector<std::vector<std::string>> mcpSets;
  // One entry for each runtime asked for, in the order of asking.
  std::vector<orchAgentSettings> profiles;
  int released = 0;  // runtimes let go
  // The run file as it was when each step's runner started.
  std::function<void(const std::string& prompt)> onStart;
};

// Plays one StepScript. Start looks the script up by prompt and queues its finals at once;
// WaitForEvent then hands them out one by one. The shared log_->mu and the runner's own mu_ are
// taken one after the other and are not held together, so there is no lock order to keep.
class ScriptedRunner : public RecordingRunner {
 public:
  explicit ScriptedRunner(std::shared_ptr<ExecLog> log) : log_(std::move(log)) {}
  void SetMCPServers(const config::MCPServerMap& servers) override {
    std::vector<std::string> names;
    for (const auto& [k, v] : servers) names.push_back(k);
    std::lock_guard l(log_->mu);
    log_->mcpSets.push_back(names);
  }
  base::Result<void> Start(const std::string& prompt, const std::vector<std::string>&, const bridge::Mode& mode) override {
    // Copied under the lock but called after it is let go: a hook may reach back into the store or
    // move the clock, and holding log_->mu there could block whatever needs the log.
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard l(log_->mu);
      // The mode is added to the recorded start only, as in "... check [auto]". Scripts are looked
      // up, and cancels recorded, by the bare prompt.
      log_->starts.push_back(prompt + " [" + mode + "]");
      // A prompt with no script keeps the default one: no finals, no error, no hang, so the first
      // WaitForEvent ends the events straight away.
      auto it = log_->scripts.find(prompt);
      if (it != log_->scripts.end()) script_ = it->second;
      hook = log_->onStart;
    }
    if (hook) hook(prompt);
    prompt_ = prompt;
    std::lock_guard l(mu_);
    for (const auto& f : script_.finals) {
      bridge::DesktopEvent e;
      e.Type = "turn_complete";
      e.FinalText = f;
      e.TurnInputTokens = script_.input_tokens;
      e.TurnOutputTokens = script_.output_tokens;
      queue_.push_back(e);
    }
    return base::Ok();
  }
  void Cancel() override {
    {
      std::lock_guard l(log_->mu);
      log_->cancels.push_back(prompt_);
    }
    std::lock_guard l(mu_);
    // Set under mu_, so a waiter cannot test the flag, miss the change and then sleep through the
    // notify.
    cancelled_ = true;
    cv_.notify_all();
  }
  // The order of the checks is the script's order: queued finals first, then the hang, then the
  // error, then an empty optional for the end of events. After a cancel the error is held back and
  // the events simply end.
  base::Result<std::optional<bridge::DesktopEvent>> WaitForEvent() override {
    std::unique_lock l(mu_);
    if (!queue_.empty()) {
      auto e = queue_.front();
      queue_.pop_front();
      return std::optional<bridge::DesktopEvent>(e);
    }
    // The wait gives up mu_ while it sleeps, which lets Cancel take it. If Cancel came first, the
    // predicate already holds and the call does not block.
    if (script_.hang) cv_.wait(l, [&] { return cancelled_; });
    if (script_.error && !cancelled_) return std::unexpected(base::Error(*script_.error));
    return std::optional<bridge::DesktopEvent>();
  }

 private:
  std::shared_ptr<ExecLog> log_;
  // A copy taken in Start, so a later Script call for the same label does not change a step
  // already under way.
  StepScript script_;
  std::string prompt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bridge::DesktopEvent> queue_;
  bool cancelled_ = false;
};

class OrchExecRig : public OrchStoreRig {
 protected:
  void SetUp() override {
    // Set before the base SetUp runs, so anything built there from host_ already finds the
    // factory. The lambdas hold the log by shared pointer rather than through the fixture, which
    // keeps it alive as long as a runtime's release may be called.
    host_.agentRuntime = [log = log_](const orchAgentSettings& profile) -> base::Result<orchAgentRuntime> {
      orchAgentRuntime rt;
      rt.runner = std::make_shared<ScriptedRunner>(log);
      rt.release = [log] {
        std::lock_guard l(log->mu);
        ++log->released;
      };
      std::lock_guard l(log->mu);
      log->profiles.push_back(profile);
      return rt;
    };
    OrchStoreRig::SetUp();
  }

  // Files a script under the exact prompt an agent step with this label sends; if that wording
  // changes, the lookup misses and the step ends with no output. A second call for the same label
  // replaces the first. Braced scripts follow the field order: finals, input tokens, output
  // tokens, error, hang.
  void Script(const std::string& label, StepScript s) {
    std::lock_guard l(log_->mu);
    log_->scripts["Execute the following workflow task: " + label] = std::move(s);
  }

  // Parses and saves a definition and gives back the id the store chose. A failure is reported
  // without ending the test, and the id is then empty.
  std::string SaveWorkflow(const std::string& json) {
    OrchWorkflowDefinition w;
    EXPECT_TRUE(FromJSON(base::Json::parse(json), &w).has_value());
    auto saved = orch_->SaveWorkflow(w);
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().Message());
    return saved ? saved->id : "";
  }

  // Starts the workflow and waits for its run to end; the run as stored.
  OrchRunRecord RunToEnd(const std::string& id, const std::string& kind = "manual") {
    auto started = orch_->ExecuteWorkflow(id, kind);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().Message());
    if (!started) return {};
    // The record handed back by the start is a snapshot from before the walk: running, with no
    // step begun. It does not change later, which is why the finished run is read again by its id
    // below.
    EXPECT_EQ(started->status, "running");
    for (const auto& s : started->node_executions) EXPECT_EQ(s.status, "pending");
    // Real time, not the fake clock: an upper bound that matters only when a run gets stuck.
    EXPECT_TRUE(orch_->runs.WaitIdle(20s));
    auto run = orch_->GetRun(started->id);
    EXPECT_TRUE(run.has_value());
    return run ? *run : OrchRunRecord{};
  }

  // Keyed by node id, so a comparison does not depend on the order of the step records.
  static std::map<std::string, std::string> Statuses(const OrchRunRecord& r) {
    std::map<std::string, std::string> out;
    for (const auto& s : r.node_executions) out[s.node_id] = s.status;
    return out;
  }

  std::vector<std::string> AuditEvents() {
    std::vector<std::string> out;
    for (const auto& l : AuditLines()) {
      // Keeps the events that begin with "run.", so lines about anything else do not disturb the
      // exact lists the tests compare.
      const std::string ev = l["event"];
      if (ev.rfind("run.", 0) == 0) out.push_back(ev);
    }
    return out;
  }

  // Built with the fixture, before SetUp copies the pointer into the runtime factory.
  std::shared_ptr<ExecLog> log_ = std::make_shared<ExecLog>();
};

// The labels on B's outgoing edges pick the branch: when the condition is met C runs and D is
// skipped, otherwise the other way round.
constexpr const char* kBranching = R"({"name": "Branches",
  "nodes": [{"id": "A", "type": "agent", "data": {"label": "check"}},
            {"id": "B", "type": "conditional", "data": {"condition": "contains error"}},
            {"id": "C", "type": "output"}, {"id": "D", "type": "output"}],
  "edges": [{"id": "1", "source": "A", "target": "B"},
            {"id": "2", "source": "B", "target": "C", "label": "true"},
            {"id": "3", "source": "B", "target": "D", "label": "false"}]})";

TEST_F(OrchExecRig, AConditionalSkipsTheBranchNotTaken) {
  struct Case {
    const char* answer;
    const char* c;
    const char* d;
    const char* condition;
  } cases[] = {
      {"An ERROR", "completed", "skipped", "Condition met \xE2\x80\x94 output contains \"error\""},
      {"fine", "skipped", "completed", "Condition not met \xE2\x80\x94 output does not contain \"error\""},
  };
  const std::string id = SaveWorkflow(kBranching);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Two finals at 10 + 5 tokens each make the 30 expected below, while the summary keeps only
    // the second text.
    Script("check", {{"first", c.answer}, 10, 5});
    // The file follows the walk: while A's agent runs, A is "running".
    std::vector<std::string> seen;
    // Set while no run is going, since nothing locks the log here. The hook refers to this pass's
    // seen, so it must be replaced before another run starts, as the next pass does.
    log_->onStart = [&](const std::string&) {
      auto runs = orch_->ListRuns(id);
      ASSERT_TRUE(runs.has_value());
      ASSERT_FALSE(runs->empty());
      for (const auto& s : (*runs)[0].node_executions) seen.push_back(s.node_id + ":" + s.status);
    };
    clock_->Advance(1s);  // each run its own trigger stamp, listed newest first
    auto run = RunToEnd(id);
    EXPECT_EQ(seen, (std::vector<std::string>{"A:running", "B:pending", "C:pending", "D:pending"}));
    EXPECT_EQ(run.status, "completed");
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(Statuses(run), (std::map<std::string, std::string>{
                                 {"A", "completed"}, {"B", "completed"}, {"C", c.c}, {"D", c.d}}));
    EXPECT_EQ(run.node_executions[0].output_summary, c.answer) << "the last final text wins";
    EXPECT_EQ(run.node_executions[0].tokens_used, 30);
    EXPECT_EQ(run.total_tokens, 30);
    EXPECT_EQ(run.node_executions[1].output_summary, c.condition);
    // The step records stand in the order A, B, C, D here, so index 2 is C and index 3 is D.
    const auto& skipped = std::string(c.c) == "skipped" ? run.node_executions[2] : run.node_executions[3];
    EXPECT_EQ(skipped.output_summary, "Skipped \xE2\x80\x94 conditional branch not taken");
    EXPECT_EQ(skipped.started_at, "");
    EXPECT_EQ(run.trigger_context.event_type, "manual");
    EXPECT_EQ(run.triggered_by, "local");
    EXPECT_NE(run.completed_at, "");
  }
  // Each run leaves one created and one completed line; a skipped branch does not count as a
  // failure.
  EXPECT_EQ(AuditEvents(), (std::vector<std::string>{"run.created", "run.completed", "run.created", "run.completed"}));
  auto audit = AuditLines();
  EXPECT_EQ(audit.back()["details"]["status"], "completed");
  EXPECT_TRUE(audit.back()["details"].contains("durationMs"));

  // Taken after the last run has ended: the runners lock the same mutex in Start, so holding it
  // across a run would block the step.
  std::lock_guard l(log_->mu);
  // One runtime for each agent step: one such step in each of two runs. The conditional and output
  // nodes ask for none.
  ASSERT_EQ(log_->profiles.size(), 2u);
  const orchAgentSettings& p = log_->profiles[0];
  EXPECT_EQ(p.Mode, "auto");
  EXPECT_EQ(p.ReasoningEffort, "medium");
  EXPECT_EQ(p.SystemPromptID, "vexil");
  EXPECT_FALSE(p.BeforeToolExec) << "a step without a definition has no guard";
  EXPECT_EQ(log_->starts[0], "Execute the following workflow task: check [auto]");
  EXPECT_EQ(log_->released, 2) << "each step lets its runtime go";
}

TEST_F(OrchExecRig, FailurePoliciesStopOrGoOn) {
  // Opens with a comma and closes the outer object, because it is appended to a head that holds
  // the name and perhaps the settings.
  const char* graph = R"(, "nodes": [{"id": "A", "type": "agent", "data": {"label": "fails"}},
                                     {"id": "B", "type": "trigger"}, {"id": "C", "type": "guardrail"}],
                         "edges": [{"id": "1", "source": "A", "target": "B"}, {"id": "2", "source": "B", "target": "C"}]})";
  // The final is delivered before the error, so the failed step keeps "partial" as its summary
  // next to its error text.
  Script("fails", {{"partial"}, 1, 1, "model gone"});

  // With "continue", B and C run although the step before them failed. The run counts as
  // completed, and its error field carries the note about failed nodes.
  auto cont = RunToEnd(SaveWorkflow(std::string(R"({"name": "Go on", "settings": {"failurePolicy": "continue"})") + graph));
  EXPECT_EQ(cont.status, "completed");
  EXPECT_EQ(cont.error, "Some nodes failed (failure policy: continue)");
  EXPECT_EQ(Statuses(cont), (std::map<std::string, std::string>{{"A", "failed"}, {"B", "completed"}, {"C", "completed"}}));
  EXPECT_EQ(cont.node_executions[0].error, "agent error: model gone");
  EXPECT_EQ(cont.node_executions[0].output_summary, "partial");
  EXPECT_EQ(cont.node_executions[1].output_summary, "Event received");
  EXPECT_EQ(cont.node_executions[2].output_summary, "Approved automatically");

  clock_->Advance(1s);
  // No settings here, so the default policy applies: the first failure ends the run, its message
  // names the node, and the later steps stay pending rather than skipped.
  auto stop = RunToEnd(SaveWorkflow(std::string(R"({"name": "Stop")") + graph));
  EXPECT_EQ(stop.status, "failed");
  EXPECT_EQ(stop.error, "Node \"A\" failed: agent error: model gone");
  EXPECT_EQ(Statuses(stop), (std::map<std::string, std::string>{{"A", "failed"}, {"B", "pending"}, {"C", "pending"}}));
  EXPECT_EQ(AuditEvents(), (std::vector<std::string>{"run.created", "run.completed", "run.created", "run.failed"}));
}

TEST_F(OrchExecRig, EmptyWorkflowsMissingTargetsAndTriggerKinds) {
  // A workflow without nodes is still a run: it is recorded, audited and completed at once. The
  // trigger kind passes through to the stored context.
  auto empty = RunToEnd(SaveWorkflow(R"({"name": "Nothing"})"), "cron");
  EXPECT_EQ(empty.status, "completed");
  EXPECT_TRUE(empty.node_executions.empty());
  EXPECT_EQ(empty.trigger_context.event_type, "cron");
  EXPECT_EQ(AuditEvents(), (std::vector<std::string>{"run.created", "run.completed"}));

  // An edge to a node that is not defined still gives that id a step record, since the sort lists
  // it too. There is nothing to run for it, so it stays pending and the run completes.
  auto dangling = RunToEnd(SaveWorkflow(R"({"name": "Dangling", "nodes": [{"id": "A", "type": "data_source"}],
      "edges": [{"id": "1", "source": "A", "target": "ghost"}]})"), "webhook");
  EXPECT_EQ(dangling.status, "completed");
  EXPECT_EQ(Statuses(dangling), (std::map<std::string, std::string>{{"A", "completed"}, {"ghost", "pending"}}));
  EXPECT_EQ(dangling.trigger_context.event_type, "webhook");
}

TEST_F(OrchExecRig, StartFailuresWriteNoRun) {
  const std::string off = SaveWorkflow(R"({"name": "Off Switch"})");
  auto def = orch_->GetWorkflow(off);
  def->enabled = false;
  ASSERT_TRUE(orch_->SaveWorkflow(*def).has_value());
  // Both refusals come back from the call itself instead of as a failed run, so the store and the
  // audit log must show no run afterwards.
  auto disabled = orch_->ExecuteWorkflow(off, "manual");
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().Message(), "workflow \"Off Switch\" is disabled");
  auto missing = orch_->ExecuteWorkflow("nope", "manual");
  ASSERT_FALSE(missing.has_value());
  // The message nests its causes: the load that failed, the id not found, then the system's own
  // error with the path tried.
  EXPECT_EQ(missing.error().Message(),
            "failed to load workflow \"nope\": workflow \"nope\" not found: open " + WorkflowsDir() +
                "/nope.yaml: no such file or directory");
  EXPECT_TRUE(orch_->ListRuns("")->empty());
  EXPECT_TRUE(AuditEvents().empty());
}

TEST_F(OrchExecRig, AgentStepsFromADefinition) {
  OrchAgentDefinition agent;
  ASSERT_TRUE(FromJSON(base::Json::parse(R"({"name": "Reviewer", "runtime": {"model": "m-1", "reasoningEffort": "max",
      "maxTurns": 7, "systemPrompt": "Be brief."}, "guardrails": {"readOnly": true}})"), &agent).has_value());
  auto saved = orch_->SaveAgent(agent);
  ASSERT_TRUE(saved.has_value());
  // A long answer of three-byte characters is cut on a character boundary.
  std::string long_answer;
  for (int i = 0; i < 200; ++i) long_answer += "\xE2\x82\xAC";  // 600 bytes
  Script("review", {{long_answer}});
  // With no final text, the summary falls back to a sentence made from the step's label.
  Script("quiet", {});
  auto run = RunToEnd(SaveWorkflow(R"({"name": "Review", "nodes": [
      {"id": "A", "type": "agent", "data": {"label": "review", "agent_ref": ")" + saved->id + R"("}},
      {"id": "B", "type": "agent", "data": {"label": "quiet"}},
      {"id": "C", "type": "agent", "data": {"label": "lost", "agent_ref": "no-such-agent"}}],
      "settings": {"failurePolicy": "continue"}})"));
  const std::string& summary = run.node_executions[0].output_summary;
  EXPECT_TRUE(base::ValidUTF8(summary));
  EXPECT_LE(summary.size(), 500u);
  // Each character takes 3 bytes, so 165 of them fill 495 bytes and the dots bring the summary to
  // 498. One more character would make 501, over the limit of 500.
  EXPECT_EQ(summary, long_answer.substr(0, 495) + "...");
  EXPECT_EQ(run.node_executions[1].output_summary, "Agent \"quiet\" completed");
  EXPECT_EQ(run.node_executions[2].status, "failed");
  // Only the start is compared, because the rest holds the path and the system's error text.
  EXPECT_EQ(run.node_executions[2].error.rfind("agent \"no-such-agent\" not found: open ", 0), 0u)
      << run.node_executions[2].error;
  // The stored file reads back as valid UTF-8 through PyYAML.
  EXPECT_EQ(PyYAML(RunsDir() + "/" + run.id + ".yaml")["node_executions"][0]["output_summary"], summary);

  std::lock_guard l(log_->mu);
  // Two, not three: the step whose agent_ref cannot be loaded fails before a runtime is asked for.
  ASSERT_EQ(log_->profiles.size(), 2u);
  const orchAgentSettings& p = log_->profiles[0];
  EXPECT_EQ(p.Model, "m-1");
  EXPECT_EQ(p.ReasoningEffort, "medium") << "\"max\" is not one the step passes on";
  EXPECT_EQ(p.MaxTurns, 7);
  EXPECT_EQ(p.SystemPromptOverride, "Be brief.");
  // The readOnly guardrail reaches the step as this hook. The first part of its answer is false
  // for apply_patch with file effects, which means the call is refused.
  ASSERT_TRUE(p.BeforeToolExec);
  EXPECT_FALSE(p.BeforeToolExec("apply_patch", base::Json::object(), tools::ToolEffects::Files()).first);
}

TEST_F(OrchExecRig, AHangingStepIsCancelledAtItsLimit) {
  OrchAgentDefinition agent;
  agent.name = "Slow";
  agent.guardrails.max_duration_minutes = 1;
  auto saved = orch_->SaveAgent(agent);
  ASSERT_TRUE(saved.has_value());
  // One final at 2 + 3 tokens, no error, then a hang that lasts until Cancel.
  Script("wait", {{"half done"}, 2, 3, std::nullopt, true});
  // Started directly and not through RunToEnd, which would wait for the run's end while nobody
  // moves the clock.
  auto started = orch_->ExecuteWorkflow(SaveWorkflow(R"({"name": "Slow", "nodes": [
      {"id": "A", "type": "agent", "data": {"label": "wait", "agent_ref": ")" + saved->id + R"("}},
      {"id": "B", "type": "output"}]})"), "manual");
  ASSERT_TRUE(started.has_value());
  // The step must have set its timer before the clock moves. Advancing earlier would start the
  // minute from a later time, and the 60 seconds below would not reach it.
  ASSERT_TRUE(clock_->WaitForTimers(1, std::chrono::milliseconds(20000)));
  EXPECT_FALSE(orch_->runs.WaitIdle(100ms)) << "the step waits for its limit";
  // 59 of the 60 seconds have passed, so the step must still be waiting; the next second reaches
  // the limit exactly.
  clock_->Advance(59s);
  EXPECT_FALSE(orch_->runs.WaitIdle(100ms));
  clock_->Advance(1s);
  ASSERT_TRUE(orch_->runs.WaitIdle(20s));
  auto run = orch_->GetRun(started->id);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, "failed");
  // The cancelled runner just ends its events without an error, so this text comes from the step's
  // limit. The output and the 5 tokens received before the hang are kept.
  EXPECT_EQ(run->node_executions[0].error, "agent timed out after 1 minutes");
  EXPECT_EQ(run->node_executions[0].output_summary, "half done");
  EXPECT_EQ(run->node_executions[0].tokens_used, 5);
  EXPECT_EQ(run->error, "Node \"A\" failed: agent timed out after 1 minutes");
  EXPECT_EQ(run->node_executions[1].status, "pending");
  std::lock_guard l(log_->mu);
  EXPECT_EQ(log_->cancels, (std::vector<std::string>{"Execute the following workflow task: wait"}));
  EXPECT_EQ(log_->released, 1) << "a step stopped at its limit lets its runtime go too";
}

TEST_F(OrchExecRig, TheRunDeadlineFailsTheNextStep) {
  Script("slow", {{"ok"}});
  // Moves the clock 31 minutes while A is starting, past the 30 the workflow allows. A still
  // completes; the deadline shows at the next step, so B fails and C is never begun.
  log_->onStart = [&](const std::string&) { clock_->Advance(std::chrono::minutes(31)); };
  auto run = RunToEnd(SaveWorkflow(R"({"name": "Deadline", "settings": {"timeoutMinutes": 30}, "nodes": [
      {"id": "A", "type": "agent", "data": {"label": "slow"}}, {"id": "B", "type": "output"},
      {"id": "C", "type": "output"}]})"));
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error, "Workflow timed out after 30 minutes");
  EXPECT_EQ(Statuses(run), (std::map<std::string, std::string>{{"A", "completed"}, {"B", "failed"}, {"C", "pending"}}));
  EXPECT_EQ(run.node_executions[1].error, "workflow timeout exceeded");
}

// An agent's MCP servers take their settings from the user's mcp.json; a
// name the user has not configured is left out with a warning.
TEST_F(OrchExecRig, MCPServersComeFromTheUsersListAndUnknownNamesAreLeftOut) {
  // "other" is configured but the agent does not name it, so it must not reach the runner.
  Write(home_.vorlanDir() + "/mcp.json", R"({"mcpServers": {"docs": {"command": "docs-server"}, "other": {"command": "x"}}})");
  OrchAgentDefinition agent;
  ASSERT_TRUE(FromJSON(base::Json::parse(R"({"name": "Tools", "mcpServers": [{"name": "docs"}, {"name": ""},
      {"name": "missing", "required": true}]})"), &agent).has_value());
  auto saved = orch_->SaveAgent(agent);
  ASSERT_TRUE(saved.has_value());
  Script("mcp", {{"ok"}});
  auto run = RunToEnd(SaveWorkflow(R"({"name": "With MCP", "nodes": [
      {"id": "A", "type": "agent", "data": {"label": "mcp", "agent_ref": ")" + saved->id + R"("}}]})"));
  EXPECT_EQ(run.status, "completed") << run.error;
  // The list is exact: the entry with an empty name is dropped without a warning, and "missing"
  // gets one but does not fail the run, even though it is marked required.
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "warn [desktop] workflow \"With MCP\": MCP server \"missing\" is not configured; left out"}));
  std::lock_guard l(log_->mu);
  EXPECT_EQ(log_->mcpSets, (std::vector<std::vector<std::string>>{{"docs"}}));
}

// Checks the order in which steps are walked: nodes with no incoming edges start in listed order,
// and others join the queue once their last predecessor is out.
TEST(OrchOrder, KahnWithAFifoQueue) {
  auto nodes = [](std::initializer_list<const char*> ids) {
    std::vector<OrchWorkflowNode> out;
    for (const char* id : ids) out.push_back({id, "output"});
    return out;
  };
  auto edges = [](std::initializer_list<std::pair<const char*, const char*>> es) {
    std::vector<OrchWorkflowEdge> out;
    for (auto [s, t] : es) out.push_back({"", s, t});
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(orchTopologicalSort(nodes({"A", "B", "C"}), edges({{"A", "C"}, {"B", "C"}})), (V{"A", "B", "C"}));
  // In a cycle neither node ever becomes free, yet both must come out, in the order listed, so no
  // step is lost.
  EXPECT_EQ(orchTopologicalSort(nodes({"X", "Y"}), edges({{"X", "Y"}, {"Y", "X"}})), (V{"X", "Y"}));
  // Edges outrank the listing: C is listed first but waits for B, which waits for A.
  EXPECT_EQ(orchTopologicalSort(nodes({"C", "A", "B"}), edges({{"A", "B"}, {"B", "C"}})), (V{"A", "B", "C"}));
  EXPECT_EQ(orchTopologicalSort(nodes({"A"}), edges({{"A", "ghost"}})), (V{"A", "ghost"}));
  // A frees C before B because its edge to C is listed first, and the queue keeps that order. D
  // waits until both are out.
  EXPECT_EQ(orchTopologicalSort(nodes({"A", "B", "C", "D"}), edges({{"A", "C"}, {"A", "B"}, {"B", "D"}, {"C", "D"}})),
            (V{"A", "C", "B", "D"}));
}

TEST(OrchCondition, TheSevenRules) {
  const std::string dash = "\xE2\x80\x94";
  // Pairs a node's data with the output it judges. A missing or non-string condition counts as
  // true. Keywords and "contains" ignore case and outer spaces; "equals" trims too but is
  // case-sensitive, so "  Done " matches and "done" does not. Any other text is searched for
  // without regard to case, so "Build OK" is found in "build ok!". A condition of spaces alone
  // matches "anything", while the message quotes it untrimmed.
  struct Case {
    const char* data;
    const char* input;
    std::string want;
  } cases[] = {
      {"{}", "x", "Condition met " + dash + " no expression (default true)"},
      {R"({"condition": 3})", "x", "Condition met " + dash + " no expression (default true)"},
      {R"({"condition": " Always "})", "", "Condition met " + dash + " always true"},
      {R"({"condition": "never"})", "x", "Condition not met " + dash + " always false"},
      {R"({"condition": "not empty"})", "  ", "Condition not met " + dash + " output is empty"},
      {R"({"condition": "!empty"})", "x", "Condition met " + dash + " output is not empty"},
      {R"({"condition": "contains  Error "})", "an ERROR here", "Condition met " + dash + " output contains \"error\""},
      {R"({"condition": "equals Done"})", "  Done ", "Condition met " + dash + " output equals \"Done\""},
      {R"({"condition": "equals Done"})", "done", "Condition not met " + dash + " output does not equal \"Done\""},
      {R"({"condition": "   "})", "anything", "Condition met " + dash + " output matches \"   \""},
      {R"({"condition": "Build OK"})", "build ok!", "Condition met " + dash + " output matches \"Build OK\""},
      {R"({"condition": "Build OK"})", "failed", "Condition not met " + dash + " output does not match \"Build OK\""},
  };
  for (const auto& c : cases) {
    OrchWorkflowNode n{"B", "conditional", {}, base::Json::parse(c.data)};
    // The whole sentence is compared, since the verdict and its reason are both stored as the
    // step's summary.
    EXPECT_EQ(orchEvaluateCondition(n, c.input), c.want) << c.data << " / " << c.input;
  }
}

}  // namespace
}  // namespace vorlan::desktop::app
