// The sub-agent control (subagent_control.h).
#include "agent/subagent_control.h"

#include <chrono>

#include <fmt/format.h>

#include "agent/events/event_bus.h"
#include "agent/swarm_node.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "tools/capabilities.h"
#include "tools/subagent/manager.h"

namespace vorlan::agent {
namespace {

namespace sub = tools::subagent;

// The manager as the turn loop consults it.
class managerView final : public SubagentManager {
 public:
  explicit managerView(std::shared_ptr<sub::SubagentManager> m) : m_(std::move(m)) {}
  void SetOrchestratorImages(std::vector<ImageContent> images) override {
    // The view's images become the manager's own image type. `images` arrives by value, so each
    // URL is moved rather than copied, and Index goes over unchanged.
    std::vector<sub::ImageContent> list;
    for (auto& img : images) list.push_back({img.Index, std::move(img.URL)});
    m_->SetOrchestratorImages(std::move(list));
  }
  std::vector<SubagentInstance> GetAllSubagents() const override {
    std::vector<SubagentInstance> out;
    // Only the id and the status cross to the turn loop; the rest of the manager's record stays
    // behind this view.
    for (const auto& s : m_->GetAllSubagents()) out.push_back({s.AgentID, s.Status});
    return out;
  }
  bool HasSpawnedWorkers() const override { return m_->HasSpawnedWorkers(); }
  std::string WorkerSummary() const override { return m_->WorkerSummary(); }
  std::vector<std::string> DrainCompletedNudges() override { return m_->DrainCompletedNudges(); }

 private:
  // Held strongly: whoever still has the view keeps the manager alive, even after Disable has
  // dropped the control's own references.
  const std::shared_ptr<sub::SubagentManager> m_;
};

// The first n characters (code points) of s; all of it when shorter.
std::string firstChars(std::string_view s, size_t n, bool* cut) {
  // `i` counts bytes and `count` characters, so the cut falls between characters. With n = 200, a
  // text of 200 two-byte characters gives i = 400 and comes back whole, with `*cut` false; one
  // character more sets `*cut`.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t size = 0;
    base::DecodeRuneUTF8(s, i, &size);
    // A decoded size of zero still advances one byte, or the loop would spend its whole count on
    // the same position.
    i += size ? size : 1;
    ++count;
  }
  *cut = i < s.size();
  return std::string(s.substr(0, i));
}

// The id as the nudges show it: "3f2a91bc-77d0" becomes "3f2a91bc", and an id of eight bytes or
// fewer stays whole.
std::string shortID(const std::string& id) { return id.substr(0, std::min<size_t>(8, id.size())); }

// An exact, case-sensitive match. Enable asks it three times (wall clock, completion hook, QA
// dispatcher), so a new swarm mode added here gets all three.
bool isSwarmMode(const std::string& mode) { return mode == "swarm" || mode == "swarm-subplanner"; }

}  // namespace

SubagentControl::SubagentControl(SubagentControlHost host) : host_(std::move(host)) {}

// Runs on the manager's workers, inside the owner check of the callback set in Enable. The bus is
// fetched anew for each event and may be null; the debug line and the escalation nudge don't
// depend on it. An event of another type is ignored.
void SubagentControl::bridge(const sub::SubagentEvent& ev) const {
  auto bus = host_.eventBus();
  const base::Context ctx = base::Context::Background();
  const SwarmNode& node = *host_.node;
  constexpr const char* kCat = "swarm.subagent";
  if (ev.Type == "subagent_started") {
    node.Debugf(kCat, 1, "started agent={} type={} tool_call={} task={}", ev.AgentID, ev.SubagentType,
                ev.ParentToolCallID, base::GoQuote(ev.Task));
    if (bus) {
      bus->EmitSubagentStarted(ctx, ev.AgentID, ev.Task, ev.Status, ev.ParentToolCallID, ev.SubagentType,
                               ev.ShortLabel);
    }
  } else if (ev.Type == "subagent_progress") {
    node.Debugf(kCat, 1, "progress agent={} type={} tool_call={} action={} tokens={}", ev.AgentID, ev.SubagentType,
                ev.ParentToolCallID, base::GoQuote(ev.CurrentTool), ev.TokensUsed);
    if (bus) {
      bus->EmitSubagentProgress(ctx, ev.AgentID, ev.Task, ev.Status, ev.CurrentTool, ev.ParentToolCallID,
                                ev.SubagentType, ev.TokensUsed);
    }
  } else if (ev.Type == "subagent_completed") {
    // The completion's figures come only from the payload, so without one the event is dropped
    // before the debug line.
    if (!ev.Payload) return;
    const sub::SubagentCompletionPayload& p = *ev.Payload;
    node.Debugf(kCat, 1, "completed agent={} type={} tool_call={} success={} timed_out={} tools={} tokens={}",
                p.AgentID, ev.SubagentType, ev.ParentToolCallID, p.Success, p.TimedOut, p.ToolCallsCount,
                p.TokensUsed);
    if (bus) {
      bus->EmitSubagentCompleted(ctx, SubagentCompletedPayload{p.AgentID, ev.Task, p.Success, p.OutputText,
                                                               p.FilesRead, p.FilesEdited, p.ToolCallsCount,
                                                               p.TokensUsed, p.TimedOut, p.ErrorMessage,
                                                               ev.ParentToolCallID, ev.SubagentType, ev.Status});
    }
  } else if (ev.Type == "subagent_escalated") {
    node.Debugf(kCat, 1, "escalated agent={} type={} message={}", ev.AgentID, ev.SubagentType,
                base::GoQuote(ev.Message));
    if (bus) bus->EmitSubagentEscalated(ctx, ev.AgentID, ev.Message, "");
    // An escalation goes two ways: to the bus as an event, and to the agent as a nudge for its
    // next turn. The nudge is queued even when there is no bus.
    host_.queueNudge(fmt::format("[Subagent Escalation] Agent {}: {}", shortID(ev.AgentID), ev.Message));
  }
}

