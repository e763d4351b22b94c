// Reading one streamed model call: provider events in, stream events out.
//
// processStream reads a Responses event stream to its end, emits the
// StreamEvents the window shows (text, reasoning, tool-call progress,
// tool-search results, errors) through the callback, and returns the
// response of the stream's terminal event ("response.completed", or
// "response.incomplete" returned alike). A stream that ends, cleanly or with
// a transport failure, after a response id but before a terminal event fails
// with the streamError "upstream stream ended before response.completed"
// (": " and the failure's text appended when there is one), which the retry
// policy retries; a cut-off stream is never mistaken for a whole answer. An
// event whose data does not decode (responses::kUndecodableEvent) ends the
// stream the same way wherever it comes before the terminal event, also
// before any response id; after the terminal event it is logged and the
// response stands. A clean end that never saw a response id returns neither
// response nor error.
//
// Threads: processStream runs on the model call's task and calls the
// callback there, in stream order. The stream's activity record is the only
// shared state: the idle watchdog reads it while the reader stores into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/events/stream_event.h"
#include "base/clock.h"
#include "base/error.h"
#include "responses/responses.h"

namespace vorlan::agent {

inline constexpr std::string_view kStreamEndedBeforeCompleted = "upstream stream ended before response.completed";

// The error of a failed stream: its text is message; Raw is the JSON behind
// the failure (possibly empty).
class streamError {
 public:
  streamError(std::string message, std::string raw) : message_(std::move(message)), raw_(std::move(raw)) {}
  const std::string& Message() const { return message_; }
  const std::string& Raw() const { return raw_; }
  // An error with Message() that carries this record (errorRaw finds it).
  base::Error AsError() const;

 private:
  std::string message_;
  std::string raw_;
};

// When a stream last showed a sign of life: Unix nanoseconds on the clock the
// idle watchdog reads as well, so a fake clock drives both. Touched by the
// reader at every event, read by the watchdog's thread.
class StreamActivity {
 public:
  // Touched at once; RealClock() when clock is null.
  explicit StreamActivity(std::shared_ptr<base::Clock> clock = nullptr);
  void Touch();
  base::TimePoint Last() const;
  const std::shared_ptr<base::Clock>& GetClock() const { return clock_; }

 private:
  std::shared_ptr<base::Clock> clock_;
  std::atomic<int64_t> nanos_{0};
};

// What processStream reads: the three reading operations of a stream.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual bool Next() = 0;
  virtual const responses::Event& Current() const = 0;
  virtual std::optional<base::Error> Err() const = 0;
};

// The client's stream as an EventSource (not owned).
class ClientEventSource : public EventSource {
 public:
  explicit ClientEventSource(responses::Stream* stream) : stream_(stream) {}
  bool Next() override { return stream_->Next(); }
  const responses::Event& Current() const override { return stream_->Current(); }
  std::optional<base::Error> Err() const override { return stream_->Err(); }

 private:
  responses::Stream* stream_;
};

using StreamCallback = std::function<void(const StreamEvent&)>;

struct StreamResult {
  std::optional<responses::Response> response;
  std::optional<base::Error> error;
};

// activity, when given, is touched at every event.
StreamResult processStream(EventSource& stream, const StreamCallback& callback, StreamActivity* activity);

std::optional<base::Error> streamErrorFromEvent(const responses::Event& event);
bool isGracefulPostCompletionStreamError(const std::optional<base::Error>& err);
std::string extractReasoningTextFromOutputItem(const responses::OutputItem& item);

struct InferredError {
  std::string message;
  bool found = false;
};
InferredError inferWebSocketErrorFromRaw(std::string_view raw, std::string_view event_type);

}  // namespace vorlan::agent
