#include "observers/observers.h"

#include <thread>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/gostr.h"
#include "llog/llog.h"
#include "observers/watched_agent.h"

namespace vorlan::observers {

BackgroundWork::~BackgroundWork() = default;

void BackgroundWork::RunInBackground(std::function<void()> task) const { std::thread(std::move(task)).detach(); }

void runInBackground(const BackgroundWork* work, std::function<void()> task) {
  if (work) return work->RunInBackground(std::move(task));
  std::thread(std::move(task)).detach();
}

Observer::~Observer() = default;
WatchedAgent::~WatchedAgent() = default;
ToolResultIntervalProvider::~ToolResultIntervalProvider() = default;
InactivityThresholdProvider::~InactivityThresholdProvider() = default;
ResettableObserver::~ResettableObserver() = default;
PendingDrainer::~PendingDrainer() = default;

std::string_view TriggerName(Trigger trigger) {
  switch (trigger) {
    case Trigger::kTurnEnd:
      return "turn_end";
    case Trigger::kConversationEnd:
      return "conversation_end";
    case Trigger::kToolResult:
      return "tool_result";
    case Trigger::kInactivity:
      return "inactivity";
  }
  return "unknown";
}

Registry::Registry(std::shared_ptr<base::Clock> clock, base::Duration tickPeriod)
    : clock_(clock ? std::move(clock) : base::RealClock()), tickPeriod_(tickPeriod) {
  lastActivity_ = clock_->Now();
}

Registry::~Registry() { StopInactivityMonitor(); }

// ---- observers ----

bool Registry::guarded(const std::string& name, const std::function<void()>& fn) const {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logf(fmt::format("observer {} panicked: {}", base::GoQuote(name), what));
  return false;
}

void Registry::Register(std::shared_ptr<Observer> observer) {
  if (!observer) return;
  // The observer's own code runs before the lock is taken.
  std::string name;
  std::vector<Trigger> triggers;
  if (!guarded("(unnamed)", [&] {
        name = observer->Name();
        triggers = observer->Triggers();
      })) {
    return;
  }
  std::unique_lock lock(mu_);
  removeLocked(name);
  Entry entry{name, std::move(observer)};
  for (Trigger t : triggers) byTrigger_[t].push_back(entry);
  observers_.push_back(std::move(entry));
}

void Registry::Unregister(const std::string& name) {
  std::unique_lock lock(mu_);
  removeLocked(name);
}

void Registry::removeLocked(const std::string& name) {
  auto byName = [&](const Entry& e) { return e.name == name; };
  if (auto it = std::find_if(observers_.begin(), observers_.end(), byName); it != observers_.end()) {
    observers_.erase(it);
  }
  for (auto& [trigger, list] : byTrigger_) {
    if (auto it = std::find_if(list.begin(), list.end(), byName); it != list.end()) list.erase(it);
  }
  toolResultCounters_.erase(name);
}

std::size_t Registry::Count() const {
  std::shared_lock lock(mu_);
  return observers_.size();
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(observers_.size());
  for (const auto& e : observers_) out.push_back(e.name);
  return out;
}

std::shared_ptr<Observer> Registry::Find(const std::string& name) const {
  std::shared_lock lock(mu_);
  for (const auto& e : observers_) {
    if (e.name == name) return e.observer;
  }
  return nullptr;
}

void Registry::SetLogger(Logger logger) {
  std::unique_lock lock(mu_);
  logger_ = std::move(logger);
}

void Registry::logf(std::string line) const {
  Logger logger;
  {
    std::shared_lock lock(mu_);
    logger = logger_;
  }
  if (logger) {
    logger(line);
  } else {
    llog::Infof("{}", line);
  }
}

// ---- activity and counters ----

void Registry::ResetCounters() {
  std::vector<Entry> all;
  {
    std::unique_lock lock(mu_);
    all = observers_;
    toolResultCounters_.clear();
    lastActivity_ = clock_->Now();
  }
  for (const auto& e : all) {
    if (auto* resettable = dynamic_cast<ResettableObserver*>(e.observer.get())) {
      guarded(e.name, [&] { resettable->Reset(); });
    }
  }
}

base::TimePoint Registry::LastActivity() const {
  std::shared_lock lock(mu_);
  return lastActivity_;
}

void Registry::MarkActivity(Snapshot snapshot) {
  std::unique_lock lock(mu_);
  lastActivity_ = clock_->Now();
  inactivitySnap_ = std::move(snapshot);
}

bool Registry::Watches(Trigger trigger) const {
  std::shared_lock lock(mu_);
  auto it = byTrigger_.find(trigger);
  return it != byTrigger_.end() && !it->second.empty();
}

// ---- notifications ----

Action Registry::safeObserve(const base::Context& ctx, const Entry& entry, Trigger trigger,
                             const Snapshot& snapshot) {
  Action action;
  if (!guarded(entry.name, [&] { action = entry.observer->Observe(ctx, trigger, snapshot); })) return {};
  return action;
}

bool Registry::shouldFireToolResult(const Entry& entry) {
  int interval = 1;
  if (auto* provider = dynamic_cast<ToolResultIntervalProvider*>(entry.observer.get())) {
    guarded(entry.name, [&] { interval = provider->ToolResultInterval(); });
  }
  if (interval < 2) interval = 1;
  std::unique_lock lock(mu_);
  const int64_t count = ++toolResultCounters_[entry.name];
  return count % interval == 0;
}

Action Registry::Notify(const base::Context& ctx, Trigger trigger, const Snapshot& snapshot) {
  std::vector<Entry> asked;
  {
    std::shared_lock lock(mu_);
    if (auto it = byTrigger_.find(trigger); it != byTrigger_.end()) asked = it->second;
  }
  {
    std::unique_lock lock(mu_);
    lastActivity_ = clock_->Now();
    inactivitySnap_ = snapshot;
  }
  for (const auto& e : asked) {
    if (trigger == Trigger::kToolResult && !shouldFireToolResult(e)) continue;
    Action action = safeObserve(ctx, e, trigger, snapshot);
    if (action.SuppressFollowing || action.Acting()) return action;
  }
  return {};
}

std::optional<Action> Registry::DrainAllPending(base::Duration timeout) {
  std::vector<Entry> all;
  {
    std::shared_lock lock(mu_);
    all = observers_;
  }
  for (const auto& e : all) {
    auto* drainer = dynamic_cast<PendingDrainer*>(e.observer.get());
    if (drainer == nullptr) continue;
    std::optional<Action> action;
    guarded(e.name, [&] { action = drainer->AwaitInflight(timeout); });
    if (action && action->Acting()) return action;
  }
  return std::nullopt;
}

// ---- the inactivity monitor ----

void Registry::StartInactivityMonitor(const base::Context& ctx, std::shared_ptr<base::Channel<Action>> queue) {
  base::CancelFunc previousCancel;
  std::shared_ptr<base::Ticker> previous;
  {
    std::unique_lock lock(mu_);
    previousCancel = std::exchange(inactivityCancel_, nullptr);
    previous = std::exchange(inactivityTicker_, nullptr);
    auto [monitorCtx, cancel] = base::WithCancel(ctx);
    inactivityCancel_ = cancel;
    lastActivity_ = clock_->Now();
    // The ticker's timer only wakes its thread, so arming it here is safe;
    // the checks themselves take the lock on that thread.
    inactivityTicker_ = std::make_shared<base::Ticker>(
        clock_, tickPeriod_, [this, monitorCtx = monitorCtx, queue = std::move(queue)](base::TimePoint now) {
          if (monitorCtx.IsDone()) return false;
          checkInactivity(monitorCtx, queue, now);
          return !monitorCtx.IsDone();
        });
  }
  if (previousCancel) previousCancel();
  if (previous) previous->Stop();
}

void Registry::StopInactivityMonitor() {
  base::CancelFunc cancel;
  std::shared_ptr<base::Ticker> ticker;
  {
    std::unique_lock lock(mu_);
    cancel = std::exchange(inactivityCancel_, nullptr);
    ticker = std::exchange(inactivityTicker_, nullptr);
  }
  // Cancelled first, so an observer the check is waiting for gives up.
  if (cancel) cancel();
  if (ticker) ticker->Stop();
}

bool Registry::InactivityMonitorRunning() const {
  std::shared_lock lock(mu_);
  return inactivityTicker_ != nullptr;
}

void Registry::checkInactivity(const base::Context& ctx, const std::shared_ptr<base::Channel<Action>>& queue,
                               base::TimePoint now) {
  std::vector<Entry> watching;
  base::TimePoint last;
  Snapshot snapshot;
  {
    std::shared_lock lock(mu_);
    auto it = byTrigger_.find(Trigger::kInactivity);
    if (it == byTrigger_.end() || it->second.empty()) return;
    watching = it->second;
    last = lastActivity_;
    snapshot = inactivitySnap_;
  }
  const base::Duration idle = now - last;
  for (const auto& e : watching) {
    if (ctx.IsDone()) return;
    base::Duration threshold = kDefaultInactivityThreshold;
    if (auto* provider = dynamic_cast<InactivityThresholdProvider*>(e.observer.get())) {
      guarded(e.name, [&] { threshold = provider->InactivityThreshold(); });
    }
    if (idle < threshold) continue;
    Action action = safeObserve(ctx, e, Trigger::kInactivity, snapshot);
    if (!action.Acting()) continue;
    if (!queue) {
      logf(fmt::format("inactivity action from {}: kill={} reason={}", base::GoQuote(e.name), action.Kill,
                       base::GoQuote(action.KillReason)));
    } else if (!queue->TrySend(action)) {
      logf(fmt::format("inactivity action from {} dropped (channel full)", base::GoQuote(e.name)));
    }
    // The tick's time, not the clock's: a check may finish after the clock
    // has moved on, and the next quiet period counts from this tick.
    std::unique_lock lock(mu_);
    lastActivity_ = now;
    return;
  }
}

}  // namespace vorlan::observers
