// The network side of the automation server over Boost.Beast: the
// listener, the admission of each connection (plain HTTP until the upgrade)
// and the WebSocket transport of each client session.
//
// Every socket and timer is used on the runtime's one io thread. A client's
// handler task asks the io thread for the next message and waits for it, so
// its requests are read one at a time; what it sends goes through the
// session's queue, which the io thread's writer drains.
#include "desktop/webcontentsview/automation_listener.h"
#include "base/random.h"

#include <openssl/crypto.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/webcontentsview/automation_protocol.h"
#include "desktop/webcontentsview/automation_server.h"
#include "desktop/webcontentsview/automation_session.h"
#include "websocket/malformed_request.h"

namespace vorlan::desktop::webcontentsview {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The limit for a single message write, measured from the moment pump starts it, not for the whole
// queue.
constexpr auto kWriteDeadline = std::chrono::seconds(10);
// How long a close handshake may take before the socket is dropped.
constexpr auto kCloseHandshake = std::chrono::seconds(5);

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns -1 for anything that is not a hex digit, which QueryUnescape takes as a malformed
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component's percent-decoding ("+" is a space); nullopt when an
// escape is malformed.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be present: in "%4" the index is 0 and the size 2, so 0 + 2 >= 2 refuses
      // it, while "%41" has size 3 and decodes to 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of the query parameter "token" in a request target.
std::string QueryToken(std::string_view target) {
  // Splits the query at "&" before decoding, so an escaped "%26" stays inside its value. For
  // "/x?a=1&token=ab%2Bc" the first pair is skipped and the second gives "ab+c". A missing
  // parameter and an empty one both come back as the empty string.
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair containing a raw semicolon is dropped as a whole, as are pairs whose key or value
    // does not decode; the search then goes on with the next pair.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key || *key != "token") continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    return *value;
  }
  return "";
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does not
// tell how much of a guess was right. It needs equal lengths, hence the check before it; only the
// length can show through.
bool SameToken(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

// IPv6 addresses get brackets, as in "[::1]:9222", so that splitHostPort can tell the port's colon
// from those of the address.
std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// ---- admission helpers ----

bool isLoopbackHost(std::string_view host) {
  host = TrimSpace(host);
  if (host == "localhost") return true;
  // An address with a zone, such as "fe80::1%eth0", is refused before parsing.
  if (host.empty() || host.find('%') != std::string_view::npos) return false;
  const std::string text(host);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(v6, v6 + 16, kLoop)) return true;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(v6, v6 + 12, kMapped) && v6[12] == 127;
}

// Splits at the last colon and takes the brackets off an IPv6 host: "[::1]:80" gives "::1" and
// "80". The port is returned as text without a check, and either half may be empty, as in ":80".
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const std::string quoted(address);
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("address {}: missing port in address", quoted);
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return base::Fail("address {}: missing ']' in address", quoted);
    // The closing bracket must stand right before the last colon. In "[::1]" the last colon is at
    // 3 and the bracket at 4, the end of the text, so the port is missing; "[::1]x:80" has
    // something between them and is refused too.
    if (close + 1 != colon) {
      if (close + 1 == address.size()) return base::Fail("address {}: missing port in address", quoted);
      return base::Fail("address {}: unexpected ']' in address", quoted);
    }
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return base::Fail("address {}: unexpected '[' in address", quoted);
  } else {
    host = address.substr(0, colon);
    // An IPv6 address without brackets is ambiguous, since "::1:80" could be all address, so it is
    // an error and not a guess.
    if (host.find(':') != std::string_view::npos) return base::Fail("address {}: too many colons in address", quoted);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return base::Fail("address {}: unexpected '[' in address", quoted);
    }
  }
  return std::make_pair(std::string(host), std::string(address.substr(colon + 1)));
}

// An address that does not split counts as not loopback.
bool isLoopbackRemote(std::string_view remote) {
  auto split = splitHostPort(remote);
  return split && isLoopbackHost(split->first);
}

