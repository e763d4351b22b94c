/*
 * Exercises an event bus from its public calls alone, first delivery and removal on one thread,
 * then waiting for an answer, then races between threads. Listeners run inside the emit call on
 * the publisher's own thread, so the single-threaded tests assert straight after emitting. Where a
 * second thread takes part, it polls the listener count or a flag first, because a wait sees only
 * events published after it has subscribed. Removal fills the gap with the last listener, and many
 * of the expected orders and counts below follow from that.
 */
#include "agent/events/event_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/subprocess.h"

namespace vorlan::agent {
namespace {

using namespace std::chrono_literals;
using base::Context;

// The number travels in TurnOutputTokens, which the bus passes through untouched, so the
// concurrency tests can use the same field as a sequence number or a nesting depth. The default of
// 0 is what starts the relay test at depth 0.
StreamEvent Stream(const char* type, int64_t n = 0) {
  StreamEvent ev;
  ev.Type = type;
  ev.TurnOutputTokens = n;
  return ev;
}

// Records the names of the listeners in the order they were called.
struct CallLog {
  std::mutex mu;
  std::vector<std::string> calls;
  // The returned listener holds a pointer to this log, so the log must stay alive and in place for
  // as long as the bus may call it. The name is copied into the closure.
  EventListener Listener(std::string name) {
    return [this, name](const Context&, const Event&) {
      std::lock_guard lock(mu);
      calls.push_back(name);
    };
  }
  // Empties the log while reading it, so each check sees only the calls made since the one before.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

// A default TimePoint asks the bus to stamp the event itself. The two clock readings around the
// emit bound that stamp without needing a fake clock.
TEST(EventBusTest, EmitStampsZeroTimestampAndKeepsAGivenOne) {
  EventBus bus;
  std::vector<Event> seen;
  bus.Subscribe("rec", [&](const Context&, const Event& ev) { seen.push_back(ev); });

  auto before = std::chrono::system_clock::now();
  bus.Emit(Context::Background(), kOriginAgent, kEventStream, base::TimePoint{},
           Stream(kStreamEventTurnComplete));
  auto after = std::chrono::system_clock::now();
  // A fixed point far from the present, so a bus that stamped over it could not pass by chance.
  base::TimePoint given = base::TimePoint{} + 1234567s;
  bus.Emit(Context::Background(), kOriginUI, "custom", given, EventPayload{});

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[0].Timestamp, before);
  EXPECT_LE(seen[0].Timestamp, after);
  EXPECT_EQ(seen[0].Origin, "agent");
  EXPECT_EQ(seen[0].Kind, "stream");
  EXPECT_EQ(seen[0].StreamEvent().Type, "turn_complete");
  EXPECT_EQ(seen[1].Timestamp, given);
  EXPECT_EQ(seen[1].Kind, "custom");
}

TEST(EventBusTest, DeliversInListOrderAndRemovalMovesTheLastIntoTheGap) {
  EventBus bus;
  CallLog log;
  bus.Subscribe("a", log.Listener("a"));
  auto removeB = bus.Subscribe("b", log.Listener("b"));
  bus.Subscribe("c", log.Listener("c"));
  bus.Subscribe("d", log.Listener("d"));

  bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventTip));
  EXPECT_THAT(log.Take(), ::testing::ElementsAre("a", "b", "c", "d"));

  // Removing index 1 of a, b, c, d moves the last entry, d, into the gap and gives a, d, c.
  // Delivery order is therefore subscription order only until the first removal from the middle.
  removeB();
  bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventTip));
  EXPECT_THAT(log.Take(), ::testing::ElementsAre("a", "d", "c"));

  // From a, d, c, removing a moves c to the front and leaves c, d. The new e is then appended,
  // which gives c, d, e.
  bus.Unsubscribe("a");
  bus.Subscribe("e", log.Listener("e"));
  bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventTip));
  EXPECT_THAT(log.Take(), ::testing::ElementsAre("c", "d", "e"));

  bus.Unsubscribe("no-such-key");
  removeB();  // a second call is harmless
  EXPECT_EQ(bus.ListenerCount(), 3u);
}

