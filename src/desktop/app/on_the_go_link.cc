// The mobile remote-control link: the listener task that keeps one
// WebSocket to the account service while the switch is on, the life of one
// connection, the stop with its bounded wait, and the status record with
// its log and "on-the-go:status".
//
// Threads: the listener task runs on tasks and is also its connection's
// reading task (the phone's requests are served there, one at a time). Per
// connection a writing task takes session-change signals and event
// notifications from the mailbox; a watcher (a callback on the listener's
// context) closes the socket when the listener is stopped. Every frame goes
// out under the connection's write lock with a 2 s deadline.
//
// The access token travels only in the address's query, so the address is
// never logged, and every error text is scrubbed of the token before it is
// stored or shown.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/gostr.h"
#include "config/config.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/app/on_the_go.h"
#include "desktop/records/record_fields_desktop.h"
#include "http/transport/url.h"
#include "websocket/url.h"
#include "websocket/websocket.h"

namespace vorlan::desktop::app {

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
  if (needle.empty()) return;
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
    std::lock_guard lock(mu_);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(clock_), kOnTheGoWriteLimit);
    auto wrote = conn_->WriteText(ctx, text);
    cancel();
    if (!wrote) return std::unexpected(wrote.error().err);
    return base::Ok();
  }

  base::Result<void> WriteJSON(const base::Json& message) {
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
  if (p.ends_with("/api")) p.resize(p.size() - 4);
  p = base::PathClean(p + "/mobile/control/ws");
  if (p.empty() || p.front() != '/') p = "/" + p;
  u.path = p;
  u.raw_path.clear();
  // As Go's URL.Query, a malformed query counts as none.
  http::transport::Values query = http::transport::ParseQuery(u.raw_query).value_or(http::transport::Values{});
  query.Set("token", token);
  u.raw_query = query.Encode();
  u.force_query = false;
  return u.String();
}

base::Duration nextOnTheGoBackoff(base::Duration delay) {
  if (delay <= base::Duration::zero()) return kOnTheGoFirstBackoff;
  return std::min<base::Duration>(delay * 2, kOnTheGoMaxBackoff);
}

std::string redactOnTheGoSecrets(std::string text, const std::string& token) {
  static constexpr std::string_view kRedacted = "REDACTED";
  if (!base::TrimSpace(token).empty()) {
    onTheGoReplaceAll(text, token, kRedacted);
    http::transport::Values escaped;
    escaped.Set("t", token);
    const std::string form = escaped.Encode().substr(2);
    if (form != token) onTheGoReplaceAll(text, form, kRedacted);
  }
  // Whatever follows "token=" up to the end of the query value.
  for (size_t at = text.find("token="); at != std::string::npos; at = text.find("token=", at)) {
    const size_t start = at + 6;
    size_t end = start;
    while (end < text.size() && std::string_view("&#\"' \t\r\n)>]").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    if (text.compare(start, end - start, kRedacted) != 0) text.replace(start, end - start, kRedacted);
    at = start + kRedacted.size();
  }
  return text;
}

std::string formatOnTheGoTime(base::TimePoint t) { return base::FormatRFC3339(t, /*utc=*/false); }

// ---- The mailbox ----

void onTheGoMailbox::RaiseUpdate() {
  {
    std::lock_guard lock(mu_);
    update_ = true;
  }
  cv_.notify_all();
}

bool onTheGoMailbox::PushEvent(base::Json notification) {
  base::Json dropped;  // released after the lock
  {
    std::lock_guard lock(mu_);
    if (!attached_) return false;
    if (events_.size() >= kOnTheGoEventCapacity) {
      dropped = std::move(events_.front());
      events_.pop_front();
    }
    events_.push_back(std::move(notification));
  }
  cv_.notify_all();
  return true;
}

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
    if (generation != generation_ || !attached_) return;
    attached_ = false;
    old.swap(events_);
  }
  cv_.notify_all();
}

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

// ---- The application's side ----

std::shared_ptr<base::Clock> App::onTheGoClockOrReal() { return onTheGoClock ? onTheGoClock : base::RealClock(); }

bool App::onTheGoEnabledFromConfig() {
  auto cfg = desktopConfig();
  return cfg && cfg->Properties && cfg->OnTheGoEnabled();
}

