// The checking fake gateway: a loopback Responses service (the test-support
// HttpServer on 127.0.0.1:0) that serves a script's turns in order, one per
// model request, and checks every request before it answers.
//
// The check: the request's input, together with everything along its
// previous_response_id chain, must pair each function_call_output with an
// earlier function_call of the same call_id, and leave no call without its
// output. Since a response joins the chain only when its request paired, a
// request that names a previous response checks just the items new since
// that response's request (its output and the new input) against the call
// ids before them, so a turn costs the same however long the chain behind
// it; only a break walks the chain, to name it in full. A request that
// breaks this takes no turn: it is answered with a
// 400 naming the break, and the break (as a diff of the call ids) is kept
// in Problems(), so the run fails with it. A request beyond the last turn is
// answered the same way and kept as a problem too.
//
// Side calls (requests that do not ask for a stream, such as the commit
// namer's) take no turn: a commit-name request gets a fixed structured
// title, any other side call a short fixed message. Compaction's summary
// requests (tagged "feature:compaction") take no turn either: each is
// checked for pairing like a turn and answered with a streamed fixed
// summary, whenever and in whatever order they come. A child agent's
// streamed requests (a side run of an observer, such as the tip observer,
// which fires by chance; they carry a "Vorlan-Subagent-Id") take no turn
// either and get a plain fixed message, so a run is the same whether or not
// an observer chose to look. A sub-agent child whose type the script gives
// turns ("subagents"; its id names the type, "..._subagent_<type>_...")
// takes those in order instead, checked for pairing along its own chain
// like a main turn; once they are used up it gets the plain message too.
//
// Threads: the server's io thread decides and answers requests; Start and
// the destructor run on the owner's thread; Log, Problems and TurnsServed
// are safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "scripted/script.h"
#include "testing/http_server.h"

namespace vorlan::scripted {

// One request the gateway received, and what answered it.
struct LoggedRequest {
  int number = 0;        // from 1, in arrival order
  std::string path;
  std::string answer;    // "turn 3", "subagent explore turn 1", "side call", "compaction call", "side agent call", "pairing violation", "no turn left"
  nlohmann::ordered_json body;  // null when the body is not JSON or not kept
};

// The title a commit-name side call receives.
inline constexpr const char* kScriptedCommitTitle = "chore: scripted checkpoint";
// The text every compaction summary request receives.
inline constexpr const char* kScriptedSummary = "Scripted summary of the earlier conversation.";

class Gateway {
 public:
  // Without keepBodies the log keeps each request's number, path and
  // answer but not its body: a long run holds none of its requests.
  explicit Gateway(const Script& script, bool keepBodies = true);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  base::Result<void> Start();
  // Appends each request, as it is answered, to the file at path (which
  // must exist) as one JSON line {"n", "path", "answer", "body"}, so that a
  // long run's requests are written as they come rather than held. A write
  // that fails is kept in Problems() and ends the recording.
  base::Result<void> RecordTo(const std::string& path);
  // "http://127.0.0.1:P/v1"
  std::string BaseURL() const;

  std::vector<LoggedRequest> Log() const;
  // Pairing breaks and requests beyond the script, each a readable text.
  std::vector<std::string> Problems() const;
  size_t TurnsServed() const;
  size_t Turns() const;
  // Ends every hanging stream (the destructor does it too).
  void ReleaseHangs();

  struct State;

 private:
  std::shared_ptr<State> state_;
  testing::HttpServer server_;
};

// The pairing check over one request's effective input: each break as a
// line of a diff, empty when every call and output pair up.
std::vector<std::string> PairingBreaks(const std::vector<nlohmann::ordered_json>& items);

}  // namespace vorlan::scripted