TEST(EventBusTest, RefusedDuplicateKeyKeepsTheHolderReceiving) {
  EventBus bus;
  int first = 0, second = 0;
  auto removeFirst =
      bus.Subscribe("session-persist", [&](const Context&, const Event&) { ++first; });
  auto removeSecond =
      bus.Subscribe("session-persist", [&](const Context&, const Event&) { ++second; });
  EXPECT_EQ(bus.ListenerCount(), 1u);

  // The remover handed back for a refused subscription must do nothing. If it removed by key
  // alone, it would take out the first holder, and the count of 1 below would fail.
  removeSecond();
  bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventWindowSave));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(bus.HasListener("session-persist"));

  removeFirst();
  bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventWindowSave));
  EXPECT_EQ(first, 1);
  EXPECT_FALSE(bus.HasListener("session-persist"));

  // The key is free again.
  bus.Subscribe("session-persist", [&](const Context&, const Event&) { ++second; });
  bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventWindowSave));
  EXPECT_EQ(second, 1);
}

TEST(EventBusTest, ListenersChangeTheListDuringDeliveryWithoutDisturbingIt) {
  EventBus bus;
  CallLog log;
  // Declared before the call because the listener captures it by reference. It is assigned by the
  // time an event first reaches the listener.
  RemoveFunc removeSelf;
  removeSelf = bus.Subscribe("self", [&](const Context&, const Event&) {
    log.Listener("self")(Context(), Event());
    removeSelf();
  });
  bus.Subscribe("adder", [&](const Context&, const Event&) {
    log.Listener("adder")(Context(), Event());
    bus.Subscribe("late", log.Listener("late"));
  });
  bus.Subscribe("remover", [&](const Context&, const Event&) {
    log.Listener("remover")(Context(), Event());
    bus.Unsubscribe("victim");
  });
  bus.Subscribe("victim", log.Listener("victim"));

  // The delivery under way keeps the list it started with, less what was
  // removed meanwhile: a removed listener is never called again.
  bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventTip));
  // Here self has removed itself, late has joined and victim has been taken out before its turn.
  // The running delivery skips victim and does not reach late.
  EXPECT_THAT(log.Take(), ::testing::ElementsAre("self", "adder", "remover"));

  bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventTip));
  // The removals explain late being first. Removing self from self, adder, remover, victim moves
  // victim to the front; late is appended; removing victim then moves late to the front. In this
  // second round adder's repeated subscription of late is refused as a duplicate key.
  EXPECT_THAT(log.Take(), ::testing::ElementsAre("late", "adder", "remover"));
}

TEST(EventBusTest, EndedContextDeliversNothingAndEndingMidDeliverySkipsTheRest) {
  EventBus bus;
  CallLog log;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The init-capture gives the listener its own copy of the cancel function, as a structured
  // binding is not an ordinary variable to capture.
  bus.Subscribe("first", [&, cancel = cancel](const Context&, const Event&) {
    log.Listener("first")(Context(), Event());
    cancel();
  });
  bus.Subscribe("second", log.Listener("second"));

  bus.EmitStreamEvent(ctx, Stream(kStreamEventTip));
  EXPECT_THAT(log.Take(), ::testing::ElementsAre("first"));
  // The context is still ended from the first round, so not even the first listener is called.
  bus.EmitStreamEvent(ctx, Stream(kStreamEventTip));
  EXPECT_THAT(log.Take(), ::testing::IsEmpty());
  // The listener receives the publisher's context.
  Context got;
  bus.Subscribe("ctx", [&](const Context& c, const Event&) { got = c; });
  auto [live, stop] = base::WithCancel(Context::Background());
  // The first listener runs again here and cancels the old context, which does not touch the live
  // one, so delivery goes on to the last listener.
  bus.EmitStreamEvent(live, Stream(kStreamEventTip));
  stop();
  // Cancelling after delivery and seeing it on the stored copy shows that the listener was given a
  // context tied to the publisher's, not an unrelated one.
  EXPECT_TRUE(got.IsDone());
}

TEST(EventBusTest, RemoverOutlivingTheBusIsHarmless) {
  // Declared outside the block so that it is called after the bus is destroyed. The remover must
  // therefore not rely on the bus still existing.
  RemoveFunc remove;
  {
    EventBus bus;
    remove = bus.Subscribe("k", [](const Context&, const Event&) {});
  }
  remove();
}

TEST(EventBusTest, EmptyListenerIsNotAdded) {
  EventBus bus;
  // Even when nothing is added, Subscribe returns something callable, so callers can invoke the
  // remover without checking it. The emit below shows that no empty entry is left to be called.
  bus.Subscribe("k", nullptr)();
  EXPECT_EQ(bus.ListenerCount(), 0u);
  bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventTip));
}

// ---- the publishing family ----

