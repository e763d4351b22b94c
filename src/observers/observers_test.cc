/*
 * Drives a Registry with scripted observers under a fake clock and checks who is asked, in what
 * order and with which result. The first tests call Notify, ResetCounters and DrainAllPending on
 * the test's own thread, so their counts can be read directly. The monitor tests have a second
 * thread, the inactivity check, which Gate holds at the start of each tick. MonitorFixture ties
 * clock, registry, gate and log together: Tick releases the held check, advances one period and
 * waits for the next arrival. Expectations about tick n therefore belong after the tick that
 * follows it. The last test drops the gate and lets both threads run freely.
 */
#include "observers/observers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorlan::observers {
namespace {

using std::chrono::seconds;

// The text must be non-empty for the action to act: Acting tests InjectPrompt for emptiness, so an
// empty text would give the zero action.
Action Inject(std::string text) {
  Action a;
  a.InjectPrompt = std::move(text);
  return a;
}

// The Kill flag is what makes this act; the reason is carried along and does not count by itself.
Action KillWith(std::string reason) {
  Action a;
  a.Kill = true;
  a.KillReason = std::move(reason);
  return a;
}

// An observer that answers scripted verdicts (by call number, from 1) and
// records what it was shown. Its own lock guards its state, as the
// registry's callers may ask it from two threads.
class Recorder : public Observer, public ToolResultIntervalProvider, public InactivityThresholdProvider,
                 public ResettableObserver {
 public:
  // The default interval 0 counts as 1, so a Recorder built without one is asked at every
  // tool_result. The default threshold is the registry's own 240 s.
  Recorder(std::string name, std::vector<Trigger> triggers, int interval = 0,
           base::Duration threshold = kDefaultInactivityThreshold)
      : name_(std::move(name)), triggers_(std::move(triggers)), interval_(interval), threshold_(threshold) {}
  std::string Name() const override { return name_; }
  std::vector<Trigger> Triggers() const override { return triggers_; }
  int ToolResultInterval() const override { return interval_; }
  base::Duration InactivityThreshold() const override { return threshold_; }
  // The callback runs while mu_ is held. It must not call Calls, Turns or Resets on the same
  // recorder, since std::mutex is not recursive.
  void Reset() override {
    std::lock_guard lock(mu_);
    ++resets_;
    if (onReset) onReset(name_);
  }
  // The call number is raised before the lookup, so script[2] answers the second call. Calls
  // without an entry fall back to the verdict in always. Each call adds one element to turns_,
  // which lets a test check both how often it was asked and with which snapshot.
  Action Observe(const base::Context&, Trigger, const Snapshot& snap) override {
    std::lock_guard lock(mu_);
    ++calls_;
    turns_.push_back(snap.Turn);
    if (auto it = script.find(calls_); it != script.end()) return it->second;
    return always;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<int64_t> Turns() {
    std::lock_guard lock(mu_);
    return turns_;
  }
  int Resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }

  // Set before registering.
  std::map<int, Action> script;
  // The zero action unless a test sets it, so an unscripted recorder lets the round go on to the
  // observers after it.
  Action always;
  std::function<void(const std::string&)> onReset;

 private:
  // This and the next three fields are const and so are read without the lock. The mutex covers
  // the counters and turns_, which change while a test may be reading them from another thread.
  const std::string name_;
  const std::vector<Trigger> triggers_;
  const int interval_;
  const base::Duration threshold_;
  std::mutex mu_;
  int calls_ = 0;
  int resets_ = 0;
  std::vector<int64_t> turns_;
};

// A plain observer without any capability.
class Plain : public Observer {
 public:
  // Recorder implements the interval interface whatever its number is, so the case of an observer
  // lacking that capability needs a class of its own.
  explicit Plain(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::vector<Trigger> Triggers() const override { return {Trigger::kToolResult}; }
  Action Observe(const base::Context&, Trigger, const Snapshot&) override {
    ++calls;
    return {};
  }
  // Has no lock: the tests ask a Plain through tool_result notifications sent from their own
  // thread.
  int calls = 0;

 private:
  const std::string name_;
};

// Throws either a std::exception or a bare int. The two take different paths in the registry: the
// first has a what() text for the log line, the second has none and is reported as an unknown
// exception.
class Thrower : public Observer {
 public:
  explicit Thrower(bool standard) : standard_(standard) {}
  std::string Name() const override { return "boom"; }
  std::vector<Trigger> Triggers() const override { return {Trigger::kTurnEnd}; }
  Action Observe(const base::Context&, Trigger, const Snapshot&) override {
    if (standard_) throw std::runtime_error("index out of range");
    throw 42;
  }

