/*
 * Checks how queries, reads, kills, cleanup and summaries treat sub-agents in their different
 * statuses. A test queues scripted runners on a Bench, starts sub-agents that use them, and then
 * compares the returned result, the manager's record and what the runner itself logged. Where a
 * live run is needed, the test first waits on WaitRunning, because the outcome of a control call
 * depends on the status it finds. Durations and ages come from the bench clock, which the tests
 * move with Advance, so exact values can be expected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include "tools/subagent/fake_runner.h"
#include "tools/subagent/manager.h"
#include "tools/subagent/test_bench.h"

namespace vorlan::tools::subagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::Attempt;
using testing::Bench;
using testing::CapableFakeRunner;
using testing::FakeRunner;
using testing::NudgingFakeRunner;
using namespace std::chrono_literals;

// Released, this attempt succeeds with "partial"; cancelled, it returns the same text together
// with a "context canceled" error.
const Attempt kBlocks{"partial", "", false, true};
// Holds the run open after a kill until Release, so a test can tell what the kill did by itself
// from what the ending run did later.
const Attempt kBlocksThroughCancel{"late", "", false, true, true};

// Returns "id: message" for each query event in the order raised, holding b.mu while it walks the
// shared event list.
std::vector<std::string> queryMessages(Bench& b) {
  std::lock_guard lock(b.mu);
  std::vector<std::string> out;
  for (const auto& e : b.events) {
    if (e.Type == "subagent_query") out.push_back(e.AgentID + ": " + e.Message);
  }
  return out;
}

// An error is reported as a test failure and yields a null Json, as does a completion payload, so
// the caller's comparisons fail without std::get throwing.
base::Json fieldsOf(const base::Result<ReadResult>& got) {
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Message());
  if (!got || !std::holds_alternative<base::Json>(*got)) return base::Json();
  return std::get<base::Json>(*got);
}

// Flattens a conversation to "role:content" strings so that order and speaker are compared
// together; it needs a full or last-N reading, the ones that carry a conversation.
std::vector<std::string> contents(const base::Json& fields) {
  std::vector<std::string> out;
  for (const auto& m : fields["conversation"]) out.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
  return out;
}

TEST(SubagentQueryTest, EachStatusIsAnsweredItsOwnWay) {
  Bench b;
  // Running, no nudges: refused, yet the query event went out first.
  auto plain = b.add({kBlocks});
  // The plain FakeRunner does not implement NudgeQueue, and that alone makes the running sub-agent
  // refuse the message; the NudgingFakeRunner below accepts it.
  auto deaf = b.mgr->StartSubagent(b.ctx, "browse", "browser", true, false, {}, "", "");
  ASSERT_TRUE(plain->WaitRunning());
  auto got = b.mgr->QuerySubagent(b.ctx, deaf.AgentID, "hi");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "subagent " + deaf.AgentID + " is running but does not support nudging");
  EXPECT_THAT(queryMessages(b), ElementsAre(deaf.AgentID + ": hi"));

  // Running with nudges: forwarded, not waited for.
  auto listening = b.add<NudgingFakeRunner>({kBlocks});
  auto worker = b.mgr->StartSubagent(b.ctx, "build", "general", true, false, {}, "", "");
  ASSERT_TRUE(listening->WaitRunning());
  got = b.mgr->QuerySubagent(b.ctx, worker.AgentID, "hi");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "Message forwarded to running subagent. It will be incorporated on the subagent's next turn.");
  EXPECT_THAT(listening->Nudges(), ElementsAre("[Message from orchestrator] hi"));
  EXPECT_THAT(listening->NudgeImageCounts(), ElementsAre(0u));
  plain->Release();
  listening->Release();

  // Completed worker: re-engaged with the message as its follow-up.
  auto kept = b.add({Attempt{"first answer"}, Attempt{"second answer"}});
  auto done = b.mgr->StartSubagent(b.ctx, "write it", "general", false, false, {}, "", "");
  // The task and its answer make two messages; the follow-up adds another pair, which gives the
  // four checked below.
  ASSERT_EQ(b.mgr->GetSubagent(done.AgentID)->ConversationHistory.size(), 2u);
  got = b.mgr->QuerySubagent(b.ctx, done.AgentID, "hi");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "second answer");
  ASSERT_EQ(kept->prompts.size(), 2u);
  EXPECT_THAT(kept->prompts[1],
              HasSubstr("Conversation so far:\nUser: write it\nAssistant: first answer\n\nFollow-up task:\nhi"));
  EXPECT_EQ(b.mgr->GetSubagent(done.AgentID)->ConversationHistory.size(), 4u);

  // Completed explorer, failed worker, unknown id.
  b.add();
  auto explored = b.mgr->StartSubagent(b.ctx, "look", "explore", false, true, {}, "", "");
  got = b.mgr->QuerySubagent(b.ctx, explored.AgentID, "hi");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "subagent " + explored.AgentID +
                                       " has already completed and cannot be resumed (type: explore). Spawn a new "
                                       "subagent via start_subagent instead");
  b.add({Attempt{"", "bad request"}});
  auto failed = b.mgr->StartSubagent(b.ctx, "try", "general", false, false, {}, "", "");
  got = b.mgr->QuerySubagent(b.ctx, failed.AgentID, "hi");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "subagent " + failed.AgentID + " is not running (status: failed)");
  got = b.mgr->QuerySubagent(b.ctx, "nope", "hi");
  EXPECT_EQ(got.error().Message(), "subagent nope not found");
  // The two events belong to the refused browser and the nudged worker; neither the re-engagement
  // nor the later refusals added one.
  EXPECT_EQ(queryMessages(b).size(), 2u) << "only running sub-agents get the query event";
}

TEST(SubagentReadTest, ModesOverAConversation) {
  Bench b;
  // Three messages: the task, its answer and a follow-up that failed.
  b.add({Attempt{"a1"}, Attempt{"", "bad request"}});
  auto got = b.mgr->StartSubagent(b.ctx, "task one", "general", false, false, {}, "", "");
  // The call succeeds although the follow-up run fails: the failure shows in the record's status,
  // and the history gains only the user message, hence three messages and not four.
  ASSERT_TRUE(b.mgr->ContinueSubagent(b.ctx, got.AgentID, "task two"));
  const std::string& id = got.AgentID;

  base::Json full = fieldsOf(b.mgr->ReadSubagent(id, kReadFull, 0));
  EXPECT_EQ(full["agent_id"], id);
  // The record's task is replaced by the latest follow-up, while the first task survives in the
  // conversation.
  EXPECT_EQ(full["task"], "task two");
  EXPECT_EQ(full["status"], "failed");
  // This is 3,600,000 seconds after the epoch: 31 days of January, 10 of February and 16 hours.
  EXPECT_EQ(full["started_at"], "1970-02-11T16:00:00Z");  // the bench clock's start
  EXPECT_TRUE(full["completed_at"].is_string());
  EXPECT_THAT(contents(full), ElementsAre("user:task one", "assistant:a1", "user:task two"));
  EXPECT_EQ(full["conversation"][0]["time"], "1970-02-11T16:00:00Z");

  // Zero and negative counts fall back to a default larger than this conversation, and 50 is cut
  // to what exists, so these three return all messages; 2 keeps the last two in their original
  // order.
  struct Case {
    int64_t count;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"user:task one", "assistant:a1", "user:task two"}},
      {-3, {"user:task one", "assistant:a1", "user:task two"}},
      {50, {"user:task one", "assistant:a1", "user:task two"}},
      {2, {"assistant:a1", "user:task two"}},
  };
  for (const Case& c : cases) {
    base::Json last = fieldsOf(b.mgr->ReadSubagent(id, kReadLastN, c.count));
    EXPECT_EQ(contents(last), c.want) << c.count;
    EXPECT_EQ(last.size(), 3u);
    EXPECT_EQ(last["status"], "failed");
  }
  // An unknown mode is refused with its number in the message and does not fall back to another
  // form of reading.
  for (int64_t mode : {1, 5, 7, -1}) {
    auto refused = b.mgr->ReadSubagent(id, mode, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "invalid read mode: " + std::to_string(mode));
  }
  EXPECT_EQ(b.mgr->ReadSubagent("nope", kReadStatus, 0).error().Message(), "subagent nope not found");

  // A count of 0 means the last 10: twelve messages after five follow-ups.
  b.add();
  // m0 and five follow-ups give six questions and six answers. The last ten leave out m0 and its
  // answer, so the reading begins at m1.
  auto chatty = b.mgr->StartSubagent(b.ctx, "m0", "general", false, false, {}, "", "");
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(b.mgr->ContinueSubagent(b.ctx, chatty.AgentID, "m" + std::to_string(i)));
  base::Json ten = fieldsOf(b.mgr->ReadSubagent(chatty.AgentID, kReadLastN, 0));
  ASSERT_EQ(ten["conversation"].size(), 10u);
  EXPECT_EQ(ten["conversation"][0]["content"], "m1");
}

TEST(SubagentReadTest, StatusDurationAndCompletion) {
  Bench b;
  auto runner = b.add({kBlocks});
  runner->files_read = {"a", "b"};
  runner->files_edited = {"c"};
  runner->tokens = 7;
  // 150 characters are cut to 97 plus three dots, 100 in all.
  const std::string task(150, 't');
  auto got = b.mgr->StartSubagent(b.ctx, task, "general", true, false, {}, "", "");
  ASSERT_TRUE(runner->WaitRunning());

  base::Json running = fieldsOf(b.mgr->ReadSubagent(got.AgentID, kReadStatus, 0));
  EXPECT_EQ(running["duration"], "0s");
  b.clock->Advance(30s);
  running = fieldsOf(b.mgr->ReadSubagent(got.AgentID, kReadStatus, 0));
  EXPECT_EQ(running["duration"], "30s");
  EXPECT_EQ(running["task"], std::string(97, 't') + "...");
  EXPECT_TRUE(fieldsOf(b.mgr->ReadSubagent(got.AgentID, kReadFull, 0))["completed_at"].is_null());
  // Asking for the completion of a running sub-agent is no error: the result holds a small Json
  // object, and the payload alternative appears only after the run has ended.
  EXPECT_EQ(fieldsOf(b.mgr->ReadSubagent(got.AgentID, kReadCompletion, 0)),
            (base::Json{{"agent_id", got.AgentID}, {"status", "running"}, {"message", "subagent has not completed yet"}}));

  b.clock->Advance(60s);
  // The event does not raise tool_calls_count, which is still 0 below: that figure comes from the
  // runner's own counter, left at 0 here.
  runner->EmitTool("read_file", "a");
  runner->Release();
  ASSERT_TRUE(b.waitTerminal(got.AgentID));
  base::Json done = fieldsOf(b.mgr->ReadSubagent(got.AgentID, kReadStatus, 0));
  // The duration is frozen at completion, 30s + 60s = 1m30s, so another hour on the clock must
  // leave the whole reading unchanged.
  b.clock->Advance(1h);
  EXPECT_EQ(fieldsOf(b.mgr->ReadSubagent(got.AgentID, kReadStatus, 0)), done);
  EXPECT_EQ(done, (base::Json{{"agent_id", got.AgentID},
                              {"task", std::string(97, 't') + "..."},
                              {"status", "completed"},
                              {"duration", "1m30s"},
                              {"tool_calls_count", 0},
                              {"tokens_used", 7},
                              {"files_read", 2},
                              {"files_edited", 1}}));
  auto completion = b.mgr->ReadSubagent(got.AgentID, kReadCompletion, 0);
  ASSERT_TRUE(completion);
  ASSERT_TRUE(std::holds_alternative<SubagentCompletionPayload>(*completion));
  EXPECT_EQ(std::get<SubagentCompletionPayload>(*completion).OutputText, "partial");
  EXPECT_EQ(std::get<SubagentCompletionPayload>(*completion).FilesEdited, std::vector<std::string>{"c"});
}

TEST(SubagentKillTest, KillsAndKillAll) {
  Bench b;
  b.add();
  auto finished = b.mgr->StartSubagent(b.ctx, "t", "general", false, false, {}, "", "");
  auto refused = b.mgr->KillSubagent(finished.AgentID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "subagent " + finished.AgentID + " is not running (status: completed)");
  EXPECT_EQ(b.mgr->KillSubagent("nope").error().Message(), "subagent nope not found");

  // One kill: the closed runner stays, a second kill is refused.
  auto one = b.add<CapableFakeRunner>({kBlocksThroughCancel});
  auto killed = b.mgr->StartSubagent(b.ctx, "t", "general", true, false, {}, "", "");
  ASSERT_TRUE(one->WaitRunning());
  b.clock->Advance(5s);
  // The single completion event counted below came from the earlier finished worker, so the total
  // must not move across the kill.
  const size_t events_before = b.events.size();
  ASSERT_TRUE(b.mgr->KillSubagent(killed.AgentID));
  EXPECT_EQ(b.count("subagent_completed"), 1) << "a kill raises no event";
  EXPECT_EQ(b.events.size(), events_before);
  auto rec = b.mgr->GetSubagent(killed.AgentID);
  EXPECT_EQ(rec->Status, "killed");
  EXPECT_EQ(*rec->CompletedAt - rec->StartedAt, 5s);
  EXPECT_TRUE(rec->HasRunner);
  // CapableFakeRunner's Close reports a failure, yet the kill succeeded: an error on closing does
  // not undo it.
  EXPECT_EQ(one->closed.load(), 1);
  EXPECT_TRUE(one->Cancelled());
  refused = b.mgr->KillSubagent(killed.AgentID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "subagent " + killed.AgentID + " is not running (status: killed)");
  // The released attempt returns "late" without an error, but a run that ends after its kill must
  // not turn the record into a completed one.
  one->Release();
  ASSERT_TRUE(b.waitTerminal(killed.AgentID));
  rec = b.mgr->GetSubagent(killed.AgentID);
  EXPECT_EQ(rec->Status, "killed");
  EXPECT_EQ(rec->CompletionResult->TerminalReason, "cancelled");

  // Kill all: every running one, runners dropped; finished ones untouched.
  auto r1 = b.add<CapableFakeRunner>({kBlocksThroughCancel});
  auto a1 = b.mgr->StartSubagent(b.ctx, "t", "general", true, false, {}, "", "");
  ASSERT_TRUE(r1->WaitRunning());
  auto r2 = b.add<CapableFakeRunner>({kBlocksThroughCancel});
  auto a2 = b.mgr->StartSubagent(b.ctx, "t", "subplanner", true, false, {}, "", "");
  ASSERT_TRUE(r2->WaitRunning());
  b.mgr->KillAllSubagents();
  for (const auto& [id, runner] : {std::pair{a1.AgentID, r1}, std::pair{a2.AgentID, r2}}) {
    rec = b.mgr->GetSubagent(id);
    EXPECT_EQ(rec->Status, "killed");
    // Unlike the single kill above, which leaves HasRunner true, a kill-all also drops the runner
    // after closing it once.
    EXPECT_FALSE(rec->HasRunner);
    EXPECT_EQ(runner->closed.load(), 1);
  }
  EXPECT_EQ(b.mgr->GetSubagent(finished.AgentID)->Status, "completed");
  EXPECT_TRUE(b.mgr->GetSubagent(finished.AgentID)->HasRunner);
  // The finished worker, the single kill and the two from the kill-all are all still listed:
  // killing ends a run but does not remove its record.
  EXPECT_EQ(b.mgr->GetAllSubagents().size(), 4u);
  EXPECT_EQ(b.mgr->ActiveSubagentCount(), 0);
  r1->Release();
  r2->Release();
  ASSERT_TRUE(b.waitTerminal(a1.AgentID));
  ASSERT_TRUE(b.waitTerminal(a2.AgentID));
  EXPECT_EQ(b.mgr->GetSubagent(a2.AgentID)->Status, "killed");
}

TEST(SubagentKillTest, AKillReleasesAWaitingStartAtOnce) {
  Bench b;
  auto runner = b.add({kBlocksThroughCancel});
  SubagentManager::StartResult got;
  // A foreground start blocks its caller, so it needs its own thread. That thread writes got,
  // which is therefore read only after the join; until then the id is taken from the record list.
  std::thread starter([&] { got = b.mgr->StartSubagent(b.ctx, "t", "general", false, false, {}, "", ""); });
  ASSERT_TRUE(runner->WaitRunning());
  auto all = b.mgr->GetAllSubagents();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(b.mgr->KillSubagent(all[0].AgentID));
  starter.join();  // the runner still blocks: the kill alone ended the wait
  EXPECT_EQ(got.AgentID, all[0].AgentID);
  // The start returned before the run had ended, so there is no payload to hand back.
  EXPECT_FALSE(got.Payload);
  runner->Release();
  ASSERT_TRUE(b.waitTerminal(got.AgentID));
}

TEST(SubagentKillTest, ASubagentKilledBeforeItsRunBeganNeverRuns) {
  Bench b;
  auto runner = b.add();
  // "subagent_started" is raised before the run task begins.
  b.mgr->SetEventCallback([&](const SubagentEvent& e) {
    if (e.Type == "subagent_started") {
      // The kill re-enters the manager from inside its own event callback, which the manager has
      // to allow.
      EXPECT_TRUE(b.mgr->KillSubagent(e.AgentID));
    }
  });
  auto got = b.mgr->StartSubagent(b.ctx, "t", "general", false, false, {}, "", "");
  ASSERT_TRUE(b.waitTerminal(got.AgentID));
  auto rec = b.mgr->GetSubagent(got.AgentID);
  EXPECT_EQ(rec->Status, "killed");
  EXPECT_EQ(rec->CompletionResult->TerminalReason, "cancelled");
  // Not even the task was recorded as a user message, since that belongs to the run which never
  // began.
  EXPECT_THAT(rec->ConversationHistory, IsEmpty());
  EXPECT_EQ(runner->Calls(), 0u);
  std::lock_guard lock(b.mu);
  EXPECT_EQ(b.runners.size(), 1u) << "the factory was not asked";
}

TEST(SubagentKillTest, CleanupRemovesOnlyOldCompletions) {
  Bench b;
  auto old_runner = b.add<CapableFakeRunner>();
  auto old = b.mgr->StartSubagent(b.ctx, "t", "general", false, false, {}, "", "");
  auto busy = b.add({kBlocks});
  auto running = b.mgr->StartSubagent(b.ctx, "t", "general", true, false, {}, "", "");
  ASSERT_TRUE(busy->WaitRunning());
  // The first worker completed at time zero, so its age is 59 minutes here and 61 after the next
  // advance, on either side of the one-hour limit.
  b.clock->Advance(59min);
  busy->EmitTool("grep", "x");  // keeps the inactivity watchdog quiet
  b.mgr->CleanupCompletedSubagents(1h);
  EXPECT_TRUE(b.mgr->GetSubagent(old.AgentID));
  EXPECT_EQ(old_runner->closed.load(), 0);
  b.clock->Advance(2min);
  b.mgr->CleanupCompletedSubagents(1h);
  EXPECT_FALSE(b.mgr->GetSubagent(old.AgentID));
  EXPECT_EQ(old_runner->closed.load(), 1);
  // Started just as long ago, but it has not completed, so its age does not matter to the cleanup.
  EXPECT_TRUE(b.mgr->GetSubagent(running.AgentID));
  EXPECT_EQ(b.mgr->QuerySubagent(b.ctx, old.AgentID, "hi").error().Message(),
            "subagent " + old.AgentID + " not found");
  busy->Release();
  ASSERT_TRUE(b.waitTerminal(running.AgentID));
}

TEST(SubagentSummaryTest, WorkerSummaryAndEditedFiles) {
  Bench b;
  EXPECT_EQ(b.mgr->WorkerSummary(), "");
  EXPECT_FALSE(b.mgr->HasSpawnedWorkers());
  EXPECT_THAT(b.mgr->AggregateEditedFiles(), IsEmpty());

  b.add();
  b.mgr->StartSubagent(b.ctx, "look", "explore", false, true, {}, "", "");
  EXPECT_FALSE(b.mgr->HasSpawnedWorkers()) << "explorers are no workers";

  auto busy = b.add({kBlocks});
  busy->files_edited = {"k.go"};
  auto running = b.mgr->StartSubagent(b.ctx, "run", "general", true, false, {}, "", "label");
  ASSERT_TRUE(busy->WaitRunning());
  // Groups with a count of zero are left out of the text, as is the file total while no worker has
  // finished; k.go is not counted yet.
  EXPECT_EQ(b.mgr->WorkerSummary(), "1 worker(s) spawned (1 running)");
  EXPECT_EQ(b.mgr->ActiveSubagentCount(), 1);
  auto active = b.mgr->ActiveSubagents();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].AgentID, running.AgentID);
  EXPECT_EQ(active[0].ShortLabel, "label");
  EXPECT_EQ(active[0].Task, "run");
  EXPECT_EQ(active[0].Type, "general");

  auto first = b.add();
  first->files_edited = {"b.go", "a.go"};
  b.mgr->StartSubagent(b.ctx, "w1", "general", false, false, {}, "", "");
  auto second = b.add();
  second->files_edited = {"a.go", "c.go", "B.go"};
  b.mgr->StartSubagent(b.ctx, "w2", "general", false, false, {}, "", "");
  // The two completed workers edited 2 + 3 = 5 files. a.go is in both, so the total is not the
  // number of different names, which is four.
  EXPECT_EQ(b.mgr->WorkerSummary(), "3 worker(s) spawned (2 completed, 1 running), 5 file(s) edited total");

  // A failure counts its files; a kill and a timeout count as failed and
  // their files do not.
  auto broken = b.add({Attempt{"", "bad request"}});
  broken->files_edited = {"d.go", "a.go"};
  b.mgr->StartSubagent(b.ctx, "w3", "general", false, false, {}, "", "");
  ASSERT_TRUE(b.mgr->KillSubagent(running.AgentID));
  busy->Release();
  ASSERT_TRUE(b.waitTerminal(running.AgentID));
  // Set only now so that the limit applies to w4; advancing the clock by the full 10s is enough to
  // time it out.
  b.mgr->SetWallClockTimeout(10s);
  auto slow = b.add({kBlocks});
  slow->files_edited = {"t.go"};
  auto timed = b.mgr->StartSubagent(b.ctx, "w4", "general", true, false, {}, "", "");
  ASSERT_TRUE(slow->WaitRunning());
  b.clock->Advance(10s);
  ASSERT_TRUE(b.waitTerminal(timed.AgentID));
  ASSERT_EQ(b.mgr->GetSubagent(timed.AgentID)->Status, "timeout");
  // The record of the killed worker keeps its file, so leaving k.go out of the aggregate is a
  // choice made by status.
  EXPECT_EQ(b.mgr->GetSubagent(running.AgentID)->FilesEdited, std::vector<std::string>{"k.go"});

  // The failed, killed and timed-out workers are counted together as 3 failed, and the file total
  // stays at the 5 seen before them.
  EXPECT_EQ(b.mgr->WorkerSummary(), "5 worker(s) spawned (2 completed, 3 failed), 5 file(s) edited total");
  // Here names are unique and sorted by byte value, so B.go precedes a.go. The failed worker's
  // d.go is included, while k.go and t.go are not.
  EXPECT_EQ(b.mgr->AggregateEditedFiles(), (std::vector<std::string>{"B.go", "a.go", "b.go", "c.go", "d.go"}));
  EXPECT_TRUE(b.mgr->HasSpawnedWorkers());
  EXPECT_EQ(b.mgr->ActiveSubagentCount(), 0);
}

TEST(SubagentSummaryTest, ScopesReuseNudgesAndTheAllowlist) {
  Bench b;
  auto planner = b.add();
  planner->files_edited = {"api.go"};
  auto scoped = b.mgr->StartSubagent(b.ctx, "own the api", "subplanner", false, false, {}, "", "api");
  b.add();
  // This planner also completes, but with neither a label nor an edited file it is left out of the
  // scopes.
  b.mgr->StartSubagent(b.ctx, "idle stream", "subplanner", false, false, {}, "", "");
  auto scopes = b.mgr->CompletedSubplannerScopes();
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].ShortLabel, "api");
  EXPECT_EQ(scopes[0].Task, "own the api");
  EXPECT_EQ(scopes[0].Output, "done");
  EXPECT_EQ(scopes[0].FilesEdited, std::vector<std::string>{"api.go"});

  // The latest-started reusable record of the type; released and killed
  // ones do not count.
  b.add();
  auto early = b.mgr->StartSubagent(b.ctx, "t", "general", false, false, {}, "", "");
  // Gives the two workers different start times, without which the latest-started one would not be
  // determined.
  b.clock->Advance(1s);
  b.add();
  auto late = b.mgr->StartSubagent(b.ctx, "t", "general", false, false, {}, "", "");
  EXPECT_EQ(b.mgr->FindLatestReusableSubagent("general"), late.AgentID);
  b.add();
  b.mgr->StartSubagent(b.ctx, "t", "browser", false, false, {}, "", "");
  EXPECT_FALSE(b.mgr->FindLatestReusableSubagent("browser")) << "a finished browser has no runner";
  b.clock->Advance(1s);
  auto browsing = b.add({kBlocks});
  auto live = b.mgr->StartSubagent(b.ctx, "t", "browser", true, false, {}, "", "");
  ASSERT_TRUE(browsing->WaitRunning());
  // A sub-agent that is still running counts as reusable; the kill that follows takes it out at
  // once, before its run is released.
  EXPECT_EQ(b.mgr->FindLatestReusableSubagent("browser"), live.AgentID);
  ASSERT_TRUE(b.mgr->KillSubagent(live.AgentID));
  EXPECT_FALSE(b.mgr->FindLatestReusableSubagent("browser"));
  EXPECT_FALSE(b.mgr->FindLatestReusableSubagent("qa"));
  EXPECT_NE(early.AgentID, late.AgentID);
  browsing->Release();
  ASSERT_TRUE(b.waitTerminal(live.AgentID));

  // Background announcements are taken once.
  b.add({Attempt{"found it"}});
  auto bg = b.mgr->StartSubagent(b.ctx, "t", "explore", true, true, {}, "", "");
  ASSERT_TRUE(b.waitTerminal(bg.AgentID));
  std::vector<std::string> nudges;
  // Announcements may arrive after the status has changed, and each drain empties the queue, so
  // the batches are collected over up to 5000 tries.
  for (int i = 0; i < 5000 && nudges.size() < 2; ++i) {
    auto more = b.mgr->DrainCompletedNudges();
    nudges.insert(nudges.end(), more.begin(), more.end());
    if (nudges.size() < 2) std::this_thread::sleep_for(1ms);
  }
  // Only the two background runs are announced, the killed browser and the explorer; the
  // foreground starts above leave nothing here.
  EXPECT_THAT(nudges, UnorderedElementsAre("Background subagent " + live.AgentID + " cancelled: cancelled\nOutput: partial",
                                  "Background subagent " + bg.AgentID + " completed: found it"));
  EXPECT_THAT(b.mgr->DrainCompletedNudges(), IsEmpty());

  EXPECT_FALSE(b.mgr->GetExternalAllowlist());
  b.mgr->SetExternalAllowlist({"/opt/a"});
  EXPECT_EQ(b.mgr->GetExternalAllowlist(), std::vector<std::string>{"/opt/a"});
  b.mgr->SetExternalAllowlist({});
  // An allowlist set to empty differs from one that was never set: the optional now holds a value,
  // an empty list.
  ASSERT_TRUE(b.mgr->GetExternalAllowlist());
  EXPECT_THAT(*b.mgr->GetExternalAllowlist(), IsEmpty());
  (void)scoped;
}

}  // namespace
}  // namespace vorlan::tools::subagent
