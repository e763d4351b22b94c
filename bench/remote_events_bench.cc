// 100,000 "environment.event.text_delta" notifications from the loopback
// WebSocket server through the remote runner's read task, the notification
// router, the run's event queue and WaitForEvent, against a node client on
// the ws package receiving and JSON.parse-ing the same frames from the same
// server in the same run. Both clocks start at a connected client and stop
// at the finished notification; the server's sending is common to both.
//
// Counters: notes_per_s on both sides (notifications per second) and
// vs_ws_node (ours over the peer's). events is what WaitForEvent handed out:
// fewer than the notifications when the queue merged deltas while the
// consumer lagged; text_bytes checks that nothing was lost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "checked_run.h"
#include "base/json.h"
#include "remote/runner.h"
#include "testing/testing.h"
#include "websocket/websocket.h"
#include "peer_output.h"

namespace {

using vorlan::testing::WsMessage;
using vorlan::testing::WsScript;
using vorlan::testing::WsServer;
namespace remote = vorlan::remote;

// Counts the deltas only. The finished notification comes on top, so a complete stream is 100,001
// frames.
constexpr int kNotes = 100000;

// These are spliced into JSON text as they stand, so the newline is written as a backslash and an
// n for the JSON parser to decode.
const char* const kTokens[] = {" the", " stream", " of", " text", ",", " and", " a", " reader", "\\n", " caf\xC3\xA9"};

struct Notes {
  std::vector<WsMessage> frames;  // the notifications and the finished one
  size_t text_bytes = 0;
};

// Built on the first call and kept for the life of the process. Each benchmark first asks for it
// while pushing a script, before its clock starts, so building the frames is not timed.
const Notes& TheNotes() {
  static const Notes* notes = [] {
    auto* n = new Notes;
    n->frames.reserve(kNotes + 1);
    for (int i = 0; i < kNotes; ++i) {
      // Steps through the table by seven and shifts by one more every five notes: i = 0 to 5 picks
      // entries 0, 7, 4, 1, 8 and 6. The sequence is the same in every run.
      const char* token = kTokens[(i * 7 + i / 5) % std::size(kTokens)];
      n->frames.push_back(WsMessage::Text(
          std::string(R"({"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":")") + token +
          R"("}})"));
      // Counts bytes after JSON decoding, which is what the clients report: the two-character
      // newline escape counts as 1, while the accented token counts as 6 because its last letter
      // takes two bytes in UTF-8.
      n->text_bytes += std::string_view(token) == "\\n" ? 1 : std::string_view(token).size();
    }
    n->frames.push_back(WsMessage::Text(R"({"jsonrpc":"2.0","method":"environment.event.finished","params":{}})"));
    return n;
  }();
  return *notes;
}

// One server is shared by all four benchmarks, so the figures come from the same sender. It is
// never deleted, and a failed start ends the program.
WsServer& Server() {
  static WsServer* server = [] {
    auto* s = new WsServer;
    if (!s->Start()) std::abort();
    return s;
  }();
  return *server;
}

// Gives an empty path when nothing exists there, so callers can test for a missing script or
// package with empty().
std::filesystem::path SourceFile(const char* rel) {
  std::filesystem::path p = std::filesystem::path(VORLAN_SOURCE_DIR) / rel;
  return std::filesystem::exists(p) ? p : std::filesystem::path();
}

// Set by BM_WsNodeClient and read by the benchmarks registered after it. It stays 0 when the peer
// was skipped, filtered out or failed at once, and they then leave out vs_ws_node.
double peer_notes_per_second = 0;

void BM_WsNodeClient(benchmark::State& state) {
  auto script = SourceFile("bench/remote_events_peer.cjs");
  if (script.empty() || SourceFile(".deps/npm/node_modules/ws").empty()) {
    vorlan::bench::SkipUnavailable(state, "the ws npm package is not installed (scripts/setup)");
    return;
  }
  const std::string cmd = "node " + script.string() + " " + Server().url() + "/";
  double seconds = 0;
  int64_t notes = 0;
  for (auto _ : state) {
    Server().Push(WsScript().Then(TheNotes().frames));
    int rc = -1;
    const std::string out = vorlan::bench::PeerOutput(cmd, rc);
    auto r = vorlan::base::Json::parse(out, nullptr, false);
    // Parsing is told not to throw, so bad output gives a value that is not an object and the
    // later lookups are not reached. A missing key falls back to 0 and fails the comparison.
    if (rc != 0 || !r.is_object() || r.value("events", int64_t{0}) != kNotes ||
        r.value("text_bytes", size_t{0}) != TheNotes().text_bytes) {
      state.SkipWithError(("peer failed: " + out).c_str());
      break;
    }
    notes += kNotes;
    seconds += r["seconds"].get<double>();
    // The peer's own measurement is used, because the time around PeerOutput would also include
    // starting the shell and node.
    state.SetIterationTime(r["seconds"].get<double>());
  }
  if (seconds <= 0) return;
  peer_notes_per_second = static_cast<double>(notes) / seconds;
  state.counters["notes_per_s"] = peer_notes_per_second;
}

