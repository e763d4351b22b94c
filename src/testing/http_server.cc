/*
 * Serves scripted HTTP/1.1 replies over plain TCP or TLS. An accepted socket becomes a connection
 * that reads without pause, parses requests from its buffer, asks the shared core for a reply to
 * each and plays the replies out one at a time in order of arrival. Test threads script routes and
 * read captures through handles on the same core: its maps and records sit behind one mutex and
 * each route's script behind its own, while a connection's state is touched on the io thread only.
 * A reply held by a gate leaves its connection idle until Poke steps it again.
 */
#include "testing/http_server.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "testing/internal.h"
#include "testing/loop.h"
#include "testing/wire.h"
#include "testing/ws_adopt.h"
#include <boost/beast/websocket/rfc6455.hpp>

namespace vorlan::testing {

namespace detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using error_code = boost::system::error_code;

// The script of one route, shared by its handles and the core. Take tries the queue first, then
// always, then handler. Predicates run while mu is held and std::mutex is not recursive, so a
// predicate must not call into its own route.
struct RouteState {
  struct Queued {
    Reply reply;
    RequestPredicate when;
  };
  mutable std::mutex mu;
  std::deque<Queued> queue;    // guarded by mu
  std::optional<Reply> always;  // guarded by mu
  std::function<Reply(const Request&)> handler;  // guarded by mu
  bool sink = false;            // guarded by mu
};

// The state behind HttpServer, used by test threads and the io thread alike. Take and SinksBodies
// copy the route's pointer out and release mu before they lock the route's own mutex, so a slow
// predicate does not hold up the whole server.
struct HttpCore {
  explicit HttpCore(bool tls) : loop(tls) {}

  HttpRoute RouteFor(const std::string& method, const std::string& path);
  // Records req and picks its reply (the miss reply when nothing answers).
  Reply Take(const Request& req);
  // Whether the route of method and target (query included) sinks bodies.
  bool SinksBodies(std::string_view method, std::string_view target);
  // The WebSocket route of path, when there is one.
  std::shared_ptr<WsCore> WebSocketFor(const std::string& path);
  void OnAccept(tcp::socket socket);

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // signalled when a request is recorded
  std::map<std::pair<std::string, std::string>, std::shared_ptr<RouteState>> routes;  // guarded by mu
  std::map<std::string, std::shared_ptr<WsCore>> sockets;  // by path; guarded by mu
  bool stopped = false;           // guarded by mu
  std::vector<Request> requests;  // guarded by mu
  std::size_t taken = 0;          // requests answered, kept or not; guarded by mu
  bool keep_requests = true;      // set before Start
  std::vector<Request> misses;    // guarded by mu
  int connections = 0;            // io thread only
  Loop loop;                      // last: its io context goes first
};

namespace {

// Of a kept body; a sunk body has no limit.
constexpr std::uint64_t kBodyLimit = 1ull << 30;
// The most one read can bring in; a larger body reaches the parser over several reads.
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::uint32_t kHeaderLimit = 1u << 20;

// One TCP (or TLS) connection. Everything runs on the io thread.
//
// A read is always outstanding, so a client that goes away is noticed at once,
// even while a reply waits on a gate or hangs; requests are parsed from what
// arrives and answered one at a time, in order.
template <typename Stream>
class HttpConn : public Endable, public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  // Anything but a bare TCP socket counts as TLS and must finish a handshake before the first
  // read.
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  HttpConn(HttpCore* core, Stream stream, int serial)
      : core_(core), stream_(std::move(stream)), serial_(serial), timer_(core->loop.io()) {}

