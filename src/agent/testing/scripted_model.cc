/*
 * Builds a model reply as a list of JSON stream events and plays it either in process or as SSE
 * bytes for the loopback gateway. The builder calls append events to steps_ and finished items to
 * output_; Events() adds the terminal event last, so status, usage and final id may be set
 * anywhere in the chain. Serve runs those events through processStream, stopping at gates on the
 * way. The model's call function records each request and takes the next reply from a queue shared
 * with the test, then serves it.
 */
#include "agent/testing/scripted_model.h"

#include <fmt/format.h>

#include <utility>

#include "agent/model/model_call.h"
#include "agent/model/process_stream.h"
#include "base/context.h"
#include "http/transport/request_option.h"
#include "http/transport/transport.h"

namespace vorlan::agent::testing {

namespace t = http::transport;

// ---- failures ----

base::Error Failure::ToError(const std::string& url) const {
  // A cancellation has no HTTP reply behind it, so it leaves before the status, 0 in that case, is
  // used.
  if (canceled) return base::kCanceled;
  t::Response reply;
  reply.status_code = status;
  reply.status = fmt::format("{} {}", status, t::StatusText(status));
  reply.headers.Set("Content-Type", "application/json");
  return responses::NewAPIError("POST", url, reply, body.dump()).AsError();
}

namespace {

Failure Provider(int status, const std::string& message, const std::string& type, const std::string& code,
                 const std::string& param = "") {
  Json err = {{"message", message}, {"type", type}};
  // An empty param or code is sent as JSON null with the key still present. MissingToolOutput, for
  // example, gives a null code.
  err["param"] = param.empty() ? Json(nullptr) : Json(param);
  err["code"] = code.empty() ? Json(nullptr) : Json(code);
  return Failure{status, Json{{"error", err}}, false};
}

}  // namespace

Failure MalformedToolCallArguments() {
  return Provider(400, "Failed to parse tool call arguments as JSON: unexpected end of input", "invalid_request_error",
                  "invalid_function_arguments");
}

Failure PromptTooLong(int64_t limit) {
  // The token count is the limit plus 1000, so it reads as over the limit: 200000 gives "201000
  // tokens > 200000 maximum". A limit of zero or less selects the text without numbers.
  std::string message = limit > 0 ? fmt::format("prompt is too long: {} tokens > {} maximum", limit + 1000, limit)
                                  : "Your input exceeds the context window of this model.";
  return Provider(400, message, "invalid_request_error", "context_length_exceeded", "input");
}

Failure MissingToolOutput(const std::string& callID) {
  return Provider(400, fmt::format("No tool output found for function call {}.", callID), "invalid_request_error", "",
                  "input");
}

Failure ServerUnavailable() {
  return Provider(503, "The server is overloaded at the moment.", "server_error", "server_error");
}

Failure RateLimited() {
  return Provider(429, "Too many requests for this organization.", "requests", "rate_limit_exceeded");
}

Failure Unauthorized() {
  return Provider(401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key");
}

Failure BadRequest(const std::string& message) { return Provider(400, message, "invalid_request_error", ""); }

Failure Canceled() { return Failure{0, Json(nullptr), true}; }

// ---- gates ----

struct ScriptGate::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool open = false;     // guarded by mu
  // Set by the first Wait and not cleared afterwards, so a test that asks late still sees it.
  bool reached = false;  // guarded by mu
  // A second latch for replies served over the wire. Those wait here and not in Wait, so they do
  // not set reached.
  vorlan::testing::Gate wire;
};

ScriptGate::ScriptGate() : state_(std::make_shared<State>()) {}

void ScriptGate::Open() {
  {
    std::lock_guard lock(state_->mu);
    state_->open = true;
  }
  // Both kinds of waiter, held calls and WaitUntilReached, share this one condition variable, so
  // all are woken and each rechecks its own condition.
  state_->cv.notify_all();
  state_->wire.Open();
}

bool ScriptGate::IsOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

bool ScriptGate::WaitUntilReached(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->reached; });
}

