/*
 * Drives the swarm engine through event buses and checks what it leaves in the topology tree, the
 * lock registry and the debug log. Handlers run on the emitting thread, so the fixture's tests
 * emit an event and read the tree straight after it. Waiting with Eventually is kept for work on
 * other threads: the health monitor and the real sub-agent managers. An event's parent is the node
 * its bus was registered under, so a test builds depth by registering a further bus for a node
 * that has already started. The last tests replace hand-made events with real managers bridged
 * onto buses, the final one with managers nested two levels deep.
 */
#include "swarm/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gostr.h"
#include "swarm/swarm_testing.h"
#include "tools/subagent/fake_runner.h"

namespace vorlan::swarm {
namespace {

namespace sub = tools::subagent;
namespace orch = swarmtopology;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::BridgeOnto;
using testing::BusRecorder;
using testing::Eventually;
using testing::RecordingLog;

// The fields are MaxDepth, MaxTotalNodes, MaxChildrenPerNode and MaxConcurrentWorkers, in that
// order. The largest tree built on this budget has five children under the root, well below its
// ten, so no start is refused by it.
const orch::Budget kRoomy{5, 100, 10, 10};

// An engine on a fake clock with a recording log, started, with a primary
// bus registered under the root.
struct EngineFixture {
  // Members are initialised in the order they are declared, and ctx is built from clock, so clock
  // has to stay above it.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(*base::ParseRFC3339("2026-05-01T08:00:00Z"));
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  std::shared_ptr<agent::EventBus> primary = std::make_shared<agent::EventBus>();
  std::shared_ptr<SwarmEngine> engine;
  base::Context ctx = base::Context::Background(clock);

  // Start comes before RegisterAgent because the root's id, under which the primary bus is
  // registered, is made by Start.
  explicit EngineFixture(orch::Budget budget = kRoomy) {
    engine = SwarmEngine::New(budget, clock, log);
    engine->Start(ctx);
    engine->RegisterAgent(engine->RootNodeID(), primary);
    // The health monitor's ticker is armed before a test moves the clock.
    EXPECT_TRUE(clock->WaitForTimers(1, std::chrono::seconds(10)));
  }
  // Ends the monitor thread, which runs from Start to Stop, before the members it works with go
  // away.
  ~EngineFixture() { engine->Stop(); }

