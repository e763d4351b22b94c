// The mobile remote-control link: the listener task that keeps one
// WebSocket to the account service while the switch is on, the life of one
// connection, the stop with its bounded wait, and the status record with
// its log and "on-the-go:status".
//
// Threads and the token: see on_the_go.h.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/gostr.h"
#include "desktop/phonelink/on_the_go.h"
#include "desktop/records/record_fields_desktop.h"
#include "http/transport/url.h"
#include "websocket/url.h"
#include "websocket/websocket.h"

namespace vorlan::desktop::phonelink {

using base::fields::Field;
using app::kDesktopDecoding;

// The two booleans are written even when false, so a reader can tell "off" from "unknown"; the
// kOmitEmpty fields leave the JSON altogether, so a link that has not yet connected carries no
// connected_at key.
VORLAN_DESKTOP_FIELDS(OnTheGoStatus) {
  f("enabled", v.Enabled);
  f("connected", v.Connected);
  f("last_error", v.LastError, Field::kOmitEmpty);
  f("last_event", v.LastEvent, Field::kOmitEmpty);
  f("logs", v.Logs, Field::kOmitEmpty);
  f("connected_at", v.ConnectedAt, Field::kOmitEmpty);
  f("updated_at", v.UpdatedAt, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(OnTheGoStatus)

namespace {

// Replaces every occurrence of needle in text.
void onTheGoReplaceAll(std::string& text, const std::string& needle, std::string_view with) {
  // An empty needle matches at every position, and the loop below would grow the text without end.
  if (needle.empty()) return;
  // The search resumes behind the inserted text, so a replacement that itself contains the needle
  // is not scanned again.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size())) {
    text.replace(at, needle.size(), with);
  }
}

// Frames of one connection, one at a time, each within the write limit.
class onTheGoFrameWriter {
 public:
  onTheGoFrameWriter(std::shared_ptr<websocket::Conn> conn, std::shared_ptr<base::Clock> clock)
      : conn_(std::move(conn)), clock_(std::move(clock)) {}

  base::Result<void> WriteText(std::string_view text) {
    // The lock comes before the timeout is armed: time spent waiting for the other sender does not
    // count against this frame's limit.
    std::lock_guard lock(mu_);
    // Hangs off Background, not the listener's context, so the write limit is the one deadline
    // here; a stop reaches a blocked write through the socket instead.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(clock_), kOnTheGoWriteLimit);
    auto wrote = conn_->WriteText(ctx, text);
    cancel();
    if (!wrote) return std::unexpected(wrote.error().err);
    return base::Ok();
  }

  base::Result<void> WriteJSON(const base::Json& message) {
    // A message that cannot be marshalled sends nothing, yet the writer thread treats it like a
    // failed write and closes the connection.
    auto text = base::MarshalGo(message);
    if (!text) return std::unexpected(text.error());
    return WriteText(*text);
  }

 private:
  std::mutex mu_;  // the connection's write lock
  std::shared_ptr<websocket::Conn> conn_;
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace

// ---- Helpers ----

base::Result<std::string> buildOnTheGoWebSocketURL(const std::string& base_url, const std::string& token) {
  const std::string trimmed = base::TrimSpace(base_url);
  if (trimmed.empty()) return base::Fail("api base URL is required");
  auto parsed = http::transport::ParseURL(trimmed);
  if (!parsed) return base::Fail("parse api base URL: {}", parsed.error().Message());
  http::transport::URL u = std::move(*parsed);
  if (u.scheme == "http") {
    u.scheme = "ws";
  } else if (u.scheme == "https") {
    u.scheme = "wss";
  } else if (u.scheme != "ws" && u.scheme != "wss") {
    return base::Fail("unsupported api base URL scheme {}", base::GoQuote(u.scheme));
  }
  if (base::TrimSpace(u.host).empty()) return base::Fail("api base URL host is required");
  std::string p = u.path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  // Drops one whole "/api" segment from the end: "/base/api" becomes "/base", while "/apis" stays
  // as it is. The trailing slashes had to go first, or "/api/" would not match.
  if (p.ends_with("/api")) p.resize(p.size() - 4);
  p = base::PathClean(p + "/mobile/control/ws");
  if (p.empty() || p.front() != '/') p = "/" + p;
  u.path = p;
  // The escaped form kept from the base belongs to the old path and must not outlive it.
  u.raw_path.clear();
  // As Go's URL.Query, a malformed query counts as none.
  http::transport::Values query = http::transport::ParseQuery(u.raw_query).value_or(http::transport::Values{});
  // Set replaces a token already in the base's query, so the address carries exactly one.
  query.Set("token", token);
  // Encode sorts by key: "?token=old&a=b" with token T comes out as "a=b&token=T".
  u.raw_query = query.Encode();
  u.force_query = false;
  return u.String();
}

// Doubles the wait up to the cap: 1, 2, 4, 8, 16 s, and then 30 s, since 32 is over it. Zero or
// less yields the first wait.
base::Duration nextOnTheGoBackoff(base::Duration delay) {
  if (delay <= base::Duration::zero()) return kOnTheGoFirstBackoff;
  return std::min<base::Duration>(delay * 2, kOnTheGoMaxBackoff);
}

// Works in three passes: the token as it stands, its query-escaped form, then the value behind any
// "token=". With an empty token just the last pass runs, which is how setDisconnected and
// AppendLog use it; a token standing elsewhere in the text must be removed by a caller that knows
// it.
std::string redactOnTheGoSecrets(std::string text, const std::string& token) {
  static constexpr std::string_view kRedacted = "REDACTED";
  if (!base::TrimSpace(token).empty()) {
    onTheGoReplaceAll(text, token, kRedacted);
    http::transport::Values escaped;
    escaped.Set("t", token);
    // Encode yields "t=" plus the escaped token, and substr(2) leaves the escaped token alone.
    const std::string form = escaped.Encode().substr(2);
    if (form != token) onTheGoReplaceAll(text, form, kRedacted);
  }
  // Whatever follows "token=" up to the end of the query value.
  for (size_t at = text.find("token="); at != std::string::npos; at = text.find("token=", at)) {
    const size_t start = at + 6;
    size_t end = start;
    // The value ends at a query separator, quote, bracket or white space, so the text around an
    // address in an error message survives.
    while (end < text.size() && std::string_view("&#\"' \t\r\n)>]").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    if (text.compare(start, end - start, kRedacted) != 0) text.replace(start, end - start, kRedacted);
    // Either way "REDACTED" now stands at start, so the search goes on right behind it; running
    // the function again changes nothing.
    at = start + kRedacted.size();
  }
  return text;
}

std::string formatOnTheGoTime(base::TimePoint t) { return base::FormatRFC3339(t, /*utc=*/false); }

// ---- The mailbox ----

void onTheGoMailbox::RaiseUpdate() {
  {
    std::lock_guard lock(mu_);
    // A flag, not a count: several raises before the writer looks become one update. It is set
    // even with no connection attached, and Attach leaves it set, so the next connection sends it.
    update_ = true;
  }
  cv_.notify_all();
}

bool onTheGoMailbox::PushEvent(base::Json notification) {
  base::Json dropped;  // released after the lock
  {
    std::lock_guard lock(mu_);
    // Without a connection the event is refused and the caller told so, rather than kept for a
    // later one.
    if (!attached_) return false;
    // When full, the oldest event gives way, so a producer does not wait for the network.
    if (events_.size() >= kOnTheGoEventCapacity) {
      dropped = std::move(events_.front());
      events_.pop_front();
    }
    events_.push_back(std::move(notification));
  }
  cv_.notify_all();
  return true;
}

// Opens the mailbox for a new connection. Events left from an earlier one are thrown away, and the
// new generation makes a writer still waiting with the old number end.
uint64_t onTheGoMailbox::Attach() {
  std::deque<base::Json> old;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    old.swap(events_);
    attached_ = true;
    gen = ++generation_;
  }
  cv_.notify_all();
  return gen;
}

void onTheGoMailbox::Detach(uint64_t generation) {
  std::deque<base::Json> old;
  {
    std::lock_guard lock(mu_);
    // A late Detach from an older connection must not close the mailbox for the one that replaced
    // it.
    if (generation != generation_ || !attached_) return;
    attached_ = false;
    old.swap(events_);
  }
  cv_.notify_all();
}

// Cancellation is final for this mailbox; Start makes a fresh one for the next listener.
void onTheGoMailbox::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

onTheGoMailbox::Item onTheGoMailbox::Next(uint64_t generation) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Checked before the contents, so a detached or cancelled writer ends at once and leaves
    // queued events unsent.
    if (cancelled_ || generation != generation_ || !attached_) return Item{};
    // No order is promised between the two; the signal goes first, it is
    // one small frame.
    if (update_) {
      update_ = false;
      return Item{Item::kUpdate, {}};
    }
    if (!events_.empty()) {
      Item item{Item::kEvent, std::move(events_.front())};
      events_.pop_front();
      return item;
    }
    cv_.wait(lock);
  }
}

size_t onTheGoMailbox::QueuedEvents() {
  std::lock_guard lock(mu_);
  return events_.size();
}

// ---- The link ----

Link::Link(Desktop& desktop) : desktop_(desktop) {}

Link::~Link() { Cancel(); }

std::shared_ptr<base::Clock> Link::Clock() { return clock ? clock : base::RealClock(); }

void Link::Start() {
  base::Context listener_ctx;
  auto done = std::make_shared<Signal>();
  {
    std::lock_guard lock(mu_);
    // A second Start while a listener runs changes nothing, not even the log.
    if (running_) return;
    // A context of its own: the listener outlives no caller's context.
    auto [c, cancel] = base::WithCancel(base::Context::Background(Clock()));
    listener_ctx = c;
    cancel_ = cancel;
    updateCh_ = std::make_shared<onTheGoMailbox>();
    // Besides reporting the end, this signal is the listener's identity: later code compares
    // doneCh_ with its own copy to learn whether a newer listener has taken over.
    doneCh_ = done;
    running_ = true;
    lastError_.clear();
    lastEvent_ = "starting";
    statusUpdate_ = Clock()->Now();
  }
  // Logged before the task is launched, so "starting" precedes whatever the listener logs.
  // AppendLog takes mu_ itself and must be called without it.
  AppendLog("starting");
  desktop_.Go([this, listener_ctx, done] { runListener(listener_ctx, done); });
}

// Clears the shared state first and waits afterwards, so Start can run a new listener even if the
// old task is still busy. Without wait there is neither a log line nor a status event from here.
void Link::Stop(bool wait) {
  base::CancelFunc cancel;
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    done = doneCh_;
    updateCh_.reset();
    eventCh_.reset();
    running_ = false;
    connected_ = false;
    lastEvent_ = "stopped";
    statusUpdate_ = Clock()->Now();
  }
  // Called outside mu_, because what cancellation triggers may need the lock.
  if (cancel) cancel();
  if (wait && done) {
    auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Context::Background(Clock()), kOnTheGoStopWait);
    (void)done->Receive(wait_ctx);
    // Asks the signal itself, not the result of the wait, so a listener that ended right at the
    // deadline counts as finished.
    const bool finished = done->Closed();
    wait_cancel();
    if (!finished) AppendLog("shutdown timed out");
  }
  {
    std::lock_guard lock(mu_);
    // During the wait another Start may have stored its own signal, which must stay.
    if (doneCh_ == done) doneCh_.reset();
  }
  if (wait) AppendLog("stopped");
}

