/*
 * Drives the request attempts and their retries against a fake gateway that answers from a queue
 * of prepared replies, in the order they were pushed. Each test queues its failures and successes,
 * makes one call, and then checks the returned result, the logged events and the requests the
 * gateway received. Tests of long limits move a fake clock, while the others use short real
 * delays. The last group first stores two responses on the gateway, so that a later request can
 * continue them and be refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/model/model_call.h"
#include "agent/model/model_testing.h"
#include "agent/model/rate_limit.h"
#include "base/clock.h"
#include "base/context.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The code is null, so the calls have only the status, the type and the message to classify the
// failure by.
testing::Json ErrorBody(const std::string& message, const std::string& type) {
  return {{"error", {{"message", message}, {"type", type}, {"code", nullptr}}}};
}

// The stream is complete, from created to completed, so one of these is enough for a try to
// succeed. The message id derives from the response id: resp_1 gives msg_resp_1.
void PushTextStream(testing::ResponsesFake& fake, const std::string& id, const std::string& text = "ok") {
  testing::ResponsesStream s(id);
  s.Created().Message(0, "msg_" + id, {text}).Completed();
  fake.Push(s);
}

// Fractions are cut off, so 20.9 ms counts as 20. The lower bounds below are thus checked against
// a value that is never rounded up.
int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// ---- rate limits ----

TEST(ModelCallRetry, FiveRateLimitsGiveFourRetriesAndAClassifiableError) {
  GatewayAccess g;
  constexpr milliseconds kUnit(20);
  g.access.Settings().rateLimit = RateLimitConfig{5, kUnit, std::chrono::seconds(10), 0, 0.25};
  // Exactly as many failures are queued as attempts are allowed, so a sixth request would find no
  // prepared reply.
  for (int i = 0; i < 5; ++i) g.fake.PushError(429, ErrorBody("slow down", "rate_limit_error"));
  EventLog log;
  auto res = g.Call(base::Context::Background(), "gpt-5", log.Callback(), TextRequest());
  ASSERT_FALSE(res.has_value());
  // The count in the message is the configured maximum, which includes the first attempt: five
  // sends, of which four are repeats.
  EXPECT_THAT(res.error().Message(), StartsWith("rate limit exceeded after 5 retries: "));
  EXPECT_THAT(res.error().Message(), HasSubstr("slow down"));
  // The final error must still classify as a rate limit after it has been wrapped in the exhausted
  // message.
  EXPECT_TRUE(isRateLimitError(res.error()));
  EXPECT_EQ(g.fake.Requests().size(), 5u);

  EXPECT_EQ(log.OfType(kStreamEventAPIRequestStarted).size(), 5u);
  // The resolved event also ends a series that failed. It comes once, after the last attempt, and
  // not after each wait.
  EXPECT_EQ(log.OfType(kStreamEventRateLimitResolved).size(), 1u);
  EXPECT_EQ(log.entries.back().ev.Type, kStreamEventRateLimitResolved);
  // Each wait runs from a retry notice to the next attempt's start.
  auto retrying = log.OfType(kStreamEventRateLimitRetrying);
  auto started = log.OfType(kStreamEventAPIRequestStarted);
  ASSERT_EQ(retrying.size(), 4u);
  // Notice i belongs to the wait before attempt i + 2, whose start is started[i + 1]. That is why
  // there is one notice fewer than there are starts.
  for (size_t i = 0; i < retrying.size(); ++i) {
    const StreamEvent& ev = retrying[i]->ev;
    EXPECT_EQ(ev.RateLimitAttempt, static_cast<int64_t>(i + 1));
    EXPECT_EQ(ev.RateLimitMaxRetries, 5);
    EXPECT_EQ(ev.RateLimitDelay, 1) << "a delay under a second reports 1";
    EXPECT_THAT(ev.RateLimitError, HasSubstr("429"));
    // The wait doubles each time: 20, 40, 80 and 160 ms for i from 0 to 3.
    const int64_t want = kUnit.count() << i;
    const int64_t waited = Ms(started[i + 1]->at - retrying[i]->at);
    EXPECT_GE(waited, want) << "attempt " << i + 1;
    // A bound a loaded machine cannot reach, that still tells milliseconds
    // from the seconds of the next unit up.
    EXPECT_LE(waited, want * 5 / 4 + 5000) << "attempt " << i + 1;
  }
}

TEST(ModelCallRetry, ResolvedOnlyAfterARetriedSuccess) {
  {
    GatewayAccess g;
    g.access.Settings().rateLimit = RateLimitConfig{5, milliseconds(10), milliseconds(100), 0, 0.25};
    // Two different failures come before the success. The 503 has to count as retryable just like
    // the 429, or the third reply would never be asked for.
    g.fake.PushError(429, ErrorBody("slow down", "rate_limit_error"));
    // The server's Retry-After does not replace the backoff.
    g.fake.PushReply(
        testing::Reply::Json(503, ErrorBody("overloaded", "server_error")).RetryAfterSeconds(30));
    PushTextStream(g.fake, "resp_3", "third time");
    EventLog log;
    auto t0 = Clock::now();
    auto res = g.Call(base::Context::Background(), "gpt-5", log.Callback(), TextRequest());
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    // Far below the 30 s Retry-After: the cap only tells the backoff from it.
    EXPECT_LT(Ms(Clock::now() - t0), 20000);
    EXPECT_EQ(res->id, "resp_3");
    // One notice for each of the two failures, then a single resolved event for the success.
    EXPECT_EQ(log.OfType(kStreamEventRateLimitRetrying).size(), 2u);
    EXPECT_EQ(log.OfType(kStreamEventRateLimitResolved).size(), 1u);
    EXPECT_EQ(log.entries.back().ev.Type, kStreamEventRateLimitResolved) << "after the response's events";
    EXPECT_EQ(log.OfType(kStreamEventTextDelta).size(), 1u);
  }
  {
    // The counterpart: a first attempt that succeeds has nothing to resolve, so neither retry
    // event may appear.
    GatewayAccess g;
    PushTextStream(g.fake, "resp_1");
    EventLog log;
    auto res = g.Call(base::Context::Background(), "gpt-5", log.Callback(), TextRequest());
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_TRUE(log.OfType(kStreamEventRateLimitResolved).empty());
    EXPECT_TRUE(log.OfType(kStreamEventRateLimitRetrying).empty());
    EXPECT_EQ(log.entries.front().ev.Type, kStreamEventAPIRequestStarted);
  }
}

TEST(ModelCallRetry, CancelDuringBackoffReturnsAtOnce) {
  GatewayAccess g;
  // The backoff is far longer than the test may take, so only the cancellation can end it in time.
  g.access.Settings().rateLimit = RateLimitConfig{5, std::chrono::seconds(30), std::chrono::seconds(60), 0, 0};
  g.fake.PushError(429, ErrorBody("slow down", "rate_limit_error"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EventLog log;
  StreamCallback record = log.Callback();
  auto t0 = Clock::now();
  // The cancel happens inside the retry notice, which is sent just before the wait begins. The
  // wait therefore starts with a context that is already cancelled and has to notice it.
  auto res = g.Call(ctx, "gpt-5",
                         [&, cancel = cancel](const StreamEvent& ev) {
                           record(ev);
                           if (ev.Type == kStreamEventRateLimitRetrying) cancel();
                         },
                         TextRequest());
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(base::kCanceled)) << res.error().Message();
  // Far below the 30 s backoff: the cap only tells the cancel from it.
  EXPECT_LT(Ms(Clock::now() - t0), 20000);
  EXPECT_EQ(log.entries.back().ev.Type, kStreamEventRateLimitResolved);
  // No second request goes out after the cancelled wait.
  EXPECT_EQ(g.fake.Requests().size(), 1u);
}

TEST(ModelCallRetry, NonRetryableErrorIsFormattedWithTheRequestID) {
  GatewayAccess g;
  g.access.Settings().rateLimit = RateLimitConfig{5, milliseconds(5), milliseconds(50), 0, 0};
  // The first failure carries an id of its own, so the test can tell whether the message names the
  // latest request or an earlier one.
  g.fake.PushError(429, ErrorBody("slow down", "rate_limit_error"), "req-first");
  g.fake.PushError(400, ErrorBody("bad input item", "invalid_request_error"), "req-abc");
  EventLog log;
  auto res = g.Call(base::Context::Background(), "gpt-5", log.Callback(), TextRequest());
  ASSERT_FALSE(res.has_value());
  const std::string& text = res.error().Message();
  EXPECT_THAT(text, HasSubstr("bad input item"));
  // The id is expected on the last line of the message, after the final line break.
  EXPECT_THAT(text.substr(text.rfind('\n') + 1), "vorlan-request-id: req-abc");
  EXPECT_EQ(g.fake.Requests().size(), 2u);
  // The failing attempt is the second one, so the retry notice sent after the 429 is closed before
  // the error is returned.
  EXPECT_EQ(log.OfType(kStreamEventRateLimitResolved).size(), 1u) << "an earlier attempt had failed";
}

// ---- the first-response guard and the idle watchdog ----

TEST(ModelCallFirstResponse, SilentGatewayIsTriedThreeTimesUnderAGrowingLimit) {
  GatewayAccess g;
  // The three tries get 100, 200 and 300 ms on the fake clock.
  g.access.Settings().firstResponseTimeout = milliseconds(100);
  for (int i = 0; i < 3; ++i) g.fake.PushReply(testing::Reply::Hang());
  ClockedAttempt call(g, TextRequest());
  // Attempt n is given n times the limit; its timer is armed before its
  // request goes out, so the clock moves only once the gateway has it.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(g.fake.server().WaitForRequests(n, vorlan::testing::kHangLimit));
    // The clock stops 1 ms short of the limit, where the try must still be running. The last
    // millisecond then lets the timer fire, and the next round waits for the request that follows.
    call.clock->Advance(milliseconds(100) * n - milliseconds(1));
    EXPECT_EQ(g.fake.Requests().size(), n) << "attempt " << n << " was cut before its limit";
    call.clock->Advance(milliseconds(1));
  }
  auto res = call.Result();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(res->has_value());
  // The 300ms is the limit of the third try, although the three tries together took 600 ms.
  EXPECT_THAT(res->error().Message(), StartsWith("no response data received within 300ms after 3 attempts: "));
  // The timeout error wraps the failure of the cancelled try, so it still answers to the cancel
  // error.
  EXPECT_TRUE(res->error().Is(base::kCanceled));
  EXPECT_EQ(g.fake.Requests().size(), 3u);
}

TEST(ModelCallFirstResponse, WatcherAbortsABlockedTransferInRealTime) {
  GatewayAccess g;
  // This test runs on the real clock, to show that the cancel reaches a transfer blocked in the
  // transport and does more than set a flag.
  g.access.Settings().firstResponseTimeout = std::chrono::seconds(1);
  testing::SseStream hung;
  // The stream hangs before its first chunk, so no event arrives to disarm the timer.
  hung.HangAfter(0);
  g.fake.PushReply(testing::Reply::Stream(hung));
  PushTextStream(g.fake, "resp_2");
  EventLog log;
  auto t0 = Clock::now();
  auto res = g.Attempt(base::Context::Background(), log.Callback(), TextRequest());
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->id, "resp_2");
  // The second try starts only after the first has used up its whole 1 s limit, hence the lower
  // bound.
  EXPECT_GE(Ms(Clock::now() - t0), 1000);
  // The server has to see the client leave, which shows that the abandoned transfer was really
  // closed.
  EXPECT_EQ(hung.WaitDone(std::chrono::seconds(5)), testing::StreamOutcome::kClientGone);
}

// The first-response limit (30 s) is shorter than the idle limit (120 s):
// once the first event has come, only the watchdog ends the silent stream,
// and the first-response guard does not try again. Both limits are longer
// than a test waits in real time, so only the call's clock can pass them.
TEST(ModelCallFirstResponse, StreamSilentAfterItsFirstEventIsCutByTheWatchdogOnly) {
  GatewayAccess g;
  g.access.Settings().firstResponseTimeout = std::chrono::seconds(30);
  g.access.Settings().idleStreamLimit = std::chrono::seconds(120);
  g.access.Settings().idleStreamTick = std::chrono::seconds(5);
  testing::ResponsesStream s("resp_silent");
  // Three events are prepared and the stream hangs after the third, so the first response has come
  // but the final one never does.
  s.Created().Added(0, testing::MessageItem("msg_1", "", "in_progress")).TextDelta("msg_1", 0, "Hel");
  testing::SseStream served = s.ToStream();
  served.HangAfter(3);
  g.fake.Push(s, served);
  ClockedAttempt call(g, TextRequest());
  // Past both limits: the tick after 120 s of silence cuts the stream.
  call.ExpectCutAfterSilenceOf(std::chrono::seconds(125));
  EXPECT_EQ(g.fake.Requests().size(), 1u) << "the first event came in time";
}

TEST(ModelCallFirstResponse, StreamsWithoutAFinalResponseAreTriedThreeTimes) {
  GatewayAccess g;
  // The limit must be positive here, since a limit of zero would allow one try only.
  g.access.Settings().firstResponseTimeout = std::chrono::seconds(5);
  // Each stream ends in good order but holds no event at all, so the tries fail for want of a
  // response and not through the timer.
  for (int i = 0; i < 3; ++i) g.fake.PushReply(testing::Reply::Stream(testing::SseStream().Chunk("data: [DONE]\n\n")));
  // The attempt is given no callback, which also covers the path where events have nobody to go
  // to.
  auto res = g.Attempt(base::Context::Background(), nullptr, TextRequest());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "stream completed without final response payload");
  EXPECT_EQ(g.fake.Requests().size(), 3u);
}

TEST(ModelCallFirstResponse, NonStreamedCallReplaysItsReasoning) {
  GatewayAccess g;
  g.access.Settings().disableStreaming = true;
  // The second reasoning part is empty and must be skipped, so a single delta is expected between
  // start and complete.
  testing::Json output = testing::Json::array(
      {testing::ReasoningItem("rs_1", {"weighing the options", ""}), testing::MessageItem("msg_1", "done")});
  g.fake.PushReply(testing::Reply::Json(
      200, testing::ResponseObject("resp_plain", "completed", output, testing::UsageObject(3, 0, 2, 1))));
  EventLog log;
  auto res = g.Attempt(base::Context::Background(), log.Callback(), TextRequest());
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->OutputText(), "done");
  // The message text produces no event on this route. Only the reasoning is replayed, and the
  // answer is read from the returned response.
  EXPECT_THAT(log.Types(), ElementsAre(kStreamEventReasoningStart, kStreamEventReasoningDelta,
                                       kStreamEventReasoningComplete));
  EXPECT_EQ(log.entries[1].ev.ReasoningDelta, "weighing the options");
  EXPECT_EQ(log.entries[2].ev.ReasoningText, "weighing the options");
  // A plain call must leave the stream field out of the request body altogether.
  EXPECT_FALSE(g.fake.Bodies().back().contains("stream"));
}

TEST(ModelCallWatchdog, ClosesOnceAfterTheLimitOnItsClockAndStopsCleanly) {
  auto clock = std::make_shared<base::FakeClock>();
  std::mutex mu;
  std::condition_variable closed;
  int closes = 0;
  // The watchdog calls this on its own thread, so the count is changed under the lock and the
  // waiting test is notified.
  auto onClose = [&] {
    {
      std::lock_guard lock(mu);
      ++closes;
    }
    closed.notify_all();
  };

  // Silent: the tick after the limit closes it, once.
  StreamActivity silent(clock);
  auto stop = startIdleStreamWatchdog(&silent, std::chrono::seconds(180), onClose, std::chrono::seconds(30));
  // At 180 s the silence only equals the limit, so this step closes nothing. The next 30 s bring
  // the tick that does.
  clock->Advance(std::chrono::seconds(180));
  clock->Advance(std::chrono::seconds(30));
  {
    std::unique_lock lock(mu);
    // The fake clock decides when the tick is due, but the check runs on another thread, so the
    // test waits for it in real time.
    ASSERT_TRUE(closed.wait_for(lock, std::chrono::seconds(5), [&] { return closes == 1; }));
  }
  // Another 300 s would hold ten more ticks. None may close the stream again, because the watchdog
  // ended with its first close.
  clock->Advance(std::chrono::seconds(300));
  // Stopping twice, and after the watchdog has already ended, must be harmless.
  stop();
  stop();
  EXPECT_EQ(closes, 1);

  // Activity at every tick keeps it quiet; stop ends it without a close.
  StreamActivity busy(clock);
  auto stop2 = startIdleStreamWatchdog(&busy, std::chrono::seconds(180), onClose, std::chrono::seconds(30));
  // Twenty steps of 29 s add up to 580 s, well past the limit, yet no check sees more than 29 s of
  // silence because each step ends with a touch.
  for (int i = 0; i < 20; ++i) {
    clock->Advance(std::chrono::seconds(29));
    busy.Touch();
  }
  stop2();
  EXPECT_EQ(closes, 1);
  // Neither watchdog may leave a timer behind on the clock once it is stopped.
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(ModelCallWatchdog, IdleStallFiresOnTheContextsClock) {
  GatewayAccess g;
  // The idle settings keep their defaults here, so the test also fixes those values. The
  // first-response limit is only 10 s and would fire long before them if the first event did not
  // disarm it.
  g.access.Settings().firstResponseTimeout = std::chrono::seconds(10);
  testing::ResponsesStream s("resp_stall");
  s.Created().Added(0, testing::MessageItem("msg_1", "", "in_progress")).TextDelta("msg_1", 0, "Hel");
  testing::SseStream served = s.ToStream();
  served.HangAfter(3);
  g.fake.Push(s, served);
  ClockedAttempt call(g, TextRequest());
  // The idle limit is 180 s, checked every 30 s: the check at 210 s cuts it.
  call.ExpectCutAfterSilenceOf(std::chrono::seconds(210));
  EXPECT_EQ(g.fake.Requests().size(), 1u) << "the first event came in time";
}

// ---- stateful recovery ----

// A window of two stored responses: A answered "hi", B asked for call_x,
// and the call's output follows; the server holds the first four items.
struct StatefulScene {
  StatefulScene() {
    using testing::Json;
    Json user1 = {{"type", "message"}, {"role", "user"}, {"content", "hi"}};
    Json user2 = {{"type", "message"}, {"role", "user"}, {"content", "list the files"}};
    Json output = {{"type", "function_call_output"}, {"call_id", "call_x"}, {"output", "a.txt"}};
    testing::ResponsesStream a("resp_A");
    a.Created().Message(0, "msg_A", {"hello"}).Completed();
    testing::ResponsesStream b("resp_B");
    b.Created().FunctionCall(0, "fc_1", "call_x", "list_files", {"{}"}).Completed();
    g.fake.Push(a);
    g.fake.Push(b);
    // These two real attempts use up the two queued streams and put resp_A and resp_B on the fake
    // gateway. They also account for the first two requests it records, which the tests have to
    // skip.
    responses::CreateRequest req = TextRequest();
    req.input = {user1.dump()};
    EXPECT_TRUE(g.Attempt(base::Context::Background(), nullptr, req).has_value());
    req.previous_response_id = "resp_A";
    req.input = {user2.dump()};
    EXPECT_TRUE(g.Attempt(base::Context::Background(), nullptr, req).has_value());

    // The metadata marks which response each output item came from. This is how the rewind can
    // find the point after resp_A, at index 2, where the second user message begins.
    window = {WindowItem::Verbatim(user1.dump()),
              addItemMetadata({{"vorlan:response_id", "resp_A"}}, WindowItem::Verbatim(a.output()[0].dump())),
              WindowItem::Verbatim(user2.dump()),
              addItemMetadata({{"vorlan:response_id", "resp_B"}}, WindowItem::Verbatim(b.output()[0].dump())),
              WindowItem::Verbatim(output.dump())};
    g.session.window = window;
    g.session.previousResponseID = "resp_B";
    // The first four items count as held by the server, so a normal follow-up sends only item 4,
    // the output of the call.
    g.session.syncedWindowSize = 4;
    request = TextRequest();
    request.previous_response_id = "resp_B";
    request.input = {window[4].JSON()};
  }

  // The wording matters: the recovery starts only for an error recognised as a mismatch in the
  // tool history, and this message is such a case.
  void Reject() {
    g.fake.PushError(400, ErrorBody("No tool output found for function call call_x.", "invalid_request_error"));
  }

  GatewayAccess g;
  Window window;
  responses::CreateRequest request;
};

TEST(ModelCallStateful, RewindThenFullReplayAtMostThreeSends) {
  struct Case {
    const char* name;
    int rejections;  // of the three sends
    std::vector<std::string> crumbs;
    bool ok;
  };
  const Case cases[] = {
      {"rewind answers", 1, {"stateful_previous_response_rewind"}, true},
      {"full replay answers",
       2,
       {"stateful_previous_response_rewind", "stateful_tool_replay_full_window"},
       true},
      {"nothing answers",
       3,
       {"stateful_previous_response_rewind", "stateful_tool_replay_full_window"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatefulScene scene;
    for (int i = 0; i < c.rejections; ++i) scene.Reject();
    // When all three sends are refused there is no success to queue.
    if (c.rejections < 3) PushTextStream(scene.g.fake, "resp_C");
    EventLog log;
    auto res = scene.g.Call(base::Context::Background(), "gpt-5", log.Callback(), scene.request,
                           /*stateful=*/true);
    EXPECT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().Message());
    if (!c.ok && !res.has_value()) {
      EXPECT_THAT(res.error().Message(), HasSubstr("No tool output found for function call call_x."));
    }
    // The recovery sends belong to the same attempt, so they are not announced as new requests.
    EXPECT_EQ(log.OfType(kStreamEventAPIRequestStarted).size(), 1u);

    auto bodies = scene.g.fake.Bodies();
    const size_t sends = bodies.size() - 2;  // after the two of the scene
    // One send follows each refusal, up to three: one refusal makes two sends, and two or three
    // refusals make three.
    EXPECT_EQ(sends, static_cast<size_t>(std::min(c.rejections + 1, 3)));
    EXPECT_EQ(bodies[2]["previous_response_id"], "resp_B");
    // The rewind continues A with the window from A's split.
    EXPECT_EQ(bodies[3]["previous_response_id"], "resp_A");
    // The window has five items and the split is at 2, leaving the user message, the call and its
    // output.
    ASSERT_EQ(bodies[3]["input"].size(), 3u);
    EXPECT_EQ(bodies[3]["input"][0]["content"], "list the files");
    if (sends == 3) {
      // The full replay names no earlier response and so has to carry all five items itself.
      EXPECT_FALSE(bodies[4].contains("previous_response_id"));
      EXPECT_EQ(bodies[4]["input"].size(), 5u);
      // The session forgets the stored chain even when the replay is refused as well, since it is
      // dropped before the send.
      EXPECT_EQ(scene.g.session.previousResponseID, "");
      EXPECT_EQ(scene.g.session.syncedWindowSize, 0);
    } else {
      EXPECT_EQ(scene.g.session.previousResponseID, "resp_B") << "a rewind changes no state";
      EXPECT_EQ(scene.g.session.syncedWindowSize, 4);
    }

    const auto& crumbs = scene.g.session.recoveries;
    ASSERT_EQ(crumbs.size(), c.crumbs.size());
    for (size_t i = 0; i < crumbs.size(); ++i) EXPECT_EQ(crumbs[i].message, c.crumbs[i]);
    const base::Json& rewind = crumbs[0].data;
    // These ids are shorter than 18 bytes, so the report shows them uncut.
    EXPECT_EQ(rewind["from_previous_response_id"], "resp_B");
    EXPECT_EQ(rewind["to_previous_response_id"], "resp_A");
    EXPECT_EQ(rewind["rewind_split_index"], 2);
    EXPECT_EQ(rewind["rewind_input_len"], 3);
    if (crumbs.size() > 1) {
      EXPECT_EQ(crumbs[1].data["replay_input_len"], 5);
      // The replay report names the response the attempt began with, and not the resp_A that the
      // rewind tried in between.
      EXPECT_EQ(crumbs[1].data["previous_response_id"], "resp_B");
    }
  }
}