  // The payload names no parent. The bus passed in decides it: the primary bus puts the node under
  // the root, a bus registered for "owner" puts it under "owner".
  void Started(const std::shared_ptr<agent::EventBus>& bus, const std::string& id, const std::string& type = "general",
               const std::string& task = "do it", const std::string& label = "") {
    bus->EmitSubagentStarted(ctx, id, task, "running", "", type, label);
  }
  // With tokens left at 0 the event carries no count, and the node keeps the live count it had.
  void Progress(const std::shared_ptr<agent::EventBus>& bus, const std::string& id, const std::string& tool,
                int64_t tokens = 0) {
    bus->EmitSubagentProgress(ctx, id, "do it", "running", tool, "", "general", tokens);
  }
  // The tool, token and read-file numbers are fixed, and the expected log lines rely on them:
  // tools=3 tokens=40 files_read=1. A caller varies just the outcome, the edited files and the
  // error text.
  void Completed(const std::shared_ptr<agent::EventBus>& bus, const std::string& id, bool success,
                 std::vector<std::string> edited = {}, std::string status = "completed", std::string err = "") {
    agent::SubagentCompletedPayload p;
    p.AgentID = id;
    p.Task = "do it";
    p.Success = success;
    p.OutputText = "out";
    p.FilesRead = {"r.go"};
    p.FilesEdited = std::move(edited);
    p.ToolCallsCount = 3;
    p.TokensUsed = 40;
    p.ErrorMessage = std::move(err);
    p.Status = std::move(status);
    bus->EmitSubagentCompleted(ctx, p);
  }
  // The ASSERT macros need a function that returns void, so a miss is recorded with EXPECT and the
  // id, and the caller goes on with the node it got.
  orch::NodePtr Node(const std::string& id) {
    auto [n, found] = engine->Tree()->GetNode(id);
    EXPECT_TRUE(found) << id;
    return n;
  }
};

TEST(SwarmEngineTest, StartMakesTheRootAndStopKillsWhatIsActive) {
  auto clock = std::make_shared<base::FakeClock>();
  auto log = std::make_shared<RecordingLog>();
  auto engine = SwarmEngine::New(orch::Budget{3, 20, 5, 8}, clock, log);
  EXPECT_EQ(engine->EnsureQAServiceNode(), "");  // never started
  EXPECT_EQ(engine->SessionContext(), std::nullopt);
  engine->Stop();  // stopped: nothing
  // A Stop without a session returns before it logs, so not even the "stop" line appears.
  EXPECT_THAT(log->Lines(), IsEmpty());

  engine->Start(base::Context::Background(clock));
  const std::string root = engine->RootNodeID();
  ASSERT_FALSE(root.empty());
  engine->Start(base::Context::Background(clock));  // running: nothing
  EXPECT_EQ(engine->RootNodeID(), root);
  EXPECT_EQ(engine->Tree()->TotalNodeCount(), 1);
  EXPECT_EQ(engine->NodeRole(root), "orchestrator");
  EXPECT_EQ(engine->Tree()->Root()->Task(), "swarm-session");
  EXPECT_EQ(engine->Tree()->Root()->Status(), "running");
  EXPECT_EQ(engine->NodeDepth(root), 0);
  EXPECT_EQ(engine->NodeRole("nope"), std::nullopt);
  EXPECT_EQ(engine->NodeDepth("nope"), -1);
  EXPECT_EQ(engine->NodeParentID("nope"), "");
  auto session = engine->SessionContext();
  ASSERT_TRUE(session.has_value());
  // The complete log is compared, so this also shows that the second Start wrote nothing. Doubled
  // braces are literal ones in fmt, and the numbers 3, 20, 5 and 8 show the order of the budget's
  // fields.
  EXPECT_THAT(log->Lines(),
              ElementsAre(fmt::format("[swarm.engine] start root={} budget={{MaxDepth:3 MaxTotalNodes:20 "
                                      "MaxChildrenPerNode:5 MaxConcurrentWorkers:8}}",
                                      root)));

  auto bus = std::make_shared<agent::EventBus>();
  engine->RegisterAgent(root, bus);
  bus->EmitSubagentStarted(base::Context::Background(), "a", "t", "running", "", "general", "");
  bus->EmitSubagentStarted(base::Context::Background(), "b", "t", "running", "", "general", "");
  // Status is left empty, so Success alone makes the outcome: b ends as "completed".
  agent::SubagentCompletedPayload done;
  done.AgentID = "b";
  done.Success = true;
  bus->EmitSubagentCompleted(base::Context::Background(), done);
  // Gives Stop a held lock to free. It belongs to a, which is still running when the session ends.
  ASSERT_EQ(engine->AcquireFileLocks("a", {"src/"}), std::nullopt);

  // The session context was copied out beforehand, because the engine drops its own on Stop and
  // the copy is what can still be asked whether it is done. Stop touches active nodes only: the
  // root and a become "killed", while b keeps its "completed".
  engine->Stop();
  EXPECT_TRUE(session->IsDone());
  EXPECT_FALSE(engine->IsRunning());
  EXPECT_EQ(engine->SessionContext(), std::nullopt);
  EXPECT_EQ(engine->Tree()->Root()->Status(), "killed");
  EXPECT_EQ(engine->Tree()->GetNode("a").first->Status(), "killed");
  EXPECT_EQ(engine->Tree()->GetNode("b").first->Status(), "completed");
  EXPECT_THAT(engine->Locks()->AllLocks(), IsEmpty());
  EXPECT_EQ(log->Lines().back(), "[swarm.engine] stop");
  EXPECT_EQ(engine->Tree()->TotalNodeCount(), 3);  // the tree stays

  // A new session makes a new root in the same tree.
  engine->Start(base::Context::Background(clock));
  // The three nodes of the first session remain and the new root is the fourth, so a count of the
  // tree spans sessions.
  EXPECT_NE(engine->RootNodeID(), root);
  EXPECT_EQ(engine->Tree()->TotalNodeCount(), 4);
  engine->Stop();
}

// A child of the root is a task_owner whatever its type, as "owner" shows with type "general". One
// level further down a child is a worker, unless its type is "subplanner", which makes it a
// task_owner there too.
TEST(SwarmEngineTest, RolesFollowTheParentsDepthAndTheSubplannerType) {
  EngineFixture f;
  const std::string root = f.engine->RootNodeID();
  f.Started(f.primary, "owner", "general", "build the api", "API");
  // From here on, starts emitted on ownerBus create children of "owner" at depth 2. The node has
  // to exist first, since its id is what the new bus is registered under.
  auto ownerBus = std::make_shared<agent::EventBus>();
  f.engine->RegisterAgent("owner", ownerBus);
  f.Started(ownerBus, "worker");
  f.Started(ownerBus, "planner", "subplanner");
  auto owner = f.Node("owner");
  EXPECT_EQ(owner->Role(), "task_owner");
  EXPECT_EQ(owner->Depth(), 1);
  EXPECT_EQ(owner->Status(), "running");
  EXPECT_EQ(owner->Task(), "build the api");
  EXPECT_EQ(owner->ShortLabel(), "API");
  EXPECT_EQ(f.engine->NodeParentID("owner"), root);
  EXPECT_EQ(f.engine->NodeRole("worker"), "worker");
  EXPECT_EQ(f.engine->NodeDepth("worker"), 2);
  EXPECT_EQ(f.engine->NodeRole("planner"), "task_owner");
  EXPECT_EQ(f.engine->NodeDepth("planner"), 2);
  EXPECT_EQ(f.engine->NodeParentID("planner"), "owner");
  // After the category and one space the message is indented by two spaces per level. The worker's
  // line at depth 2 has four, the owner's at depth 1 has two, and the register line takes the
  // depth of the node that owns the bus.
  EXPECT_TRUE(f.log->Has(fmt::format("[swarm.topology]     node_added parent={} agent=worker role=worker task=\"do it\"",
                                     "owner")));
  EXPECT_TRUE(f.log->Has(fmt::format("[swarm.topology]   node_added parent={} agent=owner role=task_owner "
                                     "task=\"build the api\"",
                                     root)));
  EXPECT_TRUE(f.log->Has("[swarm.topology]     event=subagent_started parent=owner agent=worker type=general "
                         "task=\"do it\""));
  EXPECT_TRUE(f.log->Has("[swarm.topology]   register agent bus parent=owner key=swarm-topology-owner"));
}

// A start for an id already in the tree has two meanings. While the node runs it is a duplicate
// and is skipped; once the node has finished it is a new engagement, which resets the node in
// place.
TEST(SwarmEngineTest, DuplicateStartsReengagementAndCompletionOutcomes) {
  EngineFixture f;
  f.Started(f.primary, "a", "general", "first task", "A");
  auto a = f.Node("a");
  // An unchanged revision shows that the duplicate did not touch the tree at all, beyond the task
  // text checked above it.
  uint64_t rev = f.engine->Revision();
  f.Started(f.primary, "a", "general", "other");
  EXPECT_EQ(a->Task(), "first task");
  EXPECT_EQ(f.engine->Revision(), rev);
  EXPECT_TRUE(f.log->Has("[swarm.topology]   skip_duplicate parent=" + f.engine->RootNodeID() + " agent=a"));

  // Leaves 120 live tokens on the node, so that the 0 expected after the re-engagement proves a
  // reset. The completion line logs the payload's 40, not these 120.
  f.Progress(f.primary, "a", "grep", 120);
  f.Completed(f.primary, "a", true, {"src/x.go"});
  EXPECT_EQ(a->Status(), "completed");
  EXPECT_EQ(a->GetResult()->FilesEdited, std::vector<std::string>{"src/x.go"});
  EXPECT_TRUE(f.log->Has("[swarm.topology]   node_completed agent=a tools=3 tokens=40 files_read=1 files_edited=1"));

  // Moves the clock off the first start time; otherwise the StartedAt check below would pass
  // without a reset.
  f.clock->Advance(std::chrono::seconds(5));
  // The task is replaced, but an empty label keeps the old one, so the node is still "A".
  f.Started(f.primary, "a", "general", "follow-up", "");
  EXPECT_EQ(a->Status(), "running");
  EXPECT_EQ(a->Task(), "follow-up");
  EXPECT_EQ(a->ShortLabel(), "A");
  EXPECT_EQ(a->GetResult(), std::nullopt);
  EXPECT_EQ(a->GetLiveTokens(), 0);
  EXPECT_EQ(a->StartedAt(), f.clock->Now());
  EXPECT_TRUE(f.log->Has("[swarm.topology]   reengage_reset parent=" + f.engine->RootNodeID() + " agent=a"));

  // status is what the completion carries, want is the node's status after it, and line is the log
  // text with a place for the id. "cancelled" and "killed" both end as "killed"; an unsuccessful
  // run with "failed" or no status ends as "failed".
  struct Case {
    const char* name;
    bool success;
    const char* status;
    const char* want;
    const char* line;
  } cases[] = {
      {"cancelled", false, "cancelled", "killed", "node_cancelled agent={} error=\"stopped\" tools=3 tokens=40"},
      {"killed", false, "killed", "killed", "node_cancelled agent={} error=\"stopped\" tools=3 tokens=40"},
      {"failed", false, "failed", "failed", "node_failed agent={} timed_out=false error=\"stopped\" tools=3 tokens=40"},
      {"no status", false, "", "failed", "node_failed agent={} timed_out=false error=\"stopped\" tools=3 tokens=40"},
  };
  for (const Case& c : cases) {
    // Each case has an id of its own, so its start makes a fresh node and does not re-engage the
    // previous one.
    const std::string id = std::string("c-") + c.name;
    f.Started(f.primary, id);
    f.Completed(f.primary, id, c.success, {}, c.status, "stopped");
    auto n = f.Node(id);
    EXPECT_EQ(n->Status(), c.want) << c.name;
    EXPECT_EQ(n->GetResult()->ErrorMessage, "stopped") << c.name;
    // The format comes from the table at run time, so fmt's compile-time check has to be bypassed
    // with fmt::runtime.
    EXPECT_TRUE(f.log->Has("[swarm.topology]   " + fmt::format(fmt::runtime(c.line), id))) << c.name;
  }

  // A completion for an id without a node is logged and dropped. With no node there is no depth,
  // so the line has no indent.
  f.Completed(f.primary, "ghost", true);
  EXPECT_TRUE(f.log->Has("[swarm.topology] complete_ignored_missing_node agent=ghost"));
}

TEST(SwarmEngineTest, ProgressSetsTheLiveStateFromTheCurrentTool) {
  EngineFixture f;
  f.Started(f.primary, "a");
  auto a = f.Node("a");
  // The rows build on each other: action, state and tokens carry over from one to the next. "grep"
  // stays the action through status texts, "start_subagent", "update_todo_list_task" and
  // "__custom", while a bare "__" counts as a tool name. bumps tells whether the tree's revision
  // moves by one: the streaming row raises the tokens from 10 to 20 without a bump, yet the second
  // "stream opened" row bumps with nothing changed.
  struct Case {
    const char* tool;
    int64_t tokens;
    const char* action;
    const char* state;
    bool bumps;
  } cases[] = {
      {"grep", 10, "grep", "running", true},
      {"Thinking...", 0, "grep", "thinking", true},
      {"__status_streaming", 20, "grep", "thinking", false},
      {"__status_waiting", 0, "grep", "stream opened", true},
      {"Waiting for model...", 0, "grep", "stream opened", true},
      {"Running...", 0, "grep", "running", true},
      {"__status_thinking", 0, "grep", "thinking", true},
      {"", 0, "grep", "idle", true},
      {"start_subagent", 0, "grep", "running", true},
      {"update_todo_list_task", 0, "grep", "running", true},
      {"__custom", 0, "grep", "running", true},
      {"__", 0, "__", "running", true},
      {"read_file", 5, "read_file", "running", true},
  };
  int64_t tokens = 0;
  for (const Case& c : cases) {
    const uint64_t rev = f.engine->Revision();
    f.Progress(f.primary, "a", c.tool, c.tokens);
    // A count of 0 leaves the last one standing, and a positive count replaces it, even downwards:
    // the node goes from 10 to 20 and ends at 5, neither a sum nor a maximum.
    if (c.tokens > 0) tokens = c.tokens;
    EXPECT_EQ(a->GetLiveAction(), c.action) << c.tool;
    EXPECT_EQ(a->GetLiveState(), c.state) << c.tool;
    EXPECT_EQ(a->GetLiveTokens(), tokens) << c.tool;
    EXPECT_EQ(f.engine->Revision(), rev + (c.bumps ? 1 : 0)) << c.tool;
  }
  // An event whose payload is of another shape is dropped, not forwarded.
  auto childBus = std::make_shared<agent::EventBus>();
  f.engine->RegisterAgent("a", childBus);
  // Events are emitted on the child's bus and recorded on the primary one, so a line here could
  // only come from forwarding.
  BusRecorder onPrimary(f.primary, "progress-test");
  childBus->Emit(f.ctx, "agent", "subagent_progress", {}, std::monostate{});
  childBus->Emit(f.ctx, "agent", "todo_item_deleted", {}, std::string("x"));
  EXPECT_THAT(onPrimary.Lines(), IsEmpty());
}

TEST(SwarmEngineTest, ABudgetRefusalLeavesNoNodeAndLaterEventsChangeNothing) {
  // MaxChildrenPerNode is 1, so "first" takes the root's only place and "second" is refused,
  // although the total and depth limits are far off.
  EngineFixture f(orch::Budget{5, 100, 1, 10});
  f.Started(f.primary, "first");
  f.Started(f.primary, "second");
  EXPECT_FALSE(f.engine->Tree()->GetNode("second").second);
  EXPECT_TRUE(f.log->Has("[swarm.topology]   spawn_blocked parent=" + f.engine->RootNodeID() +
                         " agent=second reason=budget"));
  // The refused sub-agent may still report progress and completion. With no node to apply them to,
  // neither the revision, the root's JSON nor the edit log may change, and the count stays at the
  // root plus "first".
  const uint64_t rev = f.engine->Revision();
  const auto before = f.engine->Snapshot().ToJson();
  f.Progress(f.primary, "second", "grep", 10);
  f.Completed(f.primary, "second", true, {"src/b.go"});
  EXPECT_EQ(f.engine->Revision(), rev);
  EXPECT_EQ(f.engine->Snapshot().ToJson()["root"], before["root"]);
  EXPECT_THAT(f.engine->Locks()->EditsByNode("second"), IsEmpty());
  EXPECT_EQ(f.engine->Tree()->TotalNodeCount(), 2);
}

TEST(SwarmEngineTest, CompletionsRecordEditsFreeLocksAndFeedPeerContext) {
  EngineFixture f;
  f.Started(f.primary, "a", "general", "task a");
  f.Started(f.primary, "b", "general", "task b");
  f.Started(f.primary, "c", "general", "task c");
  // Set directly on the node, because the start events sent here carry no claimed paths.
  f.Node("c")->SetClaimedPaths({"lib/"});
  auto conflict = f.engine->AcquireFileLocks("b", {"src/x.go"});
  ASSERT_EQ(conflict, std::nullopt);
  // Paths are compared without regard to case: "SRC/X.go" collides with the lock on "src/x.go",
  // and the message shows both in lower case.
  conflict = f.engine->AcquireFileLocks("a", {"SRC/X.go"});
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->Error(), "path \"src/x.go\" conflicts with write lock on \"src/x.go\" held by node b");

