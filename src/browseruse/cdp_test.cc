/*
 * Exercises CDPClient against a WebSocket server running in the test process, with no browser.
 * Each test queues a script before the client dials; a Then step waits for one frame from the
 * client and sends its listed messages, so the test's own calls drive the server. Command ids
 * count from 1 in the order sent, and the scripted replies name those ids, which makes the order
 * of Send calls part of every script. Handlers run on other threads than the test's, so what they
 * share with it is atomic, locked or read after a wait.
 */
#include "browseruse/cdp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/eventually.h"
#include "testing/ws_server.h"

namespace vorlan::browseruse {
namespace {

using ::vorlan::testing::WsMessage;
using ::vorlan::testing::WsScript;
using ::vorlan::testing::WsServer;

// rest is spliced in unchecked after the id, so one reply can carry a result, an error, a
// sessionId or several of them. reply(1) gives {"id":1,"result":{}}.
WsMessage reply(int id, const std::string& rest = R"("result":{})") {
  return WsMessage::Text("{\"id\":" + std::to_string(id) + "," + rest + "}");
}

class CDPFakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start().has_value()); }
  // The script has to be pushed before Start, since the dial is what picks it up.
  std::unique_ptr<CDPClient> start(WsScript script) {
    server_.Push(std::move(script));
    auto client = std::make_unique<CDPClient>(server_.url(), Headers{{"X-Probe", "1"}});
    auto started = client->Start(base::Context::Background());
    // ASSERT_TRUE works only in functions returning void, so a failed start is recorded here and
    // the client is still returned. The streamed error() is evaluated only on failure.
    EXPECT_TRUE(started.has_value()) << started.error().Message();
    return client;
  }
  // Parses what the first connection has sent so far. Call it after a Send has returned: at(0)
  // throws when nothing has connected, and every frame must be valid JSON.
  std::vector<base::Json> received() {
    std::vector<base::Json> out;
    auto connections = server_.Connections();
    for (const auto& m : connections.at(0).received) out.push_back(*base::ParseJSON(m.data));
    return out;
  }
  // The fixture outlives the test body, so a client local to a test is gone before its server is.
  WsServer server_;
};

TEST_F(CDPFakeTest, FrameShapesAndReplies) {
  auto client = start(WsScript()
                          .Then({reply(1, R"("result":{"n":3,"s":"x","a":[1,{"b":2}]})")})
                          .Then({reply(2, R"("error":{"code":-32000,"message":"No target"},"result":{"x":1})")})
                          .Then({reply(3, R"("sessionId":"S")")})
                          .Then({reply(4, R"("result":5)")}));
  auto first = client->Send(base::Context::Background(), "A.none", std::nullopt, "");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The reply says 3, not 3.0: the client hands integers over as doubles, nested ones included.
  EXPECT_TRUE((*first)["n"].is_number_float());
  EXPECT_EQ((*first)["n"].get<double>(), 3.0);
  EXPECT_TRUE((*first)["a"][1]["b"].is_number_float());

  // This reply holds both an error and a result; the error must win.
  auto second = client->Send(base::Context::Background(), "B.empty", base::Json::object(), "S1");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "No target");

  // The reply has neither result nor error, which counts as success with an empty object.
  auto third = client->Send(base::Context::Background(), "C.params",
                            base::Json{{"url", "about:blank"}}, "");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, base::Json::object());

  // A result that is present but no object (5) is a failure, unlike a missing one.
  auto fourth = client->Send(base::Context::Background(), "D.bad", std::nullopt, "");
  EXPECT_FALSE(fourth.has_value());

  auto frames = received();
  ASSERT_EQ(frames.size(), 4u);
  auto connections = server_.Connections();
  // Compared as raw text to pin the member order and what is left out: no params and an empty
  // session add no member, while an empty params object is still sent as {}.
  EXPECT_EQ(connections.at(0).received[0].data, R"({"id":1,"method":"A.none"})");
  EXPECT_EQ(connections.at(0).received[1].data,
            R"({"id":2,"method":"B.empty","params":{},"sessionId":"S1"})");
  EXPECT_EQ(frames[2], (base::Json{{"id", 3}, {"method", "C.params"}, {"params", {{"url", "about:blank"}}}}));
  EXPECT_EQ(connections.at(0).handshake.headers.Get("X-Probe"), "1");
}

