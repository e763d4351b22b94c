/*
 * Checks spawn limits, tree edits, walks, node state changes and the JSON snapshot against a fake
 * clock that the tests advance by hand. Tests that need nodes build a TreeFixture, and its Root
 * must be called before Add because adding looks the parent up in the tree. Nodes get their id and
 * status in Make, before they join the tree. Refusal texts, JSON and the snapshot are compared
 * exactly, so a change of wording or key order fails here just as a change of logic does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/gostr.h"
#include "swarmtopology/swarmtopology.h"

namespace vorlan::swarmtopology {
namespace {

using ::testing::ElementsAre;

// The parse result is dereferenced unchecked, so the text must be a valid timestamp.
base::TimePoint At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A tree on a fake clock whose nodes get readable ids.
struct TreeFixture {
  // Must stay above tree: members are initialised in the order they are declared, and tree is
  // built from clock.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(At("2026-03-04T05:06:07.5Z"));
  Tree tree{clock};

  // A pending status matches none of the branches, so the node stays as NewNode made it. The id
  // has to be set before the node is added, because the tree files it under the id it has at that
  // moment.
  NodePtr Make(const std::string& id, std::string_view role, std::string_view status = kStatusRunning) {
    auto n = NewNode(std::string(role), "task " + id, 0, clock);
    n->SetID(id);
    if (status == kStatusRunning) n->SetRunning();
    if (status == kStatusCompleted) n->SetCompleted(std::nullopt);
    if (status == kStatusFailed) n->SetFailed(std::nullopt);
    if (status == kStatusKilled) n->SetKilled();
    return n;
  }
  NodePtr Root() {
    auto r = Make("root", kRoleOrchestrator);
    tree.SetRoot(r);
    return r;
  }
  NodePtr Add(const std::string& parent, const std::string& id, std::string_view role,
              std::string_view status = kStatusRunning) {
    auto n = Make(id, role, status);
    // A failed add is reported but does not stop the test, and the node is returned either way.
    EXPECT_TRUE(tree.AddNode(parent, n).has_value());
    return n;
  }
};

// The arguments follow the field order of Budget. All four share one type, so two swapped values
// would compile and test the wrong limit.
Budget Limits(int64_t depth, int64_t total, int64_t children, int64_t workers) {
  return Budget{depth, total, children, workers};
}

// The depths are root 0, owner 1, w1 2 and deep 3. Three nodes are active and w1 is the one active
// worker, since deep has finished. These numbers appear in the expected messages below.
TEST(BudgetTest, ChecksInOrderWithTheirMessages) {
  TreeFixture f;
  f.Root();
  f.Add("root", "owner", kRoleTaskOwner);
  f.Add("owner", "w1", kRoleWorker);
  f.Add("w1", "deep", kRoleWorker, kStatusCompleted);  // depth 3, finished
  // Each refusal case lets the earlier checks pass, so its message shows which check answered. The
  // unknown parent has all limits at 0, where the active-node check would refuse as well, which
  // proves that the lookup comes first. In the last case the root's single active child meets a
  // limit of 0.
  struct Case {
    const char* name;
    Budget budget;
    std::string parent;
    std::string want;  // empty: allowed
  } cases[] = {
      {"unknown parent, every limit 0", Limits(0, 0, 0, 0), "ghost", "parent node ghost not found"},
      {"child of a depth-1 node under max depth 2", Limits(2, 10, 10, 10), "owner", ""},
      {"child of a depth-2 node under max depth 2", Limits(2, 10, 10, 10), "w1",
       "max depth exceeded: child would be at depth 3 (limit 2)"},
      {"active nodes at the limit (the root counts)", Limits(9, 3, 10, 10), "owner",
       "max active nodes reached: 3 (limit 3)"},
      {"active children at the limit", Limits(9, 10, 1, 10), "owner",
       "max active children per node reached for owner: 1 (limit 1)"},
      {"workers at the limit refuse a would-be task owner too", Limits(9, 10, 10, 1), "root",
       "max concurrent workers reached: 1 (limit 1)"},
      {"a zero limit refuses at its check", Limits(9, 10, 0, 10), "root",
       "max active children per node reached for root: 1 (limit 0)"},
  };
  for (const Case& c : cases) {
    auto [ok, reason] = c.budget.CanSpawn(f.tree, c.parent);
    EXPECT_EQ(ok, c.want.empty()) << c.name;
    EXPECT_EQ(reason, c.want) << c.name;
  }
}

TEST(BudgetTest, PendingNodesCountTowardEveryLimitAndFinishedOnesTowardNone) {
  for (std::string_view status : {kStatusPending, kStatusCompleted, kStatusFailed, kStatusKilled}) {
    TreeFixture f;
    f.Root();
    f.Add("root", "owner", kRoleTaskOwner);
    f.Add("owner", "w", kRoleWorker, status);
    // A pending w makes three active nodes, one active worker and one active child of owner. A
    // finished w leaves two, none and none.
    const bool counts = status == kStatusPending;
    EXPECT_EQ(f.tree.ActiveNodeCount(), counts ? 3 : 2) << status;
    EXPECT_EQ(f.tree.ConcurrentWorkerCount(), counts ? 1 : 0) << status;
    EXPECT_EQ(f.tree.ActiveChildCount("owner"), counts ? 1 : 0) << status;
    // One limit at a time is set to exactly the count that a pending w produces, while the others
    // stay at 9. A pending w therefore refuses each time, and a finished one passes with 2 under 3
    // and 0 under 1.
    EXPECT_EQ(Limits(9, 3, 9, 9).CanSpawn(f.tree, "owner").first, !counts) << status;
    EXPECT_EQ(Limits(9, 9, 1, 9).CanSpawn(f.tree, "owner").first, !counts) << status;
    EXPECT_EQ(Limits(9, 9, 9, 1).CanSpawn(f.tree, "owner").first, !counts) << status;
  }
}

// The text form uses the C++ field names and the JSON form uses snake_case keys, both in
// declaration order.
TEST(BudgetTest, FieldStringNamesTheFields) {
  EXPECT_EQ(Limits(3, 20, 5, 8).FieldString(), "{MaxDepth:3 MaxTotalNodes:20 MaxChildrenPerNode:5 MaxConcurrentWorkers:8}");
  EXPECT_EQ(base::DumpJSON(Limits(3, 20, 5, 8).ToJson()),
            R"({"max_depth":3,"max_total_nodes":20,"max_children_per_node":5,"max_concurrent_workers":8})");
}

TEST(TreeTest, UpdateStatusDispatchesAndAlwaysBumpsTheRevision) {
  TreeFixture f;
  f.Root();
  auto n = f.Add("root", "a", kRoleTaskOwner);
  const NodeResult first{"first", {}, {}, 1, 2};
  ASSERT_TRUE(f.tree.UpdateStatus("a", kStatusCompleted, first).has_value());
  EXPECT_EQ(n->Status(), kStatusCompleted);
  EXPECT_EQ(n->GetResult(), first);

  // Four successful updates follow, which gives rev + 4 at the end; the update of an unknown id
  // adds nothing.
  uint64_t rev = f.tree.Revision();
  // Pending has no branch in UpdateStatus, so the node stays completed while the revision still
  // moves.
  ASSERT_TRUE(f.tree.UpdateStatus("a", kStatusPending, std::nullopt).has_value());
  EXPECT_EQ(n->Status(), kStatusCompleted);
  EXPECT_EQ(f.tree.Revision(), rev + 1);

  // UpdateStatus drops a result that comes with killed, so the first one must survive.
  ASSERT_TRUE(f.tree.UpdateStatus("a", kStatusKilled, NodeResult{"second"}).has_value());
  EXPECT_EQ(n->Status(), kStatusKilled);
  EXPECT_EQ(n->GetResult(), first);
  EXPECT_EQ(f.tree.Revision(), rev + 2);

  ASSERT_TRUE(f.tree.UpdateStatus("a", kStatusFailed, std::nullopt).has_value());
  EXPECT_EQ(n->GetResult(), std::nullopt);  // the absent result is stored too
  // The tree checks no transitions: a failed node may be set running again.
  ASSERT_TRUE(f.tree.UpdateStatus("a", kStatusRunning, std::nullopt).has_value());
  EXPECT_EQ(n->Status(), kStatusRunning);

  auto missing = f.tree.UpdateStatus("nope", kStatusRunning, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "node nope not found");
  EXPECT_EQ(f.tree.Revision(), rev + 4);
}

TEST(TreeTest, AddNodeSetsParentAndDepthAndRefusesAnUnknownParent) {
  TreeFixture f;
  f.Root();
  auto a = f.Add("root", "a", kRoleTaskOwner);
  auto b = f.Add("a", "b", kRoleWorker);
  EXPECT_EQ(b->ParentID(), "a");
  EXPECT_EQ(f.tree.NodeDepth("b"), 2);
  EXPECT_EQ(f.tree.ChildCount("a"), 1);
  // An unknown id gives depth -1 but counts of 0, so only the depth tells a missing node from a
  // childless one.
  EXPECT_EQ(f.tree.NodeDepth("ghost"), -1);
  EXPECT_EQ(f.tree.ChildCount("ghost"), 0);
  EXPECT_EQ(f.tree.ActiveChildCount("ghost"), 0);
  // An unchanged revision and a count of three (root, a and b) show that the refused node left no
  // trace in the tree.
  const uint64_t rev = f.tree.Revision();
  auto refused = f.tree.AddNode("ghost", f.Make("c", kRoleWorker));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "parent node ghost not found");
  EXPECT_EQ(f.tree.Revision(), rev);
  EXPECT_EQ(f.tree.TotalNodeCount(), 3);
}

TEST(TreeTest, RemoveNodeKillsTheActivePartOfTheSubtreeAndDropsItAll) {
  TreeFixture f;
  f.Root();
  auto a = f.Add("root", "a", kRoleTaskOwner);
  // The child has finished while its own child still runs, so the test proves that killing goes on
  // below a finished node.
  auto child = f.Add("a", "child", kRoleWorker, kStatusCompleted);
  auto grandchild = f.Add("child", "grandchild", kRoleWorker);
  bool cancelled = false;
  // The flag shows that killing a node runs its cancel function as well as setting the status.
  grandchild->SetCancelFunc([&] { cancelled = true; });

  ASSERT_TRUE(f.tree.RemoveNode("child").has_value());
  EXPECT_EQ(child->Status(), kStatusCompleted);
  EXPECT_EQ(grandchild->Status(), kStatusKilled);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(f.tree.GetNode("child").second);
  EXPECT_FALSE(f.tree.GetNode("grandchild").second);
  EXPECT_EQ(a->ChildrenCopy().size(), 0u);
  EXPECT_EQ(child->ChildrenCopy().size(), 1u);  // the removed node keeps its list
  EXPECT_EQ(a->Status(), kStatusRunning);

  auto again = f.tree.RemoveNode("child");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "node child not found");
}

TEST(TreeTest, WalkDFSIsPreOrderAndStopsOnTrue) {
  TreeFixture f;
  f.Root();
  f.Add("root", "a", kRoleTaskOwner);
  f.Add("a", "a1", kRoleWorker);
  // Added after a1 yet visited after it too, because a's whole subtree comes before its sibling;
  // the expected order follows the child lists.
  f.Add("root", "b", kRoleTaskOwner);
  std::vector<std::string> seen;
  f.tree.WalkDFS([&](const NodePtr& n) {
    seen.push_back(n->ID());
    return false;
  });
  EXPECT_THAT(seen, ElementsAre("root", "a", "a1", "b"));

  seen.clear();
  f.tree.WalkDFS([&](const NodePtr& n) {
    seen.push_back(n->ID());
    return true;
  });
  EXPECT_THAT(seen, ElementsAre("root"));

  // The visitor may lock the tree and the nodes.
  seen.clear();
  // The counts are root 2 (a and b), a 1 and a1 0. The true returned at a1 passes up through a and
  // the root, so b is not visited.
  f.tree.WalkDFS([&](const NodePtr& n) {
    seen.push_back(fmt::format("{}:{}", n->ID(), f.tree.ActiveChildCount(n->ID())));
    return n->ID() == "a1";
  });
  EXPECT_THAT(seen, ElementsAre("root:2", "a:1", "a1:0"));

  Tree empty;
  // With no root set, WalkDFS must return without calling the visitor.
  empty.WalkDFS([&](const NodePtr&) {
    ADD_FAILURE() << "visited a node of an empty tree";
    return false;
  });
}

TEST(NodeTest, LiveProgressKeepsWhatZeroAndEmptyArgumentsLeave) {
  TreeFixture f;
  auto n = f.Make("n", kRoleWorker);
  n->SetLiveProgress(7, "grep", "running");
  // Zero and the empty string mean no change, separately for each argument. The later call
  // therefore replaces tokens and state while the action stays "grep".
  n->SetLiveProgress(0, "", "");
  EXPECT_EQ(n->GetLiveTokens(), 7);
  EXPECT_EQ(n->GetLiveAction(), "grep");
  EXPECT_EQ(n->GetLiveState(), "running");
  n->SetLiveProgress(5, "", "thinking");
  EXPECT_EQ(n->GetLiveTokens(), 5);
  EXPECT_EQ(n->GetLiveAction(), "grep");
  EXPECT_EQ(n->GetLiveState(), "thinking");
}

TEST(NodeTest, ResetForReengageRunsAFinishedNodeAgain) {
  TreeFixture f;
  auto n = f.Make("n", kRoleWorker);
  n->SetShortLabel("label");
  n->SetStatusText("busy");
  n->SetLiveProgress(9, "grep", "running");
  // Gives the node a result and a completion time that the reset must clear.
  n->SetFailed(NodeResult{"boom"});
  // Moves the clock so that the new start time differs from the first one.
  f.clock->Advance(std::chrono::seconds(3));
  // Empty arguments keep the task and the label, and the status text stays too. Live progress is
  // cleared all the same.
  n->ResetForReengage("", "");
  EXPECT_EQ(n->Status(), kStatusRunning);
  EXPECT_EQ(n->Task(), "task n");
  EXPECT_EQ(n->ShortLabel(), "label");
  EXPECT_EQ(n->GetStatusText(), "busy");
  EXPECT_EQ(n->GetResult(), std::nullopt);
  EXPECT_EQ(n->CompletedAt(), std::nullopt);
  EXPECT_EQ(n->StartedAt(), f.clock->Now());
  EXPECT_EQ(n->GetLiveTokens(), 0);
  EXPECT_EQ(n->GetLiveAction(), "");
  EXPECT_EQ(n->GetLiveState(), "");
  n->SetCompleted(std::nullopt);
  n->ResetForReengage("next task", "next");
  EXPECT_EQ(n->Task(), "next task");
  EXPECT_EQ(n->ShortLabel(), "next");
}

TEST(NodeTest, DurationAndKilledResult) {
  TreeFixture f;
  auto n = f.Make("n", kRoleWorker, kStatusPending);
  f.clock->Advance(std::chrono::seconds(5));
  // Five seconds have passed, but a node that has not started has no duration.
  EXPECT_EQ(n->Duration(), base::Duration::zero());
  n->SetRunning();
  // This is 2500.9 ms, which the snapshot cuts down to 2500 rather than rounding to 2501.
  f.clock->Advance(std::chrono::microseconds(2'500'900));
  EXPECT_EQ(n->Duration(), std::chrono::microseconds(2'500'900));
  EXPECT_EQ(n->Snapshot().DurationMs, 2500);  // truncated
  n->SetCompleted(NodeResult{"out"});
  // Time after completion must not count, so an hour leaves the duration unchanged.
  f.clock->Advance(std::chrono::hours(1));
  EXPECT_EQ(n->Duration(), std::chrono::microseconds(2'500'900));
  // A kill without a result keeps the one already stored; the later kill that brings a result
  // replaces it.
  n->SetKilled();
  EXPECT_EQ(n->Status(), kStatusKilled);
  EXPECT_EQ(n->GetResult()->OutputText, "out");
  n->SetKilled(NodeResult{"replaced"});
  EXPECT_EQ(n->GetResult()->OutputText, "replaced");
  EXPECT_FALSE(n->RemoveChild("none"));
}

// A file that cannot be opened gives an empty string, so the comparison fails instead of the test
// crashing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starting from 07.5 s, the owner is added at 07.75, the worker runs from 09.25 to 12.5007, and
// the snapshot is taken at 13.5007. Changing one step shifts the later times in the golden file
// and the timestamp at the end of this test.
TEST(SnapshotTest, ThreeNodesMatchTheGoldenFile) {
  TreeFixture f;
  auto root = f.Root();
  root->SetStatusText("orchestrating");
  f.clock->Advance(std::chrono::milliseconds(250));
  auto owner = f.Add("root", "owner", kRoleTaskOwner);
  owner->SetShortLabel("Owner");
  owner->SetClaimedPaths({"src/"});
  owner->SetMetadata("zone", "backend");
  owner->SetMetadata("area", "api");
  owner->SetLiveProgress(1200, "grep", "running");
  auto worker = f.Add("owner", "worker", kRoleWorker, kStatusPending);
  f.clock->Advance(std::chrono::milliseconds(1500));
  worker->SetRunning();
  f.clock->Advance(std::chrono::microseconds(3'250'700));
  worker->SetCompleted(NodeResult{"fixed it", {"a.go"}, {"b.go", "c.go"}, 4, 900, "", true, ""});
  f.clock->Advance(std::chrono::seconds(1));

  // The added newline matches the one that ends the golden file.
  const std::string got = base::DumpJSON(f.tree.Snapshot().ToJson(), 2) + "\n";
  const std::string want = ReadFile(std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/tree_snapshot.json");
  EXPECT_EQ(got, want);
  // Without a root the key is left out altogether, not written as null.
  EXPECT_EQ(base::DumpJSON(TreeSnapshot{std::nullopt, 0, 0, f.clock->Now()}.ToJson()),
            R"({"total_nodes":0,"active_nodes":0,"timestamp":"2026-03-04T05:06:13.5007Z"})");
}

}  // namespace
}  // namespace vorlan::swarmtopology