  // The completion alone frees b's locks; there is no ReleaseFileLocks call for b, and a can take
  // the same path right after.
  f.Completed(f.primary, "b", true, {"src/x.go", "src/y.go"});
  EXPECT_THAT(f.engine->Locks()->LocksHeldBy("b"), IsEmpty());
  EXPECT_EQ(f.engine->AcquireFileLocks("a", {"src/x.go"}), std::nullopt);
  f.engine->ReleaseFileLocks("a");
  EXPECT_THAT(f.engine->Locks()->AllLocks(), IsEmpty());

  // The provider is bound to the parent node and called with the id of the asking child, which is
  // left out of the answer. It reads the tree at each call, so the same provider sees b again once
  // b has been re-engaged.
  auto peers = f.engine->PeerContextProvider(f.engine->RootNodeID());
  auto forA = peers("a");
  ASSERT_EQ(forA.size(), 1u);  // b is finished
  EXPECT_EQ(forA[0].AgentID, "c");
  EXPECT_EQ(forA[0].Task, "task c");
  EXPECT_EQ(forA[0].ClaimedPaths, std::vector<std::string>{"lib/"});
  EXPECT_THAT(f.engine->PeerContextProvider("ghost")("a"), IsEmpty());

  // Re-engaged, b shows the edits of its earlier run.
  f.clock->Advance(std::chrono::seconds(1));
  f.Started(f.primary, "b", "general", "follow-up b");
  forA = peers("a");
  ASSERT_EQ(forA.size(), 2u);
  EXPECT_EQ(forA[0].AgentID, "b");
  EXPECT_EQ(forA[0].Task, "follow-up b");
  // These come from the lock registry's edit log, which outlives the node's result: the
  // re-engagement cleared the result but not the log.
  ASSERT_EQ(forA[0].RecentEdits.size(), 2u);
  EXPECT_EQ(forA[0].RecentEdits[0].Path, "src/x.go");
  EXPECT_EQ(forA[0].RecentEdits[1].Path, "src/y.go");

