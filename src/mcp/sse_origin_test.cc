// server-everything over SSE behind a forwarding proxy on loopback that can
// rewrite the stream's "endpoint" event to name another origin: the tool set
// must refuse that endpoint, and the configured key must reach no origin but
// the configured one.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "mcp/client/peer_servers_testing.h"
#include "mcp/client_tool.h"
#include "testing/http_server.h"

namespace vorlan::mcp {
namespace {

namespace peers = client::peers;

// Forwards each request (one per connection, answered with "Connection:
// close") to upstream and streams the answer back. When announce is set, an
// event-stream's "data: /..." lines become "data: <announce>/...", so the
// relative endpoint server-everything sends names announce's origin.
class EndpointProxy {
 public:
  EndpointProxy(std::string upstream, std::string announce)
      : upstream_(std::move(upstream)), announce_(std::move(announce)) {
    // This context goes into every upstream request, so cancelling it ends event streams that
    // would otherwise stay open and keep their workers from finishing.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    life_ = ctx;
    cancel_ = cancel;
  }
  // The order of the steps matters. Cancelling ends the upstream reads, and shutting down the
  // listening socket wakes accept4 so that the acceptor can be joined. After that no new
  // connection or worker can appear, and the open sockets can be shut down to free workers blocked
  // on a client. The lock is released before the workers are joined, because a worker may still
  // need mu_ to record its request.
  ~EndpointProxy() {
    cancel_();
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    if (listen_ >= 0) ::close(listen_);
  }

  bool Start() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. url()
    // is therefore usable only after Start has returned true.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The headers of every request the proxy received, in order.
  std::vector<ht::Headers> Seen() const {
    // Returns a copy made under the lock, since workers may still be adding to the list while the
    // test reads it.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      // A connection accepted after the destructor has cancelled life_ is closed here and gets no
      // worker.
      if (life_.IsDone()) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has gone
  // away into a false result; without it SIGPIPE could end the test process.
  static bool writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The shutdown follows however relay ends. It tells the client that the answer is complete,
  // because the head sent on carries neither a length nor chunked framing.
  void serve(int fd) {
    relay(fd);
    ::shutdown(fd, SHUT_RDWR);
  }

  void relay(int fd) {
    std::string in;
    char buf[16384];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Gives up on a client that closes before the blank line or has sent more than 64 KiB
      // without one.
      if (n <= 0 || in.size() > (1 << 16)) return;
      in.append(buf, static_cast<size_t>(n));
    }
    ht::Request req;
    size_t lineEnd = in.find("\r\n");
    std::string line = in.substr(0, lineEnd);
    // Splits at the first and the last space: "POST /message?x=1 HTTP/1.1" gives the method POST
    // and the target /message?x=1. The target starts with a slash, so upstream_ must not end in
    // one.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.url = upstream_ + line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    for (size_t at = lineEnd + 2; at < headEnd;) {
      size_t end = in.find("\r\n", at);
      std::string h = in.substr(at, end - at);
      at = end + 2;
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon), value = h.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      // These three headers concern the connection to the proxy and are not passed on. The length
      // is kept because the body read below needs it; without the header it stays 0 and nothing
      // more is read.
      if (ht::EqualFold(name, "Content-Length")) {
        length = std::stoul(value);
      } else if (!ht::EqualFold(name, "Host") && !ht::EqualFold(name, "Connection")) {
        req.headers.Add(name, value);
      }
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before forwarding, so a request is listed even if the upstream call then fails.
      seen_.push_back(req.headers);
    }
    // The reads for the head may already have taken in part of the body, so the count starts from
    // what is there.
    req.body = in.substr(headEnd + 4);
    while (req.body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.body.append(buf, static_cast<size_t>(n));
    }
    req.ctx = life_;
    auto resp = ht::DefaultTransport()->RoundTrip(req);
    if (!resp) return;
    std::string head = "HTTP/1.1 " + resp->status + "\r\n";
    for (const auto& [k, v] : resp->headers.All()) {
      // The body is written out unframed below, so upstream's length or chunking would no longer
      // describe it, least of all once a rewritten line has grown.
      if (ht::EqualFold(k, "Transfer-Encoding") || ht::EqualFold(k, "Content-Length") ||
          ht::EqualFold(k, "Connection")) {
        continue;
      }
      head += k + ": " + v + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!writeAll(fd, head)) return;
    const bool rewrite = !announce_.empty() && resp->headers.Get("Content-Type").find("event-stream") != std::string::npos;
    std::string pending;
    for (;;) {
      auto n = resp->body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!rewrite) {
        if (!writeAll(fd, std::string_view(buf, *n))) break;
        continue;
      }
      // A read can end in the middle of a line, so only whole lines are rewritten and sent, and
      // the rest waits in pending for the next read.
      pending.append(buf, *n);
      std::string out;
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::string l = pending.substr(0, nl + 1);
        // substr(6) drops "data: " and keeps the slash: with announce set to A, "data: /message"
        // becomes "data: A/message". Data lines that do not start with a slash, such as JSON
        // messages, pass unchanged.
        if (l.rfind("data: /", 0) == 0) l = "data: " + announce_ + l.substr(6);
        out += l;
      }
      if (!writeAll(fd, out)) break;
    }
    resp->body->Close();
  }

  const std::string upstream_;
  const std::string announce_;
  base::Context life_;
  base::CancelFunc cancel_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<ht::Headers> seen_;
};

