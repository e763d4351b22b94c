/*
 * Keeps a tree of nodes behind one id-to-node map and decides whether another node may be spawned
 * under a given parent. mu_ guards the map and root_: lookups and counts take it shared, while
 * structural edits take it exclusively and bump the revision after letting it go. Parent and child
 * links live in the nodes themselves, so adding and removing must change the map and those links
 * together. Budget sees the tree only through its depth and counting methods.
 */
#include <fmt/format.h>

#include <mutex>

#include "swarmtopology/swarmtopology.h"

namespace vorlan::swarmtopology {

Tree::Tree(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::RealClock()) {}

// node must not be null, because its id is read at once as the map key.
void Tree::SetRoot(const NodePtr& node) {
  {
    std::unique_lock lock(mu_);
    root_ = node;
    nodes_[node->ID()] = node;
  }
  BumpRevision();
}

NodePtr Tree::Root() const {
  std::shared_lock lock(mu_);
  return root_;
}

std::pair<NodePtr, bool> Tree::GetNode(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return {nullptr, false};
  return {it->second, true};
}

base::Result<void> Tree::AddNode(const std::string& parentID, const NodePtr& node) {
  {
    std::unique_lock lock(mu_);
    auto it = nodes_.find(parentID);
    // A refused add returns before BumpRevision, so the revision moves only when the tree has
    // changed.
    if (it == nodes_.end()) return std::unexpected(base::Error(fmt::format("parent node {} not found", parentID)));
    const NodePtr& parent = it->second;
    parent->AddChild(node);
    // The depth comes from the parent and overwrites what the node carried: under a depth-1 parent
    // it becomes 2.
    node->SetDepth(parent->Depth() + 1);
    nodes_[node->ID()] = node;
  }
  BumpRevision();
  return {};
}

// Works from the leaves up and needs mu_ held exclusively. Descendants leave the map here, but
// node's own entry is left for the caller to erase. Child lists are not edited, so a removed
// subtree keeps its shape for anyone still holding it, and nodes that had already finished keep
// their status.
void Tree::killSubtreeLocked(const NodePtr& node) {
  for (const auto& child : node->ChildrenCopy()) {
    killSubtreeLocked(child);
    nodes_.erase(child->ID());
  }
  if (!node->IsTerminal()) node->SetKilled();
}

base::Result<void> Tree::RemoveNode(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::unexpected(base::Error(fmt::format("node {} not found", id)));
    NodePtr node = it->second;
    killSubtreeLocked(node);
    // There is nothing to unlink when the parent id is not in the map. The second test rules out a
    // node that names itself as its parent.
    if (auto p = nodes_.find(node->ParentID()); p != nodes_.end() && p->second != node) {
      p->second->RemoveChild(id);
    }
    nodes_.erase(id);
  }
  BumpRevision();
  return {};
}

// The setters run after GetNode has released mu_. A result is passed on only for completed and
// failed. A status with no branch, such as pending, leaves the node as it was but still bumps the
// revision.
base::Result<void> Tree::UpdateStatus(const std::string& id, std::string_view status,
                                      std::optional<NodeResult> result) {
  auto [node, found] = GetNode(id);
  if (!found) return std::unexpected(base::Error(fmt::format("node {} not found", id)));
  if (status == kStatusRunning) {
    node->SetRunning();
  } else if (status == kStatusCompleted) {
    node->SetCompleted(std::move(result));
  } else if (status == kStatusFailed) {
    node->SetFailed(std::move(result));
  } else if (status == kStatusKilled) {
    node->SetKilled();
  }
  BumpRevision();
  return {};
}

int64_t Tree::TotalNodeCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(nodes_.size());
}

int64_t Tree::ActiveNodeCount() const {
  std::shared_lock lock(mu_);
  int64_t n = 0;
  for (const auto& [id, node] : nodes_) {
    if (!node->IsTerminal()) ++n;
  }
  return n;
}

