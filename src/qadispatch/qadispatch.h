// QA checks run as "qa" sub-agents of a sub-agent manager: the task text of
// a tier, a foreground check bounded by the tier's time limit, and a
// background check whose waiting task polls the manager every 500 ms. The
// agent adapts Dispatcher to its own QA seam; nothing here knows the agent.
//
// Threads: Dispatch runs on the caller's task. Each background check adds
// one waiting task, owned by the Dispatcher: destroying the Dispatcher ends
// the waits (their handlers see the cancellation) and joins the tasks. The
// completion handler runs on the waiting task, at most once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "tools/subagent/manager.h"
#include "tools/subagent/records.h"

namespace vorlan::qadispatch {

inline constexpr base::Duration kTier1Limit = std::chrono::minutes(6);
inline constexpr base::Duration kDefaultTierLimit = std::chrono::minutes(20);
inline constexpr base::Duration kBackgroundPoll = std::chrono::milliseconds(500);

// The outcome of one check.
struct Result {
  std::string AgentID;
  std::string Output;
  bool Success = false;
  bool TimedOut = false;
  std::string Error;
  std::optional<tools::subagent::QAFindingsPayload> Findings;
  bool HasBlockingFindings = false;
};

// Where "qa_started" and "qa_completed" go.
class Events {
 public:
  virtual ~Events() = default;
  virtual void QAStarted(const base::Context& ctx, const std::string& agentID, const std::string& sourceAgentID,
                         const std::string& summary) = 0;
  virtual void QACompleted(const base::Context& ctx, const std::string& agentID, bool success,
                           const std::string& output, const std::string& error) = 0;
};

// The sub-agent's prompt for a tier; the background text is the shorter one.
std::string TaskText(const std::string& agentName, const std::string& summary, int64_t tier, bool background);

// The result a finished sub-agent's payload gives.
Result ResultFromPayload(const std::string& id, const tools::subagent::SubagentCompletionPayload& payload);

class Dispatcher {
 public:
  using CompletionFunc = std::function<void(const base::Result<Result>&)>;

  // manager may be null (every check then fails); events may be null (no
  // events are published).
  Dispatcher(std::shared_ptr<tools::subagent::SubagentManager> manager, std::shared_ptr<Events> events);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void SetEvents(std::shared_ptr<Events> events);

  base::Result<Result> Dispatch(const base::Context& ctx, const std::string& summary, const std::string& agentName,
                                int64_t tier);
  // Answers the QA sub-agent's id at once; onComplete is called later, once.
  base::Result<std::string> DispatchBackground(const base::Context& ctx, const std::string& summary,
                                               const std::string& agentName, int64_t tier, CompletionFunc onComplete);

 private:
  std::shared_ptr<Events> events() const;
  void waitInBackground(const base::Context& ctx, const std::string& id, CompletionFunc onComplete);

  std::shared_ptr<tools::subagent::SubagentManager> manager_;
  mutable std::mutex mu_;
  std::shared_ptr<Events> events_;  // guarded by mu_
  bool closing_ = false;            // guarded by mu_
  struct waiter {
    std::thread thread;
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<waiter> waiters_;  // guarded by mu_
};

}  // namespace vorlan::qadispatch