TEST(EventBusTest, PublishingFamilyUsesItsOriginKindAndPayload) {
  EventBus bus;
  std::vector<Event> seen;
  bus.Subscribe("rec", [&](const Context&, const Event& ev) { seen.push_back(ev); });
  auto ctx = Context::Background();
  auto item = TodoItem{"t1", "write tests", "writing tests", "in_progress", 3};

  // The order of these calls is the index into seen used by the table and by the payload checks
  // further down. A new call belongs at the end, or every later index shifts.
  bus.EmitStreamEvent(ctx, Stream(kStreamEventTextDelta, 7));
  bus.EmitConfirmation(ctx, true, "call-1");
  bus.EmitExternalAccess(ctx, true, false, {"/etc/hosts"}, "call-2");
  bus.EmitPermissionRetry(ctx, true);
  bus.EmitPlanConfirm(ctx, true);
  bus.EmitPlanAccept(ctx, true, "looks good", true);
  bus.EmitQuestionnaire(ctx, "call-q", {QuestionnaireResult{"q?", "yes", {"yes", "no"}, "", false}});
  bus.EmitSecretResponse(ctx, "call-3", SecretsResult{{{"TOKEN", "s3cret"}}, false});
  bus.EmitFeedback(ctx, "positive", "sess", "title", "model-x", 4, "agent", "[]");
  bus.EmitPluginLog(ctx, "plug", "hello");
  bus.EmitTodoListCreated(ctx, {item});
  bus.EmitTodoItemUpdated(ctx, item);
  bus.EmitTodoItemAdded(ctx, item);
  bus.EmitTodoItemDeleted(ctx, "t1");
  bus.EmitTodoInProgressChanged(ctx, Share(item), 2, 5);
  bus.EmitSubagentStarted(ctx, "sa", "task", "running", "parent", "explore", "short");
  bus.EmitSubagentProgress(ctx, "sa", "task", "running", "grep", "parent", "explore", 99);
  SubagentCompletedPayload done;
  done.AgentID = "sa";
  done.Success = true;
  done.FilesRead = {"a.go"};
  done.Status = "completed";
  bus.EmitSubagentCompleted(ctx, done);
  bus.EmitSubagentQuery(ctx, "sa", "q");
  bus.EmitSubagentResponse(ctx, "sa", "r");
  bus.EmitSubagentEscalated(ctx, "sa", "help", "");
  bus.EmitCheckpoint(ctx, "cp", {"f"}, 6);
  bus.EmitQAStarted(ctx, "qa", "src", "sum");
  bus.EmitQACompleted(ctx, "qa", false, "out", "err");
  bus.EmitSessionTitleUpdated(ctx, "New title");

  struct Want {
    const char* origin;
    const char* kind;
  };
  // Row i describes the i-th emit above. The strings are spelled out rather than taken from the
  // constants, so changing the value of a constant fails here.
  const std::vector<Want> want = {
      {"agent", "stream"},
      {"ui", "confirmation"},
      {"ui", "external_access"},
      {"ui", "permission_retry"},
      {"ui", "plan_confirm"},
      {"ui", "plan_accept"},
      {"ui", "questionnaire"},
      {"ui", "secret_response"},
      {"ui", "feedback"},
      {"agent", "plugin_log"},
      {"agent", "todo_list_created"},
      {"agent", "todo_item_updated"},
      {"agent", "todo_item_added"},
      {"agent", "todo_item_deleted"},
      {"agent", "todo_in_progress_changed"},
      {"agent", "subagent_started"},
      {"agent", "subagent_progress"},
      {"agent", "subagent_completed"},
      {"agent", "subagent_query"},
      {"agent", "subagent_response"},
      {"agent", "subagent_escalated"},
      {"agent", "checkpoint"},
      {"agent", "qa_started"},
      {"agent", "qa_completed"},
      {"agent", "session_title_updated"},
  };
  // Stops the test on a mismatch, since the loop and the checks after it index seen directly.
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].Origin, want[i].origin) << i;
    EXPECT_EQ(seen[i].Kind, want[i].kind) << i;
    EXPECT_NE(seen[i].Timestamp, base::TimePoint{}) << i;
  }

  EXPECT_EQ(seen[0].StreamEvent().TurnOutputTokens, 7);
  EXPECT_TRUE(seen[1].Confirmation().Approved);
  EXPECT_EQ(seen[1].Confirmation().ToolCallID, "call-1");
  const auto& ext = seen[2].ExternalAccess();
  EXPECT_TRUE(ext.Confirmed);
  EXPECT_FALSE(ext.AllowForSession);
  EXPECT_THAT(ext.Paths, ::testing::ElementsAre("/etc/hosts"));
  EXPECT_EQ(ext.ToolCallID, "call-2");
  EXPECT_TRUE(seen[3].PermissionRetry().Confirmed);
  EXPECT_TRUE(seen[4].PlanConfirm());
  EXPECT_EQ(seen[5].PlanAccept().Feedback, "looks good");
  EXPECT_TRUE(seen[5].PlanAccept().ClearWindow);
  EXPECT_EQ(seen[6].Questionnaire().ToolCallID, "call-q");
  EXPECT_THAT(seen[6].Questionnaire().Answers[0].SelectedOptions, ::testing::ElementsAre("yes", "no"));
  EXPECT_EQ(seen[7].SecretResponse().ToolCallID, "call-3");
  EXPECT_EQ(seen[7].SecretResponse().Result.Secrets.at("TOKEN"), "s3cret");
  EXPECT_EQ(seen[8].Feedback().Turn, 4);
  EXPECT_EQ(seen[8].Feedback().WindowJSON, "[]");
  EXPECT_EQ(seen[9].PluginLog().Message, "hello");
  EXPECT_EQ(seen[10].TodoListCreated().Items.at(0).ActiveForm, "writing tests");
  EXPECT_EQ(seen[11].TodoItemUpdated().Item.Order, 3);
  EXPECT_EQ(seen[12].TodoItemAdded().Item.State, "in_progress");
  EXPECT_EQ(seen[13].TodoItemDeleted(), "t1");
  EXPECT_EQ(seen[14].TodoInProgressChanged().Item->Content, "write tests");
  EXPECT_EQ(seen[14].TodoInProgressChanged().CurrentIndex, 2);
  EXPECT_EQ(seen[14].TodoInProgressChanged().TotalCount, 5);
  const auto& started = seen[15].SubagentStarted();
  EXPECT_EQ(started.ParentToolCallID, "parent");
  EXPECT_EQ(started.ShortLabel, "short");
  // The started and progress payloads share fields that their emit calls do not all take. What a
  // call has no argument for stays empty or zero: no tool or tokens here, no short label for
  // progress.
  EXPECT_EQ(started.CurrentTool, "");
  EXPECT_EQ(started.TokensUsed, 0);
  const auto& progress = seen[16].SubagentProgress();
  EXPECT_EQ(progress.CurrentTool, "grep");
  EXPECT_EQ(progress.TokensUsed, 99);
  EXPECT_EQ(progress.ShortLabel, "");
  EXPECT_THAT(seen[17].SubagentCompleted().FilesRead, ::testing::ElementsAre("a.go"));
  EXPECT_EQ(seen[18].SubagentQuery().Message, "q");
  EXPECT_EQ(seen[19].SubagentResponse().Response, "r");
  EXPECT_EQ(seen[20].SubagentEscalated().Message, "help");
  EXPECT_EQ(seen[21].Checkpoint().Turn, 6);
  EXPECT_EQ(seen[22].QAStarted().SourceAgentID, "src");
  EXPECT_EQ(seen[23].QACompleted().Error, "err");
  EXPECT_EQ(seen[24].SessionTitleUpdated().Title, "New title");
}

