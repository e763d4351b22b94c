// The request-time window pass against one parse of the same window's JSON.
//
// Before every model request the engine probes the window, validates and
// repairs its tool pairing, estimates its tokens and, when compaction is
// near, searches a split. Those steps read the probes and byte lengths the
// items carry, so on a 5,000-item window of about 20 MB they should cost a
// small fraction of parsing that window's JSON once.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/window/compaction_split.h"
#include "agent/window/tool_pairing.h"
#include "big_window.h"

namespace {

using vorlan::agent::Window;
using vorlan::bench::BigWindow;
using vorlan::bench::BigWindowJSON;

void BM_RequestTimeWindowPass(benchmark::State& state) {
  const Window& w = BigWindow();
  for (auto _ : state) {
    auto types = vorlan::agent::precomputeItemTypes(w);
    auto valid = vorlan::agent::validateWindowToolPairing(w);
    auto prepared = vorlan::agent::prepareWindowForRequest(w, 4000);
    int64_t tokens = vorlan::agent::estimateTokens(prepared.window, nullptr);
    int split = vorlan::agent::findSplitIndex(w, static_cast<int64_t>(static_cast<double>(tokens) * 0.65), nullptr);
    benchmark::DoNotOptimize(types);
    benchmark::DoNotOptimize(valid);
    benchmark::DoNotOptimize(split);
  }
  state.counters["items"] = static_cast<double>(w.size());
  state.counters["bytes"] = static_cast<double>(BigWindowJSON().size());
}
BENCHMARK(BM_RequestTimeWindowPass)->Unit(benchmark::kMillisecond);

void BM_ParseWindowJSON(benchmark::State& state) {
  const std::string& text = BigWindowJSON();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseWindowJSON)->Unit(benchmark::kMillisecond);

}  // namespace