// Accepts the token from a Bearer header or from the query. A Bearer header decides alone: if its
// token is wrong, the query is not consulted. Another scheme or no header falls through to the
// query.
bool automationAuthorized(std::string_view authorization, std::string_view target, std::string_view token) {
  const std::string_view header = TrimSpace(authorization);
  // The scheme and its space are seven characters, so a header of at least seven keeps the index
  // below in range. The scheme is matched without regard to case.
  if (header.size() > 6) {
    static constexpr std::string_view kBearer = "bearer ";
    bool bearer = true;
    for (size_t i = 0; i < kBearer.size(); ++i) {
      bearer = bearer && std::tolower(static_cast<unsigned char>(header[i])) == kBearer[i];
    }
    if (bearer) return SameToken(TrimSpace(header.substr(kBearer.size())), token);
  }
  return SameToken(QueryToken(target), token);
}

std::string newAutomationToken() {
  // No entropy means no secret worth having; stop rather than hand out a
  // guessable token.
  return base::MustRandom(base::RandomHex(32));
}

// ---- the runtime ----

class httpExchange;

// Owns the io thread and a thread for each handler task. Handler tasks may block waiting for the
// io thread; the io thread must not wait for them, or both would stand still.
class automationRuntime {
 public:
  // The work guard keeps io.run() from returning while there is nothing to do. The thread starts
  // in the body, after the members it relies on are constructed.
  automationRuntime() : work_(asio::make_work_guard(io)) {
    thread_ = std::thread([this] { io.run(); });
  }
  ~automationRuntime() { shutdown(); }

  // Runs fn on a handler task of its own; false once the runtime stops.
  bool spawn(std::function<void()> fn) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      finished.swap(done_);
      // The thread is started and entered in live_ under one hold of the lock. A task that ends at
      // once has to wait for mu_ and so finds its own entry.
      std::thread t([this, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(mu_);
        // A thread cannot join itself, so it moves its handle to done_ for the next spawn or for
        // shutdown to join. If shutdown has already taken the handle, there is no entry and
        // nothing to do.
        if (auto it = live_.find(std::this_thread::get_id()); it != live_.end()) {
          done_.push_back(std::move(it->second));
          live_.erase(it);
        }
      });
      const auto id = t.get_id();
      live_.emplace(id, std::move(t));
    }
    // Joined after the lock is released, so other threads are not held up by a thread that is
    // still exiting.
    for (auto& t : finished) t.join();
    return true;
  }

  // Waits for the handler tasks first and stops the io thread last, because a task waiting in
  // nextMessage is woken through work done there. It does not end the sessions itself: they must
  // be closed by then or the join waits on. It must not be called from the io thread or a handler
  // task, since it joins them.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      // A later call, such as the destructor's after an explicit shutdown, finds the thread joined
      // and returns.
      if (stopping_ && !thread_.joinable()) return;
      stopping_ = true;
    }
    for (;;) {
      std::vector<std::thread> all;
      {
        std::lock_guard lock(mu_);
        all.swap(done_);
        // The handles are taken out so that the joins run without mu_, which a finishing task
        // still needs. With stopping_ set no task is added, so a pass that finds both lists empty
        // is the last.
        for (auto& [id, t] : live_) all.push_back(std::move(t));
        live_.clear();
      }
      if (all.empty()) break;
      for (auto& t : all) t.join();
    }
    work_.reset();
    io.stop();
    if (thread_.joinable()) thread_.join();
    // The exchanges' sockets go before the io context that made them.
    pending.clear();
  }

  // io thread only.
  std::set<std::shared_ptr<httpExchange>> pending;
  // The set belongs to the io thread, so its size is mirrored in pendingCount under this mutex for
  // threads that wait for it to reach zero.
  std::mutex pendingMu;
  std::condition_variable pendingCv;
  size_t pendingCount = 0;  // guarded by pendingMu

  asio::io_context io{1};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;                           // guarded by mu_
  std::map<std::thread::id, std::thread> live_;     // guarded by mu_
  std::vector<std::thread> done_;                   // guarded by mu_
};