std::optional<base::Error> ScriptGate::Wait(const base::Context& ctx) const {
  // The wake-up callback keeps its own share of the state, so it stays valid even if this gate
  // object goes away first.
  auto s = state_;
  // The context's end wakes the wait; the lock orders the wake-up after the
  // waiter's check, so it cannot be lost.
  auto wake = ctx.AfterDone([s] {
    { std::lock_guard lock(s->mu); }
    s->cv.notify_all();
  });
  // Taken after the callback is registered, because the callback locks mu too. Being declared
  // later than wake, the lock is also released before wake is destroyed.
  std::unique_lock lock(s->mu);
  s->reached = true;
  // Wakes a test blocked in WaitUntilReached; the call itself goes on to wait below.
  s->cv.notify_all();
  s->cv.wait(lock, [&] { return s->open || ctx.IsDone(); });
  // An open gate wins over a finished context: if both hold, the wait counts as passed and the
  // caller has to look at the context itself.
  if (s->open) return std::nullopt;
  return ctx.Err();
}

const vorlan::testing::Gate& ScriptGate::WireGate() const { return state_->wire; }

// ---- items ----

Json AssistantMessageItem(const std::string& id, const std::string& text, const std::string& phase) {
  Json part = {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
  Json item = {{"type", "message"},
               {"id", id},
               {"status", "completed"},
               {"role", "assistant"},
               {"content", Json::array({part})}};
  // Without a phase the key is left out altogether, not sent as an empty string.
  if (!phase.empty()) item["phase"] = phase;
  return item;
}

// ---- replies ----

namespace {

Json ResponseJSON(const std::string& id, const std::string& status, const Json& output, const Json& usage) {
  Json r = vorlan::testing::ResponseObject(id, status, output, usage);
  // The model name is fixed and does not follow the model the call asks for.
  r["model"] = "gpt-test";
  return r;
}

}  // namespace

ScriptedReply::ScriptedReply(std::string responseID) : responseID_(std::move(responseID)) {
  Push({{"type", "response.created"}, {"response", ResponseJSON(responseID_, "in_progress", Json::array(), nullptr)}});
}

ScriptedReply ScriptedReply::Failing(Failure failure) {
  ScriptedReply r;
  // The constructor has already pushed response.created; a reply that fails before streaming must
  // carry no events, so it is dropped again.
  r.steps_.clear();
  r.failure_ = std::move(failure);
  return r;
}

// Reads index_ without advancing it, so callers must ask for the id before they take the index.
// The first text item of resp_1 is then msg_resp_1_0, with output_index 0.
std::string ScriptedReply::NextID(const char* prefix) { return fmt::format("{}_{}_{}", prefix, responseID_, index_); }

void ScriptedReply::Push(Json data) {
  // The sequence number is the event's position in the list, so response.created has 0 and the
  // next event 1.
  data["sequence_number"] = static_cast<int64_t>(steps_.size());
  // Gates collected since the previous event move onto this one. Events are delivered in order, so
  // they hold back everything after it as well.
  steps_.push_back(Step{std::move(data), std::move(pendingGates_)});
  // A moved-from vector is valid but not promised to be empty, so it is cleared explicitly;
  // otherwise old gates could attach to the next event.
  pendingGates_.clear();
}

ScriptedReply& ScriptedReply::Text(const std::string& text, const std::string& phase, std::string itemID) {
  return TextDeltas({text}, phase, std::move(itemID));
}

ScriptedReply& ScriptedReply::TextDeltas(const std::vector<std::string>& deltas, const std::string& phase,
                                         std::string itemID) {
  if (itemID.empty()) itemID = NextID("msg");
  const int index = index_++;
  Json added = AssistantMessageItem(itemID, "", phase);
  // The helper builds a finished item, so status and content are reset to what an item looks like
  // before its text arrives.
  added["status"] = "in_progress";
  added["content"] = Json::array();
  Push({{"type", "response.output_item.added"}, {"output_index", index}, {"item", added}});
  std::string text;
  // The pieces add up to the text repeated by both done events: "Hel" and "lo" give two delta
  // events and then "Hello". An empty list gives an item with empty text and no delta events.
  for (const auto& d : deltas) {
    Push({{"type", "response.output_text.delta"},
          {"item_id", itemID},
          {"output_index", index},
          {"content_index", 0},
          {"delta", d}});
    text += d;
  }
  Push({{"type", "response.output_text.done"},
        {"item_id", itemID},
        {"output_index", index},
        {"content_index", 0},
        {"text", text}});
  Json done = AssistantMessageItem(itemID, text, phase);
  output_.push_back(done);
  Push({{"type", "response.output_item.done"}, {"output_index", index}, {"item", done}});
  return *this;
}

ScriptedReply& ScriptedReply::Reasoning(const std::vector<std::string>& summary, std::string itemID) {
  if (itemID.empty()) itemID = NextID("rs");
  const int index = index_++;
  Push({{"type", "response.output_item.added"},
        {"output_index", index},
        {"item", vorlan::testing::ReasoningItem(itemID, {}, "")}});
  std::string text;
  // The strings are slices of one summary part, not separate parts: "a" and "b" are streamed as
  // two deltas under summary_index 0 and finish as the single summary "ab".
  for (const auto& d : summary) {
    Push({{"type", "response.reasoning_summary_text.delta"},
          {"item_id", itemID},
          {"output_index", index},
          {"summary_index", 0},
          {"delta", d}});
    text += d;
  }
  Push({{"type", "response.reasoning_summary_text.done"},
        {"item_id", itemID},
        {"output_index", index},
        {"summary_index", 0},
        {"text", text}});
  Json done = vorlan::testing::ReasoningItem(itemID, {text}, "enc");
  output_.push_back(done);
  Push({{"type", "response.output_item.done"}, {"output_index", index}, {"item", done}});
  return *this;
}

ScriptedReply& ScriptedReply::FunctionCall(const std::string& callID, const std::string& name,
                                           const std::string& arguments, std::string itemID) {
  if (itemID.empty()) itemID = NextID("fc");
  const int index = index_++;
  // The item is announced with empty arguments; the full text then comes in one delta and is
  // repeated when done. It is handled as a plain string and not parsed here.
  Push({{"type", "response.output_item.added"},
        {"output_index", index},
        {"item", vorlan::testing::FunctionCallItem(itemID, callID, name, "", "in_progress")}});
  Push({{"type", "response.function_call_arguments.delta"},
        {"item_id", itemID},
        {"output_index", index},
        {"delta", arguments}});
  Push({{"type", "response.function_call_arguments.done"},
        {"item_id", itemID},
        {"output_index", index},
        {"arguments", arguments}});
  Json done = vorlan::testing::FunctionCallItem(itemID, callID, name, arguments);
  output_.push_back(done);
  Push({{"type", "response.output_item.done"}, {"output_index", index}, {"item", done}});
  return *this;
}

ScriptedReply& ScriptedReply::CustomToolCall(const std::string& callID, const std::string& name,
                                             const std::string& input, std::string itemID) {
  // The id is made before Item advances index_, which keeps its number equal to the item's
  // output_index.
  if (itemID.empty()) itemID = NextID("ctc");
  return Item(vorlan::testing::CustomToolCallItem(itemID, callID, name, input));
}

ScriptedReply& ScriptedReply::Item(const Json& item) {
  const int index = index_++;
  Push({{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}});
  output_.push_back(item);
  Push({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
  return *this;
}

ScriptedReply& ScriptedReply::Gate(const ScriptGate& gate) {
  // Gates pile up until the next Push. Those set after the last item stay pending, and Events()
  // puts them in front of the terminal event.
  pendingGates_.push_back(gate);
  return *this;
}

ScriptedReply& ScriptedReply::Status(std::string status) {
  status_ = std::move(status);
  return *this;
}

ScriptedReply& ScriptedReply::Usage(int64_t inputTokens, int64_t outputTokens) {
  inputTokens_ = inputTokens;
  outputTokens_ = outputTokens;
  hasUsage_ = true;
  return *this;
}

ScriptedReply& ScriptedReply::FailAfterEvents(Failure failure) {
  streamFailure_ = std::move(failure);
  return *this;
}

ScriptedReply& ScriptedReply::ResponseID(std::string id) {
  finalID_ = std::move(id);
  return *this;
}

std::vector<ScriptedReply::Step> ScriptedReply::Events() const {
  // Works on a copy and leaves the reply unchanged, so the same reply can be played more than
  // once.
  std::vector<Step> out = steps_;
  Json terminal;
  if (streamFailure_) {
    // The fields may sit under "error" or directly in the body. The contains test is required: on
    // a const JSON object, operator[] needs the key to exist.
    const Json& err = streamFailure_->body.contains("error") ? streamFailure_->body["error"] : streamFailure_->body;
    terminal = {{"type", "error"}, {"message", err.value("message", "stream failed")}};
    // A null code, as Provider writes for an empty one, is not a string and so is left out of the
    // event.
    if (err.contains("code") && err["code"].is_string()) terminal["code"] = err["code"];
  } else {
    Json usage = vorlan::testing::UsageObject(hasUsage_ ? inputTokens_ : 0, 0, hasUsage_ ? outputTokens_ : 0, 0);
    // finalID_ is optional so that a deliberately blank id differs from none set. The
    // response.created event keeps the original id either way.
    Json response = ResponseJSON(finalID_ ? *finalID_ : responseID_, status_, output_, usage);
    // Only "incomplete" changes the event type. Any other status, "failed" included, travels
    // inside a response.completed event.
    if (status_ == "incomplete") {
      response["incomplete_details"] = {{"reason", "max_output_tokens"}};
      terminal = {{"type", "response.incomplete"}, {"response", response}};
    } else {
      terminal = {{"type", "response.completed"}, {"response", response}};
    }
  }
  terminal["sequence_number"] = static_cast<int64_t>(out.size());
  out.push_back(Step{std::move(terminal), pendingGates_});
  return out;
}

vorlan::testing::SseStream ScriptedReply::ToSSE() const {
  vorlan::testing::SseStream s;
  if (failure_) {
    ADD_FAILURE() << "a reply that fails before streaming has no SSE body: " << Describe();
    return s;
  }
  for (const Step& step : Events()) {
    std::string type = step.data.value("type", "");
    // dump() without indentation stays on one line and escapes newlines inside strings, so one
    // data line is enough; the blank line ends the SSE event.
    std::string bytes = "event: " + type + "\ndata: " + step.data.dump() + "\n\n";
    // The wire waits at one gate per event: the last one set before it.
    if (step.gatesBefore.empty()) {
      s.Chunk(std::move(bytes));
    } else {
      // With gates A and then B before an event, the wire follows B alone, while ScriptedSource
      // waits for A and then for B.
      s.Chunk(std::move(bytes), step.gatesBefore.back().WireGate());
    }
  }
  return s;
}

void ScriptedReply::PushTo(vorlan::testing::ResponsesFake& fake) const {
  if (failure_) {
    if (failure_->canceled) {
      ADD_FAILURE() << "a cancellation cannot be served by the gateway; cancel the run's context instead";
      return;
    }
    fake.PushError(failure_->status, failure_->body);
    return;
  }
  // The gateway keeps the response's output for its pairing check of later
  // requests that continue this response.
  vorlan::testing::ResponsesStream kept(finalID_ ? *finalID_ : responseID_);
  int i = 0;
  // Counting from 0 reproduces the streamed output_index values, because each builder call takes
  // one index and adds one item to output_.
  for (const Json& item : output_) kept.Done(i++, item);
  fake.Push(kept, ToSSE());
}

namespace {

// The reply's events read one by one, as a client stream reads them: a gate
// holds the next event, and a done context ends the stream with its error.
class ScriptedSource : public EventSource {
 public:
  ScriptedSource(const base::Context& ctx, std::vector<ScriptedReply::Step>&& steps)
      : ctx_(ctx), steps_(std::move(steps)) {}

  bool Next() override {
    // An error is final: once err_ is set, each further call returns false. Running out of steps
    // also returns false but leaves err_ empty, which marks a normal end.
    if (err_ || pos_ >= steps_.size()) return false;
    for (const ScriptGate& gate : steps_[pos_].gatesBefore) {
      if (auto e = gate.Wait(ctx_)) {
        err_ = *e;
        return false;
      }
    }
    // An event may have no gates, and Wait lets an open gate through even when the context is
    // done, so the context is tested again before each event.
    if (auto done = ctx_.Err()) {
      err_ = *done;
      return false;
    }
    const Json& data = steps_[pos_++].data;
    // The event is written out and parsed again so that it passes through the client's own parser;
    // data that parser rejects ends the stream with its error.
    auto ev = responses::ParseEvent(data.dump(), data.value("type", ""));
    if (!ev) {
      err_ = ev.error();
      return false;
    }
    current_ = std::move(*ev);
    return true;
  }
  const responses::Event& Current() const override { return current_; }
  std::optional<base::Error> Err() const override { return err_; }

 private:
  base::Context ctx_;
  std::vector<ScriptedReply::Step> steps_;
  size_t pos_ = 0;
  responses::Event current_;
  std::optional<base::Error> err_;
};

}  // namespace

base::Result<responses::Response> ScriptedReply::Serve(const base::Context& ctx,
                                                       const std::function<void(const StreamEvent&)>& onEvent) const {
  StreamEvent started;
  started.Type = kStreamEventAPIRequestStarted;
  if (onEvent) onEvent(started);
  if (failure_) {
    // Gates chained onto a failing reply have no later event to attach to, so they are still
    // pending and are waited for here, before the failure is returned.
    for (const ScriptGate& gate : pendingGates_) {
      if (auto e = gate.Wait(ctx)) return base::Fail(*e);
    }
    if (failure_->canceled) {
      if (auto done = ctx.Err()) return base::Fail(*done);
      return base::Fail(base::kCanceled);
    }
    return base::Fail(failure_->ToError());
  }
  ScriptedSource source(ctx, Events());
  StreamResult read = processStream(source, onEvent, nullptr);
  if (read.error) {
    // The model layer reports a call that failed while its context ended as
    // the context's end.
    if (auto done = ctx.Err()) return base::Fail(*done);
    return base::Fail(*read.error);
  }
  // A stream can end without an error and still yield no final response; that is reported as an
  // error of its own.
  if (!read.response) return base::Fail(kNoFinalResponse);
  return std::move(*read.response);
}

std::string ScriptedReply::Describe() const {
  if (failure_) {
    if (failure_->canceled) return "reply: cancellation";
    return fmt::format("reply: HTTP {} {}", failure_->status, failure_->body.dump());
  }
  std::string kinds;
  // A reply with a single text item reads "reply resp_1: [message], status completed".
  for (const Json& item : output_) {
    if (!kinds.empty()) kinds += ", ";
    kinds += item.value("type", "?");
    if (item.contains("name")) kinds += " " + item.value("name", "");
  }
  return fmt::format("reply {}: [{}], status {}{}", responseID_, kinds, status_,
                     streamFailure_ ? ", then a stream error" : "");
}

// ---- recorded calls ----

std::vector<std::string> RecordedCall::ToolNames() const {
  std::vector<std::string> out;
  for (const auto& text : request.tools) {
    auto j = base::ParseOrderedJSON(text);
    if (!j || !j->is_object()) {
      // A placeholder keeps the list aligned with request.tools when an entry cannot be decoded.
      out.push_back("?");
      continue;
    }
    std::string name = j->value("name", "");
    // A tool without a name is listed under its type instead.
    if (name.empty()) name = j->value("type", "?");
    out.push_back(name);
  }
  return out;
}

std::vector<Json> RecordedCall::Input() const {
  std::vector<Json> out;
  for (const auto& text : request.input) {
    auto j = base::ParseOrderedJSON(text);
    // Undecodable input becomes null and is not skipped, so positions still match request.input.
    out.push_back(j ? std::move(*j) : Json(nullptr));
  }
  return out;
}

std::string RecordedCall::Summary() const {
  std::string s = fmt::format("call {} (model {}, {} input items, {} tools", number, model, request.input.size(),
                              request.tools.size());
  if (!request.previous_response_id.empty()) s += ", previous_response_id " + request.previous_response_id;
  return s + ")";
}

// ---- the model ----

ScriptedModel::ScriptedModel() : state_(std::make_shared<State>()) {}

ScriptedModel::~ScriptedModel() {
  // A call function handed out earlier shares this state and may be running on another thread.
  std::lock_guard lock(state_->mu);
  if (!state_->replies.empty()) {
    ADD_FAILURE() << "scripted model: " << state_->replies.size() << " replies left unused after "
                  << state_->calls.size() << " calls; next: " << state_->replies.front().Describe();
  }
}

ScriptedModel& ScriptedModel::Then(ScriptedReply reply) {
  std::lock_guard lock(state_->mu);
  state_->replies.push_back(std::move(reply));
  return *this;
}

void ScriptedModel::InstallOn(Agent& agent) { AgentAccess<ScriptedModelTag>::setModelCall(agent, AsModelCall()); }

TurnLoop::ModelCallFunc ScriptedModel::AsModelCall() {
  // The lambda captures the shared state and not this, so it can still be called after the model
  // is destroyed.
  std::shared_ptr<State> state = state_;
  return [state](const base::Context& ctx, const std::string& model, const t::RequestOptions& opts,
                 const std::function<void(const StreamEvent&)>& onEvent,
                 const responses::CreateRequest& request) -> base::Result<responses::Response> {
    RecordedCall rec;
    rec.model = model;
    rec.request = request;
    t::RequestConfig config;
    // The options are applied to a scratch config, which shows the headers they set without
    // sending anything.
    t::ApplyRequestOptions(config, opts);
    rec.headers = config.headers;
    // If writing or parsing the body fails, rec.body stays null and the call goes on.
    if (auto body = responses::MarshalRequest(request, true, config)) {
      if (auto parsed = base::ParseOrderedJSON(*body)) rec.body = std::move(*parsed);
    }
    std::optional<ScriptedReply> reply;
    {
      std::lock_guard lock(state->mu);
      // Numbering and appending under one lock keeps numbers and order in step: call n is at index
      // n - 1.
      rec.number = static_cast<int>(state->calls.size()) + 1;
      // Recorded before a reply is looked for, so a call that finds none still shows up in
      // Calls().
      state->calls.push_back(rec);
      if (!state->replies.empty()) {
        // Moved out of the queue so that it can be served after the lock is released; a call held
        // at a gate then does not block Then() or Calls().
        reply = std::move(state->replies.front());
        state->replies.pop_front();
      }
    }
    if (!reply) {
      ADD_FAILURE() << "scripted model: no reply left for " << rec.Summary();
      // ADD_FAILURE only marks the test as failed and lets it run on, so the caller needs an error
      // result as well.
      return base::Fail(base::Error(fmt::format("scripted model: no reply scripted for call {}", rec.number)));
    }
    return reply->Serve(ctx, onEvent);
  };
}

std::vector<RecordedCall> ScriptedModel::Calls() const {
  std::lock_guard lock(state_->mu);
  // Returns a snapshot by value; calls made later do not appear in it.
  return state_->calls;
}

size_t ScriptedModel::CallCount() const {
  std::lock_guard lock(state_->mu);
  return state_->calls.size();
}

size_t ScriptedModel::Remaining() const {
  std::lock_guard lock(state_->mu);
  // A reply that is being served has already left the queue and is not counted.
  return state_->replies.size();
}

void ScriptedModel::DiscardRemaining() {
  std::lock_guard lock(state_->mu);
  // Any model call after this finds no reply and fails the test, unless Then() adds more.
  state_->replies.clear();
}

}  // namespace vorlan::agent::testing