  // Kept out of the constructor because shared_from_this needs a shared_ptr that already owns the
  // object.
  void Start() {
    if constexpr (kTls) {
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->CloseNow();
        self->Read();
      });
    } else {
      Read();
    }
  }

  // May come at any moment, wanted or not; Step ignores it unless the active reply is really
  // waiting for a gate.
  void Poke() override { Step(); }

  // Ends the stream with its own outcome before the socket closes, since CloseNow reports nothing
  // to the script.
  void Abort() override {
    if (active_ && active_->stream) active_->stream->Finish(StreamOutcome::kServerStopped);
    CloseNow();
  }

  // active_ stays set after ClientGone or a fault, so this can be a second Finish on a stream that
  // already has an outcome.
  ~HttpConn() override {
    if (active_ && active_->stream) active_->stream->Finish(StreamOutcome::kServerStopped);
  }

 private:
  // A reply goes from kDelay through kGate to kHead, and from there by kind: fixed to kDeadEnd,
  // hang to kHolding, stream to kChunks, bulk to kBulk. In kDeadEnd Step has nothing left to do:
  // either the last write calls FinishReply, or a fault has ended the sending.
  enum class Stage { kDelay, kGate, kHead, kHolding, kChunks, kBulk, kHangFault, kDeadEnd };

  // A reply already picked but not yet begun. Parse fills it by position, so the order of the
  // fields matters.
  struct Pending {
    Reply reply;
    bool keep_alive = true;
    bool head_only = false;
  };

  // Progress of the one reply being sent. next_chunk also counts empty chunks, and bulk_sent
  // counts payload without the chunk framing. It lives here and not in the script, so an Always
  // bulk reply starts from zero for each request.
  struct Active {
    Pending p;
    Stage stage = Stage::kDelay;
    std::shared_ptr<StreamState> stream;
    std::size_t next_chunk = 0;
    std::uint64_t bulk_sent = 0;
    std::shared_ptr<std::string> filler;
  };

  // The TCP socket under any TLS layer, so shutdown and close act on the connection directly.
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

  void Read() {
    if (closed_) return;
    stream_.async_read_some(in_.prepare(kReadSize),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  // End of file arrives as an error too, so a client that closes only its sending side is treated
  // as gone.
  void OnRead(error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec) return ClientGone();
    in_.commit(n);
    // Parse may close the connection or give the socket away; Read then returns at once because
    // closed_ is set.
    Parse();
    Read();
  }

  void ClientGone() {
    if (active_ && active_->stream) active_->stream->Finish(StreamOutcome::kClientGone);
    CloseNow();
  }

  // Turns buffered bytes into replies. The reply is picked when a request is complete, not when
  // its turn to be answered comes, so a second request sent early takes its queued reply while the
  // first still waits on a gate.
  void Parse() {
    while (!closed_ && in_.size() > 0) {
      if (!parser_) {
        // A Beast parser serves a single message, so each request gets a new one. Its limits and
        // the sink hook must be in place before the first put, which may already reach the body.
        parser_.emplace();
        // Boost 1.74 compares a length with an unset limit as "over", so the
        // parser's own limit is the largest length instead.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser_->get().body().limit = kBodyLimit;
        parser_->get().body().sink_for = [core = core_](std::string_view method, std::string_view target) {
          return core->SinksBodies(method, target);
        };
        parser_->header_limit(kHeaderLimit);
        // Without this, put would stop after each element, such as the header, even with body
        // bytes still in the buffer.
        parser_->eager(true);
        continue_sent_ = false;
      }
      error_code ec;
      std::size_t n = parser_->put(in_.data(), ec);
      in_.consume(n);
      // The unread part stays in in_ and is offered again together with the bytes of the next
      // read.
      if (ec == http::error::need_more) break;
      if (ec) {
        // Unparseable: answer once and hang up.
        pending_.push_back({Reply::Text(400, "bad request: " + ec.message()), false, false});
        parser_.reset();
        // After a parse error nobody can tell where the next message starts, so the rest of the
        // input is dropped.
        in_.consume(in_.size());
        bad_ = true;
        break;
      }
      if (parser_->is_done()) {
        SinkableRequest req = parser_->release();
        parser_.reset();
        // Comes before Capture and Take, so an upgrade that is handed off uses up no scripted
        // reply and does not show in Requests().
        if (HandOffUpgrade(req)) return;
        Request captured = Capture(req, serial_);
        // Gives an empty upload to a sink route a hash as well, that of zero bytes.
        if (!req.body().sunk && core_->SinksBodies(captured.method, captured.target)) {
          // A message without body octets never starts the sink.
          Sha256 hash;
          hash.Update(captured.body.data(), captured.body.size());
          captured.body_sha256 = hash.HexDigest();
          captured.body.clear();
        }
        Reply reply = core_->Take(captured);
        pending_.push_back({std::move(reply), req.keep_alive(), req.method() == http::verb::head});
        continue;
      }
      // The parser took nothing and reported no error; going round again with the same bytes would
      // never end.
      if (n == 0) break;
    }
    // The interim reply goes out once per request, and only while nothing else is being sent, or
    // it would land inside an earlier response. If a reply is active now, FinishReply calls Parse
    // when it is done and this test runs again.
    if (parser_ && parser_->is_header_done() && !parser_->is_done() && !continue_sent_ && !active_ &&
        !writing_ && boost::iequals(parser_->get()[http::field::expect], "100-continue")) {
      continue_sent_ = true;
      // The body can be complete before this write ends. BeginNext then stops at writing_, and the
      // Step here sends the reply.
      Write(std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n"), [this] { Step(); });
    }
    if (!active_ && !pending_.empty()) BeginNext();
  }

  // An upgrade on a WebSocket route, with nothing before it still to answer:
  // the socket goes to the WebSocket connection code and this connection
  // ends without closing it.
  bool HandOffUpgrade(SinkableRequest& req) {
    // Only the header goes to the WebSocket code, not in_, so bytes after the upgrade would be
    // lost. In that case the request is answered like any other.
    if (active_ || writing_ || !pending_.empty() || in_.size() > 0) return false;
    if (!boost::beast::websocket::is_upgrade(req)) return false;
    const std::string target(req.target());
    auto socket = core_->WebSocketFor(target.substr(0, target.find('?')));
    if (!socket) return false;
    BeastRequest upgrade(std::move(static_cast<http::request_header<>&>(req)));
    // Set before the stream is moved out, so that the Read after Parse and a late Poke leave the
    // moved-from stream alone.
    closed_ = true;
    timer_.cancel();
    AdoptWebSocket(socket, core_->loop, std::move(stream_), std::move(upgrade), serial_);
    return true;
  }

  // Needs a non-empty pending_ and no active reply. Takes the oldest reply, claims its stream if
  // it has one, and sits out the delay before the gate is looked at.
  void BeginNext() {
    active_.emplace();
    active_->p = std::move(pending_.front());
    pending_.pop_front();
    const Reply& r = active_->p.reply;
    if (Access::KindOf(r) == Access::Kind::kStream) {
      active_->stream = Access::State(*Access::StreamOf(r));
      // A stream can be served once. When the claim fails, the pointer is dropped so that this
      // connection never calls Finish on a stream another request is being served from.
      if (!active_->stream->Claim()) {
        active_->stream.reset();
        active_->p.reply = Reply::Text(500, "scripted stream already served");
      }
    }
    auto delay = Access::Delay(active_->p.reply);
    if (delay.count() > 0) {
      timing_ = true;
      timer_.expires_after(delay);
      timer_.async_wait([self = this->shared_from_this()](error_code ec) {
        self->timing_ = false;
        // Cancelling the timer also runs this handler, with ec set, when the connection is
        // closing.
        if (ec || self->closed_ || !self->active_) return;
        self->active_->stage = Stage::kGate;
        self->Step();
      });
      return;
    }
    active_->stage = Stage::kGate;
    Step();
  }

  // False means the caller must return without changing its place; a later Poke makes Step ask the
  // same gate again.
  bool Watch(const Gate& gate) { return Access::State(gate)->OpenOrWatch(core_->loop.waker()); }

  // Advances the active reply as far as it can go without waiting.
  void Step() {
    // Two async_write calls on one stream must not overlap, and a Poke may arrive in the middle of
    // one, so nothing proceeds while a write or the delay is pending.
    if (closed_ || !active_ || writing_ || timing_) return;
    Active& a = *active_;
    const Reply& r = a.p.reply;
    switch (a.stage) {
      case Stage::kDelay:
      case Stage::kHolding:
      case Stage::kDeadEnd:
        return;
      case Stage::kGate:
        if (Access::GateOf(r) && !Watch(*Access::GateOf(r))) return;
        a.stage = Stage::kHead;
        [[fallthrough]];
      case Stage::kHead:
        return WriteHead();
      case Stage::kChunks:
        return StepStream();
      case Stage::kBulk:
        return StepBulk();
      // The client keeps waiting on a cut-off stream until the script opens release; then it sees
      // the end of the connection.
      case Stage::kHangFault:
        if (!Watch(a.stream->release)) return;
        ShutdownSend();
        a.stage = Stage::kDeadEnd;
        a.stream->Finish(StreamOutcome::kReleased);
        return;
    }
  }

  // Sends the status line and headers, plus the whole body of a fixed reply, and sets the next
  // stage before writing, since the write's completion goes on from there.
  void WriteHead() {
    Active& a = *active_;
    const Reply& r = a.p.reply;
    int status = Access::Status(r);
    bool no_body = a.p.head_only || BodilessStatus(status);
    switch (Access::KindOf(r)) {
      // Sends not a single byte; the request stays open until the client leaves or the server
      // stops.
      case Access::Kind::kHang:
        a.stage = Stage::kHolding;
        return;
      case Access::Kind::kFixed: {
        const std::string& body = Access::Body(r);
        // The head gets the scripted body's size even when the body itself is left out, as for a
        // HEAD request.
        auto out = std::make_shared<std::string>(ResponseHead(status, Access::HeadersOf(r), body.size(), false));
        if (!no_body) *out += body;
        a.stage = Stage::kDeadEnd;
        return Write(std::move(out), [this] { FinishReply(); });
      }
      case Access::Kind::kStream: {
        const StreamState& st = *a.stream;
        std::optional<std::uint64_t> length;
        // Declares the sum of all scripted chunks, whatever a fault later cuts off: with chunks of
        // 5 and 7 bytes and a fault after 1 chunk, the client is promised 12 bytes and receives 5.
        if (st.content_length) {
          std::uint64_t total = 0;
          for (const auto& c : st.chunks) total += c.bytes.size();
          length = total;
        }
        a.stage = Stage::kChunks;
        return Write(std::make_shared<std::string>(
                         ResponseHead(status, Access::HeadersOf(r), length, !st.content_length)),
                     [this] { Step(); });
      }
      case Access::Kind::kBulk:
        a.filler = std::make_shared<std::string>(Access::BulkChunk(r), 'v');
        a.stage = Stage::kBulk;
        return Write(std::make_shared<std::string>(ResponseHead(status, Access::HeadersOf(r), std::nullopt, true)),
                     [this] { Step(); });
    }
  }

  // Sends one chunk per call; the write's completion comes back through Step for the next one. The
  // loop goes round again only for empty chunks, which need no write.
  void StepStream() {
    Active& a = *active_;
    StreamState& st = *a.stream;
    bool chunked = !st.content_length;
    // A fault set beyond the end strikes after the last chunk: with fault_after 9 and 3 chunks it
    // strikes at 3. It is tested before the end of the body, so the closing chunk is not sent.
    std::size_t fault_at = std::min(st.fault_after, st.chunks.size());
    while (true) {
      std::size_t i = a.next_chunk;
      if (st.fault != Fault::kNone && i == fault_at) return ApplyFault();
      if (i == st.chunks.size()) {
        a.stage = Stage::kDeadEnd;
        // Finish has to come first, because FinishReply destroys active_ and the stream pointer in
        // it.
        auto done = [this] {
          active_->stream->Finish(StreamOutcome::kCompleted);
          FinishReply();
        };
        // A body with Content-Length has no end marker, so there the reply finishes without
        // another write.
        if (chunked) return Write(std::make_shared<std::string>("0\r\n\r\n"), done);
        return done();
      }
      const StreamChunk& c = st.chunks[i];
      // next_chunk has not moved yet, so the next Poke comes back to this same chunk.
      if (c.gate && !Watch(*c.gate)) return;
      if (c.bytes.empty()) {
        // An empty chunk would end a chunked body; it only counts.
        st.CountWritten();
        ++a.next_chunk;
        continue;
      }
      auto out = std::make_shared<std::string>();
      // The size line is hexadecimal without a prefix: 26 bytes are announced as "1a".
      if (chunked) *out = fmt::format("{:x}\r\n", c.bytes.size());
      *out += c.bytes;
      if (chunked) *out += "\r\n";
      // Counted as it leaves, so a client that has read a chunk always finds
      // it counted.
      st.CountWritten();
      ++a.next_chunk;
      return Write(std::move(out), [this] { Step(); });
    }
  }

  void ApplyFault() {
    Active& a = *active_;
    switch (a.stream->fault) {
      case Fault::kNone:
        return;
      case Fault::kClose:
        // Ends the sending side without the closing chunk or the remaining bytes, so the client
        // sees a body cut short.
        ShutdownSend();
        a.stage = Stage::kDeadEnd;
        a.stream->Finish(StreamOutcome::kClosed);
        return;
      case Fault::kReset: {
        auto stream = a.stream;
        // The socket goes down before the outcome is reported, so whoever learns of kReset can
        // count on the connection being closed.
        Reset();
        stream->Finish(StreamOutcome::kReset);
        return;
      }
      case Fault::kHang:
        a.stage = Stage::kHangFault;
        // Steps at once so that the release gate is watched from now on; no write is pending that
        // would do it later.
        return Step();
    }
  }

  // Sends one frame per call from the same filler. A total of 8 MiB + 5 with 1 MiB chunks gives
  // eight full frames, one of 5 bytes and then the closing chunk.
  void StepBulk() {
    Active& a = *active_;
    std::uint64_t total = Access::BulkTotal(a.p.reply);
    if (a.bulk_sent >= total) {
      a.stage = Stage::kDeadEnd;
      return Write(std::make_shared<std::string>("0\r\n\r\n"), [this] { FinishReply(); });
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(a.filler->size(), total - a.bulk_sent));
    auto frame = std::make_shared<std::string>(fmt::format("{:x}\r\n", n));
    // Size line, payload and line end go out as one write without copying the payload. The handler
    // holds frame and filler because the buffers only point into them.
    std::array<asio::const_buffer, 3> bufs{asio::buffer(*frame), asio::buffer(a.filler->data(), n),
                                           asio::buffer("\r\n", 2)};
    a.bulk_sent += n;
    writing_ = true;
    asio::async_write(stream_, bufs,
                      [self = this->shared_from_this(), frame, filler = a.filler](error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) return self->ClientGone();
                        self->Step();
                      });
  }

  void FinishReply() {
    // Must be read before the reset below destroys the reply.
    bool keep_alive = active_->p.keep_alive && !bad_;
    active_.reset();
    if (!keep_alive) {
      ShutdownSend();
      return;
    }
    if (!pending_.empty()) return BeginNext();
    Parse();  // a request may have completed while this one was answered
  }

  // Sends data and runs next once it is all written, unless the write failed or the connection
  // closed meanwhile. The handler owns data, which the buffer only points to, and holds self,
  // which keeps the bare this inside next valid. No other write may be pending.
  void Write(std::shared_ptr<std::string> data, std::function<void()> next) {
    writing_ = true;
    asio::async_write(stream_, asio::buffer(*data),
                      [self = this->shared_from_this(), data, next = std::move(next)](error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) return self->ClientGone();
                        next();
                      });
  }

  // FIN without TLS close_notify; the read side stays open until the client
  // closes, so unread bytes cannot turn the close into a reset.
  void ShutdownSend() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // With linger on and a time of zero, close drops unsent data and sends RST instead of FIN. The
  // option has to be set before the close.
  void Reset() {
    error_code ec;
    Socket().set_option(asio::socket_base::linger(true, 0), ec);
    CloseNow();
  }

  // Can be called repeatedly. Closing makes the outstanding operations complete with an error;
  // their handlers find closed_ set, return and let go of the connection.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ec;
    Socket().close(ec);
  }

  // Not owned: the core contains the loop that runs this connection's handlers.
  HttpCore* core_;
  Stream stream_;
  const int serial_;
  asio::steady_timer timer_;
  beast::flat_buffer in_;
  std::optional<http::request_parser<CapturedBody>> parser_;
  std::deque<Pending> pending_;
  std::optional<Active> active_;
  bool continue_sent_ = false;
  bool writing_ = false;
  bool timing_ = false;
  bool bad_ = false;
  bool closed_ = false;
};

}  // namespace