config::MCPServerConfig keyedServer(const std::string& url) {
  config::MCPServerConfig c;
  c.Transport = "http";
  c.URL = url;
  c.Headers = {{"X-Api-Key", "key-for-the-proxy-only"}, {"Authorization", "Bearer configured-secret"}};
  return c;
}

// One server-everything instance serves the whole suite. Each test puts its own proxy in front of
// it and so starts with an empty list of seen requests.
class McpSSEOriginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto srv = peers::StartHttpEverything("sse");
    ASSERT_TRUE(srv) << srv.error().Message();
    everything_ = new peers::HttpEverything(std::move(*srv));
  }
  static void TearDownTestSuite() {
    delete everything_;
    everything_ = nullptr;
  }
  static std::string upstream() { return "http://127.0.0.1:" + std::to_string(everything_->port); }
  static peers::HttpEverything* everything_;
};
peers::HttpEverything* McpSSEOriginTest::everything_ = nullptr;

// The proxy itself is sound: without a rewrite the whole session runs
// through it and every request carries the configured headers.
TEST_F(McpSSEOriginTest, SameOriginEndpointWorksThroughTheProxy) {
  EndpointProxy proxy(upstream(), "");
  ASSERT_TRUE(proxy.Start());
  ClientTool tool;
  ASSERT_TRUE(tool.Reload(base::Context::Background(), {{"ev", keyedServer(proxy.url() + "/sse")}}));
  auto status = tool.Status();
  ASSERT_EQ(status.size(), 1u);
  ASSERT_TRUE(status[0].Connected) << status[0].Error;
  auto echo = tool.Exec("mcp_ev_echo", {{"message", "via proxy"}});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ((*echo)["content"][0]["text"], "Echo: via proxy");
  // Closed before the list is read, so that any request sent while closing is checked too.
  tool.Close();
  auto seen = proxy.Seen();
  ASSERT_FALSE(seen.empty());
  for (const auto& h : seen) EXPECT_EQ(h.Get("X-Api-Key"), "key-for-the-proxy-only");
}

TEST_F(McpSSEOriginTest, EndpointOnAnotherOriginIsRefusedAndGetsNoKey) {
  vorlan::testing::HttpServer elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  // This server would accept the message, so a client that followed the foreign endpoint would not
  // be stopped by an error from there.
  elsewhere.Route("POST", "/message").Always(vorlan::testing::Reply::Status(202));
  EndpointProxy proxy(upstream(), elsewhere.url());
  ASSERT_TRUE(proxy.Start());

  ClientTool tool;
  // Reload succeeds even though its one server is refused; the failure is reported in that
  // server's status.
  ASSERT_TRUE(tool.Reload(base::Context::Background(), {{"ev", keyedServer(proxy.url() + "/sse")}}));
  auto status = tool.Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_FALSE(status[0].Connected);
  // The session id changes from run to run, so the message is checked by its start and by a later
  // part, not as a whole.
  EXPECT_EQ(status[0].Error.rfind("refused the SSE endpoint \"" + elsewhere.url() + "/message?sessionId=", 0), 0u)
      << status[0].Error;
  EXPECT_NE(status[0].Error.find("it is not on the origin of \"" + proxy.url() + "/sse\""), std::string::npos)
      << status[0].Error;
  EXPECT_TRUE(elsewhere.Requests().empty()) << elsewhere.Requests()[0].Header("X-Api-Key");
  tool.Close();
}

}  // namespace
}  // namespace vorlan::mcp
