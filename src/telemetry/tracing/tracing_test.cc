/*
 * Checks tracing end to end against local HTTP servers: sessions start with an endpoint taken from
 * a scoped environment variable, and what the collector received is read back as requests and
 * JSON. Shutdown ties these tests together, since it drains the span queue; received posts are
 * therefore read after it. Other tests call endpoint parsing, header injection and OTLP encoding
 * directly. Environment variables and the extra root certificates are shared by the whole process,
 * so the tests depend on running one after another.
 */
#include "telemetry/tracing/tracing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "testing/http_server.h"

namespace vorlan::telemetry::tracing {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;

// Sets a variable, or unsets it for a null value, and puts the earlier state back on leaving the
// scope. An absent variable is remembered as an empty optional, so it is unset again rather than
// left as "". The name is kept as a bare pointer and must outlive the object; string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Searches the OTLP attribute list, an array of key/value objects. The marker for a missing key
// differs from "", which is what an attribute without a stringValue gives.
std::string AttrString(const base::Json& attrs, const std::string& key) {
  for (const auto& a : attrs) {
    if (a["key"] == key) return a["value"].value("stringValue", "");
  }
  return "<absent>";
}

TEST(TracingTest, SessionExportsOverTlsAndWrappedRequestsCarryTheContext) {
  HttpServer collector(HttpServer::Options{.tls = true});
  ASSERT_TRUE(collector.Start().has_value());
  collector.Route("POST", "/v1/traces").Always(Reply::Json(200, base::Json::object()));
  HttpServer service;
  ASSERT_TRUE(service.Start().has_value());
  service.Route("GET", "/ping").Always(Reply::Text(200, "pong"));

  http::transport::SetExtraRootCAs(collector.ca_pem());
  // The spaces and the trailing slash are there to be cleaned up: the posts are expected at
  // exactly /v1/traces. setenv copies the value, so the temporary string may die after this line.
  ScopedEnv endpoint("VORLAN_CLI_OTLP_ENDPOINT", (" " + collector.url() + "/ ").c_str());
  // service.name collides with the session's own and has to lose, while deployment has no rival
  // and has to survive; both are checked on the exported resource.
  ScopedEnv attrs("OTEL_RESOURCE_ATTRIBUTES", "service.name=other,deployment=test");

  auto started = StartSession(base::Context::Background(), " s-1 ", true, {StringAttr("cli.origin", "cli")});
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_TRUE(Enabled(started->session.get()));
  auto [child_ctx, child] = StartChild(started->ctx, "agent.tool.call", {SpanKind::kInternal, {IntAttr("n", 7)}});
  ASSERT_TRUE(child->IsRecording());

  auto wrapped = WrapTransport(http::transport::NewCurlTransport());
  // Wrapping twice must give back the same object, not a second layer.
  EXPECT_EQ(WrapTransport(wrapped), wrapped);
  http::transport::Request req;
  req.url = service.url() + "/ping";
  req.ctx = child_ctx;
  req.headers.Set("X-Mine", "1");
  auto resp = wrapped->RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  // One header, X-Mine, shows that the trace headers went onto a copy.
  EXPECT_EQ(req.headers.All().size(), 1u);  // the caller's request is untouched

  auto sent = service.Requests().at(0);
  std::string trace = child->Context().trace_id.Hex(), span = child->Context().span_id.Hex();
  EXPECT_TRUE(std::regex_match(sent.Header("traceparent"), std::regex("^00-[0-9a-f]{32}-[0-9a-f]{16}-0[01]$")))
      << sent.Header("traceparent");
  // Ends in -01 because the root is sampled and the child follows it. The span id is the child's,
  // as the request carries child_ctx.
  EXPECT_EQ(sent.Header("traceparent"), "00-" + trace + "-" + span + "-01");
  EXPECT_EQ(sent.Header("b3"), trace + "-" + span + "-1");
  EXPECT_EQ(sent.Header("X-B3-TraceId"), trace);
  EXPECT_EQ(sent.Header("X-B3-SpanId"), span);
  EXPECT_EQ(sent.Header("X-B3-Sampled"), "1");
  EXPECT_EQ(sent.Header("X-Mine"), "1");
  // A fresh root has no trace state and no baggage was set, so neither header may appear, not even
  // empty.
  EXPECT_FALSE(sent.headers.Has("tracestate"));
  EXPECT_FALSE(sent.headers.Has("baggage"));

  // Ends before Shutdown ends the root, which fixes the order of the spans checked below.
  child->End();
  ASSERT_TRUE(started->session->Shutdown(base::Context::Background()));
  http::transport::SetExtraRootCAs("");

  auto posts = collector.Requests();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].path, "/v1/traces");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  std::vector<base::Json> spans;
  base::Json resource;
  // Both spans normally arrive in one post, but a scheduled export could fall between the two
  // ends, so spans are gathered over all posts.
  for (const auto& p : posts) {
    auto body = p.JsonBody();
    ASSERT_TRUE(body) << p.body;
    for (const auto& rs : (*body)["resourceSpans"]) {
      resource = rs["resource"];
      for (const auto& ss : rs["scopeSpans"]) {
        EXPECT_EQ(ss["scope"]["name"], "cli");
        for (const auto& s : ss["spans"]) spans.push_back(s);
      }
    }
  }
  EXPECT_EQ(AttrString(resource["attributes"], "service.name"), "cli");
  EXPECT_EQ(AttrString(resource["attributes"], "deployment"), "test");
  EXPECT_EQ(AttrString(resource["attributes"], "cli.origin"), "cli");
  ASSERT_EQ(spans.size(), 2u);
  const base::Json& first = spans[0];  // the child ended first
  const base::Json& root = spans[1];
  EXPECT_EQ(root["name"], "cli.session");
  EXPECT_EQ(AttrString(root["attributes"], "cli.session_id"), "s-1");
  EXPECT_EQ(AttrString(root["attributes"], "cli.origin"), "cli");
  EXPECT_FALSE(root.contains("parentSpanId"));
  EXPECT_EQ(first["name"], "agent.tool.call");
  EXPECT_EQ(first["parentSpanId"], root["spanId"]);
  EXPECT_EQ(first["traceId"], root["traceId"]);
  // OTLP JSON writes 64-bit integers as strings, hence "7" and not 7.
  EXPECT_EQ(first["attributes"][0]["value"]["intValue"], "7");
}

