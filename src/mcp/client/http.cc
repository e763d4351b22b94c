/*
 * Carries JSON messages over HTTP in two ways and hands whatever the server sends to the Sink
 * given to Start. One connection POSTs a message and reads the reply from that same response, as
 * plain JSON or as an event stream it can resume. The other keeps one long GET stream open, learns
 * from it where to POST, and gets its replies back on that stream. Both cut streams into events
 * with the same parser and share one shutdown order: mark closed under the mutex, cancel the
 * connection's own context, then join the background thread. Start must come before Send, because
 * it stores the sink.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/gostr.h"
#include "http/transport/url.h"
#include "mcp/client/client.h"

namespace vorlan::mcp::client {
namespace {

namespace ht = http::transport;

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Reads "text/event-stream" framing: fields up to a blank line make one
// event. "event" and "data" make the event; "id" and "retry" are kept for
// resuming the stream, as a browser's EventSource keeps them.
class EventReader {
 public:
  struct Event {
    // An event with no "event" field keeps this default, and so counts as a message to the callers
    // that filter by name.
    std::string name = "message";
    std::string data;
  };
  // Feeds bytes; calls fn for every complete event.
  template <class Fn>
  void Feed(std::string_view bytes, Fn&& fn) {
    // Chunks may split a line anywhere, so the unfinished tail waits here for the next call.
    // Feeding "data: a\nda" handles one line and leaves "da".
    buf_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        // A blank line after no data raises no event, but the name is still reset, so it cannot
        // leak into the next event. An id read before it stays.
        if (hasData_) fn(cur_);
        cur_ = Event();
        hasData_ = false;
        continue;
      }
      // A line that starts with a colon is a comment in this framing, often sent just to keep the
      // connection alive.
      if (line[0] == ':') continue;
      size_t colon = line.find(':');
      std::string_view field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      // Only one leading space belongs to the framing; further spaces are part of the value.
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      if (field == "event") {
        cur_.name = std::string(value);
      } else if (field == "data") {
        // Data lines are joined by newlines with none at the end: "data: a" then "data: b" gives
        // "a\nb". The flag is tested rather than the text, so an empty first data line still
        // counts as a line.
        if (hasData_) cur_.data.push_back('\n');
        cur_.data.append(value);
        hasData_ = true;
      } else if (field == "id") {
        // An id with a NUL or over 1024 bytes is ignored and the earlier one stays. An empty id is
        // accepted and clears the stored one, after which the stream can no longer be resumed.
        if (value.find('\0') == std::string_view::npos && value.size() <= 1024) lastEventID_ = std::string(value);
      } else if (field == "retry") {
        readRetry(value);
      }
    }
    // Erased once after the loop, because the line views point into buf_ and would dangle if it
    // changed while they are in use.
    buf_.erase(0, start);
  }
  // Counts the unfinished line and the data gathered for the open event, so a server that sends
  // data lines without ever sending a blank one still meets the caller's limit.
  size_t buffered() const { return buf_.size() + cur_.data.size(); }
  // The id of the last complete event that named one.
  const std::string& lastEventID() const { return lastEventID_; }
  // The server's last "retry" field.
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }
  // Carries what an earlier stream of the same request left.
  void seed(std::string lastEventID, std::optional<std::chrono::milliseconds> retry) {
    lastEventID_ = std::move(lastEventID);
    retry_ = retry;
  }

 private:
  void readRetry(std::string_view value) {
    // Nine digits at most keep the value at 999999999 or below, so the sum cannot overflow. A
    // value with any other character leaves the earlier delay in place.
    if (value.empty() || value.size() > 9) return;
    int64_t ms = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return;
      ms = ms * 10 + (c - '0');
    }
    retry_ = std::chrono::milliseconds(ms);
  }

  std::string buf_;
  Event cur_;
  bool hasData_ = false;
  std::string lastEventID_;
  std::optional<std::chrono::milliseconds> retry_;
};

constexpr size_t kMaxMessage = 64u << 20;

// Decodes one JSON text (a message or a batch) into the sink.
void deliver(const Sink& sink, std::string_view text) {
  auto v = base::ParseJSON(text);
  // Text that does not parse is dropped without an error, so one bad event does not end the
  // stream.
  if (!v) return;
  if (v->is_array()) {
    for (auto& m : *v) sink.message(std::move(m));
  } else {
    sink.message(std::move(*v));
  }
}

// Reads an SSE body to its end, or until stop() says so after an event,
// handing each event to on. Returns the read error, none at a clean end.
template <class OnEvent, class Stop>
std::optional<base::Error> readEvents(ht::Body& body, EventReader& reader, OnEvent&& on, Stop&& stop) {
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return std::nullopt;
    reader.Feed(std::string_view(buf, *n), on);
    if (reader.buffered() > kMaxMessage) return base::Error("server sent an event over 64 MiB");
    // Asked once per chunk, not per event: events that arrived in the same chunk as the answer are
    // still delivered before reading stops.
    if (stop()) return std::nullopt;
  }
}

// For streams that are not resumed: the parser, with its id and delay, is discarded when the body
// ends.
template <class OnEvent>
std::optional<base::Error> readEvents(ht::Body& body, OnEvent&& on) {
  EventReader reader;
  return readEvents(body, reader, on, [] { return false; });
}

// The id of a JSON-RPC request (a message with a method and an id), as text.
std::optional<std::string> requestID(const Json& message) {
  // Notifications have no id, answers have no method and a batch is no object, so for these there
  // is no answer to wait for.
  if (!message.is_object() || !message.contains("method")) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || id->is_null()) return std::nullopt;
  // The dumped form keeps types apart: the number 7 becomes 7, while the string keeps its quotes,
  // so the two never match.
  return id->dump();
}

// True when text (a message or a batch) holds the answer to the request id.
bool answers(std::string_view text, const std::string& id) {
  auto v = base::ParseJSON(text);
  if (!v) return false;
  auto one = [&](const Json& m) {
    // A message with a method is the server's own request. It may reuse the same id, so it must
    // not pass for the answer.
    return m.is_object() && !m.contains("method") && m.contains("id") && m["id"].dump() == id &&
           (m.contains("result") || m.contains("error"));
  };
  if (v->is_array()) return std::any_of(v->begin(), v->end(), one);
  return one(*v);
}

constexpr auto kDefaultRetry = std::chrono::seconds(1);
constexpr int kMaxIdleResumptions = 10;

std::shared_ptr<ht::Transport> orDefault(std::shared_ptr<ht::Transport> t) {
  return t ? std::move(t) : ht::DefaultTransport();
}

class StreamableConnection final : public Connection {
 public:
  StreamableConnection(std::string url, std::shared_ptr<ht::Transport> t)
      : url_(std::move(url)), transport_(orDefault(std::move(t))) {
    // Rooted in the background context, not in a caller's, so only cancel_ ends it. Requests are
    // tied to it so that Close can interrupt them.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    life_ = ctx;
    cancel_ = cancel;
  }
  ~StreamableConnection() override { Close(); }

  base::Result<void> Start(const base::Context&, Sink sink) override {
    sink_ = std::move(sink);
    return base::Ok();
  }

  // Stores the version before the listener starts, so that the listener's GET carries it. Call it
  // once per connection: assigning to a std::thread that is still joinable calls std::terminate.
  void SetProtocolVersion(const std::string& v) override {
    {
      std::lock_guard lock(mu_);
      version_ = v;
      if (closed_) return;
    }
    // The server's own stream, for notifications outside any request.
    stream_ = std::thread([this] { listen(); });
  }

  // Blocks until the response has been read, and delivers its messages to the sink on the calling
  // thread before it returns.
  base::Result<void> Send(const base::Context& ctx, const Json& message) override {
    ht::Request req;
    req.method = "POST";
    req.url = url_;
    req.body = base::DumpJSON(message);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    addSessionHeaders(req);
    // The request lives as long as the caller's context and the connection.
    auto [rctx, cancel] = base::WithCancel(ctx);
    auto stop = life_.AfterDone(cancel);
    req.ctx = rctx;
    auto resp = transport_->RoundTrip(req);
    if (!resp) {
      cancel();
      return base::Fail(resp.error());
    }
    // Noted before the body is handled, because a resuming GET inside handle must already carry
    // the session id.
    noteSession(*resp);
    auto r = handle(rctx, *resp, requestID(message));
    cancel();
    return r;
  }

  void Close() override {
    std::string sid;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      sid = session_;
    }
    // Cancelling comes before the join, since the listener may be blocked in a read that only this
    // ends. The mutex is free by now because the listener takes it too.
    cancel_();
    if (stream_.joinable()) stream_.join();
    if (!sid.empty()) {
      ht::Request req;
      req.method = "DELETE";
      req.url = url_;
      addSessionHeaders(req);
      // life_ is already cancelled, so the DELETE needs a context of its own. The five seconds
      // bound how long an unresponsive server can hold up Close, and its result is ignored.
      auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      req.ctx = dctx;
      auto resp = transport_->RoundTrip(req);
      if (resp) resp->body->Close();
      dcancel();
    }
    // The listener has been joined, so it can deliver nothing after this call.
    if (sink_.closed) sink_.closed(std::nullopt);
  }

 private:
  void addSessionHeaders(ht::Request& req) {
    std::lock_guard lock(mu_);
    if (!session_.empty()) req.headers.Set("Mcp-Session-Id", session_);
    if (!version_.empty()) req.headers.Set("Mcp-Protocol-Version", version_);
  }
  void noteSession(const ht::Response& resp) {
    std::string id = resp.headers.Get("Mcp-Session-Id");
    // A response without the header leaves the known session in place.
    if (id.empty()) return;
    std::lock_guard lock(mu_);
    session_ = id;
  }

  base::Result<void> handle(const base::Context& ctx, ht::Response& resp, const std::optional<std::string>& awaited) {
    // The order matters: errors first, then the statuses that carry no message, and only then the
    // content type. On a failed read, the part that did arrive still goes into the error text.
    if (resp.status_code >= 400) {
      std::string partial;
      auto body = resp.body->ReadAll(&partial);
      resp.body->Close();
      return base::Fail(StatusError(resp, body ? *body : partial));
    }
    if (resp.status_code == 202 || resp.status_code == 204) {
      resp.body->Close();
      return base::Ok();
    }
    std::string ct = resp.headers.Get("Content-Type");
    for (auto& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Matching a lower-cased substring accepts parameters and odd casing, such as
    // "Text/Event-Stream; charset=utf-8".
    if (ct.find("text/event-stream") != std::string::npos) return readRequestStream(ctx, resp, awaited);
    std::string partial;
    auto body = resp.body->ReadAll(&partial);
    resp.body->Close();
    if (!body) return base::Fail(body.error());
    if (body->size() > kMaxMessage) return base::Fail("server sent a message over 64 MiB");
    if (!trimmed(*body).empty()) deliver(sink_, *body);
    return base::Ok();
  }

  // Reads a request's event stream, resuming it with GET and Last-Event-ID
  // while it ends before the answer to awaited arrived.
  base::Result<void> readRequestStream(const base::Context& ctx, ht::Response& first,
                                       const std::optional<std::string>& awaited) {
    EventReader reader;
    bool answered = false;
    auto on = [&](const EventReader::Event& ev) {
      // Events with other names are not delivered, but their ids have already moved the resume
      // point.
      if (ev.name != "message") return;
      if (awaited && !answered && answers(ev.data, *awaited)) answered = true;
      deliver(sink_, ev.data);
    };
    auto stop = [&] { return answered; };
    auto err = readEvents(*first.body, reader, on, stop);
    first.body->Close();
    int idle = 0;
    // Skipped when nothing is awaited: a notification's stream is read once and never resumed.
    while (awaited && !answered) {
      // Without an id there is no point to resume from, so the read error, if there was one, is
      // the result.
      if (reader.lastEventID().empty()) {
        if (err) return base::Fail(*err);
        return base::Fail("the server ended the event stream before answering");
      }
      // Counts attempts since the last new id. Ten fruitless ones are allowed; the next raises
      // idle to 11 and gives up with the latest error.
      if (ctx.IsDone() || ++idle > kMaxIdleResumptions) {
        return base::Fail(err ? *err : base::Error("the server ended the event stream before answering"));
      }
      std::chrono::milliseconds wait = reader.retry().value_or(kDefaultRetry);
      if (auto slept = base::SleepFor(ctx, wait); !slept) return base::Fail(slept.error());
      ht::Request req;
      req.method = "GET";
      req.url = url_;
      req.headers.Set("Accept", "text/event-stream");
      req.headers.Set("Last-Event-ID", reader.lastEventID());
      addSessionHeaders(req);
      req.ctx = ctx;
      auto resp = transport_->RoundTrip(req);
      if (!resp) {
        // A failed connection is not final. It uses up one attempt, waits again, and is kept as
        // the error to report if the attempts run out.
        err = resp.error();
        continue;
      }
      noteSession(*resp);
      if (resp->status_code != 200) {
        std::string partial;
        auto body = resp->body->ReadAll(&partial);
        resp->body->Close();
        return base::Fail(StatusError(*resp, body ? *body : partial));
      }
      const std::string before = reader.lastEventID();
      // A new body starts a new framing; the id and the delay carry over.
      EventReader next;
      next.seed(reader.lastEventID(), reader.retry());
      reader = std::move(next);
      err = readEvents(*resp->body, reader, on, stop);
      resp->body->Close();
      // Progress means a new id, not merely new bytes, so a server that keeps replaying the same
      // event cannot hold the loop forever.
      if (reader.lastEventID() != before) idle = 0;
    }
    if (err && !answered) return base::Fail(*err);
    return base::Ok();
  }

  // Runs on stream_ until the body ends or Close cancels life_. A refusal or failure just ends it
  // without telling the sink, since Send works without this stream.
  void listen() {
    ht::Request req;
    req.method = "GET";
    req.url = url_;
    req.headers.Set("Accept", "text/event-stream");
    addSessionHeaders(req);
    req.ctx = life_;
    auto resp = transport_->RoundTrip(req);
    if (!resp) return;
    noteSession(*resp);
    if (resp->status_code != 200) {
      resp->body->Close();
      return;
    }
    (void)readEvents(*resp->body, [&](const EventReader::Event& ev) {
      if (ev.name == "message") deliver(sink_, ev.data);
    });
    resp->body->Close();
  }

  const std::string url_;
  std::shared_ptr<ht::Transport> transport_;
  base::Context life_;
  base::CancelFunc cancel_;
  Sink sink_;
  std::thread stream_;
  std::mutex mu_;
  // Guarded by mu_.
  std::string session_;
  std::string version_;
  bool closed_ = false;
};

// Resolves the "endpoint" event's address against the stream's URL.
std::string resolveEndpoint(const std::string& base, const std::string& ref) {
  if (ref.rfind("http://", 0) == 0 || ref.rfind("https://", 0) == 0) return ref;
  size_t scheme = base.find("://");
  size_t hostEnd = scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
  std::string origin = hostEnd == std::string::npos ? base.substr(0, base.find('?')) : base.substr(0, hostEnd);
  if (!ref.empty() && ref[0] == '/') return origin + ref;
  std::string path = base.substr(0, base.find('?'));
  size_t slash = path.rfind('/');
  // The last slash counts only if it lies beyond the origin. With no path at all it would be one
  // of the two after the scheme, and cutting there would lose the host.
  if (slash != std::string::npos && slash > origin.size()) path = path.substr(0, slash + 1);
  else path = origin + "/";
  return path + ref;
}

// The reader thread owns the stream and makes the calls into the sink; Send only posts. Close must
// therefore not be called from a sink callback, where the thread would be joining itself.
class SSEConnection final : public Connection {
 public:
  SSEConnection(std::string url, std::shared_ptr<ht::Transport> t)
      : url_(std::move(url)), transport_(orDefault(std::move(t))) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    life_ = ctx;
    cancel_ = cancel;
  }
  ~SSEConnection() override { Close(); }

  base::Result<void> Start(const base::Context& ctx, Sink sink) override {
    sink_ = std::move(sink);
    reader_ = std::thread([this] { readLoop(); });
    auto timer = ctx.AfterDone([this] {
      // Taking the mutex before notifying keeps the wake-up from falling between the waiter's
      // check of its condition and its sleep, where it would be lost.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !endpoint_.empty() || startErr_ || ctx.IsDone(); });
    // Tested before the error, so a stream that named its endpoint and ended right after still
    // counts as started.
    if (!endpoint_.empty()) return base::Ok();
    if (startErr_) return base::Fail(*startErr_);
    return base::Fail(ctx.Err().value_or(base::Error("context done")));
  }

  base::Result<void> Send(const base::Context& ctx, const Json& message) override {
    std::string endpoint;
    {
      std::lock_guard lock(mu_);
      endpoint = endpoint_;
    }
    if (endpoint.empty()) return base::Fail("connection closed");
    ht::Request req;
    req.method = "POST";
    req.url = endpoint;
    req.body = base::DumpJSON(message);
    req.headers.Set("Content-Type", "application/json");
    auto [rctx, cancel] = base::WithCancel(ctx);
    auto stop = life_.AfterDone(cancel);
    req.ctx = rctx;
    auto resp = transport_->RoundTrip(req);
    if (!resp) {
      cancel();
      return base::Fail(resp.error());
    }
    std::string partial;
    // The answer comes over the stream, not here; this body only supplies the text of an error
    // status.
    auto body = resp->body->ReadAll(&partial);
    resp->body->Close();
    cancel();
    if (resp->status_code >= 400) return base::Fail(StatusError(*resp, body ? *body : partial));
    return base::Ok();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cancel_();
    if (reader_.joinable()) reader_.join();
  }

 private:
  void fail(base::Error err) {
    std::lock_guard lock(mu_);
    // The first cause wins. The later call at the end of readLoop cannot replace a refusal already
    // recorded.
    if (!startErr_) startErr_ = std::move(err);
    cv_.notify_all();
  }

  void readLoop() {
    ht::Request req;
    req.method = "GET";
    req.url = url_;
    req.headers.Set("Accept", "text/event-stream");
    req.ctx = life_;
    auto resp = transport_->RoundTrip(req);
    if (!resp) {
      fail(resp.error());
      if (sink_.closed) sink_.closed(resp.error());
      return;
    }
    if (resp->status_code != 200) {
      std::string partial;
      auto body = resp->body->ReadAll(&partial);
      resp->body->Close();
      auto err = StatusError(*resp, body ? *body : partial);
      fail(err);
      if (sink_.closed) sink_.closed(err);
      return;
    }
    std::optional<base::Error> refused;
    auto err = readEvents(*resp->body, [&](const EventReader::Event& ev) {
      // Returning from the callback does not stop the parser, so events left in the same chunk
      // have to be skipped here.
      if (refused) return;
      if (ev.name == "endpoint") {
        {
          std::lock_guard lock(mu_);
          if (!endpoint_.empty()) return;  // the first one holds
        }
        std::string endpoint = resolveEndpoint(url_, trimmed(ev.data));
        // The messages carry the server's configured headers and tokens:
        // they go nowhere but where the stream came from.
        if (!ht::SameOrigin(endpoint, url_)) {
          refused = base::Error(fmt::format("refused the SSE endpoint {}: it is not on the origin of {}",
                                            base::GoQuote(endpoint), base::GoQuote(url_)));
          fail(*refused);
          cancel_();
          return;
        }
        std::lock_guard lock(mu_);
        endpoint_ = std::move(endpoint);
        cv_.notify_all();
      } else if (ev.name == "message") {
        deliver(sink_, ev.data);
      }
    });
    resp->body->Close();
    // The cancel that followed the refusal may surface as a read error; the refusal is the real
    // reason and takes its place.
    if (refused) err = refused;
    // Wakes a Start still waiting. Once an endpoint is known, the recorded error no longer affects
    // Start.
    fail(err.value_or(base::Error("the SSE stream ended before its endpoint event")));
    if (sink_.closed) sink_.closed(err);
  }

  const std::string url_;
  std::shared_ptr<ht::Transport> transport_;
  base::Context life_;
  base::CancelFunc cancel_;
  Sink sink_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::string endpoint_;
  std::optional<base::Error> startErr_;
  bool closed_ = false;
};

}  // namespace

base::Error StatusError(const ht::Response& resp, const std::string& body) {
  std::string status = resp.status.empty() ? std::to_string(resp.status_code) : resp.status;
  std::string text = trimmed(body);
  // Cuts to 197 bytes plus three dots, 200 in all, so an error page does not flood the message.
  if (text.size() > 200) text = text.substr(0, 197) + "...";
  HTTPFailure detail;
  detail.status = resp.status_code;
  for (const auto& v : resp.headers.Values("WWW-Authenticate")) {
    // Stops at the first value that would pass the limit: after one of 5000 bytes, one of 4000 is
    // dropped along with all that follow.
    if (detail.wwwAuthenticate.size() + v.size() > 8192) break;
    detail.wwwAuthenticate += (detail.wwwAuthenticate.empty() ? "" : ", ") + v;
  }
  return base::Error::WithDetail(text.empty() ? status : fmt::format("{}: {}", status, text), std::move(detail));
}

std::unique_ptr<Connection> NewStreamableConnection(std::string url, std::shared_ptr<ht::Transport> transport) {
  return std::make_unique<StreamableConnection>(std::move(url), std::move(transport));
}

// A null transport selects the default one. No request goes out until Start.
std::unique_ptr<Connection> NewSSEConnection(std::string url, std::shared_ptr<ht::Transport> transport) {
  return std::make_unique<SSEConnection>(std::move(url), std::move(transport));
}

}  // namespace vorlan::mcp::client
