/*
 * Drives the scan tool through its calls and checks the life of its jobs: queueing, debounce,
 * staleness, retry, disabling and shutdown. A fixture joins a real git repository to a fake clock,
 * a fake engine holder and an optional scan body that replaces the tool's own. Jobs run on threads
 * of their own, so tests wait in real time for a status and move the fake clock only to fire
 * timers. Where a timeout matters, the clock may move only after the job has armed its timers.
 * State shared with those threads is atomic or held under a mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "tools/duplicate/duplicate.h"
#include "tools/duplicate/test_support.h"

namespace vorlan::tools::duplicate {
namespace {

using namespace std::chrono_literals;
using testsupport::HomeScope;
using testsupport::Repo;

// An engine holder under the test's control: never ready until told,
// failing starts, restarts counted.
class FakeHolder final : public EngineHolder {
 public:
  // Starting changes nothing but the count, so the engine stays not ready until SetReady is
  // called.
  void Start(const std::string&) override { starts++; }
  // The flag and the error are copied under one lock, so a job cannot see half of an update.
  EngineStatus Status() override {
    std::lock_guard lock(mu);
    return {ready, startErr};
  }
  // The restart itself succeeds; its outcome shows only in the next Status, where the error set
  // aside for after the restart replaces the first one.
  base::Result<void> Restart() override {
    std::lock_guard lock(mu);
    restarts++;
    startErr = restartErr;
    return base::Ok();
  }
  // Null even when ready. The test that runs the tool's own scan with a ready engine has no edited
  // files, so the scan completes without an engine.
  std::shared_ptr<ScanEngine> Engine() override { return nullptr; }
  void Close() override { closes++; }

  void SetReady(bool r) {
    std::lock_guard lock(mu);
    ready = r;
  }
  void SetStartErr(std::string e, std::string afterRestart) {
    std::lock_guard lock(mu);
    startErr = std::move(e);
    restartErr = std::move(afterRestart);
  }

  // Guards the ready flag and both error strings. The counters are atomic because tests read them
  // without the lock.
  std::mutex mu;
  bool ready = false;
  std::string startErr, restartErr;
  std::atomic<int> starts{0}, restarts{0}, closes{0};
};

// A scan body that blocks until released (or its context ends).
class Gate {
 public:
  // Releases are counted, not signalled once, so one that comes before the scan reaches Pass is
  // not lost.
  void Release() {
    std::lock_guard lock(mu_);
    open_++;
    cv_.notify_all();
  }
  // Waits for the n-th release.
  base::Result<void> Pass(const base::Context& ctx, int n) {
    std::unique_lock lock(mu_);
    // Nothing notifies the condition variable when the context ends, so the wait wakes every 2 ms
    // to look at it.
    while (open_ < n) {
      if (ctx.IsDone()) return base::Fail(*ctx.Err());
      cv_.wait_for(lock, 2ms);
    }
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
};

// Make has to be called before any helper that uses the tool; it is separate from the constructor
// so that each test can pass its own scan body.
struct JobsFixture {
  HomeScope home;
  Repo repo;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::TimePoint(std::chrono::seconds(1790000000)));
  std::shared_ptr<FakeHolder> holder = std::make_shared<FakeHolder>();
  std::shared_ptr<Tool> tool;
  std::atomic<int> disables{0};
  std::atomic<int> scans{0};
  std::vector<ScanOptions> seen;  // guarded by seenMu
  std::mutex seenMu;

  JobsFixture() { repo.Commit("second"); }

  // An empty run leaves the tool its own scan body, which waits for the engine. Without a holder
  // the tool has no engine at all, which is a different failure from one that is not ready.
  void Make(RunScanFunc run = {}, bool withHolder = true) {
    ToolConfig c;
    c.root = repo.work();
    c.sessionRoot = repo.work();
    c.clock = clock;
    if (withHolder) c.engine = holder;
    c.runScan = std::move(run);
    tool = New(c);
    // The callback is set before indexing starts, so a later disable cannot be missed by the
    // counter.
    tool->SetDisableCallback([this](const std::string&) { disables++; });
    tool->StartBackgroundIndexing();
  }
  // A scan body that records its options and succeeds with no clones.
  RunScanFunc Recording(std::function<void(int)> during = {}) {
    // The scan number starts at 1 and is also returned as metadata n, so a test can tell which run
    // produced a result.
    return [this, during](const base::Context&, const ScanOptions& o, base::Json*) -> base::Result<ScanOutcome> {
      const int n = ++scans;
      {
        std::lock_guard lock(seenMu);
        seen.push_back(o);
      }
      // Runs after the options are recorded and the lock is released, but before the scan returns,
      // so its changes to the repository fall within the scan.
      if (during) during(n);
      ScanOutcome out;
      out.report = ScanReport{};
      out.metadata = base::Json{{"n", n}};
      return out;
    };
  }

  // For calls that must succeed: an error fails the test and yields a null value. Tests that
  // expect an error use Exec directly.
  base::Json Call(const std::string& name, base::Json args = base::Json::object()) {
    auto r = tool->Exec(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().Message());
    return r ? *r : base::Json();
  }
  // An unknown job gives an empty string, which matches no status, so a test may poll for a job
  // that does not exist yet.
  std::string Status(const std::string& id) {
    auto j = tool->Job(id);
    return j ? j->status : "";
  }
  // Waits (really) until pred holds; false after 20 s.
  bool WaitUntil(const std::function<bool()>& pred) {
    // 10000 rounds of 2 ms make the 20 s; slow wakeups only lengthen it.
    for (int i = 0; i < 10000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  // Moves the fake time by step until pred holds, each step only once the
  // timers the job parks on are armed (a job's deadline and its pause: 2;
  // the retry waiter's pause: 1). The deadline is armed before git runs and
  // the pause only after, so a step never lands while git runs, however slow
  // it is. False after 60 s of real time.
  bool AdvanceUntil(const std::function<bool()>& pred, base::Duration step, size_t timers = 2) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > giveUp) return pred();
      // A short wait, so a job that ends instead of parking is seen at once.
      if (clock->WaitForTimers(timers, 10ms)) clock->Advance(step);
    }
    return true;
  }
  // waiting_for_index ends this job's own run, as its retry gets a new job, so waiting for it to
  // change would hang. An unknown job is not final.
  bool Final(const std::string& id) {
    const std::string s = Status(id);
    return s == "completed" || s == "failed" || s == "stale" || s == "waiting_for_index";
  }
};

TEST(DupJobs, TwoStartsShareAJobAndTheLatestOptionsRunNext) {
  JobsFixture f;
  Gate gate;
  f.Make([&](const base::Context& ctx, const ScanOptions& o, base::Json* m) -> base::Result<ScanOutcome> {
    // Passing the scan's own number lets the first release free only the first scan. The second
    // stays blocked until its own release, so its running status can be observed.
    if (auto r = gate.Pass(ctx, ++f.scans); !r) return base::Fail(r.error());
    {
      std::lock_guard lock(f.seenMu);
      f.seen.push_back(o);
    }
    (void)m;
    return ScanOutcome{ScanReport{}, base::Json::object()};
  });
  base::Json first = f.Call(kStartScanName, {{"min_tokens", 90}});
  EXPECT_EQ(first["job_id"], "duplicate-1");
  // The first job has to be running before the next starts, so that they find a busy tool and are
  // queued behind it.
  ASSERT_TRUE(f.WaitUntil([&] { return f.Status("duplicate-1") == "running"; }));
  base::Json second = f.Call(kStartScanName, {{"min_tokens", 99}, {"base_ref", "main"}});
  // This request replaces the queued one before it, so 101 and not 99 must reach the second job.
  // The 7.0 checks that a whole number written as a float is accepted.
  base::Json third = f.Call(kStartScanName, {{"min_tokens", 101}, {"min_lines", 7.0}, {"base_ref", "main"}});
  EXPECT_EQ(second["job_id"], "duplicate-1");
  EXPECT_EQ(third["job_id"], "duplicate-1");
  EXPECT_EQ(third["status"], "running");
  gate.Release();
  // The queued options become a job of their own only after the first has ended, so by now
  // duplicate-1 must be completed.
  ASSERT_TRUE(f.WaitUntil([&] { return f.Status("duplicate-2") == "running"; }));
  EXPECT_EQ(f.Status("duplicate-1"), "completed");
  gate.Release();
  ASSERT_TRUE(f.WaitUntil([&] { return f.Final("duplicate-2"); }));
  EXPECT_EQ(f.Status("duplicate-2"), "completed");
  EXPECT_EQ(f.tool->JobIDs(), (std::vector<std::string>{"duplicate-1", "duplicate-2"}));
  std::lock_guard lock(f.seenMu);
  ASSERT_EQ(f.seen.size(), 2u);
  EXPECT_EQ(f.seen[0].MinTokens, 90);
  EXPECT_EQ(f.seen[0].BaseRef, "origin/main");  // the upstream
  EXPECT_EQ(f.seen[0].Timeout, base::Duration(180s));
  EXPECT_EQ(f.seen[1].MinTokens, 101);  // the latest request won
  EXPECT_EQ(f.seen[1].MinLines, 7);
  EXPECT_EQ(f.seen[1].BaseRef, "main");
}

TEST(DupJobs, CallsDecodeTheirArgumentsAndFindJobs) {
  JobsFixture f;
  f.Make(f.Recording());
  for (const char* name : {kScanStatusName, kScanResultName}) {
    auto none = f.tool->Exec(name, base::Json::object());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Message(), "no duplicate scan job found");
  }
  auto unknown = f.tool->Exec("duplicate_code_other", base::Json::object());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown tool: duplicate_code_other");
  // A wrong type is an error to the caller, while the zero and negative numbers below are replaced
  // by defaults.
  EXPECT_FALSE(f.tool->Exec(kStartScanName, {{"min_tokens", "many"}}).has_value());

  f.Call(kStartScanName, {{"timeout_seconds", -4}, {"min_tokens", 0}});
  ASSERT_TRUE(f.WaitUntil([&] { return f.Final("duplicate-1"); }));
  auto job = f.tool->Job("duplicate-1");
  EXPECT_EQ(job->options.Timeout, base::Duration(180s));
  EXPECT_EQ(job->options.MinTokens, 80);
  EXPECT_EQ(job->options.MinLines, 5);

  // A blank job_id counts as not given and selects the latest job. An unknown id, as in
  // duplicate-9 below, is an error and does not fall back to it.
  base::Json status = f.Call(kScanStatusName, {{"job_id", "  "}});
  EXPECT_EQ(status["job_id"], "duplicate-1");
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["metadata"]["n"], 1);
  // The job completed although the engine never became ready, because waiting for the engine
  // belongs to the scan body that the fixture replaced.
  EXPECT_EQ(status["engine_ready"], false);
  EXPECT_EQ(status["engine_start_error"], "");
  // The report is left out of the status and returned only by the result call.
  EXPECT_FALSE(status.contains("duplicatedCodeReport"));
  base::Json result = f.Call(kScanResultName, {{"job_id", "duplicate-1"}});
  EXPECT_EQ(result["duplicatedCodeReport"]["relevantDuplicates"], base::Json::array());
  EXPECT_FALSE(f.tool->Exec(kScanResultName, {{"job_id", "duplicate-9"}}).has_value());

  std::vector<std::string> names;
  for (const ToolDefinition& d : f.tool->Definitions()) {
    names.push_back(d.name);
    EXPECT_EQ(d.strict, false);
    EXPECT_EQ(d.parameters["required"], base::Json::array());
    EXPECT_EQ(d.parameters["additionalProperties"], false);
  }
  EXPECT_EQ(names, (std::vector<std::string>{kStartScanName, kScanStatusName, kScanResultName}));
}

TEST(DupJobs, TurnEndsAreDebouncedIntoOneScan) {
  JobsFixture f;
  f.Make(f.Recording());
  // The calls fall at 0, 1 and 2 s and each restarts the 1.5 s pause, so the scan is due at 3.5 s.
  // The loop ends at 3 s, and the steps below go to 3.4 s and then 3.5 s.
  for (int i = 0; i < 3; i++) {
    f.tool->ScheduleTurnEndScan();
    f.clock->Advance(1s);
  }
  EXPECT_TRUE(f.tool->JobIDs().empty());
  f.clock->Advance(400ms);  // 1.4 s after the third
  EXPECT_TRUE(f.tool->JobIDs().empty());
  f.clock->Advance(100ms);
  // No wait is needed here: the job is created while Advance fires the timer, and only its run
  // goes on elsewhere.
  ASSERT_EQ(f.tool->JobIDs().size(), 1u);
  ASSERT_TRUE(f.WaitUntil([&] { return f.Final("duplicate-1"); }));
  EXPECT_EQ(f.tool->Job("duplicate-1")->options.Trigger, "turn_end");
  EXPECT_EQ(f.scans.load(), 1);
  // Had the two earlier calls left timers behind, they would fire now and add jobs.
  f.clock->Advance(10s);
  EXPECT_EQ(f.tool->JobIDs().size(), 1u);
}

TEST(DupJobs, AnEditDuringTheScanMakesTheJobStaleAndRunsItAgain) {
  JobsFixture f;
  f.repo.Write("work.txt", "in progress\n");  // a dirty tree: a fingerprint to compare
  // Only the first run writes, so the repeat sees the same tree before and after and can complete.
  // Writing on each run would make each job stale in turn.
  f.Make(f.Recording([&](int n) {
    if (n == 1) f.repo.Write("README.md", "changed while scanning\n");
  }));
  f.Call(kStartScanName, {{"min_tokens", 120}});
  ASSERT_TRUE(f.WaitUntil([&] { return f.Final("duplicate-2"); }));
  auto stale = f.tool->Job("duplicate-1");
  EXPECT_EQ(stale->status, "stale");
  EXPECT_EQ((*stale->metadata)["stale_reason"], "workspace_changed_during_scan");
  EXPECT_NE(stale->finishedAt, base::TimePoint{});
  EXPECT_EQ(f.Status("duplicate-2"), "completed");
  // The repeat keeps the options of the stale job instead of going back to the defaults.
  EXPECT_EQ(f.tool->Job("duplicate-2")->options.MinTokens, 120);
}

TEST(DupJobs, ACleanWorkspaceNeverMakesAJobStale) {
  JobsFixture f;
  // The scan dirties a clean tree: the fingerprint before is empty.
  f.Make(f.Recording([&](int) { f.repo.Write("new.txt", "x\n"); }));
  f.Call(kStartScanName);
  ASSERT_TRUE(f.WaitUntil([&] { return f.Final("duplicate-1"); }));
  EXPECT_EQ(f.Status("duplicate-1"), "completed");
}

// Three not-ready timeouts in a row: the first two fail the manual scan or
// wait for the index at a turn end; the third disables the tools.
TEST(DupJobs, RepeatedNotReadyTimeoutsDisableTheTools) {
  JobsFixture f;
  f.Make();
  f.Call(kStartScanName, {{"timeout_seconds", 5}});
  // With a 5 s timeout and steps of 500 ms, the deadline passes after about ten steps, each taken
  // while the job is parked.
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.Final("duplicate-1"); }, 500ms));
  auto manual = f.tool->Job("duplicate-1");
  EXPECT_EQ(manual->status, "failed");
  EXPECT_EQ(manual->error,
            "duplicate engine not ready before timeout: duplicate engine did not become ready before timeout");
  EXPECT_EQ(f.tool->NotReadyTimeouts(), 1);

  // A turn end has no caller to report to, so the same timeout leads to a retry here instead of a
  // failed job.
  f.tool->ScheduleTurnEndScan();
  f.clock->Advance(1500ms);
  ASSERT_EQ(f.tool->JobIDs().size(), 2u);
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.Final("duplicate-2"); }, 5s));
  auto waiting = f.tool->Job("duplicate-2");
  ASSERT_EQ(waiting->status, "waiting_for_index");
  EXPECT_EQ((*waiting->metadata)["retry_scheduled_when_index_ready"], true);
  EXPECT_EQ((*waiting->metadata)["retry_reason"], "background_indexing_not_ready");
  // A waiting job has no finish time, unlike a stale one, since its work is still owed.
  EXPECT_EQ(waiting->finishedAt, base::TimePoint{});
  EXPECT_EQ(f.tool->NotReadyTimeouts(), 2);
  EXPECT_TRUE(f.tool->RetryWaiting());
  EXPECT_EQ(f.disables.load(), 0);

  // The waiter's 30 s timer is the third timeout.
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.tool->IsDisabled(); }, 1s, 1));
  EXPECT_EQ(f.disables.load(), 1);
  EXPECT_TRUE(f.tool->Definitions().empty());
  EXPECT_FALSE(f.tool->Has(kStartScanName));
  // The tool is marked disabled before the waiter's thread has wound down, so its end is awaited
  // in real time.
  ASSERT_TRUE(f.WaitUntil([&] { return !f.tool->RetryWaiting(); }));

  // A start on a disabled tool is not a call error: it returns a new job that has already failed,
  // so the caller can read the reason from the job's status.
  base::Json refused = f.Call(kStartScanName);
  EXPECT_EQ(refused["job_id"], "duplicate-3");
  EXPECT_EQ(refused["status"], "failed");
  base::Json status = f.Call(kScanStatusName);
  EXPECT_EQ(status["error"], "duplicate tool disabled for this session due to repeated indexing readiness failures");
  // A turn end is now ignored. Five seconds is well past the 1.5 s debounce, and the count stays
  // at the two earlier jobs plus the refused one.
  f.tool->ScheduleTurnEndScan();
  f.clock->Advance(5s);
  EXPECT_EQ(f.tool->JobIDs().size(), 3u);
  EXPECT_EQ(f.disables.load(), 1);
}

TEST(DupJobs, AThirdTimeoutFromAScanFailsThatScan) {
  JobsFixture f;
  f.Make();
  for (int i = 1; i <= 3; i++) {
    // Each job must end before the next start, or the request would be queued behind the running
    // one instead of adding a timeout of its own.
    f.Call(kStartScanName, {{"timeout_seconds", 2}});
    const std::string id = "duplicate-" + std::to_string(i);
    // The scan's git run goes first; the clock moves only once the scan
    // waits for the engine (its deadline and its poll), so a slow git is
    // never overtaken by the timeout.
    f.clock->WaitForTimers(2, 30s);
    ASSERT_TRUE(f.AdvanceUntil([&] { return f.Final(id); }, 500ms));
  }
  // The third job reports the disabling, not its own timeout, and the callback runs once.
  EXPECT_EQ(f.tool->Job("duplicate-3")->error, "duplicate tool disabled after repeated indexing readiness timeouts");
  EXPECT_EQ(f.disables.load(), 1);
}

TEST(DupJobs, AReadyScanResetsTheCountAndARetryRunsWhenTheIndexIsReady) {
  JobsFixture f;
  f.Make();
  f.tool->ScheduleTurnEndScan();
  f.clock->Advance(1500ms);
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.Final("duplicate-1"); }, 5s));
  EXPECT_EQ(f.Status("duplicate-1"), "waiting_for_index");
  EXPECT_EQ(f.tool->NotReadyTimeouts(), 1);

  // Set while the retry is waiting and before its 30 s run out, so its next check starts the scan
  // instead of counting another timeout.
  f.holder->SetReady(true);
  // The waiter sees the index on its next tick and starts the same scan; it
  // finds no edited file and completes.
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.tool->JobIDs().size() == 2; }, 1s, 1));
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.Final("duplicate-2"); }, 100ms, 2));
  auto retried = f.tool->Job("duplicate-2");
  EXPECT_EQ(retried->status, "completed") << retried->error;
  EXPECT_EQ(retried->options.Trigger, "turn_end");
  // No edit was recorded in this test, so there is nothing to compare and the scan completes with
  // zero files checked.
  EXPECT_EQ((*retried->metadata)["checked_file_reason"], "no_agent_authored_files_available");
  EXPECT_EQ((*retried->metadata)["checked_files"], 0);
  EXPECT_EQ((*retried->metadata)["source"], "dupengine");
  EXPECT_EQ((*retried->metadata)["edited_files_log_path"], f.home.LogPath());
  // The count was 1 after the first job. Only timeouts in a row lead to disabling, so a scan that
  // finds the engine ready sets it back to 0.
  EXPECT_EQ(f.tool->NotReadyTimeouts(), 0);
  EXPECT_FALSE(f.tool->RetryWaiting());
}

TEST(DupJobs, AFailedStartIsRestartedOnceThenTheScanFails) {
  JobsFixture f;
  f.Make();
  // The two texts differ so that the job's error shows which status was read last: "again" can
  // only come from after the restart.
  f.holder->SetStartErr("failed to index directory: walk files: boom", "failed to index directory: again");
  f.Call(kStartScanName);
  ASSERT_TRUE(f.AdvanceUntil([&] { return f.Final("duplicate-1"); }, 500ms));
  EXPECT_EQ(f.tool->Job("duplicate-1")->error,
            "duplicate engine indexing failed: failed to index directory: again");
  // The second error must not cause another restart, or a lasting failure would loop until the
  // timeout.
  EXPECT_EQ(f.holder->restarts.load(), 1);

  JobsFixture g;
  g.Make({}, false);
  g.Call(kStartScanName);
  // Without a holder the job fails at once and parks on no timer, so the fake clock need not move.
  ASSERT_TRUE(g.WaitUntil([&] { return g.Final("duplicate-1"); }));
  EXPECT_EQ(g.tool->Job("duplicate-1")->error, "duplicate detection engine unavailable");
}

TEST(DupJobs, ARefusedBaseRefFailsTheJobBeforeGitSeesIt) {
  JobsFixture f;
  f.Make(f.Recording());
  const std::string target = f.repo.dir() / "pwn";
  f.Call(kStartScanName, {{"base_ref", "--output=" + target}});
  ASSERT_TRUE(f.WaitUntil([&] { return f.Final("duplicate-1"); }));
  EXPECT_EQ(f.tool->Job("duplicate-1")->error, "invalid base_ref");
  // The ref is checked before the scan body is called, so a refused one costs no scan.
  EXPECT_EQ(f.scans.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Close with a running job, a waiting retry and an armed debounce timer,
// then destruction: nothing runs on the freed tool (the sanitizer builds
// run this too).
TEST(DupJobs, CloseStopsEveryThreadAndTimerBeforeTheToolGoes) {
  JobsFixture f;
  std::atomic<bool> entered{false}, cancelled{false};
  // The trigger picks the behaviour. A turn-end scan fails as not ready at once, which sets up the
  // retry without using up a timeout, while a manual scan blocks until its context ends.
  f.Make([&](const base::Context& ctx, const ScanOptions& o, base::Json*) -> base::Result<ScanOutcome> {
    if (o.Trigger == "turn_end") {
      return base::Fail(base::Error::Wrapped("duplicate engine not ready before timeout: x", kEngineNotReady));
    }
    entered = true;
    ctx.Wait();
    cancelled = true;
    return base::Fail(*ctx.Err());
  });
  f.tool->ScheduleTurnEndScan();
  f.clock->Advance(1500ms);
  ASSERT_TRUE(f.WaitUntil([&] { return f.tool->RetryWaiting(); }));
  f.Call(kStartScanName);
  ASSERT_TRUE(f.WaitUntil([&] { return entered.load(); }));
  // This timer is armed but the clock does not reach it before Close, so the debounce is still
  // pending when the tool shuts down.
  f.tool->ScheduleTurnEndScan();
  f.tool->RecordToolResult("edit", {{"file", "README.md"}});
  f.tool->Close();
  // Read straight after Close without waiting, so Close must cancel the running scan and also wait
  // for its body to return.
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(f.holder->closes.load(), 1);
  std::weak_ptr<Tool> weak = f.tool;
  f.tool.reset();
  // The fixture held the last reference. A thread or timer still owning the tool would keep it
  // alive and leave the weak pointer valid.
  EXPECT_TRUE(weak.expired());
  f.clock->Advance(1min);  // the stopped debounce timer does not fire
}

TEST(DupJobs, RecordedPathsResolveAgainstTheRepository) {
  JobsFixture f;
  f.Make(f.Recording());
  f.repo.Write("src/a.go", "package a\n");
  // The nested braces build an array of two objects; the one with a blank file adds no path.
  f.tool->RecordToolResult("apply_patch", {{"files", {{{"file", "src/a.go"}}, {{"file", " "}}}}});
  // The absolute path lies in the repository and becomes src/a.go, the same entry as above. The
  // missing old.go is kept, since a move leaves no file under its old name.
  f.tool->RecordToolResult("move_file", {{"from", "old.go"}, {"to", f.repo.Path("src/a.go")}});
  // A result that says success is false changed nothing, so its path is not tracked.
  f.tool->RecordToolResult("edit", {{"success", false}, {"file", "failed.go"}});
  f.tool->RecordToolResult("edit", base::Json::array({"x.go"}));
  f.tool->RecordToolResult("delete_file", {{"path", "/elsewhere/gone.go"}});
  // The list is sorted and free of duplicates. The path outside the repository stays absolute and
  // sorts first, as a slash comes before letters.
  EXPECT_EQ(f.tool->TrackedEditedFiles(), (std::vector<std::string>{"/elsewhere/gone.go", "old.go", "src/a.go"}));
}

}  // namespace
}  // namespace vorlan::tools::duplicate
