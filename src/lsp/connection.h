// A JSON-RPC 2.0 connection in the Language Server Protocol's base framing
// ("Content-Length: N\r\n\r\n" and the JSON body) over a Stream.
//
// Open starts the reading thread at once. That thread parses frames, hands
// each response to the request waiting for its id and runs the handlers for
// the server's requests and notifications itself, in arrival order; a
// request without a handler is answered with the error "no handler for
// method: <method>", a notification without one is dropped. Requests and
// notifications may be sent from any thread; writes are serialised, one
// whole frame at a time.
//
// Close (once, from any thread, also from a handler) runs the stream's
// closer and fails every request still waiting; the reading thread ends
// with the stream. When the server goes away the connection counts as
// closed too and waiting requests fail at once. The destructor closes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "lsp/logger.h"
#include "lsp/transport.h"

namespace vorlan::lsp {

// The error of a request that ended because the connection closed.
extern const base::Error kConnectionClosed;  // "jsonrpc2: connection is closed"

// A response's error object, kept as the server sent it.
struct ResponseError {
  int64_t code = 0;
  std::string message;
  base::Json data;
};

// A handler's failure becomes the response's error with this code
// (internal error unless the handler says otherwise).
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kMethodNotFound = -32601;

// Handlers get the context the connection was opened with.
using RequestHandler =
    std::function<base::Result<base::Json>(const base::Context& ctx, const base::Json& params)>;
using NotificationHandler = std::function<void(const base::Context& ctx, const base::Json& params)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> Open(const base::Context& ctx, std::unique_ptr<Stream> stream,
                                          std::shared_ptr<Logger> logger = DefaultLogger());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a request and waits for its response until ctx ends. params null
  // (the default) sends no "params". A response error comes back as an
  // Error with the server's message.
  base::Result<base::Json> Request(const base::Context& ctx, std::string_view method,
                                   const base::Json& params = nullptr);
  // The result decoded into T (through nlohmann's from_json).
  template <class T>
  base::Result<void> Request(const base::Context& ctx, std::string_view method,
                             const base::Json& params, T* out) {
    auto raw = Request(ctx, method, params);
    if (!raw) return base::Fail(raw.error());
    try {
      *out = raw->get<T>();
    } catch (const std::exception& e) {
      return base::Fail("decode {} result: {}", method, e.what());
    }
    return base::Ok();
  }

  base::Result<void> Notify(std::string_view method, const base::Json& params = nullptr);

  // Replaces any handler of the same method. Safe at any time; a message
  // being handled keeps the handler it started with.
  void OnRequest(std::string method, RequestHandler handler);
  void OnNotification(std::string method, NotificationHandler handler);

  base::Result<void> Close();
  bool Closed() const;

 private:
  struct Waiter;
  Connection(const base::Context& ctx, std::unique_ptr<Stream> stream,
             std::shared_ptr<Logger> logger);

  void ReadLoop();
  void Dispatch(base::Json msg);
  void FailWaiters();
  base::Result<void> WriteMessage(const base::Json& msg);

  base::Context ctx_;
  std::unique_ptr<Stream> stream_;
  std::shared_ptr<Logger> logger_;
  std::thread reader_;
  std::mutex write_mu_;  // one frame at a time on the stream

  mutable std::mutex mu_;
  // Guarded by mu_.
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<Waiter>> waiters_;
  std::map<std::string, RequestHandler, std::less<>> request_handlers_;
  std::map<std::string, NotificationHandler, std::less<>> notification_handlers_;
  bool closed_ = false;  // Close ran, or the stream ended

  std::once_flag close_once_;
  base::Result<void> close_result_;
};

// The framing on its own: "Content-Length: N\r\n\r\nbody".
std::string EncodeFrame(std::string_view body);

// Cuts frames from bytes as they arrive, without scanning any byte twice.
class FrameReader {
 public:
  void Append(const char* data, size_t n);
  // The next whole body, nullopt when more bytes are needed; an error for a
  // header block that cannot be read (the stream is then unusable).
  base::Result<std::optional<std::string>> Next();

 private:
  std::string buf_;
  size_t pos_ = 0;                  // start of the unread frame
  size_t scanned_ = 0;              // bytes after pos_ already searched for the header end
  std::optional<size_t> body_len_;  // set once the header block is read
};

}  // namespace vorlan::lsp
