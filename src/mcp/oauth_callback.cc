// The loopback listener that receives the browser's redirect after the
// sign-in: one io thread (Boost.Beast), one request per connection.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/gostr.h"
#include "mcp/oauth_internal.h"

namespace vorlan::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Runs a small HTTP listener on a loopback address that takes the OAuth redirect, checks its state
// and passes the code to a channel while the browser gets a page. startOAuthCallbackServer turns
// the redirect URI into an address and a Routing, and binds before it returns, so bind errors
// reach the caller. After that one thread runs the accept, read and write handlers, with a
// CallbackConn for each socket. Stop runs on the caller's thread: it closes the acceptor, waits up
// to kStopGrace for the connections counted in active_, then joins that thread.
constexpr auto kStopGrace = std::chrono::seconds(2);

constexpr const char* kSuccessPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Connected — Vorlan</title>
<style>
  html, body { margin: 0; height: 100%; }
  body { background: #0b0b0f; color: #e8e6f0; font-family: -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
         display: flex; align-items: center; justify-content: center; }
  .card { max-width: 420px; width: calc(100% - 48px); background: #16161d; border: 1px solid #26262f;
          border-radius: 14px; padding: 36px 32px 24px; text-align: center; box-sizing: border-box; }
  .badge { width: 56px; height: 56px; margin: 0 auto 20px; border-radius: 50%; background: rgba(139, 92, 246, 0.16);
           border: 1px solid rgba(139, 92, 246, 0.45); display: flex; align-items: center; justify-content: center; }
  .badge svg { width: 26px; height: 26px; }
  h1 { font-size: 20px; font-weight: 600; margin: 0 0 10px; }
  p { font-size: 14px; line-height: 1.5; margin: 0; color: #b7b4c4; }
  hr { border: 0; border-top: 1px solid #26262f; margin: 22px 0 16px; }
  .hint { font-size: 13px; color: #8f8c9c; }
  .brand { margin-top: 22px; font-size: 10px; letter-spacing: 0.32em; color: #6f6c7c; }
</style>
</head>
<body>
<div class="card">
  <div class="badge"><svg viewBox="0 0 24 24" fill="none" stroke="#a78bfa" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"><polyline points="20 6 9 17 4 12"></polyline></svg></div>
  <h1>Authentication complete</h1>
  <p>You're connected. You can close this tab and return to the terminal.</p>
  <hr>
  <p class="hint">Vorlan will now load the MCP tools from this integration.</p>
  <div class="brand">VORLAN</div>
</div>
</body>
</html>)html";

// Lets a system message follow a prefix: "Address already in use" becomes "address already in
// use". The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// What a request is checked against. It is filled in before the listener starts and shared as
// const, so the io thread reads it without a lock.
struct Routing {
  std::string path;  // "" answers every path
  std::string state;
  std::shared_ptr<base::Channel<std::string>> codes;
};

// Builds the whole reply without touching the socket. The checks run in order, path (404), state
// (400), code (400), and only a request that passes them all reaches the channel and gets the HTML
// page.
bhttp::response<bhttp::string_body> answer(const Routing& r, const bhttp::request<bhttp::string_body>& req) {
  bhttp::response<bhttp::string_body> res;
  res.version(req.version());
  res.keep_alive(false);
  auto text = [&](bhttp::status status, std::string body) {
    res.result(status);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
  };
  std::string target(req.target());
  size_t q = target.find('?');
  std::string path = target.substr(0, q), rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  auto unescaped = ht::PathUnescape(path);
  if (!r.path.empty() && (!unescaped || *unescaped != r.path)) {
    text(bhttp::status::not_found, "404 page not found\n");
  } else {
    auto query = ht::ParseQuery(rawQuery);
    ht::Values values = query ? *query : ht::Values{};
    // Takes the first value of a repeated key; a missing key and an empty value both come back as
    // "".
    auto first = [&](const char* key) {
      auto it = values.All().find(key);
      return it == values.All().end() || it->second.empty() ? std::string() : it->second.front();
    };
    // State is compared before the code is looked at, so a redirect with a different state cannot
    // fill the channel.
    if (first("state") != r.state) {
      text(bhttp::status::bad_request, "invalid state parameter\n");
    } else if (std::string code = first("code"); code.empty()) {
      text(bhttp::status::bad_request, "missing code parameter\n");
    } else {
      r.codes->TrySend(std::move(code));  // a later code is dropped
      res.result(bhttp::status::ok);
      res.set(bhttp::field::content_type, "text/html; charset=utf-8");
      res.body() = std::string(kSuccessPage) + "\n";
    }
  }
  // Sets Content-Length from the body, so it has to follow the last change to res.body().
  res.prepare_payload();
  return res;
}

// One accepted socket, kept alive by the shared pointer its pending handler holds. When the last
// handler finishes, that pointer goes, the socket closes and the active count drops. It must be
// owned by a shared_ptr before Start is called, since Start uses shared_from_this.
class CallbackConn : public std::enable_shared_from_this<CallbackConn> {
 public:
  CallbackConn(tcp::socket socket, std::shared_ptr<const Routing> routing, std::shared_ptr<std::atomic<int>> active)
      : socket_(std::move(socket)), routing_(std::move(routing)), active_(std::move(active)) {
    ++*active_;
    // A request beyond 16 KiB of headers or 64 KiB of body ends the read with an error, and the
    // connection closes without a reply.
    parser_.header_limit(16 * 1024);
    parser_.body_limit(64 * 1024);
  }
  ~CallbackConn() { --*active_; }

  void Start() {
    auto self = shared_from_this();
    bhttp::async_read(socket_, buffer_, parser_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      // The response is stored in the object because async_write only refers to it, and it must
      // outlive this handler.
      self->res_ = answer(*self->routing_, self->parser_.get());
      bhttp::async_write(self->socket_, self->res_, [self](beast::error_code, size_t) {
        beast::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      });
    });
  }

 private:
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  bhttp::request_parser<bhttp::string_body> parser_;
  bhttp::response<bhttp::string_body> res_;
  std::shared_ptr<const Routing> routing_;
  std::shared_ptr<std::atomic<int>> active_;
};

class BeastCallbackServer final : public OAuthCallbackServer {
 public:
  explicit BeastCallbackServer(std::shared_ptr<const Routing> routing)
      : routing_(std::move(routing)), acceptor_(io_), active_(std::make_shared<std::atomic<int>>(0)) {}
  ~BeastCallbackServer() override { Stop(); }

  base::Result<void> Listen(const std::string& host, const std::string& port) {
    const std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    auto fail = [&](const beast::error_code& ec) {
      return base::Fail("listen tcp {}: bind: {}", addr, lowerFirst(ec.message()));
    };
    beast::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return base::Fail("listen tcp {}: lookup {}: no such host", addr, host);
    char* end = nullptr;
    unsigned long p = std::strtoul(port.c_str(), &end, 10);
    // strtoul must consume the whole text: "80x" stops at the 'x' and is refused, as is 65536,
    // which would not fit the 16-bit port.
    if (port.empty() || *end != '\0' || p > 65535) return base::Fail("listen tcp {}: unknown port", addr);
    tcp::endpoint ep(ip, static_cast<unsigned short>(p));
    acceptor_.open(ep.protocol(), ec);
    if (ec) return fail(ec);
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) return fail(ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    // The first accept is queued before the thread starts, because run() returns at once when the
    // context has no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return base::Ok();
  }

  void Stop() override {
    // The first caller does the work and later ones return at once, so the destructor may follow
    // an explicit Stop.
    if (stopped_.exchange(true)) return;
    // Posted because the io thread may be using the acceptor, and asio allows only one thread at a
    // time on it.
    asio::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    // Open requests get a grace period to be answered.
    auto until = std::chrono::steady_clock::now() + kStopGrace;
    // Polls every 10 ms, about 200 rounds at most. The count covers a connection from accept until
    // its last handler is released, so one still waiting for its request is waited for too.
    while (active_->load() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // The posted close may not have run before the stop.
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<CallbackConn>(std::move(socket), routing_, active_)->Start();
      // Queues the next accept after each socket; an error, such as the one from closing the
      // acceptor, ends the chain instead.
      accept();
    });
  }

  std::shared_ptr<const Routing> routing_;
  // Declared before acceptor_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Shared, since connections held by unfinished handlers are destroyed with io_, after this
  // member is gone, and still decrement the count then.
  std::shared_ptr<std::atomic<int>> active_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

OAuthCallbackServer::~OAuthCallbackServer() = default;

base::Result<std::unique_ptr<OAuthCallbackServer>> startOAuthCallbackServer(
    const std::string& state, const std::string& redirectURI, std::shared_ptr<base::Channel<std::string>> codes) {
  auto u = ht::ParseURL(redirectURI);
  if (!u) return base::Fail(base::Error::Wrapped(fmt::format("parse redirect URI: {}", u.error().Message()), u.error()));
  std::string host = "127.0.0.1", port = "19876";
  if (!u->host.empty()) {
    std::string lower = base::ToLowerASCII(u->Hostname());
    if (lower != "127.0.0.1" && lower != "::1" && lower != "localhost") {
      return base::Fail("redirect URI must use a loopback host");
    }
    host = lower == "localhost" ? "127.0.0.1" : lower;
    port = u->Port();
    if (port.empty()) {
      std::string addr = lower == "::1" ? "[::1]" : u->Hostname();
      return base::Fail("listen tcp {}: address {}: missing port in address", addr, addr);
    }
  }
  auto routing = std::make_shared<Routing>(Routing{u->path, state, std::move(codes)});
  auto server = std::make_unique<BeastCallbackServer>(routing);
  if (auto r = server->Listen(host, port); !r) return base::Fail(r.error());
  return std::unique_ptr<OAuthCallbackServer>(std::move(server));
}

}  // namespace vorlan::mcp
