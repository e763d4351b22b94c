// A scripted model behind the agent's model-call seam, for tests of the turn
// loop.
//
//   ScriptedModel model;
//   model.Then(ScriptedReply("resp_1").Text("Hello"))
//        .Then(ScriptedReply::Failing(ServerUnavailable()));
//   model.InstallOn(*agent);
//   auto [text, err] = agent->RunStreaming(ctx, "agent", "hi", {});
//   EXPECT_EQ(model.Calls()[0].Body()["tool_choice"], "auto");
//
// Each model call takes the next ScriptedReply. A ScriptedReply is written the way the
// gateway would stream it (response.created, items added with their deltas
// and done, response.completed); the scripted call reads those events with
// the engine's own stream reader, so the stream events the loop receives,
// and the response it gets, are the ones the real model layer would deliver
// for that stream. Every call first announces "api_request_started", as the
// real layer does before each attempt. A ScriptedReply that fails answers an error
// built as the Responses client reports a non-2xx reply (an APIError with
// the status and the provider's JSON body), so the loop's classifiers see
// what they would see in production; Canceled() answers the context's error.
//
// Gate() holds the rest of a reply until the test opens the gate; while it
// waits, the end of the call's context ends the call with the context's
// error, as a cancelled HTTP stream does.
//
// The same ScriptedReply runs through the real model layer against the loopback
// gateway: ToSSE() is its stream as an SSE body, and PushTo() queues it (or
// its HTTP error) on a ResponsesFake.
//
// The model records each call (model, request, the body and headers the
// request options produce) and fails the test with ADD_FAILURE, naming the
// call, when a call finds no reply left, and at destruction when replies
// were left unused.
//
// Threads: a ScriptedModel may be scripted and read from the test's thread
// while the loop's task makes calls; its state is under one lock, which is
// never held while a call delivers events or waits on a gate. ScriptGate is
// safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/events/stream_event.h"
#include "agent/turn_loop.h"
#include "base/error.h"
#include "base/json.h"
#include "http/transport/headers.h"
#include "responses/responses.h"
#include "testing/responses_fake.h"
#include "testing/script.h"

namespace vorlan::agent::testing {

// The loopback gateway's builders and fakes are reachable under this
// namespace too, so agent code that names testing::ResponsesFake keeps
// meaning the gateway's once this header is included. Names here never
// repeat one of the gateway's.
using namespace ::vorlan::testing;
using Json = nlohmann::ordered_json;

// ---- failures, as the model layer reports them ----

// A failed model call: an HTTP reply with a status and a JSON error body, or
// a cancellation (status 0).
struct Failure {
  int status = 0;
  Json body;  // {"error": {...}} as the gateway sends it
  bool canceled = false;

