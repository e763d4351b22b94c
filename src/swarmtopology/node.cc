/*
 * Holds the state of one agent and moves it through its life. A node starts pending, SetRunning
 * stamps the start, and one of the three finishing setters stamps the end; ResetForReengage takes
 * it back to running. Public methods lock the node themselves, while the helpers ending in Locked
 * rely on the caller holding mu_, since taking it again on the same thread is not allowed.
 * Snapshot copies a node and then recurses through the children's own Snapshot.
 */
#include <mutex>

#include "base/uuid.h"
#include "base/random.h"
#include "swarmtopology/swarmtopology.h"

namespace vorlan::swarmtopology {

// Any other text, unknown words included, counts as not finished, so ActiveChildCount treats a
// pending child as active.
bool IsTerminal(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusKilled;
}

// Members are initialised in the order the class declares them. clock_ comes first there, so
// createdAt_ can already read it, even when a null clock was replaced by the real one.
Node::Node(NodeRole role, std::string task, int64_t depth, std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::RealClock()),
      id_(base::MustRandom(base::NewUUIDv4())),
      role_(std::move(role)),
      status_(kStatusPending),
      task_(std::move(task)),
      depth_(depth),
      createdAt_(clock_->Now()) {}

NodePtr NewNode(NodeRole role, std::string task, int64_t depth, std::shared_ptr<base::Clock> clock) {
  return std::make_shared<Node>(std::move(role), std::move(task), depth, std::move(clock));
}

// The return value is copied while the shared lock is held, so a caller's copy is whole and later
// writes do not change it.
#define VORLAN_NODE_GET(type, name, field) \
  type Node::name() const {                \
    std::shared_lock lock(mu_);            \
    return field;                          \
  }
VORLAN_NODE_GET(std::string, ID, id_)
VORLAN_NODE_GET(std::string, ParentID, parentID_)
VORLAN_NODE_GET(NodeRole, Role, role_)
VORLAN_NODE_GET(NodeStatus, Status, status_)
VORLAN_NODE_GET(std::string, Task, task_)
VORLAN_NODE_GET(int64_t, Depth, depth_)
VORLAN_NODE_GET(base::TimePoint, CreatedAt, createdAt_)
VORLAN_NODE_GET(std::optional<base::TimePoint>, StartedAt, startedAt_)
VORLAN_NODE_GET(std::optional<base::TimePoint>, CompletedAt, completedAt_)
VORLAN_NODE_GET(std::string, ShortLabel, shortLabel_)
VORLAN_NODE_GET(std::vector<std::string>, ClaimedPaths, claimedPaths_)
using MetadataMap = std::map<std::string, std::string>;
// The alias is needed because the comma in the map's template arguments would split it into two
// macro arguments.
VORLAN_NODE_GET(MetadataMap, Metadata, metadata_)
#undef VORLAN_NODE_GET

void Node::SetID(std::string id) {
  std::unique_lock lock(mu_);
  id_ = std::move(id);
}
void Node::SetDepth(int64_t depth) {
  std::unique_lock lock(mu_);
  depth_ = depth;
}
void Node::SetShortLabel(std::string label) {
  std::unique_lock lock(mu_);
  shortLabel_ = std::move(label);
}
void Node::SetClaimedPaths(std::vector<std::string> paths) {
  std::unique_lock lock(mu_);
  claimedPaths_ = std::move(paths);
}
void Node::SetMetadata(std::string key, std::string value) {
  std::unique_lock lock(mu_);
  metadata_[std::move(key)] = std::move(value);
}

void Node::AddChild(const NodePtr& child) {
  // Read before the child is locked, so that this node's lock is free again by then. The child
  // must not be null, and no check is made for one that is already listed.
  const std::string id = ID();
  {
    std::unique_lock lock(child->mu_);
    child->parentID_ = id;
  }
  std::unique_lock lock(mu_);
  children_.push_back(child);
}

bool Node::RemoveChild(const std::string& id) {
  std::unique_lock lock(mu_);
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    // A child's id never changes once it has joined, so reading it under
    // the child's own lock while holding ours keeps the parent-first order.
    if ((*it)->ID() == id) {
      // Erasing invalidates the iterator, so the loop must end here. The removed child keeps its
      // old parent id.
      children_.erase(it);
      return true;
    }
  }
  return false;
}

void Node::SetRunning() {
  std::unique_lock lock(mu_);
  status_ = kStatusRunning;
  startedAt_ = clock_->Now();
}

void Node::SetCompleted(std::optional<NodeResult> result) {
  std::unique_lock lock(mu_);
  status_ = kStatusCompleted;
  completedAt_ = clock_->Now();
  // An absent result clears an earlier one, unlike in SetKilled.
  result_ = std::move(result);
}

void Node::SetFailed(std::optional<NodeResult> result) {
  std::unique_lock lock(mu_);
  status_ = kStatusFailed;
  completedAt_ = clock_->Now();
  result_ = std::move(result);
}

