// Waiting: the foreground wait of "shell", the "wait" tool and the nudge
// subscription that cuts both short.
#include <poll.h>

#include <cerrno>
#include <chrono>

#include "base/gostr.h"
#include "tools/args.h"
#include "tools/terminal/results.h"
#include "tools/terminal/terminal.h"

namespace vorlan::tools::terminal {
namespace {

using base::Fail;
using base::Result;
using Steady = std::chrono::steady_clock;

// ms is required and session_id may be left out or null. execWait then treats a missing id and a
// blank one alike.
struct waitArgs {
  int64_t Ms = 0;
  std::optional<std::string> SessionID;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("ms", &waitArgs::Ms), Arg("session_id,optional", &waitArgs::SessionID));
};

// poll skips negative descriptors, so -1 keeps the slot in the caller's array while a subscription
// without signals wakes nothing.
int SignalFd(const NudgeInterruptSubscription& sub) {
  return sub.signals ? sub.signals->ReadyFd() : -1;
}

bool TakeSignal(const NudgeInterruptSubscription& sub) {
  return sub.signals && sub.signals->TryReceive().has_value();
}

void EndSubscription(const NudgeInterruptSubscription& sub) {
  if (sub.cancel) sub.cancel();
}

}  // namespace

NudgeInterruptSubscription Tool::subscribeNudgeInterrupt() const {
  std::shared_ptr<NudgeInterruptProvider> provider;
  {
    // The lock covers just the pointer copy. The provider is called after it is released, and the
    // local copy keeps the provider alive if the member is replaced meanwhile.
    std::shared_lock lock(mu_);
    provider = nudgeInterrupt_;
  }
  if (!provider) return {};  // never fires
  // A nudge that is already pending becomes a one-slot channel filled in advance, so the caller's
  // first TakeSignal succeeds and no special case is needed. Its cancel stays unset, which
  // EndSubscription accepts.
  if (provider->HasPendingNudge()) {
    NudgeInterruptSubscription fired;
    fired.signals = std::make_shared<base::Channel<std::monostate>>(1);
    fired.signals->TrySend(std::monostate{});
    return fired;
  }
  return provider->SubscribeNudgeInterrupt();
}

// Each pass copies the session's state under its lock, then tests for completion, a terminal
// prompt and the yield time, in that order, and then sleeps in poll.
foregroundWaitResult Tool::waitForegroundSession(const std::shared_ptr<Session>& s) {
  base::TimePoint start = now();
  NudgeInterruptSubscription sub = subscribeNudgeInterrupt();
  int nudgeFd = SignalFd(sub);
  foregroundWaitResult r;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      r.output = s->output;
      r.exitCode = s->exitCode;
      r.termSignal = s->termSignal;
      r.completed = s->completed;
    }
    // Tested before the yield time, so a command that has finished reports its exit even when the
    // yield time has passed as well.
    if (r.completed) break;
    terminalWaitStatus status = terminalWaitStatusAfterIdle(*s, options_.probeQuiet);
    if (status.Active()) {
      r.requiresTTYInput = true;
      r.waitStatus = std::move(status);
      break;
    }
    // The poll below is not shortened to the time left, so the yield can come up to a tick late:
    // with a yield of 1000 ms and ticks of 300 ms, the passes near 900 and 1200 ms make it yield
    // at about 1200.
    if (now() - start >= options_.foregroundYield) {
      r.yielded = true;
      break;
    }
    // Completion also wakes the wait, so a short command does not sit out
    // the rest of a tick.
    pollfd fds[2] = {{nudgeFd, POLLIN, 0}, {s->completedCh.Fd(), POLLIN, 0}};
    ::poll(fds, 2, PollTimeoutMs(options_.foregroundPoll));
    if (TakeSignal(sub)) {
      // The output as the wait ends, not as this pass began: what came
      // during the poll belongs in the result, too.
      std::lock_guard lock(s->mu);
      r.output = s->output;
      r.yielded = true;
      r.interruptReason = "nudge";
      break;
    }
  }
  // All exits from the loop are breaks, so the subscription ends here whatever the outcome.
  EndSubscription(sub);
  return r;
}

Result<Json> Tool::execWait(const Json& args, const base::Context& ctx) {
  waitArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
  if (a.Ms < 0) return Fail("ms must be non-negative");

  base::TimePoint start = now();
  // About 290 years of nanoseconds fit a steady time point; nobody waits longer.
  constexpr int64_t kMaxWaitMs = int64_t{100} * 365 * 24 * 3600 * 1000;
  // The cap is about 3.15e12 ms, or 3.15e18 ns, which leaves room below the 9.22e18 limit of a
  // signed 64-bit count. It shapes the deadline alone; results still report a.Ms as given.
  Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(std::min(a.Ms, kMaxWaitMs));
  NudgeInterruptSubscription sub = subscribeNudgeInterrupt();

  std::string id = base::TrimSpace(a.SessionID.value_or(""));
  std::shared_ptr<Session> s;
  if (!id.empty()) {
    s = lookupSession(id);
    if (!s) {
      // The subscription is already open here, so this early return has to end it itself.
      EndSubscription(sub);
      return Fail("session not found: {}", id);
    }
  }
  auto interrupted = [&](const char* reason) {
    Json result = Json::object();
    result["requested_ms"] = a.Ms;
    result["waited_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
    result["interrupted"] = true;
    result["interrupt_reason"] = reason;
    if (!id.empty()) result["session_id"] = id;
    if (s) {
      appendTerminalSessionStatus(result, *s, {});
      bool completed;
      int exitCode;
      int signal;
      {
        // Copies the three values together so they agree with each other, and builds the JSON
        // after the lock is released.
        std::lock_guard lock(s->mu);
        completed = s->completed;
        exitCode = s->exitCode;
        signal = s->termSignal;
      }
      result["is_completed"] = completed;
      if (completed) appendExitStatus(result, exitCode, signal);
    }
    return result;
  };

  Result<Json> out;
  for (;;) {
    // The order of the checks picks the outcome when several hold at once: completion, nudge,
    // cancellation, deadline. With ms 0 and a completed session the answer is
    // "terminal_completed", not an expired timer.
    if (s && s->completedCh.Fired()) {
      out = interrupted("terminal_completed");
      break;
    }
    if (TakeSignal(sub)) {
      out = interrupted("nudge");
      break;
    }
    if (auto err = ctx.Err()) {
      out = Fail(*err);
      break;
    }
    Steady::time_point t = Steady::now();
    if (t >= deadline) {
      Json result = Json::object();
      result["requested_ms"] = a.Ms;
      // A full wait reports the requested time, not the measured one, so 500 gives exactly 500
      // despite a late wake-up.
      result["waited_ms"] = a.Ms;
      result["interrupted"] = false;
      out = std::move(result);
      break;
    }
    // The timeout is worked out again from the fixed deadline on each pass, so an early wake-up
    // does not lengthen the wait. With 700 of 1000 ms gone, 300 remain.
    pollfd fds[3] = {{s ? s->completedCh.Fd() : -1, POLLIN, 0},
                     {SignalFd(sub), POLLIN, 0},
                     {ctx.DoneFd(), POLLIN, 0}};
    ::poll(fds, 3, PollTimeoutMs(deadline - t));
  }
  EndSubscription(sub);
  return out;
}

}  // namespace vorlan::tools::terminal
