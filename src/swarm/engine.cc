/*
 * Keeps a live tree of a swarm's agents, built from the events on their buses, and answers
 * questions about roles, depth, file locks and QA work from it. Start creates the root and the
 * health monitor's thread; it must come before the root's bus is registered, because that bus is
 * recognised by the root's ID. Events from a child's bus are applied to the tree and then passed
 * on to the primary bus. mu_ guards the session's own fields, while the tree and the lock registry
 * are also used without it. Joins and emits happen with mu_ released.
 */
#include "swarm/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agent/events/seams_startup.h"
#include "base/gostr.h"

namespace vorlan::swarm {

namespace orch = swarmtopology;
namespace sub = tools::subagent;

namespace {

constexpr std::string_view kCatEngine = "swarm.engine";
constexpr std::string_view kCatHealth = "swarm.health";
constexpr std::string_view kCatForward = "swarm.forward";
constexpr std::string_view kCatTopology = "swarm.topology";

// The context mark of an event this engine forwarded to the primary bus; its
// value is the forwarding engine.
const char kForwardedByEngine = 0;

// The live action and state one "subagent_progress" sets; empty keeps the
// node's value.
struct LiveProgress {
  std::string action;
  std::string state;
};

// Tools whose use says little about what an agent is working on. They mark it as running but leave
// the last real action on display.
bool isBookkeepingTool(std::string_view tool) {
  static constexpr std::string_view kTools[] = {"save_memory",      "query_memories",   "start_subagent",
                                                "enter_plan_mode",  "add_to_todo_list", "create_todo_list",
                                                "delete_todo_list_item", "update_todo_list_task"};
  return std::find(std::begin(kTools), std::end(kTools), tool) != std::end(kTools);
}

// Maps a reported tool name to what a node shows. Exact status names are tested before the "__"
// prefix, which would otherwise swallow them: "__status_waiting" gives "stream opened", another
// "__" name gives "running", and a plain tool name becomes the action itself.
LiveProgress liveProgressFor(std::string_view tool) {
  if (tool.empty()) return {"", "idle"};
  if (tool == "Running..." || tool == "__status_running") return {"", "running"};
  if (tool == "Thinking..." || tool == "__status_thinking") return {"", "thinking"};
  if (tool == "__status_waiting" || tool == "Waiting for model...") return {"", "stream opened"};
  // Both fields empty: the node keeps its action and state, and progressStep leaves the revision
  // alone.
  if (tool == "__status_streaming") return {"", ""};
  // The size test lets a bare "__" through as an ordinary tool name.
  if (tool.size() > 2 && tool.starts_with("__")) return {"", "running"};
  if (isBookkeepingTool(tool)) return {"", "running"};
  return {std::string(tool), "running"};
}

}  // namespace

// An engine has to be owned by a shared_ptr, because RegisterAgent and PeerContextProvider take
// weak references to it; on an engine owned otherwise those would be empty and their callbacks
// would do nothing.
std::shared_ptr<SwarmEngine> SwarmEngine::New(orch::Budget budget, std::shared_ptr<base::Clock> clock,
                                              std::shared_ptr<agent::SwarmDebugLog> log) {
  return std::shared_ptr<SwarmEngine>(new SwarmEngine(budget, std::move(clock), std::move(log)));
}

// The tree and the lock registry are built from clock_, so clock_ must stay declared before them
// in the class. A null clock or log falls back to the real clock and the file log.
SwarmEngine::SwarmEngine(orch::Budget budget, std::shared_ptr<base::Clock> clock,
                         std::shared_ptr<agent::SwarmDebugLog> log)
    : clock_(clock ? std::move(clock) : base::RealClock()),
      tree_(std::make_shared<orch::Tree>(clock_)),
      budget_(budget),
      locks_(std::make_shared<orch::FileLockRegistry>(clock_)),
      log_(log ? std::move(log) : std::make_shared<agent::SwarmDebugToFile>()) {}

// Ends the monitor even if Stop was never called, since destroying a joinable std::thread
// terminates the program. Cancel comes before join, or the join could wait for a monitor nobody
// told to end. Node states are not touched here.
SwarmEngine::~SwarmEngine() {
  base::CancelFunc cancel;
  std::thread monitor;
  {
    std::unique_lock lock(mu_);
    cancel = std::move(cancel_);
    monitor = std::move(healthThread_);
  }
  if (cancel) cancel();
  if (monitor.joinable()) monitor.join();
}

// ---- lifecycle ----

void SwarmEngine::Start(const base::Context& ctx) {
  std::thread previous;
  {
    std::unique_lock lock(mu_);
    // A second Start during a session changes nothing; after a Stop, it creates a new root with a
    // new ID.
    if (running_) return;
    auto root = orch::NewNode(std::string(orch::kRoleOrchestrator), "swarm-session", 0, clock_);
    root->SetRunning();
    tree_->SetRoot(root);
    rootNodeID_ = root->ID();

    // The session context derives from the caller's, so cancelling either one ends the monitor.
    auto [session, cancel] = base::WithCancel(ctx);
    sessionCtx_ = session;
    cancel_ = cancel;
    running_ = true;

    // The callback holds the log, not the engine: the monitor's thread must
    // never be the one that drops the engine's last owner.
    std::shared_ptr<agent::SwarmDebugLog> log = log_;
    health_ = orch::NewHealthMonitor(
        tree_, locks_,
        {orch::WithZombieTimeout(kZombieTimeout),
         orch::WithOnZombieKilled([log](const std::string& id, const orch::NodeRole& role, base::Duration d) {
           if (log->Enabled()) {
             log->Write(kCatHealth, 0,
                        fmt::format("zombie_killed node={} role={} duration={}", id, role, base::FormatDuration(d)));
           }
         })});
    // A monitor of an earlier session has been told to end; it is joined
    // outside the lock.
    previous = std::move(healthThread_);
    // The thread gets its own copies of the monitor pointer and the context, so it never reads
    // health_ or sessionCtx_, which other threads change under mu_.
    healthThread_ = std::thread([monitor = health_, sessionCtx = *sessionCtx_] { monitor->Run(sessionCtx); });
    debugf(kCatEngine, 0, "start root={} budget={}", rootNodeID_, budget_.FieldString());
  }
  if (previous.joinable()) previous.join();
}

// Ends the session: unfinished nodes are marked killed and lose their file locks, then the monitor
// is cancelled and joined. Without a running session it does nothing.
void SwarmEngine::Stop() {
  std::thread monitor;
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    tree_->WalkDFS([this](const orch::NodePtr& node) {
      // Nodes that have already ended keep their state and result.
      if (!node->IsTerminal()) {
        locks_->Release(node->ID());
        node->SetKilled();
      }
      return false;
    });
    tree_->BumpRevision();
    if (cancel_) cancel_();
    cancel_ = nullptr;
    sessionCtx_.reset();
    running_ = false;
    monitor = std::move(healthThread_);
    debugf(kCatEngine, 0, "stop");
  }
  // Joined with mu_ released, so readers are not held up while the monitor winds down.
  if (monitor.joinable()) monitor.join();
}

