// Tracing sessions, trace-context propagation and the transport wrapper.
#include <cstdlib>

#include "base/gostr.h"
#include "http/transport/url.h"
#include "llog/llog.h"
#include "telemetry/tracing/tracing.h"

namespace vorlan::telemetry::tracing {

namespace {

// Caps the whole shutdown, final exports included. It is laid over the caller's context, so an
// earlier deadline there still wins.
constexpr auto kShutdownLimit = std::chrono::seconds(5);

// Replaces the value when the key exists and appends otherwise, so keys stay unique and keep the
// position of their first insertion.
void Put(std::vector<Attribute>& attrs, Attribute a) {
  for (auto& x : attrs) {
    if (x.key == a.key) {
      x.value = std::move(a.value);
      return;
    }
  }
  attrs.push_back(std::move(a));
}

// OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values percent-decoded) and
// OTEL_SERVICE_NAME. What parses is kept even when an entry does not.
std::vector<Attribute> EnvResource(std::optional<base::Error>* err) {
  std::vector<Attribute> attrs;
  if (const char* raw = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest(raw);
    while (!rest.empty()) {
      std::string_view item = rest.substr(0, rest.find(','));
      // An item as long as the rest means no comma was left. Otherwise the extra character skips
      // the comma: "a=1,b=2" yields "a=1", then "b=2".
      rest = item.size() == rest.size() ? std::string_view() : rest.substr(item.size() + 1);
      if (base::TrimSpace(item).empty()) continue;
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        // Only the first bad entry is reported; later ones are skipped without replacing it.
        if (!*err) *err = base::Error(fmt::format("missing value: {}", base::GoQuote(item)));
        continue;
      }
      std::string key = base::TrimSpace(item.substr(0, eq));
      auto value = http::transport::PathUnescape(base::TrimSpace(item.substr(eq + 1)));
      if (key.empty() || !value) {
        if (!*err) *err = base::Error(fmt::format("invalid resource attribute: {}", base::GoQuote(item)));
        continue;
      }
      Put(attrs, StringAttr(std::move(key), std::move(*value)));
    }
  }
  // Read after the list so that it replaces a service.name given there. An empty value counts as
  // unset.
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name != nullptr && *name != '\0') {
    Put(attrs, StringAttr("service.name", name));
  }
  return attrs;
}

void HandleError(const base::Error& err) { llog::Print("tracing: " + err.Message()); }

}  // namespace

bool Enabled(const Session* session) { return session != nullptr && session->Enabled(); }

base::Result<void> Shutdown(Session* session, const base::Context& ctx) {
  if (session == nullptr) return base::Ok();
  return session->Shutdown(ctx);
}

base::Result<void> Session::Shutdown(const base::Context& ctx) {
  if (!enabled || !provider) return base::Ok();
  // The root span has to end first: once the provider is stopping, OnEnd drops what it is given
  // and the root would not be exported.
  if (root_span) root_span->End();
  auto [limited, cancel] = base::WithTimeout(ctx, kShutdownLimit);
  auto r = provider->Shutdown(limited);
  cancel();
  return r;
}

base::Result<SessionStart> StartSession(const base::Context& ctx, std::string_view session_id,
                                        bool enabled, std::vector<Attribute> attributes) {
  if (!enabled) return SessionStart{ctx, std::make_shared<Session>()};
  auto exporter = NewExporter(ctx);
  if (!exporter) return base::Fail(exporter.error());

  Resource ours;
  Put(ours.attributes, StringAttr("service.name", "cli"));
  for (const auto& a : attributes) {
    if (base::TrimSpace(a.key).empty()) {
      base::Error cause("invalid resource attribute: empty key");
      return base::Fail(base::Error::Wrapped("create tracing resource: " + cause.Message(), cause));
    }
    Put(ours.attributes, a);
  }
  std::optional<base::Error> env_err;
  Resource resource{EnvResource(&env_err)};
  // A malformed environment entry is logged and does not stop the session; the entries that parsed
  // are used.
  if (env_err) HandleError(*env_err);
  // Ours go in last and win: service.name=other in the environment still ends up as "cli", or as
  // the caller's own service.name if one was passed. Keys found only in the environment stay.
  for (auto& a : ours.attributes) Put(resource.attributes, std::move(a));

  auto session = std::make_shared<Session>();
  session->provider = TracerProvider::Create(std::move(*exporter), std::move(resource));
  session->tracer = session->provider->GetTracer("cli");
  std::vector<Attribute> root_attrs = {StringAttr("cli.session_id", base::TrimSpace(session_id))};
  // The resource took copies above, so the originals can be moved here. Each attribute ends up on
  // both the resource and the root span.
  for (auto& a : attributes) root_attrs.push_back(std::move(a));
  auto [span_ctx, root] = session->tracer->Start(ctx, "cli.session", {SpanKind::kInternal, std::move(root_attrs)});
  session->root_span = root;
  session->enabled = true;
  return SessionStart{span_ctx, session};
}

void Inject(const base::Context& ctx, http::transport::Headers* headers) {
  if (headers == nullptr) return;
  // Without a span in ctx this yields a non-recording one with an invalid context, so the next
  // check writes no headers at all, baggage included.
  SpanContext sc = SpanFromContext(ctx)->Context();
  if (!sc.IsValid()) return;
  std::string trace = sc.trace_id.Hex(), span = sc.span_id.Hex();
  std::string sampled = sc.sampled ? "1" : "0";
  // For ids T and S a sampled span gives b3 "T-S-1" and traceparent "00-T-S-01". An unsampled one
  // is still propagated, ending in "-0" and "-00".
  headers->Set("b3", trace + "-" + span + "-" + sampled);
  headers->Set("x-b3-traceid", trace);
  headers->Set("x-b3-spanid", span);
  headers->Set("x-b3-sampled", sampled);
  headers->Set("traceparent", "00-" + trace + "-" + span + (sc.sampled ? "-01" : "-00"));
  if (!sc.trace_state.empty()) headers->Set("tracestate", sc.trace_state);
  if (const auto* baggage = BaggageFromContext(ctx); baggage != nullptr && !baggage->empty()) {
    std::string value;
    for (const auto& m : *baggage) {
      if (!value.empty()) value += ',';
      // Values are escaped and keys are written as given: user with the value "a b" becomes
      // user=a%20b.
      value += m.key + "=" + http::transport::PathEscape(m.value);
    }
    headers->Set("baggage", value);
  }
}

base::Result<http::transport::Response> PropagatingRoundTripper::RoundTrip(
    const http::transport::Request& request) {
  http::transport::Request clone = request;
  Inject(clone.ctx, &clone.headers);
  return next_->RoundTrip(clone);
}

std::shared_ptr<http::transport::Transport> WrapTransport(
    std::shared_ptr<http::transport::Transport> transport) {
  // The cast looks at the outermost transport only; a propagating wrapper inside some other
  // transport is not noticed and gets wrapped again.
  if (std::dynamic_pointer_cast<PropagatingRoundTripper>(transport)) return transport;
  return std::make_shared<PropagatingRoundTripper>(std::move(transport));
}

}  // namespace vorlan::telemetry::tracing
