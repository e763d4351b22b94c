/*
 * Drives the WebSocket client end to end over loopback, against two kinds of server. Most tests
 * push a script to a library test server before dialling, talk to it through the connection, then
 * compare what the server recorded; that record is read only after waiting for it, because a
 * finished write does not mean the server has seen the message. Where exact bytes matter, a small
 * raw server here answers the upgrade by hand and sends frames built bit by bit. Its results come
 * back through variables the server thread writes, so tests read them only once its destructor has
 * joined that thread.
 */
#include "websocket/websocket.h"

#include <gtest/gtest.h>

#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/testing.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vorlan::websocket {
namespace {

using namespace std::chrono_literals;
using ::vorlan::testing::WsMessage;
using ::vorlan::testing::WsScript;
using ::vorlan::testing::WsServer;

// One background context for the whole file, created on first use; static initialisation is
// thread-safe, so reader and writer threads may call this too. It carries no cancellation, so an
// operation given it ends by completing or by the connection breaking.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Reports a failed dial without stopping the test, since a function that returns a value cannot
// use the ASSERT macros. The caller gets null then and has to check it before using the
// connection.
std::shared_ptr<Conn> MustDial(const std::string& url, DialOptions options = {}) {
  auto conn = Conn::Dial(Bg(), url, options);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().err.Message());
  return conn ? *conn : nullptr;
}

TEST(WebSocketConnTest, TextAndBinaryMessagesBothWaysWithHeaders) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsServer server(WsServer::Options{tls});
    ASSERT_TRUE(server.Start().has_value());
    // Set before dialling, because each Dial reads the extra roots; the wss pass needs them to
    // accept the test server's own certificate.
    SetExtraRootCAs(server.ca_pem());
    // Each Then step answers one client message, so "hello" brings both replies and the later
    // binary write is taken by the empty step. The explicit length 2 keeps the leading zero byte,
    // which would otherwise end the string at length 0.
    server.Push(WsScript().Then({WsMessage::Text("one"), WsMessage::Binary(std::string("\x00\x01", 2))}).Then({}));
    auto conn = MustDial(server.url() + "/p?q=1", DialOptions{{{"Authorization", "Bearer t"}}, std::nullopt, nullptr});
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->WriteText(Bg(), "hello").has_value());
    auto a = conn->Read(Bg());
    auto b = conn->Read(Bg());
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->binary);
    EXPECT_EQ(a->data, "one");
    EXPECT_TRUE(b->binary);
    EXPECT_EQ(b->data, std::string("\x00\x01", 2));
    ASSERT_TRUE(conn->WriteBinary(Bg(), std::string("\xff", 1)).has_value());
    // The write returns without waiting for the server to record it, so the recorded connections
    // are inspected only after both messages have arrived.
    ASSERT_TRUE(server.WaitForMessages(2, 5s));
    auto seen = server.Connections();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].handshake.Header("Authorization"), "Bearer t");
    EXPECT_EQ(seen[0].handshake.target, "/p?q=1");
    EXPECT_EQ(seen[0].received,
              (std::vector<WsMessage>{WsMessage::Text("hello"), WsMessage::Binary(std::string("\xff", 1))}));
    SetExtraRootCAs("");
  }
}

TEST(WebSocketConnTest, ThePeersCloseFrameIsOnTheFailureAndBreaksTheConnection) {
  WsServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.Push(WsScript().Then({}).Close(1012, "restart"));
  auto conn = MustDial(server.url());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteText(Bg(), "x").has_value());
  // The first write is answered by an empty step, so nothing precedes the close frame and this
  // read fails with it straight away.
  auto r = conn->Read(Bg());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().err.Message(), "websocket: close 1012: restart");
  EXPECT_EQ(r.error().closeCode, 1012);
  EXPECT_EQ(r.error().closeReason, "restart");
  // Later operations fail at once with the same cause.
  auto w = conn->WriteText(Bg(), "y");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().closeCode, 1012);
}