// The first command gets no answer in time. The second one sets off the junk, a reply to an id not
// sent (99), the late reply to id 1 and last its own reply, all on one connection.
TEST_F(CDPFakeTest, LateReplyIsDroppedAndJunkIgnored) {
  auto client = start(WsScript()
                          .Then({})
                          .Then({WsMessage::Text("not json"), WsMessage::Text("[1,2]"),
                                 WsMessage::Text(R"({"params":{}})"),
                                 WsMessage::Text(R"({"id":"x","result":{}})"), reply(99), reply(1),
                                 reply(2, R"("result":{"ok":true})")}));
  auto late = client->SendWithTimeout("Slow.call", std::nullopt, "", std::chrono::milliseconds(100));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "context deadline exceeded");
  // If the late reply to id 1 were taken for this call's, the result would be {} and have no "ok".
  // Getting true shows that replies are matched by id and not by arrival.
  auto next = client->SendWithTimeout("Next.call", std::nullopt, "", std::chrono::seconds(5));
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ((*next)["ok"], true);
  EXPECT_FALSE(client->Closed());
}

TEST_F(CDPFakeTest, NotStartedStopTwiceAndDroppedConnection) {
  // Nothing is dialled: without Start, Send fails on the client's own state.
  CDPClient idle("ws://127.0.0.1:1", {});
  auto none = idle.Send(base::Context::Background(), "X", std::nullopt, "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "cdp client not started");

  auto client = start(WsScript().Then({}).Drop());
  // The context has no deadline, so this call returns only because the dropped connection ends the
  // commands still waiting.
  auto waiting = client->Send(base::Context::Background(), "Never.answered", std::nullopt, "");
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().Message(), "cdp client closed");
  EXPECT_TRUE(client->Closed());
  EXPECT_TRUE(client->Stop().has_value());
  EXPECT_TRUE(client->Stop().has_value());
  EXPECT_FALSE(client->Send(base::Context::Background(), "After", std::nullopt, "").has_value());
}

// A WebSocket upgrade succeeds with status 101, so a 404 must give an error that mentions 101. The
// failed Start leaves the client in the not-started state, as the Send afterwards shows.
TEST_F(CDPFakeTest, FailedDialIsReturned) {
  server_.Push(WsScript().Reject(404));
  CDPClient client(server_.url(), {});
  auto started = client.Start(base::Context::Background());
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().Message().find("101"), std::string::npos) << started.error().Message();
  EXPECT_EQ(client.Send(base::Context::Background(), "X", std::nullopt, "").error().Message(),
            "cdp client not started");
}

// The event comes ahead of the reply to Outer, and its handler sends a command of its own, id 2,
// then blocks for the answer. Were handlers run on the thread that reads the socket, that answer
// could not be read and the inner call would time out.
TEST_F(CDPFakeTest, HandlerMaySendAndWait) {
  auto client = start(WsScript()
                          .Then({WsMessage::Text(R"({"method":"Target.attachedToTarget","params":{"x":1},"sessionId":"S"})"),
                                 reply(1)})
                          .Then({reply(2, R"("result":{"inner":1})")}));
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::string gotSession;
  client->Register("Target.attachedToTarget", [&](CDPEvent ev) {
    gotSession = ev.sessionId;
    auto r = client->SendWithTimeout("Inner.call", std::nullopt, ev.sessionId, std::chrono::seconds(5));
    // Set after gotSession is written: a test that has seen done become true can read the plain
    // string without a race.
    done = r.has_value() && (*r)["inner"] == 1.0;
  });
  // A second handler for the same method is added beside the first, and each runs once for the
  // event.
  client->Register("Target.attachedToTarget", [&](CDPEvent) { ++seen; });
  ASSERT_TRUE(client->Send(base::Context::Background(), "Outer", std::nullopt, "").has_value());
  // Outer's reply may arrive while the handler is still waiting for Inner, so the test waits for
  // both handlers before it looks at their results.
  vorlan::testing::Eventually([&] { return done && seen == 1; });
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(gotSession, "S");
}

