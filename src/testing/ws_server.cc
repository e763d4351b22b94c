#include "testing/ws_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "testing/loop.h"
#include "testing/ws_adopt.h"
#include "testing/wire.h"

namespace vorlan::testing {

namespace detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using error_code = boost::system::error_code;

// A live connection that a test can send to or drop from its own thread.
struct WsPusher {
  virtual ~WsPusher() = default;
  virtual void Post(WsMessage message) = 0;
  virtual void DropNow() = 0;
  virtual void SetPaused(bool paused) = 0;
};

struct WsCore {
  explicit WsCore(bool tls) : loop(tls) {}

  void OnAccept(tcp::socket socket);
  // The server has stopped: no connection will take a script again, so the
  // queued ones go now and later pushes are dropped. A script may hold this
  // core (a responder that sends through the route), which would otherwise
  // keep it alive for ever.
  void End();

  // Records a new connection and, when script is given, hands it the next
  // script if there is one.
  std::size_t Open(Request handshake, std::optional<WsScript>* script);
  // The pusher of that connection. A client can read the server's 101 and
  // go on before the server's own accept has finished, so a connection
  // whose upgrade arrived and was neither refused nor ended is waited for
  // (a hang only is bounded); one not seen at all has none.
  std::shared_ptr<WsPusher> PusherFor(std::size_t connection);
  template <typename F>
  void Update(std::size_t index, F&& change) {
    {
      std::lock_guard lock(mu);
      change(records[index]);
    }
    cv.notify_all();
  }
  template <typename P>
  bool WaitFor(std::chrono::nanoseconds timeout, P&& done) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return done(records); });
  }

  static const auto& Greeting(const WsScript& s) { return s.greeting_; }
  static const auto& Batches(const WsScript& s) { return s.batches_; }
  using ScriptEnd = WsScript::End;
  static ScriptEnd EndOf(const WsScript& s) { return s.end_; }
  static std::uint16_t CloseCode(const WsScript& s) { return s.close_code_; }
  static const std::string& CloseReason(const WsScript& s) { return s.close_reason_; }
  static std::optional<int> RejectStatus(const WsScript& s) { return s.reject_status_; }
  static const std::string& RejectBody(const WsScript& s) { return s.reject_body_; }
  static const auto& Responder(const WsScript& s) { return s.responder_; }

  mutable std::mutex mu;
  mutable std::condition_variable cv;   // signalled on every change to records
  std::deque<WsScript> scripts;          // guarded by mu
  bool ended = false;                    // guarded by mu
  std::vector<WsConnection> records;     // guarded by mu
  std::vector<std::weak_ptr<WsPusher>> pushers;  // by record index, guarded by mu
  int connections = 0;                   // io thread only
  Loop loop;                             // last: its io context goes first
};

namespace {

// One WebSocket connection, on the io thread: the upgrade request is read as
// plain HTTP first so a script can refuse it with any status.
template <typename Next>
class WsConn : public Endable, public WsPusher, public std::enable_shared_from_this<WsConn<Next>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

  template <typename... Args>
  WsConn(WsCore* core, int serial, Args&&... args)
      : core_(core), serial_(serial), ws_(std::forward<Args>(args)...) {}

