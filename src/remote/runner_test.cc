/*
 * Checks how a RemoteRunner makes, uses, loses and regains its websocket connection. A scripted
 * server plays one script per connection and releases a step for each message received, while a
 * fake clock lets the tests reach timeouts and back-off delays without real waiting. A connection
 * opens with initialize, then a terminal list request if binary terminals were accepted, then the
 * environment.start bootstrap, and ids count on from one connection to the next. Whether a lost
 * connection is dialled again depends on how it ended and on whether a run, begun with beginRun,
 * is active.
 */
#include "remote/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/eventually.h"
#include "testing/testing.h"

namespace vorlan::remote {
namespace {

using namespace std::chrono_literals;
using ::vorlan::testing::WsMessage;
using ::vorlan::testing::WsScript;
using ::vorlan::testing::WsServer;

// The capabilities are pasted in as JSON text, so a test can also pass a list with unusual
// entries. By default nothing is accepted, and the handshake then skips the terminal list.
WsMessage InitReply(int id, const std::string& caps = "[]") {
  return WsMessage::Text(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"acceptedCapabilities":{}}}}})", id, caps));
}

// The terminal list that a binary-mode handshake asks for.
WsMessage EmptyTerminalList(int id) {
  return WsMessage::Text(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"sessions":[]}}}})", id));
}

// Declared before the runner in each test, so the server and clock outlive it. A connection for
// which no script was pushed is refused, which the reconnect tests rely on.
struct RunnerPeer {
  RunnerPeer() { EXPECT_TRUE(server.Start().has_value()); }
  // The default key has a blank on each side, so the tests can see where it is trimmed and where
  // it is sent as stored.
  std::unique_ptr<RemoteRunner> Make(std::string key = " tok ") {
    RemoteInit init;
    init.AgentID = "A";
    init.WorkspaceSessionID = "E";
    init.APIKey = std::move(key);
    init.APIEndpoint = server.url() + "/api/";
    RemoteRunnerOptions opts;
    opts.clock = clock;
    return std::make_unique<RemoteRunner>(init, "", opts);
  }
  WsServer server;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
};

TEST(RemoteRunnerTest, HandshakeSendsInitializeThenBootstrap) {
  RunnerPeer peer;
  // The number in the capability list checks that an entry that is not a string does no harm: the
  // other entry is still accepted.
  peer.server.Push(
      WsScript().Then({InitReply(1, R"([1,"terminal-binary"])")}).Then({EmptyTerminalList(2)}).Then({}));
  auto runner = peer.Make();
  ASSERT_TRUE(runner->ensureStream().has_value());
  // The bootstrap gets no reply, so the return of ensureStream does not prove that the server has
  // recorded it yet.
  ASSERT_TRUE(peer.server.WaitForMessages(3, 5s));
  auto conns = peer.server.Connections();
  ASSERT_EQ(conns.size(), 1u);
  // The key goes as stored; only HTTP itself drops the trailing blank.
  EXPECT_EQ(conns[0].handshake.Header("Authorization"), "Bearer  tok");
  EXPECT_EQ(conns[0].handshake.target, "/api/environment/runtime/ws?environmentId=E");
  EXPECT_EQ(conns[0].received[0].data,
            R"({"jsonrpc":"2.0","id":1,"method":"environment.initialize","params":{"client":{"name":"cli2"},)"
            R"("protocolVersion":"1.0.0","capabilities":["control-plane","event-plane","terminal",)"
            R"("terminal-binary","todo","plan","questionnaire","secrets","compaction"]}})");
  EXPECT_EQ(conns[0].received[1].data, R"({"jsonrpc":"2.0","id":2,"method":"environment.terminalList","params":{}})");
  // The comparison is by text, so it fixes the field order too. The key is trimmed in this
  // message, unlike in the Authorization header.
  EXPECT_EQ(conns[0].received[2].data,
            fmt::format(R"({{"jsonrpc":"2.0","id":3,"method":"environment.start","params":{{"mode":"chat",)"
                        R"("reasoningEffort":"low","experienceMode":"developer","apiEndpoint":"{}/api/",)"
                        R"("apiKey":"tok"}}}})",
                        peer.server.url()));
  EXPECT_TRUE(runner->Connected());
  EXPECT_TRUE(runner->terminalBinaryEnabled());
}

