// Nudges and the nudge-interrupt broadcaster. Queue access is under nudgeMu,
// and so is the broadcaster's pending flag whenever the queue changes: a flush
// clearing it can then never be overtaken by the flag of an entry it already
// took. Signals (the notify channel, the waiters) go out after nudgeMu is
// released and never wait, so a slow or absent reader loses only duplicate
// wake-ups.
#include "agent/agent.h"
#include "base/gostr.h"
#include "agent/nudges.h"

namespace vorlan::agent {

namespace {

using WaiterList = std::vector<std::shared_ptr<base::Channel<std::monostate>>>;

// Sets the pending flag and answers the waiters to wake.
WaiterList markPending(nudgeInterruptBroadcaster* b) {
  // A null broadcaster gives an empty list, so callers pass nudgeInterrupt.get() unchecked and the
  // wake that follows has nothing to do.
  if (!b) return {};
  std::lock_guard lock(b->mu);
  b->pending = true;
  // A copy of the shared pointers, so wake can run with no lock held. A channel unsubscribed in
  // between stays alive until this list goes, and may still receive one last signal.
  return WaiterList(b->waiters.begin(), b->waiters.end());
}

void wake(const WaiterList& waiters) {
  for (const auto& ch : waiters) ch->TrySend(std::monostate{});
}

}  // namespace

void Notify(nudgeInterruptBroadcaster* b) { wake(markPending(b)); }

// Lowers only the flag. A signal already sitting in a waiter's channel stays there, so a woken
// reader may find HasPendingNudge false and must allow for that.
void ClearPending(nudgeInterruptBroadcaster* b) {
  if (!b) return;
  // The agent's methods come here holding nudgeMu, so the order is nudgeMu first, then b->mu. Code
  // holding b->mu must not take nudgeMu.
  std::lock_guard lock(b->mu);
  b->pending = false;
}

bool HasPendingNudge(nudgeInterruptBroadcaster* b) {
  if (!b) return false;
  std::lock_guard lock(b->mu);
  return b->pending;
}

// A new subscription gets no signal for a flag that is already up, so a subscriber has to ask
// HasPendingNudge once after subscribing.
tools::NudgeInterruptSubscription SubscribeNudgeInterrupt(const std::shared_ptr<nudgeInterruptBroadcaster>& b) {
  // The cancel function is still callable here, but the channel is null and must be checked.
  if (!b) return {nullptr, [] {}};
  auto ch = std::make_shared<base::Channel<std::monostate>>(1);
  {
    std::lock_guard lock(b->mu);
    b->waiters.insert(ch);
  }
  // std::function needs a copyable target and a once_flag cannot be copied, so it is shared: all
  // copies of the cancel function count as one.
  auto once = std::make_shared<std::once_flag>();
  // Weak, so a cancel function kept for long does not keep the broadcaster alive.
  std::weak_ptr<nudgeInterruptBroadcaster> weak = b;
  std::weak_ptr<base::Channel<std::monostate>> weakCh = ch;
  return {ch, [once, weak, weakCh] {
            std::call_once(*once, [&] {
              // Declared before the lock, so it is released after it: should this be the last
              // owner, the mutex is unlocked before it is destroyed.
              auto bb = weak.lock();
              if (!bb) return;
              std::lock_guard lock(bb->mu);
              // The set holds the channel, so it is alive while subscribed.
              if (auto c = weakCh.lock()) bb->waiters.erase(c);
            });
          }};
}

// The qualifier is needed, since the member's own name hides the free function.
bool BroadcasterNudgeProvider::HasPendingNudge() { return agent::HasPendingNudge(b_.get()); }

tools::NudgeInterruptSubscription BroadcasterNudgeProvider::SubscribeNudgeInterrupt() {
  return agent::SubscribeNudgeInterrupt(b_);
}

void Agent::QueueNudge(std::string message, std::vector<std::string> images) {
  std::string trimmed = base::TrimSpace(message);
  // Images alone are enough for a nudge; blank text alone is not.
  if (trimmed.empty() && images.empty()) return;
  WaiterList waiters;
  {
    std::lock_guard lock(nudgeMu);
    nudgeQueue.push_back(NudgeEntry{"", std::move(trimmed), std::move(images)});
    waiters = markPending(nudgeInterrupt.get());
  }
  if (nudgeNotifyCh) nudgeNotifyCh->TrySend(std::monostate{});
  wake(waiters);
}

// Replaces the whole user queue. An entry whose ID was already flushed is dropped, so a caller's
// stale list does not deliver it twice. With "c" delivered, the entries a "x", b "  " and c "y"
// leave only a.
void Agent::SetQueuedUserNudges(const std::vector<QueuedNudge>& list) {
  bool kept = false;
  WaiterList waiters;
  {
    std::lock_guard lock(nudgeMu);
    std::vector<NudgeEntry> next;
    for (const QueuedNudge& q : list) {
      std::string message = base::TrimSpace(q.Message);
      if (message.empty() && q.Images.empty()) continue;
      std::string id = base::TrimSpace(q.ID);
      if (!id.empty() && deliveredUserNudgeIDs.contains(id)) continue;
      next.push_back(NudgeEntry{std::move(id), std::move(message), q.Images});
    }
    kept = !next.empty();
    queuedUserNudges = std::move(next);
    if (kept) waiters = markPending(nudgeInterrupt.get());
  }
  if (!kept) return;
  if (nudgeNotifyCh) nudgeNotifyCh->TrySend(std::monostate{});
  wake(waiters);
}

// Answers the queue as it stands right after the addition, copied under the same lock. A blank
// nudge adds nothing and gets the current queue.
std::vector<QueuedNudge> Agent::QueueUserNudge(QueuedNudge nudge) {
  std::string message = base::TrimSpace(nudge.Message);
  // Decided before the message and the images are moved into the entry.
  const bool added = !message.empty() || !nudge.Images.empty();
  std::vector<QueuedNudge> queue;
  WaiterList waiters;
  {
    std::lock_guard lock(nudgeMu);
    if (added) {
      queuedUserNudges.push_back(NudgeEntry{base::TrimSpace(nudge.ID), std::move(message), std::move(nudge.Images)});
      waiters = markPending(nudgeInterrupt.get());
    }
    for (const NudgeEntry& e : queuedUserNudges) queue.push_back(QueuedNudge{e.ID, e.Message, e.Images});
  }
  if (!added) return queue;
  if (nudgeNotifyCh) nudgeNotifyCh->TrySend(std::monostate{});
  wake(waiters);
  return queue;
}

std::vector<QueuedNudge> Agent::QueuedUserNudges() const {
  std::lock_guard lock(nudgeMu);
  std::vector<QueuedNudge> out;
  for (const NudgeEntry& e : queuedUserNudges) out.push_back(QueuedNudge{e.ID, e.Message, e.Images});
  return out;
}

// Hands the user queue to the caller. The IDs are not recorded as delivered, so
// SetQueuedUserNudges accepts them again later.
std::vector<QueuedNudge> Agent::TakeQueuedUserNudges() {
  std::lock_guard lock(nudgeMu);
  std::vector<QueuedNudge> out;
  for (NudgeEntry& e : queuedUserNudges) {
    out.push_back(QueuedNudge{std::move(e.ID), std::move(e.Message), std::move(e.Images)});
  }
  queuedUserNudges.clear();
  if (nudgeQueue.empty()) ClearPending(nudgeInterrupt.get());
  return out;
}

// Entries go back to the front, ahead of what was queued since the flush. Internal nudges return
// as the one merged entry: "a" and "b" come back as "a\n\nb", and with a newer "c" the next flush
// gives "a\n\nb\n\nc".
void Agent::putBackNudges(const std::optional<FlushedUserNudge>& user,
                          const std::optional<FlushedInternalNudges>& internal) {
  if (!user && !internal) return;
  std::lock_guard lock(nudgeMu);
  if (user) queuedUserNudges.insert(queuedUserNudges.begin(), NudgeEntry{user->ID, user->Message, user->Images});
  if (internal) nudgeQueue.insert(nudgeQueue.begin(), NudgeEntry{"", internal->Text, internal->Images});
  // Pending again, without a new signal: the waiters heard of them once.
  (void)markPending(nudgeInterrupt.get());
}

std::optional<FlushedUserNudge> Agent::flushQueuedUserNudge() {
  std::lock_guard lock(nudgeMu);
  if (queuedUserNudges.empty()) return std::nullopt;
  NudgeEntry first = std::move(queuedUserNudges.front());
  queuedUserNudges.erase(queuedUserNudges.begin());
  // Copied into the set before the ID is moved into the result.
  if (!first.ID.empty()) deliveredUserNudgeIDs.insert(first.ID);
  // The flag covers both queues, so it falls only when the other one is empty too.
  if (queuedUserNudges.empty() && nudgeQueue.empty()) ClearPending(nudgeInterrupt.get());
  return FlushedUserNudge{std::move(first.ID), std::move(first.Message), std::move(first.Images)};
}

std::optional<FlushedInternalNudges> Agent::flushInternalNudges() {
  std::lock_guard lock(nudgeMu);
  // The drain runs under nudgeMu, so it must not wait for a thread that needs that lock.
  if (drainCompletedSubagentNudges) {
    // Notices are the sub-agent manager's own texts: queued as they come.
    for (std::string& notice : drainCompletedSubagentNudges()) {
      nudgeQueue.push_back(NudgeEntry{"", std::move(notice), {}});
    }
  }
  if (nudgeQueue.empty()) return std::nullopt;
  std::vector<NudgeEntry> taken = std::move(nudgeQueue);
  // A moved-from vector has no guaranteed content; clear makes it surely empty.
  nudgeQueue.clear();
  if (queuedUserNudges.empty()) ClearPending(nudgeInterrupt.get());
  FlushedInternalNudges out;
  for (NudgeEntry& e : taken) {
    // Blank texts are skipped, so no doubled separators arise: "done A", " ", "done B" gives "done
    // A\n\ndone B".
    std::string message = base::TrimSpace(e.Message);
    if (!message.empty()) {
      if (!out.Text.empty()) out.Text += "\n\n";
      out.Text += message;
    }
    for (std::string& img : e.Images) out.Images.push_back(std::move(img));
  }
  if (out.Text.empty() && out.Images.empty()) return std::nullopt;
  return out;
}

bool Agent::HasPendingNudge() const { return agent::HasPendingNudge(nudgeInterrupt.get()); }

tools::NudgeInterruptSubscription Agent::SubscribeNudgeInterrupt() const {
  return agent::SubscribeNudgeInterrupt(nudgeInterrupt);
}

std::shared_ptr<tools::NudgeInterruptProvider> Agent::nudgeInterruptProvider() const {
  if (!nudgeInterrupt) return nullptr;
  return std::make_shared<BroadcasterNudgeProvider>(nudgeInterrupt);
}

// An empty function switches the drain off, as the flush tests it before the call.
void Agent::SetSubagentNudgeDrain(std::function<std::vector<std::string>()> drain) {
  std::lock_guard lock(nudgeMu);
  drainCompletedSubagentNudges = std::move(drain);
}

}  // namespace vorlan::agent