  f.Completed(f.primary, "c", true, {"src/y.go", "a.go"});
  // The aggregate reads the nodes' current results instead of the edit log. While b runs again it
  // has no result, so "src/y.go" is here through c alone; after b's second completion it is listed
  // by both and still appears once.
  EXPECT_EQ(f.engine->AggregateEditedFiles(), (std::vector<std::string>{"a.go", "src/y.go"}));  // b runs again
  f.Completed(f.primary, "b", true, {"src/x.go", "src/y.go"});
  EXPECT_EQ(f.engine->AggregateEditedFiles(), (std::vector<std::string>{"a.go", "src/x.go", "src/y.go"}));
}

// The worker hangs below "owner" because a direct child of the root would be a task_owner, and the
// expected line says role=worker.
TEST(SwarmEngineTest, AZombieTakesTheOutcomeOfItsLaterCompletion) {
  EngineFixture f;
  f.Started(f.primary, "owner");
  auto childBus = std::make_shared<agent::EventBus>();
  f.engine->RegisterAgent("owner", childBus);
  f.Started(childBus, "w");
  ASSERT_EQ(f.engine->AcquireFileLocks("w", {"src/"}), std::nullopt);
  // Takes w past the four-hour limit. The monitor reacts on its own thread, hence the wait for its
  // log line before the status and locks are read.
  f.clock->Advance(SwarmEngine::kZombieTimeout + std::chrono::seconds(30));
  // The callback comes after the kill and the release.
  ASSERT_TRUE(Eventually([&] { return f.log->CountPrefix("[swarm.health] zombie_killed node=w role=worker") == 1; }));
  EXPECT_EQ(f.Node("w")->Status(), "killed");
  EXPECT_THAT(f.engine->Locks()->AllLocks(), IsEmpty());
  // "killed" by the monitor is not final: a completion that arrives afterwards still sets the real
  // outcome.
  f.Completed(childBus, "w", true);
  EXPECT_EQ(f.Node("w")->Status(), "completed");
}

TEST(SwarmEngineTest, TheQAServiceNodeFollowsTheRegister) {
  EngineFixture f;
  // The node needs a started engine but no attached service, which comes only further down. A
  // second call returns the same id.
  const std::string id = f.engine->EnsureQAServiceNode();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(f.engine->EnsureQAServiceNode(), id);
  EXPECT_EQ(f.engine->QAServiceNodeID(), id);
  auto node = f.Node(id);
  EXPECT_EQ(node->Role(), "task_owner");
  EXPECT_EQ(node->Task(), "qa-service");
  EXPECT_EQ(node->ShortLabel(), "QA Service");
  EXPECT_EQ(node->Status(), "completed");
  EXPECT_EQ(node->GetStatusText(), "idle");
  EXPECT_EQ(f.engine->NodeParentID(id), f.engine->RootNodeID());
  // The pending count drives the node both ways: 3 makes it "running" with the count in its status
  // text, and 0 puts it back to "completed" and "idle". A service at rest therefore shows as
  // completed, not as running.
  f.engine->UpdateQAServiceNodeState(3, false);
  EXPECT_EQ(node->Status(), "running");
  EXPECT_EQ(node->GetStatusText(), "remediation pending: 3");
  f.engine->UpdateQAServiceNodeState(0, false);
  EXPECT_EQ(node->Status(), "completed");
  EXPECT_EQ(node->GetStatusText(), "idle");

  // Without a service the questions have plain answers, 0 and false, and findings handed in are
  // not taken: EnqueueFindings reports 0.
  EXPECT_FALSE(f.engine->HasQAService());
  EXPECT_EQ(f.engine->PendingQARemediation(), 0);
  EXPECT_FALSE(f.engine->HasBlockingQARemediation());
  EXPECT_EQ(f.engine->EnqueueFindings("s", "sum", testing::ResultWith({{"f1", "high", "Crash"}})), 0);
  auto qa = std::make_shared<swarm::QAService>(std::make_shared<agent::EventBus>(), f.clock);
  f.engine->SetQAService(qa);
  EXPECT_EQ(f.engine->QAService(), qa);
  // Of the two findings only the high one is taken, so the result and the pending count are 1, and
  // that one is enough to block.
  EXPECT_EQ(f.engine->EnqueueFindings("s", "sum", testing::ResultWith({{"f1", "high", "Crash"}, {"f2", "low", "x"}})),
            1);
  EXPECT_EQ(f.engine->PendingQARemediation(), 1);
  EXPECT_TRUE(f.engine->HasBlockingQARemediation());
}

TEST(SwarmEngineTest, AReengagedSubagentOfARealManagerRunsAgainWithZeroLiveTokens) {
  EngineFixture f;
  auto runner = std::make_shared<sub::testing::FakeRunner>(
      std::vector<sub::testing::Attempt>{{"first"}, {"second", "", false, true}});
  // The factory hands out the same runner each time, so its two attempts serve the first start and
  // the follow-up in turn.
  auto manager = sub::SubagentManager::NewManager(
      "/work", [runner](const base::Context&, const std::string&, const std::string&, bool,
                        const std::vector<sub::ImageContent>&) -> base::Result<sub::RunnerPtr> { return runner; });
  // Bridged before the first start, since an event emitted earlier would not reach the engine and
  // no node would be made.
  BridgeOnto(manager, f.primary);
  auto res = manager->StartSubagent(base::Context::Background(), "first task", "general", false, false, {}, "", "W");
  ASSERT_TRUE(res.Payload.has_value());
  auto node = f.Node(res.AgentID);
  ASSERT_TRUE(Eventually([&] { return node->Status() == "completed"; }));
  // Plants leftovers on the finished node, so that the zero tokens and empty action below can only
  // come from the reset.
  node->SetLiveProgress(77, "grep", "running");

  // The follow-up runs on a second thread because the checks have to look at the node while the
  // attempt is still in progress. Release then lets it end.
  std::thread followUp([&] { (void)manager->ContinueSubagent(base::Context::Background(), res.AgentID, "more work"); });
  ASSERT_TRUE(runner->WaitRunning());
  EXPECT_TRUE(Eventually([&] { return node->Status() == "running"; }));
  EXPECT_EQ(node->GetLiveTokens(), 0);
  EXPECT_EQ(node->GetLiveAction(), "");
  EXPECT_EQ(node->GetResult(), std::nullopt);
  EXPECT_EQ(node->Task(), "more work");
  EXPECT_EQ(node->ShortLabel(), "W");
  runner->Release();
  followUp.join();
  EXPECT_TRUE(Eventually([&] { return node->Status() == "completed"; }));
  EXPECT_EQ(node->GetResult()->OutputText, "second");
}

// ---- a hierarchy of real managers ----

// A child whose agent has a manager of its own, as a subplanner's does: the
// manager's events go to the child's bus, which it registers with the
// engine, and its run starts its sub-agents in the foreground.
class NestedRunner : public sub::testing::FakeRunner, public sub::TopologyRegistrar {
 public:
  struct Spawn {
    std::string type;
    std::string task;
  };
  // Member initialisers run before the constructor body, so bus already exists when the manager is
  // bridged onto it.
  NestedRunner(std::shared_ptr<SwarmEngine> engine, std::vector<Spawn> spawns, sub::AgentFactory factory)
      : engine_(std::move(engine)), spawns_(std::move(spawns)) {
    manager = sub::SubagentManager::NewManager("/work", std::move(factory));
    BridgeOnto(manager, bus);
  }
  // Ties this runner's bus to its own node. It has to happen before Run, or the engine would miss
  // the starts made there and the children would have no nodes.
  void RegisterTopology(const std::string& id) override { engine_->RegisterAgent(id, bus); }
  sub::RunOutcome Run(const base::Context& ctx, const std::string&, const std::string&,
                      const std::vector<std::string>&) override {
    // A foreground start returns when the sub-agent is done, so the spawns run one after the other
    // and become children in the order of the list.
    for (const auto& s : spawns_) manager->StartSubagent(ctx, s.task, s.type, false, false, {}, "", "");
    return {"planned", std::nullopt};
  }

