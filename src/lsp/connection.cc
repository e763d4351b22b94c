/*
 * Runs a JSON-RPC connection over a byte stream: one thread reads, while callers on other threads
 * write frames and wait for answers. Bytes pass through FrameReader and the JSON parser to
 * Dispatch, which either finishes a Waiter or runs a handler and writes its reply. Request and the
 * reading thread meet in waiters_, keyed by request id and guarded by mu_, as is closed_. Once
 * closed_ is set no waiter can be added, so the FailWaiters sweep that follows leaves no request
 * behind.
 */
#include "lsp/connection.h"

#include <fmt/format.h>

#include <condition_variable>
#include <utility>
#include <vector>

namespace vorlan::lsp {

const base::Error kConnectionClosed("jsonrpc2: connection is closed");

namespace {

constexpr size_t kMaxHeaderBlock = 64 * 1024;
// A body larger than this ends the connection: a peer cannot make us hold
// an unbounded message.
constexpr size_t kMaxBody = size_t{512} << 20;
constexpr size_t kReadChunk = 64 * 1024;

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Headers other than Content-Length are skipped but still need a colon. When Content-Length is
// repeated, the last value counts.
base::Result<size_t> ParseContentLength(std::string_view headers) {
  std::optional<size_t> length;
  while (!headers.empty()) {
    size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return base::Fail("invalid header line {}", std::string(line));
    if (!EqualFoldASCII(Trim(line.substr(0, colon)), "content-length")) continue;
    std::string_view v = Trim(line.substr(colon + 1));
    // At most twelve digits, so the sum below cannot overflow a 64-bit size_t; kMaxBody is checked
    // after the loop.
    if (v.empty() || v.size() > 12) return base::Fail("invalid Content-Length {}", std::string(v));
    size_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return base::Fail("invalid Content-Length {}", std::string(v));
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    length = n;
  }
  if (!length) return base::Fail("missing Content-Length header");
  if (*length > kMaxBody) return base::Fail("message of {} bytes is too large", *length);
  return *length;
}

// A missing id reads as null, so Dispatch's integer test turns away both cases.
base::Json IdValue(const base::Json& msg) {
  auto it = msg.find("id");
  return it == msg.end() ? base::Json() : *it;
}

}  // namespace

// The length counts bytes, not characters: the body "{}" is announced as 2.
std::string EncodeFrame(std::string_view body) {
  std::string out = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return out;
}

// scanned_ counts from pos_, not from the start of buf_, so it stays right when the consumed front
// is erased.
void FrameReader::Append(const char* data, size_t n) {
  // Drop what was consumed once it is most of the buffer, so the buffer
  // grows with the largest frame, not with the whole stream.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
}

// Works in two stages remembered between calls: find and parse the header block, then wait for
// body_len_ bytes. While body_len_ is set the header search is skipped, so a blank line inside a
// body is not taken for the end of a header block.
base::Result<std::optional<std::string>> FrameReader::Next() {
  if (!body_len_) {
    // The terminator may be split between two Appends, so the search steps back three bytes: with
    // 10 bytes scanned it resumes at offset 7, where "\r\n\r" may be waiting for its "\n".
    size_t from = pos_ + (scanned_ >= 3 ? scanned_ - 3 : 0);
    size_t end = buf_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      scanned_ = buf_.size() - pos_;
      if (scanned_ > kMaxHeaderBlock)
        return base::Fail("header block longer than {} bytes", kMaxHeaderBlock);
      return std::optional<std::string>();
    }
    auto len = ParseContentLength(std::string_view(buf_).substr(pos_, end - pos_));
    if (!len) return base::Fail(len.error());
    body_len_ = *len;
    pos_ = end + 4;
    scanned_ = 0;
  }
  if (buf_.size() - pos_ < *body_len_) return std::optional<std::string>();
  std::string body = buf_.substr(pos_, *body_len_);
  pos_ += *body_len_;
  body_len_.reset();
  return std::optional<std::string>(std::move(body));
}

