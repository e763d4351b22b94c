// The bridge's WebSocket client: Boost.Beast over one TCP socket, driven on
// the calling task through an io_context of the connection's own. Each
// operation runs the context until its completion or its limit. A read that
// runs out of time stays in flight (the next Read takes it over), so the
// stream stays sound and a close frame can still be sent after it.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>

#include <memory>
#include <optional>
#include <string>

#include "base/gostr.h"
#include "desktop/safari/safari_automation.h"
#include "websocket/url.h"

namespace vorlan::desktop::safari {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kSafariCloseLimit = std::chrono::seconds(5);

std::string DescribeFailure(const beast::error_code& ec, const bws::close_reason& reason) {
  if (ec == bws::error::closed) {
    if (reason.reason.empty()) return fmt::format("websocket: close {}", static_cast<int>(reason.code));
    return fmt::format("websocket: close {}: {}", static_cast<int>(reason.code), std::string(reason.reason.c_str()));
  }
  return ec.message();
}

class beastSafariAutomationConn final : public safariAutomationConn {
 public:
  beastSafariAutomationConn() : ws_(io_), timer_(io_), read_(std::make_shared<readState>()) {
    ws_.read_message_max(kSafariAutomationMaxMessageBytes);
  }
  ~beastSafariAutomationConn() override {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
    timer_.cancel();
    io_.restart();
    io_.run();  // the handlers still pending complete (aborted) here
  }

  base::Result<void> Dial(base::Duration limit, const std::string& host, const std::string& port,
                          const std::string& target) {
    Arm(limit);
    tcp::resolver resolver(io_);
    tcp::resolver::results_type found;
    auto ec = Wait(
        [&](auto done) {
          resolver.async_resolve(host, port, [&found, done](beast::error_code e, tcp::resolver::results_type r) {
            found = std::move(r);
            done(e);
          });
        },
        [&] { resolver.cancel(); });
    if (ec) return base::Fail("dial {}: {}", host + ":" + port, Timeout(ec));
    ec = Wait([&](auto done) { asio::async_connect(ws_.next_layer(), found, [done](beast::error_code e, const tcp::endpoint&) { done(e); }); },
              [&] { Break(); });
    if (ec) return base::Fail("dial {}: {}", host + ":" + port, Timeout(ec));
    ec = Wait([&](auto done) { ws_.async_handshake(host + ":" + port, target, [done](beast::error_code e) { done(e); }); },
              [&] { Break(); });
    if (ec) return base::Fail("websocket handshake: {}", Timeout(ec));
    return base::Ok();
  }

  base::Result<void> Close(int code, const std::string& reason) override {
    if (closed_) return base::Ok();
    closed_ = true;
    Arm(kSafariCloseLimit);
    bws::close_reason why(static_cast<bws::close_code>(code), reason);
    auto ec = Wait([&](auto done) { ws_.async_close(why, [done](beast::error_code e) { done(e); }); }, [&] { Break(); });
    if (ec) return base::Fail("close: {}", Timeout(ec));
    return base::Ok();
  }

  base::Result<void> Read(base::Duration limit, safariAutomationEnvelope& out) override {
    if (!read_->inFlight) {
      read_->inFlight = true;
      read_->done = false;
      auto state = read_;
      ws_.async_read(state->buffer, [state](beast::error_code e, size_t) {
        state->ec = e;
        state->done = true;
      });
    }
    Arm(limit);
    io_.restart();
    while (!read_->done && !timedOut_) {
      if (io_.run_one() == 0) break;
    }
    if (!read_->done) return base::Fail("read automation message: i/o timeout");
    read_->inFlight = false;
    if (read_->ec) return base::Fail("read automation message: {}", DescribeFailure(read_->ec, ws_.reason()));
    std::string text = beast::buffers_to_string(read_->buffer.data());
    read_->buffer.consume(read_->buffer.size());
    auto env = decodeSafariAutomationEnvelope(text);
    if (!env) return base::Fail("decode automation message: {}", env.error().Message());
    out = std::move(*env);
    return base::Ok();
  }

  base::Result<void> CheckOpen(base::Duration limit) override {
    if (closed_) return base::Fail("safari automation connection is closed");
    // A read left in flight owns what arrives; the socket cannot be asked.
    if (read_->inFlight) return base::Ok();
    for (;;) {
      pollfd p{ws_.next_layer().native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return base::Ok();  // nothing waits
      // Something waits: a message, a close frame or the end of the stream.
      safariAutomationEnvelope ignored;
      if (auto r = Read(limit, ignored); !r) return r;
    }
  }

  base::Result<void> Write(base::Duration limit, const safariAutomationRequest& req) override {
    out_ = encodeSafariAutomationRequest(req);
    ws_.text(true);
    Arm(limit);
    auto ec = Wait([&](auto done) { ws_.async_write(asio::buffer(out_), [done](beast::error_code e, size_t) { done(e); }); },
                   [&] { Break(); });
    if (ec) return base::Fail("write automation request: {}", Timeout(ec));
    return base::Ok();
  }

 private:
  struct readState {
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool inFlight = false;
    bool done = false;
  };

  // Starts the limit of the next operation.
  void Arm(base::Duration limit) {
    timedOut_ = false;
    const uint64_t gen = ++timerGen_;
    timer_.expires_after(limit);
    timer_.async_wait([this, gen](beast::error_code e) {
      if (!e && gen == timerGen_) timedOut_ = true;
    });
  }

  // Runs start's operation to its end. When the limit passes first, cancel
  // ends it and the wait goes on until its handler has run (it may refer to
  // the caller's locals); the result is then timed_out.
  template <typename Start, typename Cancel>
  beast::error_code Wait(Start start, Cancel cancel) {
    auto result = std::make_shared<std::optional<beast::error_code>>();
    start([result](beast::error_code e) { *result = e; });
    io_.restart();
    bool cancelled = false;
    while (!*result) {
      if (timedOut_ && !cancelled) {
        cancel();
        cancelled = true;
      }
      if (io_.run_one() == 0) io_.restart();
    }
    // An operation that completed whole just as its limit passed succeeded:
    // a write reported as failed must not have left.
    return cancelled && **result ? beast::error_code(asio::error::timed_out) : **result;
  }

  static std::string Timeout(const beast::error_code& ec) {
    return ec == asio::error::timed_out ? std::string("i/o timeout") : ec.message();
  }

  void Break() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  asio::io_context io_;
  bws::stream<tcp::socket> ws_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  bool timedOut_ = false;
  bool closed_ = false;
  std::shared_ptr<readState> read_;
  std::string out_;
};

}  // namespace

base::Result<std::shared_ptr<safariAutomationConn>> dialSafariAutomationConn(base::Duration limit,
                                                                             const std::string& url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return base::Fail("safari automation endpoint is not a ws:// address");
  // The token travels in the query: loopback only.
  if (auto ok = websocket::CheckCredentialedDial(url); !ok) return std::unexpected(ok.error());
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (target.front() == '?') target = "/" + target;
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos || colon + 1 == authority.size())
    return base::Fail("safari automation endpoint has no port: {}", authority);
  std::string host = authority.substr(0, colon), port = authority.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto conn = std::make_shared<beastSafariAutomationConn>();
  if (auto r = conn->Dial(limit, host, port, target); !r) return std::unexpected(r.error());
  return std::shared_ptr<safariAutomationConn>(std::move(conn));
}

}  // namespace vorlan::desktop::safari