TEST(EventBusDeathTest, AccessorOfAnotherKindAborts) {
  // The threadsafe style runs the death test in a freshly executed copy of the program instead of
  // continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Event ev(kOriginUI, kEventConfirmation, {}, ConfirmationPayload{true, ""});
  // The second argument is matched against the dying process's error output, so the abort message
  // has to name the accessor that was misused.
  EXPECT_DEATH((void)ev.PlanConfirm(), "PlanConfirm");
  Event stream(kOriginAgent, kEventStream, {}, Stream(kStreamEventTip));
  EXPECT_DEATH((void)stream.Confirmation(), "Confirmation");
}

// ---- waiting for answers ----

// A bus whose context the test ends.
struct CancellableBus {
  EventBus bus;
  Context ctx;
  base::CancelFunc cancel;
  CancellableBus() {
    std::tie(ctx, cancel) = base::WithCancel(Context::Background());
    // The function holds its own copy of the context, and cancelling through the member still
    // reaches it because copies share the same state. Ending it is what makes a wait on this bus
    // give up.
    bus.SetContextFunc([c = ctx] { return c; });
  }
};

TEST(EventBusAwaitTest, EndedBusContextReturnsAtOnceAndLeavesNoListener) {
  CancellableBus b;
  b.cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.bus.Await(kEventConfirmation).has_value());
  // No answer ever comes: the cap only bounds that wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(b.bus.ListenerCount(), 0u);
}