void Node::SetKilled(std::optional<NodeResult> result) {
  std::unique_lock lock(mu_);
  status_ = kStatusKilled;
  completedAt_ = clock_->Now();
  // A kill without a result keeps what the node had already reported.
  if (result) result_ = std::move(result);
  // Calling an empty std::function would throw, hence the test. The function stays stored
  // afterwards.
  if (cancel_) cancel_();
}

void Node::ResetForReengage(const std::string& task, const std::string& shortLabel) {
  std::unique_lock lock(mu_);
  status_ = kStatusRunning;
  startedAt_ = clock_->Now();
  // Left in place, the old completion time would make durationLocked measure to the earlier run's
  // end. Children, worker outputs, status text, metadata, claimed paths and the cancel function
  // carry over.
  completedAt_.reset();
  result_.reset();
  liveTokens_ = 0;
  liveAction_.clear();
  liveState_.clear();
  if (!task.empty()) task_ = task;
  if (!shortLabel.empty()) shortLabel_ = shortLabel;
}

// The caller holds mu_. Started at 10 s and completed at 25 s, this gives 15 s whatever now is;
// still running at 40 s, it gives 30 s.
base::Duration Node::durationLocked(base::TimePoint now) const {
  if (!startedAt_) return base::Duration::zero();
  if (completedAt_) return *completedAt_ - *startedAt_;
  return now - *startedAt_;
}

base::Duration Node::Duration() const {
  const base::TimePoint now = clock_->Now();
  std::shared_lock lock(mu_);
  return durationLocked(now);
}

int64_t Node::ActiveChildCount() const {
  std::shared_lock lock(mu_);
  int64_t n = 0;
  for (const auto& c : children_) {
    if (!c->IsTerminal()) ++n;
  }
  return n;
}

// Tokens are replaced, not added: 500 and then 300 leaves 300, and a following 0 still leaves 300.
// Clearing takes ResetForReengage.
void Node::SetLiveProgress(int64_t tokens, const std::string& action, const std::string& state) {
  std::unique_lock lock(mu_);
  if (tokens > 0) liveTokens_ = tokens;
  if (!action.empty()) liveAction_ = action;
  if (!state.empty()) liveState_ = state;
}

// Setting a function on a node that is already killed does not call it.
void Node::SetCancelFunc(CancelFunc fn) {
  std::unique_lock lock(mu_);
  cancel_ = std::move(fn);
}
void Node::SetStartedAt(base::TimePoint t) {
  std::unique_lock lock(mu_);
  startedAt_ = t;
}
void Node::SetStatusText(std::string text) {
  std::unique_lock lock(mu_);
  statusText_ = std::move(text);
}
std::string Node::GetStatusText() const {
  std::shared_lock lock(mu_);
  return statusText_;
}
int64_t Node::GetLiveTokens() const {
  std::shared_lock lock(mu_);
  return liveTokens_;
}
std::string Node::GetLiveAction() const {
  std::shared_lock lock(mu_);
  return liveAction_;
}
std::string Node::GetLiveState() const {
  std::shared_lock lock(mu_);
  return liveState_;
}
std::optional<NodeResult> Node::GetResult() const {
  std::shared_lock lock(mu_);
  return result_;
}
// Copies the pointers, not the nodes, so a caller can walk the children without this lock while
// they stay alive.
std::vector<NodePtr> Node::ChildrenCopy() const {
  std::shared_lock lock(mu_);
  return children_;
}
void Node::AddWorkerOutput(WorkerOutput out) {
  std::unique_lock lock(mu_);
  workerOutputs_.push_back(std::move(out));
}
std::vector<WorkerOutput> Node::WorkerOutputs() const {
  std::shared_lock lock(mu_);
  return workerOutputs_;
}
bool Node::IsTerminal() const {
  std::shared_lock lock(mu_);
  // The qualifier is needed: inside the class the plain name finds the member, which takes no
  // argument.
  return swarmtopology::IsTerminal(status_);
}

NodeSnapshot Node::Snapshot() const {
  const base::TimePoint now = clock_->Now();
  std::shared_lock lock(mu_);
  return snapshotLocked(now);
}

NodeSnapshot Node::snapshotLocked(base::TimePoint now) const {
  NodeSnapshot s;
  s.ID = id_;
  s.ParentID = parentID_;
  s.Role = role_;
  s.Status = status_;
  s.Task = task_;
  s.StatusText = statusText_;
  s.Depth = depth_;
  s.CreatedAt = createdAt_;
  s.StartedAt = startedAt_;
  s.CompletedAt = completedAt_;
  s.ClaimedPaths = claimedPaths_;
  s.Metadata = metadata_;
  s.Result = result_;
  s.LiveTokens = liveTokens_;
  s.LiveAction = liveAction_;
  s.LiveState = liveState_;
  s.ShortLabel = shortLabel_;
  if (startedAt_) {
    // The cast drops the fraction, so 1999.9 ms becomes 1999.
    s.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(durationLocked(now)).count();
  }
  s.Children.reserve(children_.size());
  // Each child locks itself and reads the clock anew, so the subtree is not copied at a single
  // instant. Writers to this node wait until its whole subtree is done.
  for (const auto& c : children_) s.Children.push_back(c->Snapshot());
  return s;
}

}  // namespace vorlan::swarmtopology
