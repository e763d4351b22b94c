/*
 * Drives the sub-agent manager end to end with scripted runners and checks what callers, events,
 * nudges and notifications get to see. Most cases script one or more attempts, start a sub-agent
 * through the bench and then move a fake clock by hand, so that backoffs, idle limits and the
 * grace can be checked to the second. A case that moves the clock first waits for the runner to be
 * running or for the expected timers to be pending, since runs live on other threads. The
 * concurrency case uses the real clock and its own manager, and the last case checks the pure text
 * helpers and type tables.
 */
#include "testing/eventually.h"
#include "tools/subagent/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "tools/subagent/fake_runner.h"
#include "tools/subagent/test_bench.h"

namespace vorlan::tools::subagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Attempt;
using testing::CapableFakeRunner;
using testing::Bench;
using testing::FakeRunner;
using namespace std::chrono_literals;

// Replaces each occurrence so that JSON with a random id can be compared as text. The search
// restarts from the front each time and ends because "<id>" does not contain the id; an empty id
// would match at 0 forever.
std::string withoutID(std::string json, const std::string& id) {
  for (size_t at; (at = json.find(id)) != std::string::npos;) json.replace(at, id.size(), "<id>");
  return json;
}

TEST(SubagentManagerTest, AForegroundStartReturnsItsPayload) {
  Bench b;
  auto runner = b.add<CapableFakeRunner>({Attempt{"all done"}});
  runner->files_read = {"a.go"};
  runner->files_edited = {"b.go"};
  runner->tool_calls = 3;
  runner->tokens = 120;
  std::string status_at_start;
  // The callback reads the record back through the manager, which works because no lock is held
  // during events. It captures both views of the same moment: the event already says "running"
  // while the record still says "pending".
  b.mgr->SetEventCallback([&](const SubagentEvent& e) {
    if (e.Type == "subagent_started") status_at_start = e.Status + "/" + b.mgr->GetSubagent(e.AgentID)->Status;
  });
  auto got = b.mgr->StartSubagent(b.ctx, "fix the parser", "general", false, false, {}, "call_1", "");
  ASSERT_TRUE(got.Payload);
  EXPECT_EQ(got.AgentID.size(), 36u);
  // In the 36-character text form of a UUID, index 14 is the first character of the third group (8
  // + 1 + 4 + 1), which holds the version; 4 marks a random one.
  EXPECT_EQ(got.AgentID[14], '4');
  // Comparing the dumped text pins the key order as well as the values. It also shows that
  // timed_out, error_message, escalations and qa_findings are left out when a run has none of
  // them.
  EXPECT_EQ(withoutID(got.Payload->ToJson().dump(), got.AgentID),
            R"({"agent_id":"<id>","success":true,"output_text":"all done","files_read":["a.go"],)"
            R"("files_edited":["b.go"],"tool_calls_count":3,"tokens_used":120,"terminal_reason":"completed"})");
  EXPECT_EQ(status_at_start, "running/pending");
  EXPECT_EQ(runner->node_id, got.AgentID);
  EXPECT_EQ(runner->node_name, "fix the parser");
  EXPECT_EQ(runner->topology, got.AgentID);
  ASSERT_EQ(runner->custom_tools.size(), 1u);
  EXPECT_TRUE(runner->custom_tools[0]->Has("escalate_to_orchestrator"));
  EXPECT_EQ(runner->prompt_ids, std::vector<std::string>{"vexil"});
  EXPECT_THAT(runner->prompts[0], HasSubstr("</subagent_context>\n\nfix the parser"));
  EXPECT_EQ(runner->closed.load(), 0) << "a general runner is kept";

  // A failure with every optional field.
  SubagentCompletionPayload p;
  // Filled by hand rather than by a run, so that every optional key appears at once and its place
  // in the output is fixed.
  p.AgentID = "x";
  p.TimedOut = true;
  p.ErrorMessage = "timeout exceeded";
  p.TerminalReason = "timeout";
  p.Escalations = {{"stuck", "blocker"}};
  p.QAFindings = QAFindingsPayload{{{"f1", "bug", "T", "D", "high", "open", "ui"}}, {1, {{"high", 1}}, true}};
  EXPECT_EQ(p.ToJson().dump(),
            R"({"agent_id":"x","success":false,"output_text":"","files_read":[],"files_edited":[],)"
            R"("tool_calls_count":0,"tokens_used":0,"timed_out":true,"error_message":"timeout exceeded",)"
            R"("terminal_reason":"timeout","escalations":[{"message":"stuck","severity":"blocker"}],)"
            R"("qa_findings":{"findings":[{"id":"f1","type":"bug","title":"T","description":"D",)"
            R"("severity":"high","status":"open","category":"ui"}],)"
            R"("summary":{"total":1,"by_severity":{"high":1},"has_blocking":true}}})");
}

