/*
 * Turns the events of one model call into StreamEvents for the callback and one final result.
 * processStream pulls events until the source stops or an error event arrives. It keeps the latest
 * response snapshot itself and leaves output items and reasoning to a Reader, which holds the
 * state of that one stream. After the loop, the snapshot, the terminal flag and the stream's own
 * error decide the result, and finished items are merged into the response only on success.
 * StreamActivity is stamped on each event, so that other code can tell how long the stream has
 * been silent.
 */
#include "agent/model/process_stream.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "agent/toolset/tool_search_tracker.h"
#include "base/gostr.h"
#include "llog/llog.h"
#include "responses/error_detail.h"

namespace vorlan::agent {

namespace {

// Attaches a heap copy of e as typed detail, since callers pass temporaries and locals that are
// gone before the error is read.
base::Error Carry(const streamError& e, const base::Error* cause) {
  base::Error err = cause != nullptr ? base::Error::Wrapped(e.Message(), *cause) : base::Error(e.Message());
  responses::AttachDetail<streamError>(err, std::make_shared<const streamError>(e));
  return err;
}

// A missing key, a value that is not a string and a blank string all give "", so callers need one
// test; a numeric code such as 500 is passed over.
std::string JsonText(const base::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return base::TrimSpace(it->get<std::string>());
}

// Holds the state of one stream. Between a reasoning start event and its complete event open_ is
// true and text_ holds the deltas so far. The callback is kept by reference, so it must outlive
// the Reader.
class Reader {
 public:
  Reader(const StreamCallback& cb) : cb_(cb) {}

  void Emit(StreamEvent ev) {
    if (cb_) cb_(ev);
  }
  void Emit(const char* type) {
    StreamEvent ev;
    ev.Type = type;
    Emit(std::move(ev));
  }

  // Ends a reasoning block when something else follows it, using the gathered deltas as its text.
  // It does nothing when no block is open, so it can be called before any other event.
  void CloseReasoning() {
    if (!open_) return;
    StreamEvent ev;
    ev.Type = kStreamEventReasoningComplete;
    ev.ReasoningText = std::move(text_);
    Emit(std::move(ev));
    open_ = false;
    // A moved-from string has an unspecified value, so it is cleared before the next block appends
    // to it.
    text_.clear();
  }

  // The finished text wins over the gathered deltas, which serve only when it is empty: deltas
  // "ab" and "c" with an empty text complete as "abc". Both the text's done event and the item's
  // done event lead here; the second finds the block closed and emits nothing.
  void CompleteReasoning(const std::string& text) {
    if (!open_) return;
    StreamEvent ev;
    ev.Type = kStreamEventReasoningComplete;
    ev.ReasoningText = text.empty() ? text_ : text;
    Emit(std::move(ev));
    open_ = false;
    text_.clear();
  }

  // Opens a block when none is open, so a delta that comes without an added item, or after an
  // earlier part was completed, still follows a start event.
  void ReasoningDelta(const std::string& delta) {
    if (!open_) {
      Emit(kStreamEventReasoningStart);
      open_ = true;
      text_.clear();
    }
    text_ += delta;
    StreamEvent ev;
    ev.Type = kStreamEventReasoningDelta;
    ev.ReasoningDelta = delta;
    Emit(std::move(ev));
  }

  void ToolEvent(const char* type, std::string id, std::string call_id, std::string name) {
    StreamEvent ev;
    ev.Type = type;
    ev.ToolCallID = std::move(id);
    ev.ToolCallCallID = std::move(call_id);
    ev.ToolName = std::move(name);
    Emit(std::move(ev));
  }

