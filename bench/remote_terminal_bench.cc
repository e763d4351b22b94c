// 200 MB of terminal output as 32 KiB kind-2 frames from a loopback runtime
// (a testing::WsServer) into the remote runner: each frame decoded, kept in
// the terminal's buffer (drained by reads as the panel does) and pushed as
// a "terminal_append" event onto the run's queue, which a consumer takes.
// The peer is a node client on the ws package receiving the same frames
// from the same server in the same run. Both clocks cover the dial (ours
// also the handshake) and stop at the last byte.
//
// Counters: mb_per_s on both sides and vs_ws_node (ours over the peer's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "checked_run.h"
#include "base/json.h"
#include "peer_output.h"
#include "remote/runner.h"
#include "remote/tty_frame.h"
#include "testing/testing.h"

namespace {

using vorlan::testing::WsMessage;
using vorlan::testing::WsScript;
namespace remote = vorlan::remote;

constexpr size_t kFrameBytes = 32 * 1024;
constexpr size_t kTotal = 200u * 1000 * 1000;

const std::vector<WsMessage>& TheFrames() {
  static const std::vector<WsMessage>* frames = [] {
    auto* f = new std::vector<WsMessage>;
    std::string payload(kFrameBytes, 'x');
    for (size_t i = 0; i < kFrameBytes; i += 80) payload[i] = '\n';
    const auto frame = *remote::encodeRuntimeTTYFrame(remote::kTTYFrameOutput, 0, "term-1", payload);
    for (size_t sent = 0; sent < kTotal; sent += kFrameBytes) f->push_back(WsMessage::Binary(frame));
    return f;
  }();
  return *frames;
}

size_t TotalPayload() { return TheFrames().size() * kFrameBytes; }

vorlan::testing::WsServer& TheServer() {
  static auto* s = [] {
    auto* made = new vorlan::testing::WsServer;
    if (!made->Start()) std::abort();
    return made;
  }();
  return *s;
}

std::filesystem::path SourceFile(const char* rel) {
  std::filesystem::path p = std::filesystem::path(VORLAN_SOURCE_DIR) / rel;
  return std::filesystem::exists(p) ? p : std::filesystem::path();
}

double peer_mb_per_second = 0;

void BM_WsNodeTerminalClient(benchmark::State& state) {
  auto script = SourceFile("bench/remote_terminal_peer.cjs");
  if (script.empty() || SourceFile(".deps/npm/node_modules/ws").empty()) {
    vorlan::bench::SkipUnavailable(state, "the ws npm package is not installed (scripts/setup)");
    return;
  }
  const std::string cmd = "node " + script.string() + " '" + TheServer().url() + "/environment/runtime/ws' " +
                          std::to_string(TotalPayload());
  double seconds = 0;
  double bytes = 0;
  for (auto _ : state) {
    TheServer().Push(WsScript().Greet(TheFrames()));
    int rc = -1;
    const std::string out = vorlan::bench::PeerOutput(cmd, rc);
    auto r = vorlan::base::Json::parse(out, nullptr, false);
    if (rc != 0 || !r.is_object() || r.value("bytes", size_t{0}) != TotalPayload()) {
      state.SkipWithError(("peer failed: " + out).c_str());
      break;
    }
    bytes += static_cast<double>(TotalPayload());
    seconds += r["seconds"].get<double>();
    state.SetIterationTime(r["seconds"].get<double>());
  }
  if (seconds <= 0) return;
  peer_mb_per_second = bytes / seconds / 1e6;
  state.counters["mb_per_s"] = peer_mb_per_second;
}

void BM_RemoteRunnerTerminalFrames(benchmark::State& state) {
  double seconds = 0;
  double bytes = 0;
  for (auto _ : state) {
    TheServer().Push(
        WsScript()
            .Then({WsMessage::Text(R"({"jsonrpc":"2.0","id":1,"result":{"acceptedCapabilities":["terminal-binary"]}})")})
            .Then({WsMessage::Text(R"({"jsonrpc":"2.0","id":2,"result":{"sessions":[]}})")})
            .Then(TheFrames()));
    remote::RemoteInit init;
    init.WorkspaceSessionID = "E";
    init.APIKey = "tok";
    init.APIEndpoint = TheServer().url();
    remote::RemoteRunner runner(init, "", remote::RemoteRunnerOptions{});
    auto queue = runner.beginRun();
    const auto start = std::chrono::steady_clock::now();
    if (!runner.ensureStream()) {
      state.SkipWithError("handshake failed");
      break;
    }
    size_t events = 0, read = 0;
    while (events < TotalPayload()) {
      auto w = queue->wait();
      if (!w.ok) break;
      events += w.event.TerminalOutput.size();
      // The panel reads the buffer as the events come.
      if (auto got = runner.ReadFromTerminal("term-1")) read += got->output.size();
    }
    if (auto got = runner.ReadFromTerminal("term-1")) read += got->output.size();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (events != TotalPayload() || read != TotalPayload()) {
      state.SkipWithError(("lost output: events " + std::to_string(events) + ", read " + std::to_string(read)).c_str());
      break;
    }
    bytes += static_cast<double>(TotalPayload());
    seconds += took.count();
    state.SetIterationTime(took.count());
  }
  if (seconds <= 0) return;
  const double ours = bytes / seconds / 1e6;
  state.counters["mb_per_s"] = ours;
  if (peer_mb_per_second > 0) state.counters["vs_ws_node"] = ours / peer_mb_per_second;
}

// The peer first: our run reports its ratio to the peer's figure.
BENCHMARK(BM_WsNodeTerminalClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemoteRunnerTerminalFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