  void Start() {
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](error_code ec) {
                                         if (ec) return self->CloseNow();
                                         self->ReadHandshake();
                                       });
    } else {
      ReadHandshake();
    }
  }

  void Abort() override { CloseNow(); }

  void Post(WsMessage message) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), m = std::move(message)]() mutable {
      if (self->closed_) return;
      self->pushes_.push_back(std::move(m));
      self->PumpPushes();
    });
  }
  void DropNow() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }
  void SetPaused(bool paused) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), paused] {
      self->paused_ = paused;
      if (!paused && self->read_waiting_ && !self->closed_) {
        self->read_waiting_ = false;
        auto held = std::move(self->held_);
        self->ReadMessage();
      }
    });
  }

  // A connection whose upgrade request another server already read (an
  // HttpServer's WebSocket route); any TLS handshake is done.
  void Adopt(BeastRequest req) { OnHandshake(std::move(req)); }

 private:
  void ReadHandshake() {
    parser_.header_limit(1u << 20);
    http::async_read(ws_.next_layer(), buf_, parser_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->CloseNow();
                       self->OnHandshake(self->parser_.release());
                     });
  }

  void OnHandshake(BeastRequest req) {
    std::optional<WsScript> script;
    bool upgrade = websocket::is_upgrade(req);
    index_ = core_->Open(Capture(req, serial_), upgrade ? &script : nullptr);
    recorded_ = true;
    if (!upgrade) return Reject(400, "not a websocket upgrade");
    if (!script) return Reject(500, "no scripted connection");
    script_ = std::move(*script);
    if (auto status = WsCore::RejectStatus(script_)) return Reject(*status, WsCore::RejectBody(script_));
    ws_.auto_fragment(false);
    upgrade_ = std::make_shared<BeastRequest>(std::move(req));
    ws_.async_accept(*upgrade_, [self = this->shared_from_this()](error_code ec) {
      self->upgrade_.reset();
      if (ec || self->closed_) return self->CloseNow();
      {
        std::lock_guard lock(self->core_->mu);
        auto& pushers = self->core_->pushers;
        if (pushers.size() <= self->index_) pushers.resize(self->index_ + 1);
        pushers[self->index_] = std::static_pointer_cast<WsPusher>(self);
      }
      self->core_->cv.notify_all();
      self->current_ = WsCore::Greeting(self->script_);
      self->next_frame_ = 0;
      self->SendBatch();
    });
  }

  void Reject(int status, const std::string& body) {
    core_->Update(index_, [](WsConnection& c) { c.rejected = true; });
    Headers headers;
    headers.Set("Content-Type", "text/plain; charset=utf-8");
    headers.Set("Connection", "close");
    auto out = std::make_shared<std::string>(ResponseHead(status, headers, body.size(), false) + body);
    asio::async_write(ws_.next_layer(), asio::buffer(*out),
                      [self = this->shared_from_this(), out](error_code ec, std::size_t) {
                        if (ec) return self->CloseNow();
                        beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_send, ec);
                        self->DrainThenClose();
                      });
  }

  // Closing with unread input would reset the connection and could destroy
  // the refusal before the client reads it; wait for the client to hang up.
  void DrainThenClose() {
    ws_.next_layer().async_read_some(asio::buffer(drain_),
                                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                                       if (ec || self->closed_) return self->CloseNow();
                                       self->DrainThenClose();
                                     });
  }

  void ReadMessage() {
    if (paused_) {
      // No operation holds the connection while it waits: it holds itself
      // until it reads again or closes.
      read_waiting_ = true;
      held_ = this->shared_from_this();
      return;
    }
    ws_.async_read(in_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->OnMessage(ec);
    });
  }

  void OnMessage(error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == websocket::error::closed) {
        auto reason = ws_.reason();
        core_->Update(index_, [&](WsConnection& c) {
          c.client_close = static_cast<std::uint16_t>(reason.code);
          c.client_close_reason = std::string(reason.reason.data(), reason.reason.size());
        });
      }
      return CloseNow();
    }
    WsMessage msg{!ws_.got_text(), beast::buffers_to_string(in_.data())};
    in_.consume(in_.size());
    core_->Update(index_, [&](WsConnection& c) { c.received.push_back(msg); });
    const auto& batches = WsCore::Batches(script_);
    if (next_batch_ < batches.size()) {
      current_ = batches[next_batch_++];
      next_frame_ = 0;
      return SendBatch();
    }
    if (const auto& respond = WsCore::Responder(script_)) {
      current_ = respond(msg);
      next_frame_ = 0;
      return SendBatch();
    }
    ReadMessage();
  }

  // Batch frames and pushed frames share the one write in flight. A run of
  // batch frames goes out in one socket write, as a busy server's would
  // (one write per small message made the server the slowest side of a
  // stream); no read is in flight during a batch, so none of the stream's
  // own control frames can come between them.
  void SendBatch() {
    if (writing_) {
      batch_waiting_ = true;
      return;
    }
    if (next_frame_ == current_.size()) return AfterBatch();
    writing_ = true;
    if (current_.size() - next_frame_ >= 2) {
      // Small frames are copied whole into one buffer, so the run is a few
      // long segments rather than two per frame: the kernel's cost per
      // segment, and the system call per 64 of them, made the server the
      // slowest side of a stream again.
      const size_t first = next_frame_;
      size_t last = first, bytes = 0, copied = 0;
      while (last < current_.size() && last - first < kRunFrames && bytes < kRunBytes) {
        const WsMessage& m = current_[last++];
        bytes += m.data.size();
        copied += 10 + (m.data.size() <= kCopyMax ? m.data.size() : 0);
      }
      run_bytes_.clear();
      run_bytes_.reserve(copied);  // never grows: the buffers point into it
      run_.clear();
      size_t segment = 0;
      for (; next_frame_ < last; ++next_frame_) {
        const WsMessage& m = current_[next_frame_];
        AppendFrameHead(run_bytes_, m);
        if (m.data.size() <= kCopyMax) {
          run_bytes_.append(m.data);
          continue;
        }
        run_.emplace_back(run_bytes_.data() + segment, run_bytes_.size() - segment);
        run_.emplace_back(m.data.data(), m.data.size());
        segment = run_bytes_.size();
      }
      if (run_bytes_.size() > segment) run_.emplace_back(run_bytes_.data() + segment, run_bytes_.size() - segment);
      asio::async_write(ws_.next_layer(), run_,
                        [self = this->shared_from_this()](error_code ec, std::size_t) { self->BatchWritten(ec); });
      return;
    }
    const WsMessage& m = current_[next_frame_++];
    ws_.text(!m.binary);
    ws_.async_write(asio::buffer(m.data),
                    [self = this->shared_from_this()](error_code ec, std::size_t) { self->BatchWritten(ec); });
  }

  // A batch write ended: pushes waiting go first.
  void BatchWritten(error_code ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) return CloseNow();
    if (!pushes_.empty()) {
      batch_waiting_ = true;
      return PumpPushes();
    }
    SendBatch();
  }

  // A final unmasked frame's head, as a server sends it.
  static void AppendFrameHead(std::string& out, const WsMessage& m) {
    out.push_back(static_cast<char>(0x80 | (m.binary ? 0x2 : 0x1)));
    const uint64_t n = m.data.size();
    if (n < 126) {
      out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      out.push_back(126);
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xff));
    } else {
      out.push_back(127);
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
  }

  void PumpPushes() {
    if (closed_ || writing_) return;
    if (pushes_.empty()) {
      if (batch_waiting_) {
        batch_waiting_ = false;
        SendBatch();
      }
      return;
    }
    writing_ = true;
    auto m = std::make_shared<WsMessage>(std::move(pushes_.front()));
    pushes_.pop_front();
    ws_.text(!m->binary);
    ws_.async_write(asio::buffer(m->data), [self = this->shared_from_this(), m](error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) return self->CloseNow();
      self->PumpPushes();
    });
  }

  // After the handshake and after each batch: read on, or end the script.
  void AfterBatch() {
    if (next_batch_ < WsCore::Batches(script_).size() || WsCore::Responder(script_)) return ReadMessage();
    switch (WsCore::EndOf(script_)) {
      case WsCore::ScriptEnd::kStayOpen:
        return ReadMessage();
      case WsCore::ScriptEnd::kDrop:
        return CloseNow();
      case WsCore::ScriptEnd::kClose: {
        // 1005 may not be sent: it names a close frame without a code.
        websocket::close_reason reason;
        if (WsCore::CloseCode(script_) != 1005) {
          reason = websocket::close_reason(WsCore::CloseCode(script_));
          reason.reason = WsCore::CloseReason(script_);
        }
        ws_.async_close(reason, [self = this->shared_from_this()](error_code) { self->CloseNow(); });
        return;
      }
    }
  }

  // Nothing of the script runs after this, and it goes at once: it may
  // hold the server (through its route), which owns this connection's
  // pending handlers.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    auto held = std::move(held_);
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    if (recorded_) core_->Update(index_, [](WsConnection& c) { c.ended = true; });
    script_ = WsScript();
  }

  WsCore* core_;
  const int serial_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
  std::shared_ptr<BeastRequest> upgrade_;  // alive while the accept runs
  beast::flat_buffer in_;
  WsScript script_;
  std::size_t index_ = 0;
  bool recorded_ = false;
  std::size_t next_batch_ = 0;
  std::vector<WsMessage> current_;  // the batch being sent
  std::size_t next_frame_ = 0;
  static constexpr std::size_t kRunFrames = 256;
  static constexpr std::size_t kRunBytes = 256 * 1024;
  static constexpr std::size_t kCopyMax = 4096;  // larger payloads are written from the message
  std::string run_bytes_;                 // the run in flight: heads and small payloads
  std::vector<asio::const_buffer> run_;   // its segments
  bool writing_ = false;        // one write in flight
  bool batch_waiting_ = false;  // the batch resumes once the pushes are out
  std::deque<WsMessage> pushes_;
  bool closed_ = false;
  bool paused_ = false;        // no further read starts
  bool read_waiting_ = false;  // a read was due while paused
  std::shared_ptr<WsConn> held_;  // set while read_waiting_
  char drain_[512];
};

}  // namespace

