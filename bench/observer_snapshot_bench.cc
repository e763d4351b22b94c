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

#include "agent/window_items.h"
#include "agent/window_snapshot.h"
#include "base/json.h"
#include "tokenizer/tokenizer.h"

namespace {

using vorlan::agent::Window;
using vorlan::agent::WindowItem;
using vorlan::base::OrderedJson;

std::string SnapshotFiller(size_t bytes, int seed) {
  std::string s;
  s.reserve(bytes);
  const char* words[] = {"alpha ", "beta\n", "gamma \"q\" ", "caf\xc3\xa9 ", "line\t", "{x: 1} "};
  for (int i = seed; s.size() < bytes; ++i) s += words[i % 6];
  return s;
}

const Window& SnapshotWindow() {
  static const Window window = [] {
    Window w;
    const size_t kItems = 5000;
    const size_t kItemBytes = 4000;
    for (size_t i = 0; w.size() < kItems; ++i) {
      const int seed = static_cast<int>(i);
      const std::string id = "call_" + std::to_string(i);
      switch (i % 4) {
        case 0:
          w.push_back(WindowItem::Built(OrderedJson{{"role", "user"}, {"content", SnapshotFiller(kItemBytes, seed)}}));
          break;
        case 1:
          w.push_back(WindowItem::Built(OrderedJson{
              {"type", "reasoning"},
              {"id", "rs_" + std::to_string(i)},
              {"summary", {{{"type", "summary_text"}, {"text", SnapshotFiller(kItemBytes, seed)}}}}}));
          break;
        case 2:
          w.push_back(WindowItem::Built(OrderedJson{{"type", "function_call"},
                                                    {"id", "fc_" + std::to_string(i)},
                                                    {"call_id", id},
                                                    {"name", "edit_file"},
                                                    {"arguments", SnapshotFiller(kItemBytes, seed)}}));
          break;
        default:
          w.push_back(WindowItem::Built(OrderedJson{{"type", "function_call_output"},
                                                    {"call_id", "call_" + std::to_string(i - 1)},
                                                    {"output", SnapshotFiller(kItemBytes, seed)}}));
      }
    }
    return w;
  }();
  return window;
}

const std::string& SnapshotWindowJSON() {
  static const std::string text = [] {
    std::string t = "[";
    for (const auto& item : SnapshotWindow()) {
      if (t.size() > 1) t += ',';
      t += item.JSON();
    }
    return t + "]";
  }();
  return text;
}

void BM_FormatContextWindowSnapshot(benchmark::State& state) {
  const Window& w = SnapshotWindow();
  auto tok = vorlan::tokenizer::Tokenizer::New("gpt-5");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vorlan::agent::formatContextWindowSnapshot(w, tok.get());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["items"] = static_cast<double>(w.size());
  state.counters["window_bytes"] = static_cast<double>(SnapshotWindowJSON().size());
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatContextWindowSnapshot)->Unit(benchmark::kMillisecond);

void BM_ParseSnapshotWindowJSON(benchmark::State& state) {
  const std::string& text = SnapshotWindowJSON();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseSnapshotWindowJSON)->Unit(benchmark::kMillisecond);

}  // namespace