  // Needs e.item to be set, which processStream checks before calling. Item types not named here
  // emit nothing.
  void ItemAdded(const responses::Event& e) {
    const responses::OutputItem& item = *e.item;
    const std::string& type = item.type;
    if (type == "message") {
      CloseReasoning();
      Emit(kStreamEventMessageStart);
    } else if (type == "reasoning") {
      // An earlier block may still be open; closing it first keeps start and complete events
      // paired.
      CloseReasoning();
      Emit(kStreamEventReasoningStart);
      open_ = true;
      text_.clear();
    } else if (type == "compaction") {
      Emit(kStreamEventCompactionStarted);
    } else if (type == "function_call") {
      CloseReasoning();
      auto call = responses::AsFunctionCall(item);
      if (!call) return;
      // The item id comes first because later argument deltas are reported under the event's item
      // id; the call id only stands in when there is none.
      std::string id = call->id.empty() ? call->call_id : call->id;
      if (!id.empty()) {
        ToolEvent(kStreamEventToolCallStart, id, base::TrimSpace(call->call_id), base::TrimSpace(call->name));
      }
    } else if (type == kToolSearchCallType) {
      CloseReasoning();
      auto reg = tracker_.registerCall(static_cast<int>(e.output_index), ItemJSON(item));
      if (!reg.ok) return;
      ToolEvent(kStreamEventToolCallStart, reg.timeline_id, "", "tool_search");
      // Arguments already known at registration go out as one delta, after the start event that
      // introduces their id.
      if (!reg.arguments_json.empty()) {
        StreamEvent ev;
        ev.Type = kStreamEventToolCallDelta;
        ev.ToolCallID = reg.timeline_id;
        ev.ArgumentsDelta = reg.arguments_json;
        Emit(std::move(ev));
      }
    }
  }

  void ItemDone(const responses::Event& e) {
    const responses::OutputItem& item = *e.item;
    // Kept for every item type, also those that emit no event below, because
    // ReconcileStreamedOutput compares the whole list with the response's.
    streamed_.push_back(item);
    const std::string& type = item.type;
    if (type == "function_call") {
      auto call = responses::AsFunctionCall(item);
      std::string id, call_id, name;
      if (call) {
        id = call->id.empty() ? call->call_id : call->id;
        call_id = base::TrimSpace(call->call_id);
        name = base::TrimSpace(call->name);
      }
      ToolEvent(kStreamEventToolCallComplete, id, call_id, name);
    } else if (type == "reasoning") {
      CompleteReasoning(extractReasoningTextFromOutputItem(item));
    } else if (type == kToolSearchCallType) {
      auto res = tracker_.resolveCall(static_cast<int>(e.output_index), ItemJSON(item));
      if (res.ok) ToolEvent(kStreamEventToolCallComplete, res.timeline_id, "", "tool_search");
    } else if (type == kToolSearchOutputType) {
      auto m = tracker_.matchOutput(static_cast<int>(e.output_index), ItemJSON(item));
      if (!m.ok) return;
      // An output that matches no earlier call gets a start event first, so its result does not
      // refer to an id the callback has never seen.
      if (!m.matched) ToolEvent(kStreamEventToolCallStart, m.timeline_id, "", "tool_search");
      StreamEvent ev;
      ev.Type = kStreamEventToolResult;
      ev.ToolCallID = m.timeline_id;
      ev.ToolName = "tool_search";
      ev.ToolResult = m.summary_text;
      ev.ToolResultData = Share(m.summary_record);
      Emit(std::move(ev));
    }
  }

  // Empties the list, so call it once, after the last event.
  std::vector<responses::OutputItem> TakeStreamed() { return std::move(streamed_); }

 private:
  // Raw text that does not parse becomes an empty object, so the tracker gets JSON in either case.
  static base::Json ItemJSON(const responses::OutputItem& item) {
    auto j = base::ParseJSON(item.raw);
    return j ? std::move(*j) : base::Json::object();
  }

  const StreamCallback& cb_;
  std::vector<responses::OutputItem> streamed_;  // every finished item, in stream order
  bool open_ = false;
  std::string text_;
  ToolSearchStreamTracker tracker_;
};

// Two items are the same output item when they share an item id, or, both
// without one, a call id; items with neither are compared whole.
bool SameItem(const responses::OutputItem& a, const responses::OutputItem& b) {
  if (!a.id.empty() || !b.id.empty()) return a.id == b.id;
  if (!a.call_id.empty() || !b.call_id.empty()) return a.call_id == b.call_id;
  return a.raw == b.raw;
}

// The streamed items are the turn's output: a completed response without an
// output list (the protocol allows it, and some proxies send it so) takes
// them whole, and a list that lacks some of them gets them appended.
void ReconcileStreamedOutput(responses::Response& response, std::vector<responses::OutputItem> streamed) {
  if (response.output.empty()) {
    response.output = std::move(streamed);
    return;
  }
  size_t missing = 0;
  // Items appended here are compared too, so a repeated item is added once: list [a] with streamed
  // [a, b, b] becomes [a, b]. Additions go at the end whatever their place in the stream: list [b]
  // with streamed [a, b] becomes [b, a].
  for (responses::OutputItem& item : streamed) {
    bool listed = false;
    for (const responses::OutputItem& have : response.output) {
      if (SameItem(have, item)) {
        listed = true;
        break;
      }
    }
    if (listed) continue;
    response.output.push_back(std::move(item));
    ++missing;
  }
  if (missing > 0) {
    llog::Print(fmt::format("response {}: the completed output list lacked {} streamed item(s); they are kept",
                            response.id, missing));
  }
}

}  // namespace

base::Error streamError::AsError() const { return Carry(*this, nullptr); }

StreamActivity::StreamActivity(std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::RealClock()) {
  // Counts construction as activity, so Last() has a meaningful time before the first event
  // arrives.
  Touch();
}

// Relaxed order is enough because the time is the only thing handed over; no other data may be
// published through it.
void StreamActivity::Touch() {
  nanos_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count(),
               std::memory_order_relaxed);
}