std::size_t WsCore::Open(Request handshake, std::optional<WsScript>* script) {
  std::size_t index;
  {
    std::lock_guard lock(mu);
    if (script && !scripts.empty()) {
      *script = std::move(scripts.front());
      scripts.pop_front();
    }
    records.push_back(WsConnection{std::move(handshake)});
    index = records.size() - 1;
  }
  cv.notify_all();
  return index;
}

void WsCore::End() {
  std::deque<WsScript> dropped;
  std::lock_guard lock(mu);
  ended = true;
  dropped.swap(scripts);
}

std::shared_ptr<WsPusher> WsCore::PusherFor(std::size_t connection) {
  std::shared_ptr<WsPusher> pusher;
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(30), [&] {
    if (connection < pushers.size() && (pusher = pushers[connection].lock())) return true;
    return connection >= records.size() || records[connection].rejected || records[connection].ended;
  });
  return pusher;
}

std::shared_ptr<WsCore> NewWsCore() { return std::make_shared<WsCore>(false); }

void EndWebSocket(WsCore& core) { core.End(); }

void AdoptWebSocket(const std::shared_ptr<WsCore>& core, Loop& loop, tcp::socket socket, BeastRequest req,
                    int serial) {
  auto c = std::make_shared<WsConn<tcp::socket>>(core.get(), serial, std::move(socket));
  loop.Track(c);
  c->Adopt(std::move(req));
}