// Leaves the state as it is; the listener sees the cancelled context and clears up after itself at
// its end.
void Link::Cancel() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void Link::runListener(const base::Context& ctx, std::shared_ptr<Signal> done) {
  // Lives outside the loop, so a successful connection does not reset it: the waits keep growing
  // for the listener's whole life.
  base::Duration delay = kOnTheGoFirstBackoff;
  while (!ctx.IsDone()) {
    // Read afresh for each attempt, so a new token, a new address or a switch turned off takes
    // effect at the next one.
    auto account = desktop_.Connection();
    if (!account) {
      AppendLog("disabled");
      break;
    }
    std::string failure;
    if (base::TrimSpace(account->token).empty()) {
      failure = "missing auth token";
    } else if (!account->authenticated) {
      failure = "not authenticated";
    } else if (auto url = buildOnTheGoWebSocketURL(account->apiBaseURL, account->token); !url) {
      failure = url.error().Message();
    } else if (auto allowed = websocket::CheckCredentialedDial(*url); !allowed) {
      // The token rides in the query: plain ws only to this machine.
      failure = allowed.error().Message();
    } else {
      // Blocks for as long as the connection lives.
      auto served = connect(ctx, *url, account->token, done);
      // A stop is no failure: leave before an error is recorded.
      if (ctx.IsDone()) break;
      failure = served ? "connection closed" : served.error().Message();
    }
    // The last place that knows the token; setDisconnected can only strip "token=" values.
    setDisconnected(redactOnTheGoSecrets(failure, account->token));
    if (!base::SleepFor(ctx, delay).has_value()) break;
    delay = nextOnTheGoBackoff(delay);
  }
  {
    std::lock_guard lock(mu_);
    // After a Stop, and perhaps another Start, the fields belong to someone else and this task
    // leaves them alone.
    if (doneCh_ == done) {
      running_ = false;
      connected_ = false;
      cancel_ = nullptr;
      updateCh_.reset();
      eventCh_.reset();
      doneCh_.reset();
      statusUpdate_ = Clock()->Now();
    }
  }
  // Last of all, so a Stop woken by it finds the state already cleared.
  done->Close();
}

