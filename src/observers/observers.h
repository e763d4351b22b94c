// The turn observers of an agent: watchdogs asked at turn end, conversation
// end, after tool results and on inactivity, that may stop the run, inject a
// hidden prompt or hand the work to QA.
//
// This build has the registry and the observer contract but no observer that
// acts: the stand-ins the agent registers (NamedObserver) answer no action.
// The registry asks the observers registered for a trigger, collects the
// work they still have pending, and runs the inactivity monitor, which asks
// the inactivity observers once the agent has been quiet for their
// threshold and leaves their action in the run's one-slot queue; the real
// observers plug in behind the same types.
//
// Threads: a Registry is shared by the agent's turn loop and the desktop;
// every member is safe from any thread (one mutex guards the tables). The
// inactivity monitor has a thread of its own, ticking on the registry's
// clock; observers are always asked outside the lock, so the monitor and the
// turn loop may ask one observer at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/ticker.h"

namespace vorlan::observers {

enum class Trigger : int {
  kTurnEnd = 0,
  kConversationEnd = 1,
  kToolResult = 2,
  kInactivity = 3,
};

// An observer's verdict.
struct Action {
  bool Kill = false;
  std::string KillReason;
  std::string InjectPrompt;
  bool ReadyForQA = false;
  std::string QASummary;

  bool Empty() const { return !Kill && InjectPrompt.empty() && !ReadyForQA; }
};

// What an observer is shown.
struct Snapshot {
  std::string ContextText;
  int64_t Turn = 0;
  int64_t ToolCallsSinceUser = 0;
  std::string LastToolName;
  std::string ModelOutput;
  bool HasSpawnedWorkers = false;
  std::string WorkerSummary;
};

class Observer {
 public:
  virtual ~Observer();
  virtual std::string Name() const = 0;
  virtual std::vector<Trigger> Triggers() const = 0;
  virtual std::optional<Action> Observe(const base::Context& ctx, Trigger trigger, const Snapshot& snapshot) = 0;
  // Waits up to limit for work the observer still runs in the background and
  // answers its action, if any. Observers that judge synchronously have none.
  virtual std::optional<Action> DrainPending(base::Duration limit) {
    (void)limit;
    return std::nullopt;
  }
  // How long the agent must be quiet before an inactivity observer is asked;
  // nullopt: kDefaultInactivityThreshold.
  virtual std::optional<base::Duration> InactivityThreshold() const { return std::nullopt; }
};

inline constexpr base::Duration kDefaultInactivityThreshold = std::chrono::seconds(240);
inline constexpr base::Duration kInactivityCheckPeriod = std::chrono::seconds(5);

// A stand-in that declares its name, triggers and firing limit and never acts.
class NamedObserver final : public Observer {
 public:
  NamedObserver(std::string name, std::vector<Trigger> triggers, int maxFirings = 0);
  std::string Name() const override { return name_; }
  std::vector<Trigger> Triggers() const override { return triggers_; }
  std::optional<Action> Observe(const base::Context&, Trigger, const Snapshot&) override { return std::nullopt; }
  // 0: unlimited.
  int MaxFirings() const { return maxFirings_; }

 private:
  const std::string name_;
  const std::vector<Trigger> triggers_;
  const int maxFirings_;
};

class Registry {
 public:
  // Last activity starts at now on clock (RealClock() when null).
  explicit Registry(std::shared_ptr<base::Clock> clock = nullptr);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds an observer, replacing one of the same name in its place.
  void Register(std::shared_ptr<Observer> observer);
  // Registered names in registration order.
  std::vector<std::string> Names() const;
  std::shared_ptr<Observer> Find(const std::string& name) const;

  // Clears the counters and restarts the activity clock.
  void ResetCounters();
  base::TimePoint LastActivity() const;
  // The agent was active: restarts the activity clock and, when given,
  // keeps the snapshot the inactivity observers are shown.
  void MarkActivity(std::optional<Snapshot> snapshot = std::nullopt);

  // Whether an observer is registered for trigger, so a caller can spare
  // building a snapshot nobody would read.
  bool Watches(Trigger trigger) const;
  // Asks the observers registered for trigger, in registration order, and
  // answers the first non-empty action (the rest are not asked). Marks
  // activity with the snapshot first, also when nobody watches trigger.
  std::optional<Action> Notify(const base::Context& ctx, Trigger trigger, const Snapshot& snapshot);
  // Waits, up to limit in all, for every observer's pending work and answers
  // the first non-empty action. Called without the registry's lock held
  // while observers wait.
  std::optional<Action> DrainAllPending(base::Duration limit);
  // Starts the inactivity monitor (stopping one still running): every
  // kInactivityCheckPeriod on the registry's clock it asks the inactivity
  // observers whose threshold the quiet time has reached, with ctx and the
  // last snapshot, and puts the first acting answer into queue without
  // waiting (dropped, with a log line, when the queue is full or absent);
  // an acting answer restarts the activity clock. It ends with ctx or
  // StopInactivityMonitor.
  void StartInactivityMonitor(const base::Context& ctx,
                              std::shared_ptr<base::Channel<Action>> queue = nullptr);
  // Stops the monitor and waits for a check in progress; never call it from
  // an observer.
  void StopInactivityMonitor();
  bool InactivityMonitorRunning() const;

 private:
  const std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::shared_ptr<Observer>> observers_;
  std::map<Trigger, std::vector<std::string>> byTrigger_;
  std::map<std::string, int> counters_;
  base::TimePoint lastActivity_;
  Snapshot inactivitySnap_;
  // The running monitor and the cancel of its context; the ticker is
  // stopped outside the lock, since a check takes the lock.
  std::shared_ptr<base::Ticker> monitor_;
  base::CancelFunc monitorCancel_;

  // One tick of the monitor: false once its context is done.
  bool checkInactivity(const base::Context& ctx, const std::shared_ptr<base::Channel<Action>>& queue,
                       base::TimePoint now);
};

}  // namespace vorlan::observers