TEST(EventBusAwaitTest, EventBeforeTheCallIsNotReturned) {
  CancellableBus b;
  b.bus.EmitConfirmation(Context::Background(), false, "early");
  // Await blocks this thread, so the answer must come from another. It waits for the listener
  // count to leave 0, which shows that Await has subscribed; an answer sent sooner would be missed
  // and Await would never return.
  std::thread answer([&] {
    while (b.bus.ListenerCount() == 0) std::this_thread::sleep_for(1ms);
    b.bus.EmitPlanConfirm(Context::Background(), true);  // another kind
    b.bus.EmitConfirmation(Context::Background(), true, "late");
  });
  auto got = b.bus.Await(kEventConfirmation);
  answer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Confirmation().ToolCallID, "late");
  EXPECT_EQ(b.bus.ListenerCount(), 0u);
}

TEST(EventBusAwaitTest, ConcurrentWaitersReturnTheSameNextEvent) {
  CancellableBus b;
  std::optional<Event> got1, got2;
  // Both waiters must be subscribed before the single event goes out, hence the loop until the
  // count is 2. A waiter that came later would block forever and so would its join.
  std::thread w1([&] { got1 = b.bus.Await(kEventPlanAccept); });
  std::thread w2([&] { got2 = b.bus.Await(kEventPlanAccept); });
  while (b.bus.ListenerCount() < 2) std::this_thread::sleep_for(1ms);
  b.bus.EmitPlanAccept(Context::Background(), true, "first", false);
  w1.join();
  w2.join();
  ASSERT_TRUE(got1 && got2);
  EXPECT_EQ(got1->PlanAccept().Feedback, "first");
  EXPECT_EQ(got2->PlanAccept().Feedback, "first");
  // Equal timestamps show that both waiters got the one published event, not two events with the
  // same content.
  EXPECT_EQ(got1->Timestamp, got2->Timestamp);
}

TEST(EventBusAwaitTest, SecondMatchingEventDoesNotReplaceTheCapturedOne) {
  EventBus bus;
  // Subscribes at once, so both confirmations arrive before Wait is called and the first is held
  // until then.
  auto waiter = bus.PrepareAwait(kEventConfirmation);
  bus.EmitConfirmation(Context::Background(), true, "one");
  bus.EmitConfirmation(Context::Background(), false, "two");
  auto got = waiter.Wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Confirmation().ToolCallID, "one");
  // The waiter is still in scope here, so its listener was removed by the capture or the wait, not
  // by its destructor.
  EXPECT_EQ(bus.ListenerCount(), 0u);
  // Waiting again returns the captured event.
  EXPECT_EQ(waiter.Wait()->Confirmation().ToolCallID, "one");
}

TEST(EventBusAwaitTest, AnswerGivenInsideTheQuestionsDeliveryNeedsPrepareAwait) {
  // The user interface answers synchronously from inside the question's
  // delivery, as a test harness or an auto-approving runner does.
  auto answerer = [](EventBus& bus) {
    // Emits from within a delivery on the same bus. The confirmation comes back to this listener
    // as well, but its kind fails the test, so the nesting stops there.
    bus.Subscribe("ui", [&bus](const Context& ctx, const Event& ev) {
      if (ev.Kind == kEventStream && ev.StreamEvent().Type == kStreamEventToolConfirmationNeeded) {
        bus.EmitConfirmation(ctx, true, ev.StreamEvent().ToolCallID);
      }
    });
  };
  StreamEvent question = Stream(kStreamEventToolConfirmationNeeded);
  question.ToolCallID = "call-9";

  {
    EventBus bus;
    answerer(bus);
    // The waiter exists before the question is published, so the answer given during that emit is
    // captured and Wait finds it ready.
    auto waiter = bus.PrepareAwait(kEventConfirmation);
    bus.EmitStreamEvent(Context::Background(), question);
    auto got = waiter.Wait();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Confirmation().ToolCallID, "call-9");
  }
  {
    CancellableBus b;
    answerer(b.bus);
    // The question is asked and answered before Await subscribes, so the answer is lost.
    b.bus.EmitStreamEvent(Context::Background(), question);
    // Nothing else will end the wait below. The count reaches 2 once the waiter has joined the ui
    // listener, and the bus context is cancelled shortly after.
    std::thread stopper([&] {
      while (b.bus.ListenerCount() < 2) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      b.cancel();
    });
    EXPECT_FALSE(b.bus.Await(kEventConfirmation).has_value());
    stopper.join();
  }
}

