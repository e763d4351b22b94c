#include "swarm/qa_service.h"

#include <fmt/format.h>

#include "agent/events/agent_policies.h"
#include "base/ticker.h"

namespace vorlan::swarm {

namespace sub = tools::subagent;

namespace {

bool isPendingItem(const QARegisterItem& item) {
  return item.Status == kItemQueued || item.Status == kItemInProgress;
}

bool isRemediableSeverity(std::string_view s) { return s == "critical" || s == "high" || s == "medium"; }

// The remediation manager's events as the agent's own bridge publishes them.
void forwardRemediationEvent(agent::EventBus& bus, const sub::SubagentEvent& ev) {
  const base::Context ctx = base::Context::Background();
  if (ev.Type == agent::kEventSubagentStarted) {
    bus.EmitSubagentStarted(ctx, ev.AgentID, ev.Task, ev.Status, ev.ParentToolCallID, ev.SubagentType, ev.ShortLabel);
  } else if (ev.Type == agent::kEventSubagentProgress) {
    bus.EmitSubagentProgress(ctx, ev.AgentID, ev.Task, ev.Status, ev.CurrentTool, ev.ParentToolCallID,
                             ev.SubagentType, ev.TokensUsed);
  } else if (ev.Type == agent::kEventSubagentCompleted && ev.Payload) {
    const sub::SubagentCompletionPayload& p = *ev.Payload;
    bus.EmitSubagentCompleted(ctx, agent::SubagentCompletedPayload{p.AgentID, ev.Task, p.Success, p.OutputText,
                                                                   p.FilesRead, p.FilesEdited, p.ToolCallsCount,
                                                                   p.TokensUsed, p.TimedOut, p.ErrorMessage,
                                                                   ev.ParentToolCallID, ev.SubagentType, ev.Status});
  }
}

}  // namespace

std::string RemediationTask(const QARegisterItem& item) {
  return fmt::format(
      "Fix a blocking QA finding.\n\nContext:\n{}\n\nIssue:\n[{}] {}\n{}\n\nImplement the fix in code and verify it "
      "with relevant tests.",
      item.SourceSummary, item.Severity, item.Title, item.Description);
}

QAService::QAService(std::shared_ptr<agent::EventBus> bus, std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::RealClock()), eventBus_(std::move(bus)) {}

QAService::~QAService() {
  base::CancelFunc stop;
  std::thread consumer;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    stop = stopConsumer_;
    consumer = std::move(consumer_);
  }
  if (stop) stop();
  if (consumer.joinable()) consumer.join();
  // The manager's destructor cancels and joins its runs; its event callback
  // reaches only the bus, never this service.
}

void QAService::SetStateChangeCallback(StateChangeFunc fn) {
  std::lock_guard lock(mu_);
  onStateChange_ = std::move(fn);
}

void QAService::ConfigureRemediation(const std::string& root, sub::AgentFactory factory) {
  if (!factory) return;
  auto manager = sub::SubagentManager::NewManager(root, std::move(factory));
  manager->SetWallClockTimeout(kRemediationWallClock);
  // The bus is held, not the service: the manager may outlive a call.
  std::shared_ptr<agent::EventBus> bus = eventBus_;
  manager->SetEventCallback([bus](const sub::SubagentEvent& ev) {
    if (bus) forwardRemediationEvent(*bus, ev);
  });
  std::shared_ptr<sub::SubagentManager> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(remediationManager_, std::move(manager));
  }
  // An earlier manager is released outside the lock: its destructor joins
  // its runs.
}

std::vector<QARegisterItem> QAService::EnqueueFindings(const std::string& sourceAgentID,
                                                       const std::string& sourceSummary,
                                                       const agent::QAResult& result) {
  if (!result.Findings || !result.Findings->Summary.HasBlocking) return {};
  std::vector<QARegisterItem> out;
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_->Now();
  for (const auto& f : result.Findings->Findings) {
    if (!isRemediableSeverity(f.Severity)) continue;
    if (!agent::shouldAutoRemediateFinding(sourceSummary, f.Title, f.Description)) continue;
    ++counter_;
    QARegisterItem item;
    item.ID = fmt::format("qa-item-{}", counter_);
    item.SourceAgentID = sourceAgentID;
    item.SourceSummary = sourceSummary;
    item.FindingID = f.ID;
    item.Severity = f.Severity;
    item.Title = f.Title;
    item.Description = f.Description;
    item.Status = std::string(kItemQueued);
    item.CreatedAt = now;
    item.UpdatedAt = now;
    items_[item.ID] = item;
    queue_.push_back(item.ID);
    out.push_back(std::move(item));
  }
  notifyStateChangeLocked();
  return out;
}

