// The WebSocket client connection behind the Responses WebSocket route.
//
// Every operation is asynchronous on the connection's own io_context, run on
// the calling task until the operation completes. A context that ends, or
// Interrupt from another task, stops that io_context, which is the only
// thing another task touches (io_context::stop is thread-safe); the calling
// task then closes the socket itself. An operation abandoned that way
// leaves its handler queued, so a stopped connection never runs its
// io_context again: it is broken and every later operation fails.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include "agent/responses_ws.h"
#include "base/gostr.h"
#include "http/transport/url.h"

namespace vorlan::agent {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Guards the string returned by ExtraRoots. Both are function-local statics, built on first use,
// so no initialization order between translation units matters.
std::mutex& ExtraRootsMu() {
  static std::mutex mu;
  return mu;
}
std::string& ExtraRoots() {
  static std::string pem;
  return pem;
}

const base::Error kUseOfClosedConnection("use of closed network connection");

// A close frame from the peer is reported apart from a stream that simply stops. The three
// end-of-stream codes, including a TLS peer that drops TCP without close_notify, become one
// "unexpected EOF".
base::Error FromCode(const error_code& ec) {
  if (ec == websocket::error::closed) return base::Error("websocket: close received");
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
    return base::Error("unexpected EOF");
  }
  return base::Error(ec.message());
}

// One connection over Next: tcp::socket for ws, ssl::stream<tcp::socket>
// for wss.
template <typename Next>
class BeastConn : public WebSocketConn, public std::enable_shared_from_this<BeastConn<Next>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

  BeastConn() : tls_(MakeTlsContext()), ws_(MakeStream(ioc_, tls_)) {}
  ~BeastConn() override { CloseSocket(); }

  // Resolves, connects, does the TLS handshake for wss, then upgrades, each step through Run. The
  // first failing step ends the sequence with the socket closed and the object unusable, so a
  // retry needs a new connection.
  base::Result<void> Handshake(const base::Context& ctx, const http::transport::URL& url,
                               const http::transport::Headers& headers) {
    std::string host = url.Hostname();
    std::string port = url.Port();
    if (port.empty()) port = kTls ? "443" : "80";
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    auto resolved = Run(ctx, [&](auto done) {
      resolver.async_resolve(host, port, [&endpoints, done](error_code ec, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        done(ec);
      });
    });
    if (!resolved) return resolved;
    auto connected = Run(ctx, [&](auto done) {
      asio::async_connect(beast::get_lowest_layer(ws_), endpoints,
                          [done](error_code ec, const tcp::endpoint&) { done(ec); });
    });
    if (!connected) return connected;
    if constexpr (kTls) {
      // The server name travels in the first TLS message, so it must be set before
      // async_handshake.
      if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str())) {
        return base::Fail("tls: cannot set the server name {}", host);
      }
      // verify_peer alone accepts a trusted chain issued for another host; this callback also ties
      // the certificate to the name dialled.
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
      auto shaken = Run(ctx, [&](auto done) {
        ws_.next_layer().async_handshake(ssl::stream_base::client, [done](error_code ec) { done(ec); });
      });
      if (!shaken) return shaken;
    }
    // The headers are captured by copy and applied while the upgrade request is built. set
    // replaces a field, so of two entries with the same name the last one is sent.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers.All()) req.set(name, value);
    }));
    // Zero lifts Beast's limit on the size of an incoming message.
    ws_.read_message_max(0);
    std::string target = url.EscapedPath();
    // A request target cannot be empty: with no path and the query "a=b", the target becomes
    // "/?a=b".
    if (target.empty()) target = "/";
    if (!url.raw_query.empty()) target += "?" + url.raw_query;
    websocket::response_type reply;
    auto upgraded = Run(ctx, [&](auto done) {
      ws_.async_handshake(reply, url.host, target, [done](error_code ec) { done(ec); });
    });
    if (!upgraded) {
      // Beast's error for a refused upgrade does not give the status, so a reply such as 401 is
      // reported by its number instead.
      if (reply.result_int() != 0 && reply.result_int() != 101) {
        return base::Fail("expected handshake response status code 101 but got {}", reply.result_int());
      }
      return upgraded;
    }
    return base::Ok();
  }

  // The bytes are not copied: data must stay valid until this returns, which Run ensures by
  // blocking.
  base::Result<void> WriteText(const base::Context& ctx, std::string_view data) override {
    ws_.text(true);
    return Run(ctx, [&](auto done) {
      ws_.async_write(asio::buffer(data.data(), data.size()), [done](error_code ec, std::size_t) { done(ec); });
    });
  }

  base::Result<WebSocketFrame> Read(const base::Context& ctx) override {
    // A fresh buffer per call loses nothing: the read completes on one whole message, and bytes
    // received beyond it stay inside the stream.
    beast::flat_buffer buffer;
    auto read = Run(ctx, [&](auto done) {
      ws_.async_read(buffer, [done](error_code ec, std::size_t) { done(ec); });
    });
    if (!read) return base::Fail(read.error());
    return WebSocketFrame{!ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  void Interrupt() override {
    // The flag is set before the stop because Run restarts the io_context and then tests the flag.
    // An interrupt before the restart is seen in the flag; one after it leaves the io_context
    // stopped, so run returns without waiting.
    interrupted_.store(true);
    ioc_.stop();
  }

  // Drops the TCP connection without sending a WebSocket close frame. It touches the socket
  // directly, so it belongs to the calling task; other tasks use Interrupt.
  void Close() override { CloseSocket(); }

 private:
  static websocket::stream<Next> MakeStream(asio::io_context& ioc, ssl::context& tls) {
    if constexpr (kTls) {
      return websocket::stream<Next>(ioc, tls);
    } else {
      return websocket::stream<Next>(ioc);
    }
  }

  // The system's roots plus the extra ones; failures to load leave the
  // handshake to fail verification.
  static ssl::context MakeTlsContext() {
    ssl::context c(ssl::context::tls_client);
    if (!kTls) return c;
    error_code ignored;
    c.set_default_verify_paths(ignored);
    c.set_verify_mode(ssl::verify_peer, ignored);
    std::string pem;
    {
      // The text is copied under the lock and parsed outside it. A later change of the extra roots
      // does not reach a context already built.
      std::lock_guard lock(ExtraRootsMu());
      pem = ExtraRoots();
    }
    if (!pem.empty()) c.add_certificate_authority(asio::buffer(pem), ignored);
    return c;
  }

  // Runs one asynchronous operation to its end. start gets the completion
  // function to call with the operation's error code.
  template <typename Start>
  base::Result<void> Run(const base::Context& ctx, Start start) {
    if (broken_) return base::Fail(kUseOfClosedConnection);
    // A run that ended, by stop or for lack of work, leaves the io_context stopped; without
    // restart the next run would return at once.
    ioc_.restart();
    if (interrupted_.load()) return Abandon(ctx);
    // Stays empty unless the completion handler runs, which is how a stopped operation is told
    // from one that finished with an error.
    std::optional<error_code> result;
    start([&result](error_code ec) { result = ec; });
    uint64_t op;
    {
      std::lock_guard lock(stop_mu_);
      op = op_;
    }
    // The context's callback may fire after the connection is gone, so it holds only a weak
    // pointer. This works only for objects owned by a shared_ptr, as Dial creates them.
    std::weak_ptr<BeastConn> weak = this->weak_from_this();
    auto watch = ctx.AfterDone([weak, op] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->stop_mu_);
        // A callback that arrives late must not stop the next operation: one registered for
        // operation 4 finds op_ at 5 and does nothing.
        if (self->op_ == op) self->ioc_.stop();
      }
    });
    ioc_.run();
    if (watch) watch->Stop();
    {
      std::lock_guard lock(stop_mu_);
      ++op_;
    }
    if (!result) return Abandon(ctx);
    if (*result) {
      broken_ = true;
      CloseSocket();
      // Once the context has ended, its error is returned in place of the socket's, so callers see
      // the cancellation or deadline.
      if (auto err = ctx.Err()) return base::Fail(*err);
      return base::Fail(FromCode(*result));
    }
    return base::Ok();
  }

  base::Result<void> Abandon(const base::Context& ctx) {
    broken_ = true;
    CloseSocket();
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(kUseOfClosedConnection);
  }

  // May be called repeatedly: a closed socket is skipped, and errors are ignored because the peer
  // may already have reset the connection.
  void CloseSocket() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    broken_ = true;
  }

  // Declaration order matters: ws_ is built from ioc_ and tls_, so both must be constructed before
  // it and destroyed after it.
  asio::io_context ioc_{1};
  ssl::context tls_;
  websocket::stream<Next> ws_;
  std::atomic<bool> interrupted_{false};
  bool broken_ = false;  // the calling task's
  std::mutex stop_mu_;
  uint64_t op_ = 0;  // guarded by stop_mu_: which operation a stop is for
};

}  // namespace

