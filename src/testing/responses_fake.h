// The Responses API spoken by a loopback HttpServer: builders of output
// items and stream events, streams rendered with the wire's variations (CRLF,
// comments, data split over lines, cuts at any byte), scripted faults, and a
// fake gateway that checks every request it receives.
//
//   ResponsesFake fake([](const std::string& v) { ADD_FAILURE() << v; });
//   ASSERT_TRUE(fake.Start());
//   ResponsesStream s("resp_1");
//   s.Created().Message(0, "msg_1", {"Hel", "lo"}).Completed();
//   fake.Push(s);
//   ... client against fake.base_url() ...
//
// The gateway keeps, for each response id it streamed, the input of the
// request that took the stream and the stream's output items. Each request's
// input, together with everything along its previous_response_id chain, must
// pair every function or custom tool call with an output of the same call_id
// and every output with a call; each break is reported to the violation
// handler when the fake is destroyed (or by Violations()), unless the test
// called AllowPairingViolations(). The i-th request to the route takes the
// i-th pushed reply, so tests push replies in the order the client asks.
//
// Threads: builders are plain values for the test's thread; the fake's
// server runs its own io thread, and Requests/Violations may be called from
// any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/http_server.h"
#include "testing/script.h"

namespace vorlan::testing {

using Json = nlohmann::ordered_json;

// ---- output items ----

Json MessageItem(std::string_view id, std::string_view text, std::string_view status = "completed");
Json ReasoningItem(std::string_view id, const std::vector<std::string>& summary,
                   std::string_view encrypted_content = "");
Json FunctionCallItem(std::string_view id, std::string_view call_id, std::string_view name,
                      std::string_view arguments, std::string_view status = "completed");
Json CustomToolCallItem(std::string_view id, std::string_view call_id, std::string_view name,
                        std::string_view input);
Json ToolSearchCallItem(std::string_view id, std::string_view call_id, const Json& arguments);
Json ToolSearchOutputItem(std::string_view id, std::string_view call_id, const Json& tools);
Json CompactionItem(std::string_view id, std::string_view encrypted_content);

Json UsageObject(int64_t input, int64_t cached, int64_t output, int64_t reasoning);
Json ResponseObject(std::string_view id, std::string_view status, const Json& output, const Json& usage);

// ---- streams ----

struct WireOptions {
  bool crlf = false;          // CRLF line ends instead of LF
  bool comments = false;      // a ": keep-alive" comment before each event
  bool multiline_data = false;  // the JSON split over several data lines
  bool event_lines = true;    // an "event: <type>" line before the data
};

class ResponsesStream {
 public:
  explicit ResponsesStream(std::string response_id = "resp_1", std::string model = "gpt-test");

  // One event each. Done() keeps its item for the completed response.
  ResponsesStream& Created();
  ResponsesStream& InProgress();
  ResponsesStream& Added(int index, const Json& item);
  ResponsesStream& Done(int index, const Json& item);
  ResponsesStream& TextDelta(std::string_view item_id, int index, std::string_view delta);
  ResponsesStream& TextDone(std::string_view item_id, int index, std::string_view text);
  ResponsesStream& SummaryDelta(std::string_view item_id, int index, std::string_view delta);
  ResponsesStream& SummaryDone(std::string_view item_id, int index, std::string_view text);
  ResponsesStream& ReasoningTextDelta(std::string_view item_id, int index, std::string_view delta);
  ResponsesStream& ArgumentsDelta(std::string_view item_id, int index, std::string_view delta);
  ResponsesStream& ArgumentsDone(std::string_view item_id, int index, std::string_view arguments);
  // "response.completed" with the kept items and usage; without list_output
  // the response carries no "output" member at all, as some proxies send it.
  ResponsesStream& Completed(const Json& usage = UsageObject(10, 2, 5, 1), bool list_output = true);
  ResponsesStream& Incomplete(std::string_view reason = "max_output_tokens");
  // "response.failed": a response with status "failed" (or none when
  // with_status is false) and an error of the message and code given ("" is
  // left out).
  ResponsesStream& Failed(std::string_view message, std::string_view code, bool with_status = true);
  // A top-level "error" event.
  ResponsesStream& Error(std::string_view message, std::string_view code = "");
  ResponsesStream& DoneMarker();  // data: [DONE]
  ResponsesStream& Event(std::string_view type, Json data);