// Where a Request call meets the thread that ends it. Both hold it by shared_ptr, as either may
// let go first; only the first Finish counts.
struct Connection::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                               // guarded by mu
  base::Result<base::Json> result = base::Json();  // guarded by mu

  void Finish(base::Result<base::Json> r) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    result = std::move(r);
    cv.notify_all();
  }
};

Connection::Connection(const base::Context& ctx, std::unique_ptr<Stream> stream,
                       std::shared_ptr<Logger> logger)
    : ctx_(ctx), stream_(std::move(stream)), logger_(std::move(logger)) {}

std::shared_ptr<Connection> Connection::Open(const base::Context& ctx,
                                             std::unique_ptr<Stream> stream,
                                             std::shared_ptr<Logger> logger) {
  std::shared_ptr<Connection> conn(new Connection(ctx, std::move(stream), std::move(logger)));
  // The thread gets a raw pointer: a shared_ptr held by ReadLoop would keep the connection alive,
  // and its destructor could not run while the stream is open.
  conn->reader_ = std::thread([raw = conn.get()] { raw->ReadLoop(); });
  return conn;
}

Connection::~Connection() {
  (void)Close();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

void Connection::ReadLoop() {
  FrameReader frames;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    auto got = stream_->Read(chunk.data(), chunk.size());
    if (!got || *got == 0) {
      if (!got)
        logger_->Log(LogLevel::Debug, "LSP connection read failed",
                     {{"error", got.error().Message()}});
      break;
    }
    frames.Append(chunk.data(), *got);
    bool broken = false;
    for (;;) {
      auto body = frames.Next();
      if (!body) {
        logger_->Log(LogLevel::Info, "LSP connection framing error",
                     {{"error", body.error().Message()}});
        broken = true;
        break;
      }
      if (!*body) break;
      auto msg = base::ParseJSON(**body);
      // The frame itself was cut correctly, so an unusable body costs only this message. After a
      // framing error the start of the next frame is unknown, and the loop has to end.
      if (!msg || !msg->is_object()) {
        logger_->Log(LogLevel::Debug, "LSP message is not a JSON object",
                     {{"error", msg ? std::string("not an object") : msg.error().Message()}});
        continue;
      }
      Dispatch(std::move(*msg));
    }
    if (broken) break;
  }
  {
    // closed_ is set before the sweep. The other way round, a Request could register in between
    // and wait for an answer that no thread would deliver.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  FailWaiters();
}

// A string method makes the message a request or a notification, told apart by a non-null id;
// anything else is taken as a response. Handlers run on the reading thread, so no further message
// is read until they return.
void Connection::Dispatch(base::Json msg) {
  auto method_it = msg.find("method");
  const bool has_id = msg.contains("id") && !msg["id"].is_null();
  if (method_it == msg.end() || !method_it->is_string()) {
    // A response to one of ours.
    const base::Json id = IdValue(msg);
    if (!id.is_number_integer()) return;
    std::shared_ptr<Waiter> waiter;
    {
      // The waiter leaves the map under mu_, so a second response with the same id finds nothing
      // and is dropped.
      std::lock_guard lock(mu_);
      auto it = waiters_.find(id.get<int64_t>());
      if (it == waiters_.end()) return;
      waiter = it->second;
      waiters_.erase(it);
    }
    if (auto err = msg.find("error"); err != msg.end() && !err->is_null()) {
      std::string text =
          err->is_object() && err->contains("message") && (*err)["message"].is_string()
              ? (*err)["message"].get<std::string>()
              : base::DumpJSON(*err);
      waiter->Finish(base::Fail(base::Error(text)));
      return;
    }
    auto result = msg.find("result");
    waiter->Finish(result == msg.end() ? base::Json() : *result);
    return;
  }
  const std::string method = method_it->get<std::string>();
  const base::Json params = msg.contains("params") ? msg["params"] : base::Json();
  if (!has_id) {
    NotificationHandler handler;
    {
      // The handler is copied out and runs without mu_, so it can register handlers, send or close
      // without deadlock.
      std::lock_guard lock(mu_);
      auto it = notification_handlers_.find(method);
      if (it != notification_handlers_.end()) handler = it->second;
    }
    if (handler) handler(ctx_, params);
    return;
  }
  RequestHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = request_handlers_.find(method);
    if (it != request_handlers_.end()) handler = it->second;
  }
  // The id goes back as it came, string or number, because the server matches the reply by it.
  base::Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
  if (!handler) {
    reply["error"] = {{"code", kMethodNotFound},
                      {"message", fmt::format("no handler for method: {}", method)}};
  } else {
    auto result = handler(ctx_, params);
    if (result) {
      reply["result"] = std::move(*result);
    } else {
      reply["error"] = {{"code", kInternalError}, {"message", result.error().Message()}};
    }
  }
  if (auto w = WriteMessage(reply); !w) {
    logger_->Log(LogLevel::Debug, "LSP reply not sent",
                 {{"method", method}, {"error", w.error().Message()}});
  }
}