// Normal closes (1000, 1001, and 1005 for a close frame without a code)
// against the end of the connection without a close frame (1006).
TEST(WebSocketConnTest, CloseCodesTellANormalCloseFromADrop) {
  struct Case {
    const char* name;
    // A factory rather than a script, so each case builds its own inside the loop.
    std::function<WsScript()> script;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"normal", [] { return WsScript().Close(1000); }, 1000, "websocket: close 1000"},
      {"going away", [] { return WsScript().Close(1001, "bye"); }, 1001, "websocket: close 1001: bye"},
      {"no status", [] { return WsScript().Close(1005); }, 1005, "websocket: close 1005"},
      {"drop", [] { return WsScript().Drop(); }, 1006, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    WsServer server;
    ASSERT_TRUE(server.Start().has_value());
    // Greet is added after the close or drop step, yet its message goes out first. Reading "first"
    // successfully shows that the connection worked and that the ending comes after messages
    // already sent.
    server.Push(c.script().Greet({WsMessage::Text("first")}));
    auto conn = MustDial(server.url());
    ASSERT_TRUE(conn) << c.name;
    auto first = conn->Read(Bg());
    ASSERT_TRUE(first.has_value()) << c.name;
    EXPECT_EQ(first->data, "first") << c.name;
    auto r = conn->Read(Bg());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().closeCode, c.code) << c.name;
    EXPECT_EQ(r.error().err.Message(), c.text) << c.name;
  }
}

// A backlog past the read-ahead's bound, text and binary, then a close:
// batches hand over every message once, in order, appended to what the
// caller holds, and only then the close, which stays the answer.
TEST(WebSocketConnTest, ReadBatchTakesTheBacklogInOrderBeforeTheFailure) {
  std::vector<WsMessage> sent;
  for (int i = 0; i < 3000; ++i) {
    // Every fifth message is binary, 1 to 3 bytes long, each byte the low eight bits of i: i = 5
    // gives three bytes of 5, i = 6 gives the text "m6". Varying kind, length and content makes a
    // lost, repeated or swapped message show up in the comparison.
    sent.push_back(i % 5 == 0 ? WsMessage::Binary(std::string(1 + i % 3, static_cast<char>(i)))
                              : WsMessage::Text("m" + std::to_string(i)));
  }
  WsServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.Push(WsScript().Greet(sent).Close(1000));
  auto conn = MustDial(server.url());
  ASSERT_TRUE(conn);
  // Starts with an entry of the caller's own, to show that a batch appends and does not replace.
  // It shifts every received message up by one index in the comparison below.
  std::vector<Frame> got{Frame{false, "held"}};
  std::optional<Failure> end;
  while (!end) {
    const size_t before = got.size();
    if (auto r = conn->ReadBatch(Bg(), got); !r) {
      end = r.error();
      // The failing call must add nothing: messages and the failure are not handed over by the
      // same call.
      EXPECT_EQ(got.size(), before);
    } else {
      EXPECT_GT(got.size(), before);  // at least one message per batch
    }
  }
  ASSERT_EQ(got.size(), sent.size() + 1);
  EXPECT_EQ(got[0].data, "held");
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ((WsMessage{got[i + 1].binary, got[i + 1].data}), sent[i]) << i;
  }
  EXPECT_EQ(end->closeCode, 1000);
  std::vector<Frame> none;
  auto again = conn->ReadBatch(Bg(), none);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().closeCode, 1000);
  EXPECT_TRUE(none.empty());
}

// An HttpServer's WebSocket route serves scripts on the server's own port;
// an upgrade elsewhere is an ordinary request.
TEST(WebSocketConnTest, HttpServerWebSocketRouteSharesThePort) {
  ::vorlan::testing::HttpServer server;
  ASSERT_TRUE(server.Start().has_value());
  auto route = server.WebSocket("/builder");
  route.Push(WsScript().Greet({WsMessage::Text("hello")}).Then({WsMessage::Text("echo")}).Close(1000));
  std::string url = server.url();
  url.replace(0, 4, "ws");
  auto conn = MustDial(url + "/builder?tag=x", DialOptions{{{"Cookie", "auth=t"}}, std::nullopt, nullptr});
  ASSERT_TRUE(conn);
  auto hello = conn->Read(Bg());
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->data, "hello");
  ASSERT_TRUE(conn->WriteText(Bg(), "ping").has_value());
  auto echo = conn->Read(Bg());
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->data, "echo");
  auto closed = conn->Read(Bg());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().closeCode, 1000);
  ASSERT_TRUE(route.WaitForEnded(1, 5s));
  auto seen = route.Connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].handshake.target, "/builder?tag=x");
  EXPECT_EQ(seen[0].handshake.Header("Cookie"), "auth=t");
  EXPECT_EQ(seen[0].received, std::vector<WsMessage>{WsMessage::Text("ping")});
  EXPECT_TRUE(server.Requests().empty()) << "the upgrade is the route's, not a REST request";

  // No route covers this path, so the upgrade is handled as an ordinary request. Nothing was
  // prepared for it, and the server's 500 reaches the caller as a refused handshake.
  auto elsewhere = Conn::Dial(Bg(), url + "/other");
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().err.Message(), "expected handshake response status code 101 but got 500");
}