// Tells the parent about one finished child while others still run. `manager` is null when the
// weak reference in the hook no longer locks; that counts as zero running, and nothing is queued.
void SubagentControl::childCompleted(const std::shared_ptr<sub::SubagentManager>& manager, const std::string& id,
                                     const sub::SubagentCompletionPayload& p) const {
  bool cut = false;
  std::string output = firstChars(p.OutputText, 200, &cut);
  if (cut) output += "…";
  const int64_t running = manager ? manager->ActiveSubagentCount() : 0;
  // With no child left running there is no update to give. With two still active, the nudge reads
  // "2 subagents still running".
  if (running == 0) return;
  host_.queueNudge(
      fmt::format("[Subagent Update] Agent {} completed ({}, {} files edited). {} subagents still running. Output: {}",
                  shortID(id), p.Success ? "success" : "failed", p.FilesEdited.size(), running, output));
}

// The presence of tool_ decides between the two paths: with one, only the clock and the mode
// change; without one, everything is built. So an Enable after Disable builds a new factory and
// manager, and so does one after a call where newTools answered null.
void SubagentControl::Enable(const std::string& mode) {
  // 1-3. The wall clock, and a later call's mode change.
  const base::Duration wall = isSwarmMode(mode) ? base::Duration(0) : base::Duration(std::chrono::minutes(30));
  ToolPtr existingTool;
  {
    std::lock_guard lock(mu_);
    // core_ is tested apart from tool_, because a manager can be in place while the tool set is
    // null.
    if (core_) core_->SetWallClockTimeout(wall);
    existingTool = tool_;
  }
  if (existingTool) {
    // The pointer was copied under the lock and is used after it is released. A tool set that
    // doesn't implement SubagentModeTool is left as it is.
    if (auto* m = dynamic_cast<tools::SubagentModeTool*>(existingTool.get())) m->SetMode(mode);
    return;
  }

  // 4-5. The factory and the manager.
  std::shared_ptr<SubagentRunnerFactory> factory = host_.newFactory ? host_.newFactory() : nullptr;
  // Without a factory nothing can run a child, so this returns before any field, tool list or
  // nudge source is touched.
  if (!factory) return;
  // The hook is copied into the factory here. SetPersistFunc only stores a new one, so it must be
  // called before the Enable that builds the factory.
  factory->SetPersistFunc(PersistFunc());
  auto manager = sub::SubagentManager::NewManager(
      host_.root(), [factory](const base::Context& ctx, const std::string& task, const std::string& type,
                              bool readOnly, const std::vector<sub::ImageContent>& images) {
        return factory->NewRunner(ctx, task, type, readOnly, images);
      });
  manager->SetWallClockTimeout(wall);
  // 6-7. Resilient mode; the completion hook and QA in the swarm modes.
  if (host_.resilientMode()) manager->SetResilientMode(true);
  const std::weak_ptr<const void> owner = host_.owner();
  std::shared_ptr<QADispatcher> qa;
  if (isSwarmMode(mode)) {
    // The manager stores the hook, so a strong capture here would make the manager own itself and
    // never be freed.
    std::weak_ptr<sub::SubagentManager> weakManager = manager;
    manager->SetOnChildComplete(
        [this, owner, weakManager](const std::string& id, const sub::SubagentCompletionPayload& p) {
          // The lambda uses a raw `this`. Keeping `alive` for the whole call holds the agent, and
          // this part with it, until childCompleted returns.
          if (auto alive = owner.lock()) childCompleted(weakManager.lock(), id, p);
        });
    if (host_.newQADispatcher) qa = host_.newQADispatcher(manager);
  }
  // 8. The event bridge.
  manager->SetEventCallback([this, owner](const sub::SubagentEvent& ev) {
    if (auto alive = owner.lock()) bridge(ev);
  });
  // 9-10. The tool set and the browser delegation tool.
  ToolPtr tool = host_.newTools ? host_.newTools(manager, mode) : nullptr;
  ToolPtr delegation = host_.newBrowserDelegation ? host_.newBrowserDelegation(manager) : nullptr;
  {
    // Every host factory has run by now, so the lock covers plain assignments only and the leaf
    // rule for mu_ holds.
    std::lock_guard lock(mu_);
    factory_ = factory;
    core_ = manager;
    view_ = std::make_shared<managerView>(manager);
    tool_ = tool;
    // A null answer keeps the delegation tool of an earlier Enable; Disable doesn't clear that
    // field either.
    if (delegation) browserDelegation_ = delegation;
  }
  // In the swarm modes a null `qa` is passed on as well and replaces the node's earlier
  // dispatcher. Other modes leave the node's dispatcher alone.
  if (isSwarmMode(mode)) host_.node->SetQADispatcher(qa);
  std::weak_ptr<sub::SubagentManager> weakManager = manager;
  // The host keeps this function, so it holds the manager weakly; once the manager is gone, it
  // answers an empty list.
  host_.setNudgeDrain([weakManager]() -> std::vector<std::string> {
    auto m = weakManager.lock();
    return m ? m->DrainCompletedNudges() : std::vector<std::string>{};
  });
  // 11. Both lists; the definitions are dropped.
  std::vector<ToolPtr> added;
  // Null tools are skipped. The order is fixed: the sub-agent tool set, then browser delegation.
  for (const ToolPtr& t : {tool, delegation}) {
    if (t) added.push_back(t);
  }
  host_.addTools(added);
}

