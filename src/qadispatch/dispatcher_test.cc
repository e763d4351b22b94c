/*
 * Drives the dispatcher against a real subagent manager whose children are scripted fakes,
 * covering both dispatch modes, the tier limits, cancellation, a missing manager and the prompt
 * texts. Rig wires the pieces together: the manager's factory logs each request and hands out one
 * QARunner, and a recording receiver turns events into comparable strings. Timing tests move a
 * fake clock by hand, and must first wait until the child is running so that the limit has been
 * set before time advances.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "qadispatch/qadispatch.h"
#include "tools/qa/qa.h"
#include "tools/subagent/fake_runner.h"
#include "tools/subagent/manager.h"

namespace vorlan::qadispatch {
namespace {

namespace sub = tools::subagent;

// A QA child: records its findings through the real findings tool, then
// answers or blocks as its script says; the manager reads the digest.
class QARunner : public sub::testing::FakeRunner, public sub::QAFindingsProvider {
 public:
  QARunner(std::vector<sub::testing::Attempt> script, std::vector<tools::Json> findings)
      : FakeRunner(std::move(script)), findings_(std::move(findings)) {}
  sub::RunOutcome Run(const base::Context& ctx, const std::string& id, const std::string& prompt,
                      const std::vector<std::string>& images) override {
    // Findings go in before the scripted part, so they are already there even while the run
    // blocks.
    for (const auto& f : findings_) (void)tool.Exec("record_finding", f);
    return FakeRunner::Run(ctx, id, prompt, images);
  }
  // An empty list yields no digest at all, which the dispatcher reports as having no blocking
  // findings. One high bug gives Total 1, a count of 1 under "high" and HasBlocking true; a low
  // one alone would leave HasBlocking false.
  std::optional<sub::QAFindingsPayload> GetQAFindings() override {
    auto list = tool.GetList();
    if (list.Items.empty()) return std::nullopt;
    sub::QAFindingsPayload out;
    for (const auto& f : list.Items) {
      out.Findings.push_back({f.ID, f.Type, f.Title, f.Description, f.Severity, f.Status, f.Category});
      ++out.Summary.BySeverity[f.Severity];
      if (f.Severity == "critical" || f.Severity == "high" || f.Severity == "medium") out.Summary.HasBlocking = true;
    }
    out.Summary.Total = static_cast<int64_t>(list.Items.size());
    return out;
  }
  tools::qa::Tool tool;

 private:
  std::vector<tools::Json> findings_;
};

// Locked because a background check publishes completion from its waiting thread while the test
// reads from its own.
class RecordingEvents : public Events {
 public:
  void QAStarted(const base::Context&, const std::string& id, const std::string& source,
                 const std::string& summary) override {
    std::lock_guard lock(mu);
    lines.push_back("started " + id + "|" + source + "|" + summary);
  }
  void QACompleted(const base::Context&, const std::string& id, bool success, const std::string& output,
                   const std::string& error) override {
    std::lock_guard lock(mu);
    // The generated id stays out of the line, so tests can compare exact text; it is kept in ids
    // instead.
    lines.push_back(std::string("completed ") + (success ? "ok" : "fail") + "|" + output + "|" + error);
    ids.push_back(id);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines, ids;
};

tools::Json highBug() {
  return tools::Json{{"id", "b"}, {"type", "bug"}, {"title", "T"}, {"description", "D"}, {"severity", "high"}};
}

struct Rig {
  explicit Rig(std::vector<sub::testing::Attempt> script, std::vector<tools::Json> findings = {}) {
    runner = std::make_shared<QARunner>(std::move(script), std::move(findings));
    // The factory captures this, so a Rig must stay where it was built. The log members are
    // declared before the manager and therefore outlive it.
    manager = sub::SubagentManager::NewManager(
        "/tmp", [this](const base::Context&, const std::string& task, const std::string& type, bool readOnly,
                       const std::vector<sub::ImageContent>&) -> base::Result<sub::RunnerPtr> {
          std::lock_guard lock(mu);
          tasks.push_back(task);
          types.push_back(type);
          readOnlies.push_back(readOnly);
          // Every request gets the same runner, so children started through one Rig share its
          // script and findings.
          return runner;
        });
    manager->SetWallClockTimeout(base::Duration::zero());
    events = std::make_shared<RecordingEvents>();
    dispatcher = std::make_unique<Dispatcher>(manager, events);
  }
  ~Rig() {
    // The dispatcher goes first: its destructor joins the waiting threads, which still call into
    // the manager, and only then are leftover children killed.
    dispatcher.reset();
    manager->KillAllSubagents();
  }
  std::mutex mu;
  std::vector<std::string> tasks, types;
  std::vector<bool> readOnlies;
  std::shared_ptr<QARunner> runner;
  std::shared_ptr<sub::SubagentManager> manager;
  std::shared_ptr<RecordingEvents> events;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST(QADispatcherTest, ForegroundCheckCarriesTheDigestAndPublishesBothEvents) {
  // The run succeeds although its finding blocks, which shows the two results are reported
  // separately.
  Rig rig({{.output = "checked"}}, {highBug()});
  auto r = rig.dispatcher->Dispatch(base::Context::Background(), "did things", "worker-1", 1);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Output, "checked");
  EXPECT_TRUE(r->HasBlockingFindings);
  ASSERT_TRUE(r->Findings);
  EXPECT_EQ(r->Findings->Findings.at(0).Title, "T");
  EXPECT_EQ(rig.types, std::vector<std::string>{"qa"});
  EXPECT_EQ(rig.readOnlies, std::vector<bool>{false});
  auto inst = rig.manager->GetSubagent(r->AgentID);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->ShortLabel, "QA: worker-1");
  EXPECT_FALSE(inst->RunInBackground);
  EXPECT_EQ(rig.events->Lines(),
            (std::vector<std::string>{"started |worker-1|did things", "completed ok|checked|"}));
}

TEST(QADispatcherTest, ForegroundLimitFollowsTheTier) {
  // Tier 0 stands for the default branch, which applies to every tier except 1.
  for (int64_t tier : {1, 0}) {
    SCOPED_TRACE(tier);
    auto clock = std::make_shared<base::FakeClock>();
    auto ctx = base::Context::Background(clock);
    Rig rig({{.output = "", .block = true}});
    // Dispatch blocks until the child ends, so it needs its own thread while this one moves the
    // clock.
    auto fut = std::async(std::launch::async, [&] { return rig.dispatcher->Dispatch(ctx, "s", "w", tier); });
    // Dispatch sets its deadline before starting the child, so once the child runs, the limit
    // counts from the clock's starting time.
    ASSERT_TRUE(rig.runner->WaitRunning());
    const auto limit = tier == 1 ? std::chrono::minutes(6) : std::chrono::minutes(20);
    // Minute by minute, with the child showing activity so that only the
    // check's own limit can end it.
    for (auto t = std::chrono::minutes(0); t + std::chrono::minutes(1) < limit; t += std::chrono::minutes(1)) {
      rig.runner->EmitTool("read_file", "x");
      clock->Advance(std::chrono::minutes(1));
    }
    rig.runner->EmitTool("read_file", "x");
    clock->Advance(std::chrono::seconds(59));
    // For tier 1, five one-minute steps plus 59 seconds make 5:59, one second short of the limit;
    // for tier 0, nineteen steps make 19:59. The 50 ms here are real time, giving a premature end
    // a chance to show.
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->Advance(std::chrono::seconds(1));
    // The check comes back as a Result with TimedOut set, not as an error, because the caller's
    // own context is still running.
    auto r = fut.get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Success);
    EXPECT_TRUE(r->TimedOut);
    EXPECT_FALSE(r->HasBlockingFindings);
  }
}

TEST(QADispatcherTest, BackgroundCheckPollsAndFinishesOnce) {
  auto clock = std::make_shared<base::FakeClock>();
  auto ctx = base::Context::Background(clock);
  // The handler refers to the promise and the counter, so both are declared before the Rig, whose
  // destructor joins the thread that runs it.
  std::promise<base::Result<Result>> got;
  std::atomic<int> calls{0};
  Rig rig({{.output = "bg done", .block = true}}, {highBug()});
  auto id = rig.dispatcher->DispatchBackground(ctx, "s", "owner", 0, [&](const base::Result<Result>& r) {
    // Only the first call sets the promise, since a second set_value would throw; the counter
    // exposes a repeat instead.
    if (calls.fetch_add(1) == 0) got.set_value(r);
  });
  ASSERT_TRUE(id) << id.error().Message();
  auto inst = rig.manager->GetSubagent(*id);
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->RunInBackground);
  ASSERT_TRUE(rig.runner->WaitRunning());
  {
    // The factory writes these logs under the same mutex, possibly from another thread.
    std::lock_guard lock(rig.mu);
    ASSERT_EQ(rig.tasks.size(), 1u);
    EXPECT_EQ(rig.tasks[0], TaskText("owner", "s", 0, true));
  }
  rig.runner->Release();
  // The waiting task notices only at its next 500 ms tick.
  auto fut = got.get_future();
  // One advance may not be enough: a step taken before the waiting thread arms its next timer does
  // not count toward that timer. Repeating up to 1000 times, with 5 ms of real waiting each,
  // bounds the loop at roughly five seconds.
  for (int i = 0; i < 1000 && fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
    clock->Advance(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AgentID, *id);
  EXPECT_EQ(r->Output, "bg done");
  EXPECT_TRUE(r->HasBlockingFindings);
  // Destroying the dispatcher joins the waiting thread, so the call count and event lines below
  // are final.
  rig.dispatcher.reset();
  EXPECT_EQ(calls.load(), 1);
  auto lines = rig.events->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "completed ok|bg done|");
}

TEST(QADispatcherTest, BackgroundWaitEndedByItsContextReportsTheError) {
  std::promise<base::Result<Result>> got;
  // The child ignores cancellation and stays blocked, so a last lookup cannot find it finished and
  // the wait must end with the context's error.
  Rig rig({{.output = "", .block = true, .ignore_cancel = true}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The handler sets the promise without a guard, so this also relies on being called just once.
  auto id = rig.dispatcher->DispatchBackground(ctx, "s", "owner", 1, [&](const base::Result<Result>& r) { got.set_value(r); });
  ASSERT_TRUE(id);
  ASSERT_TRUE(rig.runner->WaitRunning());
  cancel();
  auto fut = got.get_future();
  // This context uses the default clock, so the allowance is in real seconds.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  // Lets the still blocked child return before the Rig is torn down.
  rig.runner->Release();
}

TEST(QADispatcherTest, NoManagerFailsBothWays) {
  // The manager check comes before anything is published or started, so the null receiver and null
  // handler are never reached.
  Dispatcher d(nullptr, nullptr);
  auto fg = d.Dispatch(base::Context::Background(), "s", "a", 0);
  ASSERT_FALSE(fg);
  EXPECT_EQ(fg.error().Message(), "QA dispatcher has no subagent manager");
  auto bg = d.DispatchBackground(base::Context::Background(), "s", "a", 0, nullptr);
  ASSERT_FALSE(bg);
  EXPECT_EQ(bg.error().Message(), "QA dispatcher has no subagent manager");
}

TEST(QADispatcherTest, TaskTextsOfTheTiers) {
  const std::string open = "QA verification requested for agent w.\n\nSummary of work completed:\nS\n\n";
  const std::string close =
      "Record all findings using the QA tools (record_finding, update_finding). At the end, call "
      "get_findings_summary and provide your overall assessment.";
  // Tier 2 is included to show that it reads like tier 0, not like tier 1.
  for (int64_t tier : {0, 1, 2}) {
    for (bool bg : {false, true}) {
      auto t = TaskText("w", "S", tier, bg);
      EXPECT_TRUE(t.starts_with(open));
      EXPECT_TRUE(t.ends_with(close));
      // The search is case-sensitive: these capitals occur only in the tier 1 opening, while the
      // step list writes the phrase in lower case.
      EXPECT_EQ(t.find("CODE REVIEW") != std::string::npos, tier == 1);
      EXPECT_EQ(t.find("Your verification must:") != std::string::npos, tier == 1 && !bg);
      // This tool name occurs only in the testing strategy, so it reveals whether a background
      // prompt left that block out.
      EXPECT_EQ(t.find("os_screenshot_desktop") != std::string::npos, tier != 1 && !bg);
      EXPECT_EQ(t.find("adversarial mindset") != std::string::npos, tier != 1);
    }
  }
  // The sentence spans two adjacent string literals in the source, so finding it whole proves the
  // space at the join is present.
  EXPECT_TRUE(TaskText("w", "S", 1, false).find("behavioural testing happens at the subplanner level.") !=
              std::string::npos);
}

}  // namespace
}  // namespace vorlan::qadispatch