TEST(WebSocketConnTest, DialFailures) {
  WsServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.Push(WsScript().Reject(503, "busy"));
  auto refused = Conn::Dial(Bg(), server.url());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().err.Message(), "expected handshake response status code 101 but got 503");
  // The error is about the scheme and not about connecting, so the scheme is judged ahead of any
  // attempt on port 1.
  auto scheme = Conn::Dial(Bg(), "http://127.0.0.1:1/");
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ(scheme.error().err.Message(), R"(bad websocket scheme "http")");
}

// A listening socket on a free loopback port, and the port.
int ListenOnLoopback(int& port) {
  // The address is zeroed, so port 0 goes to bind and the system picks a free one; getsockname
  // then reads the choice back, in network byte order, hence ntohs.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A listener that accepts and never answers: the upgrade hangs.
struct SilentListener {
  // The kernel completes TCP connections into the listen backlog without an accept call. A client
  // therefore gets past connecting and hangs waiting for the upgrade answer, which is the state
  // the test needs.
  SilentListener() { fd = ListenOnLoopback(port); }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(WebSocketConnTest, HandshakeLimitAndContextEndAHangingUpgrade) {
  SilentListener silent;
  const std::string url = fmt::format("ws://127.0.0.1:{}/", silent.port);
  auto clock = std::make_shared<base::FakeClock>();
  // The limit runs on the fake clock, so only this thread can make it expire. The 100ms of real
  // time lets Dial start its 30s limit first; advancing earlier would move the clock before the
  // limit was measured from it. 31s then passes it.
  std::thread advance([&] {
    std::this_thread::sleep_for(100ms);
    clock->Advance(31s);
  });
  auto timed = Conn::Dial(Bg(), url, DialOptions{{}, 30s, clock});
  advance.join();
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().err.Message(), "i/o timeout");

  // The second half dials without a handshake limit, so only the cancelled context can end it, and
  // the failure must carry the context's own error.
  auto [ctx, cancel] = base::WithCancel(Bg());
  std::thread stop([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = Conn::Dial(ctx, url);
  stop.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().err.Message(), ctx.Err()->Message());
}

TEST(WebSocketConnTest, ReadUntilLeavesTheReadInFlightAndInterruptEndsIt) {
  WsServer server;
  ASSERT_TRUE(server.Start().has_value());
  // The first write gets no reply and the second gets "late", so the test itself decides when a
  // message becomes available.
  server.Push(WsScript().Then({}).Then({WsMessage::Text("late")}));
  auto conn = MustDial(server.url());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteText(Bg(), "first").has_value());
  // Two layers of result: the outer one holds a value because a passed deadline is not a failure,
  // and the inner optional is empty because no message came.
  auto none = conn->ReadUntil(Bg(), std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(conn->WriteText(Bg(), "second").has_value());
  // Takes over the read left in flight by the previous call. If that read had been dropped or
  // doubled, "late" could be lost here.
  auto late = conn->ReadUntil(Bg(), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(late && late->has_value());
  EXPECT_EQ((*late)->data, "late");

  // The delay lets the main thread block in Read first, so the interrupt has to end an operation
  // already waiting.
  std::thread interrupt([&] {
    std::this_thread::sleep_for(50ms);
    conn->Interrupt();
  });
  auto blocked = conn->Read(Bg());
  interrupt.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().err.Message(), "use of closed network connection");
}

TEST(WebSocketConnTest, OneReaderAndSeveralWritersShareTheConnection) {
  WsServer server;
  ASSERT_TRUE(server.Start().has_value());
  WsScript script;
  constexpr int kWriters = 4, kEach = 50;
  // One reply per client message, 4 * 50 = 200 in all. Replies are numbered by the order in which
  // messages reach the server, whoever wrote them, so the reader can expect r0 to r199 in sequence
  // although the writers interleave freely.
  for (int i = 0; i < kWriters * kEach; i++) script.Then({WsMessage::Text(fmt::format("r{}", i))});
  server.Push(std::move(script));
  auto conn = MustDial(server.url());
  ASSERT_TRUE(conn);
  std::thread reader([&] {
    for (int i = 0; i < kWriters * kEach; i++) {
      auto f = conn->Read(Bg());
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->data, fmt::format("r{}", i));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++) EXPECT_TRUE(conn->WriteText(Bg(), fmt::format("w{}-{}", w, i)).has_value());
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  ASSERT_TRUE(server.WaitForMessages(kWriters * kEach, 5s));
  EXPECT_EQ(server.Connections()[0].received.size(), static_cast<size_t>(kWriters * kEach));
}

// A server frame (unmasked) with a short payload.
std::string ServerFrame(uint8_t first, std::string_view payload) {
  // The first byte holds the final-fragment bit and the opcode, the second the length with the
  // mask bit clear. The payload must stay at 125 bytes or fewer, as 126 and 127 announce a longer
  // length field. "first" with 0x81 becomes 81 05 and the five letters.
  std::string out{static_cast<char>(first), static_cast<char>(payload.size())};
  return out + std::string(payload);
}

// Loops because recv may return fewer bytes than asked for. Returns false both when the peer has
// closed (0) and on an error (-1), possibly with part of the buffer filled.
bool ReadExactly(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A server spoken byte by byte on a loopback socket: it answers one upgrade
// with its 101 and `behind` in the same write, then runs talk on the
// socket, and closes it. Joined by the destructor.
class RawServer {
 public:
  explicit RawServer(std::string behind, std::function<void(int)> talk) {
    // The socket is listening before the thread starts and before url() can be called, so a client
    // can connect even if the thread has not reached accept yet.
    listenFd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this, behind = std::move(behind), talk = std::move(talk)] {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      // The head is read one byte at a time so that reading stops exactly at the blank line and
      // leaves any client frame behind it in the socket for talk.
      char c;
      while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
      const std::string name = "Sec-WebSocket-Key: ";
      const auto at = head.find(name);
      const std::string key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
      // The handshake answer defined by RFC 6455: the client's key followed by this fixed GUID,
      // hashed with SHA-1 and base64 encoded. The client checks it, so a wrong value would fail
      // the dial.
      const std::string salted = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), digest);
      // A 20-byte digest encodes to 28 characters, and EVP_EncodeBlock also writes a terminating
      // zero, so 32 bytes are enough. It returns 28, without the zero, and the resize cuts the
      // string to that.
      std::string accept(32, '\0');
      accept.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept.data()), digest, SHA_DIGEST_LENGTH));
      const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + behind;
      EXPECT_EQ(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
      talk(fd);
      ::close(fd);
    });
  }
  // Joins before closing the listening socket, which the thread may still be using in accept. This
  // blocks until a client has connected and talk has returned.
  ~RawServer() {
    thread_.join();
    ::close(listenFd_);
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/", port_); }

  // The client's next frame: its opcode and unmasked payload (empty opcode
  // -1 when the connection ended).
  static std::pair<int, std::string> ReadClientFrame(int fd) {
    unsigned char h[2];
    if (!ReadExactly(fd, reinterpret_cast<char*>(h), 2)) return {-1, ""};
    // The low seven bits are the length; the value 126 means that the next two bytes hold it, high
    // byte first, so 01 2c is 300.
    size_t n = h[1] & 0x7f;
    if (n == 126) {
      unsigned char ext[2];
      if (!ReadExactly(fd, reinterpret_cast<char*>(ext), 2)) return {-1, ""};
      n = (size_t{ext[0]} << 8) | ext[1];
    }
    // Stays zero for an unmasked frame, which makes the XOR below leave the payload unchanged. The
    // four key bytes repeat along the payload.
    unsigned char key[4] = {};
    if ((h[1] & 0x80) != 0 && !ReadExactly(fd, reinterpret_cast<char*>(key), 4)) return {-1, ""};
    std::string payload(n, '\0');
    if (!ReadExactly(fd, payload.data(), n)) return {-1, ""};
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    // Drops the final-fragment and reserved bits and keeps the opcode: 0x8a, a complete pong,
    // gives 0xa.
    return {h[0] & 0x0f, payload};
  }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The frames a server sends in the same write as its upgrade answer are
// read, a ping between two fragments is answered with its payload before
// the message completes, and the peer's close frame is answered with its
// code and ends the reading with that code and reason.
TEST(WebSocketConnTest, FramesBehindTheUpgradeAnswerAPingInsideAMessageAndTheClosingHandshake) {
  // Declared outside the block because the server thread fills them. Leaving the block destroys
  // the connection first, then the server, whose destructor joins the thread; only after that are
  // they read.
  std::pair<int, std::string> pong, closeReply;
  {
    // In order: a whole text message (0x81), a text fragment with more to come (0x01), a ping
    // (0x89), and the final continuation (0x80). The last two text parts must join to "second" in
    // spite of the ping between them.
    RawServer server(ServerFrame(0x81, "first") + ServerFrame(0x01, "sec") + ServerFrame(0x89, "are you there") +
                         ServerFrame(0x80, "ond"),
                     [&](int fd) {
                       pong = RawServer::ReadClientFrame(fd);
                       // A close payload starts with the code in two bytes, high byte first: 03 e9
                       // is 1001. "bye" is a separate literal because its "b" would otherwise be
                       // read as part of the hex escape.
                       const std::string close = ServerFrame(0x88, std::string("\x03\xe9", 2) + "bye");
                       ::send(fd, close.data(), close.size(), MSG_NOSIGNAL);
                       closeReply = RawServer::ReadClientFrame(fd);
                     });
    auto conn = MustDial(server.url());
    ASSERT_TRUE(conn);
    auto first = conn->Read(Bg());
    ASSERT_TRUE(first.has_value()) << first.error().err.Message();
    EXPECT_EQ(first->data, "first");
    auto second = conn->Read(Bg());
    ASSERT_TRUE(second.has_value()) << second.error().err.Message();
    EXPECT_EQ(second->data, "second");
    auto end = conn->Read(Bg());
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().err.Message(), "websocket: close 1001: bye");
    EXPECT_EQ(end.error().closeCode, 1001);
    EXPECT_EQ(end.error().closeReason, "bye");
  }
  EXPECT_EQ(pong, std::make_pair(0xA, std::string("are you there")));
  EXPECT_EQ(closeReply.first, 0x8);
  // Only the code is compared, so the reply may carry a reason text or none.
  EXPECT_EQ(closeReply.second.substr(0, 2), std::string("\x03\xe9", 2));
}

