// 100,000 "output" frames from the loopback builder (an HttpServer's
// WebSocket route, as the account service serves it) through
// builderlog::collectBuildLogs, against a node client on the ws package
// receiving and JSON.parse-ing the same frames from the same server in the
// same run. Both clocks cover the dial and stop at the "end" frame.
//
// Counters: frames_per_s on both sides and vs_ws_node (ours over the
// peer's); text_bytes checks that nothing was lost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "checked_run.h"
#include "base/json.h"
#include "builderlog/builderlog.h"
#include "testing/testing.h"
#include "peer_output.h"

namespace {

using vorlan::testing::WsMessage;
using vorlan::testing::WsScript;
namespace builderlog = vorlan::builderlog;

// Streams the same prepared log frames to two clients in turn and compares their frame rates. Both
// benchmarks share one server and one frame list, built on first use and never freed. In each
// iteration the frames are pushed to the route before a client dials, and the client's frame and
// byte counts must match the list before its time is counted. The peer's rate passes to the second
// benchmark through a global, so the peer has to run first.
constexpr int kFrames = 100000;

struct Frames {
  std::vector<WsMessage> list;
  size_t text_bytes = 0;
};

const Frames& TheFrames() {
  static const Frames* frames = [] {
    auto* f = new Frames;
    f->list.reserve(kFrames + 1);
    for (int i = 0; i < kFrames; ++i) {
      std::string line = "Step " + std::to_string(i % 40) + "/40 : RUN apt-get install -y pkg-" + std::to_string(i);
      f->list.push_back(WsMessage::Text(R"({"event":"output","data":")" + line + R"(\n"})"));
      // The raw string holds a backslash and an n, which decode to one newline, hence the extra 1:
      // the first line is 40 characters and counts as 41 bytes.
      f->text_bytes += line.size() + 1;
    }
    f->list.push_back(WsMessage::Text(R"({"event":"end"})"));
    return f;
  }();
  return *frames;
}

// The route is made from the server, so the server must stay declared before it.
struct Builder {
  vorlan::testing::HttpServer server;
  vorlan::testing::WsRoute route = server.WebSocket("/builder");
};

Builder& TheBuilder() {
  static Builder* b = [] {
    auto* made = new Builder;
    if (!made->server.Start()) std::abort();
    return made;
  }();
  return *b;
}

// Gives an empty path when the file does not exist, which the caller tests to skip the run.
std::filesystem::path SourceFile(const char* rel) {
  std::filesystem::path p = std::filesystem::path(VORLAN_SOURCE_DIR) / rel;
  return std::filesystem::exists(p) ? p : std::filesystem::path();
}

// Stays 0 until the peer has finished a run; the ratio is then left out.
double peer_frames_per_second = 0;

void BM_WsNodeClient(benchmark::State& state) {
  auto script = SourceFile("bench/builder_logs_peer.cjs");
  if (script.empty() || SourceFile(".deps/npm/node_modules/ws").empty()) {
    vorlan::bench::SkipUnavailable(state, "the ws npm package is not installed (scripts/setup)");
    return;
  }
  auto url = builderlog::builderWebsocketURL(TheBuilder().server.url(), "acme", "api", "default");
  const std::string cmd = "node " + script.string() + " '" + *url + "'";
  double seconds = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    TheBuilder().route.Push(WsScript().Greet(TheFrames().list));
    int rc = -1;
    const std::string out = vorlan::bench::PeerOutput(cmd, rc);
    // With exceptions off, bad output parses to a discarded value. The is_object test must come
    // before the value calls, which throw on anything but an object.
    auto r = vorlan::base::Json::parse(out, nullptr, false);
    if (rc != 0 || !r.is_object() || r.value("outputs", int64_t{0}) != kFrames ||
        r.value("text_bytes", size_t{0}) != TheFrames().text_bytes) {
      state.SkipWithError(("peer failed: " + out).c_str());
      break;
    }
    frames += kFrames;
    seconds += r["seconds"].get<double>();
    // Uses the seconds the peer measured itself, so starting node is not counted.
    state.SetIterationTime(r["seconds"].get<double>());
  }
  // Nothing was timed if the first iteration failed, and this also avoids a division by zero.
  if (seconds <= 0) return;
  peer_frames_per_second = static_cast<double>(frames) / seconds;
  state.counters["frames_per_s"] = peer_frames_per_second;
}

void BM_CollectBuildLogs(benchmark::State& state) {
  double seconds = 0;
  int64_t frames = 0;
  builderlog::StreamTarget target{TheBuilder().server.url(), "tok", "acme", "api", "default"};
  for (auto _ : state) {
    TheBuilder().route.Push(WsScript().Greet(TheFrames().list));
    size_t text = 0;
    auto start = std::chrono::steady_clock::now();
    builderlog::CollectedLogs logs = builderlog::collectBuildLogs(
        vorlan::base::Context::Background(), target,
        [&text](const std::string&, const std::string& line) { text += line.size(); }, nullptr);
    // The clock stops before the checks, so they cost the figure nothing.
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Counting the outputs alone would miss a shortened line, so the bytes passed to the callback
    // are compared too.
    if (logs.err || logs.outputs.size() != static_cast<size_t>(kFrames) || text != TheFrames().text_bytes) {
      state.SkipWithError(logs.err ? logs.err->Message().c_str() : "short log");
      break;
    }
    frames += kFrames;
    seconds += took.count();
    state.SetIterationTime(took.count());
  }
  if (seconds <= 0) return;
  double ours = static_cast<double>(frames) / seconds;
  state.counters["frames_per_s"] = ours;
  // Above 1 means ours is faster: 300,000 frames a second against 200,000 gives 1.5.
  if (peer_frames_per_second > 0) state.counters["vs_ws_node"] = ours / peer_frames_per_second;
}

// The peer first: our run reports its ratio to the peer's figure.
BENCHMARK(BM_WsNodeClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// Manual time reports only what SetIterationTime was given, so building and pushing the frames
// stays out of it.
BENCHMARK(BM_CollectBuildLogs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