base::TimePoint StreamActivity::Last() const {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::nanoseconds(nanos_.load(std::memory_order_relaxed))));
}

// Returns a response, an error, or neither when the stream ends cleanly before any response began,
// so callers must handle both being empty. activity may be null.
StreamResult processStream(EventSource& stream, const StreamCallback& callback, StreamActivity* activity) {
  Reader r(callback);
  std::optional<responses::Response> snapshot;
  bool terminal = false;
  while (stream.Next()) {
    if (activity != nullptr) activity->Touch();
    const responses::Event& e = stream.Current();
    // A response without an id does not replace the snapshot here; only response.completed below
    // accepts one.
    if (e.response && !base::TrimSpace(e.response->id).empty()) snapshot = *e.response;
    const std::string& t = e.type;
    // Ends the call at once: later events stay unread and the items gathered so far are dropped.
    // Open reasoning is closed first, so its complete event precedes the error event.
    if (t == "error" || t == "response.failed") {
      r.CloseReasoning();
      std::optional<base::Error> err = streamErrorFromEvent(e);
      StreamEvent ev;
      ev.Type = kStreamEventError;
      ev.Error = err;
      r.Emit(std::move(ev));
      return {std::nullopt, err};
    }
    if (t == "response.completed") {
      r.CloseReasoning();
      if (e.response) snapshot = *e.response;
      // The code after the loop dereferences the snapshot when terminal is set, so an end event
      // counts only if some response is known. A completed event without a response can still
      // finish with the snapshot of an earlier event.
      terminal = snapshot.has_value();
    } else if (t == "response.incomplete") {
      // An incomplete response also ends the stream properly and is returned as a response, not as
      // an error.
      terminal = snapshot.has_value();
    } else if (t == "response.output_text.delta" || t == "response.message.delta") {
      StreamEvent ev;
      ev.Type = kStreamEventTextDelta;
      ev.TextDelta = e.delta;
      r.Emit(std::move(ev));
    } else if (t == "response.reasoning_text.delta" || t == "response.reasoning_summary_text.delta") {
      r.ReasoningDelta(e.delta);
    } else if (t == "response.reasoning_text.done" || t == "response.reasoning_summary_text.done") {
      r.CompleteReasoning(e.text);
    } else if (t == "response.function_call_arguments.delta") {
      StreamEvent ev;
      ev.Type = kStreamEventToolCallDelta;
      ev.ToolCallID = e.item_id;
      ev.ArgumentsDelta = e.delta;
      r.Emit(std::move(ev));
    } else if (t == "response.output_item.added" && e.item) {
      r.ItemAdded(e);
    } else if (t == "response.output_item.done" && e.item) {
      r.ItemDone(e);
    }
  }
  std::optional<base::Error> err = stream.Err();
  // An event that is not JSON is a garbled stream: what came before it
  // stands, what it held is lost, so the reply is as good as cut off.
  const bool undecodable = err && err->Is(responses::kUndecodableEvent);
  if (terminal) {
    // Over HTTP/1.1 a gateway that tears the connection down right after the
    // terminal event shows as a reset, where HTTP/2 shows the harmless
    // stream errors isGracefulPostCompletionStreamError knows.
    bool reset = err && err->Message().find("connection reset by peer") != std::string::npos;
    if (undecodable) {
      llog::Print(fmt::format("response {}: an event after its end did not decode and was dropped: {}",
                              snapshot->id, err->Message()));
    }
    // Any other error outweighs the completed response, which is then not returned.
    if (!err || reset || undecodable || isGracefulPostCompletionStreamError(err)) {
      ReconcileStreamedOutput(*snapshot, r.TakeStreamed());
      return {std::move(snapshot), std::nullopt};
    }
    return {std::nullopt, err};
  }
  if (!snapshot && !undecodable) return {std::nullopt, err};
  // A response began but never finished: its partial text must not pass for
  // an answer. Cancellation stays what it is.
  if (err && (err->Is(base::kCanceled) || err->Is(base::kDeadlineExceeded))) return {std::nullopt, err};
  std::string message(kStreamEndedBeforeCompleted);
  if (err) message += ": " + err->Message();
  streamError se(message, "");
  return {std::nullopt, Carry(se, err ? &*err : nullptr)};
}