bool SwarmEngine::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}

// Subscribes the engine to one agent's bus, with nodeID as the parent of whatever starts there. A
// null bus is ignored.
void SwarmEngine::RegisterAgent(const std::string& nodeID, std::shared_ptr<agent::EventBus> bus) {
  if (!bus) return;
  const std::string key = "swarm-topology-" + nodeID;
  debugf(kCatTopology, indentFor(nodeID), "register agent bus parent={} key={}", nodeID, key);
  bool primary = false;
  {
    std::unique_lock lock(mu_);
    // Decided once, here, and captured by the listener. Before Start the root's ID is empty, so
    // without the first test an empty nodeID would pass as the root.
    primary = !nodeID.empty() && nodeID == rootNodeID_;
    if (primary) primaryBus_ = bus;
  }
  // The bus holds its listener for its whole life; the listener holds the
  // engine weakly, so a bus never keeps an engine alive.
  std::weak_ptr<SwarmEngine> weak = weak_from_this();
  bus->Subscribe(key, [weak, nodeID, primary](const base::Context& ctx, const agent::Event& ev) {
    if (auto self = weak.lock()) self->handle(nodeID, primary, ctx, ev);
  });
}

// ---- events ----

void SwarmEngine::handle(const std::string& nodeID, bool primary, const base::Context& ctx, const agent::Event& ev) {
  if (primary) {
    // What this engine forwarded here has been applied where it came from.
    const auto* mark = ctx.ValueAs<const SwarmEngine*>(&kForwardedByEngine);
    // Without this check, a child's event would be applied twice, the second time with the root as
    // parent: a start refused by the budget under sub-1 would be tried again under the root. The
    // mark is compared by engine, so what another engine forwarded is still handled.
    if (mark && *mark == this) return;
  }
  const agent::EventPayload& payload = ev.Payload();
  if (ev.Kind == agent::kEventSubagentStarted) {
    if (const auto* p = std::get_if<agent::SubagentEventPayload>(&payload)) {
      debugf(kCatTopology, indentFor(nodeID) + 1, "event=subagent_started parent={} agent={} type={} task={}", nodeID,
             p->AgentID, p->SubagentType, base::GoQuote(p->Task));
      startStep(nodeID, *p);
    }
  } else if (ev.Kind == agent::kEventSubagentProgress) {
    const auto* p = std::get_if<agent::SubagentEventPayload>(&payload);
    if (!p) return;
    progressStep(*p);
  } else if (ev.Kind == agent::kEventSubagentCompleted) {
    if (const auto* p = std::get_if<agent::SubagentCompletedPayload>(&payload)) {
      debugf(kCatTopology, indentFor(nodeID) + 1, "event=subagent_completed parent={} agent={} success={} timed_out={}",
             nodeID, p->AgentID, p->Success, p->TimedOut);
      completionStep(*p);
    }
  } else {
    // Other kinds of event neither touch the tree nor get forwarded.
    return;
  }
  // Forwarded after the tree has changed, so a listener on the primary bus that looks up the node
  // finds the new state.
  if (!primary) forward(ctx, ev);
}

