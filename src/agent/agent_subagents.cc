// The agent's side of sub-agents: enabling and disabling the sub-agent
// tools, the bridge from the manager's events to the agent's bus, the
// child-completion hook of the swarm modes, and the small operations
// around them (persistence hook, accessors, kills).
#include <chrono>

#include "agent/agent.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "config/catalogue.h"
#include "tools/capabilities.h"
#include "tools/subagent/manager.h"

namespace vorlan::agent {
namespace {

namespace sub = tools::subagent;

// The manager as the turn loop consults it.
class managerView final : public SubagentManager {
 public:
  explicit managerView(std::shared_ptr<sub::SubagentManager> m) : m_(std::move(m)) {}
  // The turn loop and the manager have separate image types, so the list is rebuilt field by
  // field; the URLs are moved because the argument is already this method's own copy.
  void SetOrchestratorImages(std::vector<ImageContent> images) override {
    std::vector<sub::ImageContent> list;
    for (auto& img : images) list.push_back({img.Index, std::move(img.URL)});
    m_->SetOrchestratorImages(std::move(list));
  }
  std::vector<SubagentInstance> GetAllSubagents() const override {
    std::vector<SubagentInstance> out;
    for (const auto& s : m_->GetAllSubagents()) out.push_back({s.AgentID, s.Status});
    return out;
  }
  bool HasSpawnedWorkers() const override { return m_->HasSpawnedWorkers(); }
  std::string WorkerSummary() const override { return m_->WorkerSummary(); }
  std::vector<std::string> DrainCompletedNudges() override { return m_->DrainCompletedNudges(); }

 private:
  // Shared ownership: a caller still holding the view can go on using the manager after
  // DisableSubagentTools has dropped the agent's own pointers.
  const std::shared_ptr<sub::SubagentManager> m_;
};

// The first n characters (code points) of s; all of it when shorter.
std::string firstChars(std::string_view s, size_t n, bool* cut) {
  // i counts bytes and count counts characters, so a cut never splits a multi-byte character. For
  // "añb" with n = 2, i goes 0, 1, 3; 3 is below the size of 4, so *cut is true and "añ" is
  // returned.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t size = 0;
    base::DecodeRuneUTF8(s, i, &size);
    // A decoded size of 0 still advances one byte, or the loop could stand still on the same
    // input.
    i += size ? size : 1;
    ++count;
  }
  *cut = i < s.size();
  return std::string(s.substr(0, i));
}

std::string shortID(const std::string& id) { return id.substr(0, std::min<size_t>(8, id.size())); }

// These two modes run without a wall clock (0 instead of 30 minutes) and get the child-completion
// hook and the QA dispatcher when the manager is built.
bool isSwarmMode(const std::string& mode) { return mode == "swarm" || mode == "swarm-subplanner"; }

// The manager's events onto the agent's bus, with a swarm debug line each.
void bridgeEvent(const std::weak_ptr<Agent>& weak, const sub::SubagentEvent& ev);

}  // namespace

// The bodies of the manager's two callbacks. Both take a live Agent&, because their callers first
// lock a weak pointer and drop the call when the agent is gone.
struct SubagentWiring {
  // Picks the bus call by the event's type string; an unknown type does nothing. Without a bus the
  // debug line is still written. The background context keeps the emit from being tied to the
  // cancellation of a turn.
  static void bridge(Agent& a, const sub::SubagentEvent& ev) {
    auto bus = a.EventBus();
    const base::Context ctx = base::Context::Background();
    constexpr const char* kCat = "swarm.subagent";
    if (ev.Type == "subagent_started") {
      a.swarmDebugf(kCat, 1, "started agent={} type={} tool_call={} task={}", ev.AgentID, ev.SubagentType,
                    ev.ParentToolCallID, base::GoQuote(ev.Task));
      if (bus) {
        bus->EmitSubagentStarted(ctx, ev.AgentID, ev.Task, ev.Status, ev.ParentToolCallID, ev.SubagentType,
                                 ev.ShortLabel);
      }
    } else if (ev.Type == "subagent_progress") {
      a.swarmDebugf(kCat, 1, "progress agent={} type={} tool_call={} action={} tokens={}", ev.AgentID,
                    ev.SubagentType, ev.ParentToolCallID, base::GoQuote(ev.CurrentTool), ev.TokensUsed);
      if (bus) {
        bus->EmitSubagentProgress(ctx, ev.AgentID, ev.Task, ev.Status, ev.CurrentTool, ev.ParentToolCallID,
                                  ev.SubagentType, ev.TokensUsed);
      }
    } else if (ev.Type == "subagent_completed") {
      // A completion without its payload is dropped whole, before the debug line and the bus.
      if (!ev.Payload) return;
      const sub::SubagentCompletionPayload& p = *ev.Payload;
      a.swarmDebugf(kCat, 1, "completed agent={} type={} tool_call={} success={} timed_out={} tools={} tokens={}",
                    p.AgentID, ev.SubagentType, ev.ParentToolCallID, p.Success, p.TimedOut, p.ToolCallsCount,
                    p.TokensUsed);
      if (bus) {
        // The payload is filled by position, so the values must stay in the order of its fields;
        // swapping two of the same type would still compile.
        bus->EmitSubagentCompleted(ctx, SubagentCompletedPayload{p.AgentID, ev.Task, p.Success, p.OutputText,
                                                                 p.FilesRead, p.FilesEdited, p.ToolCallsCount,
                                                                 p.TokensUsed, p.TimedOut, p.ErrorMessage,
                                                                 ev.ParentToolCallID, ev.SubagentType, ev.Status});
      }
    } else if (ev.Type == "subagent_escalated") {
      a.swarmDebugf(kCat, 1, "escalated agent={} type={} message={}", ev.AgentID, ev.SubagentType,
                    base::GoQuote(ev.Message));
      if (bus) bus->EmitSubagentEscalated(ctx, ev.AgentID, ev.Message, "");
      // An escalation is also queued as a nudge, whether or not there is a bus.
      a.nudges.QueueNudge(fmt::format("[Subagent Escalation] Agent {}: {}", shortID(ev.AgentID), ev.Message));
    }
  }