  std::shared_ptr<agent::EventBus> bus = std::make_shared<agent::EventBus>();
  std::shared_ptr<sub::SubagentManager> manager;

 private:
  std::shared_ptr<SwarmEngine> engine_;
  std::vector<Spawn> spawns_;
};

TEST(SwarmEngineTest, NestedManagersEventsReachThePrimaryBusOnceAndEditsAreLoggedOnce) {
  auto log = std::make_shared<RecordingLog>();
  auto engine = SwarmEngine::New(kRoomy, base::RealClock(), log);
  engine->Start(base::Context::Background());
  auto primary = std::make_shared<agent::EventBus>();
  engine->RegisterAgent(engine->RootNodeID(), primary);
  BusRecorder onPrimary(primary, "nested-test");

  std::mutex mu;
  // Holds a reference to each nested runner, which keeps its bus and manager alive until the end
  // of the test, past the return of its run.
  std::vector<std::shared_ptr<NestedRunner>> nested;  // guarded by mu
  // Workers edit two files; a subplanner at depth 2 starts nothing.
  sub::AgentFactory nestedFactory = [&](const base::Context&, const std::string&, const std::string& type, bool,
                          const std::vector<sub::ImageContent>&) -> base::Result<sub::RunnerPtr> {
    // The lambda refers to nestedFactory, the variable it initialises, by reference. Copies held
    // by nested managers still point at that variable, so it has to outlive any start they make.
    if (type == "subplanner") {
      auto r = std::make_shared<NestedRunner>(engine, std::vector<NestedRunner::Spawn>{}, nestedFactory);
      std::lock_guard lock(mu);
      nested.push_back(r);
      return sub::RunnerPtr(r);
    }
    auto w = std::make_shared<sub::testing::FakeRunner>();
    w->files_edited = {"src/a.go", "src/b.go"};
    return sub::RunnerPtr(w);
  };
  auto primaryManager = sub::SubagentManager::NewManager("/work", [&](const base::Context&, const std::string&,
                                                                      const std::string&, bool,
                                                                      const std::vector<sub::ImageContent>&)
                                                                      -> base::Result<sub::RunnerPtr> {
    // The child of the primary manager spawns a worker and a subplanner, which gives the tree
    // root, planner at depth 1 and two children at depth 2.
    auto r = std::make_shared<NestedRunner>(
        engine, std::vector<NestedRunner::Spawn>{{"general", "write the code"}, {"subplanner", "plan the docs"}},
        nestedFactory);
    std::lock_guard lock(mu);
    nested.push_back(r);
    return sub::RunnerPtr(r);
  });
  BridgeOnto(primaryManager, primary);

  auto res = primaryManager->StartSubagent(base::Context::Background(), "own the feature", "subplanner", false, false,
                                           {}, "call-1", "Feature");
  ASSERT_TRUE(res.Payload.has_value());
  ASSERT_TRUE(res.Payload->Success);

  const std::string planner = res.AgentID;
  EXPECT_EQ(engine->NodeRole(planner), "task_owner");
  EXPECT_EQ(engine->NodeDepth(planner), 1);
  auto children = engine->Tree()->GetNode(planner).first->ChildrenCopy();
  ASSERT_EQ(children.size(), 2u);
  // "general" is first in the spawn list, so the worker is child 0 and the subplanner child 1.
  const std::string worker = children[0]->ID();
  const std::string subplanner = children[1]->ID();
  EXPECT_EQ(engine->NodeRole(worker), "worker");
  EXPECT_EQ(engine->NodeDepth(worker), 2);
  EXPECT_EQ(engine->NodeParentID(worker), planner);
  EXPECT_EQ(engine->NodeRole(subplanner), "task_owner");
  EXPECT_EQ(engine->NodeDepth(subplanner), 2);
  // A foreground start returns at the done signal; the completion event
  // may follow it.
  for (const auto& id : {planner, worker, subplanner}) {
    EXPECT_TRUE(Eventually([&] { return engine->Tree()->GetNode(id).first->Status() == "completed"; })) << id;
  }

  // Each nested event once on the primary bus, beside the primary's own.
  EXPECT_TRUE(Eventually([&] { return onPrimary.Count("subagent_completed " + planner) == 1; }));
  // The planner's events are emitted on the primary bus itself, whereas those of its children
  // reach it only by forwarding. Both kinds must show up once.
  EXPECT_EQ(onPrimary.Count("subagent_started " + planner), 1u);
  for (const auto& id : {worker, subplanner}) {
    // A completion is forwarded right after the engine has applied it.
    EXPECT_TRUE(Eventually([&] { return onPrimary.Count("subagent_completed " + id) == 1; })) << id;
    EXPECT_EQ(onPrimary.Count("subagent_started " + id), 1u) << id;
    EXPECT_EQ(onPrimary.Count("subagent_completed " + id), 1u) << id;
  }
  const auto events = onPrimary.Events();
  // The kind is tested first, because SubagentCompleted() reads the payload of that kind only.
  auto workerDone = std::find_if(events.begin(), events.end(), [&](const agent::Event& e) {
    return e.Kind == "subagent_completed" && e.SubagentCompleted().AgentID == worker;
  });
  ASSERT_NE(workerDone, events.end());
  EXPECT_EQ(workerDone->SubagentCompleted().FilesEdited, (std::vector<std::string>{"src/a.go", "src/b.go"}));

  // Each edit once in the log.
  auto edits = engine->Locks()->EditsByNode(worker);
  // The worker's completion passes the engine twice, on the nested bus and as the forwarded copy
  // on the primary one. Two entries for two files show that it was recorded from just one of them.
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].Path, "src/a.go");
  EXPECT_EQ(edits[1].Path, "src/b.go");
  EXPECT_EQ(engine->AggregateEditedFiles(), (std::vector<std::string>{"src/a.go", "src/b.go"}));
  EXPECT_TRUE(log->Has("[swarm.forward] forwarding subagent_started to primary bus"));
  EXPECT_TRUE(log->Has("[swarm.forward] forwarding subagent_completed to primary bus"));
  EXPECT_TRUE(log->Has(fmt::format("[swarm.topology]   register agent bus parent={} key=swarm-topology-{}", planner,
                                   planner)));
  EXPECT_EQ(log->CountPrefix("[swarm.topology]     node_completed agent=" + worker), 1u);
  engine->Stop();
}

}  // namespace
}  // namespace vorlan::swarm
