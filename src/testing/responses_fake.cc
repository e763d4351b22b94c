/*
 * Scripts Responses API traffic for tests and then checks what the client sent back. Item builders
 * make JSON values, the stream's methods wrap them in numbered events, and the rendering methods
 * turn those events into SSE bytes, whole or cut. The fake queues each reply on an HttpServer
 * route and records beside it which response id and items that reply stands for. The pairing check
 * later replays the received bodies against these records by position, so reply queue, records and
 * filtered requests must keep the same order. Records are guarded by a mutex; the streams have no
 * lock.
 */
#include "testing/responses_fake.h"

#include <map>
#include <set>
#include <utility>

namespace vorlan::testing {

// ---- items ----

Json MessageItem(std::string_view id, std::string_view text, std::string_view status) {
  // Json::array() makes the empty annotations print as [] and, below, forces content to be a
  // one-element array; a bare brace list holding one Json could be taken as that value itself.
  Json part = {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
  return {{"type", "message"}, {"id", id},           {"status", status},
          {"role", "assistant"}, {"content", Json::array({part})}};
}

Json ReasoningItem(std::string_view id, const std::vector<std::string>& summary, std::string_view encrypted) {
  // Starting from an array rather than a default Json keeps an empty summary as [] instead of
  // null.
  Json parts = Json::array();
  for (const auto& s : summary) parts.push_back({{"type", "summary_text"}, {"text", s}});
  Json item = {{"type", "reasoning"}, {"id", id}, {"summary", parts}};
  // Left out when empty, which is how Reasoning() announces an item whose encrypted content
  // arrives with the done event.
  if (!encrypted.empty()) item["encrypted_content"] = encrypted;
  return item;
}

// An empty id or call_id drops the member altogether rather than sending "". The pairing check
// reads a missing call_id as "", so such a call is matched under the empty id.
Json FunctionCallItem(std::string_view id, std::string_view call_id, std::string_view name,
                      std::string_view arguments, std::string_view status) {
  Json item = {{"type", "function_call"}};
  if (!id.empty()) item["id"] = id;
  if (!call_id.empty()) item["call_id"] = call_id;
  item["name"] = name;
  item["arguments"] = arguments;
  item["status"] = status;
  return item;
}

// Unlike a function call, the ids are written even when empty, and the item carries no status.
Json CustomToolCallItem(std::string_view id, std::string_view call_id, std::string_view name,
                        std::string_view input) {
  return {{"type", "custom_tool_call"}, {"id", id}, {"call_id", call_id}, {"name", name}, {"input", input}};
}

// The pairing check ignores this type and its output, so a search call may stay unanswered without
// a violation.
Json ToolSearchCallItem(std::string_view id, std::string_view call_id, const Json& arguments) {
  Json item = {{"type", "tool_search_call"}, {"id", id}};
  if (!call_id.empty()) item["call_id"] = call_id;
  item["arguments"] = arguments;
  item["execution"] = "server";
  item["status"] = "completed";
  return item;
}

Json ToolSearchOutputItem(std::string_view id, std::string_view call_id, const Json& tools) {
  Json item = {{"type", "tool_search_output"}, {"id", id}};
  if (!call_id.empty()) item["call_id"] = call_id;
  item["execution"] = "server";
  item["status"] = "completed";
  item["tools"] = tools;
  return item;
}

Json CompactionItem(std::string_view id, std::string_view encrypted_content) {
  return {{"type", "compaction"}, {"id", id}, {"encrypted_content", encrypted_content}};
}

// Cached and reasoning tokens are shares of the input and output counts and are not added again:
// (10, 2, 5, 1) gives total_tokens 15.
Json UsageObject(int64_t input, int64_t cached, int64_t output, int64_t reasoning) {
  return {{"input_tokens", input},
          {"input_tokens_details", {{"cached_tokens", cached}}},
          {"output_tokens", output},
          {"output_tokens_details", {{"reasoning_tokens", reasoning}}},
          {"total_tokens", input + output}};
}

// created_at and the model are constants, so the same arguments give the same bytes on every run.
// A null usage leaves the member out.
Json ResponseObject(std::string_view id, std::string_view status, const Json& output, const Json& usage) {
  Json r = {{"id", id}, {"object", "response"}, {"created_at", 1765000000}, {"status", status},
            {"model", "gpt-test"}, {"output", output}};
  if (!usage.is_null()) r["usage"] = usage;
  return r;
}

// ---- stream ----

ResponsesStream::ResponsesStream(std::string response_id, std::string model)
    : id_(std::move(response_id)), model_(std::move(model)) {}

// The skeleton shared by the lifecycle events: empty output and no usage, since nullptr becomes a
// null Json. Assigning model replaces the default value in place, so the key order stays the same.
Json ResponsesStream::Response(std::string_view status) const {
  Json r = ResponseObject(id_, status, Json::array(), nullptr);
  r["model"] = model_;
  return r;
}

// Common path of the typed events. The type goes in first and sequence_number last, because
// ordered_json prints keys in insertion order. Numbers start at 0 and rise by one for each event
// made here; DoneMarker() and Event() bypass this method and use up no number.
ResponsesStream& ResponsesStream::Push(std::string type, Json data) {
  Json ev = {{"type", type}};
  for (auto& [k, v] : data.items()) ev[k] = v;
  // Set after the copy loop so that the stream's own number wins over one in data.
  ev["sequence_number"] = seq_++;
  events_.push_back(Ev{std::move(type), std::move(ev), ""});
  return *this;
}

ResponsesStream& ResponsesStream::Created() { return Push("response.created", {{"response", Response("in_progress")}}); }
ResponsesStream& ResponsesStream::InProgress() {
  return Push("response.in_progress", {{"response", Response("in_progress")}});
}
ResponsesStream& ResponsesStream::Added(int index, const Json& item) {
  return Push("response.output_item.added", {{"output_index", index}, {"item", item}});
}
ResponsesStream& ResponsesStream::Done(int index, const Json& item) {
  // Items are kept in the order of the Done() calls, not by index. Added() keeps nothing, so an
  // item that is added but not done is absent from output() and from the pairing check.
  output_.push_back(item);
  return Push("response.output_item.done", {{"output_index", index}, {"item", item}});
}
ResponsesStream& ResponsesStream::TextDelta(std::string_view item_id, int index, std::string_view delta) {
  return Push("response.output_text.delta",
              {{"item_id", item_id}, {"output_index", index}, {"content_index", 0}, {"delta", delta}});
}
ResponsesStream& ResponsesStream::TextDone(std::string_view item_id, int index, std::string_view text) {
  return Push("response.output_text.done",
              {{"item_id", item_id}, {"output_index", index}, {"content_index", 0}, {"text", text}});
}
ResponsesStream& ResponsesStream::SummaryDelta(std::string_view item_id, int index, std::string_view delta) {
  return Push("response.reasoning_summary_text.delta",
              {{"item_id", item_id}, {"output_index", index}, {"summary_index", 0}, {"delta", delta}});
}
ResponsesStream& ResponsesStream::SummaryDone(std::string_view item_id, int index, std::string_view text) {
  return Push("response.reasoning_summary_text.done",
              {{"item_id", item_id}, {"output_index", index}, {"summary_index", 0}, {"text", text}});
}
ResponsesStream& ResponsesStream::ReasoningTextDelta(std::string_view item_id, int index, std::string_view delta) {
  return Push("response.reasoning_text.delta",
              {{"item_id", item_id}, {"output_index", index}, {"content_index", 0}, {"delta", delta}});
}
ResponsesStream& ResponsesStream::ArgumentsDelta(std::string_view item_id, int index, std::string_view delta) {
  return Push("response.function_call_arguments.delta",
              {{"item_id", item_id}, {"output_index", index}, {"delta", delta}});
}
ResponsesStream& ResponsesStream::ArgumentsDone(std::string_view item_id, int index, std::string_view arguments) {
  return Push("response.function_call_arguments.done",
              {{"item_id", item_id}, {"output_index", index}, {"arguments", arguments}});
}

// Takes the kept items as they are at this moment, so call it after the last Done(); a later one
// would still reach output() but not this event.
ResponsesStream& ResponsesStream::Completed(const Json& usage, bool list_output) {
  Json r = Response("completed");
  if (list_output) r["output"] = output_;
  r["usage"] = usage;
  return Push("response.completed", {{"response", r}});
}

// Lists the items finished so far and sends no usage.
ResponsesStream& ResponsesStream::Incomplete(std::string_view reason) {
  Json r = Response("incomplete");
  r["output"] = output_;
  r["incomplete_details"] = {{"reason", reason}};
  return Push("response.incomplete", {{"response", r}});
}

// Items already done are not listed: output stays the empty array of the skeleton. With both
// message and code empty, error is an empty object, not null.
ResponsesStream& ResponsesStream::Failed(std::string_view message, std::string_view code, bool with_status) {
  Json r = Response("failed");
  if (!with_status) r.erase("status");
  Json err = Json::object();
  if (!code.empty()) err["code"] = code;
  if (!message.empty()) err["message"] = message;
  r["error"] = err;
  return Push("response.failed", {{"response", r}});
}

ResponsesStream& ResponsesStream::Error(std::string_view message, std::string_view code) {
  // An empty code is sent as null here, whereas Failed() drops it. The fields sit at the top level
  // of the event, not inside a response.
  Json data = {{"code", code.empty() ? Json(nullptr) : Json(code)}, {"message", message}, {"param", nullptr}};
  return Push("error", std::move(data));
}

// Non-empty raw text marks this entry as something other than JSON: Chunks() writes it verbatim
// without an event line and Data() skips it, though events() still counts it.
ResponsesStream& ResponsesStream::DoneMarker() {
  events_.push_back(Ev{"", nullptr, "[DONE]"});
  return *this;
}

// For events the typed methods can't produce: no sequence number is added, and a type already in
// data is kept even if it differs from the argument, which then appears just on the event line.
// Data must be an object or null; indexing an array by key makes the JSON library throw.
ResponsesStream& ResponsesStream::Event(std::string_view type, Json data) {
  if (!data.contains("type")) data["type"] = type;
  events_.push_back(Ev{std::string(type), std::move(data), ""});
  return *this;
}

// The full text is joined from the deltas, so the done events agree with them: {"Hel", "lo"} gives
// five events, added, two deltas, text done with "Hello", and item done. Without deltas the text
// is "".
ResponsesStream& ResponsesStream::Message(int index, std::string_view id, const std::vector<std::string>& deltas) {
  Added(index, MessageItem(id, "", "in_progress"));
  std::string text;
  for (const auto& d : deltas) {
    TextDelta(id, index, d);
    text += d;
  }
  TextDone(id, index, text);
  return Done(index, MessageItem(id, text));
}

// All deltas belong to one summary part, so {"a", "b"} ends as a single part "ab". With no deltas
// the summary-done event is skipped and the finished item has an empty summary, not one part with
// empty text.
ResponsesStream& ResponsesStream::Reasoning(int index, std::string_view id,
                                            const std::vector<std::string>& summary_deltas,
                                            std::string_view encrypted_content) {
  Added(index, ReasoningItem(id, {}, ""));
  std::string text;
  for (const auto& d : summary_deltas) {
    SummaryDelta(id, index, d);
    text += d;
  }
  if (!summary_deltas.empty()) SummaryDone(id, index, text);
  return Done(index, ReasoningItem(id, summary_deltas.empty() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{text},
                                   encrypted_content));
}

// The arguments are joined as plain text and not parsed, so the deltas may split JSON anywhere or
// form invalid JSON. An empty id is left out of the item but still sent as item_id "" in the
// argument events.
ResponsesStream& ResponsesStream::FunctionCall(int index, std::string_view id, std::string_view call_id,
                                               std::string_view name,
                                               const std::vector<std::string>& argument_deltas) {
  Added(index, FunctionCallItem(id, call_id, name, "", "in_progress"));
  std::string args;
  for (const auto& d : argument_deltas) {
    ArgumentsDelta(id, index, d);
    args += d;
  }
  ArgumentsDone(id, index, args);
  return Done(index, FunctionCallItem(id, call_id, name, args));
}

namespace {

// Splits JSON text after every comma outside strings; joined again with
// "\n" it is the same value.
std::vector<std::string> SplitLines(const std::string& text) {
  // Example: {"a":"x,y","b":1} gives {"a":"x,y", and "b":1} because the comma inside the string is
  // skipped. An SSE reader joins data lines with a newline, which JSON allows as whitespace after
  // a comma but not inside a string.
  std::vector<std::string> out;
  std::string cur;
  bool in_string = false, escaped = false;
  for (char c : text) {
    cur.push_back(c);
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    }
  }
  out.push_back(std::move(cur));
  return out;
}

}  // namespace

// Each chunk holds optional comment, optional event line, data and a blank line; the blank line is
// what makes an SSE reader dispatch the event.
std::vector<std::string> ResponsesStream::Chunks(const WireOptions& wire) const {
  const std::string nl = wire.crlf ? "\r\n" : "\n";
  std::vector<std::string> out;
  for (const auto& ev : events_) {
    std::string chunk;
    if (wire.comments) chunk += ": keep-alive" + nl;
    // dump() escapes newlines inside strings, so the data fits one line. It throws on invalid
    // UTF-8, so a delta must not end within a multi-byte character; use CutAt() to split one on
    // the wire.
    std::string data = ev.raw.empty() ? ev.data.dump() : ev.raw;
    if (wire.event_lines && !ev.type.empty()) chunk += "event: " + ev.type + nl;
    if (wire.multiline_data && ev.raw.empty()) {
      for (const auto& line : SplitLines(data)) chunk += "data: " + line + nl;
    } else {
      chunk += "data: " + data + nl;
    }
    chunk += nl;
    out.push_back(std::move(chunk));
  }
  return out;
}

std::string ResponsesStream::Bytes(const WireOptions& wire) const {
  std::string all;
  for (const auto& c : Chunks(wire)) all += c;
  return all;
}

SseStream ResponsesStream::ToStream(const WireOptions& wire) const {
  SseStream s;
  for (auto& c : Chunks(wire)) s.Chunk(std::move(c));
  return s;
}

// Offsets count bytes of the whole rendered stream, CR and comments included. For 10 bytes, {3, 3,
// 7, 20} gives the ranges 0-3, 3-7 and 7-10.
SseStream ResponsesStream::CutAt(const std::vector<size_t>& offsets, const WireOptions& wire) const {
  std::string all = Bytes(wire);
  SseStream s;
  size_t from = 0;
  for (size_t off : offsets) {
    // Skips zero, repeated, descending and past-the-end offsets, which would otherwise make empty
    // chunks or an underflowing length.
    if (off <= from || off >= all.size()) continue;
    s.Chunk(all.substr(from, off - from));
    from = off;
  }
  s.Chunk(all.substr(from));
  return s;
}

std::vector<Json> ResponsesStream::Data() const {
  std::vector<Json> out;
  for (const auto& ev : events_) {
    if (ev.raw.empty()) out.push_back(ev.data);
  }
  return out;
}

// ---- gateway ----

ResponsesFake::ResponsesFake(ViolationHandler on_violation, std::string prefix)
    : server_(std::make_shared<HttpServer>()), prefix_(std::move(prefix)), on_violation_(std::move(on_violation)) {}

// Shares the host's server object but keeps its own mutex, reply records and handler. Give it a
// prefix different from the host's, since the prefix is what separates their routes and requests.
ResponsesFake::ResponsesFake(ViolationHandler on_violation, std::string prefix, ResponsesFake& host)
    : server_(host.server_), owns_server_(false), prefix_(std::move(prefix)), on_violation_(std::move(on_violation)) {}

// Violations are gathered before the server is stopped, and the handler runs on the destroying
// thread, so whatever it captures must still be alive.
ResponsesFake::~ResponsesFake() {
  if (!allow_violations_ && on_violation_) {
    for (const auto& v : Violations()) on_violation_(v);
  }
  if (owns_server_) server_->Stop();
}

base::Result<void> ResponsesFake::Start() {
  if (!owns_server_) return base::Ok();
  return server_->Start();
}

std::string ResponsesFake::base_url() const { return server_->url() + prefix_; }

SseStream ResponsesFake::Push(const ResponsesStream& stream, const WireOptions& wire) {
  SseStream served = stream.ToStream(wire);
  Push(stream, served);
  return served;
}

void ResponsesFake::Push(const ResponsesStream& stream, SseStream served) {
  {
    // The record is stored before the reply is queued, so a reply that can be served already has
    // its record. Record and reply are added in two steps; push from one thread to keep both
    // orders equal. What is recorded is the stream's full output, even when the served form is cut
    // short.
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(Stored{stream.response_id(), stream.output()});
  }
  server_->Route("POST", prefix_ + "/responses").Push(Reply::Stream(std::move(served)));
}

void ResponsesFake::PushError(int status, const Json& body, std::string request_id) {
  Reply reply = Reply::Text(status, body.dump());
  reply.WithHeader("Content-Type", "application/json");
  if (!request_id.empty()) reply.WithHeader("vorlan-request-id", request_id);
  PushReply(std::move(reply));
}

void ResponsesFake::PushReply(Reply reply) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty record holds the place of a reply without a response. If an error is pushed first
    // and a stream second, request 2 must find the stream at replies_[1].
    replies_.push_back(Stored{});
  }
  server_->Route("POST", prefix_ + "/responses").Push(std::move(reply));
}

