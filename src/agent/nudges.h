// Nudges: messages that reach a running agent between turns.
//
// NudgeQueues owns the two queues (internal nudges, from tools, sub-agents
// and the orchestrator, and the front end's queued user nudges), the ids of
// user nudges already taken into the conversation, the notify channel the
// interim check-ins wait on and the broadcaster that wakes tools blocked in a
// long wait. The Agent holds one and hands it out (Agent::Nudges()); the
// turn loop flushes it between turns and puts back what a cut-off check-in
// took.
//
// Locks: mu_ guards the queues, the delivered ids and the sub-agent drain.
// The broadcaster's pending flag is set and cleared under mu_ whenever a
// queue changes, so a flush clearing it can never be overtaken by the flag
// of an entry it already took. The broadcaster's own lock may be taken while
// mu_ is held, never the reverse; the sub-agent drain is called under mu_
// (it takes only the sub-agent manager's lock).
//
// Threads: every operation is safe from any thread. Signals (the notify
// channel, the waiters) go out after mu_ is released and never wait
// (one-slot channels), so a slow or absent reader loses only duplicate
// wake-ups, and nothing here calls back into the agent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "tools/tool.h"

namespace vorlan::agent {

// One queued nudge; internal ones have no id.
struct NudgeEntry {
  std::string ID;
  std::string Message;
  std::vector<std::string> Images;
};

// Wakes tools that wait when a nudge arrives: a lock, the waiters' signal
// channels and whether a nudge is pending.
struct nudgeInterruptBroadcaster {
  std::mutex mu;
  std::set<std::shared_ptr<base::Channel<std::monostate>>> waiters;  // guarded by mu
  bool pending = false;                                              // guarded by mu
};

// One entry of the front end's queue, as the desktop hands it over.
struct QueuedNudge {
  std::string ID;
  std::string Message;
  std::vector<std::string> Images;
};

// The oldest queued user nudge, taken off the queue.
struct FlushedUserNudge {
  std::string ID;
  std::string Message;
  std::vector<std::string> Images;
};

// Every waiting internal nudge at once: the non-blank messages joined with a
// blank line, and the images of all entries in queue order.
struct FlushedInternalNudges {
  std::string Text;
  std::vector<std::string> Images;
};

// The broadcaster's operations. Each accepts an absent (null) broadcaster:
// Notify and ClearPending then do nothing, HasPendingNudge answers false and
// SubscribeNudgeInterrupt answers no channel and a cancel that does nothing.
void Notify(nudgeInterruptBroadcaster* b);
void ClearPending(nudgeInterruptBroadcaster* b);
bool HasPendingNudge(nudgeInterruptBroadcaster* b);
// The cancel function removes the channel once, however often it is called;
// the channel is never closed.
tools::NudgeInterruptSubscription SubscribeNudgeInterrupt(const std::shared_ptr<nudgeInterruptBroadcaster>& b);

// The broadcaster as the tools' provider; holds it, so a tool may keep the
// provider past the agent.
class BroadcasterNudgeProvider final : public tools::NudgeInterruptProvider {
 public:
  explicit BroadcasterNudgeProvider(std::shared_ptr<nudgeInterruptBroadcaster> b) : b_(std::move(b)) {}
  bool HasPendingNudge() override;
  tools::NudgeInterruptSubscription SubscribeNudgeInterrupt() override;

 private:
  const std::shared_ptr<nudgeInterruptBroadcaster> b_;
};

struct NudgeQueuesTestAccess;

// The agent's nudge queues (see the top of this file).
class NudgeQueues {
 public:
  NudgeQueues();
  NudgeQueues(const NudgeQueues&) = delete;
  NudgeQueues& operator=(const NudgeQueues&) = delete;

  // An internal nudge, trimmed; one with neither text nor images is ignored.
  void QueueNudge(std::string message, std::vector<std::string> images = {});
  // Replaces the queue of the user's messages; an entry whose id names a
  // message already taken into the conversation is left out, so an edit
  // that crosses its delivery never sends it twice.
  void SetQueuedUserNudges(const std::vector<QueuedNudge>& list);
  // Adds one message of the user at the end of that queue (trimmed; empty
  // ones are ignored) and answers the queue as it is then.
  std::vector<QueuedNudge> QueueUserNudge(QueuedNudge nudge);
  std::vector<QueuedNudge> QueuedUserNudges() const;
  // Empties the queue of the user's messages and answers what it held.
  std::vector<QueuedNudge> TakeQueuedUserNudges();
  // The oldest user nudge, its id remembered as delivered.
  std::optional<FlushedUserNudge> FlushQueuedUserNudge();
  // The sub-agents' completion notices first joined to the queue, then
  // every internal nudge at once; nullopt when nothing has text or images.
  std::optional<FlushedInternalNudges> FlushInternalNudges();
  // Puts taken nudges back at the front of their queues, pending again.
  void PutBack(const std::optional<FlushedUserNudge>& user, const std::optional<FlushedInternalNudges>& internal);

  bool HasPendingNudge() const;
  tools::NudgeInterruptSubscription SubscribeNudgeInterrupt() const;
  // What tool execution hands to every NudgeInterruptAwareTool; null
  // without a broadcaster.
  std::shared_ptr<tools::NudgeInterruptProvider> InterruptProvider() const;
  // Signalled (one slot) whenever a nudge is queued.
  const std::shared_ptr<base::Channel<std::monostate>>& NotifyChannel() const { return notifyCh_; }
  // The sub-agent manager's DrainCompletedNudges, set by whoever wires the
  // manager; called under mu_.
  void SetSubagentNudgeDrain(std::function<std::vector<std::string>()> drain);

 private:
  friend struct NudgeQueuesTestAccess;

  // The notify channel and the waiters told of a queue change.
  void signal(const std::vector<std::shared_ptr<base::Channel<std::monostate>>>& waiters) const;

  mutable std::mutex mu_;
  std::vector<NudgeEntry> internal_;        // guarded by mu_
  std::vector<NudgeEntry> user_;            // guarded by mu_
  std::set<std::string> deliveredUserIDs_;  // guarded by mu_
  std::function<std::vector<std::string>()> drainSubagentNotices_;  // guarded by mu_
  const std::shared_ptr<base::Channel<std::monostate>> notifyCh_;
  std::shared_ptr<nudgeInterruptBroadcaster> interrupt_;
};

}  // namespace vorlan::agent