std::shared_ptr<automationRuntime> newAutomationRuntime() { return std::make_shared<automationRuntime>(); }

void shutdownAutomationRuntime(automationRuntime& rt) { rt.shutdown(); }

// ---- a client's transport ----

class beastSession final : public automationSession, public std::enable_shared_from_this<beastSession> {
 public:
  // Takes over the connected socket while the WebSocket handshake is still to come; server and
  // runtime are plain pointers and must outlive the session.
  beastSession(AutomationServer* server, automationRuntime* rt, tcp::socket socket)
      : automationSession(server),
        rt_(rt),
        ws_(std::move(socket)),
        idle_(rt->io),
        writeTimer_(rt->io),
        limit_(static_cast<size_t>(server->options().MaxPayloadBytes)) {}

  websocket::stream<tcp::socket>& ws() { return ws_; }

  // The handler task: greeting, then one request at a time.
  void run() {
    // The session is registered before this task runs, so events may already be queued. Placing
    // the greeting at the front, and keeping pump shut until greeted_ is set, makes it the first
    // message the client sees.
    queueFront(encodeAutomationEnvelope(
        automationProtocolEnvelope{"", "App.connected", server()->greeting(), nullptr, std::nullopt, ""}));
    greeted_.store(true);
    // Wake-ups that came before greeted_ was set did nothing, so the writer needs one more.
    wakeWriter();
    for (;;) {
      std::optional<std::string> text = nextMessage();
      if (!text) break;
      auto req = decodeAutomationRequest(*text);
      if (!req) {
        close(1007, "failed to unmarshal JSON");
        break;
      }
      automationProtocolEnvelope reply = server()->handleMessage(*this, req->ID, req->Method, req->Params,
                                                                 req->SessionID);
      if (!sendBlocking(reply)) break;
    }
    // Also reached after a specific close such as 1007. The first code to reach doClose is the one
    // sent, since later calls stop at closing_.
    close(1000, "");
    server()->removeSession(this);
  }

  // io thread: starts the idle clock; the session is live.
  void begin() { touch(); }

 protected:
  // May be called from another thread, so it only posts; the captured pointer keeps the session
  // alive until pump has run.
  void wakeWriter() override {
    asio::post(rt_->io, [self = shared_from_this()] { self->pump(); });
  }

  // Ends the read side at once so the handler task wakes without waiting for the io thread; the
  // close handshake itself has to run there.
  void closeTransport(int code, const std::string& reason) override {
    endRead();
    asio::post(rt_->io, [self = shared_from_this(), code, reason] { self->doClose(code, reason); });
  }

