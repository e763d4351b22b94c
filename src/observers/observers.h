// The turn observers of an agent: watchdogs asked at turn end, conversation
// end, after tool results and on inactivity, that may stop the run, inject a
// hidden prompt or hand the work to QA.
//
// The contract is Observer (name, verdict, triggers) plus optional
// capabilities an observer may also implement; the registry finds them with
// dynamic_cast when it needs them: ToolResultIntervalProvider (ask only every
// n-th tool_result), InactivityThresholdProvider (quiet time before an
// inactivity call, default 240 s), ResettableObserver (reset at the start of
// every run) and PendingDrainer (verdicts worked out in the background).
// Observers see the agent they watch through WatchedAgent
// (observers/watched_agent.h), which the agent package implements; this
// package never depends on the agent.
//
// The observers themselves live beside this contract: the memory and
// memory-recall observers (memory_observers.h), the tip observer
// (tip_observer.h), the rule-based completion guards (guards.h) and the
// model-driven observers of the swarm roles (llm_observer.h). The agent's
// default seams build them.
//
// Threads: a Registry is shared by the agent's turn loop, its inactivity
// monitor and the desktop; every member is safe from any thread. One
// reader-writer lock guards all its fields. Observers are always called
// outside that lock on a copy of the list, so an observer may take long and
// may call back into the registry, and the monitor and the turn loop may ask
// one observer at the same time: each observer guards its own state. An
// exception escaping an observer stops at the registry: it is logged
// ("observer %q panicked: %v") and read as the zero action.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/ticker.h"

namespace vorlan::observers {

// Where an observer's work that outlives its notification runs. The watched
// agent's side counts each such task, so that the agent's owner can wait for
// them before letting the agent (or the process) go; the default runs the
// task on a detached thread.
class BackgroundWork {
 public:
  virtual ~BackgroundWork();
  // Runs task on a thread of its own and returns at once.
  virtual void RunInBackground(std::function<void()> task) const;
};

// Runs task through work, or on a detached thread without one.
void runInBackground(const BackgroundWork* work, std::function<void()> task);

class WatchedAgent;

enum class Trigger : int {
  kTurnEnd = 0,
  kConversationEnd = 1,
  kToolResult = 2,
  kInactivity = 3,
};

// "turn_end", "conversation_end", "tool_result", "inactivity"; "unknown"
// for any other value.
std::string_view TriggerName(Trigger trigger);

// An observer's verdict; the zero action means nothing to do.
struct Action {
  bool Kill = false;
  std::string KillReason;
  std::string InjectPrompt;
  bool ReadyForQA = false;
  std::string QASummary;
  // No later observer of the same notification is asked.
  bool SuppressFollowing = false;

  // Kill, a non-empty InjectPrompt or ReadyForQA (SuppressFollowing alone
  // is not acting).
  bool Acting() const { return Kill || !InjectPrompt.empty() || ReadyForQA; }
};

// What an observer is shown.
struct Snapshot {
  std::string ContextText;
  int64_t Turn = 0;
  int64_t ToolCallsSinceUser = 0;
  std::string LastToolName;
  std::string LastToolResult;
  int64_t ConsecutiveErrors = 0;
  std::string ModelOutputText;
  bool HasSpawnedWorkers = false;
  std::string WorkerSummary;
};

class Observer {
 public:
  virtual ~Observer();
  // Unique: registering another observer of the same name replaces this one.
  virtual std::string Name() const = 0;
  virtual Action Observe(const base::Context& ctx, Trigger trigger, const Snapshot& snapshot) = 0;
  virtual std::vector<Trigger> Triggers() const = 0;
};

// ---- optional capabilities ----

class ToolResultIntervalProvider {
 public:
  virtual ~ToolResultIntervalProvider();
  // Asked at every n-th tool_result notification; below 2 counts as 1.
  virtual int ToolResultInterval() const = 0;
};

class InactivityThresholdProvider {
 public:
  virtual ~InactivityThresholdProvider();
  virtual base::Duration InactivityThreshold() const = 0;
};

class ResettableObserver {
 public:
  virtual ~ResettableObserver();
  // At the start of every run.
  virtual void Reset() = 0;
};

class PendingDrainer {
 public:
  virtual ~PendingDrainer();
  // Waits up to timeout for the evaluation in flight and answers its verdict.
  virtual std::optional<Action> AwaitInflight(base::Duration timeout) = 0;
  // The verdict already worked out, without waiting.
  virtual std::optional<Action> DrainPending() = 0;
};

inline constexpr base::Duration kDefaultInactivityThreshold = std::chrono::seconds(240);
inline constexpr base::Duration kInactivityCheckPeriod = std::chrono::seconds(5);

class Registry {
 public:
  // Where the registry's lines go; without one they go to the info log.
  using Logger = std::function<void(std::string_view line)>;