// Copies the bus pointer under the lock and emits without it, so a listener that calls back into
// the engine can take mu_ itself. With no primary bus the event goes no further, but its effect on
// the tree stands.
void SwarmEngine::forward(const base::Context& ctx, const agent::Event& ev) {
  std::shared_ptr<agent::EventBus> bus;
  {
    std::shared_lock lock(mu_);
    bus = primaryBus_;
  }
  if (!bus) return;
  debugf(kCatForward, 0, "forwarding {} to primary bus", ev.Kind);
  const base::Context marked = base::WithValue(ctx, &kForwardedByEngine, static_cast<const SwarmEngine*>(this));
  // Origin, kind and timestamp are passed on unchanged, so the event still names where it came
  // from.
  bus->Emit(marked, ev.Origin, ev.Kind, ev.Timestamp, ev.Payload());
}

void SwarmEngine::startStep(const std::string& parentID, const agent::SubagentEventPayload& p) {
  // Makes lookup, budget check and insertion one step. Otherwise two buses could both pass the
  // check for the last free place, or both find the same ID missing.
  std::lock_guard step(startStepMu_);
  const int indent = indentFor(parentID) + 1;
  if (auto [node, found] = tree_->GetNode(p.AgentID); found) {
    // An ended agent that starts again reuses its node with the new task; a repeated start of a
    // live one is ignored.
    if (node->IsTerminal()) {
      node->ResetForReengage(p.Task, p.ShortLabel);
      tree_->BumpRevision();
      debugf(kCatTopology, indent, "reengage_reset parent={} agent={}", parentID, p.AgentID);
    } else {
      debugf(kCatTopology, indent, "skip_duplicate parent={} agent={}", parentID, p.AgentID);
    }
    return;
  }
  // A refused agent gets no node, so its later progress and completion events find nothing and
  // change nothing. This only keeps it out of the tree; the agent itself is not stopped here.
  if (auto [allowed, reason] = budget_.CanSpawn(*tree_, parentID); !allowed) {
    debugf(kCatTopology, indent, "spawn_blocked parent={} agent={} reason=budget", parentID, p.AgentID);
    return;
  }
  const int64_t parentDepth = tree_->NodeDepth(parentID);
  std::string role;
  // Any child of the root is a task owner, whatever its type, and so is a subplanner at any depth.
  // A "general" agent under the root becomes an owner; a "general" agent below that one becomes a
  // worker.
  if (p.SubagentType == sub::kTypeSubplanner || parentDepth == 0) {
    role = std::string(orch::kRoleTaskOwner);
  } else {
    role = std::string(orch::kRoleWorker);
  }
  auto node = orch::NewNode(role, p.Task, 0, clock_);
  // The agent's ID replaces the node's own before insertion, because later events look the node up
  // by it.
  node->SetID(p.AgentID);
  node->SetShortLabel(p.ShortLabel);
  node->SetRunning();
  if (auto added = tree_->AddNode(parentID, node); !added) {
    debugf(kCatTopology, 0, "add_node_failed parent={} agent={} err={}", parentID, p.AgentID, added.error().Message());
    return;
  }
  tree_->BumpRevision();
  debugf(kCatTopology, static_cast<int>(node->Depth()), "node_added parent={} agent={} role={} task={}", parentID,
         p.AgentID, role, base::GoQuote(p.Task));
}