 private:
  const bool standard_;
};

// Collects log lines from whichever thread writes them. The logger keeps a plain pointer to this
// object, so the object must stay in place and outlive every line logged through it.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Registry::Logger logger() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      // Copies the text into a string, because the view need not stay valid after the logger
      // returns.
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(Trigger, Names) {
  EXPECT_EQ(TriggerName(Trigger::kTurnEnd), "turn_end");
  EXPECT_EQ(TriggerName(Trigger::kConversationEnd), "conversation_end");
  EXPECT_EQ(TriggerName(Trigger::kToolResult), "tool_result");
  EXPECT_EQ(TriggerName(Trigger::kInactivity), "inactivity");
  // Trigger has int as its fixed underlying type, so casting 9 is well defined although no
  // enumerator has that value.
  EXPECT_EQ(TriggerName(static_cast<Trigger>(9)), "unknown");
}

TEST(Action, ActingIsKillInjectOrQA) {
  Action suppress;
  suppress.SuppressFollowing = true;
  Action qa;
  qa.ReadyForQA = true;
  Action reasonOnly;
  // A reason without the Kill flag must not act. Were Acting to look at the text instead, this
  // action would end a round.
  reasonOnly.KillReason = "why";
  EXPECT_FALSE(Action{}.Acting());
  EXPECT_FALSE(suppress.Acting());
  EXPECT_FALSE(reasonOnly.Acting());
  EXPECT_TRUE(KillWith("x").Acting());
  EXPECT_TRUE(Inject("x").Acting());
  EXPECT_TRUE(qa.Acting());
}

TEST(Registry, ToolResultIntervals) {
  struct Case {
    const char* name;
    int interval;  // -1: no interval capability
    std::vector<int> askedAt;
  };
  // Nine notifications are enough to tell the intervals apart: 3 comes due three times, while 8
  // comes due once, as its next turn would be the 16th. Zero and the negative value must behave
  // like 1.
  const std::vector<Case> cases = {
      {"absent", -1, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"zero", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"one", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"negative", -5, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"three", 3, {3, 6, 9}},
      {"eight", 8, {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry(std::make_shared<base::FakeClock>());
    std::vector<int> asked;
    std::shared_ptr<Observer> o;
    // Hides whether the count comes from Plain's field or from Recorder's locked getter, so the
    // loop below is the same for both.
    std::function<int()> calls;
    if (c.interval == -1) {
      auto plain = std::make_shared<Plain>("p");
      calls = [plain] { return plain->calls; };
      o = plain;
    } else {
      auto rec = std::make_shared<Recorder>("p", std::vector<Trigger>{Trigger::kToolResult}, c.interval);
      calls = [rec] { return rec->Calls(); };
      o = rec;
    }
    registry.Register(o);
    for (int i = 1; i <= 9; ++i) {
      // Comparing the count before and after each notification tells at which one the observer was
      // asked, not just how many times in total.
      const int before = calls();
      registry.Notify(base::Context::Background(), Trigger::kToolResult, {});
      if (calls() > before) asked.push_back(i);
    }
    EXPECT_EQ(asked, c.askedAt);
  }
}

TEST(Registry, ReplacingANameReplacesTheObserverEverywhereAndRestartsItsCounter) {
  Registry registry(std::make_shared<base::FakeClock>());
  auto first = std::make_shared<Recorder>("tips", std::vector<Trigger>{Trigger::kToolResult, Trigger::kTurnEnd}, 3);
  auto other = std::make_shared<Recorder>("other", std::vector<Trigger>{Trigger::kToolResult});
  registry.Register(first);
  registry.Register(other);
  // Brings the counter of "tips" to 2 of 3, one short of due, so that a counter surviving the
  // replacement would show at the very next notification.
  for (int i = 0; i < 2; ++i) registry.Notify(base::Context::Background(), Trigger::kToolResult, {});

  auto second = std::make_shared<Recorder>("tips", std::vector<Trigger>{Trigger::kToolResult}, 3);
  registry.Register(second);
  // The replacement is removed and appended, not swapped in place, so "tips" moves behind "other".
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"other", "tips"}));
  EXPECT_EQ(registry.Count(), 2u);
  EXPECT_FALSE(registry.Watches(Trigger::kTurnEnd)) << "the old observer's turn_end entry is gone";

