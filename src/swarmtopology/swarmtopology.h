// The topology of a swarm: a tree whose root is the orchestrating agent and
// whose other nodes are the sub-agents it and its descendants start, the
// spawn budget that refuses a new node, and (locks.h, health.h) the file
// lock registry and the health monitor beside it.
//
// A Node carries one agent's role, status, task, timing, result and live
// progress line. The tree answers the counting questions of the budget,
// makes detached snapshots for display, and bumps a revision on every
// structural change (SetRoot, AddNode, RemoveNode, UpdateStatus), or when a
// caller that changed a node directly calls BumpRevision; node setters never
// bump it and never check the current status: callers decide.
//
// Time comes from the clock a node or tree is made with, so a test moves
// durations with a base::FakeClock.
//
// Threads: every member may be called from any thread. The tree's lock
// guards its root and map; each node's reader-writer lock guards that
// node's fields; the revision is atomic. Lock order is tree before node and
// parent before child (snapshots and active-child counts hold a parent's read
// lock while taking a child's); AddChild never holds two node locks at once;
// WalkDFS holds no lock while its visitor runs. A node's cancel function is
// called with that node's lock held, so it must not call back into the node.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::swarmtopology {

using NodeStatus = std::string;
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusKilled = "killed";

// True for exactly "completed", "failed" and "killed".
bool IsTerminal(std::string_view status);

using NodeRole = std::string;
inline constexpr std::string_view kRoleOrchestrator = "orchestrator";
inline constexpr std::string_view kRoleTaskOwner = "task_owner";
inline constexpr std::string_view kRoleWorker = "worker";

struct WorkerOutput {
  std::string AgentID;
  std::string Task;
  std::string Output;
};

struct NodeResult {
  std::string OutputText;
  std::vector<std::string> FilesRead;
  std::vector<std::string> FilesEdited;
  int64_t ToolCallsCount = 0;
  int64_t TokensUsed = 0;
  std::string ErrorMessage;
  bool TimedOut = false;
  std::string WorktreeRoot;

  // "files_read", "files_edited", "error_message", "timed_out" and
  // "worktree_root" left out when empty or false.
  base::OrderedJson ToJson() const;
  bool operator==(const NodeResult&) const = default;
};

// A detached copy of one node and its subtree.
struct NodeSnapshot {
  std::string ID;
  std::string ParentID;
  NodeRole Role;
  NodeStatus Status;
  std::string Task;
  std::string StatusText;
  int64_t Depth = 0;
  base::TimePoint CreatedAt{};
  std::optional<base::TimePoint> StartedAt;
  std::optional<base::TimePoint> CompletedAt;
  int64_t DurationMs = 0;
  std::vector<std::string> ClaimedPaths;
  std::map<std::string, std::string> Metadata;
  std::vector<NodeSnapshot> Children;
  std::optional<NodeResult> Result;
  int64_t LiveTokens = 0;
  std::string LiveAction;
  std::string LiveState;
  std::string ShortLabel;

  // Keys in the order of the fields; times as RFC 3339 with fractional
  // seconds; empty, zero and absent members left out (role, status, task,
  // depth and created_at always present).
  base::OrderedJson ToJson() const;
};

struct TreeSnapshot {
  std::optional<NodeSnapshot> Root;
  int64_t TotalNodes = 0;
  int64_t ActiveNodes = 0;
  base::TimePoint Timestamp{};

  base::OrderedJson ToJson() const;
};

class Node;
using NodePtr = std::shared_ptr<Node>;

// One agent of the swarm, shared by reference between the tree's map and its
// parent's children; a holder keeps a valid node after it is removed.
class Node {
 public:
  using CancelFunc = std::function<void()>;

  Node(NodeRole role, std::string task, int64_t depth, std::shared_ptr<base::Clock> clock);

  // The fields as the tree and the engine set them up.
  std::string ID() const;
  // Only before the node joins a tree.
  void SetID(std::string id);
  std::string ParentID() const;
  NodeRole Role() const;
  NodeStatus Status() const;
  std::string Task() const;
  int64_t Depth() const;
  void SetDepth(int64_t depth);
  base::TimePoint CreatedAt() const;
  std::optional<base::TimePoint> StartedAt() const;
  std::optional<base::TimePoint> CompletedAt() const;
  std::string ShortLabel() const;
  void SetShortLabel(std::string label);
  std::vector<std::string> ClaimedPaths() const;
  void SetClaimedPaths(std::vector<std::string> paths);
  std::map<std::string, std::string> Metadata() const;
  void SetMetadata(std::string key, std::string value);

  // Sets the child's parent id, then appends it; never both locks at once.
  void AddChild(const NodePtr& child);
  // Removes the first child with the id; whether one was.
  bool RemoveChild(const std::string& id);