TEST(RemoteRunnerTest, DeferredConnectAndBinaryFramesShareTheConnection) {
  RunnerPeer peer;
  peer.server.Push(WsScript().Then({InitReply(1, R"(["terminal-binary"])")}).Then({EmptyTerminalList(2)}).Then({}));
  auto runner = peer.Make();
  auto cmd = runner->EnsureConnectedCmd("T");
  EXPECT_TRUE(peer.server.Connections().empty());  // nothing happens until invoked
  auto msg = cmd();
  // The id given to the command comes back in its message, not the runner's own id A.
  EXPECT_EQ(msg.AgentID, "T");
  EXPECT_FALSE(msg.Error.has_value());
  // The literal is split because the hex escape would otherwise swallow the letters after it, and
  // the length is given because the zero byte would end a C string.
  ASSERT_TRUE(runner->sendBinary(std::string("\x01\x00" "ab", 4)).has_value());
  ASSERT_TRUE(peer.server.WaitForMessages(4, 5s));
  auto conns = peer.server.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].received[3], WsMessage::Binary(std::string("\x01\x00" "ab", 4)));

  // With no endpoint set the command still returns its message, and the failure travels in the
  // Error field.
  RemoteInit blank;
  RemoteRunner cold(blank, "", RemoteRunnerOptions{std::nullopt, peer.clock});
  auto failed = cold.EnsureConnectedCmd("U")();
  ASSERT_TRUE(failed.Error.has_value());
  EXPECT_EQ(failed.Error->Message(), "missing API endpoint for remote websocket");
}

TEST(RemoteRunnerTest, ConcurrentColdCallersMakeOneConnection) {
  RunnerPeer peer;
  peer.server.Push(WsScript().Then({InitReply(1)}).Then({}));
  auto runner = peer.Make();
  // Both threads may find the runner unconnected. One must dial and the other share the outcome,
  // leaving one connection with two messages: initialize and bootstrap.
  std::thread other([&] { EXPECT_TRUE(runner->ensureStream().has_value()); });
  EXPECT_TRUE(runner->ensureStream().has_value());
  other.join();
  ASSERT_TRUE(peer.server.WaitForMessages(2, 5s));
  // An extra connection cannot be waited for if it must not come, so this gives a second dial time
  // to show itself.
  std::this_thread::sleep_for(50ms);
  auto conns = peer.server.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].received.size(), 2u);
}

TEST(RemoteRunnerTest, InitializeFailures) {
  {
    RunnerPeer peer;
    // An error reply to initialize fails the call with its code and message, and the runner then
    // ends the connection instead of keeping it half set up.
    peer.server.Push(WsScript().Then({WsMessage::Text(R"({"id":1,"error":{"code":-32000,"message":"no"}})")}));
    auto runner = peer.Make();
    auto r = runner->ensureStream();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "runtime websocket request failed (-32000): no");
    EXPECT_TRUE(peer.server.WaitForEnded(1, 5s));
    EXPECT_FALSE(runner->Connected());
  }
  {
    RunnerPeer peer;
    // The step without frames takes the initialize request and leaves it unanswered.
    peer.server.Push(WsScript().Then({}));
    auto runner = peer.Make();
    std::optional<base::Error> err;
    std::thread caller([&] {
      auto r = runner->ensureStream();
      if (!r) err = r.error();
    });
    ASSERT_TRUE(peer.server.WaitForMessages(1, 5s));
    // The clock may advance only once the timer is armed. A timer set after the jump would count
    // from the new time, and the join below would hang.
    ASSERT_TRUE(peer.clock->WaitForTimers(1, 5s));
    peer.clock->Advance(121s);
    caller.join();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "timed out waiting for runtime websocket initialize response");
    EXPECT_TRUE(peer.server.WaitForEnded(1, 5s));
  }
}

