#include "testing/loop.h"

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "testing/tls.h"

namespace vorlan::testing::detail {

Loop::~Loop() {
  Stop();
  // Handlers still queued own connections; drop them while the TLS context and
  // the rest of this object are alive.
  acceptor_.reset();
  work_.reset();
  if (!ca_file_.empty()) unlink(ca_file_.c_str());
}

base::Result<void> Loop::Start(std::function<void(tcp::socket)> on_accept) {
  if (thread_.joinable() || acceptor_) return base::Fail("test server already started");
  if (tls_) {
    auto cert = MakeSelfSigned();
    if (!cert) return std::unexpected(base::Error("make test certificate", cert.error()));
    boost::system::error_code ec;
    ssl_.emplace(asio::ssl::context::tls_server);
    ssl_->use_certificate_chain(asio::buffer(cert->cert_pem), ec);
    if (!ec) ssl_->use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem, ec);
    if (ec) return base::Fail("load test certificate: {}", ec.message());
    auto file = WriteTempFile(cert->cert_pem, "vorlan-test-ca");
    if (!file) return std::unexpected(file.error());
    ca_pem_ = cert->cert_pem;
    ca_file_ = *file;
  }

  boost::system::error_code ec;
  acceptor_.emplace(io_);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_->open(ep.protocol(), ec);
  if (!ec && receive_buffer_ > 0) acceptor_->set_option(asio::socket_base::receive_buffer_size(receive_buffer_), ec);
  if (!ec) acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.reset();
    return base::Fail("listen on 127.0.0.1: {}", ec.message());
  }
  port_ = acceptor_->local_endpoint().port();
  on_accept_ = std::move(on_accept);
  waker_ = std::make_shared<Waker>([this] { asio::post(io_, [this] { PokeAll(); }); });
  work_.emplace(io_.get_executor());
  Accept();
  thread_ = std::thread([this] { io_.run(); });
  return base::Ok();
}

void Loop::Accept() {
  acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
    } else {
      socket.set_option(tcp::no_delay(true), ec);
      on_accept_(std::move(socket));
    }
    Accept();
  });
}

void Loop::Track(std::weak_ptr<Endable> conn) {
  std::erase_if(conns_, [](const auto& w) { return w.expired(); });
  conns_.push_back(std::move(conn));
}

void Loop::PokeAll() {
  // A poke may end a connection, which must not disturb this walk.
  auto conns = conns_;
  for (const auto& w : conns) {
    if (auto c = w.lock()) c->Poke();
  }
}

void Loop::Stop() {
  if (!thread_.joinable()) return;
  waker_->Disable();
  asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_->close(ec);
    auto conns = conns_;
    for (const auto& w : conns) {
      if (auto c = w.lock()) c->Abort();
    }
    io_.stop();
  });
  thread_.join();
  // The ended connections' last handlers (their operations' aborts) are
  // queued; run them here so each connection is freed now, not when the
  // io context goes, which may be never if a connection holds its server.
  // poll never waits, so this ends even if some operation is still pending.
  io_.restart();
  io_.poll();
}

std::string Loop::url(std::string_view plain, std::string_view secure) const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? secure : plain, port_);
}

std::string Loop::address() const { return fmt::format("127.0.0.1:{}", port_); }

}  // namespace vorlan::testing::detail
