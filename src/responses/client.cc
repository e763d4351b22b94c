/*
 * Sends model requests over HTTP and turns the reply into a whole response, a stream of events
 * pulled one at a time, or an error that carries the failed exchange. Both client calls go through
 * Prepare, which merges options and builds the request, and Send, which sorts replies by status.
 * New then reads and parses the complete body, while NewStreaming hands the open body to a Stream
 * whose Next reads on demand. A reply outside 2xx becomes an APIError attached to a plain error,
 * from which AsAPIError gets it back.
 */
#include <utility>

#include "base/gostr.h"
#include "http/transport/client_library.h"
#include "responses/error_detail.h"
#include "responses/json_scan.h"
#include "responses/responses.h"

namespace vorlan::responses {

namespace t = http::transport;

namespace {

// Limits one read, not one event: Next keeps feeding the parser until a message is complete.
constexpr size_t kReadChunk = 64 * 1024;

// Strings are decoded, a bare 429 becomes "429", and objects and arrays give an empty string.
std::string Str(std::string_view raw) {
  std::string s;
  if (!json::StringValue(raw, &s)) {
    // Codes sometimes come as numbers; null stays empty.
    if (!raw.empty() && raw != "null" && raw.front() != '{' && raw.front() != '[') s.assign(raw);
  }
  return s;
}

// The config travels with the request because Send takes the HTTP client from it.
struct Prepared {
  t::RequestConfig config;
  t::Request request;
};

base::Result<Prepared> Prepare(const t::RequestOptions& client_options, const t::RequestOptions& call_options,
                               const base::Context& ctx, const CreateRequest& r, bool stream) {
  Prepared p;
  t::ApplyRequestOptions(p.config, client_options);
  // Applied after the client's options on the same config, so the call has the last word where
  // both set a value.
  t::ApplyRequestOptions(p.config, call_options);
  if (base::TrimSpace(p.config.base_url).empty()) return base::Fail("responses: no base url");
  // The config is passed along because options can set body members too.
  auto body = MarshalRequest(r, stream, p.config);
  if (!body) return base::Fail(body.error());
  p.request.method = "POST";
  p.request.url = ResponsesURL(p.config.base_url);
  p.request.headers = p.config.headers;
  // Defaults fill gaps only; a header set through the options stays as it is.
  if (!p.request.headers.Has("Content-Type")) p.request.headers.Set("Content-Type", "application/json");
  if (!p.request.headers.Has("Accept")) {
    p.request.headers.Set("Accept", stream ? "text/event-stream" : "application/json");
  }
  if (!p.request.headers.Has("User-Agent")) p.request.headers.Set("User-Agent", t::ClientLibraryToken());
  p.request.body = std::move(*body);
  p.request.ctx = ctx;
  return p;
}

// Sends the request; a reply that is not 2xx comes back as its APIError.
base::Result<t::Response> Send(const Prepared& p) {
  t::HTTPClient fallback;
  const t::HTTPClient& client = p.config.http_client ? *p.config.http_client : fallback;
  auto reply = client.Do(p.request);
  if (!reply) return base::Fail(reply.error());
  // A good reply is returned with its body unread, which lets a Stream pull from it.
  if (reply->status_code >= 200 && reply->status_code < 300) return reply;
  // Holds what arrived before a failed read, so the APIError can still show a truncated body.
  std::string partial;
  auto body = reply->body->ReadAll(&partial);
  reply->body->Close();
  if (!body) {
    // A cancelled read keeps its cause; the status still names the failure.
    if (auto e = p.request.ctx.Err()) return base::Fail(*e);
  }
  return base::Fail(NewAPIError(p.request.method, p.request.url, *reply, body ? std::move(*body) : partial).AsError());
}

}  // namespace

std::string ResponsesURL(std::string_view base_url) {
  std::string_view b = base_url;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b) + "/responses";
}

// ---- APIError ----