TEST(RemoteRunnerTest, NothingIsDialledWithoutASafeAddress) {
  RunnerPeer peer;
  struct Case {
    std::string endpoint;
    std::string err;
  };
  // An empty endpoint and plain http to a host that is not loopback each fail with their own
  // message; the second names the host without the scheme.
  const Case cases[] = {
      {"", "missing API endpoint for remote websocket"},
      {"http://10.1.2.3", "refusing unencrypted websocket to non-loopback host \"10.1.2.3\""},
  };
  for (const auto& c : cases) {
    RemoteInit init;
    init.WorkspaceSessionID = "E";
    init.APIKey = "tok";
    init.APIEndpoint = c.endpoint;
    RemoteRunner runner(init, "", RemoteRunnerOptions{std::nullopt, peer.clock});
    auto r = runner.ensureStream();
    ASSERT_FALSE(r.has_value()) << c.endpoint;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_TRUE(peer.server.Connections().empty());
}

TEST(RemoteRunnerTest, FramesRouteRepliesAndNotificationsAndSurviveGarbage) {
  RunnerPeer peer;
  // Ids 1 and 2 belong to initialize and the bootstrap, so the two requests below are 3 and 4. The
  // second step sends text that is not JSON, a reply to an id nobody used, a reply with a null id
  // and a finished notification; the connection must outlive them all.
  peer.server.Push(WsScript()
                       .Then({InitReply(1, "[]")})
                       .Then({WsMessage::Text("not json"), WsMessage::Text(R"({"id":7,"result":{}})"),
                              WsMessage::Text(R"({"id":null,"result":{}})"),
                              WsMessage::Text(R"({"jsonrpc":"2.0","method":"environment.event.finished","params":{}})")})
                       .Then({WsMessage::Text(R"({"jsonrpc":"2.0","id":3,"result":{"x":1}})")})
                       .Then({WsMessage::Text(R"({"jsonrpc":"2.0","id":4,"error":{"code":5,"message":"bad"}})")}));
  auto runner = peer.Make();
  // The run has to exist before the connection is made, because the finished notification follows
  // directly on the bootstrap.
  auto queue = runner->beginRun();
  ASSERT_TRUE(runner->ensureStream().has_value());
  EXPECT_FALSE(runner->terminalBinaryEnabled());
  auto got = runner->sendRequestForResult("environment.getDiff", base::OrderedJson::object());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Two layers are checked: the request succeeded, and its reply held a result.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((**got)["x"], 1);
  auto failed = runner->sendRequestForResult("environment.getDiff", base::OrderedJson::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "runtime websocket request failed (5): bad");
  // The finished notification ended the run without an error.
  auto end = queue->wait();
  EXPECT_FALSE(end.ok);
  EXPECT_FALSE(end.err.has_value());
  EXPECT_FALSE(runner->running());
  EXPECT_TRUE(runner->Connected());
  EXPECT_EQ(peer.server.Connections().size(), 1u);
}

TEST(RemoteRunnerTest, ReplyTimeoutOnClock) {
  RunnerPeer peer;
  peer.server.Push(WsScript().Then({InitReply(1)}).Then({}));
  auto runner = peer.Make();
  ASSERT_TRUE(runner->ensureStream().has_value());
  std::optional<base::Error> err;
  std::thread caller([&] {
    auto r = runner->sendRequestForResult("environment.getDiff", base::OrderedJson::object());
    if (!r) err = r.error();
  });
  // The third message is the request itself, after initialize and bootstrap. Both waits must come
  // before the clock moves, or the timeout would be armed too late to fire.
  ASSERT_TRUE(peer.server.WaitForMessages(3, 5s));
  ASSERT_TRUE(peer.clock->WaitForTimers(1, 5s));
  peer.clock->Advance(10s);
  caller.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "timed out waiting for environment.getDiff response");
}

// Collects messages until the queue ends, blocking in between, so it returns only for a run that
// does end. The end error stays empty if the run finished without one.
std::vector<std::string> DrainSystemMessages(eventQueue& q, std::optional<base::Error>* end) {
  std::vector<std::string> out;
  for (;;) {
    auto w = q.wait();
    if (!w.ok) {
      *end = w.err;
      return out;
    }
    out.push_back(w.event.SystemMessage);
  }
}

TEST(RemoteRunnerTest, ReconnectsAfterRestartCloseAndDrop) {
  // A restart close with code 1012 and a drop without a close frame must both lead to a reconnect.
  for (bool drop : {false, true}) {
    RunnerPeer peer;
    WsScript first = WsScript().Then({InitReply(1, R"(["terminal-binary"])")}).Then({EmptyTerminalList(2)}).Then({});
    if (drop) {
      first.Drop();
    } else {
      first.Close(1012, "restart");
    }
    peer.server.Push(std::move(first));
    // The first connection used ids 1 to 3, the terminal list included, so the second initialize
    // is 4. It accepts no capabilities and therefore sends just two messages, which makes five in
    // all.
    peer.server.Push(WsScript().Then({InitReply(4, "[]")}).Then({}));
    auto runner = peer.Make();
    // An active run is what makes the runner dial again after the loss.
    auto queue = runner->beginRun();
    ASSERT_TRUE(runner->ensureStream().has_value());
    ASSERT_TRUE(peer.server.WaitForMessages(5, 5s)) << drop;
    auto conns = peer.server.Connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_NE(conns[1].received[0].data.find(R"("id":4,"method":"environment.initialize")"), std::string::npos);
    // The server can see the bootstrap before the runner has finished switching its state over, so
    // the state is polled.
    vorlan::testing::Eventually([&] { return !runner->terminalBinaryEnabled(); });
    EXPECT_FALSE(runner->terminalBinaryEnabled());  // the new connection did not accept it
    vorlan::testing::Eventually([&] { return runner->Connected(); });
    auto w1 = queue->wait();
    auto w2 = queue->wait();
    EXPECT_EQ(w1.event.SystemMessage, "Remote connection lost. Reconnecting...");
    EXPECT_EQ(w2.event.SystemMessage, "Remote connection restored.");
  }
}