TEST_F(CDPFakeTest, EventBurstRunsOnBoundedPool) {
  constexpr int kEvents = 2000;
  std::vector<WsMessage> burst;
  for (int i = 0; i < kEvents; ++i) {
    burst.push_back(WsMessage::Text(R"({"method":"Network.requestWillBeSent","params":{"i":)" +
                                    std::to_string(i) + "}}"));
  }
  // An event with no handler must not hold up WaitHandled below.
  burst.push_back(WsMessage::Text(R"({"method":"Unhandled.event"})"));
  burst.push_back(reply(1));
  auto client = start(WsScript().Then(burst));
  std::atomic<int> count{0}, running{0}, maxRunning{0};
  client->Register("Network.requestWillBeSent", [&](CDPEvent) {
    int now = ++running;
    int prev = maxRunning.load();
    // Raises the maximum without losing another thread's update. With prev 3 and now 5, if another
    // thread stores 6 first, the exchange fails and loads 6 into prev, and the loop ends because 5
    // is not above 6.
    while (now > prev && !maxRunning.compare_exchange_weak(prev, now)) {
    }
    // Makes handlers overlap: on one thread 2000 events would take at least 0.4 s, so the backlog
    // calls for more threads, which the last check expects.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --running;
    ++count;
  });
  ASSERT_TRUE(client->Send(base::Context::Background(), "Go", std::nullopt, "").has_value());
  // Every event that came before the reply has been through its handler.
  ASSERT_TRUE(client->WaitHandled(base::Context::Background()).has_value());
  EXPECT_EQ(count, kEvents);
  EXPECT_LE(maxRunning, kHandlerThreads);
  EXPECT_LE(client->HandlerThreadCount(), kHandlerThreads);
  EXPECT_GT(client->HandlerThreadCount(), 1);
}

// The browser never answers a command in a session it detached (the page
// closed): such a command ends with the detach, one on another session gets
// its answer.
TEST_F(CDPFakeTest, ACommandInADetachedSessionEndsWithTheDetach) {
  // The third command is the trigger: its frame releases the detach of S, the answer to id 2 on
  // session O and the answer to id 3. Id 1, sent on S, is not answered at all.
  auto client = start(WsScript().Then({}).Then({}).Then(
      {WsMessage::Text(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S","targetId":"T"}})"),
       reply(2, R"("sessionId":"O","result":{"other":1})"), reply(3)}));
  const base::Context bg = base::Context::Background();
  auto received = [&](size_t n) {
    return vorlan::testing::Eventually([&] {
      auto c = server_.Connections();
      return !c.empty() && c[0].received.size() >= n;
    });
  };
  // The limit only bounds a hang.
  auto inClosed = std::async(std::launch::async, [&] {
    return client->SendWithTimeout("Runtime.evaluate", std::nullopt, "S", vorlan::testing::kHangLimit);
  });
  // Waiting for each frame before the next call fixes the ids: 1 for session S, 2 for O. If a
  // check fails here, the futures' destructors wait for their calls while client still exists.
  ASSERT_TRUE(received(1));
  auto inOther = std::async(std::launch::async, [&] { return client->Send(bg, "Runtime.evaluate", std::nullopt, "O"); });
  ASSERT_TRUE(received(2));
  ASSERT_TRUE(client->Send(bg, "Target.getTargets", std::nullopt, "").has_value());
  auto ended = inClosed.get();
  ASSERT_FALSE(ended.has_value());
  // The cause tells an end by detach from a time-out, which would also leave no value.
  EXPECT_TRUE(ended.error().Is(kSessionDetached)) << ended.error().Message();
  auto answered = inOther.get();
  ASSERT_TRUE(answered.has_value()) << answered.error().Message();
  EXPECT_EQ((*answered)["other"], 1.0);
  EXPECT_FALSE(client->Closed());
}

// A handler still running holds the wait until it returns; the caller's
// context ends it sooner.
TEST_F(CDPFakeTest, WaitHandledWaitsForRunningHandlers) {
  auto client = start(WsScript().Then({WsMessage::Text(R"({"method":"Slow.event"})"), reply(1)}));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool entered = false;
  client->Register("Slow.event", [&](CDPEvent) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The wait gives up mu while it blocks, so the test can take the lock to see entered and later
    // to set release.
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(client->Send(base::Context::Background(), "Go", std::nullopt, "").has_value());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the wait starts. The handler is known to be running and cannot finish yet, so
  // the cancelled context is what ends WaitHandled.
  cancel();
  auto cut = client->WaitHandled(ctx);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "context canceled");
  // Release comes from another thread so that the wait below can begin with the handler still
  // held; it must succeed whichever comes first.
  std::thread releaser([&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  EXPECT_TRUE(client->WaitHandled(base::Context::Background()).has_value());
  releaser.join();
}

}  // namespace
}  // namespace vorlan::browseruse