int64_t QAService::PendingCount() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [id, item] : items_) {
    if (isPendingItem(item)) ++n;
  }
  return n;
}

bool QAService::HasBlockingFindings() const { return PendingCount() > 0; }

std::vector<QARegisterItem> QAService::Items() const {
  std::lock_guard lock(mu_);
  std::vector<QARegisterItem> out;
  for (const auto& id : queue_) out.push_back(items_.at(id));
  return out;
}

std::shared_ptr<sub::SubagentManager> QAService::RemediationManager() const {
  std::lock_guard lock(mu_);
  return remediationManager_;
}

void QAService::StartConsumer(const base::Context& ctx) {
  std::thread old;
  {
    std::lock_guard lock(mu_);
    if (consumerRunning_ || closing_) return;
    consumerRunning_ = true;
    old = std::move(consumer_);
  }
  // A consumer that has ended has already cleared the flag; it is only
  // returning.
  if (old.joinable()) old.join();
  notifyStateChange();
  auto [cctx, cancel] = base::WithCancel(ctx);
  std::lock_guard lock(mu_);
  stopConsumer_ = cancel;
  if (closing_) {
    cancel();
  }
  consumer_ = std::thread([this, cctx = cctx] { consume(cctx); });
}

void QAService::consume(base::Context ctx) {
  {
    base::Ticker ticker(ctx.GetClock(), kConsumerTick, [this, &ctx](base::TimePoint) {
      if (ctx.IsDone()) return false;
      tick(ctx);
      return true;
    });
    ctx.Wait();
    ticker.Stop();
  }
  std::lock_guard lock(mu_);
  consumerRunning_ = false;
  notifyStateChangeLocked();
}

void QAService::tick(const base::Context& ctx) {
  std::shared_ptr<sub::SubagentManager> manager;
  std::string picked;
  {
    std::lock_guard lock(mu_);
    manager = remediationManager_;
    if (manager) {
      for (auto& [id, item] : items_) {
        if (item.Status != kItemInProgress || item.RemediationID.empty()) continue;
        auto inst = manager->GetSubagent(item.RemediationID);
        if (!inst || !inst->CompletionResult) continue;
        item.UpdatedAt = clock_->Now();
        item.Status = std::string(inst->CompletionResult->Success ? kItemResolved : kItemFailed);
      }
      for (const auto& id : queue_) {
        if (items_.at(id).Status == kItemQueued) {
          picked = id;
          break;
        }
      }
    }
  }
  notifyStateChange();
  if (!manager || picked.empty()) return;

  QARegisterItem item;
  {
    std::lock_guard lock(mu_);
    QARegisterItem& stored = items_.at(picked);
    if (stored.Status != kItemQueued) return;  // another tick got there first
    if (wavesBySource_[stored.SourceAgentID] >= kMaxWavesPerSource) {
      stored.Status = std::string(kItemFailed);
      stored.UpdatedAt = clock_->Now();
    } else {
      ++wavesBySource_[stored.SourceAgentID];
      item = stored;
    }
  }
  if (item.ID.empty()) {
    notifyStateChange();
    return;
  }
  // A start never fails as an error; a start that made no sub-agent has no id.
  const auto started = manager->StartSubagent(ctx, RemediationTask(item), std::string(sub::kTypeGeneral), true,
                                              false, {}, "", "QA Fix: " + item.SourceAgentID);
  std::lock_guard lock(mu_);
  QARegisterItem& stored = items_.at(item.ID);
  if (started.AgentID.empty()) {
    stored.Status = std::string(kItemFailed);
  } else {
    stored.Status = std::string(kItemInProgress);
    stored.RemediationID = started.AgentID;
  }
  stored.UpdatedAt = clock_->Now();
  notifyStateChangeLocked();
}

void QAService::notifyStateChange() {
  std::lock_guard lock(mu_);
  notifyStateChangeLocked();
}

void QAService::notifyStateChangeLocked() {
  if (!onStateChange_) return;
  int64_t pending = 0;
  bool inProgress = false;
  for (const auto& [id, item] : items_) {
    if (isPendingItem(item)) ++pending;
    if (item.Status == kItemInProgress) inProgress = true;
  }
  onStateChange_(pending, inProgress);
}

}  // namespace vorlan::swarm