 private:
  // Handler task: asks for the next message and waits for it.
  std::optional<std::string> nextMessage() {
    // A read starts only when the handler is ready for it. A client that sends faster than it is
    // served is held back by the socket's own buffers, and slot_ never has to hold more than one
    // message.
    asio::post(rt_->io, [self = shared_from_this()] { self->startRead(); });
    std::unique_lock lock(smu_);
    scv_.wait(lock, [&] { return slot_.has_value() || readEnded_; });
    // The end of reading wins over a message that has already arrived, so a closed session starts
    // no further request.
    if (readEnded_) return std::nullopt;
    std::optional<std::string> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  // Sticky: once set, the current and each later wait in nextMessage returns empty.
  void endRead() {
    {
      std::lock_guard lock(smu_);
      readEnded_ = true;
    }
    scv_.notify_all();
  }

  void deliver(std::string text) {
    {
      std::lock_guard lock(smu_);
      slot_ = std::move(text);
    }
    scv_.notify_all();
  }

  // ---- io thread ----

  void touch() {
    if (closing_) return;
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
    // nothing, so one timer serves for the whole session. The clock restarts when a read begins
    // and when a message is complete; messages sent to the client do not count.
    idle_.expires_after(std::chrono::nanoseconds(server()->options().IdleTimeout));
    idle_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close(1008, "idle timeout");
    });
  }

  void startRead() {
    // The handler may ask for a message after the close has begun. Without this answer it would
    // wait for a read that is not going to start.
    if (closing_ || tornDown_) return endRead();
    touch();
    in_.clear();
    readSome();
  }

  void readSome() {
    // Asks for at most one byte beyond the limit, enough to notice an oversized message without
    // buffering it. With a limit of 1000 and 400 bytes held, up to 601 more are read. The argument
    // stays at 1 or more, because onRead stops as soon as the limit is passed.
    ws_.async_read_some(in_, limit_ + 1 - in_.size(), [self = shared_from_this()](error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(error_code ec) {
    if (ec) {
      // Remembers that the peer has completed the closing handshake, so doClose goes straight to
      // the teardown.
      peerClosed_ = peerClosed_ || ec == websocket::error::closed;
      return endRead();
    }
    if (in_.size() > limit_) {
      close(1009, fmt::format("read limited at {} bytes", limit_ + 1));
      return endRead();
    }
    // A message can arrive in several pieces; they gather in in_ until the last one is there, and
    // only then is the handler woken.
    if (!ws_.is_message_done()) return readSome();
    touch();
    deliver(beast::buffers_to_string(in_.data()));
    in_.clear();
  }

  // Keeps a single write in flight, as the stream allows no second one at the same time. A wake-up
  // during a write can be dropped because the completion calls pump again, and that continues
  // until the queue is empty.
  void pump() {
    if (writing_ || closing_ || tornDown_ || !greeted_.load()) return;
    std::optional<std::string> next = popQueued();
    if (!next) return;
    // The write refers to this buffer without copying it, so the text is kept in a member and not
    // replaced until writing_ is false again.
    out_ = std::move(*next);
    writing_ = true;
    writeTimer_.expires_after(kWriteDeadline);
    writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
      // The timer may have fired just as the write finished, with its handler already queued;
      // writing_ tells that case apart.
      if (ec || !self->writing_) return;
      error_code ignored;
      // Cancelling makes the stuck write complete with an error, and its handler then closes the
      // session with 1011. A read in progress on the socket is cancelled as well.
      self->ws_.next_layer().cancel(ignored);
    });
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      self->writeTimer_.cancel();
      if (ec) return self->close(1011, "write failure");
      self->pump();
    });
  }

  // Runs once. Setting closing_ keeps pump from starting further writes and touch from setting the
  // idle timer again, so queued messages are not sent after this point.
  void doClose(int code, const std::string& reason) {
    idle_.cancel();
    if (closing_ || tornDown_) return;
    closing_ = true;
    // With the peer already gone or the stream not open there is no handshake to hold, so the
    // socket is dropped directly.
    if (peerClosed_ || !ws_.is_open()) return teardown();
    ws_.set_option(websocket::stream_base::timeout{kCloseHandshake, websocket::stream_base::none(), false});
    // Teardown follows whether the handshake succeeds, fails or runs into kCloseHandshake, so an
    // unresponsive peer cannot keep the socket.
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self = shared_from_this()](error_code) { self->teardown(); });
  }

  void teardown() {
    if (tornDown_) return;
    tornDown_ = true;
    idle_.cancel();
    writeTimer_.cancel();
    error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    // The handler task may still be waiting for a message; without this it would not return and
    // shutdown could not join it.
    endRead();
  }

  automationRuntime* const rt_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer idle_;
  asio::steady_timer writeTimer_;
  const size_t limit_;
  std::atomic<bool> greeted_{false};
  // io thread only
  beast::flat_buffer in_;
  std::string out_;
  bool writing_ = false;
  bool closing_ = false;
  bool tornDown_ = false;
  bool peerClosed_ = false;
  // the message slot between the io thread and the handler task
  std::mutex smu_;
  std::condition_variable scv_;
  std::optional<std::string> slot_;  // guarded by smu_
  bool readEnded_ = false;           // guarded by smu_
};