TEST(SubagentManagerTest, ABackgroundStartReportsInOrder) {
  Bench b;
  b.add({Attempt{std::string(250, 'o')}});
  // Both start values are ones the checks below reject, so the test fails if the completed event
  // never arrives.
  size_t nudges_at_event = 99;
  bool notified_at_event = true;
  // Looks at both other channels from inside the completed event and expects them empty, which
  // fixes the event as the first report. The drain and the receive would take anything already
  // there, so a wrong order also upsets the later checks.
  b.mgr->SetEventCallback([&](const SubagentEvent& e) {
    if (e.Type != "subagent_completed") return;
    nudges_at_event = b.mgr->DrainCompletedNudges().size();
    notified_at_event = b.mgr->CompletionNotifyCh()->TryReceive().has_value();
  });
  auto got = b.mgr->StartSubagent(b.ctx, "scan", "explore", true, true, {}, "", "scanner");
  EXPECT_FALSE(got.Payload);
  // Waiting for the notification is enough to find the nudge below without another wait: the nudge
  // has to be queued before the notification is sent.
  auto note = b.mgr->CompletionNotifyCh()->Receive(base::Context::Background());
  ASSERT_TRUE(note);
  EXPECT_EQ(nudges_at_event, 0u);
  EXPECT_FALSE(notified_at_event);
  EXPECT_EQ(note->Label, "scanner");
  EXPECT_EQ(note->OutputText, std::string(250, 'o'));
  auto nudges = b.mgr->DrainCompletedNudges();
  ASSERT_EQ(nudges.size(), 1u);
  // The nudge cuts its output to 200 characters, 197 plus the three dots, while the notification
  // above carries all 250.
  EXPECT_EQ(nudges[0], "Background subagent " + got.AgentID + " completed: " + std::string(197, 'o') + "...");
  EXPECT_FALSE(b.mgr->GetSubagent(got.AgentID)->HasRunner) << "an explore runner is released";
}

