// Private to src/testing: what both servers share — the listening socket on
// 127.0.0.1:0, the io thread, the optional TLS context and the waker gates
// use to reach the io thread. Includes Asio; keep it out of public headers.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "testing/internal.h"
#include "testing/script.h"

namespace vorlan::testing::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Who a server's io thread can end when the server stops.
class Endable {
 public:
  virtual ~Endable() = default;
  virtual void Poke() {}
  virtual void Abort() = 0;
};

class Loop {
 public:
  explicit Loop(bool tls) : tls_(tls) {}
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Binds, then runs the io thread; on_accept runs there for each connection.
  base::Result<void> Start(std::function<void(tcp::socket)> on_accept);
  // Ends every tracked connection, joins the io thread, then runs the
  // handlers those ends completed, so every connection is freed on return
  // (a later post from another thread waits for the io context's end).
  // Idempotent.
  void Stop();
  // Before Start: the listening socket's SO_RCVBUF, which every accepted
  // connection inherits from its first segment on (0: the system's).
  void SetReceiveBuffer(int bytes) { receive_buffer_ = bytes; }

  // io thread only: connections to poke when a gate opens and to end on Stop.
  void Track(std::weak_ptr<Endable> conn);

  bool tls() const { return tls_; }
  int port() const { return port_; }
  std::string url(std::string_view plain, std::string_view secure) const;
  std::string address() const;
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& ca_file() const { return ca_file_; }
  asio::ssl::context& ssl() { return *ssl_; }
  asio::io_context& io() { return io_; }
  const std::shared_ptr<Waker>& waker() const { return waker_; }

 private:
  void Accept();
  void PokeAll();

  const bool tls_;
  int receive_buffer_ = 0;
  int port_ = 0;
  std::string ca_pem_;
  std::string ca_file_;
  std::optional<asio::ssl::context> ssl_;
  std::function<void(tcp::socket)> on_accept_;
  std::vector<std::weak_ptr<Endable>> conns_;  // io thread only
  std::shared_ptr<Waker> waker_;
  std::thread thread_;
  // Declared last so it goes first: pending handlers own the connections,
  // whose streams use the TLS context above.
  asio::io_context io_{1};
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

}  // namespace vorlan::testing::detail
