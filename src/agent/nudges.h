// Nudges: messages that reach a running agent between turns. The Agent keeps
// two queues under nudgeMu (internal nudges and the front end's queued user
// nudges) and a broadcaster that wakes tools blocked in a long wait.
//
// This header holds the records the nudge operations take and answer, and
// the adapter through which tools see the agent's broadcaster as their
// tools::NudgeInterruptProvider.
//
// Threads: the broadcaster's operations are safe from any thread; they take
// only the broadcaster's own lock and send every signal after releasing it,
// without waiting (one-slot channels), so they never block and never call
// back into the agent. Lock order: the agent's nudgeMu may be held while the
// broadcaster's lock is taken, never the reverse.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/tool.h"

namespace vorlan::agent {

struct nudgeInterruptBroadcaster;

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

}  // namespace vorlan::agent
