// The io thread behind runtimeConn: the stream lives on one io_context run by
// one thread, so the read and the write in flight share an implicit strand
// as Beast requires. Callers post the start of each asynchronous operation
// and wait on a promise that its completion handler fulfils.
#include "remote/conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/gostr.h"
#include "http/transport/url.h"

namespace vorlan::remote {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::mutex& RootsMu() {
  static std::mutex mu;
  return mu;
}
std::string& Roots() {
  static std::string pem;
  return pem;
}

template <typename Next>
class beastConn final : public runtimeConn, public std::enable_shared_from_this<beastConn<Next>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

  beastConn() : tls_(MakeTls()), ws_(MakeStream(ioc_, tls_)), io_([this] { ioc_.run(); }) {}

  ~beastConn() override {
    Close();
    work_.reset();
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  connResult<void> Handshake(const http::transport::URL& url,
                             const std::vector<std::pair<std::string, std::string>>& headers, base::Clock& clock,
                             base::Duration limit) {
    // The timer may run after a failed handshake let go of the connection,
    // so it holds the connection weakly and its flag strongly.
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<beastConn> weak = this->weak_from_this();
    auto timer = clock.AfterFunc(limit, [weak, timedOut] {
      timedOut->store(true);
      if (auto self = weak.lock()) self->Close();
    });
    auto r = HandshakeSteps(url, headers);
    if (timer) timer->Stop();
    if (!r && timedOut->load()) return std::unexpected(connError{base::Error("i/o timeout"), std::nullopt});
    return r;
  }

  connResult<void> WriteText(std::string_view data) override { return Write(data, true); }
  connResult<void> WriteBinary(std::string_view data) override { return Write(data, false); }

  connResult<wsFrame> Read() override {
    beast::flat_buffer buffer;
    auto r = Run([&](auto done) { ws_.async_read(buffer, [done](error_code ec, std::size_t) { done(ec); }); });
    if (!r) return std::unexpected(r.error());
    return wsFrame{!ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  void Close() override {
    asio::post(ioc_, [this] {
      error_code ignored;
      auto& socket = beast::get_lowest_layer(ws_);
      if (socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      }
    });
  }

 private:
  connResult<void> HandshakeSteps(const http::transport::URL& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string host = url.Hostname();
    std::string port = url.Port();
    if (port.empty()) port = kTls ? "443" : "80";
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    auto resolved = Run([&](auto done) {
      resolver.async_resolve(host, port, [&endpoints, done](error_code ec, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        done(ec);
      });
    });
    if (!resolved) return resolved;
    auto connected = Run([&](auto done) {
      asio::async_connect(beast::get_lowest_layer(ws_), endpoints,
                          [done](error_code ec, const tcp::endpoint&) { done(ec); });
    });
    if (!connected) return connected;
    if constexpr (kTls) {
      if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str())) {
        return std::unexpected(connError{base::Error(fmt::format("tls: cannot set the server name {}", host)), {}});
      }
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
      auto shaken = Run([&](auto done) {
        ws_.next_layer().async_handshake(ssl::stream_base::client, [done](error_code ec) { done(ec); });
      });
      if (!shaken) return shaken;
    }
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.read_message_max(0);
    std::string target = url.EscapedPath();
    if (target.empty()) target = "/";
    if (!url.raw_query.empty()) target += "?" + url.raw_query;
    websocket::response_type reply;
    auto upgraded =
        Run([&](auto done) { ws_.async_handshake(reply, url.host, target, [done](error_code ec) { done(ec); }); });
    if (!upgraded && reply.result_int() != 0 && reply.result_int() != 101) {
      return std::unexpected(connError{
          base::Error(fmt::format("expected handshake response status code 101 but got {}", reply.result_int())),
          std::nullopt});
    }
    return upgraded;
  }

  connResult<void> Write(std::string_view data, bool text) {
    std::lock_guard lock(writeMu_);
    return Run([&](auto done) {
      ws_.text(text);
      ws_.async_write(asio::buffer(data.data(), data.size()), [done](error_code ec, std::size_t) { done(ec); });
    });
  }

  // Posts start to the io thread and waits for the completion it arranges.
  template <typename Start>
  connResult<void> Run(Start start) {
    auto promise = std::make_shared<std::promise<error_code>>();
    auto future = promise->get_future();
    asio::post(ioc_, [&start, promise] { start([promise](error_code ec) { promise->set_value(ec); }); });
    error_code ec = future.get();
    if (!ec) return {};
    return std::unexpected(FromCode(ec));
  }

  // Runs on the caller after the io thread completed; reason() was set by
  // the read that saw the close frame.
  connError FromCode(const error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      int code = static_cast<int>(reason.code);
      std::string text = fmt::format("websocket: close {}", code);
      if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
      return connError{base::Error(text), code};
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated) {
      return connError{base::Error("unexpected EOF"), std::nullopt};
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return connError{base::Error("use of closed network connection"), std::nullopt};
    }
    return connError{base::Error(ec.message()), std::nullopt};
  }

  static websocket::stream<Next> MakeStream(asio::io_context& ioc, ssl::context& tls) {
    if constexpr (kTls) {
      return websocket::stream<Next>(ioc, tls);
    } else {
      (void)tls;
      return websocket::stream<Next>(ioc);
    }
  }

  static ssl::context MakeTls() {
    ssl::context c(ssl::context::tls_client);
    if (!kTls) return c;
    error_code ignored;
    c.set_default_verify_paths(ignored);
    c.set_verify_mode(ssl::verify_peer, ignored);
    std::string pem;
    {
      std::lock_guard lock(RootsMu());
      pem = Roots();
    }
    if (!pem.empty()) c.add_certificate_authority(asio::buffer(pem), ignored);
    return c;
  }

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  ssl::context tls_;
  websocket::stream<Next> ws_;
  std::mutex writeMu_;
  std::thread io_;  // last: starts once everything it runs exists
};

}  // namespace

runtimeConn::~runtimeConn() = default;

void SetRuntimeExtraRootCAs(std::string pem) {
  std::lock_guard lock(RootsMu());
  Roots() = std::move(pem);
}

connResult<std::shared_ptr<runtimeConn>> runtimeConn::Dial(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers, base::Clock& clock,
    base::Duration handshakeLimit) {
  auto parsed = http::transport::ParseURL(url);
  if (!parsed) return std::unexpected(connError{parsed.error(), std::nullopt});
  if (parsed->scheme == "wss") {
    auto conn = std::make_shared<beastConn<ssl::stream<tcp::socket>>>();
    if (auto r = conn->Handshake(*parsed, headers, clock, handshakeLimit); !r) return std::unexpected(r.error());
    return conn;
  }
  if (parsed->scheme == "ws") {
    auto conn = std::make_shared<beastConn<tcp::socket>>();
    if (auto r = conn->Handshake(*parsed, headers, clock, handshakeLimit); !r) return std::unexpected(r.error());
    return conn;
  }
  return std::unexpected(
      connError{base::Error(fmt::format("bad websocket scheme {}", base::GoQuote(parsed->scheme))), std::nullopt});
}

}  // namespace vorlan::remote
