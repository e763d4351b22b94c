// The manager's private state: a run's done signal, the record behind each
// sub-agent and one run of it. Shared by the files of the manager; nothing
// outside the package includes it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "tools/subagent/manager.h"

namespace vorlan::tools::subagent {

// The raised-once signal of one run; any number of waiters.
struct SubagentManager::DoneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;

  void Raise() {
    {
      std::lock_guard lock(mu);
      raised = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return raised; });
  }
};

struct SubagentManager::Record {
  SubagentInstance pub;
  bool inactivityKilled = false;
  base::CancelFunc cancel;
  RunnerPtr runner;
  std::optional<QAFindingsPayload> qaFindings;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  uint64_t generation = 0;  // bumped by every run; a late return of an older run changes nothing
  std::shared_ptr<base::Clock> clock;  // the latest run's
};

struct SubagentManager::Run {
  std::shared_ptr<Record> rec;
  std::string id;
  uint64_t generation = 0;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<DoneSignal> done;
  std::shared_ptr<base::Clock> clock;
  base::Duration inactivityLimit{};

  std::mutex timerMu;
  std::shared_ptr<base::TimerHandle> tick;      // guarded by timerMu
  std::shared_ptr<base::TimerHandle> deadline;  // guarded by timerMu
  bool ended = false;                           // guarded by timerMu

  void StopTimers() {
    std::lock_guard lock(timerMu);
    ended = true;
    if (tick) tick->Stop();
    if (deadline) deadline->Stop();
    tick.reset();
    deadline.reset();
  }
};

}  // namespace vorlan::tools::subagent