HttpRoute HttpCore::RouteFor(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu);
  // Asking for the same method and path again yields the same state, so handles made at different
  // times script one queue.
  auto& slot = routes[{method, path}];
  if (!slot) slot = std::make_shared<RouteState>();
  return HttpRoute(slot);
}

std::shared_ptr<WsCore> HttpCore::WebSocketFor(const std::string& path) {
  std::lock_guard lock(mu);
  auto it = sockets.find(path);
  return it == sockets.end() ? nullptr : it->second;
}

bool HttpCore::SinksBodies(std::string_view method, std::string_view target) {
  // "/sink?part=2" is looked up as "/sink"; without a '?' find returns npos and substr keeps the
  // whole target.
  std::string_view path = target.substr(0, target.find('?'));
  std::shared_ptr<RouteState> route;
  {
    std::lock_guard lock(mu);
    auto it = routes.find({std::string(method), std::string(path)});
    if (it == routes.end()) return false;
    route = it->second;
  }
  std::lock_guard lock(route->mu);
  return route->sink;
}

Reply HttpCore::Take(const Request& req) {
  std::shared_ptr<RouteState> route;
  {
    std::lock_guard lock(mu);
    auto it = routes.find({req.method, req.path});
    if (it != routes.end()) route = it->second;
  }
  std::optional<Reply> reply;
  std::function<Reply(const Request&)> handler;
  if (route) {
    std::lock_guard lock(route->mu);
    // The first reply that accepts wins; those passed over keep their place for later requests.
    for (auto it = route->queue.begin(); it != route->queue.end(); ++it) {
      if (!it->when || it->when(req)) {
        reply = std::move(it->reply);
        route->queue.erase(it);
        break;
      }
    }
    // Copied, not moved like a queued reply, because it has to answer again.
    if (!reply && route->always) reply = *route->always;
    if (!reply) handler = route->handler;
  }
  // Outside the route's lock: a handler may script the route itself.
  if (handler) reply = handler(req);
  {
    // Recorded only after the reply is chosen and a handler has run, so a test woken by
    // WaitForRequests can rely on both. Misses are kept even when keep_requests is false.
    std::lock_guard lock(mu);
    ++taken;
    if (keep_requests) requests.push_back(req);
    if (!reply) misses.push_back(req);
  }
  cv.notify_all();
  if (!reply) return Reply::Text(500, fmt::format("no scripted reply for {} {}", req.method, req.path));
  return std::move(*reply);
}

