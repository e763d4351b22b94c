// The observers' context text against one parse of the same window's JSON.
//
// Every tool_result, turn_end and conversation_end notification formats the
// window for the observers' snapshot. The walk starts at the newest item and
// stops after about 80,000 bytes, cutting each line to 500 tokens with the
// real tokenizer, so on a 5,000-item window of about 20 MB it should cost a
// small fraction (at most 0.05) of parsing that window's JSON once: it reads
// only the items it prints.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agent/window/window_snapshot.h"
#include "big_window.h"
#include "tokenizer/tokenizer.h"

namespace {

using vorlan::agent::Window;
using vorlan::bench::BigWindow;
using vorlan::bench::BigWindowJSON;

void BM_FormatContextWindowSnapshot(benchmark::State& state) {
  const Window& w = BigWindow();
  auto tok = vorlan::tokenizer::Tokenizer::New("gpt-5");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vorlan::agent::formatContextWindowSnapshot(w, tok.get());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["items"] = static_cast<double>(w.size());
  state.counters["window_bytes"] = static_cast<double>(BigWindowJSON().size());
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatContextWindowSnapshot)->Unit(benchmark::kMillisecond);

void BM_ParseSnapshotWindowJSON(benchmark::State& state) {
  const std::string& text = BigWindowJSON();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseSnapshotWindowJSON)->Unit(benchmark::kMillisecond);

}  // namespace
