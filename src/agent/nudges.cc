// The nudge queues and the nudge-interrupt broadcaster (agent/nudges.h
// has the locking rules).
#include "agent/nudges.h"

#include "base/gostr.h"

namespace vorlan::agent {

namespace {

using WaiterList = std::vector<std::shared_ptr<base::Channel<std::monostate>>>;

// Sets the pending flag and answers the waiters to wake.
WaiterList markPending(nudgeInterruptBroadcaster* b) {
  // An absent broadcaster yields an empty list, so the queues still take entries and signal the
  // notify channel without one.
  if (!b) return {};
  std::lock_guard lock(b->mu);
  b->pending = true;
  // Copied as shared pointers, so the sends can follow once the lock is dropped: a waiter
  // cancelled in between leaves the set, but its channel lives until this list is gone.
  return WaiterList(b->waiters.begin(), b->waiters.end());
}

void wake(const WaiterList& waiters) {
  for (const auto& ch : waiters) ch->TrySend(std::monostate{});
}

}  // namespace

// The flag is raised before the signals go out, so a woken waiter that asks HasPendingNudge finds
// it set unless a flush got there first.
void Notify(nudgeInterruptBroadcaster* b) { wake(markPending(b)); }

void ClearPending(nudgeInterruptBroadcaster* b) {
  if (!b) return;
  std::lock_guard lock(b->mu);
  b->pending = false;
}

bool HasPendingNudge(nudgeInterruptBroadcaster* b) {
  if (!b) return false;
  std::lock_guard lock(b->mu);
  return b->pending;
}

tools::NudgeInterruptSubscription SubscribeNudgeInterrupt(const std::shared_ptr<nudgeInterruptBroadcaster>& b) {
  if (!b) return {nullptr, [] {}};
  auto ch = std::make_shared<base::Channel<std::monostate>>(1);
  {
    std::lock_guard lock(b->mu);
    // A nudge that is already pending puts nothing into the new channel; the subscriber learns of
    // it only by asking HasPendingNudge after subscribing.
    b->waiters.insert(ch);
  }
  // Shared because a once_flag can be neither copied nor moved: copies of the cancel function use
  // the same flag and act once between them.
  auto once = std::make_shared<std::once_flag>();
  // Weak, so that a cancel function kept by a tool does not keep the broadcaster alive.
  std::weak_ptr<nudgeInterruptBroadcaster> weak = b;
  std::weak_ptr<base::Channel<std::monostate>> weakCh = ch;
  return {ch, [once, weak, weakCh] {
            std::call_once(*once, [&] {
              auto bb = weak.lock();
              if (!bb) return;
              std::lock_guard lock(bb->mu);
              // The set holds the channel, so it is alive while subscribed.
              if (auto c = weakCh.lock()) bb->waiters.erase(c);
            });
          }};
}

// The qualifier is needed: the bare name would find this method, which takes no argument, and hide
// the free function.
bool BroadcasterNudgeProvider::HasPendingNudge() { return agent::HasPendingNudge(b_.get()); }

tools::NudgeInterruptSubscription BroadcasterNudgeProvider::SubscribeNudgeInterrupt() {
  return agent::SubscribeNudgeInterrupt(b_);
}

NudgeQueues::NudgeQueues()
    : notifyCh_(std::make_shared<base::Channel<std::monostate>>(1)),
      interrupt_(std::make_shared<nudgeInterruptBroadcaster>()) {}

void NudgeQueues::signal(const WaiterList& waiters) const {
  notifyCh_->TrySend(std::monostate{});
  wake(waiters);
}

void NudgeQueues::QueueNudge(std::string message, std::vector<std::string> images) {
  std::string trimmed = base::TrimSpace(message);
  if (trimmed.empty() && images.empty()) return;
  WaiterList waiters;
  {
    std::lock_guard lock(mu_);
    internal_.push_back(NudgeEntry{"", std::move(trimmed), std::move(images)});
    waiters = markPending(interrupt_.get());
  }
  // By now the entry is in the queue and mu_ is free, so a woken reader can flush it at once.
  signal(waiters);
}

void NudgeQueues::SetQueuedUserNudges(const std::vector<QueuedNudge>& list) {
  bool kept = false;
  WaiterList waiters;
  {
    std::lock_guard lock(mu_);
    // Built aside and then moved in whole: a queued entry that the new list does not name is
    // dropped.
    std::vector<NudgeEntry> next;
    for (const QueuedNudge& q : list) {
      std::string message = base::TrimSpace(q.Message);
      if (message.empty() && q.Images.empty()) continue;
      std::string id = base::TrimSpace(q.ID);
      // Entries without an id cannot be recognised as delivered, so they are kept each time a list
      // brings them.
      if (!id.empty() && deliveredUserIDs_.contains(id)) continue;
      next.push_back(NudgeEntry{std::move(id), std::move(message), q.Images});
    }
    kept = !next.empty();
    user_ = std::move(next);
    if (kept) waiters = markPending(interrupt_.get());
  }
  if (!kept) return;
  signal(waiters);
}

std::vector<QueuedNudge> NudgeQueues::QueueUserNudge(QueuedNudge nudge) {
  std::string message = base::TrimSpace(nudge.Message);
  // Decided before the message and images are moved into the queue, as their contents cannot be
  // relied on afterwards.
  const bool added = !message.empty() || !nudge.Images.empty();
  std::vector<QueuedNudge> queue;
  WaiterList waiters;
  {
    std::lock_guard lock(mu_);
    if (added) {
      user_.push_back(NudgeEntry{base::TrimSpace(nudge.ID), std::move(message), std::move(nudge.Images)});
      waiters = markPending(interrupt_.get());
    }
    // Copied under the lock that covered the insertion, so the answer includes the new nudge even
    // when a flush takes it right after.
    for (const NudgeEntry& e : user_) queue.push_back(QueuedNudge{e.ID, e.Message, e.Images});
  }
  if (!added) return queue;
  signal(waiters);
  return queue;
}

std::vector<QueuedNudge> NudgeQueues::QueuedUserNudges() const {
  std::lock_guard lock(mu_);
  std::vector<QueuedNudge> out;
  for (const NudgeEntry& e : user_) out.push_back(QueuedNudge{e.ID, e.Message, e.Images});
  return out;
}

std::vector<QueuedNudge> NudgeQueues::TakeQueuedUserNudges() {
  std::lock_guard lock(mu_);
  std::vector<QueuedNudge> out;
  for (NudgeEntry& e : user_) {
    out.push_back(QueuedNudge{std::move(e.ID), std::move(e.Message), std::move(e.Images)});
  }
  user_.clear();
  // One flag stands for both queues, so it may fall only when the internal queue is empty too. The
  // ids taken here are not remembered as delivered, and a later list may bring them again.
  if (internal_.empty()) ClearPending(interrupt_.get());
  return out;
}

void NudgeQueues::PutBack(const std::optional<FlushedUserNudge>& user,
                          const std::optional<FlushedInternalNudges>& internal) {
  // Without this return the flag would be raised with nothing put back.
  if (!user && !internal) return;
  std::lock_guard lock(mu_);
  if (user) user_.insert(user_.begin(), NudgeEntry{user->ID, user->Message, user->Images});
  // What was flushed returns as a single entry. With "a" and "b" flushed together and "c" queued
  // since, the queue holds "a\n\nb" and "c", and the next flush gives "a\n\nb\n\nc".
  if (internal) internal_.insert(internal_.begin(), NudgeEntry{"", internal->Text, internal->Images});
  // Pending again, without a new signal: the waiters heard of them once.
  (void)markPending(interrupt_.get());
}

std::optional<FlushedUserNudge> NudgeQueues::FlushQueuedUserNudge() {
  std::lock_guard lock(mu_);
  if (user_.empty()) return std::nullopt;
  NudgeEntry first = std::move(user_.front());
  user_.erase(user_.begin());
  // Copied into the set first, because the return statement moves the id out.
  if (!first.ID.empty()) deliveredUserIDs_.insert(first.ID);
  if (user_.empty() && internal_.empty()) ClearPending(interrupt_.get());
  return FlushedUserNudge{std::move(first.ID), std::move(first.Message), std::move(first.Images)};
}

std::optional<FlushedInternalNudges> NudgeQueues::FlushInternalNudges() {
  std::lock_guard lock(mu_);
  // The drain runs with mu_ held, and std::mutex is not recursive: a drain that called back into
  // these queues would deadlock.
  if (drainSubagentNotices_) {
    // Notices are the sub-agent manager's own texts: queued as they come.
    for (std::string& notice : drainSubagentNotices_()) {
      internal_.push_back(NudgeEntry{"", std::move(notice), {}});
    }
  }
  if (internal_.empty()) return std::nullopt;
  std::vector<NudgeEntry> taken = std::move(internal_);
  internal_.clear();
  // The notices added above raised no flag and sent no signal; they leave the queue within this
  // same call.
  if (user_.empty()) ClearPending(interrupt_.get());
  FlushedInternalNudges out;
  for (NudgeEntry& e : taken) {
    // QueueNudge has trimmed its messages already, but the notices come as they are and may be
    // blank or padded.
    std::string message = base::TrimSpace(e.Message);
    if (!message.empty()) {
      if (!out.Text.empty()) out.Text += "\n\n";
      out.Text += message;
    }
    for (std::string& img : e.Images) out.Images.push_back(std::move(img));
  }
  // Blank notices alone end here: they are used up, yet the caller is told there was nothing.
  if (out.Text.empty() && out.Images.empty()) return std::nullopt;
  return out;
}

bool NudgeQueues::HasPendingNudge() const { return agent::HasPendingNudge(interrupt_.get()); }

tools::NudgeInterruptSubscription NudgeQueues::SubscribeNudgeInterrupt() const {
  return agent::SubscribeNudgeInterrupt(interrupt_);
}

std::shared_ptr<tools::NudgeInterruptProvider> NudgeQueues::InterruptProvider() const {
  if (!interrupt_) return nullptr;
  return std::make_shared<BroadcasterNudgeProvider>(interrupt_);
}

void NudgeQueues::SetSubagentNudgeDrain(std::function<std::vector<std::string>()> drain) {
  // The lock keeps the drain from being replaced while FlushInternalNudges is running it.
  std::lock_guard lock(mu_);
  drainSubagentNotices_ = std::move(drain);
}

}  // namespace vorlan::agent
