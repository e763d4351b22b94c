// The turn observers of an agent: watchdogs asked at turn end, conversation
// end, after tool results and on inactivity, that may stop the run, inject a
// hidden prompt or hand the work to QA.
//
// This build has the registry and the observer contract but no observer that
// acts: the stand-ins the agent registers (NamedObserver) answer no action.
// The registry asks the observers registered for a trigger and collects the
// work they still have pending; the real observers and the inactivity
// monitor plug in behind the same types.
//
// Threads: a Registry is shared by the agent's turn loop and the desktop;
// every member is safe from any thread (one mutex guards the tables).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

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
};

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

  // Adds an observer, replacing one of the same name in its place.
  void Register(std::shared_ptr<Observer> observer);
  // Registered names in registration order.
  std::vector<std::string> Names() const;
  std::shared_ptr<Observer> Find(const std::string& name) const;

  void ResetCounters();
  base::TimePoint LastActivity() const;

  // Whether an observer is registered for trigger, so a caller can spare
  // building a snapshot nobody would read.
  bool Watches(Trigger trigger) const;
  // Asks the observers registered for trigger, in registration order, and
  // answers the first non-empty action (the rest are not asked).
  std::optional<Action> Notify(const base::Context& ctx, Trigger trigger, const Snapshot& snapshot);
  // Waits, up to limit in all, for every observer's pending work and answers
  // the first non-empty action. Called without the registry's lock held
  // while observers wait.
  std::optional<Action> DrainAllPending(base::Duration limit);
  void StartInactivityMonitor(const base::Context& ctx);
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
  bool monitorRunning_ = false;
};

}  // namespace vorlan::observers