APIError NewAPIError(const std::string& method, const std::string& url, const t::Response& reply, std::string body) {
  APIError e;
  e.status_code = reply.status_code;
  e.request_method = method;
  e.request_url = url;
  e.response_headers = reply.headers;
  std::string status = reply.status.empty() ? std::to_string(reply.status_code) : reply.status;
  e.response_dump = "HTTP/1.1 " + status + "\r\n";
  for (const auto& [name, value] : reply.headers.All()) e.response_dump += name + ": " + value + "\r\n";
  e.response_dump += "\r\n";
  e.response_dump += body;
  // raw_json starts as the whole trimmed body and is narrowed to the error object if there is one.
  // It is a copy, so replacing it leaves the text being scanned untouched.
  std::string trimmed = base::TrimSpace(body);
  e.raw_json = trimmed;
  // Scan failures are ignored on purpose: a plain-text body just leaves these fields empty.
  auto fields = [&](std::string_view obj) {
    (void)json::ScanObject(obj, [&](std::string_view k, std::string_view v) {
      if (k == "type") e.type = Str(v);
      if (k == "code") e.code = Str(v);
      if (k == "message") e.message = Str(v);
      if (k == "param") e.param = Str(v);
    });
  };
  bool has_error_object = false;
  (void)json::ScanObject(trimmed, [&](std::string_view k, std::string_view v) {
    if (k == "error" && json::IsObject(v)) {
      has_error_object = true;
      e.raw_json.assign(v);
      fields(v);
    }
  });
  // Without an object under "error", the same fields are looked up at the top level, as in
  // {"message":"x"}.
  if (!has_error_object) fields(trimmed);
  // Moved last, since the dump and the trimmed copy are made from it.
  e.body = std::move(body);
  return e;
}

std::string APIError::Text() const {
  std::string text = fmt::format("{} {}: {} {}", request_method, base::GoQuote(request_url), status_code,
                                 t::StatusText(status_code));
  if (!raw_json.empty()) text += " " + raw_json;
  return text;
}

// The error shares ownership of a copy, so the details outlive this object.
base::Error APIError::AsError() const {
  base::Error err(Text());
  AttachDetail<APIError>(err, std::make_shared<const APIError>(*this));
  return err;
}

// Gives null when no APIError is attached to the error.
std::shared_ptr<const APIError> AsAPIError(const base::Error& err) { return FindDetail<APIError>(err); }

// ---- Stream ----

Stream::Stream(t::Response reply, std::string method, std::string url)
    : body_(std::move(reply.body)),
      headers_(std::move(reply.headers)),
      status_code_(reply.status_code),
      method_(std::move(method)),
      url_(std::move(url)) {
  buf_.resize(kReadChunk);
}

Stream::~Stream() { Close(); }

void Stream::Close() {
  // The atomic exchange lets a single caller through, so Close can be repeated and can come from
  // another thread while Next waits in a read.
  if (closed_.exchange(true)) return;
  if (body_) body_->Close();
}

// False means either a regular end or a failure, and Err tells which. Both states are final, so
// later calls return false without reading.
bool Stream::Next() {
  if (done_ || err_) return false;
  for (;;) {
    while (queue_pos_ < queue_.size()) {
      SseMessage& msg = queue_[queue_pos_++];
      // Messages queued behind the marker are never delivered.
      if (msg.data == "[DONE]") {
        done_ = true;
        return false;
      }
      auto ev = ParseEvent(msg.data, msg.event);
      if (!ev) {
        err_ = ev.error();
        return false;
      }
      current_ = std::move(*ev);
      return true;
    }
    // The queue is reset once it is used up. One read may complete several messages, which serve
    // the following calls without touching the network, or none, in which case the loop reads
    // again.
    queue_.clear();
    queue_pos_ = 0;
    auto n = body_->Read(buf_.data(), buf_.size());
    if (!n) {
      err_ = n.error();
      return false;
    }
    // Zero bytes is the regular end of the body and sets no error.
    if (*n == 0) {
      done_ = true;
      return false;
    }
    parser_.Feed(std::string_view(buf_.data(), *n), &queue_);
  }
}

// ---- Client ----

Client::Client(t::RequestOptions options) : options_(std::move(options)) {}

base::Result<std::unique_ptr<Stream>> Client::NewStreaming(const base::Context& ctx, const CreateRequest& request,
                                                           const t::RequestOptions& options) const {
  auto p = Prepare(options_, options, ctx, request, true);
  if (!p) return base::Fail(p.error());
  auto reply = Send(*p);
  // A bad status surfaces here, before a Stream exists, and not through its Err.
  if (!reply) return base::Fail(reply.error());
  return std::make_unique<Stream>(std::move(*reply), p->request.method, p->request.url);
}

base::Result<Response> Client::New(const base::Context& ctx, const CreateRequest& request,
                                   const t::RequestOptions& options) const {
  auto p = Prepare(options_, options, ctx, request, false);
  if (!p) return base::Fail(p.error());
  auto reply = Send(*p);
  if (!reply) return base::Fail(reply.error());
  auto body = reply->body->ReadAll();
  // Closed before the result is checked, so a failed read releases the body as well.
  reply->body->Close();
  if (!body) return base::Fail(body.error());
  auto r = ParseResponse(*body);
  if (!r) return base::Fail(r.error());
  return r;
}

}  // namespace vorlan::responses
