#include "observers/observers.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::observers {

Observer::~Observer() = default;

NamedObserver::NamedObserver(std::string name, std::vector<Trigger> triggers, int maxFirings)
    : name_(std::move(name)), triggers_(std::move(triggers)), maxFirings_(maxFirings) {}

Registry::Registry(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::RealClock()) {
  lastActivity_ = clock_->Now();
}

Registry::~Registry() { StopInactivityMonitor(); }

void Registry::Register(std::shared_ptr<Observer> observer) {
  if (!observer) return;
  const std::string name = observer->Name();
  const auto triggers = observer->Triggers();
  std::lock_guard lock(mu_);
  auto same = std::find_if(observers_.begin(), observers_.end(),
                           [&](const auto& o) { return o->Name() == name; });
  if (same != observers_.end()) {
    *same = std::move(observer);
  } else {
    observers_.push_back(std::move(observer));
  }
  for (auto& [trigger, names] : byTrigger_) std::erase(names, name);
  for (Trigger t : triggers) byTrigger_[t].push_back(name);
}

std::vector<std::string> Registry::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(observers_.size());
  for (const auto& o : observers_) out.push_back(o->Name());
  return out;
}

std::shared_ptr<Observer> Registry::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& o : observers_) {
    if (o->Name() == name) return o;
  }
  return nullptr;
}

void Registry::ResetCounters() {
  std::lock_guard lock(mu_);
  counters_.clear();
  lastActivity_ = clock_->Now();
}

void Registry::MarkActivity(std::optional<Snapshot> snapshot) {
  std::lock_guard lock(mu_);
  lastActivity_ = clock_->Now();
  if (snapshot) inactivitySnap_ = std::move(*snapshot);
}

base::TimePoint Registry::LastActivity() const {
  std::lock_guard lock(mu_);
  return lastActivity_;
}

bool Registry::Watches(Trigger trigger) const {
  std::lock_guard lock(mu_);
  auto it = byTrigger_.find(trigger);
  return it != byTrigger_.end() && !it->second.empty();
}

std::optional<Action> Registry::Notify(const base::Context& ctx, Trigger trigger, const Snapshot& snapshot) {
  // Observers are asked without the lock: they may take long, and may call
  // back into the registry.
  std::vector<std::shared_ptr<Observer>> asked;
  {
    std::lock_guard lock(mu_);
    lastActivity_ = clock_->Now();
    inactivitySnap_ = snapshot;
    auto it = byTrigger_.find(trigger);
    if (it == byTrigger_.end()) return std::nullopt;
    for (const auto& name : it->second) {
      for (const auto& o : observers_) {
        if (o->Name() == name) asked.push_back(o);
      }
    }
  }
  for (const auto& o : asked) {
    if (auto action = o->Observe(ctx, trigger, snapshot); action && !action->Empty()) return action;
  }
  return std::nullopt;
}

std::optional<Action> Registry::DrainAllPending(base::Duration limit) {
  std::vector<std::shared_ptr<Observer>> all;
  {
    std::lock_guard lock(mu_);
    all = observers_;
  }
  const base::TimePoint deadline = clock_->Now() + limit;
  for (const auto& o : all) {
    const base::Duration left = std::max(base::Duration::zero(), deadline - clock_->Now());
    if (auto action = o->DrainPending(left); action && !action->Empty()) return action;
  }
  return std::nullopt;
}

void Registry::StartInactivityMonitor(const base::Context& ctx, std::shared_ptr<base::Channel<Action>> queue) {
  StopInactivityMonitor();
  auto [monitorCtx, cancel] = base::WithCancel(ctx);
  std::lock_guard lock(mu_);
  lastActivity_ = clock_->Now();
  monitorCancel_ = cancel;
  monitor_ = std::make_shared<base::Ticker>(
      clock_, kInactivityCheckPeriod,
      [this, monitorCtx = monitorCtx, queue = std::move(queue)](base::TimePoint now) {
        return checkInactivity(monitorCtx, queue, now);
      });
}

void Registry::StopInactivityMonitor() {
  std::shared_ptr<base::Ticker> monitor;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    monitor = std::move(monitor_);
    cancel = std::move(monitorCancel_);
    monitor_.reset();
    monitorCancel_ = nullptr;
  }
  // Cancelled first, so an observer the check is waiting for gives up.
  if (cancel) cancel();
  if (monitor) monitor->Stop();
}

bool Registry::checkInactivity(const base::Context& ctx, const std::shared_ptr<base::Channel<Action>>& queue,
                               base::TimePoint now) {
  if (ctx.IsDone()) return false;
  std::vector<std::shared_ptr<Observer>> watching;
  base::TimePoint last;
  Snapshot snapshot;
  {
    std::lock_guard lock(mu_);
    auto it = byTrigger_.find(Trigger::kInactivity);
    if (it == byTrigger_.end() || it->second.empty()) return true;
    for (const auto& name : it->second) {
      for (const auto& o : observers_) {
        if (o->Name() == name) watching.push_back(o);
      }
    }
    last = lastActivity_;
    snapshot = inactivitySnap_;
  }
  const base::Duration idle = now - last;
  for (const auto& o : watching) {
    if (idle < o->InactivityThreshold().value_or(kDefaultInactivityThreshold)) continue;
    auto action = o->Observe(ctx, Trigger::kInactivity, snapshot);
    if (!action || action->Empty()) continue;
    const std::string name = o->Name();
    if (!queue) {
      llog::Print(fmt::format("inactivity action from {}: kill={} reason={}", base::GoQuote(name), action->Kill,
                              base::GoQuote(action->KillReason)));
    } else if (!queue->TrySend(*action)) {
      llog::Print(fmt::format("inactivity action from {} dropped (channel full)", base::GoQuote(name)));
    }
    std::lock_guard lock(mu_);
    lastActivity_ = clock_->Now();
    break;
  }
  return !ctx.IsDone();
}

bool Registry::InactivityMonitorRunning() const {
  std::lock_guard lock(mu_);
  return monitor_ != nullptr;
}

}  // namespace vorlan::observers