void SwarmEngine::progressStep(const agent::SubagentEventPayload& p) {
  auto [node, found] = tree_->GetNode(p.AgentID);
  if (!found) return;
  const LiveProgress live = liveProgressFor(p.CurrentTool);
  node->SetLiveProgress(p.TokensUsed, live.action, live.state);
  // The revision moves only when an action or state was given. A report that brings just a token
  // count updates the node without announcing a change.
  if (!live.action.empty() || !live.state.empty()) tree_->BumpRevision();
}

void SwarmEngine::completionStep(const agent::SubagentCompletedPayload& p) {
  auto [node, found] = tree_->GetNode(p.AgentID);
  if (!found) {
    debugf(kCatTopology, 0, "complete_ignored_missing_node agent={}", p.AgentID);
    return;
  }
  // Edits are recorded before the locks go, so there is no moment when a path is free but the edit
  // to it is not yet known. The locks are released however the run ended.
  if (!p.FilesEdited.empty()) locks_->RecordEdits(p.AgentID, p.FilesEdited);
  locks_->Release(p.AgentID);
  orch::NodeResult result;
  result.OutputText = p.OutputText;
  result.FilesRead = p.FilesRead;
  result.FilesEdited = p.FilesEdited;
  result.ToolCallsCount = p.ToolCallsCount;
  result.TokensUsed = p.TokensUsed;
  result.ErrorMessage = p.ErrorMessage;
  result.TimedOut = p.TimedOut;
  const int indent = static_cast<int>(node->Depth());
  // Success is tested first and outweighs the status text. A failed run counts as killed if its
  // status is "killed" or "cancelled"; anything else, timeouts included, counts as failed, with
  // TimedOut kept in the result.
  if (p.Success) {
    // The result is moved into the node, so the log line reads from the event instead.
    node->SetCompleted(std::move(result));
    debugf(kCatTopology, indent, "node_completed agent={} tools={} tokens={} files_read={} files_edited={}",
           p.AgentID, p.ToolCallsCount, p.TokensUsed, p.FilesRead.size(), p.FilesEdited.size());
  } else if (p.Status == "killed" || p.Status == "cancelled") {
    node->SetKilled(std::move(result));
    debugf(kCatTopology, indent, "node_cancelled agent={} error={} tools={} tokens={}", p.AgentID,
           base::GoQuote(p.ErrorMessage), p.ToolCallsCount, p.TokensUsed);
  } else {
    node->SetFailed(std::move(result));
    debugf(kCatTopology, indent, "node_failed agent={} timed_out={} error={} tools={} tokens={}", p.AgentID,
           p.TimedOut, base::GoQuote(p.ErrorMessage), p.ToolCallsCount, p.TokensUsed);
  }
  tree_->BumpRevision();
}

