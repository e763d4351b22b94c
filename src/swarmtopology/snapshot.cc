// The JSON forms of results, snapshots and the budget, for display.
#include "base/gostr.h"
#include "swarmtopology/swarmtopology.h"

namespace vorlan::swarmtopology {

namespace {

std::string snapshotTime(base::TimePoint t) { return base::FormatRFC3339Nano(t); }

}  // namespace

// The output text and both counts are written even when empty or 0; the other keys appear only
// when they have something to say.
base::OrderedJson NodeResult::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["output_text"] = OutputText;
  if (!FilesRead.empty()) j["files_read"] = FilesRead;
  if (!FilesEdited.empty()) j["files_edited"] = FilesEdited;
  j["tool_calls_count"] = ToolCallsCount;
  j["tokens_used"] = TokensUsed;
  if (!ErrorMessage.empty()) j["error_message"] = ErrorMessage;
  if (TimedOut) j["timed_out"] = true;
  if (!WorktreeRoot.empty()) j["worktree_root"] = WorktreeRoot;
  return j;
}

base::OrderedJson NodeSnapshot::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = ID;
  if (!ParentID.empty()) j["parent_id"] = ParentID;
  j["role"] = Role;
  j["status"] = Status;
  j["task"] = Task;
  if (!StatusText.empty()) j["status_text"] = StatusText;
  j["depth"] = Depth;
  j["created_at"] = snapshotTime(CreatedAt);
  if (StartedAt) j["started_at"] = snapshotTime(*StartedAt);
  if (CompletedAt) j["completed_at"] = snapshotTime(*CompletedAt);
  // A node that ran for less than a millisecond has 0 here, so the key can be missing although
  // started_at is present.
  if (DurationMs != 0) j["duration_ms"] = DurationMs;
  if (!ClaimedPaths.empty()) j["claimed_paths"] = ClaimedPaths;
  if (!Metadata.empty()) {
    base::OrderedJson m = base::OrderedJson::object();
    // The source is a std::map, so the keys are inserted in sorted order.
    for (const auto& [k, v] : Metadata) m[k] = v;
    j["metadata"] = std::move(m);
  }
  if (!Children.empty()) {
    base::OrderedJson list = base::OrderedJson::array();
    // Recurses to the leaves; a node without children gets no key rather than an empty array.
    for (const auto& c : Children) list.push_back(c.ToJson());
    j["children"] = std::move(list);
  }
  // Presence decides, not content: an empty result still writes its three fixed keys.
  if (Result) j["result"] = Result->ToJson();
  if (LiveTokens != 0) j["live_tokens"] = LiveTokens;
  if (!LiveAction.empty()) j["live_action"] = LiveAction;
  if (!LiveState.empty()) j["live_state"] = LiveState;
  if (!ShortLabel.empty()) j["short_label"] = ShortLabel;
  return j;
}

base::OrderedJson TreeSnapshot::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  // A tree without a root still reports its counts and time.
  if (Root) j["root"] = Root->ToJson();
  j["total_nodes"] = TotalNodes;
  j["active_nodes"] = ActiveNodes;
  j["timestamp"] = snapshotTime(Timestamp);
  return j;
}

// All four limits are written, zeros included, because 0 is a limit in its own right and not an
// unset value.
base::OrderedJson Budget::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["max_depth"] = MaxDepth;
  j["max_total_nodes"] = MaxTotalNodes;
  j["max_children_per_node"] = MaxChildrenPerNode;
  j["max_concurrent_workers"] = MaxConcurrentWorkers;
  return j;
}

}  // namespace vorlan::swarmtopology