// No attempt ever succeeds without a response: a stateful request whose
// every try ends without a final response fails with that error, which is
// not retried and starts no recovery, so there is no null response to
// replay and the stored conversation is left as it was.
TEST(ModelCallStateful, StreamsWithoutAFinalResponseFailWithoutRecovery) {
  GatewayAccess g;
  g.access.Settings().firstResponseTimeout = std::chrono::seconds(5);
  // One good response comes first, so that resp_B really exists on the gateway and the follow-up
  // fails only for want of a final response.
  PushTextStream(g.fake, "resp_B");
  ASSERT_TRUE(g.Attempt(base::Context::Background(), nullptr, TextRequest()).has_value());
  g.session.previousResponseID = "resp_B";
  g.session.syncedWindowSize = 2;
  for (int i = 0; i < 3; ++i) g.fake.PushReply(testing::Reply::Stream(testing::SseStream().Chunk("data: [DONE]\n\n")));
  responses::CreateRequest req = TextRequest();
  req.previous_response_id = "resp_B";
  EventLog log;
  auto res = g.Call(base::Context::Background(), "gpt-5", log.Callback(), req, /*stateful=*/true);
  ASSERT_FALSE(res.has_value());
  // The error has to stay recognisable through both layers, because it is neither a rate limit nor
  // a tool mismatch and so ends the call at once.
  EXPECT_TRUE(res.error().Is(kNoFinalResponse)) << res.error().Message();
  EXPECT_EQ(g.fake.Requests().size(), 4u) << "the stored response, then three tries of one attempt";
  EXPECT_TRUE(g.session.recoveries.empty());
  EXPECT_EQ(g.session.previousResponseID, "resp_B");
  EXPECT_EQ(g.session.syncedWindowSize, 2);
}

}  // namespace
}  // namespace vorlan::agent