bool SwarmEngine::debugEnabled() const { return log_->Enabled(); }

void SwarmEngine::debugWrite(std::string_view category, int indent, const std::string& message) const {
  log_->Write(category, indent, message);
}

// Clamped at 0, so a negative depth cannot give a negative indent.
int SwarmEngine::indentFor(const std::string& nodeID) const {
  return static_cast<int>(std::max<int64_t>(0, tree_->NodeDepth(nodeID)));
}

// ---- reads ----

std::string SwarmEngine::RootNodeID() const {
  std::shared_lock lock(mu_);
  return rootNodeID_;
}

// Empty before Start and again after Stop; callers must check before using it.
std::optional<base::Context> SwarmEngine::SessionContext() const {
  std::shared_lock lock(mu_);
  return sessionCtx_;
}

// An unknown node gives nullopt here but an empty string from NodeParentID.
std::optional<std::string> SwarmEngine::NodeRole(const std::string& nodeID) const {
  auto [node, found] = tree_->GetNode(nodeID);
  if (!found) return std::nullopt;
  return node->Role();
}

std::string SwarmEngine::NodeParentID(const std::string& nodeID) const {
  auto [node, found] = tree_->GetNode(nodeID);
  return found ? node->ParentID() : "";
}

int64_t SwarmEngine::NodeDepth(const std::string& nodeID) const { return tree_->NodeDepth(nodeID); }

// ---- the QA remediation service ----

void SwarmEngine::SetQAService(std::shared_ptr<swarm::QAService> service) {
  std::unique_lock lock(mu_);
  qaService_ = std::move(service);
}

std::shared_ptr<swarm::QAService> SwarmEngine::QAService() const {
  std::shared_lock lock(mu_);
  return qaService_;
}

bool SwarmEngine::HasQAService() const { return QAService() != nullptr; }

// The service's own lock is taken after the engine's is released: its state
// callback calls back into the engine.
int64_t SwarmEngine::PendingQARemediation() const {
  auto service = QAService();
  // Without a service nothing is pending and, in the next method, nothing blocks, so an engine
  // without QA never holds back a final answer.
  return service ? service->PendingCount() : 0;
}

bool SwarmEngine::HasBlockingQARemediation() const {
  auto service = QAService();
  return service && service->HasBlockingFindings();
}

int64_t SwarmEngine::EnqueueFindings(const std::string& source, const std::string& summary,
                                     const agent::QAResult& result) {
  auto service = QAService();
  // The count is of the entries the service handed back, which may differ from the number of
  // findings passed in.
  return service ? static_cast<int64_t>(service->EnqueueFindings(source, summary, result).size()) : 0;
}

// Creates the service's node under the root once and returns the same ID from then on. The
// exclusive lock spans check and insertion, so two callers cannot make two nodes. Before Start
// there is no root to hang it on, and the result is empty.
std::string SwarmEngine::EnsureQAServiceNode() {
  std::unique_lock lock(mu_);
  if (!qaNodeID_.empty()) return qaNodeID_;
  if (rootNodeID_.empty()) return "";
  auto node = orch::NewNode(std::string(orch::kRoleTaskOwner), "qa-service", 0, clock_);
  node->SetShortLabel("QA Service");
  // With no work yet the node starts out completed; UpdateQAServiceNodeState switches it between
  // running and completed as work comes and goes.
  node->SetCompleted(std::nullopt);
  node->SetStatusText("idle");
  if (auto added = tree_->AddNode(rootNodeID_, node); !added) {
    debugf(kCatTopology, 0, "qa_service_node_add_failed err={}", added.error().Message());
    return "";
  }
  // Stored only after the insertion worked, so a failed attempt can be repeated.
  qaNodeID_ = node->ID();
  tree_->BumpRevision();
  return qaNodeID_;
}