  // Without the reset the third notification would be due.
  registry.Notify(base::Context::Background(), Trigger::kToolResult, {});
  EXPECT_EQ(second->Calls(), 0);
  // These two bring the new counter from 1 to 3, where the replacement is asked for the first
  // time. The old observer has still not been called.
  registry.Notify(base::Context::Background(), Trigger::kToolResult, {});
  registry.Notify(base::Context::Background(), Trigger::kToolResult, {});
  EXPECT_EQ(second->Calls(), 1);
  EXPECT_EQ(first->Calls(), 0);

  registry.Unregister("tips");
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"other"}));
  // Removing an unknown name leaves the list as it was.
  registry.Unregister("missing");
  EXPECT_EQ(registry.Count(), 1u);
}

TEST(Registry, AnActingVerdictStopsTheRoundAndFreezesLaterCounters) {
  Registry registry(std::make_shared<base::FakeClock>());
  auto early = std::make_shared<Recorder>("early", std::vector<Trigger>{Trigger::kToolResult});
  // Only the second call acts. In round one late counts to 1; in round two early ends the round
  // and late stays at 1; in round three late reaches 2 and is asked. Had round two counted, late
  // would stand at 3 in round three and not be due.
  early->script[2] = Inject("look again");
  auto late = std::make_shared<Recorder>("late", std::vector<Trigger>{Trigger::kToolResult}, 2);
  registry.Register(early);
  registry.Register(late);

  EXPECT_FALSE(registry.Notify(base::Context::Background(), Trigger::kToolResult, {}).Acting());
  Action second = registry.Notify(base::Context::Background(), Trigger::kToolResult, {});
  EXPECT_EQ(second.InjectPrompt, "look again");
  EXPECT_EQ(late->Calls(), 0);
  // The late counter did not move at the second round: due at the third.
  registry.Notify(base::Context::Background(), Trigger::kToolResult, {});
  EXPECT_EQ(late->Calls(), 1);
}

TEST(Registry, SuppressFollowingAloneEndsTheRoundWithNothingToApply) {
  Registry registry(std::make_shared<base::FakeClock>());
  auto first = std::make_shared<Recorder>("first", std::vector<Trigger>{Trigger::kConversationEnd});
  // The verdict ends the round without acting: the summary has no effect on Acting while
  // ReadyForQA is false. The caller still gets this action back, flag included, and not a fresh
  // zero action.
  first->always.SuppressFollowing = true;
  first->always.QASummary = "ignored without ReadyForQA";
  auto second = std::make_shared<Recorder>("second", std::vector<Trigger>{Trigger::kConversationEnd});
  second->always = KillWith("never reached");
  registry.Register(first);
  registry.Register(second);
  Action got = registry.Notify(base::Context::Background(), Trigger::kConversationEnd, {});
  EXPECT_TRUE(got.SuppressFollowing);
  EXPECT_FALSE(got.Acting());
  EXPECT_EQ(second->Calls(), 0);
}

TEST(Registry, NotifyRecordsActivityWithoutObservers) {
  auto clock = std::make_shared<base::FakeClock>();
  Registry registry(clock);
  // Moves the clock away from the construction time, where last activity starts; otherwise the
  // comparison below would hold even if Notify recorded nothing.
  clock->Advance(seconds(30));
  EXPECT_FALSE(registry.Notify(base::Context::Background(), Trigger::kTurnEnd, {}).Acting());
  EXPECT_EQ(registry.LastActivity(), clock->Now());
}

