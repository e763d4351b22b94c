// The project's WebSocket client: one connection to a ws:// or wss:// address
// (Boost.Beast over TCP, or TLS with the system's roots plus the extra ones
// set here), whole text and binary messages, optionally through an HTTP
// proxy (CONNECT tunnel), no compression or subprotocol.
//
// Every failure carries its error, and when it is the peer's close frame the
// frame's code and reason, on the failure itself, so a caller deciding
// whether to reconnect reads them there. After any failed operation, after
// Interrupt and after Close the connection is broken: every later operation
// fails at once with the first cause, except that after a failed read or
// write the messages already received are still read first.
//
// From the first read on, the connection reads ahead on its io thread: up to
// 1024 messages or 8 MiB wait for the reader, then reading pauses until it
// takes one.
//
// Beside it: the server side Listener (loopback only, one serving thread per
// connection), the frame reader (frame_parser.h), the answer to a malformed
// upgrade request (malformed_request.h, shared with the browser view's
// automation server), and the address builder with the rule that
// credentials go over "ws" only to a loopback host (url.h). Its users: the
// agent's Responses route and the external agent's gateway transform, the
// notebook kernel client, the image validation tool's session, the remote
// runtime client, the builder log stream, the browser agent and the
// desktop's voice session.
//
// Threads: each connection runs its socket on an io thread of its own; an
// operation posts its start there and waits for the completion, for its
// context to end (which breaks the connection), or for Interrupt. One read
// may be in flight together with one write, from different tasks (writes
// are serialised inside). Interrupt and Close are safe from any task and
// end operations in progress. The destructor closes and joins the io
// thread; it must not run on a task that an operation of the same
// connection is blocking.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vorlan::websocket {

struct Frame {
  bool binary = false;
  std::string data;
};

// A failed operation. closeCode and closeReason are set when the failure is
// the peer's close frame (err then reads "websocket: close <code>[: reason]";
// a close frame without a code reads 1005). A connection that ended without
// a close frame fails with "unexpected EOF" and closeCode 1006.
struct Failure {
  base::Error err;
  std::optional<int> closeCode;
  std::string closeReason;
};

template <typename T>
using Result = std::expected<T, Failure>;

struct DialOptions {
  // Handshake request headers, set in this order (a later one of the same
  // name replaces the earlier).
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the whole dial (resolve, connect, TLS, upgrade) must finish
  // within it on clock (RealClock() when null), else it fails with
  // "i/o timeout".
  std::optional<base::Duration> handshakeLimit;
  std::shared_ptr<base::Clock> clock;
  // "http://host:port" of a proxy to tunnel through with CONNECT (the
  // handshake limit covers it); unset: a direct connection. A proxy that
  // answers other than 2xx fails the dial with "proxy: <status line>".
  std::optional<std::string> proxy;
  // When proxy is unset: take the proxy ProxyFromCurlEnvironment names for
  // the address.
  bool proxyFromEnvironment = false;
};

// The proxy Go's http.ProxyFromEnvironment picks for a ws (as http) or wss
// (as https) URL: HTTPS_PROXY or HTTP_PROXY (upper case first, then lower),
// none for localhost and loopback addresses or a host NO_PROXY names ("*",
// a host, or a domain with its sub-domains; ports and CIDR ranges in
// NO_PROXY are not matched). A value without a scheme is taken as http://.
std::optional<std::string> ProxyFromEnvironment(const std::string& url);

// The proxy libcurl picks for the address from its variables: http_proxy
// (lower case only) for ws, HTTPS_PROXY or https_proxy for wss, else
// ALL_PROXY or all_proxy; none for a host NO_PROXY (or no_proxy) names as
// ProxyFromEnvironment matches it. Loopback hosts are proxied like any
// other unless NO_PROXY names them. A value without a scheme is http://.
std::optional<std::string> ProxyFromCurlEnvironment(const std::string& url);

class Conn {
 public:
  virtual ~Conn();

  // A refused upgrade fails with "expected handshake response status code
  // 101 but got <status>"; a scheme other than ws and wss with
  // "bad websocket scheme <quoted>".
  static Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const std::string& url,
                                            const DialOptions& options = {});

  // One whole message.
  virtual Result<void> WriteText(const base::Context& ctx, std::string_view data) = 0;
  virtual Result<void> WriteBinary(const base::Context& ctx, std::string_view data) = 0;
  // The next whole message.
  virtual Result<Frame> Read(const base::Context& ctx) = 0;
  // Every whole message received and not yet read, at least one (waited
  // for as Read waits), appended to out in order: a busy stream's backlog
  // in one hand-over instead of one per message. Fails as Read fails, once
  // no message is left.
  virtual Result<void> ReadBatch(const base::Context& ctx, std::vector<Frame>& out) = 0;
  // The next whole message, or none when deadline passes first; the read
  // then stays in flight and the next Read or ReadUntil takes it over.
  virtual Result<std::optional<Frame>> ReadUntil(const base::Context& ctx,
                                                 std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the operations in progress at once and breaks the connection
  // ("use of closed network connection"). Idempotent.
  virtual void Interrupt() = 0;
  // Closes the socket; as Interrupt.
  virtual void Close() = 0;
};

// ---- The server side: upgrades on a loopback port ----

// One upgrade request as it arrived.
struct UpgradeRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of name (compared without case), or null.
  const std::string* Header(std::string_view name) const;
};

// How one upgrade request is answered: Accept once, or Refuse.
class Upgrader {
 public:
  virtual ~Upgrader();
  // Completes the upgrade; the connection is then as a dialled one.
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  // Answers with this status and body and closes the connection.
  virtual void Refuse(int status, std::string_view contentType, std::string_view body) = 0;
  // Done once the listener is closing: work a handler waits on should
  // watch it.
  virtual const base::Context& Done() const = 0;
};

// Listens on 127.0.0.1 (port 0: one the system picks). Each connection is
// served on a thread of its own: its request line and headers must arrive
// within requestLimit, then serve answers it through the upgrader and may
// go on using the accepted connection until it returns. A request serve
// neither accepts nor refuses gets 403.
//
// Close (and the destructor) stops accepting, cancels Done, closes every
// connection still open and waits for the serving threads.
class Listener {
 public:
  struct Options {
    std::function<void(const UpgradeRequest&, Upgrader&)> serve;
    base::Duration requestLimit = std::chrono::seconds(10);
    int port = 0;
  };
  static base::Result<std::unique_ptr<Listener>> Listen(Options options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int Port() const;
  void Close();

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// PEM roots trusted for wss besides the system's ("" clears them), for
// tests whose servers have certificates of their own. Read at each Dial.
void SetExtraRootCAs(std::string pem);

}  // namespace vorlan::websocket
