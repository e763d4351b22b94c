// The OTLP/HTTP exporter with JSON encoding, and where it sends.
#include <cstdlib>

#include "base/gostr.h"
#include "base/json.h"
#include "http/transport/url.h"
#include "telemetry/tracing/tracing.h"

namespace vorlan::telemetry::tracing {

namespace {

constexpr std::string_view kDefaultEndpoint = "http://localhost:4318";
constexpr std::string_view kTracesPath = "/v1/traces";

using base::OrderedJson;

// Written as a string because a reader that holds JSON numbers as doubles is exact only up to
// 2^53, about 9.0e15, while present-day nanoseconds since 1970 are near 1.7e18.
std::string UnixNano(base::TimePoint t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Exactly one key is set, chosen by the type held. What is not a string, int64 or double is read
// as bool, so a further type in AttributeValue needs its own branch here or std::get throws.
OrderedJson EncodeValue(const AttributeValue& v) {
  OrderedJson out = OrderedJson::object();
  if (const auto* s = std::get_if<std::string>(&v)) {
    out["stringValue"] = *s;
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out["intValue"] = std::to_string(*i);  // 64-bit integers are strings in OTLP JSON
  } else if (const auto* d = std::get_if<double>(&v)) {
    out["doubleValue"] = *d;
  } else {
    out["boolValue"] = std::get<bool>(v);
  }
  return out;
}

OrderedJson EncodeAttributes(const std::vector<Attribute>& attrs) {
  OrderedJson out = OrderedJson::array();
  for (const auto& a : attrs) out.push_back({{"key", a.key}, {"value", EncodeValue(a.value)}});
  return out;
}

OrderedJson EncodeSpan(const SpanData& s) {
  OrderedJson span = OrderedJson::object();
  span["traceId"] = s.context.trace_id.Hex();
  span["spanId"] = s.context.span_id.Hex();
  if (!s.context.trace_state.empty()) span["traceState"] = s.context.trace_state;
  // Without a valid parent id the key is left out, which marks a root span, rather than sent as
  // zeros.
  if (s.parent_span_id.IsValid()) span["parentSpanId"] = s.parent_span_id.Hex();
  span["flags"] = s.context.sampled ? 1 : 0;
  span["name"] = s.name;
  span["kind"] = static_cast<int>(s.kind);
  span["startTimeUnixNano"] = UnixNano(s.start);
  span["endTimeUnixNano"] = UnixNano(s.end);
  span["attributes"] = EncodeAttributes(s.attributes);
  OrderedJson events = OrderedJson::array();
  for (const auto& e : s.events) {
    events.push_back({{"timeUnixNano", UnixNano(e.time)},
                      {"name", e.name},
                      {"attributes", EncodeAttributes(e.attributes)}});
  }
  span["events"] = std::move(events);
  OrderedJson status = OrderedJson::object();
  if (!s.status_message.empty()) status["message"] = s.status_message;
  status["code"] = static_cast<int>(s.status);
  span["status"] = std::move(status);
  return span;
}

// Holds nothing but the URL, so no span waits between calls: Export sends its batch once and
// returns the outcome, and Shutdown has nothing to flush.
class OtlpHttpExporter : public SpanExporter {
 public:
  explicit OtlpHttpExporter(std::string url) : url_(std::move(url)) {}

  base::Result<void> Export(const base::Context& ctx, const Resource& resource,
                            const std::vector<SpanData>& spans) override {
    if (spans.empty()) return base::Ok();
    http::transport::Request req;
    req.method = "POST";
    req.url = url_;
    req.ctx = ctx;
    req.headers.Set("Content-Type", "application/json");
    req.body = EncodeOTLP(resource, spans);
    auto resp = http::transport::DefaultTransport()->RoundTrip(req);
    if (!resp) return base::Fail(base::Error("failed to send to " + url_, resp.error()));
    auto body = resp->body->ReadAll();
    // A 3xx status that gets this far counts as a failure too.
    if (resp->status_code < 200 || resp->status_code > 299) {
      return base::Fail("failed to send to {}: {}", url_, resp->status);
    }
    return base::Ok();
  }

  base::Result<void> Shutdown(const base::Context&) override { return base::Ok(); }

 private:
  std::string url_;
};

}  // namespace

std::string EncodeOTLP(const Resource& resource, const std::vector<SpanData>& spans) {
  // One scope entry per tracer, in the order the tracers first appear.
  OrderedJson scopes = OrderedJson::array();
  // names[i] is the tracer of scopes[i], so the two must grow together. Spans from A, B, A give A
  // the first and third span and B the second. For a new name, i is the old size, which is the
  // index the push then fills.
  std::vector<std::string> names;
  for (const auto& s : spans) {
    auto it = std::find(names.begin(), names.end(), s.scope);
    size_t i = static_cast<size_t>(it - names.begin());
    if (it == names.end()) {
      names.push_back(s.scope);
      scopes.push_back({{"scope", {{"name", s.scope}}}, {"spans", OrderedJson::array()}});
    }
    scopes[i]["spans"].push_back(EncodeSpan(s));
  }
  OrderedJson resource_spans = {
      {"resource", {{"attributes", EncodeAttributes(resource.attributes)}}},
      {"scopeSpans", std::move(scopes)},
  };
  // The explicit array keeps resourceSpans a list, as OTLP expects, even though there is just one
  // resource.
  OrderedJson body = {{"resourceSpans", OrderedJson::array({std::move(resource_spans)})}};
  return base::DumpJSON(body);
}

// An endpoint with no path, or just a slash, gets /v1/traces, while /custom is kept as it stands
// with nothing added. An unset or blank variable means the default endpoint; one that cannot be
// parsed, or has a scheme other than http and https, is an error and does not fall back to it.
base::Result<std::unique_ptr<SpanExporter>> NewExporter(const base::Context& ctx) {
  const char* env = std::getenv("VORLAN_CLI_OTLP_ENDPOINT");
  std::string endpoint = base::TrimSpace(env == nullptr ? "" : env);
  if (endpoint.empty()) endpoint = kDefaultEndpoint;
  auto u = http::transport::ParseURL(endpoint);
  if (!u) {
    return base::Fail(base::Error::Wrapped(
        fmt::format("parse VORLAN_CLI_OTLP_ENDPOINT {}: {}", base::GoQuote(endpoint), u.error().Message()),
        u.error()));
  }
  std::string scheme;
  if (u->scheme.empty() || u->scheme == "http") {
    scheme = "http";
  } else if (u->scheme == "https") {
    scheme = "https";
  } else {
    return base::Fail("unsupported OTLP endpoint scheme {}", base::GoQuote(u->scheme));
  }
  std::string host = u->host.empty() ? std::string(kDefaultEndpoint.substr(7)) : u->host;
  std::string path = base::TrimSpace(u->EscapedPath());
  if (path.empty() || path == "/") path = kTracesPath;
  // path[0] exists, since an empty path was replaced just above.
  if (path[0] != '/') path = "/" + path;
  return std::unique_ptr<SpanExporter>(std::make_unique<OtlpHttpExporter>(scheme + "://" + host + path));
}

}  // namespace vorlan::telemetry::tracing