// ---- one connection until its upgrade ----

class httpExchange : public std::enable_shared_from_this<httpExchange> {
 public:
  httpExchange(AutomationServer* server, automationRuntime* rt, tcp::socket socket)
      : server_(server), rt_(rt), socket_(std::move(socket)) {}

  // Counts the exchange and enters it in pending before the first read, so cancelPendingExchanges
  // can find a client that connects and then sends nothing.
  void start() {
    {
      std::lock_guard lock(rt_->pendingMu);
      ++rt_->pendingCount;
    }
    rt_->pending.insert(shared_from_this());
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(64 * 1024);
    http::async_read(socket_, buf_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        int status = vorlan::websocket::MalformedRequestStatus(ec);
        // With no status to answer, the exchange simply ends; its socket closes when the last
        // reference to it is gone.
        if (status == 0) return self->finish();
        // A body on a request that may have none: what was read of it says
        // what it is, another method than an upgrade's GET.
        if (status == 400 && self->parser_->is_header_done() && self->parser_->get().method() != http::verb::get) {
          status = 405;
        }
        return self->respond(status, std::string(http::obsolete_reason(static_cast<http::status>(status))), true);
      }
      self->onRequest();
    });
  }

  // Once the upgrade has begun, the socket lives in the session, so that is the one to close. The
  // pending operation then completes with an error and leads to finish().
  void cancel() {
    error_code ignored;
    if (session_) session_->ws().next_layer().close(ignored);
    else socket_.close(ignored);
  }

 private:
  // Checks path, method, peer address and token in that order, and the first failure decides the
  // answer: a wrong path gives 404 even without a token. The socket is handed to a session only
  // after all four have passed.
  void onRequest() {
    req_ = parser_->release();
    const auto& req = req_;
    const std::string target(req.target());
    const AutomationServerOptions& opts = server_->options();
    // The query is cut off first, so "/path?token=x" compares as "/path". The comparison is exact,
    // with no percent-decoding.
    if (target.substr(0, target.find('?')) != opts.Path) return respond(404, "404 page not found");
    // An upgrade is a GET; anything else is not one.
    if (req.method() != http::verb::get) return respond(405, "method not allowed");
    error_code ec;
    const tcp::endpoint remote = socket_.remote_endpoint(ec);
    // A peer whose address cannot be read is refused like a remote one.
    if (ec || !isLoopbackRemote(EndpointText(remote))) {
      return respond(403, "automation server only accepts loopback connections");
    }
    const auto auth = req[http::field::authorization];
    if (!automationAuthorized(std::string_view(auth.data(), auth.size()), target, opts.Token)) {
      return respond(401, "invalid automation token");
    }
    // From here socket_ is moved from, so respond() can no longer be used for this exchange.
    session_ = std::make_shared<beastSession>(server_, rt_, std::move(socket_));
    auto& ws = session_->ws();
    ws.read_message_max(0);  // the session enforces the limit itself
    // Each outgoing message goes out as one frame.
    ws.auto_fragment(false);
    // Limits the handshake only. The stream's own idle timeout is off because the session keeps
    // its own clock in touch().
    ws.set_option(websocket::stream_base::timeout{kCloseHandshake, websocket::stream_base::none(), false});
    ws.async_accept(req_, [self = shared_from_this()](error_code ec) { self->onUpgraded(ec); });
  }

  void onUpgraded(error_code ec) {
    std::shared_ptr<beastSession> session = std::move(session_);
    if (ec) return finish();
    session->ws().set_option(
        websocket::stream_base::timeout{kCloseHandshake, websocket::stream_base::none(), false});
    // Registered before the handler task starts, because that task removes the session when it
    // ends; the other order could leave a finished session in the server.
    server_->addSession(session);
    session->begin();
    // The runtime refuses new tasks once it is stopping. No task will then clean up after the
    // session, so it is closed and removed here.
    if (!rt_->spawn([session] { session->run(); })) {
      session->close(1001, "server stopped");
      server_->removeSession(session.get());
    }
    // Comes last, so whoever waits for the pending count to reach zero finds the session already
    // registered with the server.
    finish();
  }

  // drain: the request did not parse and the client may still be sending
  // (a body over the limit); what it sends is read and dropped until it
  // closes its side or kDrainLimit passes, since closing on unread bytes
  // resets the connection and the client would lose the answer.
  void respond(int status, std::string body, bool drain = false) {
    // Shared with the completion handler, since the response must stay alive until the
    // asynchronous write is done.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    if (status == 405) res->set(http::field::allow, "GET");
    res->keep_alive(false);
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(socket_, *res, [self = shared_from_this(), res, drain](error_code ec, std::size_t) {
      error_code ignored;
      // Ends only the sending side, so the client sees the end of the answer while its own
      // remaining bytes can still be read.
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      if (drain && !ec) return self->drainThenClose();
      self->socket_.close(ignored);
      self->finish();
    });
  }

  void drainThenClose() {
    // Set on the first pass only, so the time limit covers the whole drain and a client that
    // trickles bytes cannot extend it. When it fires, closing the socket fails the pending read,
    // which then finishes the exchange.
    if (!drainTimer_) {
      drainTimer_.emplace(rt_->io);
      drainTimer_->expires_after(kDrainLimit);
      drainTimer_->async_wait([self = shared_from_this()](error_code ec) {
        if (ec) return;
        error_code ignored;
        self->socket_.close(ignored);
      });
    }
    socket_.async_read_some(asio::buffer(drainBuf_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->drained_ += n;
      // Checked after each read, so the total can pass the cap of 67108864 bytes by less than one
      // buffer of 65536.
      if (!ec && self->drained_ < kDrainCap) return self->drainThenClose();
      error_code ignored;
      self->drainTimer_->cancel();
      self->socket_.close(ignored);
      self->finish();
    });
  }

  void finish() {
    // Keeps the count correct if an exchange is finished twice. The handler that calls this holds
    // its own reference, so removing the entry from pending does not destroy the object in
    // mid-call.
    if (finished_) return;
    finished_ = true;
    rt_->pending.erase(shared_from_this());
    {
      std::lock_guard lock(rt_->pendingMu);
      --rt_->pendingCount;
    }
    rt_->pendingCv.notify_all();
  }

  AutomationServer* const server_;
  automationRuntime* const rt_;
  tcp::socket socket_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::request<http::empty_body> req_;  // kept until the upgrade completes
  std::shared_ptr<beastSession> session_;  // while upgrading
  bool finished_ = false;
  // Dropping what a malformed request still sends.
  static constexpr auto kDrainLimit = std::chrono::seconds(10);
  static constexpr size_t kDrainCap = size_t{64} << 20;
  std::optional<asio::steady_timer> drainTimer_;
  std::array<char, 64 << 10> drainBuf_{};
  size_t drained_ = 0;
};

