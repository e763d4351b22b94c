// Boost.Beast stays in this file.
#include "desktop/runtime/login_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vorlan::desktop::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// A client that connects and then says nothing gives up its connection
// after this long.
constexpr auto kLoginConnectionLimit = std::chrono::seconds(10);
}  // namespace

struct loginCallbackServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  std::optional<std::string> serveError;  // io thread only

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;  // guarded by mu
  bool done = false;     // guarded by mu: Serve has returned, or never will run
  bool closing = false;  // guarded by mu

  void accept();
  void closeAcceptor() {
    beast::error_code ec;
    acceptor.close(ec);
  }
};

namespace {

class LoginConnection : public std::enable_shared_from_this<LoginConnection> {
 public:
  // server outlives every handler call: they all run inside its io.run.
  LoginConnection(tcp::socket socket, loginCallbackServer::Impl* server)
      : stream_(std::move(socket)), server_(server) {}

  void Run() {
    stream_.expires_after(kLoginConnectionLimit);
    bhttp::async_read(stream_, buffer_, request_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec) {
      Close();
      return;
    }
    loginRequest req{std::string(request_.method_string()), std::string(request_.target())};
    loginResponse out;
    if (server_->handler) server_->handler(req, out);
    response_.version(request_.version());
    response_.result(static_cast<unsigned>(out.status));
    if (!out.contentType.empty()) response_.set(bhttp::field::content_type, out.contentType);
    response_.keep_alive(false);
    response_.body() = std::move(out.body);
    response_.prepare_payload();
    stream_.expires_after(kLoginConnectionLimit);
    bhttp::async_write(stream_, response_,
                       [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> request_;
  bhttp::response<bhttp::string_body> response_;
  loginCallbackServer::Impl* server_;
};

}  // namespace

void loginCallbackServer::Impl::accept() {
  acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      bool closing_now;
      {
        std::lock_guard lock(self->mu);
        closing_now = self->closing;
      }
      if (!closing_now && ec != asio::error::operation_aborted) {
        self->serveError = ec.message();
        self->closeAcceptor();
      }
      return;
    }
    std::make_shared<LoginConnection>(std::move(socket), self)->Run();
    self->accept();
  });
}

base::Result<std::shared_ptr<loginCallbackServer>> loginCallbackServer::Listen() {
  auto impl = std::make_shared<Impl>();
  beast::error_code ec;
  // IPv4 loopback only: never a wildcard address, never another interface.
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("listen tcp4 127.0.0.1:0: {}", ec.message());
  return std::shared_ptr<loginCallbackServer>(new loginCallbackServer(std::move(impl)));
}

loginCallbackServer::~loginCallbackServer() { Shutdown(std::chrono::milliseconds(0)); }

std::string loginCallbackServer::Address() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return "127.0.0.1:0";
  return "127.0.0.1:" + std::to_string(ep.port());
}

base::Result<void> loginCallbackServer::Serve(Handler handler) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing || impl_->serving) return base::Ok();
    impl_->serving = true;
    impl_->handler = std::move(handler);
  }
  impl_->accept();
  try {
    impl_->io.run();
  } catch (const std::exception& e) {
    impl_->serveError = e.what();
  }
  std::optional<std::string> failure = impl_->serveError;
  // The handler often holds whoever holds this server (the sign-in keeps
  // both); keeping it past serving would keep them all alive for good.
  Handler finished_handler;
  {
    std::lock_guard lock(impl_->mu);
    impl_->done = true;
    finished_handler = std::move(impl_->handler);
    impl_->handler = nullptr;
  }
  impl_->cv.notify_all();
  finished_handler = nullptr;
  if (failure) return base::Fail("accept tcp {}: {}", Address(), *failure);
  return base::Ok();
}

void loginCallbackServer::Shutdown(std::chrono::milliseconds limit) {
  std::shared_ptr<Impl> impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    impl->closing = true;
    // No io.run is going on, nor will one start: close it here, under the
    // lock, since two Shutdowns may meet.
    if (!impl->serving || impl->done) {
      impl->closeAcceptor();
      return;
    }
  }
  // A weak reference: once io.run has returned nothing runs this closure, and
  // a closure owning the Impl inside the Impl's own io would never be freed.
  asio::post(impl->io, [weak = std::weak_ptr<Impl>(impl)] {
    if (auto self = weak.lock()) self->closeAcceptor();
  });
  std::unique_lock lock(impl->mu);
  if (!impl->cv.wait_for(lock, limit, [&] { return impl->done; })) {
    lock.unlock();
    impl->io.stop();
  }
}

}  // namespace vorlan::desktop::app
