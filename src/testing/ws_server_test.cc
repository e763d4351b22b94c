#include "testing/ws_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/rfc2818_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "testing/curl_peer.h"
#include "testing/http_server.h"

namespace vorlan::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::ElementsAre;

// A blocking client; the server under test runs on its own io thread.
class Client {
 public:
  explicit Client(int port) : ws_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws_.next_layer().connect(ep);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set("X-Session", "s-1");
      req.set(beast::http::field::authorization, "Bearer tok");
    }));
  }

  beast::error_code Handshake(const std::string& target, websocket::response_type* res = nullptr) {
    // The asynchronous form, because the blocking one leaves a declined
    // upgrade's response unfilled in this Beast.
    beast::error_code result;
    websocket::response_type ignored;
    ws_.async_handshake(res ? *res : ignored, "127.0.0.1", target, [&](beast::error_code ec) { result = ec; });
    io_.run();
    io_.restart();
    return result;
  }

  void Send(const WsMessage& m) {
    ws_.binary(m.binary);
    ws_.write(asio::buffer(m.data));
  }

  // The next message, or the error that ended the connection.
  std::pair<std::optional<WsMessage>, beast::error_code> Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return {std::nullopt, ec};
    return {WsMessage{ws_.got_binary(), beast::buffers_to_string(buf.data())}, ec};
  }

  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

class WsServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  WsServer server_;
};

// A batch goes out in runs of one write each, small payloads copied into
// the run and large ones written from the message: every size on both
// sides of that line and of the length forms arrives whole and in order.
TEST_F(WsServerTest, ABatchOfEverySizeArrivesWholeAndInOrder) {
  std::vector<WsMessage> batch;
  for (size_t size : {0, 1, 125, 126, 4095, 4096, 4097, 65535, 65536, 300000}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    batch.push_back(size % 2 == 0 ? WsMessage::Text(data) : WsMessage::Binary(data));
  }
  for (int i = 0; i < 600; ++i) batch.push_back(WsMessage::Text("n" + std::to_string(i)));
  server_.Push(WsScript().Then(batch));
  Client c(server_.port());
  ASSERT_FALSE(c.Handshake("/"));
  c.Send(WsMessage::Text("go"));
  for (const auto& want : batch) {
    auto [got, ec] = c.Read();
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(got, want);
  }
}

TEST_F(WsServerTest, ScriptAnswersEachMessageWithItsBatchAndCapturesTheConversation) {
  server_.Push(WsScript()
                   .Then({WsMessage::Text(R"({"type":"ack"})")})
                   .Then({WsMessage::Binary(std::string("\0\1\2", 3)), WsMessage::Text("second")}));
  Client c(server_.port());
  ASSERT_FALSE(c.Handshake("/workspace/ws?environmentId=e%201"));

  c.Send(WsMessage::Text("hello"));
  EXPECT_EQ(c.Read().first, WsMessage::Text(R"({"type":"ack"})"));
  c.Send(WsMessage::Binary(std::string("\xff\0", 2)));
  EXPECT_EQ(c.Read().first, WsMessage::Binary(std::string("\0\1\2", 3)));
  EXPECT_EQ(c.Read().first, WsMessage::Text("second"));
  // The script is spent: further messages are captured and left unanswered.
  c.Send(WsMessage::Text("third"));
  ASSERT_TRUE(server_.WaitForMessages(3, 5s));

  auto conns = server_.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].handshake.method, "GET");
  EXPECT_EQ(conns[0].handshake.path, "/workspace/ws");
  EXPECT_EQ(conns[0].handshake.Query("environmentId"), "e 1");
  EXPECT_EQ(conns[0].handshake.Header("x-session"), "s-1");
  EXPECT_EQ(conns[0].handshake.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(conns[0].handshake.Header("Upgrade"), "websocket");
  EXPECT_THAT(conns[0].received, ElementsAre(WsMessage::Text("hello"), WsMessage::Binary(std::string("\xff\0", 2)),
                                             WsMessage::Text("third")));
  EXPECT_FALSE(conns[0].rejected);

  c.ws().close({websocket::close_code::normal, "done"});
  ASSERT_TRUE(server_.WaitForEnded(1, 5s));
  conns = server_.Connections();
  EXPECT_EQ(conns[0].client_close, 1000);
  EXPECT_EQ(conns[0].client_close_reason, "done");
}

// A paused connection has no read in flight to hold it, yet it stays open
// and reads on once resumed.
TEST_F(WsServerTest, PausedReadingResumesOnTheSameConnection) {
  server_.Push(WsScript());
  Client c(server_.port());
  ASSERT_FALSE(c.Handshake("/ws"));
  c.Send(WsMessage::Text("one"));
  ASSERT_TRUE(server_.WaitForMessages(1, 5s));
  server_.Route().PauseReading(0, true);
  for (const char* m : {"two", "three", "four"}) c.Send(WsMessage::Text(m));
  ASSERT_TRUE(server_.WaitForMessages(2, 5s));  // the read already in flight
  server_.Route().PauseReading(0, false);
  ASSERT_TRUE(server_.WaitForMessages(4, 5s));
  auto conns = server_.Connections();
  EXPECT_FALSE(conns[0].ended);
  EXPECT_THAT(conns[0].received, ElementsAre(WsMessage::Text("one"), WsMessage::Text("two"), WsMessage::Text("three"),
                                             WsMessage::Text("four")));
}