// Closes the sockets on the io thread and waits here for the exchanges to finish, so it must be
// called from another thread. Connections accepted after the posted step are not cancelled, which
// is why the listener has to be closed beforehand.
base::Result<void> cancelPendingExchanges(automationRuntime& rt, const base::Context& ctx) {
  asio::post(rt.io, [&rt] {
    // A copy, so that an exchange leaving the set cannot disturb the loop.
    auto copy = rt.pending;
    for (const auto& x : copy) x->cancel();
  });
  std::unique_lock lock(rt.pendingMu);
  while (rt.pendingCount > 0) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // The end of the context does not notify this condition, so the wait wakes at least every 20
    // ms to look at it.
    rt.pendingCv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return base::Ok();
}

// ---- the listener ----

namespace {

class beastListener final : public automationListener, public std::enable_shared_from_this<beastListener> {
 public:
  // rt outlives the listener: the server joins it only after closing this.
  beastListener(AutomationServer* server, automationRuntime* rt) : server_(server), rt_(rt), acceptor_(rt_->io) {}

  // Each step runs only if the one before succeeded, so ec keeps the first error for the message.
  // It runs before serve(), while nothing else touches the acceptor.
  base::Result<void> open(const tcp::endpoint& ep) {
    error_code ec;
    acceptor_.open(ep.protocol(), ec);
    // Allows binding again soon after a restart, while old connections on the port are still in
    // TIME_WAIT.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return base::Fail("listen tcp {}: {}", EndpointText(ep), ec.message());
    }
    // Read back from the socket because port 0 lets the system choose; the address then shows the
    // port actually in use.
    address_ = EndpointText(acceptor_.local_endpoint(ec));
    return base::Ok();
  }