TEST(TracingTest, EndpointRules) {
  struct Case {
    const char* endpoint;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"ftp://x", "unsupported OTLP endpoint scheme \"ftp\""},
      {"localhost:4318", "unsupported OTLP endpoint scheme \"localhost\""},
      {"127.0.0.1:4318",
       "parse VORLAN_CLI_OTLP_ENDPOINT \"127.0.0.1:4318\": parse \"127.0.0.1:4318\": first path segment in URL "
       "cannot contain colon"},
      {"http://h:x", "parse VORLAN_CLI_OTLP_ENDPOINT \"http://h:x\": parse \"http://h:x\": invalid port \":x\" after host"},
      {"", ""},
      {"http://127.0.0.1:9/custom", ""},
      {"https:///only-path", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VORLAN_CLI_OTLP_ENDPOINT", c.endpoint);
    auto exporter = NewExporter(base::Context::Background());
    if (c.error.empty()) {
      EXPECT_TRUE(exporter) << c.endpoint << ": " << exporter.error().Message();
      continue;
    }
    ASSERT_FALSE(exporter) << c.endpoint;
    EXPECT_EQ(exporter.error().Message(), c.error);
    auto started = StartSession(base::Context::Background(), "s", true);
    ASSERT_FALSE(started);
    // StartSession must pass the exporter's error on without wrapping it.
    EXPECT_EQ(started.error().Message(), c.error);
  }
}

TEST(TracingTest, ExporterPostsToTheGivenPath) {
  HttpServer collector;
  ASSERT_TRUE(collector.Start().has_value());
  collector.Route("POST", "/custom/traces").Always(Reply::Status(200));
  ScopedEnv env("VORLAN_CLI_OTLP_ENDPOINT", (collector.url() + "/custom/traces").c_str());
  auto started = StartSession(base::Context::Background(), "s", true);
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->session->Shutdown(base::Context::Background()));
  // The root is queued only when Shutdown ends it, so exactly one batch is posted.
  ASSERT_EQ(collector.Requests().size(), 1u);
  EXPECT_TRUE(collector.Misses().empty());
}

TEST(TracingTest, DisabledSessionChangesNothingAndShutsDownAtOnce) {
  // Its address is the context key. Finding 42 under it later shows that the given context came
  // back.
  static const char kKey = 0;
  base::Context ctx = base::WithValue(base::Context::Background(), &kKey, 42);
  auto started = StartSession(ctx, "s", false);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started->ctx.ValueAs<int>(&kKey), 42);
  EXPECT_FALSE(SpanFromContext(started->ctx)->Context().IsValid());
  EXPECT_FALSE(started->session->Enabled());
  EXPECT_FALSE(Enabled(nullptr));
  // Nothing to wait for: a context that is already over does not fail it.
  auto [over, end] = base::WithCancel(base::Context::Background());
  end();
  EXPECT_TRUE(started->session->Shutdown(over));
  EXPECT_TRUE(Shutdown(nullptr, over));
}

