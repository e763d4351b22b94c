// The DevTools protocol client: one WebSocket connection to a running
// browser, commands as JSON text frames with increasing ids (the first is 1,
// shared by every session and method), replies handed to the caller that
// waits for them, events passed to handlers registered by method name.
// Flattened target sessions: a command for one target carries its session
// id ("sessionId" left out for the browser itself) and events arrive with the
// session that produced them. No limit on an incoming message's size.
//
// Threads: one read thread owns all reading and delivers every reply.
// Handlers run on a pool of at most kHandlerThreads threads fed by an
// unbounded FIFO, beside each other and beside the read thread, in no
// guaranteed order; a handler may call Send and wait. Send may be called from
// any number of threads. `mu_` guards the pending and handler tables and the
// stop step; `writeMu_` serialises frames; the two are never held together.
// `poolMu_` guards the handler queue and the numbers of the handler tasks
// not finished yet, which WaitHandled waits on.
// The destructor stops the client and joins its threads: it must not run on
// the read thread or a handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "websocket/websocket.h"

namespace vorlan::browseruse {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct CDPError {
  int64_t code = 0;
  std::string message;
};

struct CDPResponse {
  int64_t id = 0;
  // The reply's "result" value as received (null when absent).
  base::Json result;
  std::optional<CDPError> error;
  std::string sessionId;
};

struct CDPEvent {
  std::string method;
  // The event's "params" value as received (null when absent).
  base::Json params;
  std::string sessionId;
};

using EventHandler = std::function<void(CDPEvent)>;

// The cause of a command that was waiting on a flattened session when the
// browser detached that session (its page closed or crashed): the browser
// never answers such a command.
extern const base::Error kSessionDetached;

// Parameters of a command: nullopt sends no "params" key, an empty object
// sends {}.
using Params = std::optional<base::Json>;

inline constexpr int kHandlerThreads = 8;
inline constexpr base::Duration kCDPHandshakeLimit = std::chrono::seconds(45);

class CDPClient {
 public:
  CDPClient(std::string url, Headers headers);
  ~CDPClient();
  CDPClient(const CDPClient&) = delete;
  CDPClient& operator=(const CDPClient&) = delete;

  // Dials url with the headers (through the environment's HTTP proxy, which
  // is never used for loopback), bounded by ctx and kCDPHandshakeLimit, and
  // starts the read thread. A failed dial is returned unchanged.
  base::Result<void> Start(const base::Context& ctx);
  // Idempotent. Closes the socket at once, without a closing handshake;
  // waiting commands fail with "cdp client closed".
  base::Result<void> Stop();
  void Register(const std::string& method, EventHandler handler);
  // The reply's "result" object, numbers as doubles; an error reply fails
  // with its "message" alone. A command on a session fails with
  // kSessionDetached once the browser says that session detached.
  base::Result<base::Json> Send(const base::Context& ctx, const std::string& method,
                                const Params& params, const std::string& sessionId);
  base::Result<base::Json> SendWithTimeout(const std::string& method, const Params& params,
                                           const std::string& sessionId, base::Duration timeout);

  // Waits until every event that arrived before the call has been through
  // its handlers, so that what a command's reply follows on the wire is
  // known once the reply is; ctx bounds the wait. Not from a handler.
  base::Result<void> WaitHandled(const base::Context& ctx);

  // True once stopped.
  bool Closed() const { return closed_.load(); }
  // Handler threads started so far (never more than kHandlerThreads).
  int HandlerThreadCount() const;

 private:
  struct ReplySlot;

  void readLoop();
  void dispatch(const std::string& raw);
  // Ends the commands waiting on a session the browser detached.
  void endSession(const base::Json& detachParams);
  void enqueueHandler(std::function<void()> task);
  void workerLoop();

  const std::string url_;
  const Headers headers_;
  std::shared_ptr<websocket::Conn> conn_;  // set once by Start, before the read thread

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<ReplySlot>> pending_;
  std::map<std::string, std::vector<EventHandler>> handlers_;
  std::mutex writeMu_;
  std::atomic<int64_t> nextID_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::thread reader_;

  // The handler pool.
  mutable std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::condition_variable handledCv_;
  std::deque<std::pair<uint64_t, std::function<void()>>> tasks_;
  uint64_t enqueued_ = 0;           // tasks numbered from 1
  std::set<uint64_t> unfinished_;  // queued or running
  std::vector<std::thread> workers_;
  int idleWorkers_ = 0;
  bool poolStopping_ = false;
};

// Every number in v as a double, recursively (the shape Go's decoder into
// interface values gives).
base::Json NumbersAsDoubles(base::Json v);

}  // namespace vorlan::browseruse