TEST(Registry, AThrowingObserverGivesTheZeroActionAndALogLine) {
  for (bool standard : {true, false}) {
    Registry registry(std::make_shared<base::FakeClock>());
    Lines log;
    registry.SetLogger(log.logger());
    registry.Register(std::make_shared<Thrower>(standard));
    auto after = std::make_shared<Recorder>("after", std::vector<Trigger>{Trigger::kTurnEnd});
    // Registered behind the thrower, so a call to it proves that the exception was read as a zero
    // action and did not end the round.
    registry.Register(after);
    Action got = registry.Notify(base::Context::Background(), Trigger::kTurnEnd, {});
    EXPECT_FALSE(got.Acting());
    EXPECT_FALSE(got.SuppressFollowing);
    EXPECT_EQ(after->Calls(), 1) << "the round goes on";
    EXPECT_EQ(registry.Count(), 2u) << "the observer stays registered";
    const std::string want = standard ? "observer \"boom\" panicked: index out of range"
                                      : "observer \"boom\" panicked: unknown exception";
    EXPECT_EQ(log.all(), std::vector<std::string>{want});
  }
}

TEST(Registry, ResetCountersClearsCountersAndResetsInRegistrationOrder) {
  auto clock = std::make_shared<base::FakeClock>();
  Registry registry(clock);
  std::vector<std::string> order;
  auto a = std::make_shared<Recorder>("a", std::vector<Trigger>{Trigger::kToolResult}, 2);
  auto b = std::make_shared<Recorder>("b", std::vector<Trigger>{Trigger::kTurnEnd});
  a->onReset = [&](const std::string& n) { order.push_back(n); };
  b->onReset = [&](const std::string& n) { order.push_back(n); };
  registry.Register(a);
  registry.Register(std::make_shared<Plain>("plain"));
  registry.Register(b);
  // Puts a's counter at 1 of 2. If ResetCounters left it there, the next notification would
  // already be due.
  registry.Notify(base::Context::Background(), Trigger::kToolResult, {});
  clock->Advance(seconds(9));
  registry.ResetCounters();
  // The plain observer between the two is not resettable and is passed over without disturbing the
  // order.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry.LastActivity(), clock->Now());
  registry.Notify(base::Context::Background(), Trigger::kToolResult, {});
  EXPECT_EQ(a->Calls(), 0) << "the count started again";
  registry.Notify(base::Context::Background(), Trigger::kToolResult, {});
  EXPECT_EQ(a->Calls(), 1);
}

// A drainer that records the timeouts it was given and answers a verdict.
class Drainer : public Observer, public PendingDrainer {
 public:
  Drainer(std::string name, std::optional<Action> pending) : name_(std::move(name)), pending_(std::move(pending)) {}
  std::string Name() const override { return name_; }
  std::vector<Trigger> Triggers() const override { return {Trigger::kConversationEnd}; }
  Action Observe(const base::Context&, Trigger, const Snapshot&) override { return {}; }
  // Does not really wait; it notes the timeout and hands out the verdict. The exchange empties
  // pending_, so each verdict is given once and later calls answer nullopt.
  std::optional<Action> AwaitInflight(base::Duration timeout) override {
    waited.push_back(timeout);
    return std::exchange(pending_, std::nullopt);
  }
  std::optional<Action> DrainPending() override { return std::exchange(pending_, std::nullopt); }
  std::vector<base::Duration> waited;

 private:
  const std::string name_;
  std::optional<Action> pending_;
};