TEST(EventBusAwaitTest, MatchPredicateAndExtraContext) {
  EventBus bus;
  // The predicate can read the confirmation payload without looking at the kind, because only
  // confirmations are published on this bus. The first is rejected and the waiter stays subscribed
  // for the second.
  auto waiter = bus.PrepareAwait(kEventConfirmation, [](const Event& ev) {
    return ev.Confirmation().ToolCallID == "mine";
  });
  bus.EmitConfirmation(Context::Background(), true, "theirs");
  bus.EmitConfirmation(Context::Background(), false, "mine");
  auto got = waiter.Wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Confirmation().Approved);

  auto other = bus.PrepareAwait(kEventConfirmation);
  auto [turn, cancelTurn] = base::WithCancel(Context::Background());
  std::thread stopper([&, c = cancelTurn] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // The context passed to Wait ends this one wait, although the bus itself was given no context
  // that could end.
  EXPECT_FALSE(other.Wait(turn).has_value());
  stopper.join();
  EXPECT_EQ(bus.ListenerCount(), 0u);
}

TEST(EventBusAwaitTest, DroppedWaiterUnsubscribes) {
  EventBus bus;
  {
    auto waiter = bus.PrepareAwait(kEventConfirmation);
    EXPECT_EQ(bus.ListenerCount(), 1u);
    EXPECT_TRUE(bus.HasListener(waiter.Key()));
    // Moving hands over the one subscription: the count stays 1, and the end of the block removes
    // the listener although two waiter objects are destroyed.
    auto moved = std::move(waiter);
    EXPECT_EQ(bus.ListenerCount(), 1u);
  }
  EXPECT_EQ(bus.ListenerCount(), 0u);
}