TEST_F(WsServerTest, ScriptsEndWithACloseFrameOrADrop) {
  server_.Push(WsScript().Then({WsMessage::Text("bye soon")}).Close(4001, "policy says no"));
  server_.Push(WsScript().Then({WsMessage::Text("gone soon")}).Drop());
  server_.Push(WsScript().Close(1011));  // no batches: closes right after the handshake

  Client closed(server_.port());
  ASSERT_FALSE(closed.Handshake("/a"));
  closed.Send(WsMessage::Text("x"));
  EXPECT_EQ(closed.Read().first, WsMessage::Text("bye soon"));
  auto [none, ec] = closed.Read();
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(closed.ws().reason().code, 4001);
  EXPECT_EQ(closed.ws().reason().reason, "policy says no");

  Client dropped(server_.port());
  ASSERT_FALSE(dropped.Handshake("/b"));
  dropped.Send(WsMessage::Text("y"));
  EXPECT_EQ(dropped.Read().first, WsMessage::Text("gone soon"));
  auto [nothing, drop_ec] = dropped.Read();
  EXPECT_TRUE(drop_ec);
  EXPECT_NE(drop_ec, websocket::error::closed);  // no close frame came

  Client at_once(server_.port());
  ASSERT_FALSE(at_once.Handshake("/c"));
  EXPECT_EQ(at_once.Read().second, websocket::error::closed);
  EXPECT_EQ(at_once.ws().reason().code, 1011);

  EXPECT_TRUE(server_.WaitForEnded(3, 5s));
}

TEST_F(WsServerTest, HandshakeIsRejectedWithTheScriptedStatusOrWhenUnscripted) {
  server_.Push(WsScript().Reject(401, "token expired"));
  // A plain request is refused without using up the script.
  CurlResult plain = Fetch({.url = "http://" + server_.address() + "/ws"});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "not a websocket upgrade");
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
  } cases[] = {{"scripted", 401, "token expired"}, {"unscripted", 500, "no scripted connection"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_.port());
    websocket::response_type res;
    EXPECT_EQ(client.Handshake("/ws", &res), websocket::error::upgrade_declined);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
  }
  auto conns = server_.Connections();
  ASSERT_EQ(conns.size(), 3u);
  for (const auto& c : conns) EXPECT_TRUE(c.rejected);
  EXPECT_EQ(conns[2].handshake.Header("x-session"), "s-1");
}

TEST(WsServerTlsTest, ServesWssTrustedThroughTheCertificate) {
  WsServer server({.tls = true});
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.url(), "wss://127.0.0.1:" + std::to_string(server.port()));
  server.Push(WsScript().Then({WsMessage::Text("secure hello")}));

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(server.ca_pem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
  ws.next_layer().set_verify_callback(asio::ssl::rfc2818_verification("127.0.0.1"));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("127.0.0.1", "/secure");
  ws.write(asio::buffer(std::string("hi")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "secure hello");
}

TEST(WsServerLifetimeTest, StopsPromptlyWithOpenConnections) {
  auto server = std::make_unique<WsServer>();
  ASSERT_TRUE(server->Start());
  server->Push(WsScript());
  Client c(server->port());
  ASSERT_FALSE(c.Handshake("/idle"));
  ASSERT_TRUE(server->WaitForConnections(1, 5s));

  std::pair<std::optional<WsMessage>, beast::error_code> got;
  std::thread reader([&] { got = c.Read(); });
  auto start = std::chrono::steady_clock::now();
  server.reset();
  // The connection idles for ever: the cap only bounds that wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  reader.join();
  EXPECT_FALSE(got.first);
  EXPECT_TRUE(got.second);
}

// A script may hold its own server's route (a responder that sends on other
// connections does). Ending the server still frees the connection that runs
// such a script while its client stays connected, and a script no
// connection took: nothing the server owned outlives it.
TEST(WsServerLifetimeTest, EndingTheServerFreesConnectionsAndScriptsThatHoldItsRoute) {
  struct Server {
    std::shared_ptr<void> owner;
    int port;
    std::optional<WsRoute> route;
  };
  struct Case {
    std::string name;
    std::function<Server()> make;
  } cases[] = {
      {"ws server",
       [] {
         auto s = std::make_shared<WsServer>();
         EXPECT_TRUE(s->Start());
         return Server{s, s->port(), s->Route()};
       }},
      {"http server route",
       [] {
         auto s = std::make_shared<HttpServer>();
         EXPECT_TRUE(s->Start());
         return Server{s, s->port(), s->WebSocket("/held")};
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    Server server = c.make();
    for (int i = 0; i < 2; ++i) {  // the second is never taken
      server.route->Push(WsScript().Respond(
          [route = *server.route, token](const WsMessage& m) { return std::vector<WsMessage>{m}; }));
    }
    token.reset();
    server.route.reset();
    Client client(server.port);
    ASSERT_FALSE(client.Handshake("/held"));
    client.Send(WsMessage::Text("echo"));
    EXPECT_EQ(client.Read().first, WsMessage::Text("echo"));
    // The server's read of the next message is in flight as it goes.
    server.owner.reset();
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace vorlan::testing