  // Tells the orchestrator of one finished child while others still run. The output is limited to
  // 200 characters, and the ellipsis is added only if something was cut: exactly 200 characters
  // stay as they are.
  static void childCompleted(Agent& a, const std::shared_ptr<sub::SubagentManager>& manager, const std::string& id,
                             const sub::SubagentCompletionPayload& p) {
    bool cut = false;
    std::string output = firstChars(p.OutputText, 200, &cut);
    if (cut) output += "…";
    const int64_t running = manager ? manager->ActiveSubagentCount() : 0;
    // With no child left running nothing is queued, and a manager that is already gone counts as
    // 0. With a count of 2 the nudge says "2 subagents still running".
    if (running == 0) return;
    a.nudges.QueueNudge(fmt::format(
        "[Subagent Update] Agent {} completed ({}, {} files edited). {} subagents still running. Output: {}",
        shortID(id), p.Success ? "success" : "failed", p.FilesEdited.size(), running, output));
  }
};

namespace {
// The locked pointer keeps the agent alive until the event is handled; events arriving after its
// end are dropped.
void bridgeEvent(const std::weak_ptr<Agent>& weak, const sub::SubagentEvent& ev) {
  if (auto a = weak.lock()) SubagentWiring::bridge(*a, ev);
}
}  // namespace

