/*
 * Tests the connection against a scripted server run as a child process over stdio, and
 * FrameReader alone on bytes held in memory. The server's "echo" gives back the params it got,
 * "ask" makes it send us a request and returns our reply as its result, and "die" ends it. Through
 * these the tests cover matching answers to callers, errors, handlers, limits and closing.
 */
#include "lsp/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lsp/fake_server_test.h"
#include "lsp/transport.h"

namespace vorlan::lsp {
namespace {

using namespace std::chrono_literals;

// Starts a new server and connection for each test, so a test may close or kill its own without
// touching the others.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientConfig c;
    c.Command = testing::PythonPath();
    c.Args = {dir_.Script()};
    c.TransportType = "stdio";
    auto sp = StartServerProcess(base::Context::Background(), c, logger_);
    ASSERT_TRUE(sp) << sp.error().Message();
    conn_ = Connection::Open(base::Context::Background(), std::move(sp->stream), logger_);
  }
  void TearDown() override {
    // conn_ is still null when SetUp stopped at its assertion.
    if (conn_) (void)conn_->Close();
  }

  testing::FakeServerDir dir_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  // Declared last and so destroyed first, while the script's directory and the logger still exist.
  std::shared_ptr<Connection> conn_;
};

// Sends 8 x 25 = 200 requests over one connection. Each carries a different pair of thread and i,
// so an answer handed to the wrong caller shows up as a mismatch.
TEST_F(ConnectionTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        base::Json params = {{"thread", t}, {"i", i}};
        auto r = conn_->Request(base::Context::Background(), "echo", params);
        if (!r || (*r)["params"] != params) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ConnectionTest, DecodesAResultIntoARecord) {
  std::map<std::string, base::Json> out;
  auto r = conn_->Request(base::Context::Background(), "echo", base::Json{{"a", 1}}, &out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(out["transport"], "stdio");
  // The echo result is a JSON object, so decoding it into an int throws, and the template overload
  // turns that into an error.
  int wrong_type = 0;
  auto bad = conn_->Request(base::Context::Background(), "echo", base::Json{{"a", 1}}, &wrong_type);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("decode echo result: "));
}

TEST_F(ConnectionTest, AResponseErrorIsAnError) {
  auto r = conn_->Request(base::Context::Background(), "nothing/here");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown method nothing/here");
  // An error response ends only its own request; the connection stays open.
  EXPECT_FALSE(conn_->Closed());
}

TEST_F(ConnectionTest, APendingRequestFailsAtOnceWhenTheServerDies) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  const auto begin = std::chrono::steady_clock::now();
  auto r = conn_->Request(ctx, "die");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kConnectionClosed)) << r.error().Message();
  // Far below the request's 120 s: the cap only tells the closed connection
  // from the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
  EXPECT_TRUE(conn_->Closed());
  // The connection is closed by now, so this request is refused before a waiter is registered or
  // anything is written.
  auto after = conn_->Request(base::Context::Background(), "echo");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kConnectionClosed));
}

TEST_F(ConnectionTest, ServerRequestsReachTheirHandlersOrAreRefused) {
  // Counts the notifications that come with the three "ask" calls below. The final check needs no
  // wait: notifications are handled on the reading thread, before it hands over an answer that
  // arrives later.
  std::atomic<int> logged{0};
  conn_->OnNotification("window/logMessage", [&](const base::Context&, const base::Json& params) {
    if (params["message"] == "asking") logged.fetch_add(1);
  });
  conn_->OnRequest("workspace/configuration", [](const base::Context&, const base::Json& params) {
    return base::Result<base::Json>(base::Json::array({params["items"].size()}));
  });
  conn_->OnRequest("workspace/failing",
                   [](const base::Context&, const base::Json&) -> base::Result<base::Json> {
                     return base::Fail("not today");
                   });

  auto unknown = conn_->Request(base::Context::Background(), "ask",
                                base::Json{{"method", "workspace/unknownThing"}});
  ASSERT_TRUE(unknown) << unknown.error().Message();
  // The server used a string as its id, which shows that a reply returns the id in the type it
  // came in.
  EXPECT_EQ((*unknown)["id"], "s1");
  EXPECT_EQ((*unknown)["error"]["code"], kMethodNotFound);
  EXPECT_EQ((*unknown)["error"]["message"], "no handler for method: workspace/unknownThing");

  auto handled = conn_->Request(base::Context::Background(), "ask",
                                base::Json{{"method", "workspace/configuration"}});
  ASSERT_TRUE(handled) << handled.error().Message();
  // The handler returns the number of items it was asked for, so the one item in the server's
  // request gives [1].
  EXPECT_EQ((*handled)["result"], base::Json::array({1}));
  EXPECT_FALSE(handled->contains("error"));

  auto failing = conn_->Request(base::Context::Background(), "ask",
                                base::Json{{"method", "workspace/failing"}});
  ASSERT_TRUE(failing) << failing.error().Message();
  EXPECT_EQ((*failing)["error"]["message"], "not today");
  EXPECT_EQ(logged.load(), 3);
}