  // The Responses client's error for this reply to url, or base::kCanceled.
  base::Error ToError(const std::string& url = "http://127.0.0.1/v1/responses") const;
};

// 400 with the provider's "Failed to parse tool call arguments" text.
Failure MalformedToolCallArguments();
// 400 "context_length_exceeded"; with limit > 0 the message names it as
// "<n> maximum", which the engine reads as the provider's window.
Failure PromptTooLong(int64_t limit = 0);
// 400 "No tool output found for function call <callID>." (a stored
// response whose tool history the server no longer pairs).
Failure MissingToolOutput(const std::string& callID);
// 503 server_error: a transient outage.
Failure ServerUnavailable();
// 429 rate_limit_exceeded.
Failure RateLimited();
// 401 invalid_api_key.
Failure Unauthorized();
// 400 invalid_request_error with this message (a fatal provider error).
Failure BadRequest(const std::string& message);
// The call's context error when it is done, else base::kCanceled.
Failure Canceled();

// ---- gates ----

// A latch: a scripted call waits at it until Open. Copies share one state.
class ScriptGate {
 public:
  ScriptGate();
  void Open();
  bool IsOpen() const;
  // Real-time wait until a call is waiting at (or has passed) the gate;
  // false on timeout. For tests that act while the call is held.
  bool WaitUntilReached(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // For the scripted call: waits until open or ctx is done; the context's
  // error in that case.
  std::optional<base::Error> Wait(const base::Context& ctx) const;
  // The loopback gateway's gate, opened with this one.
  const vorlan::testing::Gate& WireGate() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- replies ----

// An assistant message item as the gateway sends it (the other item
// builders are the gateway's own: FunctionCallItem, CustomToolCallItem...).
Json AssistantMessageItem(const std::string& id, const std::string& text, const std::string& phase = "");

// One model call's answer. Items are numbered in the order they are added;
// ids left empty are made from the response id and the item's index.
class ScriptedReply {
 public:
  explicit ScriptedReply(std::string responseID = "resp_1");
  static ScriptedReply Failing(Failure failure);

  // An assistant message streamed as these deltas (one delta: the text).
  ScriptedReply& Text(const std::string& text, const std::string& phase = "", std::string itemID = "");
  ScriptedReply& TextDeltas(const std::vector<std::string>& deltas, const std::string& phase = "",
                            std::string itemID = "");
  // A reasoning item streamed as summary deltas.
  ScriptedReply& Reasoning(const std::vector<std::string>& summary, std::string itemID = "");
  // A function call; arguments are sent as given, so malformed text is fine.
  ScriptedReply& FunctionCall(const std::string& callID, const std::string& name, const std::string& arguments,
                              std::string itemID = "");
  ScriptedReply& CustomToolCall(const std::string& callID, const std::string& name, const std::string& input,
                                std::string itemID = "");
  // Any item, added and done without deltas.
  ScriptedReply& Item(const Json& item);
  // Holds the events after this point until the gate opens.
  ScriptedReply& Gate(const ScriptGate& gate);
  // "completed" by default; "failed", "cancelled" or "incomplete" also end
  // the stream with a response of that status.
  ScriptedReply& Status(std::string status);
  // Usage of the final response; without it the response reports 0 and 0.
  ScriptedReply& Usage(int64_t inputTokens, int64_t outputTokens);
  // The stream breaks off after the events so far with this failure (an
  // "error" event carrying the failure's message and code).
  ScriptedReply& FailAfterEvents(Failure failure);
  // Replaces the response id of the final response ("" for a blank id).
  ScriptedReply& ResponseID(std::string id);

  // The reply as an SSE body; empty (with ADD_FAILURE) for a reply that
  // fails before streaming, which only PushTo can serve.
  vorlan::testing::SseStream ToSSE() const;
  // Queues the reply on the gateway: its stream, or its HTTP error reply.
  void PushTo(vorlan::testing::ResponsesFake& fake) const;

  // Serves one call: announces the request, delivers the stream's events
  // through onEvent (waiting at gates) and answers the response or error.
  base::Result<responses::Response> Serve(const base::Context& ctx,
                                          const std::function<void(const StreamEvent&)>& onEvent) const;

  const std::string& responseID() const { return responseID_; }
  // A one-line description for failure messages.
  std::string Describe() const;

  // One streamed event and the gates that hold it.
  struct Step {
    Json data;  // the event's data object
    std::vector<ScriptGate> gatesBefore;
  };

 private:
  std::string NextID(const char* prefix);
  void Push(Json data);
  // The events, the terminal one included.
  std::vector<Step> Events() const;

  std::string responseID_;
  std::optional<std::string> finalID_;
  int index_ = 0;
  std::vector<Step> steps_;
  std::vector<ScriptGate> pendingGates_;
  std::vector<Json> output_;
  std::string status_ = "completed";
  int64_t inputTokens_ = 0;
  int64_t outputTokens_ = 0;
  bool hasUsage_ = false;
  std::optional<Failure> failure_;        // before any event
  std::optional<Failure> streamFailure_;  // after the events
};

// ---- recorded calls ----

struct RecordedCall {
  int number = 0;  // from 1
  std::string model;
  responses::CreateRequest request;
  // The streamed request body with the request options' fields applied,
  // as the model layer sends it; null when it could not be written.
  Json body;
  // Headers the request options set.
  http::transport::Headers headers;

  // Tool names of the request, in order.
  std::vector<std::string> ToolNames() const;
  // Input items decoded.
  std::vector<Json> Input() const;
  // "call 2 (model gpt-test, 3 input items, 5 tools, previous_response_id resp_1)".
  std::string Summary() const;
};

// ---- the model ----

class ScriptedModel {
 public:
  ScriptedModel();
  // Fails the test when replies are left.
  ~ScriptedModel();
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  ScriptedModel& Then(ScriptedReply reply);
  // Installs the model as the agent's model call (replacing any other).
  void InstallOn(Agent& agent);
  // The model call itself, for callers that install it elsewhere.
  TurnLoop::ModelCallFunc AsModelCall();

  std::vector<RecordedCall> Calls() const;
  size_t CallCount() const;
  size_t Remaining() const;
  // Forgets the unused replies without failing the test.
  void DiscardRemaining();

 private:
  struct State {
    mutable std::mutex mu;
    std::deque<ScriptedReply> replies;  // guarded by mu
    std::vector<RecordedCall> calls;    // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace vorlan::agent::testing

namespace vorlan::agent {

struct ScriptedModelTag {};

// Opens the turn loop: it installs the scripted model as the loop's model
// call, the seam no option sets.
template <>
struct AgentAccess<ScriptedModelTag> {
  static void setModelCall(Agent& a, TurnLoop::ModelCallFunc fn) { a.Loop().modelCallOverride = std::move(fn); }
};

}  // namespace vorlan::agent