void HttpCore::OnAccept(tcp::socket socket) {
  // Serials start at 1 and tell which requests shared a connection.
  int serial = ++connections;
  std::shared_ptr<Endable> conn;
  if (loop.tls()) {
    auto c = std::make_shared<HttpConn<ssl::stream<tcp::socket>>>(
        this, ssl::stream<tcp::socket>(std::move(socket), loop.ssl()), serial);
    c->Start();
    conn = c;
  } else {
    auto c = std::make_shared<HttpConn<tcp::socket>>(this, std::move(socket), serial);
    c->Start();
    conn = c;
  }
  loop.Track(conn);
}

}  // namespace detail

HttpRoute& HttpRoute::Push(Reply reply) { return Push(std::move(reply), nullptr); }

HttpRoute& HttpRoute::Push(Reply reply, RequestPredicate when) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back({std::move(reply), std::move(when)});
  return *this;
}

HttpRoute& HttpRoute::Always(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->always = std::move(reply);
  return *this;
}

HttpRoute& HttpRoute::Handle(std::function<Reply(const Request&)> handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
  return *this;
}

HttpRoute& HttpRoute::Sink() {
  std::lock_guard lock(state_->mu);
  state_->sink = true;
  return *this;
}

std::size_t HttpRoute::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : core_(std::make_shared<detail::HttpCore>(options.tls)) {
  core_->loop.SetReceiveBuffer(options.receive_buffer);
  core_->keep_requests = options.keep_requests;
}

