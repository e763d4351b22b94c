/*
 * Tests cancellation, deadlines, values and SleepFor. Contexts are derived into small trees, ended
 * by a cancel function or a deadline, and then checked through Err, DoneFd, waits or callbacks.
 * Cancel reaches children and runs callbacks on the calling thread, so results can be checked
 * straight after cancel() or FakeClock::Advance returns. Where a second thread sleeps on a
 * FakeClock, the test first waits until the sleep's timer is armed, since moving time earlier
 * would shift its due time. A cancel function holds its context's state as well, so a context is
 * forgotten only when both are gone.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlan::base {
namespace {

using namespace std::chrono_literals;

// Polls with a zero timeout, so it reports the present state without blocking. It does not read
// the eventfd, which would reset the counter and make a done context look unfinished to the next
// caller.
bool ContextReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The error is the sentinel object itself, not merely the same text.
::testing::AssertionResult EndedWith(const Context& ctx, const Error& want) {
  // Err returns a copy, so SameAs has to recognise the sentinel through copies; comparing messages
  // would also accept an unrelated error with equal text.
  auto err = ctx.Err();
  if (!err) return ::testing::AssertionFailure() << "context still running";
  if (!err->SameAs(want)) return ::testing::AssertionFailure() << "ended with " << err->Message();
  return ::testing::AssertionSuccess();
}

TEST(ContextTest, BackgroundIsNeverDone) {
  for (const Context& ctx :
       {Context(), Context::Background(), Context::Background(std::make_shared<FakeClock>())}) {
    EXPECT_FALSE(ctx.IsDone());
    EXPECT_EQ(ctx.Err(), std::nullopt);
    EXPECT_FALSE(ctx.WaitFor(1ms));
    EXPECT_EQ(ctx.Deadline(), std::nullopt);
    // DoneFd creates a real eventfd even for a background; nothing ever signals it.
    EXPECT_FALSE(ContextReadable(ctx.DoneFd()));
    bool ran = false;
    // A background keeps no callback list: Register drops the function and returns a handle that
    // merely remembers whether Stop was called.
    auto handle = ctx.AfterDone([&] { ran = true; });
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(Context().GetClock(), RealClock());
}

TEST(ContextTest, CancellingAParentEndsItsWholeSubtreeButNeverTheReverse) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  // The value context in between has no done state of its own; it shares child's, so grandchild
  // registers directly with child. The temporary stays reachable through grandchild's parent link.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, nullptr, 1));
  auto [other_grandchild, cancel_other] = WithCancel(sibling);

  cancel_child();
  EXPECT_TRUE(EndedWith(child, kCanceled));
  EXPECT_TRUE(EndedWith(grandchild, kCanceled));
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());
  EXPECT_FALSE(other_grandchild.IsDone());

  // Reaches other_grandchild in two steps, through sibling's own Cancel, all before this call
  // returns. child left the parent's callback list when it was cancelled.
  cancel_parent();
  EXPECT_TRUE(EndedWith(parent, kCanceled));
  EXPECT_TRUE(EndedWith(sibling, kCanceled));
  EXPECT_TRUE(EndedWith(other_grandchild, kCanceled));
  EXPECT_TRUE(Is(*other_grandchild.Err(), kCanceled));
  EXPECT_EQ(parent.Err()->Message(), "context canceled");

  // Cancel functions stay harmless after the fact.
  cancel_parent();
  cancel_child();
  cancel_other();
  EXPECT_TRUE(EndedWith(parent, kCanceled));
}

TEST(ContextTest, ChildOfAnEndedParentIsDoneAtOnceWithTheParentsError) {
  auto clock = std::make_shared<FakeClock>();
  auto [timed, cancel_timed] = WithTimeout(Context::Background(clock), 1s);
  clock->Advance(1s);
  ASSERT_TRUE(EndedWith(timed, kDeadlineExceeded));

  // Register finds the parent already ended and runs the propagation callback at once, so child is
  // done before WithCancel returns.
  auto [child, cancel_child] = WithCancel(timed);
  EXPECT_TRUE(EndedWith(child, kDeadlineExceeded));
  // The parent's deadline of 1s is earlier than the 1h asked for, so no timer is armed and the
  // error comes from the parent.
  auto [later, cancel_later] = WithTimeout(timed, 1h);
  EXPECT_TRUE(EndedWith(later, kDeadlineExceeded));
  // The predicate is checked before any waiting, so a zero timeout still reports a context that is
  // done.
  EXPECT_TRUE(child.WaitFor(0ms));
}

TEST(ContextTest, DeadlinePassesOnlyWhenTheClockReachesIt) {
  auto clock = std::make_shared<FakeClock>(TimePoint{} + 1000s);
  auto bg = Context::Background(clock);
  auto [ctx, cancel] = WithTimeout(bg, 5s);
  // child gets no timer of its own: it inherits the 1005s deadline for reporting and ends through
  // its registration in ctx.
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(ctx.Deadline(), TimePoint{} + 1005s);
  EXPECT_EQ(child.Deadline(), TimePoint{} + 1005s);
  EXPECT_EQ(child.GetClock(), clock);

  // Stops at 1004.999s; the next millisecond lands on the deadline exactly, which already counts
  // as passed.
  clock->Advance(4999ms);
  EXPECT_FALSE(ctx.IsDone());
  clock->Advance(1ms);
  EXPECT_TRUE(EndedWith(ctx, kDeadlineExceeded));
  EXPECT_TRUE(EndedWith(child, kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");

  // Sticky: a later cancel does not change the error.
  cancel();
  EXPECT_TRUE(EndedWith(ctx, kDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineNeverExceedsTheParents) {
  auto clock = std::make_shared<FakeClock>();
  auto bg = Context::Background(clock);
  auto [parent, cancel_parent] = WithDeadline(bg, TimePoint{} + 10s);

  struct Case {
    const char* name;
    TimePoint asked;
    TimePoint want;
  };
  // A deadline equal to the parent's is treated like a later one: the child arms no timer and
  // relies on the parent. Only the 3s case has a timer, stopped when the child goes out of scope
  // at the end of its turn.
  for (const Case& c : {Case{"earlier", TimePoint{} + 3s, TimePoint{} + 3s},
                        Case{"same", TimePoint{} + 10s, TimePoint{} + 10s},
                        Case{"later", TimePoint{} + 60s, TimePoint{} + 10s}}) {
    auto [child, cancel_child] = WithDeadline(parent, c.asked);
    EXPECT_EQ(child.Deadline(), c.want) << c.name;
  }

  // A later deadline is the parent's: the child ends when the parent does,
  // with the parent's error.
  auto [later, cancel_later] = WithDeadline(parent, TimePoint{} + 60s);
  auto [earlier, cancel_earlier] = WithDeadline(parent, TimePoint{} + 3s);
  clock->Advance(3s);
  EXPECT_TRUE(EndedWith(earlier, kDeadlineExceeded));
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(later.IsDone());
  // 3s + 7s reaches the parent's 10s; later ends here, not at the 60s it asked for.
  clock->Advance(7s);
  EXPECT_TRUE(EndedWith(later, kDeadlineExceeded));
}

TEST(ContextTest, DeadlineAlreadyPastEndsTheContextAtOnce) {
  auto clock = std::make_shared<FakeClock>(TimePoint{} + 50s);
  auto bg = Context::Background(clock);
  auto [past, c1] = WithDeadline(bg, TimePoint{} + 49s);
  auto [now, c2] = WithDeadline(bg, TimePoint{} + 50s);
  // Zero and negative timeouts skip the saturating branch and become plain deadlines, here 50s and
  // 49s.
  auto [zero, c3] = WithTimeout(bg, 0s);
  auto [negative, c4] = WithTimeout(bg, -1s);
  for (const Context* ctx : {&past, &now, &zero, &negative}) {
    EXPECT_TRUE(EndedWith(*ctx, kDeadlineExceeded));
  }
  // With no time left, Derive cancels the new state directly instead of arming a timer, so nothing
  // waits for the next Advance.
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(ContextTest, HugeTimeoutMeansPracticallyNever) {
  auto clock = std::make_shared<FakeClock>(TimePoint{} + 1000h);
  // The clock is already at 1000h, so adding Duration::max() would overflow; WithTimeout sees that
  // the remaining range is no larger than the timeout and uses TimePoint::max() instead.
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), Duration::max());
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_EQ(ctx.Deadline(), TimePoint::max());
  clock->Advance(100000h);
  EXPECT_FALSE(ctx.IsDone());

  auto [real, cancel_real] = WithTimeout(Context(), Duration::max());
  EXPECT_FALSE(real.WaitFor(10ms));

  // Waiting "forever" really waits.
  std::thread canceller([&, cancel_real = cancel_real] {
    std::this_thread::sleep_for(20ms);
    cancel_real();
  });
  // WaitFor caps its timeout at 100 years of hours before handing it to the standard library.
  // Without the cap, now plus the maximum could wrap into the past and the wait would return false
  // at once.
  EXPECT_TRUE(real.WaitFor(Duration::max()));
  canceller.join();
}

TEST(ContextTest, CancelStopsTheDeadlineTimer) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 1h);
  EXPECT_EQ(clock->PendingTimers(), 1u);
  // Cancel moves the timer out of the state under the lock and stops it after releasing the lock,
  // so the hour-long timer leaves the queue right away.
  cancel();
  EXPECT_EQ(clock->PendingTimers(), 0u);
  EXPECT_TRUE(EndedWith(ctx, kCanceled));
}

TEST(ContextTest, ForgottenTimedContextStopsItsTimer) {
  auto clock = std::make_shared<FakeClock>();
  {
    // The background holds no reference to the child and the timer function holds only a weak one.
    // When ctx and cancel both go, the state's destructor stops the timer.
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), 1h);
    EXPECT_EQ(clock->PendingTimers(), 1u);
  }
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(ContextTest, ParentDoesNotKeepForgottenChildrenAlive) {
  // The child's own callbacks die with the child's state; a parent that held
  // its children (or their registrations) strongly would keep them.
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto tracker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = tracker;
  std::shared_ptr<TimerHandle> handle;
  {
    auto [child, cancel_child] = WithCancel(parent);
    auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
    // tracker is moved into the callback, so the callback list of grandchild's state owns the last
    // strong reference and watch shows when that state is destroyed.
    handle = grandchild.AfterDone([tracker = std::move(tracker)] {});
  }
  EXPECT_TRUE(watch.expired());
  // The handle has outlived the state; its weak reference no longer locks, so Stop has nothing to
  // remove and returns false.
  EXPECT_FALSE(handle->Stop());
  cancel_parent();
}

TEST(ContextTest, DeadlineOnTheRealClock) {
  auto start = std::chrono::steady_clock::now();
  // Derive reads the clock again after WithTimeout has, so the timer is armed for slightly under
  // 30ms. The lower bound still fits because start was taken before both readings.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.WaitFor(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_TRUE(EndedWith(ctx, kDeadlineExceeded));
}

TEST(ContextTest, ValueLookupFindsTheNearestAndShadows) {
  // Keys are compared by address, not by content, so three ints holding the same 0 are three
  // different keys.
  static const int kUser = 0;
  static const int kTrace = 0;
  static const int kMissing = 0;
  auto outer = WithValue(Context::Background(), &kUser, std::string("alice"));
  auto traced = WithValue(outer, &kTrace, 42);
  auto [cancelable, cancel] = WithCancel(traced);
  auto inner = WithValue(cancelable, &kUser, std::string("bob"));

  ASSERT_NE(inner.ValueAs<std::string>(&kUser), nullptr);
  EXPECT_EQ(*inner.ValueAs<std::string>(&kUser), "bob");
  EXPECT_EQ(*cancelable.ValueAs<std::string>(&kUser), "alice");
  EXPECT_EQ(*outer.ValueAs<std::string>(&kUser), "alice");
  // The walk passes inner, whose key differs, and cancelable, which has no value, and stops at
  // traced.
  EXPECT_EQ(*inner.ValueAs<int>(&kTrace), 42);
  EXPECT_EQ(outer.Value(&kTrace), nullptr);  // never seen from above
  EXPECT_EQ(inner.Value(&kMissing), nullptr);
  // The nearest entry for the key decides: it holds a string, so the cast gives null and the
  // search does not go on.
  EXPECT_EQ(inner.ValueAs<int>(&kUser), nullptr);  // wrong type
  EXPECT_EQ(Context().Value(&kUser), nullptr);
}

TEST(ContextTest, ValueContextSharesItsParentsDoneState) {
  static const int kKey = 0;
  auto clock = std::make_shared<FakeClock>();
  auto [parent, cancel] = WithTimeout(Context::Background(clock), 5s);
  auto valued = WithValue(parent, &kKey, 1);
  EXPECT_EQ(valued.Deadline(), parent.Deadline());
  EXPECT_EQ(valued.GetClock(), clock);
  // Equal descriptors show that both contexts use one CancelState, which makes its eventfd once
  // and returns it from then on.
  EXPECT_EQ(valued.DoneFd(), parent.DoneFd());
  cancel();
  EXPECT_TRUE(EndedWith(valued, kCanceled));
}

TEST(ContextTest, DoneFdBecomesReadableWhenDone) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  int fd = child.DoneFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(child.DoneFd(), fd);
  EXPECT_FALSE(ContextReadable(fd));

  // The delay makes it likely that the main thread is already blocked in poll when the parent
  // ends, so the wake-up itself is tested.
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel_parent();
  });
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  canceller.join();
  EXPECT_TRUE(ContextReadable(fd));
  EXPECT_TRUE(ContextReadable(fd));  // stays readable

  // Made after the end: readable from the start.
  EXPECT_TRUE(ContextReadable(parent.DoneFd()));
}

TEST(ContextTest, EveryWaiterWakes) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.emplace_back([&, i] {
      // Eight threads wait on ctx and eight on child, so both notify_all and the propagation to a
      // child's waiters are needed to reach 16.
      if (i % 2 == 0) {
        ctx.Wait();
      } else {
        EXPECT_TRUE(child.WaitFor(10s));
      }
      ++woken;
    });
  }
  // Gives the threads time to block. The zero check does not depend on it, since a thread that has
  // not started has not counted itself either.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken, 0);
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 16);
}

TEST(ContextTest, AfterDoneRunsInRegistrationOrderAndHonoursUnregistering) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> ran;
  auto first = ctx.AfterDone([&] { ran.push_back("first"); });
  auto stopped = ctx.AfterDone([&] { ran.push_back("stopped"); });
  ctx.AfterDone([&] { ran.push_back("dropped"); });  // handle gone: unregistered
  auto last = ctx.AfterDone([&] { ran.push_back("last"); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());

  cancel();
  cancel();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));
  // Cancel took the whole callback list before running it, so first is no longer there to remove.
  EXPECT_FALSE(first->Stop());

  // Already done: runs at once, on this thread.
  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto late = ctx.AfterDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  EXPECT_FALSE(late->Stop());
}

TEST(ContextTest, CallbacksMayUseContextsFreely) {
  // Callbacks run outside every lock, so they can look at the context that
  // ended, cancel others and derive new ones.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [other, cancel_other] = WithCancel(Context::Background());
  std::optional<Error> seen;
  bool derived_done = false;
  // ctx and cancel_other are copied into the function. The function thus keeps alive the state it
  // is registered in, a cycle that ends when Cancel swaps the callbacks out and destroys them.
  auto handle = ctx.AfterDone([&, ctx = ctx, cancel_other = cancel_other] {
    seen = ctx.Err();
    cancel_other();
    // ctx has already recorded its error when callbacks run, so a child derived here is done
    // before WithCancel returns.
    auto [derived, cancel_derived] = WithCancel(ctx);
    derived_done = derived.IsDone();
  });
  // Calls back into the Cancel that is running it. The nested call takes the lock, finds the error
  // set and returns; if callbacks ran under the lock, it would lock the same mutex twice.
  auto self = ctx.AfterDone([&, cancel = cancel] { cancel(); });
  cancel();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->SameAs(kCanceled));
  EXPECT_TRUE(EndedWith(other, kCanceled));
  EXPECT_TRUE(derived_done);
}

TEST(ContextTest, ConcurrentCancelDeriveAndDeadlines) {
  // Children derived while the parent is being cancelled from several threads
  // all end, with exactly one error each.
  for (int round = 0; round < 20; ++round) {
    auto clock = std::make_shared<FakeClock>();
    auto [parent, cancel] = WithCancel(Context::Background(clock));
    std::vector<Context> children(64);
    std::atomic<int> callbacks{0};
    std::vector<std::shared_ptr<TimerHandle>> handles(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Each thread handles every fourth index, so no two threads write the same slot of
        // children or handles.
        for (int i = t; i < 64; i += 4) {
          auto [child, cancel_child] =
              i % 3 == 0 ? WithTimeout(parent, std::chrono::seconds(i)) : WithCancel(parent);
          children[i] = child;
          // The handle must be kept, because destroying it would unregister the callback and the
          // count would fall short.
          handles[i] = child.AfterDone([&] { ++callbacks; });
          if (i % 5 == 0) cancel_child();
        }
      });
    }
    threads.emplace_back([&] { cancel(); });
    threads.emplace_back([&] { cancel(); });
    threads.emplace_back([&, clock = clock] { clock->Advance(30s); });
    // Callbacks run on the thread that ends the context. Joining them all is what makes the count
    // final, since a second cancel() can return while the first is still running callbacks.
    for (auto& t : threads) t.join();
    for (auto& child : children) {
      auto err = child.Err();
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->SameAs(kCanceled) || err->SameAs(kDeadlineExceeded));
    }
    EXPECT_EQ(callbacks, 64);
  }
}

TEST(SleepForTest, SleepsOnTheContextsClock) {
  auto clock = std::make_shared<FakeClock>();
  auto ctx = Context::Background(clock);
  // Starts as a failure, so has_value() turning true can only come from SleepFor's result.
  Result<void> got = Fail("not yet");
  std::thread sleeper([&] { got = SleepFor(ctx, 10s); });
  // Without this wait, Advance(9s) could come before the sleep is armed. It would then be due at
  // 19s, the clock would stop at 10s, and join would hang.
  ASSERT_TRUE(clock->WaitForTimers(1, 5000ms));
  clock->Advance(9s);
  EXPECT_FALSE(got.has_value());
  clock->Advance(1s);
  sleeper.join();
  EXPECT_TRUE(got.has_value());
}

TEST(SleepForTest, EndsWithTheContextsError) {
  auto clock = std::make_shared<FakeClock>();
  auto bg = Context::Background(clock);

  auto [timed, cancel_timed] = WithTimeout(bg, 5s);
  Result<void> by_deadline;
  std::thread t1([&] { by_deadline = SleepFor(timed, 1h); });
  ASSERT_TRUE(clock->WaitForTimers(2, 5000ms));  // the deadline and the sleep
  // The sleeper may have armed its timer but not yet called AfterDone. That is fine: registering
  // with an ended context runs the callback at once, so the context still wins.
  clock->Advance(5s);
  t1.join();
  ASSERT_FALSE(by_deadline.has_value());
  EXPECT_TRUE(by_deadline.error().SameAs(kDeadlineExceeded));
  EXPECT_EQ(clock->PendingTimers(), 0u);  // the sleep's timer went with it

  auto [cancelable, cancel] = WithCancel(bg);
  Result<void> by_cancel;
  std::thread t2([&] { by_cancel = SleepFor(cancelable, 1h); });
  // The count fell back to zero above and cancelable has no deadline, so this one timer is the
  // sleep's.
  ASSERT_TRUE(clock->WaitForTimers(1, 5000ms));
  cancel();
  t2.join();
  ASSERT_FALSE(by_cancel.has_value());
  EXPECT_TRUE(by_cancel.error().SameAs(kCanceled));

  // Already done: no sleep at all, even for nothing.
  EXPECT_FALSE(SleepFor(cancelable, 0s).has_value());
  EXPECT_TRUE(SleepFor(bg, 0s).has_value());
  EXPECT_TRUE(SleepFor(bg, -1s).has_value());
}

TEST(SleepForTest, RealClockSleepsAtLeastTheDuration) {
  // Taken before the call, so setup time can only lengthen the measured span; there is no upper
  // bound, which a busy machine could break.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepFor(Context(), 20ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace vorlan::base
