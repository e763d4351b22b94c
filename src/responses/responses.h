// The project's own Responses API client, over http/transport.
//
// CreateRequest is the request body of one model call. Client::NewStreaming
// POSTs it to base URL + "/responses" with "stream": true and hands back a
// Stream of server-sent events; Client::New sends it without streaming and
// returns the whole Response. A reply whose status is not 2xx fails with an
// error that carries an APIError (find it with AsAPIError), before any event.
//
// Wire data stays here: an Event or Response keeps the JSON text it came
// from (Raw) and the few fields the engine reads, decoded once; output items
// keep the exact bytes the server sent, so the conversation window can take
// them as they are.
//
// Transport failures read as Go's client writes them, `Post "<url>": <cause>`,
// where the cause starts with one of the phrases the retry policy knows
// ("connection refused", "connection reset by peer", "unexpected EOF", ...)
// and a cancelled or expired context stays the cause (Is(err,
// base::kCanceled)).
//
// Threads: a Client is immutable after construction and safe from any
// thread. A Stream is read by one thread (Next, Current, Err); Close may come
// from any other thread at any time, unblocks a waiting Next and ends the
// transfer. Requests, events and responses are plain values.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tristate.h"
#include "http/transport/request_option.h"
#include "http/transport/transport.h"
#include "responses/sse.h"

namespace vorlan::responses {

// ---- request ----

struct ReasoningConfig {
  std::string effort;   // "low", "medium", "high", ...; "" leaves it out
  std::string summary;  // "auto", "concise", "detailed"; "" leaves it out
  bool empty() const { return effort.empty() && summary.empty(); }
};

// text.format of type "json_schema".
struct JSONSchemaFormat {
  std::string name;
  base::OrderedJson schema = base::OrderedJson::object();
  bool strict = true;
  std::string description;  // "" leaves it out
};

struct TextConfig {
  std::optional<JSONSchemaFormat> format;
  std::string verbosity;  // "" leaves it out
};

// The request's "text" member: {"format":{"type":"json_schema","name",
// "schema","strict"[,"description"]}[,"verbosity"]}, "{}" when both are
// unset. Fails only for a schema that JSON cannot hold.
base::Result<std::string> MarshalTextConfig(const TextConfig& text);

struct CreateRequest {
  std::string model;
  // The input as plain text, when set; otherwise the list of items.
  std::optional<std::string> input_text;
  // Input items, each one JSON object text sent exactly as given.
  std::vector<std::string> input;
  std::string instructions;  // "" leaves it out
  // "tools" entries, each one JSON text sent exactly as given.
  std::vector<std::string> tools;
  std::string previous_response_id;  // "" leaves it out
  base::Tristate<bool> store;
  base::Tristate<std::string> user;
  base::Tristate<std::string> service_tier;
  ReasoningConfig reasoning;  // left out when empty
  std::vector<std::string> include;
  std::optional<TextConfig> text;
  std::map<std::string, std::string> metadata;  // left out when empty
  base::Tristate<bool> parallel_tool_calls;
  // "auto", "none", "required" or an object; null leaves it out.
  base::Json tool_choice;
};

// The request body as sent: members in a fixed order, then the request
// options' top-level fields (an option's field replaces a member of the same
// name in place). Fails only for a value that JSON cannot hold (NaN).
base::Result<std::string> MarshalRequest(const CreateRequest& request, bool stream,
                                         const http::transport::RequestConfig& config);

// ---- response ----

struct Usage {
  int64_t input_tokens = 0;
  int64_t cached_tokens = 0;  // input_tokens_details.cached_tokens
  int64_t output_tokens = 0;
  int64_t reasoning_tokens = 0;  // output_tokens_details.reasoning_tokens
  int64_t total_tokens = 0;
};

struct ResponseErrorInfo {
  std::string code;
  std::string message;
};

// One output item: its JSON text as received and its top-level probes.
struct OutputItem {
  std::string raw;
  std::string type;
  std::string id;
  std::string call_id;

  // The item parsed (member order kept); fails for text that is not JSON.
  base::Result<base::OrderedJson> Object() const;
};

// Decodes one item's text; fails unless it is a JSON object.
base::Result<OutputItem> ParseOutputItem(std::string_view raw);

struct Response {
  std::string raw;  // the response object's JSON text as received
  std::string id;
  std::string object;
  std::string status;
  std::string model;
  std::string previous_response_id;
  std::vector<OutputItem> output;
  std::optional<Usage> usage;
  std::optional<ResponseErrorInfo> error;
  std::string incomplete_reason;  // incomplete_details.reason
  bool has_incomplete_details = false;