// Ten million bytes take at least 153 reads of 64 KiB, so the body has to be put together from
// many pieces.
TEST_F(ConnectionTest, ATenMegabyteMessageRoundTrips) {
  std::string big(10 * 1000 * 1000, 'x');
  // A changing letter every 997 bytes (a, j, s, b and so on) makes a lost or shifted piece
  // visible, which a run of equal characters could hide.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto r = conn_->Request(base::Context::Background(), "echo", base::Json{{"big", big}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["params"]["big"].get<std::string>(), big);
}

TEST_F(ConnectionTest, ARequestEndsWithItsContext) {
  conn_->OnRequest("workspace/slow", [](const base::Context&, const base::Json&) {
    std::this_thread::sleep_for(300ms);
    return base::Result<base::Json>(nullptr);
  });
  // "ask" waits for our slow handler's reply, so the caller's limit ends it
  // first; the connection stays usable.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto r = conn_->Request(ctx, "ask", base::Json{{"method", "workspace/slow"}});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));
  // The slow handler may still be sleeping on the reading thread, so this answer waits behind it.
  // The late answer to "ask" finds no waiter and is dropped.
  auto next = conn_->Request(base::Context::Background(), "echo", base::Json{{"n", 2}});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ((*next)["params"]["n"], 2);
}

TEST_F(ConnectionTest, CloseFailsWaitingRequestsAndRunsOnce) {
  conn_->OnRequest("workspace/forever", [](const base::Context&, const base::Json&) {
    std::this_thread::sleep_for(200ms);
    return base::Result<base::Json>(nullptr);
  });
  std::thread asker([&] {
    auto r = conn_->Request(base::Context::Background(), "ask",
                            base::Json{{"method", "workspace/forever"}});
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(kConnectionClosed)) << r.error().Message();
    }
  });
  // Gives the asker time to send, so that Close meets a waiting request while the 200 ms handler
  // still holds the reading thread. The failure then comes from Close itself. Should Close win the
  // race, the request is refused with the same error.
  std::this_thread::sleep_for(50ms);
  auto first = conn_->Close();
  asker.join();
  EXPECT_TRUE(conn_->Closed());
  auto second = conn_->Close();
  EXPECT_EQ(first.has_value(), second.has_value());
  EXPECT_FALSE(conn_->Notify("initialized", base::Json::object()));
}

// One byte per Append puts a break at every position, inside the header terminator too. The middle
// frame has a lower-case name, two spaces before the length and an extra header.
TEST(FrameReaderTest, CutsFramesArrivingInPieces) {
  std::string wire = EncodeFrame(R"({"a":1})") + "content-length:  2\r\nContent-Type: x\r\n\r\n{}" +
                     EncodeFrame(R"({"b":"\r\n\r\n"})");
  FrameReader reader;
  std::vector<std::string> bodies;
  for (char c : wire) {
    reader.Append(&c, 1);
    for (;;) {
      auto next = reader.Next();
      ASSERT_TRUE(next) << next.error().Message();
      if (!*next) break;
      bodies.push_back(**next);
    }
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"a":1})", "{}", R"({"b":"\r\n\r\n"})"}));
}

// Four different refusals: no length at all, a sign where only digits may stand, a line without a
// colon, and 70000 bytes without a terminator, above the 65536 allowed.
TEST(FrameReaderTest, RefusesHeadersItCannotRead) {
  for (std::string wire :
       {std::string("Content-Type: x\r\n\r\n{}"), std::string("Content-Length: -1\r\n\r\n"),
        std::string("garbage\r\n\r\n"), std::string(70000, 'h')}) {
    FrameReader reader;
    reader.Append(wire.data(), wire.size());
    EXPECT_FALSE(reader.Next()) << wire.substr(0, 40);
  }
}

}  // namespace
}  // namespace vorlan::lsp