  // Whole items: added, their deltas, done.
  ResponsesStream& Message(int index, std::string_view id, const std::vector<std::string>& deltas);
  ResponsesStream& Reasoning(int index, std::string_view id, const std::vector<std::string>& summary_deltas,
                             std::string_view encrypted_content = "enc");
  ResponsesStream& FunctionCall(int index, std::string_view id, std::string_view call_id, std::string_view name,
                                const std::vector<std::string>& argument_deltas);

  const std::string& response_id() const { return id_; }
  const std::vector<Json>& output() const { return output_; }
  size_t events() const { return events_.size(); }

  // Each event as its wire bytes.
  std::vector<std::string> Chunks(const WireOptions& wire = {}) const;
  std::string Bytes(const WireOptions& wire = {}) const;
  // Each event one chunk of a stream.
  SseStream ToStream(const WireOptions& wire = {}) const;
  // The bytes cut at these offsets (ascending) into chunks.
  SseStream CutAt(const std::vector<size_t>& offsets, const WireOptions& wire = {}) const;

  // The data objects of the events, in order ("[DONE]" left out).
  std::vector<Json> Data() const;

 private:
  struct Ev {
    std::string type;  // "" for a raw data line
    Json data;
    std::string raw;
  };
  Json Response(std::string_view status) const;
  ResponsesStream& Push(std::string type, Json data);

  std::string id_;
  std::string model_;
  int64_t seq_ = 0;
  std::vector<Ev> events_;
  std::vector<Json> output_;
};

// ---- the gateway ----

class ResponsesFake {
 public:
  using ViolationHandler = std::function<void(const std::string&)>;

  // Serves POST <prefix>/responses (and <prefix>/responses/compact).
  explicit ResponsesFake(ViolationHandler on_violation, std::string prefix = "/v1");
  // Another route on host's server (a proxy path below the gateway's, such
  // as "/v1/copilot"): its own replies, requests and pairing check. host
  // starts and stops the server and must outlive this fake.
  ResponsesFake(ViolationHandler on_violation, std::string prefix, ResponsesFake& host);
  ~ResponsesFake();
  ResponsesFake(const ResponsesFake&) = delete;
  ResponsesFake& operator=(const ResponsesFake&) = delete;

  // Starts the server; a fake on a host's server has nothing to start.
  base::Result<void> Start();
  std::string base_url() const;  // "http://127.0.0.1:P/v1"
  HttpServer& server() { return *server_; }

  // The stream as one chunk per event, or as given (a cut or faulty one).
  SseStream Push(const ResponsesStream& stream, const WireOptions& wire = {});
  void Push(const ResponsesStream& stream, SseStream served);
  // An error reply with a JSON body (and this request id header, when set).
  void PushError(int status, const Json& body, std::string request_id = "");
  // Any reply; no response is stored for it.
  void PushReply(Reply reply);

  std::vector<Request> Requests() const;
  // Each request body decoded; a body that is not JSON reads as null.
  std::vector<Json> Bodies() const;
  std::vector<std::string> Violations() const;
  void AllowPairingViolations() { allow_violations_ = true; }

 private:
  struct Stored {
    std::string response_id;
    std::vector<Json> output;
  };
  std::shared_ptr<HttpServer> server_;
  bool owns_server_ = true;
  std::string prefix_;
  ViolationHandler on_violation_;
  bool allow_violations_ = false;
  mutable std::mutex mu_;
  std::vector<Stored> replies_;  // guarded by mu_; in push order
};

}  // namespace vorlan::testing