void AdoptWebSocket(const std::shared_ptr<WsCore>& core, Loop& loop, ssl::stream<tcp::socket> stream,
                    BeastRequest req, int serial) {
  auto c = std::make_shared<WsConn<ssl::stream<tcp::socket>>>(core.get(), serial, std::move(stream));
  loop.Track(c);
  c->Adopt(std::move(req));
}

void WsCore::OnAccept(tcp::socket socket) {
  int serial = ++connections;
  std::shared_ptr<Endable> conn;
  if (loop.tls()) {
    auto c = std::make_shared<WsConn<ssl::stream<tcp::socket>>>(this, serial, std::move(socket), loop.ssl());
    c->Start();
    conn = c;
  } else {
    auto c = std::make_shared<WsConn<tcp::socket>>(this, serial, std::move(socket));
    c->Start();
    conn = c;
  }
  loop.Track(conn);
}

}  // namespace detail

WsScript& WsScript::Respond(std::function<std::vector<WsMessage>(const WsMessage&)> fn) {
  responder_ = std::move(fn);
  return *this;
}

WsScript& WsScript::Greet(std::vector<WsMessage> batch) {
  greeting_ = std::move(batch);
  return *this;
}

WsScript& WsScript::Then(std::vector<WsMessage> batch) {
  batches_.push_back(std::move(batch));
  return *this;
}