// A text message that is not UTF-8 fails the connection as Beast's reader
// did: a close frame with 1007 to the peer, and its error to the reader
// after the messages before it.
TEST(WebSocketConnTest, InvalidTextClosesWith1007AfterTheMessagesBeforeIt) {
  std::pair<int, std::string> closeFrame;
  {
    // 0xC3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xBF next; "(" is 0x28,
    // so the second message is invalid.
    RawServer server(ServerFrame(0x81, "fine") + ServerFrame(0x81, "caf\xC3("),
                     [&](int fd) { closeFrame = RawServer::ReadClientFrame(fd); });
    auto conn = MustDial(server.url());
    ASSERT_TRUE(conn);
    std::vector<Frame> got;
    auto r = conn->ReadBatch(Bg(), got);
    while (r && got.size() < 1) r = conn->ReadBatch(Bg(), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "fine");
    auto bad = conn->Read(Bg());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().err.Message(), "The WebSocket frame payload was not valid utf8");
    // No code here although a close frame with 1007 is sent: the fault was found on this side, and
    // closeCode is kept for how the peer ended the connection.
    EXPECT_FALSE(bad.error().closeCode.has_value());
  }
  EXPECT_EQ(closeFrame.first, 0x8);
  // 03 ef is 1007, the close code for a payload that does not match its message type.
  EXPECT_EQ(closeFrame.second.substr(0, 2), std::string("\x03\xef", 2));
}

}  // namespace
}  // namespace vorlan::websocket