TEST(Registry, DrainAllPendingGivesEachDrainerTheWholeTimeoutAndLeavesLaterOnesPending) {
  Registry registry(std::make_shared<base::FakeClock>());
  EXPECT_FALSE(registry.DrainAllPending(seconds(5)));

  // An engaged optional holding the zero action: a drainer that finished with nothing to do. It
  // must be passed over just like nullopt, or the verdict behind it would never be found.
  auto quiet = std::make_shared<Drainer>("quiet", Action{});
  auto first = std::make_shared<Drainer>("first", Inject("from first"));
  auto second = std::make_shared<Drainer>("second", KillWith("from second"));
  registry.Register(quiet);
  registry.Register(std::make_shared<Plain>("plain"));
  registry.Register(first);
  registry.Register(second);

  auto got = registry.DrainAllPending(seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->InjectPrompt, "from first");
  EXPECT_TRUE(second->waited.empty()) << "not asked after the first verdict";

  // By now quiet and first are empty but are still awaited again with the full timeout, and second
  // finally gives its verdict. Hence two waits for each of them and one for second.
  got = registry.DrainAllPending(seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->KillReason, "from second");
  // Two slow drainers may take twice the timeout: the limit is per drainer.
  EXPECT_EQ(quiet->waited, (std::vector<base::Duration>{seconds(5), seconds(5)}));
  EXPECT_EQ(first->waited, (std::vector<base::Duration>{seconds(5), seconds(5)}));
  EXPECT_EQ(second->waited, (std::vector<base::Duration>{seconds(5)}));
  EXPECT_FALSE(registry.DrainAllPending(seconds(5)));
}

// ---- the inactivity monitor ----

// Registered first for inactivity with no threshold, the gate is the first
// thing every check asks; it holds the check there until the test lets it
// go. So when the test has seen the gate reached for tick n, every check of
// an earlier tick has finished and check n has not asked anyone else yet.
class Gate : public Observer, public InactivityThresholdProvider {
 public:
  std::string Name() const override { return "gate"; }
  std::vector<Trigger> Triggers() const override { return {Trigger::kInactivity}; }
  // Zero makes the gate due at every tick, whatever the activity clock says.
  base::Duration InactivityThreshold() const override { return base::Duration::zero(); }
  Action Observe(const base::Context& ctx, Trigger, const Snapshot&) override {
    std::unique_lock lock(mu_);
    ++arrived_;
    changed_.notify_all();
    // Matching counts, not a flag, lets one Release free exactly one arrival: with two arrivals
    // and one release the second stays held. Cancelling ctx does not notify changed_, so a waiting
    // check notices it when Release or Open wakes it.
    changed_.wait(lock, [&] { return released_ >= arrived_ || open_ || ctx.IsDone(); });
    return {};
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    // The ten seconds are real time, not fake-clock time. They bound a broken test; a working one
    // returns as soon as the arrival is counted.
    return changed_.wait_for(lock, seconds(10), [&] { return arrived_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
  }
  // Lets the held check and all later ones through, for tests that are about to stop the monitor.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int released_ = 0;
  bool open_ = false;
};

struct MonitorFixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  // Built from clock, which must therefore be declared before it.
  Registry registry{clock};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  Lines log;
  int ticks = 0;

  MonitorFixture() {
    registry.SetLogger(log.logger());
    registry.Register(gate);
  }
  // The order matters: StopInactivityMonitor waits for a check in progress, and that check may be
  // held at the gate. Stopping here also ends the checks before log is destroyed, which happens
  // ahead of registry because members go in reverse order.
  ~MonitorFixture() {
    gate->Open();
    registry.StopInactivityMonitor();
  }
  // Lets the held check finish, moves one period on and waits until the
  // next check is held at the gate. Checks of earlier ticks are then done.
  void Tick() {
    // At the first tick nothing is held yet. A release then would put released_ at 1 before the
    // first arrival, and that check would run straight through.
    if (ticks > 0) gate->Release();
    clock->Advance(kInactivityCheckPeriod);
    ++ticks;
    ASSERT_TRUE(gate->WaitArrived(ticks));
  }
  // The check of the latest tick has finished too.
  void Settle() {
    Tick();
  }
};

TEST(InactivityMonitor, AsksAtTheThresholdAndAgainOnlyAThresholdAfterAnActingVerdict) {
  MonitorFixture f;
  auto waker = std::make_shared<Recorder>("waker", std::vector<Trigger>{Trigger::kInactivity});
  waker->always = Inject("still there?");
  // Registered after waker with threshold zero, so it shows for each check whether the round got
  // past waker.
  auto idle = std::make_shared<Recorder>("idle", std::vector<Trigger>{Trigger::kInactivity}, 0, seconds(0));
  f.registry.Register(waker);
  f.registry.Register(idle);
  auto queue = std::make_shared<base::Channel<Action>>(1);
  f.registry.StartInactivityMonitor(base::Context::Background(), queue);
  Snapshot snap;
  snap.Turn = 7;
  f.registry.MarkActivity(snap);

  // Tick 48 stands at 48 x 5 = 240 s and is held, so 47 checks, the last at 235 s, are complete.
  for (int i = 0; i < 48; ++i) f.Tick();  // held at 240 s
  EXPECT_EQ(waker->Calls(), 0) << "the checks up to 235 s are below 240 s";
  EXPECT_EQ(idle->Calls(), 47) << "a non-acting observer is asked at every tick";
  f.Settle();
  EXPECT_EQ(waker->Calls(), 1) << "asked at the 240 s tick";
  EXPECT_EQ(waker->Turns(), std::vector<int64_t>{7});
  EXPECT_EQ(idle->Calls(), 47) << "the acting verdict ended that check";
  auto got = queue->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->InjectPrompt, "still there?");
  // The activity clock restarted at 240 s, the time of the acting check, while the fake clock
  // already stands at 245 s.
  EXPECT_EQ(f.registry.LastActivity(), f.clock->Now() - kInactivityCheckPeriod);