// The third waiter belongs to a second bus and still gets number 3, so keys do not repeat between
// buses. The exit code carries the result back, as the checks run in a child process.
TEST(EventBusAwaitDeathTest, WaiterKeysCountFromOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so the process-wide counter starts at zero.
  EXPECT_EXIT(
      {
        EventBus bus;
        auto w1 = bus.PrepareAwait(kEventConfirmation);
        auto w2 = bus.PrepareAwait(kEventConfirmation);
        EventBus other;
        auto w3 = other.PrepareAwait(kEventConfirmation);
        bool ok = w1.Key() == "event-waiter-1" && w2.Key() == "event-waiter-2" &&
                  w3.Key() == "event-waiter-3";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- concurrency ----

constexpr int kPublishers = 8;
constexpr int kEventsEach = 1500;

// Checks that each publisher's events arrive in order. Publisher p's slot is
// written only on publisher p's thread, so no lock is needed.
struct OrderTracker {
  // Starts at -1 so that sequence number 0 counts as in order. A repeated number counts as out of
  // order too, so a listener called twice for one event is caught.
  std::array<int64_t, kPublishers> last;
  std::array<int64_t, kPublishers> count{};
  // Atomic because the publisher threads share it, unlike the slots above.
  std::atomic<int> outOfOrder{0};
  OrderTracker() { last.fill(-1); }

  // The input token field carries the publisher's number and indexes the arrays, so it must be
  // below kPublishers. Gaps are not reported here, since a listener that comes and goes may miss
  // events; the totals catch them for steady listeners.
  void See(const Event& ev) {
    const auto& se = ev.StreamEvent();
    auto p = se.TurnInputTokens;
    auto n = se.TurnOutputTokens;
    if (n <= last[p]) outOfOrder.fetch_add(1);
    last[p] = n;
    ++count[p];
  }
  // Reads the plain counters of all publishers, so call it only after their threads have been
  // joined.
  int64_t Total() const {
    int64_t t = 0;
    for (auto c : count) t += c;
    return t;
  }
};

TEST(EventBusConcurrencyTest, PublishersListenersAndRemovalsRace) {
  EventBus bus;
  // Steady listeners: never removed, they must see every event in order.
  std::array<OrderTracker, 2> steady;
  bus.Subscribe("steady-0", [&](const Context&, const Event& ev) { steady[0].See(ev); });

  // A listener that removes and re-adds itself during delivery.
  OrderTracker flapper;
  std::atomic<int64_t> flapperCalls{0};
  std::function<void()> subscribeFlapper;
  // Stored in a std::function and captured by reference so that the listener can subscribe itself
  // again from inside its own call.
  subscribeFlapper = [&] {
    bus.Subscribe("flapper", [&](const Context&, const Event& ev) {
      flapper.See(ev);
      // fetch_add returns the old value, so the swap happens on the first call and then on calls
      // 38, 75 and so on.
      if (flapperCalls.fetch_add(1) % 37 == 0) {
        bus.Unsubscribe("flapper");
        subscribeFlapper();
      }
    });
  };
  subscribeFlapper();

  // Listeners that remove and re-add each other during delivery.
  std::array<OrderTracker, 2> pair;
  std::array<std::atomic<int64_t>, 2> pairCalls{};
  std::function<void(int)> subscribePair;
  // Each listener replaces its partner, 1 - i, so one may be removed while another thread is
  // running it. Both removals happen inside a delivery, where waiting for each other's calls could
  // deadlock.
  subscribePair = [&](int i) {
    bus.Subscribe("pair-" + std::to_string(i), [&, i](const Context&, const Event& ev) {
      pair[i].See(ev);
      if (pairCalls[i].fetch_add(1) % 23 == 0) {
        int other = 1 - i;
        bus.Unsubscribe("pair-" + std::to_string(other));
        subscribePair(other);
      }
    });
  };
  subscribePair(0);
  subscribePair(1);

  // Removed by this thread mid-run: nothing may reach it afterwards.
  std::atomic<bool> removed{false};
  std::atomic<int> afterRemoval{0};
  std::atomic<int64_t> beforeRemoval{0};
  auto removeVictim = bus.Subscribe("victim", [&](const Context&, const Event&) {
    if (removed.load()) afterRemoval.fetch_add(1);
    beforeRemoval.fetch_add(1);
  });

  // This entry is last in the list when publishing starts, so the first removal moves it into the
  // gap. It must neither miss an event nor get one twice through such moves.
  bus.Subscribe("steady-1", [&](const Context&, const Event& ev) { steady[1].See(ev); });

  std::atomic<bool> go{false};
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < kEventsEach; ++n) {
        StreamEvent ev;
        ev.Type = kStreamEventTextDelta;
        ev.TurnInputTokens = p;
        ev.TurnOutputTokens = n;
        bus.EmitStreamEvent(Context::Background(), std::move(ev));
      }
    });
  }
  // Lets the publishers start together. The wait for 500 calls that follows puts the removal in
  // the middle of the run, well short of the 12000 events in total.
  go.store(true);
  while (beforeRemoval.load() < 500) std::this_thread::yield();
  removeVictim();
  // Set only after the remover has returned. Setting it earlier would count calls that were still
  // allowed to finish as late ones.
  removed.store(true);
  for (auto& t : publishers) t.join();

  EXPECT_EQ(afterRemoval.load(), 0);
  for (auto& s : steady) {
    EXPECT_EQ(s.outOfOrder.load(), 0);
    // 8 publishers with 1500 events each make 12000, none lost although the list changes
    // throughout.
    EXPECT_EQ(s.Total(), int64_t{kPublishers} * kEventsEach);
  }
  EXPECT_EQ(flapper.outOfOrder.load(), 0);
  EXPECT_GT(flapper.Total(), 0);
  for (auto& t : pair) EXPECT_EQ(t.outOfOrder.load(), 0);
  EXPECT_FALSE(bus.HasListener("victim"));
}

// A removal outside delivery waits for the listener's call running on
// another thread, also one nested in other deliveries there, however deep:
// the relay publishes again from inside its call until the slow listener's
// event comes at the depth asked for.
TEST(EventBusConcurrencyTest, RemovalOutsideDeliveryWaitsForRunningCalls) {
  for (const int64_t depth : {0, 7, 8, 11}) {
    SCOPED_TRACE(depth);
    EventBus bus;
    std::atomic<bool> inside{false}, finished{false};
    // The relay comes before slow in the list, so it goes deeper first. With depth 7 it publishes
    // events numbered 1 to 7, each nested in the one before, and slow acts on number 7 inside
    // eight deliveries.
    bus.Subscribe("relay", [&](const Context& ctx, const Event& ev) {
      const int64_t n = ev.StreamEvent().TurnOutputTokens;
      if (n >= depth) return;
      StreamEvent next = Stream(kStreamEventTip);
      next.TurnOutputTokens = n + 1;
      bus.EmitStreamEvent(ctx, std::move(next));
    });
    auto remove = bus.Subscribe("slow", [&](const Context&, const Event& ev) {
      if (ev.StreamEvent().TurnOutputTokens != depth) return;
      inside.store(true);
      std::this_thread::sleep_for(50ms);
      finished.store(true);
    });
    std::thread publisher([&] { bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventTip)); });
    while (!inside.load()) std::this_thread::yield();
    // Called while slow sleeps on the publisher's thread. A remover that returned without waiting
    // would most likely find finished still false.
    remove();
    EXPECT_TRUE(finished.load());
    publisher.join();
  }
}

