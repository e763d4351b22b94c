// The completion guards: rule-based observers that keep an agent from
// finishing too early. Each nudges with a fixed hidden prompt a limited
// number of times per run (Reset, called at the start of every run, sets the
// count back to 0) and never kills:
//   TodoCompletionObserver     "todo-completion", conversation_end, 3 fires:
//                              unfinished todo items;
//   PlanContinuationObserver   "plan-continuation", conversation_end, 3: in
//                              plan mode without a plan;
//   PrematureStopObserver      "premature-stop", conversation_end, 3: a final
//                              output announcing more work;
//   SubplannerCompletionGuard  "subplanner-completion-guard", turn_end and
//                              conversation_end, 2: a task owner that has
//                              not delegated to "general" workers.
// They read the agent through WatchedAgent; missing pieces make them silent.
//
// Threads: Observe and Reset run on the turn-loop task; mu guards the fire
// count only, so its test and its increment are separate steps.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "observers/observers.h"
#include "observers/private_log.h"
#include "observers/watched_agent.h"

namespace vorlan::observers {

inline constexpr int kGuardMaxFires = 3;
inline constexpr int kSubplannerGuardMaxFires = 2;

extern const std::string_view kPlanContinuationNudge;
extern const std::string_view kPrematureStopNudge;
extern const std::string_view kSubplannerCompletionNudge;
// The 28 phrases of the premature-stop rule, in the order they are tested.
const std::vector<std::string_view>& PrematureStopPhrases();

class TodoCompletionObserver final : public Observer, public ResettableObserver {
 public:
  explicit TodoCompletionObserver(std::shared_ptr<const WatchedAgent> agent, int maxFires = kGuardMaxFires);
  std::string Name() const override { return "todo-completion"; }
  std::vector<Trigger> Triggers() const override { return {Trigger::kConversationEnd}; }
  Action Observe(const base::Context& ctx, Trigger trigger, const Snapshot& snapshot) override;
  void Reset() override;

 private:
  const std::shared_ptr<const WatchedAgent> agent_;
  const int maxFires_;
  std::mutex mu_;
  int fireCount_ = 0;  // guarded by mu_
};

// Where the plan observer's lines go: one write per line, "[HH:MM:SS.mmm]
// [plan-observer] <message>\n" in local time.
class PlanObserverLog {
 public:
  explicit PlanObserverLog(std::shared_ptr<const PrivateLog> file) : file_(std::move(file)) {}
  // The process's log, "vor2-multiplan-debug.log" in the private temporary
  // folder, opened on first use; one that cannot be opened writes nothing
  // for the rest of the process.
  static std::shared_ptr<PlanObserverLog> Process();
  void Line(std::string_view message) const;

 private:
  const std::shared_ptr<const PrivateLog> file_;  // null: nothing is written
};

class PlanContinuationObserver final : public Observer, public ResettableObserver {
 public:
  // A null log is the process's.
  explicit PlanContinuationObserver(std::shared_ptr<const WatchedAgent> agent, int maxFires = kGuardMaxFires,
                                    std::shared_ptr<PlanObserverLog> log = nullptr);
  std::string Name() const override { return "plan-continuation"; }
  std::vector<Trigger> Triggers() const override { return {Trigger::kConversationEnd}; }
  Action Observe(const base::Context& ctx, Trigger trigger, const Snapshot& snapshot) override;
  void Reset() override;

 private:
  const std::shared_ptr<const WatchedAgent> agent_;
  const int maxFires_;
  const std::shared_ptr<PlanObserverLog> log_;
  std::mutex mu_;
  int fireCount_ = 0;  // guarded by mu_
};

class PrematureStopObserver final : public Observer, public ResettableObserver {
 public:
  explicit PrematureStopObserver(std::shared_ptr<const WatchedAgent> agent, int maxFires = kGuardMaxFires);
  std::string Name() const override { return "premature-stop"; }
  std::vector<Trigger> Triggers() const override { return {Trigger::kConversationEnd}; }
  Action Observe(const base::Context& ctx, Trigger trigger, const Snapshot& snapshot) override;
  void Reset() override;

 private:
  const std::shared_ptr<const WatchedAgent> agent_;
  const int maxFires_;
  std::mutex mu_;
  int fireCount_ = 0;  // guarded by mu_
};

class SubplannerCompletionGuard final : public Observer, public ResettableObserver {
 public:
  explicit SubplannerCompletionGuard(std::shared_ptr<const WatchedAgent> agent);
  std::string Name() const override { return "subplanner-completion-guard"; }
  std::vector<Trigger> Triggers() const override { return {Trigger::kTurnEnd, Trigger::kConversationEnd}; }
  Action Observe(const base::Context& ctx, Trigger trigger, const Snapshot& snapshot) override;
  void Reset() override;

 private:
  const std::shared_ptr<const WatchedAgent> agent_;
  std::mutex mu_;
  int fireCount_ = 0;  // guarded by mu_
};

// The observers of a role: for "task_owner" the sub-planner completion
// guard; other roles add nothing here.
void RegisterRoleObservers(Registry& registry, std::string_view role, std::shared_ptr<const WatchedAgent> agent);

}  // namespace vorlan::observers