  // "running", a new start time.
  void SetRunning();
  // The status, the completion time and the result (also when absent).
  void SetCompleted(std::optional<NodeResult> result);
  void SetFailed(std::optional<NodeResult> result);
  // "killed", the completion time; the result replaced only by a given one;
  // then the cancel function, under this node's lock.
  void SetKilled(std::optional<NodeResult> result = std::nullopt);
  // A finished node runs again: new start, no completion, no result, live
  // progress cleared; task and label replaced only by non-empty arguments.
  void ResetForReengage(const std::string& task, const std::string& shortLabel);
  // 0 before a start; completion minus start when finished; else the time
  // since the start.
  base::Duration Duration() const;
  int64_t ActiveChildCount() const;
  // Tokens kept unless above 0, action and state unless non-empty.
  void SetLiveProgress(int64_t tokens, const std::string& action, const std::string& state);

  void SetCancelFunc(CancelFunc fn);
  void SetStartedAt(base::TimePoint t);
  void SetStatusText(std::string text);
  std::string GetStatusText() const;
  int64_t GetLiveTokens() const;
  std::string GetLiveAction() const;
  std::string GetLiveState() const;
  std::optional<NodeResult> GetResult() const;
  std::vector<NodePtr> ChildrenCopy() const;
  void AddWorkerOutput(WorkerOutput out);
  std::vector<WorkerOutput> WorkerOutputs() const;
  bool IsTerminal() const;

  NodeSnapshot Snapshot() const;

 private:
  NodeSnapshot snapshotLocked(base::TimePoint now) const;
  base::Duration durationLocked(base::TimePoint now) const;

  const std::shared_ptr<base::Clock> clock_;
  mutable std::shared_mutex mu_;  // guards every field below
  std::string id_;
  std::string parentID_;
  NodeRole role_;
  NodeStatus status_;
  std::string task_;
  int64_t depth_ = 0;
  std::vector<NodePtr> children_;
  base::TimePoint createdAt_{};
  std::optional<base::TimePoint> startedAt_;
  std::optional<base::TimePoint> completedAt_;
  std::optional<NodeResult> result_;
  CancelFunc cancel_;
  std::vector<std::string> claimedPaths_;
  std::string shortLabel_;
  std::string statusText_;
  int64_t liveTokens_ = 0;
  std::string liveAction_;
  std::string liveState_;
  std::map<std::string, std::string> metadata_;
  std::vector<WorkerOutput> workerOutputs_;
};

// A new "pending" node with a fresh version-4 UUID, created now.
NodePtr NewNode(NodeRole role, std::string task, int64_t depth,
                std::shared_ptr<base::Clock> clock = base::RealClock());

class Tree {
 public:
  explicit Tree(std::shared_ptr<base::Clock> clock = base::RealClock());
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  void SetRoot(const NodePtr& node);
  NodePtr Root() const;
  std::pair<NodePtr, bool> GetNode(const std::string& id) const;
  uint64_t Revision() const { return revision_.load(std::memory_order_acquire); }
  void BumpRevision() { revision_.fetch_add(1, std::memory_order_acq_rel); }

  // "parent node %s not found"; else the node joins under the parent at its
  // depth + 1 (an entry with the same id is replaced).
  base::Result<void> AddNode(const std::string& parentID, const NodePtr& node);
  // "node %s not found"; else the subtree is killed (finished nodes keep
  // their status), detached and dropped from the map.
  base::Result<void> RemoveNode(const std::string& id);
  // "node %s not found"; "running", "completed", "failed" and "killed" (no
  // result kept) applied, anything else ignored; the revision bumped either
  // way.
  base::Result<void> UpdateStatus(const std::string& id, std::string_view status,
                                  std::optional<NodeResult> result);

  int64_t TotalNodeCount() const;
  int64_t ActiveNodeCount() const;
  int64_t ConcurrentWorkerCount() const;
  std::vector<NodePtr> ActiveNodes() const;  // in no defined order

  int64_t NodeDepth(const std::string& id) const;  // -1 when absent
  int64_t ChildCount(const std::string& id) const;
  int64_t ActiveChildCount(const std::string& id) const;

  TreeSnapshot Snapshot() const;
  // Pre-order from the root; a true answer stops the whole walk. No lock is
  // held while visit runs.
  void WalkDFS(const std::function<bool(const NodePtr&)>& visit) const;

 private:
  bool walk(const NodePtr& node, const std::function<bool(const NodePtr&)>& visit) const;
  void killSubtreeLocked(const NodePtr& node);

  const std::shared_ptr<base::Clock> clock_;
  mutable std::shared_mutex mu_;  // guards root_ and nodes_
  NodePtr root_;
  std::map<std::string, NodePtr> nodes_;
  std::atomic<uint64_t> revision_{0};
};

// The spawn limits. There are no defaults: whoever builds the engine passes
// them, and a limit of 0 refuses every spawn at its check.
struct Budget {
  int64_t MaxDepth = 0;
  int64_t MaxTotalNodes = 0;
  int64_t MaxChildrenPerNode = 0;
  int64_t MaxConcurrentWorkers = 0;

  base::OrderedJson ToJson() const;
  // Go's %+v: "{MaxDepth:3 MaxTotalNodes:20 ...}".
  std::string FieldString() const;

  // (allowed, reason): the parent must exist, the child's depth, the active
  // nodes, the parent's active children and the running workers must stay
  // within their limits, checked in that order.
  std::pair<bool, std::string> CanSpawn(const Tree& tree, const std::string& parentID) const;
};

}  // namespace vorlan::swarmtopology