WsScript& WsScript::Close(std::uint16_t code, std::string reason) {
  end_ = End::kClose;
  close_code_ = code;
  close_reason_ = std::move(reason);
  return *this;
}

WsScript& WsScript::Drop() {
  end_ = End::kDrop;
  return *this;
}

WsScript& WsScript::Reject(int status, std::string body) {
  reject_status_ = status;
  reject_body_ = std::move(body);
  return *this;
}

WsServer::WsServer() : WsServer(Options{}) {}

WsServer::WsServer(Options options) : core_(std::make_shared<detail::WsCore>(options.tls)) {}

WsServer::~WsServer() { Stop(); }

base::Result<void> WsServer::Start() {
  auto* core = core_.get();
  return core->loop.Start([core](detail::tcp::socket s) { core->OnAccept(std::move(s)); });
}

void WsServer::Stop() {
  core_->loop.Stop();
  core_->End();
}

int WsServer::port() const { return core_->loop.port(); }
std::string WsServer::url() const { return core_->loop.url("ws", "wss"); }
std::string WsServer::address() const { return core_->loop.address(); }
const std::string& WsServer::ca_pem() const { return core_->loop.ca_pem(); }
const std::string& WsServer::ca_file() const { return core_->loop.ca_file(); }

void WsRoute::Push(WsScript script) {
  std::lock_guard lock(core_->mu);
  if (!core_->ended) core_->scripts.push_back(std::move(script));
}

std::vector<WsConnection> WsRoute::Connections() const {
  std::lock_guard lock(core_->mu);
  return core_->records;
}

bool WsRoute::WaitForConnections(std::size_t n, std::chrono::nanoseconds timeout) const {
  return core_->WaitFor(timeout, [&](const auto& records) { return records.size() >= n; });
}

bool WsRoute::WaitForMessages(std::size_t n, std::chrono::nanoseconds timeout) const {
  return core_->WaitFor(timeout, [&](const auto& records) {
    std::size_t total = 0;
    for (const auto& r : records) total += r.received.size();
    return total >= n;
  });
}

bool WsRoute::WaitForEnded(std::size_t n, std::chrono::nanoseconds timeout) const {
  return core_->WaitFor(timeout, [&](const auto& records) {
    std::size_t ended = 0;
    for (const auto& r : records) ended += r.ended ? 1 : 0;
    return ended >= n;
  });
}

bool WsRoute::Send(std::size_t connection, WsMessage message) const {
  std::shared_ptr<detail::WsPusher> pusher = core_->PusherFor(connection);
  if (!pusher) return false;
  pusher->Post(std::move(message));
  return true;
}

void WsRoute::DropConnection(std::size_t connection) const {
  std::shared_ptr<detail::WsPusher> pusher = core_->PusherFor(connection);
  if (pusher) pusher->DropNow();
}

void WsRoute::PauseReading(std::size_t connection, bool paused) const {
  std::shared_ptr<detail::WsPusher> pusher = core_->PusherFor(connection);
  if (pusher) pusher->SetPaused(paused);
}

WsRoute WsServer::Route() const { return WsRoute(core_); }

void WsServer::Push(WsScript script) { WsRoute(core_).Push(std::move(script)); }

std::vector<WsConnection> WsServer::Connections() const { return WsRoute(core_).Connections(); }

bool WsServer::WaitForConnections(std::size_t n, std::chrono::nanoseconds timeout) const {
  return WsRoute(core_).WaitForConnections(n, timeout);
}

bool WsServer::WaitForMessages(std::size_t n, std::chrono::nanoseconds timeout) const {
  return WsRoute(core_).WaitForMessages(n, timeout);
}

bool WsServer::WaitForEnded(std::size_t n, std::chrono::nanoseconds timeout) const {
  return WsRoute(core_).WaitForEnded(n, timeout);
}

}  // namespace vorlan::testing
