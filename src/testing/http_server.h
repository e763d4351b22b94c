// A scripted HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS.
//
// Requests are routed by method and exact path (the target before '?', as
// sent). Each route holds a FIFO of scripted replies; a request takes the first
// queued reply whose predicate accepts it (a reply without a predicate accepts
// all), else the route's Always reply. A request nothing answers gets 500
// "no scripted reply for METHOD PATH" and is recorded as a miss. Every request
// is captured, misses included. Bodies are kept whole (up to 1 GiB), except on
// a Sink route, which counts and hashes them as they arrive and keeps nothing.
//
//   HttpServer server;
//   ASSERT_TRUE(server.Start());
//   Gate go;
//   SseStream stream;
//   stream.Event("response.created", {{"id", "r1"}}).Event("response.completed", done, go);
//   server.Route("POST", "/v1/responses").Push(Reply::Stream(stream));
//   ... start the client against server.url() ...; go.Open();
//   EXPECT_EQ(stream.WaitDone(5s), StreamOutcome::kCompleted);
//
// Threads: one io thread per server, started by Start and joined by Stop or
// the destructor, which return promptly even while streams hang or wait on
// gates. Routes, captures and waits are safe to use from any thread at any
// time, also while requests are served.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/script.h"
#include "testing/ws_server.h"

namespace vorlan::testing {

namespace detail {
struct HttpCore;
struct RouteState;
}  // namespace detail

// A handle on one route of a server; copies refer to the same route.
class HttpRoute {
 public:
  HttpRoute& Push(Reply reply);
  // Queued like Push, but only a request that when accepts takes it.
  HttpRoute& Push(Reply reply, RequestPredicate when);
  // Answers every request that no queued reply takes. A streamed reply is
  // served once, so give Always a reply without a stream.
  HttpRoute& Always(Reply reply);
  // Answers every request that neither a queued reply nor Always takes with
  // what handler makes of it (a fake whose answers depend on the request).
  // It runs on the server's io thread, so it must not wait on the server.
  HttpRoute& Handle(std::function<Reply(const Request&)> handler);
  // Request bodies on this route are streamed through SHA-256 and dropped,
  // however large: the captured Request has an empty body, and body_size and
  // body_sha256 (hex) say what came. Replies are scripted as on any route.
  HttpRoute& Sink();
  // Queued replies not yet taken.
  std::size_t Pending() const;

 private:
  friend struct detail::HttpCore;
  explicit HttpRoute(std::shared_ptr<detail::RouteState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RouteState> state_;
};

class HttpServer {
 public:
  struct Options {
    // TLS with a self-signed certificate for 127.0.0.1 and localhost, made at
    // Start; clients trust it through ca_pem() or ca_file().
    bool tls = false;
    // SO_RCVBUF of every accepted connection in bytes (0: the system's), so
    // that a WebSocket connection whose reading is paused
    // (WsRoute::PauseReading) stalls its client's writes soon.
    int receive_buffer = 0;
    // False: Requests() stays empty (WaitForRequests still counts), for a
    // server whose handlers keep what they need of each request, such as
    // the scripted gateway, which would otherwise hold every body twice.
    bool keep_requests = true;
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:0 and starts serving.
  base::Result<void> Start();
  // Closes every connection and joins the io thread; idempotent. Open streams
  // end with StreamOutcome::kServerStopped.
  void Stop();

  int port() const;
  std::string url() const;      // "http://127.0.0.1:P" or "https://127.0.0.1:P"
  std::string address() const;  // "127.0.0.1:P"
  // The certificate's PEM, and a file holding it (removed with the server);
  // empty without TLS.
  const std::string& ca_pem() const;
  const std::string& ca_file() const;

  // The route for method and path, made on first use.
  HttpRoute Route(const std::string& method, const std::string& path);
  // The WebSocket route for path (the target before '?'), made on first
  // use: an upgrade request there is served as a WsServer connection with
  // the route's next script, on this server's port. Its upgrade requests
  // are the route's records, not Requests().
  WsRoute WebSocket(const std::string& path);

  std::vector<Request> Requests() const;
  std::vector<Request> Misses() const;
  // True once at least n requests have been captured; false after timeout.
  bool WaitForRequests(std::size_t n, std::chrono::nanoseconds timeout) const;

 private:
  std::shared_ptr<detail::HttpCore> core_;
};

}  // namespace vorlan::testing
