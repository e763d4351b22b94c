// The Beast connection behind websocket::Conn. The stream lives on one
// io_context run by one thread, so the read and the write in flight share
// an implicit strand as Beast requires, and nothing but that thread touches
// the stream. A caller posts the start of its operation and waits on cv_
// for the completion, which the handler records under mu_. A dial step or a
// write the caller gives up on (its context ended, Interrupt, the handshake
// limit) is not abandoned: the socket is closed, and the caller waits until
// the aborted operation has completed, so no handler outlives what it
// refers to. Reading is a read-ahead on the io thread into frames_, which
// refers to members only: a reader takes queued messages under mu_ and
// waits on cv_ only when none is there, so a busy stream costs no thread
// hand-over per message.
//
// Beast makes the handshake and writes every frame; the frames the peer
// sends are read by the project's own FrameParser: the io thread reads the
// socket in large chunks, cuts every whole message out of each and queues
// them under one lock, answers pings with Beast's pong and the peer's close
// (or a violation) with Beast's close, as Beast's own reader did. The stream
// beneath Beast's is a HeadTap, so that bytes sent right after the upgrade
// answer are not lost inside Beast's handshake buffer.
#include "websocket/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/gostr.h"
#include "websocket/frame_parser.h"
#include "websocket/malformed_request.h"
#include "http/transport/url.h"

namespace vorlan::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

std::mutex& RootsMu() {
  static std::mutex mu;
  return mu;
}
std::string& Roots() {
  static std::string pem;
  return pem;
}

Failure Plain(base::Error err) { return Failure{std::move(err), std::nullopt, {}}; }
Failure Closed() { return Plain(base::Error("use of closed network connection")); }

// The socket bound to its io_context's own executor type: asio's default
// socket carries a type-erased executor, whose copies and calls cost more
// per message than the rest of a small message's read.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// The stream beneath Beast's: reads and writes pass through to Next, except
// that until the end of an HTTP head has gone by, a read hands over no byte
// past it. What the peer sent after its upgrade answer, read in the same
// chunk, stays here for TakeRest.
template <typename Next>
class HeadTap {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <typename... Args>
  explicit HeadTap(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& b) { StartRead(std::move(h), b); }, handler, buffers);
  }

  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // The bytes read past the head and not handed over; from now on every
  // read passes straight through.
  std::string TakeRest() {
    headDone_ = true;
    return std::exchange(held_, std::string());
  }

 private:
  template <typename Handler, typename Buffers>
  void StartRead(Handler h, const Buffers& b) {
    if (headDone_ && held_.empty()) {
      next_.async_read_some(b, std::move(h));
      return;
    }
    if (!held_.empty()) {
      const size_t n = Give(b);
      asio::post(next_.get_executor(), [h = std::move(h), n]() mutable { h(error_code(), n); });
      return;
    }
    next_.async_read_some(asio::buffer(chunk_), [this, h = std::move(h), b](error_code ec, size_t n) mutable {
      held_.append(chunk_, n);
      if (held_.empty()) {
        h(ec, 0);
        return;
      }
      h(error_code(), Give(b));
    });
  }

  // Copies held bytes into b, up to the head's end until that has passed.
  template <typename Buffers>
  size_t Give(const Buffers& b) {
    size_t limit = held_.size();
    if (!headDone_) {
      uint8_t matched = matched_;
      for (size_t i = 0; i < held_.size(); ++i) {
        matched = Step(matched, held_[i]);
        if (matched == 4) {
          limit = i + 1;
          break;
        }
      }
    }
    const size_t n = asio::buffer_copy(b, asio::buffer(held_.data(), limit));
    for (size_t i = 0; i < n && !headDone_; ++i) {
      matched_ = Step(matched_, held_[i]);
      headDone_ = matched_ == 4;
    }
    held_.erase(0, n);
    return n;
  }

  // How much of "\r\n\r\n" the bytes so far end with, after c.
  static uint8_t Step(uint8_t matched, char c) {
    if (c == "\r\n\r\n"[matched]) return static_cast<uint8_t>(matched + 1);
    return c == '\r' ? 1 : 0;
  }

  Next next_;
  std::string held_;
  char chunk_[4096];
  uint8_t matched_ = 0;
  bool headDone_ = false;
};