TEST(TracingTest, ShutdownReportsAnExportThatDidNotFinish) {
  HttpServer collector;
  ASSERT_TRUE(collector.Start().has_value());
  collector.Route("POST", "/v1/traces").Always(Reply::Hang());
  ScopedEnv env("VORLAN_CLI_OTLP_ENDPOINT", collector.url().c_str());
  auto started = StartSession(base::Context::Background(), "s", true);
  ASSERT_TRUE(started);
  // The caller's deadline, on a clock the test moves once the export hangs.
  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(clock), 300ms);
  // Written by the thread and read after the join, which orders the two. The optional also tells
  // whether Shutdown returned at all.
  std::optional<base::Result<void>> r;
  std::thread shutting([&, ctx = ctx] { r = started->session->Shutdown(ctx); });
  // Waiting for the request first makes sure the export is under way when time moves; otherwise
  // the deadline could pass before anything was sent.
  ASSERT_TRUE(collector.WaitForRequests(1, 30s));
  // Reaches the caller's 300 ms, well short of the session's own 5 s limit, so the error has to
  // come from the caller's deadline.
  clock->Advance(300ms);
  shutting.join();
  cancel();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_TRUE(base::Is(r->error(), base::kDeadlineExceeded)) << r->error().Message();
}

TEST(InjectTest, WritesOnlyWhatTheContextCarries) {
  http::transport::Headers none;
  Inject(base::Context::Background(), &none);
  auto [child_ctx, child] = StartChild(base::Context::Background(), "x");
  Inject(child_ctx, &none);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(child->IsRecording());
  Inject(base::Context::Background(), nullptr);

  SpanContext remote;
  // Any non-zero fill makes the ids valid, which Inject requires before it writes headers.
  remote.trace_id.bytes.fill(0xab);
  remote.span_id.bytes.fill(0x01);
  remote.sampled = false;
  remote.trace_state = "vendor=1";
  base::Context ctx = ContextWithRemoteSpanContext(base::Context::Background(), remote);
  ctx = ContextWithBaggage(ctx, {{"user", "a b"}, {"team", "t"}});
  // A child of a remote parent records nothing but carries the parent on.
  auto [under, span] = StartChild(ctx, "y");
  http::transport::Headers h;
  Inject(under, &h);
  // Carries the remote's own span id, since a child without a provider reuses its parent's
  // context. The flag is -00 because the remote is unsampled.
  EXPECT_EQ(h.Get("traceparent"), "00-" + remote.trace_id.Hex() + "-" + remote.span_id.Hex() + "-00");
  EXPECT_EQ(h.Get("x-b3-sampled"), "0");
  EXPECT_EQ(h.Get("tracestate"), "vendor=1");
  // Members keep their given order, and the space in "a b" is percent-encoded.
  EXPECT_EQ(h.Get("baggage"), "user=a%20b,team=t");
}

TEST(EncodeOTLPTest, WritesStatusEventsAndTypedValues) {
  SpanData s;
  s.scope = "cli";
  s.name = "n";
  s.context.trace_id.bytes.fill(1);
  s.context.span_id.bytes.fill(2);
  s.context.sampled = true;
  s.start = base::TimePoint(std::chrono::seconds(1));
  s.end = base::TimePoint(std::chrono::seconds(2));
  s.attributes = {BoolAttr("b", true), FloatAttr("f", 1.5)};
  // 1500 ms since the epoch has to come out as 1500000000 ns, so the fraction of a second must not
  // be lost.
  s.events = {{"e", base::TimePoint(std::chrono::milliseconds(1500)), {StringAttr("k", "v")}}};
  s.status = StatusCode::kError;
  s.status_message = "bad";
  auto body = base::ParseJSON(EncodeOTLP({{StringAttr("service.name", "cli")}}, {s}));
  ASSERT_TRUE(body);
  const auto& span = (*body)["resourceSpans"][0]["scopeSpans"][0]["spans"][0];
  EXPECT_EQ(span["startTimeUnixNano"], "1000000000");
  EXPECT_EQ(span["attributes"][0]["value"]["boolValue"], true);
  EXPECT_EQ(span["attributes"][1]["value"]["doubleValue"], 1.5);
  EXPECT_EQ(span["events"][0]["timeUnixNano"], "1500000000");
  EXPECT_EQ(span["status"], (base::Json{{"code", 2}, {"message", "bad"}}));
  // The kind was never set, so this is the default kInternal, written as its enum value 1.
  EXPECT_EQ(span["kind"], 1);
}

}  // namespace
}  // namespace vorlan::telemetry::tracing