std::vector<Request> ResponsesFake::Requests() const {
  std::vector<Request> out;
  for (auto& r : server_->Requests()) {
    // The exact path match leaves out the compact route and other fakes on the same server, so
    // index i here corresponds to replies_[i].
    if (r.method == "POST" && r.path == prefix_ + "/responses") out.push_back(std::move(r));
  }
  return out;
}

std::vector<Json> ResponsesFake::Bodies() const {
  std::vector<Json> out;
  for (const auto& r : Requests()) {
    out.push_back(Json::parse(r.body, nullptr, false));
    // A body that fails to parse still takes its slot; dropping it would shift the later bodies
    // against their replies.
    if (out.back().is_discarded()) out.back() = nullptr;
  }
  return out;
}

namespace {

bool IsCall(const std::string& type) { return type == "function_call" || type == "custom_tool_call"; }
bool IsOutput(const std::string& type) {
  return type == "function_call_output" || type == "custom_tool_call_output";
}

// A missing member, a null and a non-string all read as "", so a previous_response_id of null
// counts as no continuation.
std::string StringMember(const Json& item, const char* key) {
  if (!item.is_object()) return "";
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Replays the conversation from the start on each call and stores nothing, so it can be called
// midway and again later. The lock covers just the copy of the records.
std::vector<std::string> ResponsesFake::Violations() const {
  std::vector<Stored> replies;
  {
    std::lock_guard<std::mutex> lock(mu_);
    replies = replies_;
  }
  std::vector<Json> bodies = Bodies();
  // Conversation state by response id: the items of its request (with the
  // state it continued) followed by its output.
  std::map<std::string, std::vector<Json>> state;
  std::vector<std::string> out;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const Json& body = bodies[i];
    // Such a request is not checked and its response is not entered in the state, so a later
    // request continuing from it is reported as naming an unknown response.
    if (!body.is_object()) continue;
    std::vector<Json> items;
    std::string prev = StringMember(body, "previous_response_id");
    if (!prev.empty()) {
      auto it = state.find(prev);
      if (it == state.end()) {
        // The check goes on with no earlier items, so outputs answering calls of the unknown
        // response are reported as well.
        out.push_back("request " + std::to_string(i + 1) + ": previous_response_id " + prev +
                      " names no response the fake served");
      } else {
        items = it->second;
      }
    }
    // Input given as a plain string holds no calls or outputs and adds nothing.
    if (auto in = body.find("input"); in != body.end() && in->is_array()) {
      for (const auto& item : *in) items.push_back(item);
    }
    // One pass in item order means a call must come before its output. An output placed first is
    // reported, yet still marks its id as answered, so the call isn't reported too. Being sets,
    // they accept repeated outputs for one call_id.
    std::set<std::string> calls, outputs;
    for (size_t k = 0; k < items.size(); ++k) {
      std::string type = StringMember(items[k], "type");
      std::string call_id = StringMember(items[k], "call_id");
      if (IsCall(type)) calls.insert(call_id);
      if (IsOutput(type)) {
        if (!calls.count(call_id)) {
          out.push_back("request " + std::to_string(i + 1) +
                        ": no tool call found for function call output with call_id " + call_id);
        }
        outputs.insert(call_id);
      }
    }
    // Example: response resp_1 ends with call c1 and request 2 continues it with just a user
    // message; c1 is in calls but not in outputs, giving "request 2: no tool output found for
    // function call c1".
    for (const auto& id : calls) {
      if (!outputs.count(id)) {
        out.push_back("request " + std::to_string(i + 1) + ": no tool output found for function call " + id);
      }
    }
    // The reply's items are added after the check, since its calls can be answered no earlier than
    // the next request. The size test covers requests beyond the pushed replies. State is kept
    // even after a violation, so a broken pair is reported again by requests further down the
    // chain, and a reused response id replaces the earlier state.
    if (i < replies.size() && !replies[i].response_id.empty()) {
      for (const auto& item : replies[i].output) items.push_back(item);
      state[replies[i].response_id] = std::move(items);
    }
  }
  return out;
}

}  // namespace vorlan::testing