  void serve(const std::shared_ptr<beastListener>& self) {
    asio::post(rt_->io, [self] { self->accept(); });
  }

  std::string address() const override { return address_; }

  // Waits until the io thread has closed the acceptor, which also keeps the captured reference to
  // done valid. The io thread must still be running, so this comes before the runtime's shutdown,
  // and calling it on the io thread would deadlock.
  void close() override {
    std::promise<void> done;
    asio::post(rt_->io, [this, &done] {
      error_code ignored;
      acceptor_.close(ignored);
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  void accept() {
    acceptor_.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
      // Closing the acceptor ends the loop, and with it the reference that kept the listener
      // alive. Other errors concern a single connection attempt, and accepting goes on.
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (!ec) std::make_shared<httpExchange>(self->server_, self->rt_, std::move(socket))->start();
      self->accept();
    });
  }

  AutomationServer* const server_;
  automationRuntime* const rt_;
  tcp::acceptor acceptor_;
  std::string address_;
};

// The unique handle the server holds; closing it ends the accept loop.
class listenerHandle final : public automationListener {
 public:
  explicit listenerHandle(std::shared_ptr<beastListener> l) : l_(std::move(l)) {}
  // Dropping the handle is enough to stop accepting; closed_ makes an explicit close followed by
  // destruction close only once.
  ~listenerHandle() override { close(); }
  std::string address() const override { return l_->address(); }
  void close() override {
    if (closed_) return;
    closed_ = true;
    l_->close();
  }

 private:
  std::shared_ptr<beastListener> l_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<automationListener>> listenAutomation(AutomationServer* server,
                                                                   const std::shared_ptr<automationRuntime>& rt,
                                                                   const std::string& host, const std::string& port) {
  // make_address parses numeric addresses and resolves no names, so the one name accepted is
  // translated here.
  const std::string ip = host == "localhost" ? "127.0.0.1" : host;
  error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return base::Fail("listen tcp {}:{}: invalid address", host, port);
  unsigned long number = 0;
  // The length and digit checks come before stoul, so it can neither throw nor overflow: "70000"
  // gets through them and fails against 65535, while "" and "+80" are refused earlier. Port 0 is
  // valid.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (number = std::stoul(port)) > 65535) {
    return base::Fail("listen tcp {}:{}: unknown port", host, port);
  }
  auto listener = std::make_shared<beastListener>(server, rt.get());
  if (auto opened = listener->open(tcp::endpoint(addr, static_cast<unsigned short>(number))); !opened) {
    return std::unexpected(opened.error());
  }
  // Accepting starts only after the port is bound, so a failed open leaves no loop behind on the
  // io thread.
  listener->serve(listener);
  return std::unique_ptr<automationListener>(new listenerHandle(listener));
}

}  // namespace vorlan::desktop::webcontentsview