// A delivery under way on another thread walks the list it began with while
// this thread changes the list again and again: listeners added meanwhile
// are not called by it, one removed meanwhile is skipped, and the versions
// replaced meanwhile stay readable until it ends (the sanitizers would see
// a freed one read).
TEST(EventBusConcurrencyTest, ADeliveryUnderWayKeepsItsListWhileAnotherThreadChangesIt) {
  EventBus bus;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, goOn = false;
  std::vector<std::string> seen;  // written on the publisher's thread only
  std::atomic<int> late{0};
  bus.Subscribe("first", [&](const Context&, const Event&) {
    seen.push_back("first");
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return goOn; });
  });
  bus.Subscribe("second", [&](const Context&, const Event&) { seen.push_back("second"); });
  bus.Subscribe("third", [&](const Context&, const Event&) { seen.push_back("third"); });
  std::thread publisher([&] { bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventTip)); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  for (int i = 0; i < 50; ++i) {
    bus.Subscribe("late-" + std::to_string(i), [&](const Context&, const Event&) { late.fetch_add(1); });
  }
  // First is still blocked inside the delivery and is released only further down. This removal may
  // wait for calls of second, but waiting for the whole delivery would hang the test.
  bus.Unsubscribe("second");
  for (int i = 0; i < 50; i += 2) bus.Unsubscribe("late-" + std::to_string(i));
  {
    std::lock_guard lock(mu);
    // Changed under the mutex so that the listener cannot check the flag, miss the notification
    // and then sleep.
    goOn = true;
  }
  cv.notify_all();
  publisher.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(late.load(), 0);
  // Three listeners plus 50 added make 53; taking out second and the 25 even-numbered late ones
  // leaves 27.
  EXPECT_EQ(bus.ListenerCount(), 27u);
  // The next delivery walks the list as it is now.
  seen.clear();
  goOn = true;
  // This runs on the test's own thread, so first must find goOn already true or its wait would
  // never end. The 25 odd-numbered late listeners are called once each.
  bus.EmitStreamEvent(Context::Background(), Stream(kStreamEventTip));
  EXPECT_EQ(late.load(), 25);
}


// Registering for the kernel's expedited fences makes the kernel wait for
// every processor once threads run (10-30 ms); registered before main it
// costs microseconds. The probe runs in a fresh copy of this program where
// nothing has used a bus, so only a registration made at start shows.
constexpr int kGetRegistrations = 1 << 9;  // MEMBARRIER_CMD_GET_REGISTRATIONS, kernel 6.3

// The DISABLED_ prefix keeps this out of ordinary runs, where earlier tests may already have used
// a bus. The test below starts it in its own process.
TEST(EventBusFenceProbe, DISABLED_RegisteredBeforeAnyBusIsUsed) {
  const long registered = ::syscall(SYS_membarrier, kGetRegistrations, 0, 0);
  ASSERT_GE(registered, 0) << "the kernel cannot tell its registrations";
  // The kernel answers with a mask of the registration commands made so far, so one bit is tested.
  EXPECT_NE(registered & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0);
}

TEST(EventBusTest, TheProcessIsRegisteredForFastFencesBeforeMainStarts) {
  // An older kernel rejects the query, which says nothing about the bus, so the test is skipped
  // instead of failed.
  if (::syscall(SYS_membarrier, kGetRegistrations, 0, 0) < 0) GTEST_SKIP() << "kernel before 6.3";
  base::ProcessSpec spec;
  // Names the running binary itself, so the probe needs no build path.
  spec.program = "/proc/self/exe";
  spec.args = {"--gtest_filter=EventBusFenceProbe.*", "--gtest_also_run_disabled_tests"};
  spec.merge_stderr = true;
  auto ran = base::RunProcess(Context::Background(), spec);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_TRUE(ran->Succeeded()) << ran->out;
  // A filter that matches no test can also exit with success, so the output must show that the
  // probe ran and passed.
  EXPECT_THAT(ran->out, testing::HasSubstr("[  PASSED  ] 1 test"));
}
}  // namespace
}  // namespace vorlan::agent
