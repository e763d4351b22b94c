/*
 * Holds what sits above a concrete transport: reading a Body to its end, and HTTPClient::Do, which
 * adds Go-style error text and a timeout to RoundTrip. With a timeout, Do sends a copy of the
 * request under a derived context and wraps the response body in TimedBody, so the deadline still
 * applies while the caller reads. The cancel function runs either when RoundTrip fails or when
 * that body is destroyed.
 */
#include "http/transport/transport.h"

#include <unordered_map>

#include "base/gostr.h"

namespace vorlan::http::transport {

Body::~Body() = default;
Transport::~Transport() = default;

base::Result<std::string> Body::ReadAll(std::string* partial) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) {
      // Only a failure writes *partial; on success it keeps whatever it held before.
      if (partial != nullptr) *partial = std::move(out);
      return base::Fail(n.error());
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

namespace {

// Keeps the client's timeout running until the body is done with.
class TimedBody : public Body {
 public:
  TimedBody(std::unique_ptr<Body> inner, base::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~TimedBody() override {
    // Members are destroyed after the destructor's body, so without this reset the context would
    // be cancelled while the inner body still existed.
    inner_.reset();
    cancel_();
  }
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Body> inner_;
  base::CancelFunc cancel_;
};

// Go's url.Error operation: "Get", "Post", ...
std::string MethodOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  // The first letter is kept as it is and the rest lowered: "POST" gives "Post", "get" stays
  // "get".
  for (char c : method.substr(1)) op += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return op;
}

}  // namespace

base::Result<Response> HTTPClient::Do(const Request& request) const {
  std::shared_ptr<Transport> t = transport ? transport : DefaultTransport();
  auto wrap = [&](const base::Error& cause) {
    return base::Error::Wrapped(
        fmt::format("{} {}: {}", MethodOp(request.method), base::GoQuote(request.url), cause.Message()),
        cause);
  };
  // A negative timeout counts as none too; the request then goes out uncopied and the body comes
  // back unwrapped.
  if (timeout <= base::Duration::zero()) {
    auto r = t->RoundTrip(request);
    if (!r) return base::Fail(wrap(r.error()));
    return r;
  }
  auto [ctx, cancel] = base::WithTimeout(request.ctx, timeout);
  Request timed = request;
  timed.ctx = ctx;
  auto r = t->RoundTrip(timed);
  if (!r) {
    // No body will exist to run cancel later, so it has to happen here.
    cancel();
    return base::Fail(wrap(r.error()));
  }
  // From here the body owns the cancel: the caller ends the timeout's context by dropping the
  // response's body, not by reading to the end or closing it.
  r->body = std::make_unique<TimedBody>(std::move(r->body), cancel);
  return r;
}

std::string_view StatusText(int code) {
  // Built once, on the first call, and initialised safely under concurrent calls. The views point
  // at string literals, so a returned text stays valid for the whole run.
  static const std::unordered_map<int, std::string_view> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string_view() : it->second;
}

}  // namespace vorlan::http::transport
