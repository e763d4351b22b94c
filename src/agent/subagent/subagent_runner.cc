// The child-agent runner (subagent_runner.h).
#include "agent/subagent/subagent_runner.h"

#include "agent/agent.h"
#include "agent/model/provider_errors.h"
#include "agent/subagent/subagent_factory.h"
#include "base/gostr.h"
#include "checkpoint/manager.h"
#include "llog/llog.h"
#include "tools/subagent/manager.h"

namespace vorlan::agent {

namespace {
// How long a runner going away waits for its child's background tasks.
constexpr base::Duration kChildTasksWait = std::chrono::seconds(5);
}  // namespace

subagentRunner::subagentRunner(std::shared_ptr<Agent> child, std::shared_ptr<SwarmEngine> engine)
    : child_(std::move(child)), engine_(std::move(engine)) {}

subagentRunner::~subagentRunner() {
  // The runner owns the child: the child's background tasks (prompt recall,
  // session title) end before the runner does, so none runs on after its
  // owner is gone or into process exit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kChildTasksWait);
  if (!child_->WaitBackgroundTasks(ctx)) llog::Print("subagent: child background tasks still running at close");
  cancel();
}

subagentrun::Roots subagentRunner::roots() const {
  return subagentrun::Roots{child_->Roots().Root(), child_->Roots().ProjectRoot()};
}

tools::subagent::RunOutcome subagentRunner::Run(const base::Context& ctx, const std::string& systemPromptID,
                                                const std::string& prompt, const std::vector<std::string>& imageURLs) {
  // The count is this run's: the manager adds the earlier runs' itself.
  toolCallsCount_ = 0;
  auto bus = child_->Events().Bus();
  RemoveFunc unsubscribe;
  if (bus) {
    unsubscribe = bus->Subscribe(kListenerKey, [this](const base::Context& c, const Event& ev) { handleEvent(c, ev); });
  }
  struct Unsubscribe {
    RemoveFunc& fn;
    ~Unsubscribe() {
      if (fn) fn();
    }
  } unsubscribeOnExit{unsubscribe};
  auto [text, err] = child_->RunStreaming(ctx, systemPromptID, prompt, imageURLs);
  if (err) {
    // The parent model reads the failure's own words; where in the
    // program it arose is for the log.
    StackSplit split = splitCallerStack(err->Message());
    if (!split.stack.empty()) {
      llog::Print("subagent: the child's run failed: " + err->Message());
      err = base::Error::Wrapped(split.message, *err);
    }
  }
  // The child's checkpoint is settled (its title amended) before the parent
  // hears of the completion, so what the parent sees of the repository next
  // is final.
  std::shared_ptr<checkpoint::CheckpointCreator> checkpoints = child_->Checkpoints().Store();
  if (auto* adapter = dynamic_cast<checkpoint::Adapter*>(checkpoints.get()); adapter && adapter->manager) {
    adapter->manager->WaitForAmend();
  }
  if (systemPromptOverride != "subplanner") {
    std::function<void()> close;
    {
      std::lock_guard lock(persistMu_);
      close = persistClose_;
    }
    if (close) close();
  }
  return {std::move(text), std::move(err)};
}

void subagentRunner::handleEvent(const base::Context& ctx, const Event& ev) {
  if (ev.Kind != kEventStream) return;
  const StreamEvent& se = ev.StreamEvent();
  const base::TimePoint now = ctx.GetClock() ? ctx.GetClock()->Now() : base::RealClock()->Now();
  const std::string& type = se.Type;
  if (type == kStreamEventTextDelta) {
    activity.OnDelta(se.TextDelta.size(), now);
  } else if (type == kStreamEventReasoningDelta) {
    activity.OnDelta(se.ReasoningDelta.size(), now);
  } else if (type == kStreamEventTurnUsage) {
    activity.OnTurnUsage(now);
  } else if (type == kStreamEventContextTokenTotals) {
    activity.OnContextTotals(se.TurnInputTokens, se.TurnOutputTokens, now);
  } else if (type == kStreamEventMessageStart) {
    activity.OnStatus(subagentrun::kStatusRunning);
  } else if (type == kStreamEventReasoningStart) {
    activity.OnStatus(subagentrun::kStatusThinking);
  } else if (type == kStreamEventAPIRequestStarted) {
    activity.OnStatus(subagentrun::kStatusWaiting);
  } else if (type == kStreamEventToolExecutionStart) {
    // One start per call the child runs, whatever its turns held.
    ++toolCallsCount_;
    activity.OnToolStart(se.ToolName, se.ToolArgs.get(), roots());
  } else if (type == kStreamEventToolResult) {
    activity.OnToolResult(se.ToolName, se.ToolResultData.get(), roots());
  }
}

void subagentRunner::SetToolEventCallback(tools::subagent::ToolEventCallback callback) {
  activity.SetCallback(std::move(callback));
}

void subagentRunner::AddCustomTool(std::shared_ptr<tools::Tool> tool) {
  if (!tool) return;
  child_->Tools().AddActive(tool);
}

int64_t subagentRunner::GetToolCallsCount() { return toolCallsCount_.load(); }

void subagentRunner::SetAgentNodeID(const std::string& id) { child_->Node().SetID(id); }
void subagentRunner::SetAgentNodeName(const std::string& name) { child_->Node().SetName(name); }

void subagentRunner::RegisterTopology(const std::string& id) {
  std::shared_ptr<SwarmEngine> engine = engine_;
  if (!engine) {
    if (auto factory = child_->Subagents().Factory()) engine = factory->AttachedSwarmEngine();
  }
  if (!engine) {
    child_->Node().Debugf("swarm.topology", 1, "register_skip parent={} reason=no_engine", id);
    return;
  }
  engine->RegisterAgent(id, child_->Events().Bus());
  const int64_t depth = engine->NodeDepth(id);
  child_->Node().Debugf("swarm.topology", static_cast<int>(depth < 0 ? 0 : depth), "register_nested parent={}", id);
}

std::optional<tools::subagent::QAFindingsPayload> subagentRunner::GetQAFindings() {
  if (!qaTool) return std::nullopt;
  return subagentrun::DigestFindings(qaTool->Findings());
}

std::vector<std::string> subagentRunner::GetDescendantEditedFiles() {
  auto manager = child_->Subagents().Manager();
  return manager ? manager->AggregateEditedFiles() : std::vector<std::string>{};
}

bool subagentRunner::HasActiveSubagents() {
  auto manager = child_->Subagents().Manager();
  return manager && manager->ActiveSubagentCount() > 0;
}

base::Result<void> subagentRunner::Close() {
  if (auto manager = child_->Subagents().Manager()) manager->KillAllSubagents();
  std::function<void()> close;
  {
    std::lock_guard lock(persistMu_);
    close = std::exchange(persistClose_, nullptr);
  }
  if (close) close();
  return base::Ok();
}

void subagentRunner::QueueNudge(const std::string& message, const std::vector<std::string>& images) {
  child_->Nudges().QueueNudge(message, images);
}

void subagentRunner::SetPersistClose(std::function<void()> fn) {
  std::lock_guard lock(persistMu_);
  persistClose_ = std::move(fn);
}

}  // namespace vorlan::agent
