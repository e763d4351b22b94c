// What a loopback test server is told to answer, and what it saw.
//
// Request is a captured request; Reply, SseStream and Gate script the
// answers. Gate and SseStream are handles: copies share one state, so a test
// keeps a copy to open the gate, release a hang or wait for the stream's
// completion notice while the server holds the other. Every member of Gate and
// SseStream is safe to call from any thread; Reply and the builders are plain
// values, built on the test's thread before they are handed to a server.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorlan::testing {

namespace detail {
struct GateState;
struct StreamState;
struct Access;
}  // namespace detail

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of this name.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;  // exactly as sent: "/v1/items?b=2&a=1"
  std::string path;    // target before '?', still escaped ("/m/a%2Fb")
  std::string raw_query;
  std::map<std::string, std::vector<std::string>> query;  // unescaped
  Headers headers;
  std::string body;  // empty when the route sinks bodies
  std::uint64_t body_size = 0;
  std::string body_sha256;  // hex, set only when the route sinks bodies
  int connection = 0;  // serial of the TCP connection it came on, from 1

  std::string Query(std::string_view key) const;  // first value or ""
  std::string Header(std::string_view name) const { return headers.Get(name); }
  base::Result<nlohmann::json> JsonBody() const;
};

using RequestPredicate = std::function<bool(const Request&)>;

// A latch a test opens; what waits behind it proceeds once it is open.
class Gate {
 public:
  Gate();
  void Open();
  bool IsOpen() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::GateState> state_;
};

// "event: X\ndata: <json>\n\n" and "data: <json>\n\n".
std::string SseEvent(std::string_view event, const nlohmann::json& data);
std::string SseData(const nlohmann::json& data);

// How a stream ended; the completion notice of every SseStream.
enum class StreamOutcome {
  kCompleted,      // every chunk and the end of the body were written
  kClosed,         // FIN before the end of the body (CloseAfter)
  kReset,          // RST (ResetAfter)
  kReleased,       // a hang was released; the connection was closed (FIN)
  kClientGone,     // the client closed or reset the connection first
  kServerStopped,  // the server stopped while the stream was open
};
std::string_view StreamOutcomeName(StreamOutcome outcome);

// A streamed body: chunks written one by one, each optionally behind a gate.
// The body is chunked unless WithContentLength is set, in which case the
// declared length is the sum of all chunks, even those a fault keeps back.
// A stream is served to one request only.
class SseStream {
 public:
  SseStream();

  SseStream& Chunk(std::string bytes);
  // Written only after gate opens (and after the chunks before it).
  SseStream& Chunk(std::string bytes, Gate gate);
  SseStream& Event(std::string_view event, const nlohmann::json& data);
  SseStream& Event(std::string_view event, const nlohmann::json& data, Gate gate);
  SseStream& WithContentLength();

  // Faults, taking effect once k chunks have been written (k may be 0).
  SseStream& CloseAfter(std::size_t k);  // FIN without ending the body
  SseStream& ResetAfter(std::size_t k);  // SO_LINGER 0 close: the client sees RST
  SseStream& HangAfter(std::size_t k);   // silent until Release or server stop

  // Ends a hang by closing the connection; harmless at any other time.
  void Release();

  // Chunks handed to the connection so far (a chunk is counted before the
  // client can have read it).
  std::size_t ChunksWritten() const;
  bool Done() const;
  std::optional<StreamOutcome> Outcome() const;
  // The outcome once the stream has ended, or nullopt after timeout.
  std::optional<StreamOutcome> WaitDone(std::chrono::nanoseconds timeout) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::StreamState> state_;
};

// One scripted answer. Builders return *this so they chain:
//   Reply::Json(429, {{"error", {{"message", "slow down"}}}}).RetryAfterSeconds(2)
class Reply {
 public:
  Reply() = default;  // 200 with an empty body

  static Reply Status(int status);
  static Reply Text(int status, std::string body);  // text/plain; charset=utf-8
  static Reply Json(int status, const nlohmann::json& body);  // application/json
  // 200 text/event-stream, served from stream.
  static Reply Stream(SseStream stream);
  // A chunked body of total_bytes filler bytes in chunks of chunk_bytes,
  // written as fast as the client reads (for throughput measurements).
  static Reply Bulk(std::uint64_t total_bytes, std::size_t chunk_bytes = 1 << 20);
  // Never answers: silent until the client leaves or the server stops.
  static Reply Hang();

  Reply& WithStatus(int status);
  Reply& WithHeader(std::string name, std::string value);  // replaces
  Reply& WithBody(std::string body);
  // Waits this long after the request before answering.
  Reply& WithDelay(std::chrono::nanoseconds delay);
  // Answers only once gate opens (after any delay).
  Reply& After(Gate gate);
  Reply& RetryAfterSeconds(int seconds);
  // Retry-After as an HTTP date ("Tue, 15 Dec 2026 07:00:00 GMT").
  Reply& RetryAfterDate(std::chrono::system_clock::time_point when);

 private:
  friend struct detail::Access;
  enum class Kind { kFixed, kStream, kBulk, kHang };
  Kind kind_ = Kind::kFixed;
  int status_ = 200;
  Headers headers_;
  std::string body_;
  std::chrono::nanoseconds delay_{0};
  std::optional<Gate> gate_;
  std::optional<SseStream> stream_;
  std::uint64_t bulk_total_ = 0;
  std::size_t bulk_chunk_ = 0;
};

// The IMF-fixdate form of an HTTP date.
std::string HttpDate(std::chrono::system_clock::time_point when);

}  // namespace vorlan::testing