  // The last of these is held at 480 s. The 475 s check saw 235 s of quiet since 240 s, below the
  // threshold; the 480 s check sees exactly 240 s. The queue was emptied above, so the second
  // verdict fits and nothing is logged.
  for (int i = 0; i < 47; ++i) f.Tick();  // checks through 475 s done
  EXPECT_EQ(waker->Calls(), 1);
  f.Settle();  // the 480 s check
  EXPECT_EQ(waker->Calls(), 2);
  EXPECT_TRUE(f.log.all().empty());
}

TEST(InactivityMonitor, OnlyTheFirstActingVerdictIsDeliveredAndDropsAreLogged) {
  MonitorFixture f;
  auto a = std::make_shared<Recorder>("a", std::vector<Trigger>{Trigger::kInactivity}, 0, seconds(10));
  a->always = KillWith("stuck");
  auto b = std::make_shared<Recorder>("b", std::vector<Trigger>{Trigger::kInactivity}, 0, seconds(10));
  b->always = Inject("from b");
  f.registry.Register(a);
  f.registry.Register(b);
  auto queue = std::make_shared<base::Channel<Action>>(1);
  f.registry.StartInactivityMonitor(base::Context::Background(), queue);
  f.Tick();
  f.Tick();  // 10 s, held
  // Finishes the 10 s check and holds the one at 15 s. Both observers were due at 10 s, but a's
  // verdict ended the round before b.
  f.Settle();
  EXPECT_EQ(a->Calls(), 1);
  EXPECT_EQ(b->Calls(), 0);
  ASSERT_EQ(queue->Size(), 1u);
  EXPECT_EQ(queue->TryReceive()->KillReason, "stuck");

  // With the slot taken the next verdict is dropped, and still restarts the
  // clock.
  ASSERT_TRUE(queue->TrySend(Inject("occupied")));
  f.Tick();  // 20 s held, 10 s after the delivery
  f.Settle();
  EXPECT_EQ(a->Calls(), 2);
  EXPECT_EQ(f.log.all(), std::vector<std::string>{"inactivity action from \"a\" dropped (channel full)"});
  EXPECT_EQ(queue->TryReceive()->InjectPrompt, "occupied");
  // The dropped verdict came at 20 s and the clock is at 25 s. Without the restart a would be
  // asked again at every tick while the queue stays full.
  EXPECT_EQ(f.registry.LastActivity(), f.clock->Now() - kInactivityCheckPeriod);
}