void App::startOnTheGoListener() {
  trace("startOnTheGoListener");
  base::Context listener_ctx;
  auto done = std::make_shared<Signal>();
  {
    std::lock_guard lock(onTheGoMu);
    if (onTheGoRunning) return;
    // A context of its own: the listener outlives no caller's context.
    auto [c, cancel] = base::WithCancel(base::Context::Background(onTheGoClockOrReal()));
    listener_ctx = c;
    onTheGoCancel = cancel;
    onTheGoUpdateCh = std::make_shared<onTheGoMailbox>();
    onTheGoDoneCh = done;
    onTheGoRunning = true;
    onTheGoLastError.clear();
    onTheGoLastEvent = "starting";
    onTheGoStatusUpdate = onTheGoClockOrReal()->Now();
  }
  appendOnTheGoLog("starting");
  tasks.Go([this, listener_ctx, done] { runOnTheGoListener(listener_ctx, done); });
}

void App::stopOnTheGoListenerWithWait(bool wait) {
  trace("stopOnTheGoListener");
  base::CancelFunc cancel;
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(onTheGoMu);
    cancel = std::move(onTheGoCancel);
    onTheGoCancel = nullptr;
    done = onTheGoDoneCh;
    onTheGoUpdateCh.reset();
    onTheGoEventCh.reset();
    onTheGoRunning = false;
    onTheGoConnected = false;
    onTheGoLastEvent = "stopped";
    onTheGoStatusUpdate = onTheGoClockOrReal()->Now();
  }
  if (cancel) cancel();
  if (wait && done) {
    auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Context::Background(onTheGoClockOrReal()), kOnTheGoStopWait);
    (void)done->Receive(wait_ctx);
    const bool finished = done->Closed();
    wait_cancel();
    if (!finished) appendOnTheGoLog("shutdown timed out");
  }
  {
    std::lock_guard lock(onTheGoMu);
    if (onTheGoDoneCh == done) onTheGoDoneCh.reset();
  }
  if (wait) appendOnTheGoLog("stopped");
}

bool App::sleepOnTheGoBackoff(const base::Context& ctx, base::Duration delay) {
  return base::SleepFor(ctx, delay).has_value();
}

void App::runOnTheGoListener(const base::Context& ctx, std::shared_ptr<Signal> done) {
  base::Duration delay = kOnTheGoFirstBackoff;
  while (!ctx.IsDone()) {
    auto cfg = desktopConfig();
    if (!cfg || !cfg->Properties || !cfg->OnTheGoEnabled()) {
      appendOnTheGoLog("disabled");
      break;
    }
    ResolvedAuth auth = desktopResolveAuthStatus(cfg, true);
    std::string failure;
    if (base::TrimSpace(auth.token).empty()) {
      failure = "missing auth token";
    } else if (!auth.status.Authenticated) {
      failure = "not authenticated";
    } else if (auto url = buildOnTheGoWebSocketURL(desktopAPIBaseURL(cfg.get()), auth.token); !url) {
      failure = url.error().Message();
    } else if (auto allowed = websocket::CheckCredentialedDial(*url); !allowed) {
      // The token rides in the query: plain ws only to this machine.
      failure = allowed.error().Message();
    } else {
      auto served = connectOnTheGo(ctx, *url, auth.token, done);
      if (ctx.IsDone()) break;
      failure = served ? "connection closed" : served.error().Message();
    }
    setOnTheGoDisconnected(redactOnTheGoSecrets(failure, auth.token));
    if (!sleepOnTheGoBackoff(ctx, delay)) break;
    delay = nextOnTheGoBackoff(delay);
  }
  {
    std::lock_guard lock(onTheGoMu);
    if (onTheGoDoneCh == done) {
      onTheGoRunning = false;
      onTheGoConnected = false;
      onTheGoCancel = nullptr;
      onTheGoUpdateCh.reset();
      onTheGoEventCh.reset();
      onTheGoDoneCh.reset();
      onTheGoStatusUpdate = onTheGoClockOrReal()->Now();
    }
  }
  done->Close();
}

