// Private to src/testing: the shared state behind the script handles.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/script.h"

namespace vorlan::testing::detail {

// Tells one server's io thread that a gate it may be waiting on has opened.
// The server disables it before it stops, so a gate opened late posts nothing
// to an io context that is going away.
class Waker {
 public:
  explicit Waker(std::function<void()> wake) : wake_(std::move(wake)) {}
  void Wake();
  void Disable();

 private:
  std::mutex mu_;
  std::function<void()> wake_;  // guarded by mu_; empty once disabled
};

struct GateState {
  std::mutex mu;
  bool open = false;                          // guarded by mu
  std::vector<std::weak_ptr<Waker>> watchers;  // guarded by mu

  // True when open; otherwise waker is woken when the gate opens.
  bool OpenOrWatch(const std::shared_ptr<Waker>& waker);
};

enum class Fault { kNone, kClose, kReset, kHang };

struct StreamChunk {
  std::string bytes;
  std::optional<Gate> gate;
};

struct StreamState {
  // Set by the builder before the stream is served, then read-only.
  std::vector<StreamChunk> chunks;
  bool content_length = false;
  Fault fault = Fault::kNone;
  std::size_t fault_after = 0;
  Gate release;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool served = false;                   // guarded by mu
  std::size_t written = 0;               // guarded by mu
  std::optional<StreamOutcome> outcome;  // guarded by mu

  // Claims the stream for one request; false when it was served before.
  bool Claim();
  void CountWritten();
  // The first outcome wins.
  void Finish(StreamOutcome outcome);
};

struct Access {
  static const std::shared_ptr<GateState>& State(const Gate& gate) { return gate.state_; }
  static const std::shared_ptr<StreamState>& State(const SseStream& s) { return s.state_; }

  using Kind = Reply::Kind;
  static Kind KindOf(const Reply& r) { return r.kind_; }
  static int Status(const Reply& r) { return r.status_; }
  static const Headers& HeadersOf(const Reply& r) { return r.headers_; }
  static const std::string& Body(const Reply& r) { return r.body_; }
  static std::chrono::nanoseconds Delay(const Reply& r) { return r.delay_; }
  static const std::optional<Gate>& GateOf(const Reply& r) { return r.gate_; }
  static const std::optional<SseStream>& StreamOf(const Reply& r) { return r.stream_; }
  static std::uint64_t BulkTotal(const Reply& r) { return r.bulk_total_; }
  static std::size_t BulkChunk(const Reply& r) { return r.bulk_chunk_; }
};

}  // namespace vorlan::testing::detail