HttpServer::~HttpServer() { Stop(); }

base::Result<void> HttpServer::Start() {
  auto* core = core_.get();
  // Captures a bare pointer because the loop is part of the core; a shared_ptr stored there would
  // let the core keep itself alive.
  return core->loop.Start([core](detail::tcp::socket s) { core->OnAccept(std::move(s)); });
}

// Stops the loop first, which ends the HTTP connections, and then ends the WebSocket routes. Their
// pointers are copied so that EndWebSocket runs without mu held.
void HttpServer::Stop() {
  core_->loop.Stop();
  std::vector<std::shared_ptr<detail::WsCore>> sockets;
  {
    std::lock_guard lock(core_->mu);
    core_->stopped = true;
    for (const auto& [path, socket] : core_->sockets) sockets.push_back(socket);
  }
  for (const auto& socket : sockets) detail::EndWebSocket(*socket);
}

int HttpServer::port() const { return core_->loop.port(); }
std::string HttpServer::url() const { return core_->loop.url("http", "https"); }
std::string HttpServer::address() const { return core_->loop.address(); }
const std::string& HttpServer::ca_pem() const { return core_->loop.ca_pem(); }
const std::string& HttpServer::ca_file() const { return core_->loop.ca_file(); }

HttpRoute HttpServer::Route(const std::string& method, const std::string& path) {
  return core_->RouteFor(method, path);
}

WsRoute HttpServer::WebSocket(const std::string& path) {
  std::lock_guard lock(core_->mu);
  auto& slot = core_->sockets[path];
  if (!slot) {
    slot = detail::NewWsCore();
    // A route first asked for after Stop would have nobody to end it, so it starts out ended.
    if (core_->stopped) detail::EndWebSocket(*slot);
  }
  return WsRoute(slot);
}

std::vector<Request> HttpServer::Requests() const {
  std::lock_guard lock(core_->mu);
  return core_->requests;
}

std::vector<Request> HttpServer::Misses() const {
  std::lock_guard lock(core_->mu);
  return core_->misses;
}

bool HttpServer::WaitForRequests(std::size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(core_->mu);
  // Counts from the server's start, not from this call: after two requests, n = 2 returns at once
  // and n = 3 waits for another.
  return core_->cv.wait_for(lock, timeout, [&] { return core_->taken >= n; });
}

}  // namespace vorlan::testing