base::Result<void> App::connectOnTheGo(const base::Context& ctx, const std::string& url, const std::string& token,
                                      const std::shared_ptr<Signal>& done) {
  const auto clock = onTheGoClockOrReal();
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
    App& app;
    std::shared_ptr<Signal> done;
    std::shared_ptr<websocket::Conn> conn;
    std::shared_ptr<onTheGoMailbox> box;
    uint64_t generation = 0;
    std::shared_ptr<base::TimerHandle> watcher, canceller;
    std::thread writer;
    ~connectionExit() {
      if (box && generation != 0) {
        {
          std::lock_guard lock(app.onTheGoMu);
          if (app.onTheGoEventCh == box) app.onTheGoEventCh.reset();
        }
        box->Detach(generation);
      }
      if (watcher) watcher->Stop();
      if (canceller) canceller->Stop();
      bool current;
      {
        std::lock_guard lock(app.onTheGoMu);
        current = app.onTheGoDoneCh == nullptr || app.onTheGoDoneCh == done;
      }
      if (current) app.setOnTheGoDisconnected("");
      conn->Close();
      if (writer.joinable()) writer.join();
    }
  } exit{*this, done, conn};

  setOnTheGoConnected();
  // The watcher: a stop closes the socket, which ends the read below.
  exit.watcher = ctx.AfterDone([conn] { conn->Interrupt(); });

  auto frames = std::make_shared<onTheGoFrameWriter>(conn, clock);
  if (auto sent = frames->WriteJSON(onTheGoInitializeRequest()); !sent) {
    return base::Fail("initialize Ru dor Ed: {}", sent.error().Message());
  }
  if (auto sent = frames->WriteJSON(onTheGoUpdateSessionsRequest()); !sent) {
    return base::Fail("register Ru dor Ed sessions: {}", sent.error().Message());
  }

  std::shared_ptr<onTheGoMailbox> box;
  {
    std::lock_guard lock(onTheGoMu);
    box = onTheGoUpdateCh;
  }
  // Stopped meanwhile: a mailbox nobody signals, so the writer only waits
  // for the end.
  if (!box) box = std::make_shared<onTheGoMailbox>();
  exit.box = box;
  exit.generation = box->Attach();
  {
    std::lock_guard lock(onTheGoMu);
    if (onTheGoUpdateCh == box) onTheGoEventCh = box;
  }
  exit.canceller = ctx.AfterDone([box] { box->Cancel(); });

  const uint64_t generation = exit.generation;
  exit.writer = std::thread([this, box, generation, frames, conn] {
    for (;;) {
      onTheGoMailbox::Item item = box->Next(generation);
      if (item.kind == onTheGoMailbox::Item::kEnd) return;
      base::Json message = item.kind == onTheGoMailbox::Item::kUpdate ? onTheGoUpdateSessionsRequest()
                                                                       : std::move(item.event);
      if (!frames->WriteJSON(message)) {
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
    const std::string reply = handleOnTheGoJSONRPCMessage(frame->data);
    if (reply.empty()) continue;
    if (auto sent = frames->WriteText(reply); !sent) return sent;
  }
}

// ---- Status and log ----

void App::setOnTheGoConnected() {
  {
    std::lock_guard lock(onTheGoMu);
    const base::TimePoint now = onTheGoClockOrReal()->Now();
    onTheGoConnected = true;
    onTheGoLastError.clear();
    onTheGoLastEvent = "connected";
    onTheGoConnectedAt = now;
    onTheGoStatusUpdate = now;
  }
  appendOnTheGoLog("connected");
}

void App::setOnTheGoDisconnected(const std::string& message) {
  const std::string text = base::TrimSpace(redactOnTheGoSecrets(message, ""));
  {
    std::lock_guard lock(onTheGoMu);
    onTheGoConnected = false;
    if (!text.empty()) {
      onTheGoLastError = text;
      onTheGoLastEvent = "error";
    } else {
      onTheGoLastEvent = "disconnected";
    }
    onTheGoStatusUpdate = onTheGoClockOrReal()->Now();
  }
  appendOnTheGoLog(text.empty() ? "disconnected" : "error: " + text);
}

void App::appendOnTheGoLog(const std::string& message) {
  const base::TimePoint now = onTheGoClockOrReal()->Now();
  const std::string line = formatOnTheGoTime(now) + " " + base::TrimSpace(redactOnTheGoSecrets(message, ""));
  {
    std::lock_guard lock(onTheGoMu);
    onTheGoLogs.push_back(line);
    if (onTheGoLogs.size() > kOnTheGoLogLines) {
      onTheGoLogs.erase(onTheGoLogs.begin(), onTheGoLogs.end() - static_cast<std::ptrdiff_t>(kOnTheGoLogLines));
    }
    onTheGoStatusUpdate = now;
  }
  emitEvent(events::kOnTheGoStatus, ToJSON(GetOnTheGoStatus()));
}

OnTheGoStatus App::GetOnTheGoStatus() {
  OnTheGoStatus st;
  st.Enabled = onTheGoEnabledFromConfig();
  std::lock_guard lock(onTheGoMu);
  st.Connected = onTheGoConnected;
  st.LastError = base::TrimSpace(onTheGoLastError);
  st.LastEvent = base::TrimSpace(onTheGoLastEvent);
  st.Logs = onTheGoLogs;
  if (onTheGoConnectedAt != base::TimePoint{}) st.ConnectedAt = formatOnTheGoTime(onTheGoConnectedAt);
  if (onTheGoStatusUpdate != base::TimePoint{}) st.UpdatedAt = formatOnTheGoTime(onTheGoStatusUpdate);
  return st;
}

}  // namespace vorlan::desktop::app