int64_t Tree::ConcurrentWorkerCount() const {
  std::shared_lock lock(mu_);
  int64_t n = 0;
  for (const auto& [id, node] : nodes_) {
    if (!node->IsTerminal() && node->Role() == kRoleWorker) ++n;
  }
  return n;
}

std::vector<NodePtr> Tree::ActiveNodes() const {
  std::shared_lock lock(mu_);
  std::vector<NodePtr> out;
  for (const auto& [id, node] : nodes_) {
    if (!node->IsTerminal()) out.push_back(node);
  }
  return out;
}

int64_t Tree::NodeDepth(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  // CanSpawn reads -1 as an unknown parent, so it must stay distinct from a real depth.
  return it == nodes_.end() ? -1 : it->second->Depth();
}

int64_t Tree::ChildCount(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? 0 : static_cast<int64_t>(it->second->ChildrenCopy().size());
}

int64_t Tree::ActiveChildCount(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? 0 : it->second->ActiveChildCount();
}

TreeSnapshot Tree::Snapshot() const {
  TreeSnapshot s;
  std::shared_lock lock(mu_);
  s.Timestamp = clock_->Now();
  s.TotalNodes = static_cast<int64_t>(nodes_.size());
  for (const auto& [id, node] : nodes_) {
    // Counted here because ActiveNodeCount would take mu_ a second time on this thread.
    if (!node->IsTerminal()) ++s.ActiveNodes;
  }
  if (root_) s.Root = root_->Snapshot();
  return s;
}

bool Tree::walk(const NodePtr& node, const std::function<bool(const NodePtr&)>& visit) const {
  if (visit(node)) return true;
  for (const auto& child : node->ChildrenCopy()) {
    if (walk(child, visit)) return true;
  }
  return false;
}

// Root() lets go of the lock before the walk starts, so the visitor may call back into the tree. A
// true from the visitor ends the whole walk, not just one branch.
void Tree::WalkDFS(const std::function<bool(const NodePtr&)>& visit) const {
  NodePtr root = Root();
  if (root) walk(root, visit);
}

// ---- budget ----

std::pair<bool, std::string> Budget::CanSpawn(const Tree& tree, const std::string& parentID) const {
  // The first check that fails gives the reason. Each read locks the tree separately and nothing
  // is reserved, so the answer describes the tree only as it was when read.
  const int64_t depth = tree.NodeDepth(parentID);
  if (depth == -1) return {false, fmt::format("parent node {} not found", parentID)};
  // A parent at depth 1 under MaxDepth 2 passes, since its child lands on 2; a parent at depth 2
  // is refused.
  if (MaxDepth < depth + 1) {
    return {false, fmt::format("max depth exceeded: child would be at depth {} (limit {})", depth + 1, MaxDepth)};
  }
  if (const int64_t n = tree.ActiveNodeCount(); n >= MaxTotalNodes) {
    return {false, fmt::format("max active nodes reached: {} (limit {})", n, MaxTotalNodes)};
  }
  if (const int64_t n = tree.ActiveChildCount(parentID); n >= MaxChildrenPerNode) {
    return {false,
            fmt::format("max active children per node reached for {}: {} (limit {})", parentID, n, MaxChildrenPerNode)};
  }
  // The role of the new node is not known here, so a full set of workers refuses other roles too.
  if (const int64_t n = tree.ConcurrentWorkerCount(); n >= MaxConcurrentWorkers) {
    return {false, fmt::format("max concurrent workers reached: {} (limit {})", n, MaxConcurrentWorkers)};
  }
  return {true, ""};
}

std::string Budget::FieldString() const {
  return fmt::format("{{MaxDepth:{} MaxTotalNodes:{} MaxChildrenPerNode:{} MaxConcurrentWorkers:{}}}", MaxDepth,
                     MaxTotalNodes, MaxChildrenPerNode, MaxConcurrentWorkers);
}

}  // namespace vorlan::swarmtopology
