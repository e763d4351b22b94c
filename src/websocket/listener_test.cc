// The server side: upgrades accepted or refused on a loopback port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "testing/malformed_requests.h"
#include "websocket/websocket.h"

namespace vorlan::websocket {
namespace {

using namespace std::chrono_literals;

using vorlan::testing::RawExchange;

const std::string kUpgrade =
    "GET /sock?k=v HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: app://x\r\n\r\n";

TEST(WebSocketListenerTest, AnAcceptedConnectionCarriesMessagesBothWays) {
  std::string target, origin;
  auto listener = Listener::Listen({.serve = [&](const UpgradeRequest& req, Upgrader& up) {
    target = req.target;
    origin = req.Header("origin") ? *req.Header("origin") : "";
    auto conn = up.Accept();
    ASSERT_TRUE(conn.has_value());
    for (;;) {
      auto msg = (*conn)->Read(base::Context::Background());
      if (!msg) return;
      auto echoed = msg->binary ? (*conn)->WriteBinary(base::Context::Background(), "b:" + msg->data)
                                : (*conn)->WriteText(base::Context::Background(), "t:" + msg->data);
      if (!echoed) return;
    }
  }});
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  auto conn = Conn::Dial(base::Context::Background(), fmt::format("ws://127.0.0.1:{}/sock?k=v", (*listener)->Port()),
                         {.headers = {{"Origin", "app://x"}}});
  ASSERT_TRUE(conn.has_value()) << conn.error().err.Message();
  ASSERT_TRUE((*conn)->WriteText(base::Context::Background(), "hello"));
  ASSERT_TRUE((*conn)->WriteBinary(base::Context::Background(), std::string("\0\1", 2)));
  auto a = (*conn)->Read(base::Context::Background());
  auto b = (*conn)->Read(base::Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, "t:hello");
  EXPECT_FALSE(a->binary);
  EXPECT_EQ(b->data, std::string("b:\0\1", 4));
  EXPECT_TRUE(b->binary);
  EXPECT_EQ(target, "/sock?k=v");
  EXPECT_EQ(origin, "app://x");
  // Closing the listener ends the connection it serves, and returns.
  (*listener)->Close();
  EXPECT_FALSE((*conn)->Read(base::Context::Background()).has_value());
}

TEST(WebSocketListenerTest, RefusalsAnswerWithTheirStatusAndServeNothing) {
  std::atomic<int> served{0};
  auto listener = Listener::Listen({.serve = [&](const UpgradeRequest& req, Upgrader& up) {
                                      ++served;
                                      if (req.target == "/no") up.Refuse(403, "application/json", "{\"error\":\"forbidden\"}\n");
                                      // any other target: neither accepted nor refused
                                    },
                                    .requestLimit = 300ms});
  ASSERT_TRUE(listener.has_value());
  const int port = (*listener)->Port();
  auto refused = Conn::Dial(base::Context::Background(), fmt::format("ws://127.0.0.1:{}/no", port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().err.Message(), "expected handshake response status code 101 but got 403");
  std::string raw = RawExchange(port, std::string(kUpgrade).replace(4, 9, "/no"));
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 403 Forbidden\r\n")) << raw;
  EXPECT_NE(raw.find("Content-Type: application/json\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"error\":\"forbidden\"}\n")) << raw;
  EXPECT_TRUE(RawExchange(port, kUpgrade).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_EQ(served.load(), 3);
  // A client that never finishes its request is dropped at the limit,
  // unserved; so is one that sends no upgrade at all.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\n"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(served.load(), 3);
}

// What is not an upgrade is answered before serve sees it, with a status
// that says why, and closed; the listener serves on.
TEST(WebSocketListenerTest, MalformedRequestsAreAnsweredAndClosedUnserved) {
  std::atomic<int> served{0};
  auto listener = Listener::Listen({.serve = [&](const UpgradeRequest&, Upgrader& up) {
    ++served;
    up.Refuse(404, "text/plain; charset=utf-8", "404 page not found\n");
  }});
  ASSERT_TRUE(listener.has_value());
  const int port = (*listener)->Port();
  for (const auto& r : vorlan::testing::MalformedRequests("/sock")) {
    const std::string got = RawExchange(port, r.bytes);
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", r.status))) << r.what << ": " << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << r.what;
    if (r.status == 405) EXPECT_NE(got.find("Allow: GET\r\n"), std::string::npos) << r.what;
  }
  EXPECT_EQ(served.load(), 0);
  EXPECT_TRUE(RawExchange(port, kUpgrade).starts_with("HTTP/1.1 404 "));
  EXPECT_EQ(served.load(), 1);
}

}  // namespace
}  // namespace vorlan::websocket
