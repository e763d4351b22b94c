// The event queue behind an agent's interim check-ins: while a batch of
// sub-agent starts runs, one waiter takes, in arrival order, the results of
// sub-agents that check-ins started, nudge signals, completion
// notifications, the end of its context, the batch's done signal and its
// own debounce timer. Every source feeds one queue under one mutex and
// condition variable; nothing polls. Sources are forwarded by tasks the
// Events value owns; its destructor stops and joins them, and a nudge
// signal a forwarder took but could not hand over goes back on its channel.
//
// Threads: PostResult and the signal methods may be called from any
// thread; Take and the timer methods belong to the one waiting task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "tools/subagent/records.h"

namespace vorlan::interimwait {

inline constexpr size_t kResultCapacity = 8;
inline constexpr base::Duration kDebounce = std::chrono::seconds(2);

enum class Kind { kResult, kNudge, kNotification, kContextDone, kDone, kTimer };

struct Event {
  Kind kind = Kind::kDone;
  // kResult.
  std::string callID;
  std::string output;
  // kNotification.
  tools::subagent::CompletionNotification notification;
  // kTimer: which arming fired.
  int64_t timer = 0;
};

class Events {
 public:
  // ctx bounds the wait; its end is an event. The sources may be null.
  Events(const base::Context& ctx, std::shared_ptr<base::Channel<std::monostate>> nudges,
         std::shared_ptr<base::Channel<tools::subagent::CompletionNotification>> notifications);
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Starts a task that calls wait (which returns when the batch is done) and
  // then posts kDone.
  void WatchDone(std::function<void()> wait);
  // Runs fn on a task the Events value owns (joined by its destructor).
  void Go(std::function<void()> fn);
  // Queues a result; blocks while kResultCapacity results wait to be taken
  // (or until the wait is over).
  void PostResult(std::string callID, std::string output);

  // The oldest queued event of one of these kinds; blocks until there is
  // one. kContextDone and kDone stay queued once seen, so they are seen
  // again.
  Event Take(const std::set<Kind>& kinds);
  // Without waiting.
  std::optional<Event> TryTake(const std::set<Kind>& kinds);
  // Whether the context has ended or the batch is done.
  bool Over();

  // Arms the debounce timer on the context's clock; its kTimer event
  // carries the returned number.
  int64_t ArmTimer(base::Duration d);
  void StopTimer();

 private:
  std::optional<Event> takeLocked(const std::set<Kind>& kinds);

  base::Context ctx_;
  base::Context forwardCtx_;
  base::CancelFunc stopForwarders_;
  std::shared_ptr<base::Channel<std::monostate>> nudges_;

  // Shared with the context and timer callbacks, which may outlive this.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Event> queue;  // guarded by mu
    size_t results = 0;       // results in queue; guarded by mu
    bool closed = false;      // guarded by mu
    int64_t timerSeq = 0;     // guarded by mu
    void post(Event ev);
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
  std::shared_ptr<base::TimerHandle> timer_;
  std::shared_ptr<base::TimerHandle> ctxWatch_;
  std::vector<std::thread> tasks_;
};

}  // namespace vorlan::interimwait
