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
// the peer's close frame (err then reads "websocket: close <code>[: reason]").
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
};

// The proxy Go's http.ProxyFromEnvironment picks for a ws (as http) or wss
// (as https) URL: HTTPS_PROXY or HTTP_PROXY (upper case first, then lower),
// none for localhost and loopback addresses or a host NO_PROXY names ("*",
// a host, or a domain with its sub-domains; ports and CIDR ranges in
// NO_PROXY are not matched). A value without a scheme is taken as http://.
std::optional<std::string> ProxyFromEnvironment(const std::string& url);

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

// PEM roots trusted for wss besides the system's ("" clears them), for
// tests whose servers have certificates of their own. Read at each Dial.
void SetExtraRootCAs(std::string pem);

}  // namespace vorlan::websocket
