// The MCP tool set against the pinned MCP SDK client, in the same run:
//   - Reload to Definitions for 5 stdio server-everything children, beside
//     the SDK client connecting (initialize) and listing (tools/list) 5 in
//     parallel, the two alternating within each iteration (node's start-up
//     dominates and follows the machine's load);
//   - 200 "echo" calls, 50 in flight, over streamable HTTP to one
//     server-everything, beside the SDK client making the same calls.
// The peer's clock starts after node has loaded the SDK; ours covers the
// same work (children started, handshakes, listings; or the calls alone).
// Counters: vs_sdk = our seconds / the peer's (lower is better; the targets
// are 1.2 for the reload and 1.25 for the calls).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/child_env.h"
#include "base/json.h"
#include "mcp/client/client.h"
#include "mcp/client_tool.h"

namespace {

using namespace vorlan;

std::string npm() { return std::string(VORLAN_SOURCE_DIR) + "/.deps/npm/node_modules"; }
std::string everything() { return npm() + "/@modelcontextprotocol/server-everything/dist/index.js"; }

// Runs the peer script and returns its "seconds", or a negative number.
double runPeer(const std::string& args, std::string* out) {
  std::string cmd = "VORLAN_NPM_MODULES=" + npm() + " node " + std::string(VORLAN_SOURCE_DIR) +
                    "/bench/mcp_bench_peer.mjs " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out->append(buf, n);
  if (::pclose(p) != 0) return -1;
  auto last = out->rfind('{');
  if (last == std::string::npos) return -1;
  auto j = base::ParseJSON(out->substr(last));
  if (!j || !j->contains("seconds")) return -1;
  return (*j)["seconds"].get<double>();
}

double peerEcho = 0;

// The peer and ours alternate within each iteration, so a change in the
// machine's load reaches both sides alike; the iteration time is ours, the
// counters hold both means and their ratio.
void BM_ToolSetReload5VsSDK(benchmark::State& state) {
  config::MCPServerMap table;
  for (int i = 0; i < 5; ++i) {
    config::MCPServerConfig c;
    c.Command = "node";
    c.Args = {everything(), "stdio"};
    table["ev" + std::to_string(i)] = c;
  }
  double oursTotal = 0, peerTotal = 0;
  for (auto _ : state) {
    std::string out;
    double peer = runPeer("reload 5 " + everything(), &out);
    if (peer < 0) {
      state.SkipWithError(("peer failed: " + out).c_str());
      return;
    }
    mcp::ClientTool tool;
    auto start = std::chrono::steady_clock::now();
    (void)tool.Reload(base::Context::Background(), table);
    auto defs = tool.Definitions();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (defs.size() < 5) {
      state.SkipWithError("servers did not connect");
      return;
    }
    benchmark::DoNotOptimize(defs);
    state.SetIterationTime(took.count());
    oursTotal += took.count();
    peerTotal += peer;
    tool.Close();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = oursTotal / n * 1e3;
  state.counters["sdk_ms"] = peerTotal / n * 1e3;
  state.counters["vs_sdk"] = oursTotal / peerTotal;
}

struct HttpEverything {
  std::unique_ptr<mcp::client::ChildProcess> child;
  std::string url;
};

HttpEverything& httpServer() {
  static HttpEverything srv = [] {
    HttpEverything s;
    int port = 39000 + static_cast<int>(::getpid() % 2000);
    mcp::client::ChildProcess::Spec spec;
    spec.program = "node";
    spec.args = {everything(), "streamableHttp"};
    spec.env = base::ChildEnvironment({"PORT=" + std::to_string(port)});
    auto child = mcp::client::ChildProcess::Start(spec);
    if (!child) return s;
    s.child = std::move(*child);
    for (int i = 0; i < 1000; ++i) {
      if (s.child->Stderr().find("listening") != std::string::npos ||
          s.child->Stderr().find("running") != std::string::npos) {
        s.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s;
  }();
  return srv;
}

constexpr int kCalls = 200, kParallel = 50;

void BM_SDKEcho200(benchmark::State& state) {
  auto& srv = httpServer();
  if (srv.url.empty()) {
    state.SkipWithError("server-everything did not start");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    std::string out;
    double s = runPeer("echo " + srv.url + " " + std::to_string(kCalls) + " " + std::to_string(kParallel), &out);
    if (s < 0) {
      state.SkipWithError(("peer failed: " + out).c_str());
      return;
    }
    state.SetIterationTime(s);
    total += s;
  }
  peerEcho = total / static_cast<double>(state.iterations());
}

void BM_ToolSetEcho200(benchmark::State& state) {
  auto& srv = httpServer();
  if (srv.url.empty()) {
    state.SkipWithError("server-everything did not start");
    return;
  }
  config::MCPServerConfig c;
  c.Transport = "http";
  c.URL = srv.url;
  mcp::ClientTool tool;
  (void)tool.Reload(base::Context::Background(), {{"ev", c}});
  if (!tool.Has("mcp_ev_echo")) {
    state.SkipWithError("not connected");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    std::atomic<int> next{0}, bad{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < kParallel; ++w) {
      workers.emplace_back([&] {
        for (int i; (i = next++) < kCalls;) {
          auto r = tool.Exec("mcp_ev_echo", {{"message", "m" + std::to_string(i)}});
          if (!r || (*r)["content"][0]["text"] != "Echo: m" + std::to_string(i)) ++bad;
        }
      });
    }
    for (auto& t : workers) t.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (bad > 0) {
      state.SkipWithError("a call failed");
      return;
    }
    state.SetIterationTime(took.count());
    total += took.count();
  }
  double ours = total / static_cast<double>(state.iterations());
  if (peerEcho > 0) state.counters["vs_sdk"] = ours / peerEcho;
}

// The echo peer first: our run reports its ratio to the peer's figure.
BENCHMARK(BM_ToolSetReload5VsSDK)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SDKEcho200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ToolSetEcho200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
