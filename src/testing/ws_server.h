// A scripted WebSocket server on 127.0.0.1 for tests, plain (ws://) or TLS
// (wss://).
//
// Each accepted connection takes the next script pushed with Push, in order.
// A script is a list of frame batches: after the i-th message the client sends,
// the server sends batch i. Once the batches are used up the script ends as
// told: a close frame with a code and reason, a drop of the TCP connection
// without a close frame, or (by default) staying open and capturing what else
// arrives. A script may also greet: send a batch right after the upgrade,
// before any message arrives (a server that pushes, such as a log stream).
// A script may instead reject the handshake with an HTTP status. A
// connection that finds no script is rejected with 500.
//
// HttpServer serves the same scripts on its own port for the paths given to
// HttpServer::WebSocket (a WsRoute), so REST routes and sockets share one
// base URL.
//
// Threads: one io thread per server; Stop and the destructor return promptly
// with connections open. Push, captures and waits are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/script.h"

namespace vorlan::testing {

namespace detail {
struct WsCore;
}

class HttpServer;

struct WsMessage {
  bool binary = false;
  std::string data;

  static WsMessage Text(std::string data) { return {false, std::move(data)}; }
  static WsMessage Binary(std::string data) { return {true, std::move(data)}; }
  bool operator==(const WsMessage&) const = default;
};

class WsScript {
 public:
  // The batch sent after the next message received (may be empty).
  WsScript& Then(std::vector<WsMessage> batch);
  // Sent right after the upgrade, before the first message is read.
  WsScript& Greet(std::vector<WsMessage> batch);
  // After the last batch: a close frame with this code and reason; 1005
  // sends a close frame without a status code.
  WsScript& Close(std::uint16_t code, std::string reason = "");
  // After the last batch: the TCP connection closed without a close frame.
  WsScript& Drop();
  // The handshake answered with this status and body; no upgrade.
  WsScript& Reject(int status, std::string body = "");
  // After the batches, each further message is answered with the batch fn
  // returns (called on the server's io thread, one message at a time); the
  // connection stays open.
  WsScript& Respond(std::function<std::vector<WsMessage>(const WsMessage&)> fn);

 private:
  friend struct detail::WsCore;
  enum class End { kStayOpen, kClose, kDrop };
  std::vector<WsMessage> greeting_;
  std::vector<std::vector<WsMessage>> batches_;
  End end_ = End::kStayOpen;
  std::uint16_t close_code_ = 1000;
  std::string close_reason_;
  std::optional<int> reject_status_;
  std::string reject_body_;
  std::function<std::vector<WsMessage>(const WsMessage&)> responder_;
};

// What one connection saw.
struct WsConnection {
  Request handshake;  // the upgrade request with its headers
  std::vector<WsMessage> received;
  bool rejected = false;
  bool ended = false;                           // the connection is closed
  std::optional<std::uint16_t> client_close;    // the client's close code, if it sent one
  std::string client_close_reason;
};

// The scripts and records of one set of WebSocket connections: a WsServer's,
// or one path of an HttpServer. Copies refer to the same set; safe from any
// thread.
class WsRoute {
 public:
  // The script of the next connection that has none yet.
  void Push(WsScript script);
  std::vector<WsConnection> Connections() const;
  // True once n connections have been accepted (or rejected).
  bool WaitForConnections(std::size_t n, std::chrono::nanoseconds timeout) const;
  // True once n messages have arrived, over all connections.
  bool WaitForMessages(std::size_t n, std::chrono::nanoseconds timeout) const;
  // True once n connections have ended.
  bool WaitForEnded(std::size_t n, std::chrono::nanoseconds timeout) const;
  // Sends one message on the open connection of that index (in accept
  // order) from any thread, after anything already queued; false when it
  // is not open. The script's own batches keep their order. This and the
  // two below first wait for the server's accept of a connection whose
  // upgrade request has arrived: its client may already be reading.
  bool Send(std::size_t connection, WsMessage message) const;
  // Drops that connection's TCP connection without a close frame.
  void DropConnection(std::size_t connection) const;
  // Stops (or resumes) reading that connection's messages: a read already
  // in flight still completes, no further one starts until resumed, so the
  // client's writes back up once the socket buffers are full.
  void PauseReading(std::size_t connection, bool paused) const;

 private:
  friend class WsServer;
  friend class HttpServer;
  explicit WsRoute(std::shared_ptr<detail::WsCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::WsCore> core_;
};

class WsServer {
 public:
  struct Options {
    bool tls = false;  // as HttpServer::Options::tls
  };

  WsServer();
  explicit WsServer(Options options);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  base::Result<void> Start();
  void Stop();

  int port() const;
  std::string url() const;      // "ws://127.0.0.1:P" or "wss://127.0.0.1:P"
  std::string address() const;  // "127.0.0.1:P"
  const std::string& ca_pem() const;
  const std::string& ca_file() const;

  // The script of the next connection that has none yet.
  void Push(WsScript script);
  // The server's connections as a route (Send, DropConnection).
  WsRoute Route() const;

  std::vector<WsConnection> Connections() const;
  // True once n connections have been accepted (or rejected).
  bool WaitForConnections(std::size_t n, std::chrono::nanoseconds timeout) const;
  // True once n messages have arrived, over all connections.
  bool WaitForMessages(std::size_t n, std::chrono::nanoseconds timeout) const;
  // True once n connections have ended.
  bool WaitForEnded(std::size_t n, std::chrono::nanoseconds timeout) const;

 private:
  std::shared_ptr<detail::WsCore> core_;
};

}  // namespace vorlan::testing