void Connection::FailWaiters() {
  std::map<int64_t, std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    waiting.swap(waiters_);
  }
  for (auto& [id, w] : waiting) w->Finish(base::Fail(kConnectionClosed));
}

// write_mu_ is held for the whole write, mu_ only to look at closed_, so a slow write does not
// keep Dispatch from the waiters. The lock order is write_mu_, then mu_.
base::Result<void> Connection::WriteMessage(const base::Json& msg) {
  std::string frame = EncodeFrame(base::DumpJSON(msg));
  std::lock_guard lock(write_mu_);
  {
    std::lock_guard state(mu_);
    if (closed_) return base::Fail(kConnectionClosed);
  }
  return stream_->Write(frame);
}

// The waiter is registered before sending, since the answer may arrive before WriteMessage
// returns. A handler must not wait here: it occupies the thread that would read the answer.
base::Result<base::Json> Connection::Request(const base::Context& ctx, std::string_view method,
                                             const base::Json& params) {
  auto waiter = std::make_shared<Waiter>();
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(kConnectionClosed);
    id = next_id_++;
    waiters_.emplace(id, waiter);
  }
  base::Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  if (auto w = WriteMessage(msg); !w) {
    std::lock_guard lock(mu_);
    waiters_.erase(id);
    return base::Fail(base::Error::Wrapped(
        fmt::format("send {} request: {}", method, w.error().Message()), w.error()));
  }
  // The callback shares ownership of the waiter because it may run after this call has returned.
  // It locks the mutex so that its wake-up cannot fall between the test of the condition and the
  // sleep.
  auto on_done = ctx.AfterDone([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->done || ctx.IsDone(); });
  // An answer that is already there wins over a context that ended at the same moment.
  if (waiter->done) return std::move(waiter->result);
  lock.unlock();
  on_done->Stop();
  {
    std::lock_guard state(mu_);
    waiters_.erase(id);
  }
  // The server may stop working on it; the answer, if any, is dropped.
  (void)Notify("$/cancelRequest", base::Json{{"id", id}});
  return base::Fail(ctx.Err().value_or(base::kCanceled));
}

base::Result<void> Connection::Notify(std::string_view method, const base::Json& params) {
  base::Json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  return WriteMessage(msg);
}

void Connection::OnRequest(std::string method, RequestHandler handler) {
  std::lock_guard lock(mu_);
  request_handlers_[std::move(method)] = std::move(handler);
}

void Connection::OnNotification(std::string method, NotificationHandler handler) {
  std::lock_guard lock(mu_);
  notification_handlers_[std::move(method)] = std::move(handler);
}

// New requests are refused first, then the stream is closed, then the waiters are failed. Later
// callers get the stored result of the one close.
base::Result<void> Connection::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    close_result_ = stream_->Close();
    FailWaiters();
  });
  return close_result_;
}

bool Connection::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace vorlan::lsp