// Matches lowercased parts of the message, so it is meaningful only after a terminal event; before
// one, the same texts mean the reply was cut off.
bool isGracefulPostCompletionStreamError(const std::optional<base::Error>& err) {
  if (!err) return false;
  std::string m = base::ToLowerASCII(base::TrimSpace(err->Message()));
  if (m.empty()) return false;
  for (const char* s : {"internal_error", "stream id", "http2", "unexpected eof", "server sent goaway"}) {
    if (m.find(s) != std::string::npos) return true;
  }
  return false;
}

// Gives nothing for event types other than these two.
std::optional<base::Error> streamErrorFromEvent(const responses::Event& event) {
  if (event.type == "error") {
    std::string m = base::TrimSpace(event.message);
    return streamError(m.empty() ? "response stream error" : m, "").AsError();
  }
  if (event.type == "response.failed") {
    if (event.response && !event.response->status.empty()) {
      std::string raw = base::TrimSpace(event.response->raw);
      // Passing the event type makes the payload count as failing, so any JSON object yields a
      // message: {"error":{"message":"quota"}} gives "quota". The fixed text remains for a payload
      // that is not an object.
      auto found = inferWebSocketErrorFromRaw(raw, "response.failed");
      return streamError(found.found ? found.message : "response failed", raw).AsError();
    }
    return streamError("response failed", "").AsError();
  }
  return std::nullopt;
}

// Tries the error object, then the top-level message, then the whole payload; the last two need a
// sign of failure.
InferredError inferWebSocketErrorFromRaw(std::string_view raw, std::string_view event_type) {
  auto parsed = base::ParseJSON(raw);
  if (!parsed || !parsed->is_object()) return {};
  const base::Json& o = *parsed;
  std::string t = base::ToLowerASCII(base::TrimSpace(event_type));
  if (t.empty()) t = base::ToLowerASCII(JsonText(o, "type"));
  int64_t status = 0;
  // A status that is text, such as "failed", leaves 0 here. Infinity and NaN are skipped because
  // converting them to an integer is undefined.
  if (auto it = o.find("status"); it != o.end() && it->is_number()) {
    double v = it->get<double>();
    if (std::isfinite(v)) status = static_cast<int64_t>(std::trunc(v));
  }
  bool failing = status >= 400 || t.find("error") != std::string::npos || t.find("failed") != std::string::npos;
  if (auto it = o.find("error"); it != o.end() && it->is_object()) {
    // The first text that is not blank wins: a blank message with code "rate_limit" gives
    // "rate_limit". An error object is enough by itself, even if failing is false.
    for (const char* key : {"message", "code", "type"}) {
      std::string s = JsonText(*it, key);
      if (!s.empty()) return {s, true};
    }
  }
  std::string message = JsonText(o, "message");
  // An ordinary event may carry a message as well, so it counts as an error only with a failing
  // status or type.
  if (!message.empty() && failing) return {message, true};
  if (failing) {
    std::string all = base::TrimSpace(raw);
    return {all.empty() ? "unknown websocket error (empty error payload)" : all, true};
  }
  return {};
}

// Prefers the summary and uses the content only when every summary part is blank. Parts are
// trimmed and joined by line breaks, so " a ", "" and "b" give two lines, a and b. An empty result
// makes CompleteReasoning fall back to the gathered deltas.
std::string extractReasoningTextFromOutputItem(const responses::OutputItem& item) {
  auto view = responses::AsReasoning(item);
  if (!view) return "";
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
      std::string s = base::TrimSpace(p);
      if (s.empty()) continue;
      if (!out.empty()) out += '\n';
      out += s;
    }
    return out;
  };
  std::string text = join(view->summary);
  return text.empty() ? join(view->content) : text;
}

}  // namespace vorlan::agent