// Beast tears a HeadTap down as the stream inside it.
template <typename Next>
void teardown(beast::role_type role, HeadTap<Next>& tap, error_code& ec) {
  using boost::beast::websocket::teardown;
  using boost::beast::teardown;
  teardown(role, tap.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(beast::role_type role, HeadTap<Next>& tap, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  using boost::beast::async_teardown;
  async_teardown(role, tap.next_layer(), std::forward<Handler>(handler));
}

// One connection over Next: Socket for ws, ssl::stream<Socket> for wss.
template <typename Next>
class BeastConn final : public Conn, public std::enable_shared_from_this<BeastConn<Next>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, Socket>;

  BeastConn() : tls_(MakeTls()), ws_(MakeStream(ioc_, tls_)), io_([this] { ioc_.run(); }) {}

  ~BeastConn() override {
    Break(Closed());
    work_.reset();  // run returns once the close and any pending read have completed
    if (io_.joinable()) io_.join();
  }

  Result<void> Handshake(const base::Context& ctx, const http::transport::URL& url, const DialOptions& options) {
    std::shared_ptr<base::TimerHandle> timer;
    if (options.handshakeLimit) {
      auto clock = options.clock ? options.clock : base::RealClock();
      // The timer may fire after a failed dial let go of the connection.
      std::weak_ptr<BeastConn> weak = this->weak_from_this();
      timer = clock->AfterFunc(*options.handshakeLimit, [weak] {
        if (auto self = weak.lock()) self->Break(Plain(base::Error("i/o timeout")));
      });
    }
    auto r = HandshakeSteps(ctx, url, options);
    if (timer) timer->Stop();
    if (!r) Break(r.error());
    return r;
  }

  Result<void> WriteText(const base::Context& ctx, std::string_view data) override { return Write(ctx, data, true); }
  Result<void> WriteBinary(const base::Context& ctx, std::string_view data) override {
    return Write(ctx, data, false);
  }

  Result<Frame> Read(const base::Context& ctx) override {
    auto r = ReadWithin(ctx, std::nullopt);
    if (!r) return std::unexpected(r.error());
    return std::move(**r);
  }

  Result<std::optional<Frame>> ReadUntil(const base::Context& ctx, steady::time_point deadline) override {
    return ReadWithin(ctx, deadline);
  }

  Result<void> ReadBatch(const base::Context& ctx, std::vector<Frame>& out) override {
    auto r = ReadWithin(ctx, std::nullopt, &out);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  void Interrupt() override { Break(Closed()); }
  void Close() override { Break(Closed()); }

  // ---- the server side (plain sockets only) ----

  // Takes the accepted socket fd and reads the upgrade request, within limit.
  // malformed: set to the status a request that did not parse is to be
  // answered with (MalformedRequestStatus), 0 otherwise.
  Result<UpgradeRequest> ReadUpgrade(int fd, base::Duration limit, int* malformed) {
    static_assert(!kTls);
    *malformed = 0;
    std::weak_ptr<BeastConn> weak = this->weak_from_this();
    auto timer = base::RealClock()->AfterFunc(limit, [weak] {
      if (auto self = weak.lock()) self->Break(Plain(base::Error("i/o timeout")));
    });
    bool adopted = false;
    error_code readEc;  // the io thread's until Run returns
    upgradeParser_.emplace();
    auto got = Run(base::Context::Background(), [this, fd, &adopted, &readEc](auto done) {
      error_code ec;
      beast::get_lowest_layer(ws_).assign(tcp::v4(), fd, ec);
      adopted = !ec;
      if (ec) {
        done(ec);
        return;
      }
      beast::http::async_read(beast::get_lowest_layer(ws_), upgradeBuffer_, *upgradeParser_,
                              [done, &readEc](error_code ec, std::size_t) {
                                readEc = ec;
                                // A request that did not parse leaves the
                                // connection open for its answer.
                                done(MalformedRequestStatus(ec) != 0 ? error_code() : ec);
                              });
    });
    timer->Stop();
    if (!adopted) ::close(fd);
    if (!got) return std::unexpected(got.error());
    if (readEc) {
      *malformed = MalformedRequestStatus(readEc);
      // A body on a request that may have none (an upgrade's): what was
      // read of it says what it is, another method than GET.
      if (*malformed == 400 && upgradeParser_->is_header_done() &&
          upgradeParser_->get().method() != beast::http::verb::get) {
        *malformed = 405;
      }
      return std::unexpected(FromCode(readEc));
    }
    upgradeReq_ = upgradeParser_->release();
    UpgradeRequest out;
    out.method = std::string(upgradeReq_.method_string());
    out.target = std::string(upgradeReq_.target());
    for (const auto& field : upgradeReq_) {
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return out;
  }

  Result<void> AcceptUpgrade() {
    return Run(base::Context::Background(), [this](auto done) {
      // A client's frames come masked; any it sent behind its request are
      // the first to parse.
      parser_ = FrameParser(FrameParser::Role::kServer);
      ws_.next_layer().TakeRest();
      rest_ = beast::buffers_to_string(upgradeBuffer_.data());
      upgradeBuffer_.clear();
      ws_.read_message_max(0);
      ws_.async_accept(upgradeReq_, [done](error_code ec) { done(ec); });
    });
  }

  void RefuseUpgrade(int status, std::string_view contentType, std::string_view body) {
    namespace http = beast::http;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status),
                                                                   upgradeReq_.version());
    if (!contentType.empty()) res->set(http::field::content_type, std::string(contentType));
    if (status == 405) res->set(http::field::allow, "GET");
    res->body() = std::string(body);
    res->keep_alive(false);
    res->prepare_payload();
    (void)Run(base::Context::Background(), [this, res](auto done) {
      http::async_write(beast::get_lowest_layer(ws_), *res, [done, res](error_code ec, std::size_t) { done(ec); });
    });
    Break(Closed());
  }

  // Answers a request that did not parse (ReadUpgrade's malformed status)
  // and closes. The client may still be sending (a body over the limit):
  // what it sends is read and dropped until it closes its side or the
  // limit passes, since closing on unread bytes resets the connection and
  // the client would lose the answer.
  void RefuseMalformed(int status, base::Duration limit) {
    namespace http = beast::http;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == 405) res->set(http::field::allow, "GET");
    res->body() = fmt::format("{} {}\n", status, std::string(http::obsolete_reason(static_cast<http::status>(status))));
    res->keep_alive(false);
    res->prepare_payload();
    (void)Run(base::Context::Background(), [this, res](auto done) {
      http::async_write(beast::get_lowest_layer(ws_), *res, [this, done, res](error_code ec, std::size_t) {
        if (!ec) beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ec);
        done(ec);
      });
    });
    const int fd = beast::get_lowest_layer(ws_).native_handle();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    constexpr size_t kDrainCap = size_t{64} << 20;
    size_t drained = 0;
    char buf[64 << 10];
    while (fd >= 0 && drained < kDrainCap) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      drained += static_cast<size_t>(got);
    }
    Break(Closed());
  }

 private:
  struct OpState {
    bool done = false;
    std::optional<Failure> failure;
  };

  // Records the first cause, wakes every waiter and closes the socket on
  // the io thread (which ends the operations in flight).
  // dropQueued (Interrupt, Close, an ended context, the handshake limit):
  // readers fail at once; otherwise (a failed read or write) they get the
  // messages already received first.
  void Break(Failure cause, bool dropQueued = true) {
    {
      std::lock_guard lock(mu_);
      if (!broken_) broken_ = std::move(cause);
      if (dropQueued) {
        frames_.clear();
        queuedBytes_ = 0;
        if (!readEnd_) readEnd_ = *broken_;
      }
    }
    cv_.notify_all();
    asio::post(ioc_, [this] {
      error_code ignored;
      auto& socket = beast::get_lowest_layer(ws_);
      if (socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      }
    });
  }

  // Wakes the waiters when ctx ends; armed before mu_ is taken, since the
  // callback may run at once.
  std::shared_ptr<base::TimerHandle> Watch(const base::Context& ctx) {
    std::weak_ptr<BeastConn> weak = this->weak_from_this();
    return ctx.AfterDone([weak] {
      if (auto self = weak.lock()) {
        { std::lock_guard lock(self->mu_); }
        self->cv_.notify_all();
      }
    });
  }

  // The failure to report once an operation failed or was given up on.
  // Called under mu_.
  Failure Outcome(const base::Context& ctx) {
    if (auto err = ctx.Err()) return Plain(*err);
    return broken_ ? *broken_ : Closed();
  }

  // Posts start(done) to the io thread, where done(ec) is the operation's
  // completion, and waits for it.
  template <typename Start>
  Result<void> Run(const base::Context& ctx, Start start) {
    auto state = std::make_shared<OpState>();
    {
      std::lock_guard lock(mu_);
      if (broken_) return std::unexpected(*broken_);
    }
    asio::post(ioc_, [this, state, &start] {
      auto done = [this, state](error_code ec) {
        std::optional<Failure> failure;
        if (ec) failure = FromCode(ec);
        {
          std::lock_guard lock(mu_);
          state->done = true;
          state->failure = std::move(failure);
        }
        cv_.notify_all();
      };
      bool broken;
      {
        std::lock_guard lock(mu_);
        broken = broken_.has_value();
      }
      // Broken before it started: the close may have run already, and a
      // connect would open the socket anew.
      if (broken) {
        done(asio::error::operation_aborted);
        return;
      }
      start(done);
    });
    auto watch = Watch(ctx);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state->done || broken_ || ctx.IsDone(); });
    if (!state->done) {
      Failure cause = ctx.IsDone() ? Plain(*ctx.Err()) : *broken_;
      lock.unlock();
      Break(std::move(cause), ctx.IsDone());
      lock.lock();
      cv_.wait(lock, [&] { return state->done; });
    }
    if (watch) watch->Stop();
    if (!state->failure) return {};
    if (!broken_) broken_ = *state->failure;
    Failure out = Outcome(ctx);
    lock.unlock();
    Break(out, ctx.IsDone());
    return std::unexpected(std::move(out));
  }

  Result<void> Write(const base::Context& ctx, std::string_view data, bool text) {
    std::lock_guard serial(writeMu_);
    return Run(ctx, [this, data, text](auto done) {
      ws_.text(text);
      ws_.async_write(asio::buffer(data.data(), data.size()), [done](error_code ec, std::size_t) { done(ec); });
    });
  }

  // On the io thread: parses the chunk read last into frames_ and reads the
  // next, while the queue is under its bounds (the reader resumes it). A
  // ping is answered, and a close frame or a violation closed, before
  // parsing goes on or the read ends.
  void ReadNext() {
    if (!started_) {
      started_ = true;
      rest_ += ws_.next_layer().TakeRest();
      if (rest_.size() > in_.size()) in_.resize(rest_.size());
      std::memcpy(in_.data(), rest_.data(), rest_.size());
      inEnd_ = rest_.size();
      rest_ = std::string();
    }
    while (inPos_ < inEnd_) {
      size_t roomFrames = 0, roomBytes = 0;
      bool broken = false;
      {
        std::lock_guard lock(mu_);
        broken = broken_.has_value();
        if (!broken && UnderBounds()) {
          roomFrames = kReadAheadFrames - frames_.size();
          roomBytes = kReadAheadBytes - queuedBytes_;
        } else if (!broken) {
          reading_ = false;
          return;
        }
      }
      if (broken) return EndReading(asio::error::operation_aborted);
      inPos_ += parser_.Feed(in_.data() + inPos_, inEnd_ - inPos_, parsed_, roomFrames, roomBytes);
      if (!parsed_.empty()) Queue();
      if (parser_.Failed()) {
        // Beast's reader failed the connection so: a close frame with the
        // violation's code, then the error.
        const error_code violation = parser_.Error();
        ws_.async_close(bws::close_reason(static_cast<bws::close_code>(parser_.FailCode())),
                        [this, violation](error_code) { EndReading(violation); });
        return;
      }
      if (auto control = parser_.TakeControl()) {
        using Kind = FrameParser::Control::Kind;
        if (control->kind == Kind::kPing) {
          pong_ = bws::ping_data(control->payload.data(), control->payload.size());
          ws_.async_pong(pong_, [this](error_code ec) {
            if (ec) return EndReading(ec);
            ReadNext();
          });
          return;
        }
        if (control->kind == Kind::kClose) {
          // The closing handshake: the same code back (none: normal),
          // then the read ends with the peer's code and reason.
          peerClose_ = PeerClose{control->code, std::move(control->payload)};
          const auto code = control->code == 0 ? bws::close_code::normal : static_cast<bws::close_code>(control->code);
          ws_.async_close(bws::close_reason(code), [this](error_code) { EndReading(bws::error::closed); });
          return;
        }
      }
    }
    inPos_ = inEnd_ = 0;
    ws_.next_layer().next_layer().async_read_some(asio::buffer(in_.data(), in_.size()),
                                                  [this](error_code ec, std::size_t n) {
                                                    if (ec) return EndReading(ec);
                                                    inEnd_ = n;
                                                    ReadNext();
                                                  });
  }

  // On the io thread: the messages just parsed join the queue.
  void Queue() {
    bool wake;
    {
      std::lock_guard lock(mu_);
      // The one reader waits only on an empty queue: messages joining
      // others need no wake-up, which a reader still waking would make a
      // system call of each.
      wake = frames_.empty();
      for (auto& frame : parsed_) {
        queuedBytes_ += frame.data.size();
        frames_.push_back(std::move(frame));
      }
      arrivals_.fetch_add(1, std::memory_order_release);
    }
    parsed_.clear();
    if (wake) cv_.notify_all();
  }

  // On the io thread: the read-ahead ends with ec (or the first cause, when
  // something broke the connection already).
  void EndReading(error_code ec) {
    std::optional<Failure> failure;
    {
      std::lock_guard lock(mu_);
      reading_ = false;
      if (!readEnd_) readEnd_ = broken_ ? *broken_ : FromCode(ec);
      failure = *readEnd_;
      arrivals_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    Break(std::move(*failure), false);
  }

  // Under mu_.
  bool UnderBounds() const { return frames_.size() < kReadAheadFrames && queuedBytes_ < kReadAheadBytes; }

  // Under mu_: starts the read-ahead when it is idle and may run.
  void ResumeReading() {
    if (reading_ || readEnd_ || !UnderBounds()) return;
    reading_ = true;
    asio::post(ioc_, [this] { ReadNext(); });
  }

  // With batch, every queued message goes there and the result holds none.
  Result<std::optional<Frame>> ReadWithin(const base::Context& ctx, std::optional<steady::time_point> deadline,
                                          std::vector<Frame>* batch = nullptr) {
    auto watch = Watch(ctx);
    std::unique_lock lock(mu_);
    auto ready = [&] { return !frames_.empty() || readEnd_ || ctx.IsDone(); };
    bool spun = false;
    for (;;) {
      if (!frames_.empty() && batch != nullptr) {
        batch->reserve(batch->size() + frames_.size());
        for (auto& frame : frames_) batch->push_back(std::move(frame));
        frames_.clear();
        queuedBytes_ = 0;
        ResumeReading();
        return std::optional<Frame>();
      }
      if (!frames_.empty()) {
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        queuedBytes_ -= frame.data.size();
        ResumeReading();
        return std::optional<Frame>(std::move(frame));
      }
      if (readEnd_) {
        if (auto err = ctx.Err()) return std::unexpected(Plain(*err));
        return std::unexpected(*readEnd_);
      }
      if (ctx.IsDone()) {
        Failure cause = Plain(*ctx.Err());
        lock.unlock();
        Break(cause, true);
        return std::unexpected(std::move(cause));
      }
      ResumeReading();
      if (!spun) {
        // A stream in full flow refills the queue within microseconds:
        // yield a little before sleeping, which would cost a wake-up per
        // message on each side.
        spun = true;
        const uint64_t seen = arrivals_.load(std::memory_order_acquire);
        lock.unlock();
        for (int i = 0; i < kSpins && arrivals_.load(std::memory_order_acquire) == seen && !ctx.IsDone(); ++i) {
          std::this_thread::yield();
        }
        lock.lock();
        continue;
      }
      if (deadline) {
        if (!cv_.wait_until(lock, *deadline, ready)) return std::optional<Frame>();  // the read stays in flight
      } else {
        cv_.wait(lock, ready);
      }
      spun = false;
    }
  }

  Result<void> HandshakeSteps(const base::Context& ctx, const http::transport::URL& url, const DialOptions& options) {
    const std::string host = url.Hostname();
    std::string port = url.Port();
    if (port.empty()) port = kTls ? "443" : "80";
    std::string dialHost = host, dialPort = port;
    if (options.proxy) {
      auto proxy = http::transport::ParseURL(*options.proxy);
      if (!proxy) return std::unexpected(Plain(proxy.error()));
      if (proxy->scheme != "http") {
        return std::unexpected(
            Plain(base::Error(fmt::format("websocket: unsupported proxy scheme {}", base::GoQuote(proxy->scheme)))));
      }
      dialHost = proxy->Hostname();
      dialPort = proxy->Port().empty() ? "80" : proxy->Port();
    }
    tcp::resolver::results_type endpoints;
    auto resolved = Run(ctx, [&](auto done) {
      auto resolver = std::make_shared<tcp::resolver>(ioc_);
      resolver->async_resolve(dialHost, dialPort,
                              [resolver, &endpoints, done](error_code ec, tcp::resolver::results_type r) {
                                endpoints = std::move(r);
                                done(ec);
                              });
    });
    if (!resolved) return resolved;
    auto connected = Run(ctx, [&](auto done) {
      asio::async_connect(beast::get_lowest_layer(ws_), endpoints, [this, done](error_code ec, const tcp::endpoint&) {
        // A client's frames go out masked, a few kilobytes per write: with
        // Nagle's wait the last piece of a frame sat until the peer's
        // delayed acknowledgement of the first (tens of milliseconds), and
        // the peer cannot act on the frame before it is whole.
        if (!ec) {
          error_code ignored;
          beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
        }
        done(ec);
      });
    });
    if (!connected) return connected;
    if (options.proxy) {
      if (auto tunnel = Tunnel(ctx, host, port); !tunnel) return tunnel;
    }
    if constexpr (kTls) {
      bool named = true;
      auto shaken = Run(ctx, [&](auto done) {
        auto& tls = ws_.next_layer().next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
          named = false;
          done(asio::error::invalid_argument);
          return;
        }
        tls.set_verify_callback(ssl::host_name_verification(host));
        tls.async_handshake(ssl::stream_base::client, [done](error_code ec) { done(ec); });
      });
      if (!named) return std::unexpected(Plain(base::Error(fmt::format("tls: cannot set the server name {}", host))));
      if (!shaken) return shaken;
    }
    std::string target = url.EscapedPath();
    if (target.empty()) target = "/";
    if (!url.raw_query.empty()) target += "?" + url.raw_query;
    bws::response_type reply;
    bool declined = false;  // an answer came, and it was not 101
    auto upgraded = Run(ctx, [&](auto done) {
      ws_.set_option(bws::stream_base::decorator([headers = options.headers](bws::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
      ws_.read_message_max(0);
      ws_.async_handshake(reply, url.host, target, [done, &declined](error_code ec) {
        declined = ec == bws::error::upgrade_declined;
        done(ec);
      });
    });
    if (!upgraded && declined) {
      return std::unexpected(Plain(base::Error(
          fmt::format("expected handshake response status code 101 but got {}", reply.result_int()))));
    }
    return upgraded;
  }

  // CONNECT host:port on the proxy connection just made; the answer's head
  // is read byte by byte so that nothing of the tunnel is consumed.
  Result<void> Tunnel(const base::Context& ctx, const std::string& host, const std::string& port) {
    std::string authority = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    auto request = std::make_shared<std::string>(
        fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority));
    auto& socket = beast::get_lowest_layer(ws_);
    auto sent = Run(ctx, [&](auto done) {
      asio::async_write(socket, asio::buffer(*request), [request, done](error_code ec, size_t) { done(ec); });
    });
    if (!sent) return sent;
    std::string head;
    char byte = 0;
    while (!head.ends_with("\r\n\r\n")) {
      if (head.size() > 16384) return std::unexpected(Plain(base::Error("proxy: response head too long")));
      auto got = Run(ctx, [&](auto done) {
        asio::async_read(socket, asio::buffer(&byte, 1), [done](error_code ec, size_t) { done(ec); });
      });
      if (!got) return got;
      head.push_back(byte);
    }
    std::string statusLine = head.substr(0, head.find("\r\n"));
    // "HTTP/1.1 200 Connection established"
    auto sp = statusLine.find(' ');
    if (sp == std::string::npos || statusLine.size() < sp + 4 || statusLine[sp + 1] != '2') {
      return std::unexpected(Plain(base::Error("proxy: " + statusLine)));
    }
    return Result<void>();
  }

  // On the io thread: peerClose_ was set by the read that saw the close
  // frame.
  Failure FromCode(const error_code& ec) {
    if (ec == bws::error::closed) {
      // A close frame without a status code reads as code "none" (0); the
      // protocol's name for that is 1005.
      int code = 1005;
      std::string why;
      if (peerClose_) {
        if (peerClose_->code != 0) code = peerClose_->code;
        why = peerClose_->reason;
      } else if (const auto& reason = ws_.reason(); reason.code != bws::close_code::none) {
        code = static_cast<int>(reason.code);
        why = reason.reason.c_str();
      }
      std::string text = fmt::format("websocket: close {}", code);
      if (!why.empty()) text += ": " + why;
      return Failure{base::Error(text), code, why};
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated) {
      // The connection ended without a close frame: 1006, so callers tell
      // a drop from the peer's normal close (1000, 1001, 1005).
      return Failure{base::Error("unexpected EOF"), 1006, {}};
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Closed();
    return Plain(base::Error(ec.message()));
  }

  static bws::stream<HeadTap<Next>> MakeStream(asio::io_context& ioc, ssl::context& tls) {
    if constexpr (kTls) {
      return bws::stream<HeadTap<Next>>(ioc, tls);
    } else {
      (void)tls;
      return bws::stream<HeadTap<Next>>(ioc);
    }
  }

  // The system's roots plus the extra ones; failures to load leave the
  // handshake to fail verification.
  static ssl::context MakeTls() {
    ssl::context c(ssl::context::tls_client);
    if (!kTls) return c;
    error_code ignored;
    c.set_default_verify_paths(ignored);
    c.set_verify_mode(ssl::verify_peer, ignored);
    std::string pem;
    {
      std::lock_guard lock(RootsMu());
      pem = Roots();
    }
    if (!pem.empty()) c.add_certificate_authority(asio::buffer(pem), ignored);
    return c;
  }

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  ssl::context tls_;
  bws::stream<HeadTap<Next>> ws_;  // the io thread's
  // The reading, all the io thread's: the chunk read last and how far it is
  // parsed, the messages parsed from it, what came behind the upgrade.
  static constexpr size_t kChunk = 64 << 10;
  std::vector<char> in_ = std::vector<char>(kChunk);
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
  FrameParser parser_{FrameParser::Role::kClient};
  std::vector<Frame> parsed_;
  std::string rest_;
  bool started_ = false;
  bws::ping_data pong_;
  struct PeerClose {
    int code = 0;
    std::string reason;
  };
  std::optional<PeerClose> peerClose_;
  beast::flat_buffer upgradeBuffer_;  // the io thread's (server side)
  bws::request_type upgradeReq_;      // the io thread's until read, then fixed
  std::optional<beast::http::request_parser<beast::http::empty_body>> upgradeParser_;  // the io thread's while reading

  std::mutex writeMu_;  // one write at a time
  std::mutex mu_;       // what follows, shared with the io thread's handlers
  std::condition_variable cv_;
  std::optional<Failure> broken_;
  // The read-ahead: messages received and not yet taken, in order, and how
  // the reading ended (given to readers once the queue is empty).
  static constexpr size_t kReadAheadFrames = 1024;
  static constexpr size_t kReadAheadBytes = 8u << 20;
  std::deque<Frame> frames_;
  size_t queuedBytes_ = 0;
  bool reading_ = false;  // a read is in flight (it may outlive a ReadUntil)
  std::optional<Failure> readEnd_;
  static constexpr int kSpins = 50;
  std::atomic<uint64_t> arrivals_{0};  // messages and ends queued, for the reader's short spin

  std::thread io_;  // last: starts once everything it runs exists
};

}  // namespace

Conn::~Conn() = default;

void SetExtraRootCAs(std::string pem) {
  std::lock_guard lock(RootsMu());
  Roots() = std::move(pem);
}

namespace {

std::string EnvFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool IsLoopback(const std::string& host) {
  if (base::ToLowerASCII(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool NoProxyMatches(const std::string& noProxy, const std::string& host) {
  std::string h = base::ToLowerASCII(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = base::ToLowerASCII(base::TrimSpace(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() != '[') {
      if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) entry.resize(colon);
    } else if (auto close = entry.find(']'); close != std::string::npos) {
      entry = entry.substr(1, close - 1);
    }
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (entry.front() == '.') {
      if (h.ends_with(entry)) return true;
      continue;
    }
    if (h == entry || h.ends_with("." + entry)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ProxyFromEnvironment(const std::string& url) {
  auto parsed = http::transport::ParseURL(url);
  if (!parsed) return std::nullopt;
  std::string proxy;
  if (parsed->scheme == "wss" || parsed->scheme == "https") {
    proxy = EnvFirst("HTTPS_PROXY", "https_proxy");
  } else if (parsed->scheme == "ws" || parsed->scheme == "http") {
    proxy = EnvFirst("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::nullopt;
  std::string host = parsed->Hostname();
  if (IsLoopback(host)) return std::nullopt;
  if (NoProxyMatches(EnvFirst("NO_PROXY", "no_proxy"), host)) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::optional<std::string> ProxyFromCurlEnvironment(const std::string& url) {
  auto parsed = http::transport::ParseURL(url);
  if (!parsed) return std::nullopt;
  std::string proxy;
  if (parsed->scheme == "wss" || parsed->scheme == "https") {
    proxy = EnvFirst("HTTPS_PROXY", "https_proxy");
  } else if (parsed->scheme == "ws" || parsed->scheme == "http") {
    // Only the lower-case name: a CGI program's HTTP_PROXY comes from the
    // request's "Proxy" header.
    const char* v = std::getenv("http_proxy");
    proxy = v ? v : "";
  } else {
    return std::nullopt;
  }
  if (proxy.empty()) proxy = EnvFirst("ALL_PROXY", "all_proxy");
  if (proxy.empty()) return std::nullopt;
  if (NoProxyMatches(EnvFirst("NO_PROXY", "no_proxy"), parsed->Hostname())) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

Result<std::shared_ptr<Conn>> Conn::Dial(const base::Context& ctx, const std::string& url,
                                         const DialOptions& options) {
  auto parsed = http::transport::ParseURL(url);
  if (!parsed) return std::unexpected(Plain(parsed.error()));
  if (options.proxyFromEnvironment && !options.proxy) {
    DialOptions withProxy = options;
    withProxy.proxy = ProxyFromCurlEnvironment(url);
    withProxy.proxyFromEnvironment = false;
    return Dial(ctx, url, withProxy);
  }
  if (parsed->scheme == "wss") {
    auto conn = std::make_shared<BeastConn<ssl::stream<Socket>>>();
    if (auto r = conn->Handshake(ctx, *parsed, options); !r) return std::unexpected(r.error());
    return conn;
  }
  if (parsed->scheme == "ws") {
    auto conn = std::make_shared<BeastConn<Socket>>();
    if (auto r = conn->Handshake(ctx, *parsed, options); !r) return std::unexpected(r.error());
    return conn;
  }
  return std::unexpected(Plain(base::Error(fmt::format("bad websocket scheme {}", base::GoQuote(parsed->scheme)))));
}

}  // namespace vorlan::websocket

namespace vorlan::websocket {

const std::string* UpgradeRequest::Header(std::string_view name) const {
  const std::string want = base::ToLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (base::ToLowerASCII(k) == want) return &v;
  }
  return nullptr;
}

Upgrader::~Upgrader() = default;

namespace {

using ServerConn = BeastConn<Socket>;

class ConnUpgrader final : public Upgrader {
 public:
  ConnUpgrader(std::shared_ptr<ServerConn> conn, base::Context done) : conn_(std::move(conn)), done_(std::move(done)) {}
  Result<std::shared_ptr<Conn>> Accept() override {
    if (answered_) return std::unexpected(Plain(base::Error("websocket: upgrade already answered")));
    answered_ = true;
    if (auto r = conn_->AcceptUpgrade(); !r) return std::unexpected(r.error());
    return std::shared_ptr<Conn>(conn_);
  }
  void Refuse(int status, std::string_view contentType, std::string_view body) override {
    if (answered_) return;
    answered_ = true;
    conn_->RefuseUpgrade(status, contentType, body);
  }
  const base::Context& Done() const override { return done_; }
  bool answered() const { return answered_; }

 private:
  std::shared_ptr<ServerConn> conn_;
  base::Context done_;
  bool answered_ = false;
};

}  // namespace

struct Listener::Impl {
  Options opts;
  int fd = -1;
  int port = 0;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread acceptor;
  struct Served {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::weak_ptr<ServerConn> conn;
  };
  std::mutex mu;
  std::list<Served> served;  // guarded by mu
  bool closed = false;       // guarded by mu

  void Serve(int cfd) {
    auto conn = std::make_shared<ServerConn>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu);
    // Threads that have finished are joined here, so a long-lived listener
    // keeps no list of them.
    for (auto it = served.begin(); it != served.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = served.erase(it);
      } else {
        ++it;
      }
    }
    if (closed) {
      ::close(cfd);
      return;
    }
    served.push_back({std::thread([this, conn, cfd, done]() mutable {
                        int malformed = 0;
                        auto req = conn->ReadUpgrade(cfd, opts.requestLimit, &malformed);
                        if (req) {
                          ConnUpgrader up(conn, ctx);
                          // An upgrade is a GET; anything else is not one.
                          if (req->method != "GET") {
                            up.Refuse(405, "text/plain; charset=utf-8", "405 method not allowed\n");
                          } else if (opts.serve) {
                            opts.serve(*req, up);
                          }
                          if (!up.answered()) up.Refuse(403, "text/plain; charset=utf-8", "Forbidden\n");
                        } else if (malformed != 0) {
                          conn->RefuseMalformed(malformed, opts.requestLimit);
                        }
                        conn.reset();
                        done->store(true);
                      }),
                      done, conn});
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) continue;
      Serve(cfd);
    }
  }
};

base::Result<std::unique_ptr<Listener>> Listener::Listen(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return base::Fail("websocket: listen: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(impl->opts.port));
  socklen_t len = sizeof addr;
  if (::bind(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(impl->fd, 64) != 0 ||
      ::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto err = base::Fail("websocket: listen: {}", std::strerror(errno));
    ::close(impl->fd);
    return err;
  }
  impl->port = ntohs(addr.sin_port);
  std::tie(impl->ctx, impl->cancel) = base::WithCancel(base::Context::Background());
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { Close(); }

int Listener::Port() const { return impl_->port; }

void Listener::Close() {
  impl_->cancel();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<Impl::Served> served;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    served.swap(impl_->served);
  }
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
  for (auto& s : served) {
    if (auto conn = s.conn.lock()) conn->Close();
  }
  for (auto& s : served) s.thread.join();
}

}  // namespace vorlan::websocket