TEST(InactivityMonitor, WithoutAQueueTheVerdictIsOnlyLogged) {
  MonitorFixture f;
  auto a = std::make_shared<Recorder>("a", std::vector<Trigger>{Trigger::kInactivity}, 0, seconds(5));
  a->always = KillWith("quiet \"too\" long");
  f.registry.Register(a);
  f.registry.StartInactivityMonitor(base::Context::Background(), nullptr);
  f.Tick();
  f.Settle();
  // The reason is written quoted, with inner quotes escaped, so it stays one readable unit in the
  // line.
  EXPECT_EQ(f.log.all(), std::vector<std::string>{"inactivity action from \"a\": kill=true reason=\"quiet \\\"too\\\" long\""});
}

TEST(InactivityMonitor, NotifiedSnapshotIsShownAndASecondStartLeavesOneLoop) {
  MonitorFixture f;
  auto seen = std::make_shared<Recorder>("seen", std::vector<Trigger>{Trigger::kInactivity}, 0, seconds(0));
  f.registry.Register(seen);
  Snapshot snap;
  snap.Turn = 3;
  // Recorded though nobody watches turn_end.
  f.registry.Notify(base::Context::Background(), Trigger::kTurnEnd, snap);
  f.registry.StartInactivityMonitor(base::Context::Background(), nullptr);
  f.registry.StartInactivityMonitor(base::Context::Background(), nullptr);
  // The second start stopped the first ticker; two loops would leave two timers and ask each
  // observer twice per tick.
  EXPECT_EQ(f.clock->PendingTimers(), 1u);
  f.Tick();
  f.Settle();
  EXPECT_EQ(seen->Turns(), (std::vector<int64_t>{3}));

  f.gate->Open();
  f.registry.StopInactivityMonitor();
  EXPECT_FALSE(f.registry.InactivityMonitorRunning());
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
  // Read after the stop, since the check freed by Open may or may not have asked this observer
  // before the cancel reached it. From here on the count must not move.
  const int asked = seen->Calls();
  f.clock->Advance(seconds(60));
  EXPECT_EQ(seen->Calls(), asked);
  EXPECT_EQ(f.gate->Arrived(), 2);
}

TEST(InactivityMonitor, ACancelledRunContextEndsTheMonitor) {
  MonitorFixture f;
  auto seen = std::make_shared<Recorder>("seen", std::vector<Trigger>{Trigger::kInactivity}, 0, seconds(0));
  f.registry.Register(seen);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  f.registry.StartInactivityMonitor(ctx, nullptr);
  f.Tick();
  // Cancel comes before Open: in the other order the released check could go on to ask the
  // observer before the context was done.
  cancel();
  f.gate->Open();
  f.clock->Advance(seconds(60));
  f.registry.StopInactivityMonitor();
  EXPECT_EQ(seen->Calls(), 0) << "the held check saw the cancel";
}

// Notify on the turn loop and the monitor's checks ask one observer at the
// same time; run under the thread sanitizer this shows the registry's own
// state is guarded.
TEST(InactivityMonitor, NotifyAndTheMonitorShareAnObserver) {
  auto clock = std::make_shared<base::FakeClock>();
  Registry registry(clock);
  auto shared = std::make_shared<Recorder>(
      "shared", std::vector<Trigger>{Trigger::kToolResult, Trigger::kInactivity}, 2, seconds(0));
  registry.Register(shared);
  registry.StartInactivityMonitor(base::Context::Background(), nullptr);
  std::thread ticking([&] {
    // The ticks run on a thread of their own with no gate, so how they interleave with the
    // notifications differs from run to run.
    for (int i = 0; i < 200; ++i) clock->Advance(kInactivityCheckPeriod);
  });
  for (int i = 0; i < 200; ++i) {
    Snapshot snap;
    snap.Turn = i;
    registry.Notify(base::Context::Background(), Trigger::kToolResult, snap);
    registry.MarkActivity(snap);
    (void)registry.Names();
  }
  ticking.join();
  registry.StopInactivityMonitor();
  // The 200 notifications at interval 2 give exactly 100 calls. The monitor's checks add a number
  // that depends on timing, so only the lower bound is tested.
  EXPECT_GE(shared->Calls(), 100);
}

}  // namespace
}  // namespace vorlan::observers