WebSocketConn::~WebSocketConn() = default;

// Replaces the earlier extra roots rather than adding to them; an empty string removes them. Only
// connections dialled afterwards are affected.
void SetWebSocketExtraRootCAs(std::string pem) {
  std::lock_guard lock(ExtraRootsMu());
  ExtraRoots() = std::move(pem);
}

// The scheme picks the stream type, and a connection is returned only after its whole handshake
// succeeded. On failure the last reference goes away here, and the destructor closes the socket.
base::Result<std::shared_ptr<WebSocketConn>> WebSocketConn::Dial(const base::Context& ctx, const std::string& url,
                                                                 const http::transport::Headers& headers) {
  auto parsed = http::transport::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->scheme == "wss") {
    auto conn = std::make_shared<BeastConn<ssl::stream<tcp::socket>>>();
    if (auto r = conn->Handshake(ctx, *parsed, headers); !r) return base::Fail(r.error());
    return conn;
  }
  if (parsed->scheme == "ws") {
    auto conn = std::make_shared<BeastConn<tcp::socket>>();
    if (auto r = conn->Handshake(ctx, *parsed, headers); !r) return base::Fail(r.error());
    return conn;
  }
  return base::Fail("bad websocket scheme {}", base::GoQuote(parsed->scheme));
}

}  // namespace vorlan::agent