// The first successful call builds the factory, manager and tools and then publishes them. While a
// sub-agent tool exists, a later call only renews the wall clock and the tool's mode. Without the
// factory seam, or when it yields null, the call returns and changes nothing.
void Agent::EnableSubagentTools(const std::string& mode) {
  // 1-3. The wall clock, and a later call's mode change.
  const base::Duration wall = isSwarmMode(mode) ? base::Duration(0) : base::Duration(std::chrono::minutes(30));
  ToolPtr existingTool;
  {
    // The lock covers only the wall clock and the copy of the tool pointer; SetMode and the whole
    // construction below run without it.
    std::lock_guard lock(subagentMu);
    if (subagentCore) subagentCore->SetWallClockTimeout(wall);
    existingTool = subagentTool;
  }
  if (existingTool) {
    if (auto* m = dynamic_cast<tools::SubagentModeTool*>(existingTool.get())) m->SetMode(mode);
    return;
  }
  if (!seams || !seams->subagents.newFactory) return;
  std::weak_ptr<Agent> self = weak_from_this();

  // 4-5. The factory and the manager.
  std::shared_ptr<SubagentRunnerFactory> factory = seams->subagents.newFactory(self);
  if (!factory) return;
  // Has to run outside subagentMu, since GetSubagentPersistFunc takes that mutex itself. It comes
  // before the manager exists, so no runner is made through the manager without the persistence
  // function.
  factory->SetPersistFunc(GetSubagentPersistFunc());
  // The runner callback shares ownership of the factory, so the factory lasts as long as the
  // manager may start runners.
  auto manager = sub::SubagentManager::NewManager(
      root, [factory](const base::Context& ctx, const std::string& task, const std::string& type, bool readOnly,
                      const std::vector<sub::ImageContent>& images) {
        return factory->NewRunner(ctx, task, type, readOnly, images);
      });
  manager->SetWallClockTimeout(wall);
  // 6-7. Resilient mode; the completion hook and QA in the swarm modes.
  if (resilientMode) manager->SetResilientMode(true);
  std::shared_ptr<QADispatcher> qa;
  if (isSwarmMode(mode)) {
    // The manager stores this hook. A shared pointer to the manager inside it would form a cycle,
    // and the manager would never be freed.
    std::weak_ptr<sub::SubagentManager> weakManager = manager;
    manager->SetOnChildComplete([self, weakManager](const std::string& id, const sub::SubagentCompletionPayload& p) {
      auto a = self.lock();
      if (a) SubagentWiring::childCompleted(*a, weakManager.lock(), id, p);
    });
    if (seams->subagents.qaDispatcher) qa = seams->subagents.qaDispatcher(manager, EventBus());
  }
  // 8. The event bridge.
  manager->SetEventCallback([self](const sub::SubagentEvent& ev) { bridgeEvent(self, ev); });
  // 9-10. The tool set and the browser delegation tool.
  ToolPtr tool = seams->subagents.tools ? seams->subagents.tools(manager, mode) : nullptr;
  ToolPtr delegation;
  if (browserBackend == "browseruse" && seams->subagents.browserDelegation) {
    auto app = appContext;
    auto config = cfg;
    delegation = seams->subagents.browserDelegation(app, manager, [app, config]() -> std::string {
      if (app && !base::TrimSpace(app->BrowserCDPURL()).empty()) return app->BrowserCDPURL();
      return base::TrimSpace(config::BrowserCDPURL(config.get()));
    });
  }
  {
    // Published only now, fully set up and under one lock hold, so the accessors can't hand out a
    // manager that still lacks its callbacks.
    std::lock_guard lock(subagentMu);
    subagentFactory = factory;
    subagentCore = manager;
    subagentManager = std::make_shared<managerView>(manager);
    subagentTool = tool;
    // Outside the swarm modes qa is null and the dispatcher field is left as it was; the
    // delegation tool is likewise replaced only by a new one.
    if (isSwarmMode(mode)) qaDispatcher = qa;
    if (delegation) browserDelegationTool = delegation;
  }
  // The nudge drain holds the manager weakly, so it doesn't keep it alive after sub-agents are
  // disabled; from then on it returns an empty list.
  std::weak_ptr<sub::SubagentManager> weakManager = manager;
  nudges.SetSubagentNudgeDrain([weakManager]() -> std::vector<std::string> {
    auto m = weakManager.lock();
    return m ? m->DrainCompletedNudges() : std::vector<std::string>{};
  });
  // 11. Both lists, under the tool locks; the definitions are dropped.
  std::vector<ToolPtr> added;
  // Either tool may be null, when its seam is unset or the backend differs, and null must not
  // reach the tool lists.
  for (const ToolPtr& t : {tool, delegation}) {
    if (t) added.push_back(t);
  }
  toolSets.AddTools(added);
}

// Takes the tool off the active list first and then clears the fields, without holding subagentMu
// across the tool set's own locking. Clearing subagentTool is what lets a later
// EnableSubagentTools build everything anew. Running sub-agents are not killed here.
void Agent::DisableSubagentTools() {
  ToolPtr tool;
  {
    std::lock_guard lock(subagentMu);
    tool = subagentTool;
  }
  if (!tool) return;
  {
    toolSets.RemoveActive(tool);
  }
  std::lock_guard lock(subagentMu);
  subagentTool = nullptr;
  subagentManager = nullptr;
  subagentCore = nullptr;
}

// Only stores the function. EnableSubagentTools passes it to the factory it builds, so it has to
// be set before that call to reach that factory.
void Agent::SetSubagentPersistFunc(SubagentPersistFunc fn) {
  std::lock_guard lock(subagentMu);
  subagentPersistFn = std::move(fn);
}

SubagentPersistFunc Agent::GetSubagentPersistFunc() const {
  std::lock_guard lock(subagentMu);
  return subagentPersistFn;
}

// Null until sub-agents are enabled and again after they are disabled. The returned pointer keeps
// the manager alive for the caller even if it is disabled meanwhile.
std::shared_ptr<tools::subagent::SubagentManager> Agent::GetSubagentManager() const {
  std::lock_guard lock(subagentMu);
  return subagentCore;
}

std::shared_ptr<SubagentRunnerFactory> Agent::GetSubagentFactory() const {
  std::lock_guard lock(subagentMu);
  return subagentFactory;
}

// Uses the accessor's copy, so subagentMu is free during the kill and callbacks that need the
// mutex can't deadlock on it.
void Agent::KillAllSubagents() {
  if (auto m = GetSubagentManager()) m->KillAllSubagents();
}

// Unlike KillAllSubagents, which silently does nothing without a manager, this returns an error,
// as the caller asked for one particular sub-agent.
base::Result<void> Agent::KillSubagent(const std::string& id) {
  auto m = GetSubagentManager();
  if (!m) return base::Fail("subagent manager not configured");
  return m->KillSubagent(id);
}

}  // namespace vorlan::agent
