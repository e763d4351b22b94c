// Distributed tracing: one tracing session per conversation session, with a
// root span "cli.session", child spans for steps such as tool calls, export
// over OTLP/HTTP (JSON) to a collector, and a transport wrapper that puts the
// trace context on every outgoing request (B3 single and multiple headers,
// W3C traceparent/tracestate, W3C baggage).
//
// The span model is our own and small: spans carry attributes, events and a
// status; a TracerProvider owns a batching processor (5 s schedule, 512 spans
// a batch, a bounded queue that drops when full) in front of an exporter.
// The processor has one worker thread per provider, started with it and
// stopped by Shutdown. Spans, providers and the wrapper are safe to use from
// any thread; a span guards its own fields.
//
// The process-wide provider records nothing: spans started under a context
// without a recording span do nothing, and Inject writes no headers then.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/transport/headers.h"
#include "http/transport/transport.h"

namespace vorlan::telemetry::tracing {

struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  std::string Hex() const;
};
struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  std::string Hex() const;
};

struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  bool sampled = false;
  std::string trace_state;  // W3C tracestate, as received
  bool remote = false;
  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
};

using AttributeValue = std::variant<std::string, int64_t, double, bool>;
struct Attribute {
  std::string key;
  AttributeValue value;
};
Attribute StringAttr(std::string key, std::string value);
Attribute IntAttr(std::string key, int64_t value);
Attribute FloatAttr(std::string key, double value);
Attribute BoolAttr(std::string key, bool value);

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

struct SpanStartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<Attribute> attributes;
};

struct SpanEvent {
  std::string name;
  base::TimePoint time;
  std::vector<Attribute> attributes;
};

// What an ended span hands to the processor.
struct SpanData {
  std::string scope;  // the tracer's name
  std::string name;
  SpanContext context;
  SpanID parent_span_id;
  SpanKind kind = SpanKind::kInternal;
  base::TimePoint start, end;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

class TracerProvider;
class Tracer;

class Span {
 public:
  virtual ~Span();
  virtual SpanContext Context() const = 0;
  virtual bool IsRecording() const = 0;
  virtual void SetAttributes(std::vector<Attribute> attributes) = 0;
  virtual void AddEvent(std::string name, std::vector<Attribute> attributes = {}) = 0;
  virtual void SetStatus(StatusCode code, std::string description = {}) = 0;
  // Hands the span to its provider once; later calls do nothing.
  virtual void End() = 0;
  // The provider that made it; null for spans that record nothing.
  virtual std::shared_ptr<TracerProvider> Provider() const = 0;
};

struct Resource {
  std::vector<Attribute> attributes;  // unique keys
};

class SpanExporter {
 public:
  virtual ~SpanExporter();
  virtual base::Result<void> Export(const base::Context& ctx, const Resource& resource,
                                    const std::vector<SpanData>& spans) = 0;
  virtual base::Result<void> Shutdown(const base::Context& ctx) = 0;
};

struct BatchOptions {
  base::Duration schedule = std::chrono::seconds(5);
  size_t max_batch = 512;
  size_t max_queue = 2048;
  base::Duration export_timeout = std::chrono::seconds(30);
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  static std::shared_ptr<TracerProvider> Create(std::unique_ptr<SpanExporter> exporter,
                                                Resource resource, BatchOptions batch = {});
  virtual ~TracerProvider();
  virtual std::shared_ptr<Tracer> GetTracer(const std::string& name) = 0;
  virtual const Resource& GetResource() const = 0;
  // Exports what is queued and stops the exporter; spans ended afterwards are
  // dropped. Returns the context's error when it ends first.
  virtual base::Result<void> Shutdown(const base::Context& ctx) = 0;

  // Used by spans as they end.
  virtual void OnEnd(SpanData span) = 0;
};

class Tracer {
 public:
  virtual ~Tracer();
  // A span under the span of ctx (or a root span), and ctx carrying it.
  virtual std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& ctx,
                                                                const std::string& name,
                                                                SpanStartOptions options = {}) = 0;
};

// The span ctx carries, or a non-recording span (with an invalid context when
// there is none at all).
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);
base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span);
// A context whose span is a remote parent that records nothing.
base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext sc);

struct BaggageMember {
  std::string key;
  std::string value;
};
base::Context ContextWithBaggage(const base::Context& ctx, std::vector<BaggageMember> members);
const std::vector<BaggageMember>* BaggageFromContext(const base::Context& ctx);

class Session {
 public:
  std::shared_ptr<TracerProvider> provider;
  std::shared_ptr<Tracer> tracer;
  std::shared_ptr<Span> root_span;
  bool enabled = false;

  bool Enabled() const { return enabled; }
  // Ends the root span and shuts the provider down within 5 seconds.
  base::Result<void> Shutdown(const base::Context& ctx);
};
// For a session that may be absent.
bool Enabled(const Session* session);
base::Result<void> Shutdown(Session* session, const base::Context& ctx);

struct SessionStart {
  base::Context ctx;  // carries the root span
  std::shared_ptr<Session> session;
};

// Disabled: the given context and a disabled session, nothing else.
base::Result<SessionStart> StartSession(const base::Context& ctx, std::string_view session_id,
                                        bool enabled, std::vector<Attribute> attributes = {});

std::pair<base::Context, std::shared_ptr<Span>> StartChild(const base::Context& ctx,
                                                           const std::string& name,
                                                           SpanStartOptions options = {});

// Writes the trace context headers of ctx's span; nothing when it has none.
void Inject(const base::Context& ctx, http::transport::Headers* headers);

class PropagatingRoundTripper : public http::transport::Transport {
 public:
  explicit PropagatingRoundTripper(std::shared_ptr<http::transport::Transport> next)
      : next_(std::move(next)) {}
  // Sends a copy of the request that carries the trace context of its ctx.
  base::Result<http::transport::Response> RoundTrip(const http::transport::Request& request) override;
  const std::shared_ptr<http::transport::Transport>& next() const { return next_; }

 private:
  std::shared_ptr<http::transport::Transport> next_;
};

// The transport itself when it already propagates, else a wrapper around it.
std::shared_ptr<http::transport::Transport> WrapTransport(
    std::shared_ptr<http::transport::Transport> transport);

// The OTLP/HTTP exporter VORLAN_CLI_OTLP_ENDPOINT names.
base::Result<std::unique_ptr<SpanExporter>> NewExporter(const base::Context& ctx);

// The OTLP/HTTP JSON body of one export.
std::string EncodeOTLP(const Resource& resource, const std::vector<SpanData>& spans);

}  // namespace vorlan::telemetry::tracing