void SubagentControl::Disable() {
  // Tool() takes and releases mu_, so the host call below runs without it. A second Disable finds
  // null and returns.
  const ToolPtr tool = Tool();
  if (!tool) return;
  host_.removeActiveTool(tool);
  std::lock_guard lock(mu_);
  tool_ = nullptr;
  view_ = nullptr;
  core_ = nullptr;
}

void SubagentControl::SetToolMode(const std::string& mode) {
  const ToolPtr tool = Tool();
  // A dynamic_cast of a null pointer gives null, so this one test covers both no tool set and one
  // without modes.
  if (auto* sub = dynamic_cast<tools::SubagentModeTool*>(tool.get())) sub->SetMode(mode);
}

void SubagentControl::SetPersistFunc(SubagentPersistFunc fn) {
  std::lock_guard lock(mu_);
  persistFn_ = std::move(fn);
}

SubagentPersistFunc SubagentControl::PersistFunc() const {
  std::lock_guard lock(mu_);
  return persistFn_;
}

std::shared_ptr<tools::subagent::SubagentManager> SubagentControl::Manager() const {
  std::lock_guard lock(mu_);
  return core_;
}

std::shared_ptr<SubagentManager> SubagentControl::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

std::shared_ptr<SubagentRunnerFactory> SubagentControl::Factory() const {
  std::lock_guard lock(mu_);
  return factory_;
}

ToolPtr SubagentControl::Tool() const {
  std::lock_guard lock(mu_);
  return tool_;
}

ToolPtr SubagentControl::BrowserDelegationTool() const {
  std::lock_guard lock(mu_);
  return browserDelegation_;
}

void SubagentControl::KillAll() {
  // Works on a copied shared pointer: the manager stays alive through the call, and mu_ isn't held
  // while children are stopped.
  if (auto m = Manager()) m->KillAllSubagents();
}

base::Result<void> SubagentControl::Kill(const std::string& id) {
  auto m = Manager();
  if (!m) return base::Fail("subagent manager not configured");
  return m->KillSubagent(id);
}

}  // namespace vorlan::agent