std::string SwarmEngine::QAServiceNodeID() const {
  std::shared_lock lock(mu_);
  return qaNodeID_;
}

void SwarmEngine::UpdateQAServiceNodeState(int64_t pending, bool busy) {
  orch::NodePtr node;
  {
    std::shared_lock lock(mu_);
    // Callbacks that arrive after Stop are dropped; they would otherwise set a node running in a
    // session that has ended.
    if (!running_ || qaNodeID_.empty()) return;
    auto [n, found] = tree_->GetNode(qaNodeID_);
    if (!found) return;
    node = n;
  }
  // Busy alone is enough: with nothing pending the node still runs and shows "remediation pending:
  // 0". It returns to idle when both are clear.
  if (busy || pending > 0) {
    node->SetRunning();
    node->SetStatusText(fmt::format("remediation pending: {}", pending));
  } else {
    node->SetCompleted(std::nullopt);
    node->SetStatusText("idle");
  }
  tree_->BumpRevision();
}

// ---- coordination ----

sub::PeerContextProvider SwarmEngine::PeerContextProvider(const std::string& nodeID) {
  // The returned function may outlive the engine, so it holds it weakly and gives an empty list
  // once the engine is gone. It reads the tree anew on each call, so peers that start later are
  // seen.
  std::weak_ptr<SwarmEngine> weak = weak_from_this();
  return [weak, nodeID](const std::string& askingID) -> std::vector<sub::PeerInfo> {
    auto self = weak.lock();
    if (!self) return {};
    auto [node, found] = self->tree_->GetNode(nodeID);
    if (!found) return {};
    std::vector<sub::PeerInfo> peers;
    for (const auto& child : node->ChildrenCopy()) {
      const std::string id = child->ID();
      // Leaves out the agent that asks and siblings that have ended: with children A, B and C and
      // B finished, A is told about C alone.
      if (id == askingID || child->IsTerminal()) continue;
      sub::PeerInfo info;
      info.AgentID = id;
      info.Task = child->Task();
      info.ClaimedPaths = child->ClaimedPaths();
      for (const auto& e : self->locks_->EditsByNode(id)) info.RecentEdits.push_back(sub::PeerEdit{e.Path, e.Time});
      peers.push_back(std::move(info));
    }
    return peers;
  };
}

std::optional<orch::FileConflict> SwarmEngine::AcquireFileLocks(const std::string& nodeID,
                                                                const std::vector<std::string>& paths) {
  // Paths are claimed for writing, whatever the caller plans to do with them. A returned conflict
  // has to be checked for.
  return locks_->Acquire(nodeID, paths, orch::kLockWrite);
}

// Drops a node's locks ahead of time; completionStep and Stop release them anyway.
void SwarmEngine::ReleaseFileLocks(const std::string& nodeID) { locks_->Release(nodeID); }

std::vector<std::string> SwarmEngine::AggregateEditedFiles() const {
  // The set lists a file once however many agents edited it, and returns the paths sorted. Nodes
  // without a result add nothing, so edits of agents still at work on their first run are missing.
  std::set<std::string> files;
  tree_->WalkDFS([&files](const orch::NodePtr& node) {
    if (auto result = node->GetResult()) files.insert(result->FilesEdited.begin(), result->FilesEdited.end());
    return false;
  });
  return {files.begin(), files.end()};
}

}  // namespace vorlan::swarm
