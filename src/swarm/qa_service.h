// The QA remediation service a swarm engine can hold: a register of the
// blocking findings background QA checks reported, one "general" background
// sub-agent per finding started through a sub-agent manager of its own (at
// most one every 500 ms, at most two per source agent), and the count of
// work still pending, so the orchestrator does not finish while fixes run.
//
// Threads: every member may be called from any thread; one mutex guards the
// whole service. StartConsumer starts one consumer thread, owned by the
// service, that ticks every 500 ms on its context's clock until that context
// ends (or the service is destroyed); it never holds the lock while it
// starts a sub-agent. The state-change callback is called with the lock
// held, so it must not call back into the service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/events/event_bus.h"
#include "agent/subagent_seam.h"
#include "base/clock.h"
#include "base/context.h"
#include "tools/subagent/manager.h"

namespace vorlan::swarm {

using QARegisterStatus = std::string;
inline constexpr std::string_view kItemQueued = "queued";
inline constexpr std::string_view kItemInProgress = "in_progress";
inline constexpr std::string_view kItemResolved = "resolved";
inline constexpr std::string_view kItemFailed = "failed";

struct QARegisterItem {
  std::string ID;
  std::string SourceAgentID;
  std::string SourceSummary;
  std::string FindingID;
  std::string Severity;
  std::string Title;
  std::string Description;
  QARegisterStatus Status;
  std::string RemediationID;
  base::TimePoint CreatedAt{};
  base::TimePoint UpdatedAt{};
};

class QAService {
 public:
  using StateChangeFunc = std::function<void(int64_t pending, bool inProgress)>;

  static constexpr base::Duration kConsumerTick = std::chrono::milliseconds(500);
  static constexpr int64_t kMaxWavesPerSource = 2;
  static constexpr base::Duration kRemediationWallClock = std::chrono::minutes(30);

  // bus must not be null: remediation events are published on it.
  explicit QAService(std::shared_ptr<agent::EventBus> bus, std::shared_ptr<base::Clock> clock = base::RealClock());
  // Ends the consumer and waits for it.
  ~QAService();
  QAService(const QAService&) = delete;
  QAService& operator=(const QAService&) = delete;

  std::shared_ptr<agent::EventBus> EventBus() const { return eventBus_; }
  void SetStateChangeCallback(StateChangeFunc fn);
  // A manager of the service's own (30 min per sub-agent, a queue of 16)
  // whose started, progress and completed events go to the service's bus;
  // replaces any earlier one. Nothing without a factory.
  void ConfigureRemediation(const std::string& root, tools::subagent::AgentFactory factory);

  // Queues the result's remediable "critical", "high" and "medium" findings
  // when its digest has a blocking one; copies of the new items, in order.
  std::vector<QARegisterItem> EnqueueFindings(const std::string& sourceAgentID, const std::string& sourceSummary,
                                              const agent::QAResult& result);
  int64_t PendingCount() const;
  bool HasBlockingFindings() const;
  // Starts the consumer unless it runs.
  void StartConsumer(const base::Context& ctx);

  // Copies, for display and tests.
  std::vector<QARegisterItem> Items() const;
  std::shared_ptr<tools::subagent::SubagentManager> RemediationManager() const;

 private:
  void consume(base::Context ctx);
  void tick(const base::Context& ctx);
  void notifyStateChange();
  void notifyStateChangeLocked();

  const std::shared_ptr<base::Clock> clock_;
  const std::shared_ptr<agent::EventBus> eventBus_;

  mutable std::mutex mu_;  // guards every field below
  std::map<std::string, QARegisterItem> items_;
  std::vector<std::string> queue_;
  int64_t counter_ = 0;
  std::map<std::string, int64_t> wavesBySource_;
  std::shared_ptr<tools::subagent::SubagentManager> remediationManager_;
  bool consumerRunning_ = false;
  StateChangeFunc onStateChange_;
  std::thread consumer_;
  base::CancelFunc stopConsumer_;
  bool closing_ = false;
};

// The remediation sub-agent's task for one item.
std::string RemediationTask(const QARegisterItem& item);

}  // namespace vorlan::swarm