void BM_RemoteRunnerEvents(benchmark::State& state) {
  double seconds = 0;
  int64_t notes = 0;
  int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string init = R"({"jsonrpc":"2.0","id":1,"result":{"acceptedCapabilities":[]}})";
    // The notes are the third step, behind the reply to id 1 and a step that sends nothing.
    Server().Push(WsScript().Then({WsMessage::Text(init)}).Then({}).Then(TheNotes().frames));
    remote::RemoteInit ri;
    ri.AgentID = "A";
    ri.WorkspaceSessionID = "E";
    ri.APIKey = "tok";
    ri.APIEndpoint = Server().url() + "/api/";
    remote::RemoteRunner runner(ri, "", remote::RemoteRunnerOptions{});
    // Connecting here, before the clock starts, keeps the dial and handshake out of the figure.
    if (auto r = runner.ensureStream(); !r) {
      state.SkipWithError(r.error().what());
      break;
    }
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    if (!std::holds_alternative<remote::AgentStartedMsg>(runner.Start("go", {}, "manual")())) {
      state.SkipWithError("start failed");
      break;
    }
    size_t text = 0;
    int64_t got = 0;
    remote::RemoteMsg msg;
    // WaitForEvent returns a callable, and the second pair of parentheses runs it to get one
    // message. The first message that is not an event ends the loop and stays in msg for the check
    // below.
    for (msg = runner.WaitForEvent()(); std::holds_alternative<remote::AgentEventMsg>(msg);
         msg = runner.WaitForEvent()()) {
      // Bytes are summed because merging changes the event count but not the text: " the" and "
      // reader" merged count as one event and still add 11 bytes.
      text += std::get<remote::AgentEventMsg>(msg).Event.TextDelta.size();
      ++got;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const auto* finished = std::get_if<remote::AgentFinishedMsg>(&msg);
    // A run counts only if it ended with a finished message, carried no error and delivered every
    // byte of text.
    if (finished == nullptr || finished->Error || text != TheNotes().text_bytes) {
      state.SkipWithError("short or failed run");
      break;
    }
    notes += kNotes;
    events += got;
    seconds += took.count();
    state.SetIterationTime(took.count());
  }
  if (seconds <= 0) return;
  double ours = static_cast<double>(notes) / seconds;
  state.counters["notes_per_s"] = ours;
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  if (peer_notes_per_second > 0) state.counters["vs_ws_node"] = ours / peer_notes_per_second;
}

// The WebSocket layer alone: the same frames read by websocket::Conn on the
// caller's task, without parsing, routing or the queue.
void BM_WebSocketConnRead(benchmark::State& state) {
  const auto& bg = vorlan::base::Context::Background();
  double seconds = 0;
  for (auto _ : state) {
    Server().Push(WsScript().Then(TheNotes().frames));
    auto conn = vorlan::websocket::Conn::Dial(bg, Server().url() + "/");
    if (!conn) {
      state.SkipWithError(conn.error().err.what());
      break;
    }
    auto start = std::chrono::steady_clock::now();
    // The clock already runs when this message goes out, so the figure includes the request as
    // well as the frames.
    if (!(*conn)->WriteText(bg, "go")) {
      state.SkipWithError("write failed");
      break;
    }
    size_t bytes = 0;
    int frames = 0;
    // The bound allows 100,001 reads, the last for the finished notification. Stopping by count
    // avoids a further read that would wait for a frame the script does not hold.
    for (; frames <= kNotes; ++frames) {
      auto f = (*conn)->Read(bg);
      if (!f) break;
      bytes += f->data.size();
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(bytes);
    // A read that fails early leaves the count short, so this also catches errors that ended the
    // loop.
    if (frames != kNotes + 1) {
      state.SkipWithError(("short read: " + std::to_string(frames) + " frames").c_str());
      break;
    }
    seconds += took.count();
    state.SetIterationTime(took.count());
  }
  if (seconds <= 0) return;
  double rate = static_cast<double>(kNotes) * static_cast<double>(state.iterations()) / seconds;
  state.counters["notes_per_s"] = rate;
  if (peer_notes_per_second > 0) state.counters["vs_ws_node"] = rate / peer_notes_per_second;
}

// The same with the reads the runner's read task makes: the whole backlog
// at a time.
void BM_WebSocketConnReadBatch(benchmark::State& state) {
  const auto& bg = vorlan::base::Context::Background();
  double seconds = 0;
  // Declared outside the loop so that its capacity is reused between batches and iterations.
  std::vector<vorlan::websocket::Frame> batch;
  for (auto _ : state) {
    Server().Push(WsScript().Then(TheNotes().frames));
    auto conn = vorlan::websocket::Conn::Dial(bg, Server().url() + "/");
    if (!conn) {
      state.SkipWithError(conn.error().err.what());
      break;
    }
    auto start = std::chrono::steady_clock::now();
    if (!(*conn)->WriteText(bg, "go")) {
      state.SkipWithError("write failed");
      break;
    }
    size_t bytes = 0;
    int frames = 0;
    while (frames <= kNotes) {
      // Empties the batch so that frames already counted are not added again on the next pass.
      batch.clear();
      if (!(*conn)->ReadBatch(bg, batch)) break;
      for (const auto& f : batch) bytes += f.data.size();
      frames += static_cast<int>(batch.size());
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(bytes);
    if (frames != kNotes + 1) {
      state.SkipWithError(("short read: " + std::to_string(frames) + " frames").c_str());
      break;
    }
    seconds += took.count();
    state.SetIterationTime(took.count());
  }
  if (seconds <= 0) return;
  double rate = static_cast<double>(kNotes) * static_cast<double>(state.iterations()) / seconds;
  state.counters["notes_per_s"] = rate;
  if (peer_notes_per_second > 0) state.counters["vs_ws_node"] = rate / peer_notes_per_second;
}

// The peer first: our run reports its ratio to the peer's figure.
BENCHMARK(BM_WsNodeClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// Iterations are fixed because each one moves the whole stream. With manual time, the reported
// time is what SetIterationTime was given.
BENCHMARK(BM_RemoteRunnerEvents)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WebSocketConnRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WebSocketConnReadBatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