TEST(RemoteRunnerTest, NormalCloseEndsTheRunWithoutDialling) {
  RunnerPeer peer;
  // A close with code 1000 counts as a deliberate end: even with an active run nothing is dialled,
  // no system message appears, and the close text becomes the run's error.
  peer.server.Push(WsScript().Then({InitReply(1)}).Then({}).Close(1000, "bye"));
  auto runner = peer.Make();
  auto queue = runner->beginRun();
  ASSERT_TRUE(runner->ensureStream().has_value());
  std::optional<base::Error> end;
  EXPECT_TRUE(DrainSystemMessages(*queue, &end).empty());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->Message(), "websocket: close 1000: bye");
  EXPECT_FALSE(runner->running());
  EXPECT_EQ(peer.server.Connections().size(), 1u);
}

TEST(RemoteRunnerTest, ReadFailureWithoutRunDialsNothing) {
  RunnerPeer peer;
  // The same drop that leads to a reconnect during a run leaves the runner disconnected here,
  // since no run was begun.
  peer.server.Push(WsScript().Then({InitReply(1)}).Then({}).Drop());
  auto runner = peer.Make();
  ASSERT_TRUE(runner->ensureStream().has_value());
  ASSERT_TRUE(peer.server.WaitForEnded(1, 5s));
  vorlan::testing::Eventually([&] { return !runner->Connected(); });
  EXPECT_FALSE(runner->Connected());
  // Leaves time for an unwanted dial to appear before the connections are counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer.server.Connections().size(), 1u);
}

TEST(RemoteRunnerTest, PeerGoneForGoodSpendsTheBudgetWithBackoff) {
  RunnerPeer peer;
  peer.server.Push(WsScript().Then({InitReply(1)}).Then({}).Drop());
  auto runner = peer.Make();
  auto queue = runner->beginRun();
  ASSERT_TRUE(runner->ensureStream().has_value());
  // Attempts at 0, 1, 3, 7, 15, 25, 35 ... 125 s after the loss; every one
  // is refused (no script left), and the one past the 120 s budget ends it.
  const int delays[] = {1, 2, 4, 8, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
  size_t conns = 2;  // the first connection and the attempt at 0 s
  ASSERT_TRUE(peer.server.WaitForConnections(conns, 30s));
  for (int d : delays) {
    // The back-off's own timer: a refused dial arms its handshake limit too.
    ASSERT_TRUE(peer.clock->WaitForTimerIn(std::chrono::seconds(d), 30s)) << conns;
    // A real pause, so that an attempt made too early would reach the server and be counted.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(peer.server.Connections().size(), conns);  // nothing dials before the delay is over
    // After the attempt at 115 s the budget still has 5 s left, so one more 10 s delay is armed.
    // The attempt at 125 s is past the 120 s and becomes the last.
    peer.clock->Advance(std::chrono::seconds(d));
    ++conns;
    ASSERT_TRUE(peer.server.WaitForConnections(conns, 30s)) << conns;
  }
  std::optional<base::Error> end;
  auto msgs = DrainSystemMessages(*queue, &end);
  // There is no restored message, since no attempt succeeded, and the loss is announced once and
  // not per attempt.
  EXPECT_EQ(msgs, std::vector<std::string>{"Remote connection lost. Reconnecting..."});
  ASSERT_TRUE(end.has_value());
  // Searching backwards from position 0 tests for a prefix; the dial error after it is left open.
  EXPECT_EQ(end->Message().rfind("remote websocket reconnect failed after 2m0s: websocket dial failed: ", 0), 0u)
      << end->Message();
  // The first connection, the attempt at 0 s and the 15 delayed ones make 17.
  EXPECT_EQ(peer.server.Connections().size(), 17u);
}

}  // namespace
}  // namespace vorlan::remote
