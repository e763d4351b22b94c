// The request-time window pass against one parse of the same window's JSON.
//
// Before every model request the engine probes the window, validates and
// repairs its tool pairing, estimates its tokens and, when compaction is
// near, searches a split. Those steps read the probes and byte lengths the
// items carry, so on a 5,000-item window of about 20 MB they should cost a
// small fraction of parsing that window's JSON once.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/compaction_split.h"
#include "agent/tool_pairing.h"
#include "agent/window_items.h"
#include "base/json.h"

namespace {

using vorlan::agent::Window;
using vorlan::agent::WindowItem;
using vorlan::base::OrderedJson;

std::string Filler(size_t bytes, int seed) {
  std::string s;
  s.reserve(bytes);
  const char* words[] = {"alpha ", "beta\n", "gamma \"q\" ", "caf\xc3\xa9 ", "line\t", "{x: 1} "};
  for (int i = seed; s.size() < bytes; ++i) s += words[i % 6];
  return s;
}

const Window& BigWindow() {
  static const Window window = [] {
    Window w;
    const size_t kItems = 5000;
    const size_t kItemBytes = 4000;
    for (size_t i = 0; w.size() < kItems; ++i) {
      int seed = static_cast<int>(i);
      std::string id = "call_" + std::to_string(i);
      switch (i % 4) {
        case 0:
          w.push_back(WindowItem::Built(
              OrderedJson{{"role", "user"}, {"content", Filler(kItemBytes, seed)}}));
          break;
        case 1:
          w.push_back(WindowItem::Built(OrderedJson{
              {"type", "reasoning"},
              {"id", "rs_" + std::to_string(i)},
              {"summary", {{{"type", "summary_text"}, {"text", Filler(kItemBytes, seed)}}}}}));
          break;
        case 2:
          w.push_back(WindowItem::Built(OrderedJson{{"type", "function_call"},
                                                    {"id", "fc_" + std::to_string(i)},
                                                    {"call_id", id},
                                                    {"name", "edit_file"},
                                                    {"arguments", Filler(kItemBytes, seed)}}));
          break;
        default:
          w.push_back(WindowItem::Built(OrderedJson{{"type", "function_call_output"},
                                                    {"call_id", "call_" + std::to_string(i - 1)},
                                                    {"output", Filler(kItemBytes, seed)}}));
      }
    }
    return w;
  }();
  return window;
}

const std::string& BigWindowJSON() {
  static const std::string text = [] {
    std::string t = "[";
    for (const auto& item : BigWindow()) {
      if (t.size() > 1) t += ',';
      t += item.JSON();
    }
    return t + "]";
  }();
  return text;
}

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
