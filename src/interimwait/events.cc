/*
 * Merges several event sources into one locked queue and lets a waiter pull events out by kind.
 * Forwarder threads, callbacks and result producers append at the back and wake everyone; a take
 * scans from the front, so order holds among the kinds asked for. Callbacks capture the shared
 * state, while the forwarders capture the object itself and so must be joined before it goes.
 */
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "interimwait/interimwait.h"

namespace vorlan::interimwait {

namespace sub = tools::subagent;

Events::Events(const base::Context& ctx, std::shared_ptr<base::Channel<std::monostate>> nudges,
               std::shared_ptr<base::Channel<sub::CompletionNotification>> notifications)
    : ctx_(ctx), nudges_(std::move(nudges)) {
  // Built on a fresh background context, not on ctx, so the forwarders keep running when ctx ends;
  // the destructor is what stops them.
  auto [fctx, stop] = base::WithCancel(base::Context::Background(ctx.GetClock()));
  forwardCtx_ = fctx;
  stopForwarders_ = stop;
  ctxWatch_ = ctx_.AfterDone([s = s_] {
    Event ev;
    ev.kind = Kind::kContextDone;
    s->post(std::move(ev));
  });
  if (nudges_) {
    tasks_.emplace_back([this] {
      while (true) {
        auto got = nudges_->Receive(forwardCtx_);
        if (!got) return;
        std::unique_lock lock(s_->mu);
        // Check and push share one lock hold, so the destructor cannot set closed in between: a
        // nudge is either queued before closing or sent back.
        if (s_->closed) {
          lock.unlock();
          // Not handed over: the signal stays for whoever looks next.
          nudges_->TrySend(std::monostate{});
          return;
        }
        Event ev;
        ev.kind = Kind::kNudge;
        s_->queue.push_back(std::move(ev));
        s_->cv.notify_all();
      }
    });
  }
  if (notifications) {
    tasks_.emplace_back([this, notifications] {
      while (true) {
        auto got = notifications->Receive(forwardCtx_);
        if (!got) return;
        Event ev;
        ev.kind = Kind::kNotification;
        ev.notification = std::move(*got);
        s_->post(std::move(ev));
      }
    });
  }
}

Events::~Events() {
  {
    std::lock_guard lock(s_->mu);
    // Set before the joins: a task blocked in PostResult on a full queue wakes, queues its result
    // and returns, where otherwise its join would hang.
    s_->closed = true;
    s_->cv.notify_all();
  }
  if (ctxWatch_) ctxWatch_->Stop();
  StopTimer();
  stopForwarders_();
  for (auto& t : tasks_) t.join();
}

void Events::WatchDone(std::function<void()> wait) {
  tasks_.emplace_back([this, wait = std::move(wait)] {
    wait();
    Event ev;
    ev.kind = Kind::kDone;
    s_->post(std::move(ev));
  });
}

void Events::Go(std::function<void()> fn) { tasks_.emplace_back(std::move(fn)); }

void Events::State::post(Event ev) {
  std::lock_guard lock(mu);
  queue.push_back(std::move(ev));
  cv.notify_all();
}

void Events::PostResult(std::string callID, std::string output) {
  std::unique_lock lock(s_->mu);
  // With eight results queued, a ninth waits until a take lowers the count to seven. After closing
  // it is queued regardless of the count.
  s_->cv.wait(lock, [&] { return s_->results < kResultCapacity || s_->closed; });
  Event ev;
  ev.kind = Kind::kResult;
  ev.callID = std::move(callID);
  ev.output = std::move(output);
  s_->queue.push_back(std::move(ev));
  ++s_->results;
  s_->cv.notify_all();
}

std::optional<Event> Events::takeLocked(const std::set<Kind>& kinds) {
  for (auto it = s_->queue.begin(); it != s_->queue.end(); ++it) {
    if (!kinds.contains(it->kind)) continue;
    // Copied because the two terminal kinds remain queued for later takes.
    Event ev = *it;
    // The end of the wait stays visible.
    if (ev.kind != Kind::kContextDone && ev.kind != Kind::kDone) {
      if (ev.kind == Kind::kResult) --s_->results;
      s_->queue.erase(it);
      s_->cv.notify_all();
    }
    return ev;
  }
  return std::nullopt;
}

Event Events::Take(const std::set<Kind>& kinds) {
  std::unique_lock lock(s_->mu);
  std::optional<Event> ev;
  // The predicate itself removes the event, so finding and taking happen under one lock hold.
  s_->cv.wait(lock, [&] { return (ev = takeLocked(kinds)).has_value(); });
  return *ev;
}

std::optional<Event> Events::TryTake(const std::set<Kind>& kinds) {
  std::lock_guard lock(s_->mu);
  return takeLocked(kinds);
}

bool Events::Over() {
  std::lock_guard lock(s_->mu);
  return std::any_of(s_->queue.begin(), s_->queue.end(),
                     [](const Event& e) { return e.kind == Kind::kContextDone || e.kind == Kind::kDone; });
}

int64_t Events::ArmTimer(base::Duration d) {
  int64_t seq;
  {
    std::lock_guard lock(s_->mu);
    // An earlier timer may already have queued its event, which stopping it does not remove; the
    // lower number marks that event as stale.
    seq = ++s_->timerSeq;
  }
  StopTimer();
  timer_ = ctx_.GetClock()->AfterFunc(d, [s = s_, seq] {
    Event ev;
    ev.kind = Kind::kTimer;
    ev.timer = seq;
    s->post(std::move(ev));
  });
  return seq;
}

void Events::StopTimer() {
  if (timer_) timer_->Stop();
  timer_.reset();
}

}  // namespace vorlan::interimwait