  // The output items' texts, in order (what the window takes in).
  std::vector<std::string> OutputJSON() const;
  // The concatenated output_text parts of every assistant message.
  std::string OutputText() const;
  // The concatenated output_text parts of every output item that has a
  // content list, whatever its type.
  std::string OutputTextOfEveryItem() const;
};

base::Result<Response> ParseResponse(std::string_view raw);

// Typed views of output items; nullopt when the item is of another type or
// cannot be read.
struct MessageView {
  std::string id, role, status, phase;
  std::string text;  // its output_text parts joined
};
struct FunctionCallView {
  std::string id, call_id, name, arguments, name_space, status;
};
struct CustomToolCallView {
  std::string id, call_id, name, input;
};
struct ReasoningView {
  std::string id, encrypted_content;
  std::vector<std::string> summary;  // summary parts' text
  std::vector<std::string> content;  // content parts' text
};
struct CompactionView {
  std::string id, encrypted_content, summary;
};
struct ToolSearchCallView {
  std::string id, call_id, status, execution;
  std::string arguments;  // JSON text; "" when absent
};
struct ToolSearchOutputView {
  std::string id, call_id, status, execution;
  std::string tools;  // JSON text of the "tools" list; "" when absent
};

std::optional<MessageView> AsMessage(const OutputItem& item);
std::optional<FunctionCallView> AsFunctionCall(const OutputItem& item);
std::optional<CustomToolCallView> AsCustomToolCall(const OutputItem& item);
std::optional<ReasoningView> AsReasoning(const OutputItem& item);
std::optional<CompactionView> AsCompaction(const OutputItem& item);
std::optional<ToolSearchCallView> AsToolSearchCall(const OutputItem& item);
std::optional<ToolSearchOutputView> AsToolSearchOutput(const OutputItem& item);

// ---- stream events ----

struct Event {
  std::string sse_event;  // the "event:" name, "" when none came
  std::string raw;        // the "data" JSON text
  std::string type;
  int64_t sequence_number = -1;
  int64_t output_index = -1;
  int64_t content_index = -1;
  std::string item_id;
  std::string delta;  // when it is text
  std::string text;
  // Error fields of an "error" event (top level).
  std::string code;
  std::string message;
  std::string param;
  std::optional<Response> response;
  std::optional<OutputItem> item;
};

// What ParseEvent's failure wraps ("decode stream event"): data that is not
// a JSON object, or an item in it that does not read. A stream fails with it
// at the first such event.
extern const base::Error kUndecodableEvent;

// Decodes one event's data; fails unless it is a JSON object.
base::Result<Event> ParseEvent(std::string_view data, std::string_view sse_event = {});

// ---- errors ----

// A reply whose status is not 2xx.
struct APIError {
  int status_code = 0;
  std::string type;
  std::string code;
  std::string message;
  std::string param;
  std::string request_method;
  std::string request_url;
  http::transport::Headers response_headers;
  // The reply as Go's httputil.DumpResponse writes it: status line, headers,
  // a blank line, the body.
  std::string response_dump;
  // The JSON of the body's "error" object, else the whole body.
  std::string raw_json;
  // The whole body.
  std::string body;

  // `POST "<url>": 429 Too Many Requests <raw json>`.
  std::string Text() const;
  // An error with Text() that carries this record.
  base::Error AsError() const;
};

// The APIError err carries or wraps, or null.
std::shared_ptr<const APIError> AsAPIError(const base::Error& err);

// Builds the APIError of a reply whose body was read.
APIError NewAPIError(const std::string& method, const std::string& url, const http::transport::Response& reply,
                     std::string body);

// ---- client ----

class Stream {
 public:
  Stream(http::transport::Response reply, std::string method, std::string url);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next event; false at the end of the stream ("[DONE]" or the end of
  // the body), on a failure (see Err) or once closed.
  bool Next();
  // The event the last successful Next decoded.
  const Event& Current() const { return current_; }
  // The failure that ended the stream, or nullopt after a clean end.
  std::optional<base::Error> Err() const { return err_; }
  // Ends the transfer; a Next waiting for bytes returns false. Safe from
  // any thread, idempotent.
  void Close();

  const http::transport::Headers& Headers() const { return headers_; }
  int StatusCode() const { return status_code_; }

 private:
  std::unique_ptr<http::transport::Body> body_;
  http::transport::Headers headers_;
  int status_code_ = 0;
  std::string method_, url_;
  SseParser parser_;
  std::vector<SseMessage> queue_;
  size_t queue_pos_ = 0;
  Event current_;
  std::optional<base::Error> err_;
  bool done_ = false;
  std::atomic<bool> closed_{false};
  std::string buf_;
};

class Client {
 public:
  explicit Client(http::transport::RequestOptions options = {});

  // Streams a response; per-call options apply after the client's.
  base::Result<std::unique_ptr<Stream>> NewStreaming(const base::Context& ctx, const CreateRequest& request,
                                                     const http::transport::RequestOptions& options = {}) const;
  // One whole response without streaming.
  base::Result<Response> New(const base::Context& ctx, const CreateRequest& request,
                             const http::transport::RequestOptions& options = {}) const;

  const http::transport::RequestOptions& options() const { return options_; }

 private:
  http::transport::RequestOptions options_;
};

// base + "/responses", a trailing slash of base dropped.
std::string ResponsesURL(std::string_view base_url);

}  // namespace vorlan::responses