base::Result<void> Link::connect(const base::Context& ctx, const std::string& url, const std::string& token,
                                 const std::shared_ptr<Signal>& done) {
  const auto clock = Clock();
  websocket::DialOptions options;
  options.handshakeLimit = kOnTheGoHandshakeLimit;
  options.clock = clock;
  options.proxyFromEnvironment = true;
  auto dialed = websocket::Conn::Dial(ctx, url, options);
  if (!dialed) return base::Fail("connect Ru dor Ed: {}", redactOnTheGoSecrets(dialed.error().err.Message(), token));
  std::shared_ptr<websocket::Conn> conn = std::move(*dialed);

  // Every way out from here: the queue detached, the writer ended, the
  // status told, the socket closed.
  struct connectionExit {
    Link& link;
    std::shared_ptr<Signal> done;
    std::shared_ptr<websocket::Conn> conn;
    std::shared_ptr<onTheGoMailbox> box;
    // Zero means Attach was not reached, as when one of the two opening frames fails.
    uint64_t generation = 0;
    std::shared_ptr<base::TimerHandle> watcher, canceller;
    std::thread writer;
    ~connectionExit() {
      if (box && generation != 0) {
        {
          std::lock_guard lock(link.mu_);
          if (link.eventCh_ == box) link.eventCh_.reset();
        }
        box->Detach(generation);
      }
      if (watcher) watcher->Stop();
      if (canceller) canceller->Stop();
      bool current;
      {
        std::lock_guard lock(link.mu_);
        // No signal at all also counts as current, as after a Stop that gave up waiting; only a
        // newer listener silences this connection's "disconnected".
        current = link.doneCh_ == nullptr || link.doneCh_ == done;
      }
      if (current) link.setDisconnected("");
      // Closed before the join: a writer stuck in a frame would otherwise hold the join up.
      conn->Close();
      if (writer.joinable()) writer.join();
    }
  } exit{*this, done, conn};

  setConnected();
  // The watcher: a stop closes the socket, which ends the read below.
  exit.watcher = ctx.AfterDone([conn] { conn->Interrupt(); });

  auto frames = std::make_shared<onTheGoFrameWriter>(conn, clock);
  if (auto sent = frames->WriteJSON(initializeRequest()); !sent) {
    return base::Fail("initialize Ru dor Ed: {}", sent.error().Message());
  }
  if (auto sent = frames->WriteJSON(updateSessionsRequest()); !sent) {
    return base::Fail("register Ru dor Ed sessions: {}", sent.error().Message());
  }

  std::shared_ptr<onTheGoMailbox> box;
  {
    std::lock_guard lock(mu_);
    box = updateCh_;
  }
  // Stopped meanwhile: a mailbox nobody signals, so the writer only waits
  // for the end.
  if (!box) box = std::make_shared<onTheGoMailbox>();
  exit.box = box;
  // Attached before eventCh_ publishes it, since PushEvent refuses events for an unattached
  // mailbox.
  exit.generation = box->Attach();
  {
    std::lock_guard lock(mu_);
    // A stop since the first look has reset updateCh_, and the dead listener's mailbox must not be
    // put back.
    if (updateCh_ == box) eventCh_ = box;
  }
  exit.canceller = ctx.AfterDone([box] { box->Cancel(); });

  const uint64_t generation = exit.generation;
  // Notifications leave on a thread of their own, while this task stays in Read. The captured
  // pointers keep the mailbox, writer and socket alive until the thread ends.
  exit.writer = std::thread([this, box, generation, frames, conn] {
    for (;;) {
      onTheGoMailbox::Item item = box->Next(generation);
      if (item.kind == onTheGoMailbox::Item::kEnd) return;
      base::Json message =
          item.kind == onTheGoMailbox::Item::kUpdate ? updateSessionsRequest() : std::move(item.event);
      if (!frames->WriteJSON(message)) {
        // Closing the socket is how the writer tells the read loop, which then fails and ends the
        // connection.
        conn->Close();
        return;
      }
    }
  });

  for (;;) {
    auto frame = conn->Read(ctx);
    if (!frame) {
      if (ctx.IsDone()) return base::Ok();
      // The service ending the link normally is no failure of ours.
      if (frame.error().closeCode == 1000) return base::Ok();
      return std::unexpected(frame.error().err);
    }
    // Runs on the listener task, so a slow request holds up further reading and also the end that
    // Stop waits for.
    const std::string reply = HandleMessage(frame->data);
    if (reply.empty()) continue;
    if (auto sent = frames->WriteText(reply); !sent) return sent;
  }
}