  // Time comes from clock (RealClock() when null); the inactivity monitor
  // ticks every tickPeriod on it. Last activity starts at now.
  explicit Registry(std::shared_ptr<base::Clock> clock = nullptr, base::Duration tickPeriod = kInactivityCheckPeriod);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends the observer (to each of its triggers' lists in the order
  // Triggers gives them), first removing one of the same name together with
  // its tool-result counter.
  void Register(std::shared_ptr<Observer> observer);
  void Unregister(const std::string& name);
  std::size_t Count() const;
  // Names in registration order.
  std::vector<std::string> Names() const;
  // The observer registered under name; null when none is.
  std::shared_ptr<Observer> Find(const std::string& name) const;

  void SetLogger(Logger logger);

  // Clears the tool-result counters and restarts the activity clock, then
  // resets every ResettableObserver in registration order.
  void ResetCounters();
  base::TimePoint LastActivity() const;
  // The agent was active: restarts the activity clock and keeps the
  // snapshot the inactivity observers are shown.
  void MarkActivity(Snapshot snapshot);

  // Whether an observer is registered for trigger, so a caller can spare
  // building a snapshot nobody would read.
  bool Watches(Trigger trigger) const;
  // Records the activity and the snapshot (also when nobody watches
  // trigger), then asks the trigger's observers in registration order: for
  // tool_result only those due by their interval. Answers the first action
  // that is acting or has SuppressFollowing (the rest are not asked and
  // their counters stay), else the zero action.
  Action Notify(const base::Context& ctx, Trigger trigger, const Snapshot& snapshot);
  // Asks each PendingDrainer in registration order to await its evaluation
  // for up to timeout (each in turn) and answers the first acting verdict;
  // the drainers after it keep theirs for a later call.
  std::optional<Action> DrainAllPending(base::Duration timeout);

  // Starts the inactivity monitor under a context derived from ctx,
  // stopping one still running: every tick it asks the inactivity
  // observers whose threshold the quiet time has reached, with the last
  // snapshot, and puts the first acting verdict into queue without waiting
  // (a full queue drops it with a log line; without a queue it is only
  // logged); such a verdict restarts the activity clock.
  void StartInactivityMonitor(const base::Context& ctx, std::shared_ptr<base::Channel<Action>> queue);
  // Stops the monitor and waits for a check in progress; never call it from
  // an observer on the monitor's thread.
  void StopInactivityMonitor();
  bool InactivityMonitorRunning() const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<Observer> observer;
  };

  const std::shared_ptr<base::Clock> clock_;
  const base::Duration tickPeriod_;

  // Guards every field below.
  mutable std::shared_mutex mu_;
  std::vector<Entry> observers_;
  std::map<Trigger, std::vector<Entry>> byTrigger_;
  Logger logger_;
  std::map<std::string, int64_t> toolResultCounters_;
  base::TimePoint lastActivity_;
  // The running monitor: the cancel of its context and its ticker, whose
  // Stop (a join) runs outside the lock, since a check takes the lock.
  base::CancelFunc inactivityCancel_;
  std::shared_ptr<base::Ticker> inactivityTicker_;
  Snapshot inactivitySnap_;

  void removeLocked(const std::string& name);
  bool shouldFireToolResult(const Entry& entry);
  Action safeObserve(const base::Context& ctx, const Entry& entry, Trigger trigger, const Snapshot& snapshot);
  void checkInactivity(const base::Context& ctx, const std::shared_ptr<base::Channel<Action>>& queue,
                       base::TimePoint now);
  void logf(std::string line) const;
  // Runs fn; an escaping exception is logged as the observer's panic and
  // gives false.
  bool guarded(const std::string& name, const std::function<void()>& fn) const;
};

}  // namespace vorlan::observers