// Each row scripts a single failing attempt, which answers every call. Four attempts have three
// waits between them, 15 s in total; resilient mode makes nine attempts with eight waits, 302 s in
// total. An error that is not transient ends the run on the first attempt without any wait.
TEST(SubagentManagerTest, RetriesBackOffOnTheRunsClock) {
  struct Case {
    const char* name;
    bool resilient;
    std::string error;
    size_t want_attempts;
    base::Duration want_total;
  } cases[] = {
      {"503", false, "upstream 503", 4, 15s},
      {"resilient 503", true, "upstream 503", 9, 302s},
      {"capitals", false, "TOO MANY REQUESTS", 4, 15s},
      {"not transient", false, "bad request", 1, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.mgr->SetResilientMode(c.resilient);
    auto runner = b.add({Attempt{"", c.error}});
    auto got = b.mgr->StartSubagent(b.ctx, "t", "general", true, false, {}, "", "");
    // Pending besides a backoff wait: the inactivity tick and the deadline.
    b.advanceUntil([&] { return b.terminal(got.AgentID); }, 1s, 2);
    ASSERT_TRUE(b.terminal(got.AgentID));
    EXPECT_EQ(runner->Calls(), c.want_attempts);
    auto rec = b.mgr->GetSubagent(got.AgentID);
    // Both times come from the fake clock, so the difference is exactly the sum of the backoff
    // waits, with no tolerance needed.
    EXPECT_EQ(*rec->CompletedAt - rec->StartedAt, c.want_total);
    EXPECT_EQ(rec->Status, "failed");
    EXPECT_EQ(rec->CompletionResult->ErrorMessage, c.error);
  }
  // A transient failure then success: two attempts one second apart.
  Bench b;
  auto runner = b.add({Attempt{"", "429 too many"}, Attempt{"ok"}});
  auto got = b.mgr->StartSubagent(b.ctx, "t", "general", true, false, {}, "", "");
  b.advanceUntil([&] { return b.terminal(got.AgentID); }, 1s, 2);
  ASSERT_EQ(runner->attempt_times.size(), 2u);
  EXPECT_EQ(runner->attempt_times[1] - runner->attempt_times[0], 1s);
  EXPECT_TRUE(b.mgr->GetSubagent(got.AgentID)->CompletionResult->Success);
}

TEST(SubagentManagerTest, InactivityEndsARunAtATick) {
  Bench b;
  // The fourth field makes the attempt wait until it is cancelled or released, so nothing but the
  // watchdog ends this run.
  auto runner = b.add({Attempt{"partial", "", false, true}});
  auto got = b.mgr->StartSubagent(b.ctx, "t", "general", true, false, {}, "", "");
  ASSERT_TRUE(runner->WaitRunning());
  b.clock->Advance(590s);
  // Moves the last activity from the start to 590 s. Without it the 600 s limit would already be
  // passed at the 630 s tick.
  runner->EmitTool("read_file", "a.go");  // activity at 590 s
  // The steps land on 620, 650 and so on up to 1190 and 1220, never on 1200. The exact 1200 s
  // expected below therefore relies on timers firing at their own due time within an advance.
  b.advanceUntil([&] { return runner->Cancelled(); }, 30s, 0, 200);
  ASSERT_TRUE(b.waitTerminal(got.AgentID));
  auto rec = b.mgr->GetSubagent(got.AgentID);
  ASSERT_TRUE(rec->CompletionResult);
  EXPECT_EQ(rec->Status, "timeout");
  EXPECT_TRUE(rec->CompletionResult->TimedOut);
  EXPECT_EQ(rec->CompletionResult->ErrorMessage, "timeout exceeded");
  EXPECT_EQ(rec->CompletionResult->TerminalReason, "timeout");
  // A runner that returns within the grace still gets its output into the payload, although the
  // run counts as timed out.
  EXPECT_EQ(rec->CompletionResult->OutputText, "partial");
  // The tick at 1200 s is the first past 590 + 600.
  EXPECT_EQ(runner->cancelled_at - rec->StartedAt, 1200s);
}

TEST(SubagentManagerTest, ARunnerIgnoringTheCancelIsCompletedAfterTheGrace) {
  Bench b;
  // The fifth field keeps the attempt from returning on cancel, so the run can be completed only
  // by the grace.
  auto runner = b.add({Attempt{"late", "", false, true, true}});
  auto got = b.mgr->StartSubagent(b.ctx, "t", "general", true, false, {}, "", "");
  ASSERT_TRUE(runner->WaitRunning());
  b.advanceUntil([&] { return runner->Cancelled(); }, 30s, 0, 200);
  // Cancelling is not completing: the record must stay open until the grace has passed.
  EXPECT_FALSE(b.terminal(got.AgentID));
  b.clock->Advance(30s);
  ASSERT_TRUE(b.waitTerminal(got.AgentID));
  auto rec = b.mgr->GetSubagent(got.AgentID);
  ASSERT_TRUE(rec->CompletionResult);
  // The tick at 600 s finds the run idle for exactly the limit, which is not yet past it, so the
  // cancel comes at 630 s. Adding the 30 s grace gives the 660 s completion below.
  EXPECT_EQ(runner->cancelled_at - rec->StartedAt, 630s);
  EXPECT_EQ(*rec->CompletedAt - rec->StartedAt, 660s);
  // The forced completion has no result from the runner to report, so the output is empty, and the
  // later return of "late" must not fill it in.
  EXPECT_EQ(rec->CompletionResult->OutputText, "");
  EXPECT_EQ(rec->CompletionResult->ErrorMessage, "timeout exceeded");
  EXPECT_EQ(rec->CompletionResult->TerminalReason, "timeout");
  // Has to come before the reset: the manager's destructor waits for the run's thread, which stays
  // inside the runner until it is released.
  runner->Release();
  b.mgr.reset();  // joins the run task, whose late return changes nothing
  EXPECT_EQ(b.count("subagent_completed"), 1);
}

TEST(SubagentManagerTest, ASubplannerWithActiveChildrenSurvivesIdleTicks) {
  Bench b;
  auto runner = b.add<CapableFakeRunner>({Attempt{"", "", false, true}});
  runner->active_subagents = true;
  // The default deadline of 30 minutes is 1800 s and would end the run during the 4000 s advance,
  // hiding what the idle ticks do.
  b.mgr->SetWallClockTimeout(0s);  // as in the swarm modes
  auto got = b.mgr->StartSubagent(b.ctx, "own the api", "subplanner", true, false, {}, "", "");
  ASSERT_TRUE(runner->WaitRunning());
  // Passes the 3600 s idle limit of a subplanner, so the ticks from 3630 s on find the run idle
  // too long and spare it only for its active children.
  b.clock->Advance(4000s);
  EXPECT_EQ(b.mgr->GetSubagent(got.AgentID)->Status, "running");
  runner->active_subagents = false;
  b.advanceUntil([&] { return runner->Cancelled(); }, 30s, 0, 10);
  ASSERT_TRUE(b.waitTerminal(got.AgentID));
  EXPECT_EQ(b.mgr->GetSubagent(got.AgentID)->Status, "timeout");
}

// The first run ends by the inactivity watchdog, which leaves its mark on the record that the
// second run shares. The follow-up must start with that mark cleared, or the caller's cancel would
// be reported as a timeout.
TEST(SubagentManagerTest, AFollowUpAfterAnInactivityKillCancelledByItsCallerIsCancelled) {
  Bench b;
  auto runner = b.add({Attempt{"first", "", false, true}, Attempt{"second", "", false, true}});
  auto got = b.mgr->StartSubagent(b.ctx, "t", "general", true, false, {}, "", "");
  ASSERT_TRUE(runner->WaitRunning());
  b.advanceUntil([&] { return runner->Cancelled(); }, 30s, 0, 200);
  ASSERT_TRUE(b.waitTerminal(got.AgentID));
  ASSERT_EQ(b.mgr->GetSubagent(got.AgentID)->Status, "timeout");

  // A child context of its own, so that the cancel reaches the follow-up alone and leaves the
  // bench's context usable.
  auto [ctx, cancel] = base::WithCancel(b.ctx);
  // ContinueSubagent blocks this thread until the run ends, so the cancel must come from another
  // one. It waits for the second call first, so that it cannot act on the state of the first run.
  // The init capture is there because a structured binding cannot be captured directly in C++17.
  std::thread canceller([&, cancel = cancel] {
    while (runner->Calls() < 2) std::this_thread::sleep_for(1ms);
    runner->WaitRunning();
    cancel();
  });
  auto follow = b.mgr->ContinueSubagent(ctx, got.AgentID, "and the tests");
  canceller.join();
  ASSERT_TRUE(follow);
  ASSERT_TRUE(*follow);
  EXPECT_EQ((*follow)->TerminalReason, "cancelled");
  EXPECT_EQ(b.mgr->GetSubagent(got.AgentID)->Status, "killed");
  // The follow-up's prompt carried the conversation so far.
  EXPECT_THAT(runner->prompts[1], HasSubstr("Conversation so far:\nUser: t\n\nFollow-up task:\nand the tests"));
}

TEST(SubagentManagerTest, TheSeventeenthUnreadNotificationIsDropped) {
  Bench b;
  // Holds the queue by its own shared pointer, since it is drained after the manager is gone.
  auto queue = b.mgr->CompletionNotifyCh();
  for (int i = 0; i < 17; ++i) b.add();
  for (int i = 0; i < 17; ++i) b.mgr->StartSubagent(b.ctx, "t", "explore", false, true, {}, "", "");
  b.mgr.reset();  // joins the run tasks: every completion has offered its notification
  int notes = 0;
  while (queue->TryReceive()) ++notes;
  EXPECT_EQ(notes, 16);
  // Only the notification is subject to the queue's capacity; the event of the seventeenth run is
  // still delivered.
  EXPECT_EQ(b.count("subagent_completed"), 17);
}

TEST(SubagentManagerTest, AFailedBackgroundRunSaysSoInItsNudge) {
  Bench b;
  auto queue = b.mgr->CompletionNotifyCh();
  // The attempt has both an output and a permanent error, so it is not retried and the nudge must
  // show the two together.
  b.add({Attempt{"half of it", "bad request"}});
  auto got = b.mgr->StartSubagent(b.ctx, "t", "general", true, false, {}, "", "");
  auto note = queue->Receive(base::Context::Background());
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->Success);
  EXPECT_EQ(b.mgr->DrainCompletedNudges(),
            std::vector<std::string>{"Background subagent " + got.AgentID + " failed: bad request\nOutput: half of it"});
}