// ---- Status and log ----

void Link::setConnected() {
  {
    std::lock_guard lock(mu_);
    const base::TimePoint now = Clock()->Now();
    connected_ = true;
    lastError_.clear();
    lastEvent_ = "connected";
    connectedAt_ = now;
    statusUpdate_ = now;
  }
  AppendLog("connected");
}

// An empty message records an ordinary end and keeps the previous lastError_; any other text
// replaces it and makes the last event "error".
void Link::setDisconnected(const std::string& message) {
  const std::string text = base::TrimSpace(redactOnTheGoSecrets(message, ""));
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    if (!text.empty()) {
      lastError_ = text;
      lastEvent_ = "error";
    } else {
      lastEvent_ = "disconnected";
    }
    statusUpdate_ = Clock()->Now();
  }
  AppendLog(text.empty() ? "disconnected" : "error: " + text);
}

void Link::AppendLog(const std::string& message) {
  const base::TimePoint now = Clock()->Now();
  const std::string line = formatOnTheGoTime(now) + " " + base::TrimSpace(redactOnTheGoSecrets(message, ""));
  {
    std::lock_guard lock(mu_);
    logs_.push_back(line);
    if (logs_.size() > kOnTheGoLogLines) {
      // Trims from the front: with the limit at 50, the 51st line pushes out the first.
      logs_.erase(logs_.begin(), logs_.end() - static_cast<std::ptrdiff_t>(kOnTheGoLogLines));
    }
    statusUpdate_ = now;
  }
  // Emitted after the lock is released, because Status takes mu_ too.
  desktop_.Emit(kOnTheGoStatus, ToJSON(Status()));
}

OnTheGoStatus Link::Status() {
  OnTheGoStatus st;
  // Asked before mu_ is taken, so no call into the desktop happens under the lock.
  st.Enabled = desktop_.Enabled();
  std::lock_guard lock(mu_);
  st.Connected = connected_;
  st.LastError = base::TrimSpace(lastError_);
  st.LastEvent = base::TrimSpace(lastEvent_);
  st.Logs = logs_;
  if (connectedAt_ != base::TimePoint{}) st.ConnectedAt = formatOnTheGoTime(connectedAt_);
  if (statusUpdate_ != base::TimePoint{}) st.UpdatedAt = formatOnTheGoTime(statusUpdate_);
  return st;
}

// Takes all five values under one lock, so they belong to the same moment.
Link::State Link::Inspect() {
  std::lock_guard lock(mu_);
  return State{running_, connected_, doneCh_, updateCh_, eventCh_};
}

}  // namespace vorlan::desktop::phonelink
