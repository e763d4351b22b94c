/*
 * Builds the HTTP client of an MCP connection as a chain of transports, each passing a request to
 * the next and looking at the response on its way back. A layer that changes a request works on a
 * copy, so the caller's request stays as it was. BuildMCPHTTPClient joins the layers from the
 * inside out and shares one HandshakeCapture with its caller. An attempt is recorded when its
 * response headers or a transport error arrive, but its body text fills in later, while the caller
 * reads or closes the error body. flush then takes the attempts once and formats them with
 * credentials masked.
 */
#include "mcp/httplayers.h"

#include <algorithm>
#include <atomic>

#include "base/gostr.h"
#include "http/transport/url.h"
#include "mcp/mcplog.h"

namespace vorlan::mcp {
namespace {

// A text of blanks only gives an empty string, since b runs up to e. The casts matter because
// std::isspace is undefined for negative char values.
std::string trimBlank(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Both the session-id keeper and the capture let a DELETE through untouched.
bool isDelete(const std::string& method) { return ht::EqualFold(method, "DELETE"); }

// The body of an error response while it is recorded.
class CaptureBody final : public ht::Body {
 public:
  CaptureBody(std::unique_ptr<ht::Body> body, std::shared_ptr<HandshakeCapture> capture,
              std::shared_ptr<HandshakeAttempt> attempt)
      : body_(std::move(body)), capture_(std::move(capture)), attempt_(std::move(attempt)) {}
  // A body dropped without Close still has its remaining text kept for the report.
  ~CaptureBody() override { Close(); }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto r = body_->Read(buf, n);
    // A failed read ends the body: the error is noted for the report and the caller still gets it
    // unchanged.
    if (!r) {
      attempt_->setResponseBodyError(r.error().Message());
      attempt_->markResponseBodyClosed();
      return r;
    }
    // The switch is asked on every read, so a capture that is disabled or flushed midway stops
    // growing while the caller keeps getting its bytes.
    if (*r > 0 && capture_->isEnabled()) attempt_->appendResponseBody(std::string_view(buf, *r));
    if (*r == 0) attempt_->markResponseBodyClosed();
    return r;
  }

  void Close() override {
    // The first call wins; a second Close, or the destructor after an explicit Close, does
    // nothing.
    if (closed_.exchange(true)) return;
    // Keep the rest of the error body for the report, within a bound.
    char buf[16384];
    size_t left = kMaxCapturedBody + 1;  // one byte more tells a cut body
    while (left > 0) {
      auto r = body_->Read(buf, std::min(sizeof buf, left));
      if (!r) {
        // A body that was already closed is no read failure, so it leaves no error in the report.
        if (!base::Is(r.error(), ht::kBodyClosed)) attempt_->setResponseBodyError(r.error().Message());
        break;
      }
      if (*r == 0) break;
      if (capture_->isEnabled()) attempt_->appendResponseBody(std::string_view(buf, *r));
      left -= *r;
    }
    // The inner body is closed only after the loop above, which still needs to read from it.
    body_->Close();
    attempt_->markResponseBodyClosed();
  }

 private:
  std::unique_ptr<ht::Body> body_;
  std::shared_ptr<HandshakeCapture> capture_;
  std::shared_ptr<HandshakeAttempt> attempt_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Letters that do not start a part become lower case, so "x-api-key" gives "X-Api-Key" and
// "MCP-session-ID" gives "Mcp-Session-Id". Masking compares names in this form.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// ---- session id ----

base::Result<ht::Response> SessionIDKeeper::RoundTrip(const ht::Request& request) {
  if (isDelete(request.method)) return next_->RoundTrip(request);
  // The id is copied out and the lock released before the request goes out, so a slow exchange
  // does not block other requests.
  std::string id = this->id();
  ht::Request req = request;
  if (!id.empty()) req.headers.Set("Mcp-Session-Id", id);
  auto resp = next_->RoundTrip(req);
  if (!resp) return resp;
  std::string got = resp->headers.Get("Mcp-Session-Id");
  // A response without the header leaves the stored id alone. Comparing with the id this request
  // started from keeps an unchanged id from being stored and logged again.
  if (!got.empty() && got != id) {
    {
      std::unique_lock lock(mu_);
      id_ = got;
    }
    mcpLog("mcp session ID assigned by server: {}", got);
  }
  return resp;
}

std::string SessionIDKeeper::id() const {
  std::shared_lock lock(mu_);
  return id_;
}

// ---- configured headers ----

std::vector<std::pair<std::string, std::string>> configuredHeaders(const config::MCPServerConfig& cfg) {
  // The pair " x-api-key " and " k " comes out as "X-Api-Key" and "k"; a pair with the value "  "
  // is dropped.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : cfg.Headers) {
    std::string name = trimBlank(k), value = trimBlank(v);
    if (name.empty() || value.empty()) continue;
    out.emplace_back(canonicalHeaderName(name), value);
  }
  return out;
}

base::Result<ht::Response> HeaderLayer::RoundTrip(const ht::Request& request) {
  if (headers_.empty() || !ht::SameOrigin(request.url, serverURL_)) return next_->RoundTrip(request);
  ht::Request req = request;
  for (const auto& [k, v] : headers_) {
    // A header already on the request wins over the configured one, so a caller can send its own
    // Authorization.
    if (!req.headers.Has(k)) req.headers.Set(k, v);
  }
  return next_->RoundTrip(req);
}

// ---- attempts and capture ----

HandshakeAttempt::HandshakeAttempt(const HandshakeAttempt& o) {
  std::lock_guard lock(o.mu);
  method = o.method;
  requestURL = o.requestURL;
  requestHeaders = o.requestHeaders;
  transportError = o.transportError;
  responseStatus = o.responseStatus;
  responseStatusCode = o.responseStatusCode;
  responseHeaders = o.responseHeaders;
  responseBody = o.responseBody;
  responseBodyClosed = o.responseBodyClosed;
  responseBodyTruncated = o.responseBodyTruncated;
  responseBodyError = o.responseBodyError;
}

void HandshakeAttempt::appendResponseBody(std::string_view bytes) {
  std::lock_guard lock(mu);
  // The inner min keeps the subtraction from wrapping below zero. With 65530 bytes stored there is
  // room for 6, so a chunk of 10 adds 6 and sets the truncated flag; a body of exactly 65536 bytes
  // is not marked.
  size_t room = kMaxCapturedBody - std::min(kMaxCapturedBody, responseBody.size());
  if (bytes.size() > room) responseBodyTruncated = true;
  responseBody.append(bytes.substr(0, room));
}

void HandshakeAttempt::setResponseBodyError(const std::string& err) {
  std::lock_guard lock(mu);
  // The first error is kept, and later ones do not replace it.
  if (responseBodyError.empty()) responseBodyError = err;
}

void HandshakeAttempt::markResponseBodyClosed() {
  std::lock_guard lock(mu);
  responseBodyClosed = true;
}

HandshakeAttempt HandshakeAttempt::snapshot() const { return HandshakeAttempt(*this); }

// These names are in canonical form, as the lookup in formatHTTPHeaders expects. Set-Cookie is
// here because response headers go through the same masking.
HandshakeCapture::HandshakeCapture() : masked_{"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"} {}

bool HandshakeCapture::isEnabled() const {
  std::lock_guard lock(mu_);
  return enabled_ && !flushed_;
}

void HandshakeCapture::recordAttempt(std::shared_ptr<HandshakeAttempt> attempt) {
  std::lock_guard lock(mu_);
  // The state is checked again under the lock, since the capture may have been disabled or flushed
  // while the request was under way.
  if (enabled_ && !flushed_) attempts_.push_back(std::move(attempt));
}

void HandshakeCapture::disable() {
  std::lock_guard lock(mu_);
  enabled_ = false;
  attempts_.clear();
}

// Gives 0 when nothing is recorded, when the last attempt ended in a transport error, and after
// disable or takeAttempts.
int HandshakeCapture::lastStatusCode() const {
  std::lock_guard lock(mu_);
  return attempts_.empty() ? 0 : attempts_.back()->responseStatusCode;
}

std::vector<std::shared_ptr<HandshakeAttempt>> HandshakeCapture::takeAttempts() {
  std::lock_guard lock(mu_);
  // Only the first call gets the attempts. It also ends recording, so exchanges that finish later
  // are not added.
  if (flushed_) return {};
  enabled_ = false;
  flushed_ = true;
  return std::move(attempts_);
}

void HandshakeCapture::addMaskedName(const std::string& name) {
  std::lock_guard lock(mu_);
  masked_.insert(canonicalHeaderName(name));
}

std::set<std::string> HandshakeCapture::maskedNames() const {
  std::lock_guard lock(mu_);
  return masked_;
}

void HandshakeCapture::flush(const std::string& server, const std::string& phase,
                             const std::optional<base::Error>& err) {
  // Each helper takes mu_ itself, so flush must not hold it: std::mutex cannot be locked twice by
  // one thread.
  auto attempts = takeAttempts();
  if (attempts.empty()) return;
  auto masked = maskedNames();
  if (err) {
    mcpLog("server {}: HTTP handshake {} failed: {}", base::GoQuote(server), phase, err->Message());
  } else {
    mcpLog("server {}: HTTP handshake {} failed", base::GoQuote(server), phase);
  }
  for (size_t i = 0; i < attempts.size(); ++i) {
    // A snapshot is formatted rather than the live attempt, because its body may still be read or
    // closed on another thread.
    mcpLog("server {}: HTTP handshake attempt {}/{}\n{}", base::GoQuote(server), i + 1, attempts.size(),
           formatHTTPHandshakeAttempt(attempts[i]->snapshot(), masked));
  }
}

base::Result<ht::Response> CaptureLayer::RoundTrip(const ht::Request& request) {
  if (!capture_ || !capture_->isEnabled() || isDelete(request.method)) return next_->RoundTrip(request);
  auto attempt = std::make_shared<HandshakeAttempt>();
  attempt->method = request.method;
  attempt->requestURL = request.url;
  // This layer sits inside the header and bearer layers, so the copy holds the headers they added;
  // the masks apply only when the report is written.
  attempt->requestHeaders = request.headers;
  auto resp = next_->RoundTrip(request);
  if (!resp) {
    attempt->transportError = resp.error().Message();
    capture_->recordAttempt(attempt);
    return resp;
  }
  attempt->responseStatus = resp->status;
  attempt->responseStatusCode = resp->status_code;
  attempt->responseHeaders = resp->headers;
  // Only error bodies are wrapped. Other bodies, such as a long event stream, pass without being
  // copied or read ahead on close.
  if (resp->status_code >= 400 && resp->body) {
    resp->body = std::make_unique<CaptureBody>(std::move(resp->body), capture_, attempt);
  }
  // Recording comes after the status and headers are set, because those fields are written without
  // the attempt's lock. From here on only the body fields change.
  capture_->recordAttempt(attempt);
  return resp;
}

// ---- base ----

base::Result<ht::Response> HeaderTimeoutLayer::RoundTrip(const ht::Request& request) {
  auto [ctx, cancel] = base::WithCancel(request.ctx);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // The limit has a context of its own, so it can be stopped once the headers are in while ctx
  // lives on for the body.
  auto [limitCtx, stopLimit] = base::WithTimeout(base::Context::Background(), limit_);
  auto timer = limitCtx.AfterDone([fired, cancel] {
    fired->store(true);
    cancel();
  });
  ht::Request req = request;
  req.ctx = ctx;
  auto resp = next_->RoundTrip(req);
  // The callback is dropped before stopLimit, which ends limitCtx: a callback still registered
  // would then cancel ctx under a response whose body is yet to be read.
  timer.reset();
  stopLimit();
  // The timeout text replaces the error only if the limit fired and the caller's own context is
  // still live; a caller's cancel keeps its own error.
  if (!resp && fired->load() && !request.ctx.IsDone()) {
    return base::Fail("timeout awaiting response headers");
  }
  return resp;
}

// ---- reports ----

std::string formatHTTPHeaders(const ht::Headers& headers, const std::set<std::string>& masked) {
  if (headers.empty()) return "  (none)\n";
  // The map sorts the names and joins spellings that differ in case, while the values of one name
  // keep their order.
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [k, v] : headers.All()) byName[canonicalHeaderName(k)].push_back(v);
  std::string out;
  for (const auto& [name, values] : byName) {
    bool mask = masked.count(name) > 0;
    for (const auto& v : values) {
      // An empty value under a masked name still shows the mask, so the report does not tell that
      // it was empty.
      if (v.empty() && !mask) {
        out += "  " + name + ":\n";
      } else {
        out += "  " + name + ": " + (mask ? std::string(kMaskText) : v) + "\n";
      }
    }
  }
  return out;
}

std::string formatHTTPHandshakeAttempt(const HandshakeAttempt& a, const std::set<std::string>& masked) {
  // Fields are read without a lock, so callers pass a snapshot.
  std::string out = "request: " + a.method + " " + a.requestURL + "\n";
  out += "request headers:\n" + formatHTTPHeaders(a.requestHeaders, masked);
  if (!a.transportError.empty()) out += "transport error: " + a.transportError + "\n";
  if (!a.responseStatus.empty()) {
    out += "response status: " + a.responseStatus + "\n";
    out += "response headers:\n" + formatHTTPHeaders(a.responseHeaders, masked);
    // A body section appears for any status from 400 up, even with no text, and for lower ones
    // only after a read error or when a closed body left text.
    if (!a.responseBodyError.empty() || a.responseStatusCode >= 400 ||
        (a.responseBodyClosed && !a.responseBody.empty())) {
      out += "response body:\n";
      if (!a.responseBody.empty()) {
        out += a.responseBody;
        if (out.back() != '\n') out += "\n";
      }
      if (a.responseBodyTruncated) out += "(body truncated)\n";
      if (!a.responseBodyError.empty()) out += "(body read error: " + a.responseBodyError + ")\n";
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string formatHTTPConnectError(const std::string& url, const std::optional<base::Error>& err) {
  if (!err) return "";
  std::string text = trimBlank(err->Message());
  if (text.empty()) return "";
  // Only a refused connection gets the short form; other errors show their own trimmed text.
  if (!base::Is(*err, ht::kConnectionRefused)) return text;
  std::string raw = trimBlank(url);
  std::string target;
  auto u = ht::ParseURL(raw);
  if (u) {
    target = u->host + u->path;
    if (!target.empty() && target[0] == '/') target.erase(0, 1);
    if (!u->raw_query.empty()) target += "?" + u->raw_query;
  } else {
    // An address that does not parse is shown as given, less the scheme prefix removed below.
    target = raw;
  }
  if (target.rfind("http://", 0) == 0) {
    target.erase(0, 7);
  } else if (target.rfind("https://", 0) == 0) {
    target.erase(0, 8);
  }
  if (target.empty()) return "could not connect";
  return "could not connect to " + base::GoQuote(target);
}

// ---- the client ----

std::optional<MCPHTTPClient> BuildMCPHTTPClient(const std::string&, std::shared_ptr<HandshakeCapture> capture,
                                                bool withKeeper, const config::MCPServerConfig& cfg,
                                                const BearerWrapper& bearer, std::shared_ptr<ht::Transport> base,
                                                base::Duration headerLimit) {
  if (cfg.Disabled) return std::nullopt;
  // Layers are added from the inside out, so the one added last sees a request first. The order
  // decides what the capture records and which headers win.
  std::shared_ptr<ht::Transport> top =
      std::make_shared<HeaderTimeoutLayer>(base ? base : ht::DefaultTransport(), headerLimit);
  if (capture) top = std::make_shared<CaptureLayer>(top, capture);
  if (bearer) top = bearer(top);
  auto headers = configuredHeaders(cfg);
  if (!headers.empty()) {
    if (capture) {
      // Each configured header is masked by name, whatever it holds, as it may carry a key. This
      // must come before headers is moved into the layer.
      for (const auto& [k, v] : headers) capture->addMaskedName(k);
    }
    top = std::make_shared<HeaderLayer>(top, std::move(headers), cfg.URL);
  }
  MCPHTTPClient out;
  // Without a keeper out.keeper stays null, so callers check it before asking for the id.
  if (withKeeper) {
    out.keeper = std::make_shared<SessionIDKeeper>(top);
    top = out.keeper;
  }
  out.transport = top;
  return out;
}

}  // namespace vorlan::mcp