TEST(SubagentManagerTest, ImagesAreChosenByIndex) {
  Bench b;
  b.mgr->SetOrchestratorImages({{0, "data:zero"}, {1, "data:one"}});
  auto first = b.add();
  auto second = b.add();
  // Indices 5 and -1 lie outside the two images and are skipped without failing the start, which
  // leaves image 0. A repeated index, as in the next start, sends the image twice.
  b.mgr->StartSubagent(b.ctx, "t", "general", false, false, {5, -1, 0}, "", "");
  b.mgr->StartSubagent(b.ctx, "t", "general", false, false, {1, 1}, "", "");
  EXPECT_EQ(first->images, std::vector<std::string>{"data:zero"});
  EXPECT_EQ(second->images, (std::vector<std::string>{"data:one", "data:one"}));
}

TEST(SubagentManagerTest, FaultsAndRefusedFollowUps) {
  Bench b;
  // The third field makes the attempt throw instead of returning an error.
  b.add({Attempt{"", "", true}});
  ::testing::internal::CaptureStderr();
  auto thrown = b.mgr->StartSubagent(b.ctx, "t", "general", false, false, {}, "", "");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(thrown.Payload);
  EXPECT_EQ(b.mgr->GetSubagent(thrown.AgentID)->Status, "failed");
  // The parent reads the fault's text; its stack is in the log alone.
  EXPECT_EQ(thrown.Payload->ErrorMessage, "runner blew up");
  EXPECT_EQ(thrown.Payload->TerminalReason, "failed");
  const std::string head = "subagent " + thrown.AgentID + " failed on an unexpected fault: runner blew up\n";
  ASSERT_NE(log.find(head), std::string::npos) << log;
  // Searches from the message onwards for a line that begins with a tab, the form of a stack
  // frame, so unrelated log text before it cannot satisfy the check.
  EXPECT_NE(log.find("\n\t", log.find(head)), std::string::npos) << "no stack frame in the log:\n" << log;

  b.add();
  auto explore = b.mgr->StartSubagent(b.ctx, "t", "explore", false, true, {}, "", "");
  auto refused = b.mgr->ContinueSubagent(b.ctx, explore.AgentID, "more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "subagent " + explore.AgentID +
                                           " does not support follow-up tasks (type: explore). Spawn a new "
                                           "subagent via start_subagent instead");
  // A browser type takes follow-ups in principle, but its runner is closed on completion, so the
  // refusal differs from the explore one: it names the missing runner, not the type.
  auto browser_runner = b.add<CapableFakeRunner>();
  auto browser = b.mgr->StartSubagent(b.ctx, "t", "browser", false, false, {}, "", "");
  EXPECT_EQ(browser_runner->closed.load(), 1);
  refused = b.mgr->ContinueSubagent(b.ctx, browser.AgentID, "more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "subagent " + browser.AgentID + " has no runner to resume");
  refused = b.mgr->ContinueSubagent(b.ctx, "nope", "more");
  EXPECT_EQ(refused.error().Message(), "subagent nope not found");

  // A factory error has no channel of its own in StartResult, so it comes back as the payload of a
  // failed run.
  auto failed = b.mgr->StartSubagent(b.ctx, "t", "general", false, false, {}, "", "");  // no runner left
  EXPECT_EQ(failed.Payload->ErrorMessage, "failed to create agent: no runner left");
}

TEST(SubagentManagerTest, ProgressAndEscalations) {
  Bench b;
  auto runner = b.add({Attempt{"", "", false, true}});
  auto got = b.mgr->StartSubagent(b.ctx, "t", "general", true, false, {}, "tc", "");
  ASSERT_TRUE(runner->WaitRunning());
  // The two status names are not tools and are not counted, which leaves 2 calls. Thinking
  // replaces the displayed text, whereas streaming sends progress with the previous tool's text,
  // hence "Read File (a.go)" twice below.
  runner->EmitTool("__status_thinking", "");
  runner->EmitTool("read_file", "a.go");
  runner->EmitTool("__status_streaming", "");
  runner->EmitTool("run__it", "");
  EXPECT_EQ(b.mgr->GetSubagent(got.AgentID)->CurrentTool, "Run  It");
  EXPECT_EQ(b.mgr->GetSubagent(got.AgentID)->ToolCallsCount, 2);
  b.mgr->AddEscalation(got.AgentID, "which db?", "question");
  // An unknown id is ignored without an event, so only one escalation shows up in the list.
  b.mgr->AddEscalation("unknown", "x", "info");
  std::vector<std::string> current;
  {
    // Events are appended from other threads, so the list is read under the bench's lock.
    std::lock_guard lock(b.mu);
    for (const auto& e : b.events) {
      if (e.Type == "subagent_progress") current.push_back(e.CurrentTool);
      if (e.Type == "subagent_escalated") current.push_back("escalated: " + e.Message);
    }
  }
  EXPECT_THAT(current, ElementsAre("Thinking...", "Read File (a.go)", "Read File (a.go)", "Run  It",
                                   "escalated: which db?"));
  runner->Release();
  b.advanceUntil([&] { return b.terminal(got.AgentID); }, 1s, 100, 10000);
  vorlan::testing::Eventually([&] { return b.terminal(got.AgentID); });
  ASSERT_TRUE(b.terminal(got.AgentID));
  EXPECT_EQ(b.mgr->GetSubagent(got.AgentID)->CompletionResult->Escalations.size(), 1u);
}

// Many sub-agents at once on the real clock: cancellations, faults,
// follow-ups and progress storms. Every run completes exactly once.
TEST(SubagentManagerTest, ManyConcurrentSubagentsEachCompleteOnce) {
  std::mutex mu;
  // Guarded by mu, since completed events arrive on the threads of many runs.
  std::map<std::string, int> completed;
  std::atomic<int> runs{0};
  auto mgr = SubagentManager::NewManager(
      "/r", [](const base::Context&, const std::string& task, const std::string&, bool,
               const std::vector<ImageContent>&) -> base::Result<RunnerPtr> {
        // A throwing runner ends by itself; any other waits until its context is cancelled, so
        // those runs depend on the killer threads below.
        bool throws = task.find("throw") != std::string::npos;
        return RunnerPtr(std::make_shared<FakeRunner>(std::vector<Attempt>{{"out", "", throws, !throws}}));
      });
  mgr->SetEventCallback([&](const SubagentEvent& e) {
    if (e.Type != "subagent_completed") return;
    std::lock_guard lock(mu);
    ++completed[e.AgentID];
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 50; ++w) {
    workers.emplace_back([&, w] {
      // Seeded by the worker's number, so each worker draws the same delays every time. The two
      // killer threads share it without a lock because the first is joined before the second
      // starts.
      std::mt19937 rng(static_cast<unsigned>(w));
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      std::string task = w % 7 == 0 ? "throw" : "work";
      // Started before the sub-agent because a foreground start, used by odd workers, blocks until
      // this cancel. The delay of 0 to 2999 microseconds lets the cancel land before, during or
      // after the start.
      std::thread killer([&, cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        cancel();
      });
      auto got = mgr->StartSubagent(ctx, task, "general", w % 2 == 0, false, {}, "", "");
      runs++;
      for (int i = 0; i < 50; ++i) mgr->UpdateSubagentCurrentTool(got.AgentID, "grep", std::to_string(i));
      killer.join();
      // A background start may still be running here, and a follow-up needs a finished one.
      // Waiting for the status and the payload together avoids acting on a half-completed record.
      while (auto rec = mgr->GetSubagent(got.AgentID)) {
        if (IsTerminalStatus(rec->Status) && rec->CompletionResult) break;
        std::this_thread::sleep_for(1ms);
      }
      auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
      std::thread killer2([&, cancel2 = cancel2] {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        cancel2();
      });
      auto follow = mgr->ContinueSubagent(ctx2, got.AgentID, "again");
      // Only accepted follow-ups are counted, as a refused one starts no run and sends no
      // completed event.
      if (follow) runs++;
      killer2.join();
    });
  }
  for (auto& t : workers) t.join();
  // Joins the run threads, after which the map can be read without the lock and no completion can
  // still be on its way.
  mgr.reset();
  int total = 0;
  for (const auto& [id, n] : completed) total += n;
  EXPECT_EQ(completed.size(), 50u);
  EXPECT_EQ(total, runs.load());
}

TEST(SubagentHelpersTest, TextsAndTables) {
  EXPECT_EQ(SnakeToTitleCase("read_file"), "Read File");
  EXPECT_EQ(SnakeToTitleCase("a__b"), "A  B");
  EXPECT_EQ(TruncateString(std::string(200, 'x'), 200), std::string(200, 'x'));
  // The limit includes the dots: 5 leaves two characters plus "...". Text exactly at the limit, as
  // above, is left whole.
  EXPECT_EQ(TruncateString("abcdef", 5), "ab...");
  for (const char* t : {"HTTP 429", "Rate Limit hit", "unexpected EOF", "server_error", "at capacity",
                        "503 Service Unavailable", "status 502", "(504)"}) {
    EXPECT_TRUE(IsTransientError(t)) << t;
  }
  // A permanent failure stays one whatever digits its text holds: a child
  // refused by the model at port 50247 was run again and came back as done.
  for (const char* t : {"bad request", R"(turn 2: POST "http://127.0.0.1:50247/v1/responses": 400 Bad Request)",
                        "400: request req_1500429 refused", "HTTP 4290"}) {
    EXPECT_FALSE(IsTransientError(t)) << t;
  }
  // Roles and contents are trimmed, and an empty role becomes "Message". A limit of 1 keeps the
  // last message, not the first.
  std::vector<ConversationMessage> msgs = {{" user ", " hi "}, {"", "x"}, {"assistant", "done\n"}};
  EXPECT_EQ(FormatConversationForPrompt(msgs, 0), "User: hi\nMessage: x\nAssistant: done");
  EXPECT_EQ(FormatConversationForPrompt(msgs, 1), "Assistant: done");
  EXPECT_EQ(FormatConversationForPrompt({}, 12), "");
  EXPECT_EQ(InactivityTimeoutFor("subplanner"), 3600s);
  // An unknown type falls back to the 600 s limit and the "vexil" prompt, and its runner is not
  // kept.
  EXPECT_EQ(InactivityTimeoutFor("whatever"), 600s);
  EXPECT_EQ(SystemPromptIDFor("web"), "webResearchSubagent");
  EXPECT_EQ(SystemPromptIDFor("whatever"), "vexil");
  EXPECT_FALSE(KeepsRunner("whatever"));
}

}  // namespace
}  // namespace vorlan::tools::subagent
